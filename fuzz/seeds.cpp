// Writes a small seed corpus for every fuzz target with the project's own encoders:
//   fuzz_seeds OUTDIR   ->   OUTDIR/<target>/seed-N
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/approval.hpp"
#include "core/agent/audit_log.hpp"
#include "core/agent/envelope.hpp"
#include "core/agent/policy.hpp"
#include "core/backup/bundle.hpp"
#include "core/backup/file.hpp"
#include "core/codec/cbor.hpp"
#include "core/crypto/bip39.hpp"
#include "core/crypto/kdf_params.hpp"
#include "core/crdt/hlc.hpp"
#include "core/net/multiaddr.hpp"
#include "core/net/multistream.hpp"
#include "core/net/noise.hpp"
#include "core/net/tls_cert.hpp"
#include "core/net/yamux.hpp"
#include "core/crdt/op.hpp"
#include "core/crdt/vv.hpp"
#include "core/crypto/keys.hpp"
#include "core/vault/device_payload.hpp"
#include "core/vault/entry.hpp"
#include "core/vault/header.hpp"
#include "core/codec/text.hpp"
#include "core/sync/checkpoint.hpp"
#include "core/sync/snapshot.hpp"
#include "core/sync/snapshot_bundle.hpp"
#include "core/sync/engine.hpp"
#include "core/rekey/rekey.hpp"
#include "core/sync/transport.hpp"
#include "core/pair/bundle.hpp"
#include "core/pair/codec.hpp"
#include "core/pair/session_code.hpp"
#include "core/net/mdns.hpp"

namespace fs = std::filesystem;
using namespace vault_core;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Writes one file per seed, numbered from 0 in vector order, so the order inside a seed function
// decides the file names. A file of the same name is overwritten, but higher numbers left by an
// earlier, longer list stay in place. An empty list still creates the directory.
void put(const fs::path& dir, const std::string& target, const std::vector<Bytes>& seeds) {
  fs::create_directories(dir / target);
  int n = 0;
  for (const auto& s : seeds) {
    // Binary mode keeps a Windows runtime from turning 0x0A bytes into CR LF, which would change
    // the seeds.
    std::ofstream f(dir / target / ("seed-" + std::to_string(n++)), std::ios::binary);
    f.write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size()));
  }
}

// The length comes from the std::string, so a literal passed here ends at its first NUL. Seeds
// that contain zero bytes are therefore built as Bytes lists instead.
Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The defaults, then a small and a large parameter set. cbor_seeds puts these same records at the
// head of its own list, so a change here alters two corpora.
std::vector<Bytes> kdf_seeds() {
  return {crypto::encode_kdf_params(crypto::KdfParams::defaults()),
          crypto::encode_kdf_params({8, 1, 1}),
          crypto::encode_kdf_params({4'194'304, 64, 16})};
}

std::vector<Bytes> cbor_seeds() {
  codec::CborWriter w;
  // The count is the number of pairs, so three keys with three values must follow at this level:
  // "a" with -5, "b" with a two-item array, and the byte string "k" with true. Adding a pair means
  // raising the count too.
  w.begin_map(3);
  w.write_text("a");
  w.write_int(-5);
  w.write_text("b");
  // Takes the next two writes, the byte string and the null, as its items; the write after those
  // belongs to the map again.
  w.begin_array(2);
  w.write_bytes(text_bytes("xyz"));
  w.write_null();
  w.write_bytes(text_bytes("k"));
  w.write_bool(true);
  auto seeds = kdf_seeds();
  seeds.push_back(w.take());
  seeds.push_back({0xBF, 0x61, 0x61, 0x9F, 0x01, 0xFF, 0xFF});  // indefinite map and array
  seeds.push_back({0xC2, 0x42, 0x01, 0x00});                    // bignum
  return seeds;
}

// Gives one header as it is created and the same header in the middle of a rekey. If creation
// fails the list is empty, and a variant that does not encode is left out without stopping the
// other.
std::vector<Bytes> header_seeds() {
  std::vector<Bytes> out;
  const std::string pw = "correct horse";
  auto created = VaultHeader::create_new(codec::bytes_of(pw),
                                         {8, 1, 1});
  if (!created.ok()) return out;
  VaultHeader h = created->header;
  // The first seed must be encoded before the rekey fields are set below, since both seeds come
  // from the same object.
  if (auto b = h.to_bytes(); b.ok()) out.push_back(*b);
  h.rekey_in_progress = true;
  h.rekey_phase = 2;
  h.rekey_epoch = 3;
  h.rekey_cursor = "entries:42";
  // Filler with the same length, 72 bytes, that the backup, rekey and pairing seeds use for
  // wrapped keys.
  h.new_vault_key_enc.assign(72, 0xAB);
  if (auto b = h.to_bytes(); b.ok()) out.push_back(*b);
  return out;
}

// Repeats one byte over the whole id, which makes ids easy to spot in a corpus: 0x11 gives
// 11111111-1111-1111-1111-111111111111. The version and variant bits are not set, so seeds that
// want the shape of a random UUID spell their bytes out instead.
codec::Uuid fixed_id(std::uint8_t b) {
  codec::Uuid u;
  u.bytes.fill(b);
  return u;
}

// The arguments are wall time, logical counter and the byte that fixed_id repeats for the device.
crdt::HLC stamp(std::uint64_t wall, std::uint32_t logical, std::uint8_t dev) { return {wall, logical, fixed_id(dev)}; }

std::vector<Bytes> hlc_seeds() {
  std::vector<Bytes> out;
  // An ordinary stamp, the all-zero one and one at the upper end. ~0ULL >> 1 is
  // 9223372036854775807, the largest value that also fits a signed 64-bit integer, next to the
  // largest 32-bit counter.
  for (auto h : {stamp(1'700'000'000'000, 5, 0x11), stamp(0, 0, 0), stamp(~0ULL >> 1, 0xFFFFFFFF, 0xFF)}) {
    codec::CborWriter w;
    crdt::write_hlc(w, h);
    out.push_back(w.take());
  }
  return out;
}

// An empty vector and one with two devices, whose second counter, 300, no longer fits in one byte.
std::vector<Bytes> vv_seeds() {
  crdt::VersionVector empty, two;
  two.entries[fixed_id(0x11)] = 5;
  two.entries[fixed_id(0x22)] = 300;
  return {empty.to_bytes(), two.to_bytes()};
}

// Gives one content without fields and one with three, whose stamps come from different devices
// and times.
std::vector<Bytes> entry_seeds() {
  std::vector<Bytes> out;
  EntryContent none, some;
  some.fields["title"] = {field_bytes(std::string_view("abc")), stamp(1'700'000'000'000, 0, 0x11)};
  some.fields["password"] = {field_bytes(std::string_view("hunter2")), stamp(1'700'000'000'001, 3, 0x22)};
  // These two bytes are not valid UTF-8, so the seed has a field value that is raw bytes and not
  // text.
  some.fields["notes"] = {FieldBytes{0xFF, 0xFE}, stamp(5, 0, 0x33)};
  // The list holds pointers because an initializer list of the objects themselves would hold
  // copies of them. A content that does not encode is skipped.
  for (const auto* c : {&none, &some})
    if (auto b = c->to_bytes(); b.ok()) out.emplace_back(b->bytes().begin(), b->bytes().end());
  return out;
}

// One ordinary delta, and one at the lower limit with an empty field name and an empty value.
std::vector<Bytes> delta_seeds() {
  FieldDelta d{"title", field_bytes(std::string_view("abc"))};
  FieldDelta e{"", {}};
  std::vector<Bytes> out;
  for (const auto* c : {&d, &e})
    if (auto b = c->to_bytes(); b.ok()) out.emplace_back(b->bytes().begin(), b->bytes().end());
  return out;
}

// Gives one seed per operation that could be signed, followed by one seed holding those same
// operations as a list, because the operation target reads its input both ways.
std::vector<Bytes> operation_seeds() {
  std::vector<Bytes> out;
  // The key is generated here and not fixed, so do not count on the signed seeds being identical
  // from one run to the next.
  auto key = crypto::keys::SigningKeyPair::generate();
  const Bytes payload{1, 2, 3};
  std::vector<crdt::Operation> ops;
  // The three operations differ in their two optional arguments: create passes an id and no
  // string, update passes both, and review passes no id but an empty string, which is present and
  // so not the same as nullopt. They share one device and count up 1, 2, 3.
  auto create = crdt::Operation::new_signed(fixed_id(0x11), 1, stamp(1'700'000'000'000, 0, 0x11), crdt::OpType::Create,
                                            fixed_id(0x33), std::nullopt, payload, key);
  auto update = crdt::Operation::new_signed(fixed_id(0x11), 2, stamp(1'700'000'000'001, 0, 0x11), crdt::OpType::Update,
                                            fixed_id(0x33), std::string("title"), payload, key);
  auto review = crdt::Operation::new_signed(fixed_id(0x11), 3, stamp(1'700'000'000'002, 0, 0x11),
                                            crdt::OpType::DeleteReview, std::nullopt, std::string(""), Bytes{}, key);
  for (auto* r : {&create, &update, &review}) {
    // A failed signing drops that operation from both the single seeds and the list.
    if (!r->ok()) continue;
    out.push_back(crdt::encode_operation(r->value()));
    ops.push_back(r->value());
  }
  codec::CborWriter w;
  // Must come after the loop that fills ops. Were nothing signed, this would still write a list,
  // an empty one.
  crdt::write_operations(w, ops);
  out.push_back(w.take());
  return out;
}

// One entry with its optional parts filled in, and one that sets only the action and leaves the
// rest at its defaults. relay_push_seeds wraps these same texts in envelopes, so a change here
// reaches that corpus too.
std::vector<Bytes> audit_json_seeds() {
  namespace al = agent::audit_log;
  std::vector<Bytes> out;
  al::AuditEntry full;
  full.id = fixed_id(0x01);
  full.timestamp = 1'700'000'000'000;
  full.agent_id = fixed_id(0x02);
  full.session_id = fixed_id(0x03);
  full.action = "get";
  full.entry_id = fixed_id(0x04);
  full.fields_accessed = "password";
  full.purpose = "login";
  full.result = "ok";
  // 32 filler bytes; they are not the hash of another seed.
  full.prev_hash = std::vector<std::uint8_t>(32, 7);
  al::AuditEntry bare;
  bare.action = "delete";
  for (const auto* e : {&full, &bare})
    if (auto j = al::audit_entry_to_json(*e); j.ok()) out.push_back(text_bytes(*j));
  return out;
}

// Gives an undecided record and a decided one. relay_push_seeds reuses both as envelope payloads.
std::vector<Bytes> approval_record_seeds() {
  namespace ap = agent::approval;
  ap::ApprovalRecord open;
  open.request.request_id = fixed_id(0x05);
  open.request.created_at_ms = 1'700'000'000'000;
  // 300'000 ms after creation, which is five minutes.
  open.request.expires_at_ms = 1'700'000'300'000;
  open.request.tool_name = "vault.read";
  open.request.operation = "read";
  // Copied once the shared request fields are set, so both records have the same request id and
  // times; what follows changes only the copy, and open stays without a decision.
  ap::ApprovalRecord done = open;
  done.request.purpose = "deploy";
  done.request.agent_id = fixed_id(0x06);
  done.decision = ap::ApprovalDecision{ap::ApprovalDecisionKind::Denied, "desktop-user", "desktop_channel", 5};
  std::vector<Bytes> out;
  for (const auto* r : {&open, &done})
    if (auto j = ap::record_to_pretty_json(*r); j.ok()) out.push_back(text_bytes(*j));
  return out;
}

// Handwritten JSON in varied shapes, with arrays where other texts have keyed objects, as in
// "rate_limits":[1,2,3]. policy_update_payload_seeds pastes each text into a larger object, so
// each has to be a complete JSON value.
std::vector<Bytes> policy_config_seeds() {
  std::vector<Bytes> out;
  // The third text is two adjacent literals that the compiler joins, so the list holds five
  // configs. A comma between those two pieces would split one config into two broken ones.
  for (const char* t : {"{}", "[]",
                        R"({"access_scope":{"type":"whitelist","patterns":["a"]},"permissions":{"search":true},)"
                        R"("approval":{"read_sensitive":{"prompt":null}},"rate_limits":[1,2,3],"read_mode":"deny"})",
                        R"({"access_scope":{"allow":[{"category":"c","tags":["t"],"ids":["e"]}],"deny":[["x"]]}})",
                        R"({"access_scope":["entryids",["e1"]],"max_session_secs":5})"})
    out.push_back(text_bytes(t));
  return out;
}

std::vector<Bytes> agent_envelope_seeds() {
  agent::SignedEnvelope e;
  e.signer_device_id = fixed_id(0x07);
  e.signed_at_ms = 1'700'000'000'000;
  e.payload = text_bytes("{}");
  // Filler of 64 bytes, not a signature made with any key.
  e.signature = Bytes(64, 3);
  // The first seed is the encoder's own form; the second is a handwritten array with the values by
  // position and a list of just two numbers at the end.
  return {text_bytes(agent::envelope_to_json(e)),
          text_bytes("[1,\"07070707-0707-4707-8707-070707070707\",5,\"{}\",[1,2]]")};
}

// Gives one payload, or none if it cannot be written as JSON. device_auth_reader_seeds starts from
// this list.
std::vector<Bytes> device_payload_seeds() {
  std::vector<Bytes> out;
  DeviceAuthOpPayload p;
  p.device_id = fixed_id(0x42);
  // The two keys get different fill bytes, so a mix-up between them would show in the JSON.
  p.exchange_key.fill(0x01);
  p.signing_key.fill(0xFE);
  p.last_seen = 1'700'000'000'000;
  if (auto j = p.to_json(); j.ok()) out.push_back(text_bytes(*j));
  return out;
}

std::vector<Bytes> csv_seeds() {
  // The texts vary the header layout and the awkward parts of CSV: commas and line breaks inside
  // quotes, doubled quotes, rows of nothing but commas, CR LF and bare CR line ends, and a quote
  // that never closes. The byte order mark is a literal of its own because a hex escape takes as
  // many hex digits as follow: joined to "folder", \xBF would swallow the f.
  return {text_bytes("title,username,password,url,notes,totp,category,tags\nMail,alice,\"a,b\",https://m,\"two\nlines\","
                     "JBSWY3DP,Work, a ; ;b;\n,,,,,,,\n"),
          text_bytes("\xEF\xBB\xBF" "folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,"
                     "login_password,login_totp\r\nWork,1,login,Mail,\"n \"\"q\"\"\",,0,https://m,a,  pw  ,S\r\n"),
          text_bytes("\"Group\",\"Title\",\"Username\",\"Password\",\"URL\",\"Notes\",\"TOTP\"\n"
                     "\"Root\",\"Bank\",\"bob\",\"p\"\"w\",\"https://b\",\"\",\"\"\n"),
          text_bytes("Title,Url,Username,Password,Tags,Notes,Type\nGitHub,https://g,o,p,dev,n,Login\n"
                     "W,,,,,,Secure Note\n,x,,,,,\n"),
          text_bytes("title\r\"open quote\rA\r")};
}

std::vector<Bytes> breach_range_seeds() {
  // A line is 35 hex digits, a colon and a count. After a regular answer come lower case with
  // spaces and a plus sign, then the count 18446744073709551616, one more than a 64-bit unsigned
  // integer holds, and last a line without a colon and one without a count.
  return {text_bytes("0018A45C4D1DEF81644B54AB7F969B88D65:1\r\n1E4C9B93F3F0682250B6CF8331B7EE68FD8:9659365\r\n"),
          text_bytes("1e4c9b93f3f0682250b6cf8331b7ee68fd8 : +12\n"),
          text_bytes("1E4C9B93F3F0682250B6CF8331B7EE68FD8:18446744073709551616\n"),
          text_bytes("no colon\n1E4C9B93F3F0682250B6CF8331B7EE68FD8:\n")};
}

// Builds the filled bundle that backup_bundle_seeds encodes directly and backup_file_seeds places
// inside a file. The rows are initialized by position, so a member added to or moved in one of the
// row types shifts the values here.
backup::BackupBundle sample_bundle() {
  backup::BackupBundle b;
  b.vault_id = fixed_id(0x11);
  b.version = 1;
  b.rekey_epoch = 2;
  b.header_bytes = {0xA0};
  b.recovery_wrapped_vk = Bytes(72, 0x07);
  // One device id as text, used by the entries, the device row, the operations and the
  // checkpoints, so that the rows refer to the same device.
  const std::string dev = fixed_id(0x22).to_string();
  // The two entries differ in their flag and the optional value behind it: false with none, true
  // with 6.
  b.entries.push_back({"e-1", {1, 2, 3}, 1'700'000'000'000, 1, dev, false, std::nullopt, 1'699'000'000'000});
  b.entries.push_back({"e-2", {4}, 5, 0, dev, true, 6, 4});
  b.devices.push_back({dev, Bytes(32, 0xE1), Bytes(32, 0x51), true});
  b.agents.push_back({"a-1", "cli", "p-1", "owner", 3, "active"});
  b.policies.push_back({"p-1", "default", {9}, 1, 2});
  // The first operation leaves both optional texts out and has an empty byte field; the second
  // fills all three and carries a negative number.
  b.op_log.push_back({dev, 1, "t-1", 10, 0, 3, std::nullopt, std::nullopt, {}, Bytes(64, 1)});
  b.op_log.push_back({dev, 2, "t-2", 11, 0, -1, "e-1", "title", {5}, Bytes(64, 2)});
  // The first checkpoint leaves its two optional values unset and the second sets both, so both
  // forms get encoded.
  b.checkpoints.push_back({dev, {0xA0}, Bytes(32, 3), 1, 100, Bytes(32, 0), std::nullopt, std::nullopt, Bytes(64, 4)});
  b.checkpoints.push_back({dev, {0xA0}, Bytes(32, 3), 1, 101, Bytes(32, 5), Bytes(32, 0x18), 9, Bytes(64, 6)});
  return b;
}

// A bundle with nothing but its vault id set, then the filled sample.
std::vector<Bytes> backup_bundle_seeds() {
  backup::BackupBundle empty;
  empty.vault_id = fixed_id(0x33);
  return {backup::encode_bundle(empty), backup::encode_bundle(sample_bundle())};
}

std::vector<Bytes> backup_file_seeds() {
  backup::BackupFile f;
  f.passphrase_salt.fill(0x5A);
  f.kdf_params = {8, 1, 1};
  f.passphrase_wrapped_dek = Bytes(72, 1);
  f.recovery_wrapped_dek = Bytes(72, 2);
  f.backup_wrapped_vault_key = Bytes(72, 3);
  // The encoded bundle goes in as it is, without encryption, and the wrapped keys are filler.
  // These seeds exercise the layout of the file, not its decryption.
  f.encrypted_bundle = backup::encode_bundle(sample_bundle());
  // Copied only after the other fields are filled, so the two files differ in the wrapped vault
  // key alone, which is empty here.
  backup::BackupFile legacy = f;
  legacy.backup_wrapped_vault_key.clear();
  return {f.to_bytes(), legacy.to_bytes()};
}

// Gives a bundle without rows and one with rows of four kinds. As in sample_bundle, the rows are
// filled by position.
std::vector<Bytes> snapshot_bundle_seeds() {
  sync::SnapshotBundle b;
  // The first entry sets its optional value and has a negative number at the end; the second has
  // empty bytes, no optional value and zeros.
  b.entries.push_back({"e1", {1, 2}, 1'765'000'000'000, 3, "d1", true, 9, -5});
  b.entries.push_back({"e2", {}, 1, 0, "d1", false, std::nullopt, 0});
  b.devices.push_back({"d1", {}, Bytes(32, 7), std::nullopt, false});
  b.agents.push_back({"a1", {}, "cli", "p", "d1", 7, "active"});
  b.policies.push_back({"p", "n", {0}, 1, -1});
  return {sync::encode_snapshot_bundle({}), sync::encode_snapshot_bundle(b)};
}

// Gives one signed snapshot, which is also the first seed of relay_push_seeds.
std::vector<Bytes> snapshot_seeds() {
  auto key = crypto::keys::SigningKeyPair::generate();
  sync::Snapshot s;
  s.device_id = fixed_id(0x44);
  s.version_vector.entries[s.device_id] = 12;
  s.state_hash.fill(0x18);
  s.data = Bytes(60, 0x33);
  s.created_at = 1'700'000'000'000;
  // Signing comes last because signing_payload() reads the snapshot as it stands: a field changed
  // after this line could leave the signature not matching.
  const auto sig = key.sign(s.signing_payload());
  s.signature.assign(sig.begin(), sig.end());
  return {sync::encode_snapshot(s)};
}

// Records as a push finds them stored: a snapshot, and envelopes around an approval record and
// an audit entry.
std::vector<Bytes> relay_push_seeds() {
  // Starts with the bare snapshot, since the push target tries its input both as a snapshot and as
  // an envelope.
  std::vector<Bytes> out = snapshot_seeds();
  // Appends to out through the captured reference and returns nothing. The signature is filler, as
  // the push target reads labels from envelopes without checking who signed them.
  auto wrap = [&](const Bytes& record) {
    agent::SignedEnvelope e;
    e.signer_device_id = fixed_id(0x09);
    e.signed_at_ms = 1'700'000'000'000;
    e.payload = record;
    e.signature = Bytes(64, 5);
    out.push_back(text_bytes(agent::envelope_to_json(e)));
  };
  // The approval and audit texts become payloads unchanged, so the push target can go on to read
  // them from inside the envelope.
  for (const auto& r : approval_record_seeds()) wrap(r);
  for (const auto& r : audit_json_seeds()) wrap(r);
  return out;
}

std::vector<Bytes> checkpoint_seeds() {
  auto key = crypto::keys::SigningKeyPair::generate();
  sync::Checkpoint cp;
  cp.device_id = fixed_id(0x44);
  cp.version_vector.entries[cp.device_id] = 12;
  cp.version_vector.entries[fixed_id(0x55)] = 3;
  cp.state_hash.fill(0x18);
  cp.timestamp = 1'700'000'000'000;
  // Taken once the device, version vector, hash and time are set, for those are the fields the
  // checkpoint holds at this point.
  const auto sig = key.sign(sync::signing_input(cp));
  cp.signature.assign(sig.begin(), sig.end());
  // Copied after signing and with the same signature, so the two seeds differ only in the anchor
  // fields.
  sync::Checkpoint anchored = cp;
  anchored.audit_anchor_hash = Bytes(32, 0x17);
  anchored.audit_anchor_timestamp = 77;
  return {sync::encode_checkpoint(cp), sync::encode_checkpoint(anchored)};
}

std::vector<Bytes> otpauth_seeds() {
  // Between them the URIs have percent escapes, parameter names in mixed case, a plus sign before
  // a number, padding, an empty parameter between two ampersands, a dash inside the secret and a
  // period of 0, which the target does not allow in a URI that was accepted.
  return {text_bytes("otpauth://totp/Bank:alice?issuer=Bank%20Ltd&secret=JBFHX9CSUMMI2IFV"),
          text_bytes("otpauth://totp/x?SECRET=gezdgnbv&Algorithm=sha512&digits=+8&period=60"),
          text_bytes("otpauth://totp/%E2%82%AC?secret=GE======&&issuer=&algorithm=SHA256"),
          text_bytes("otpauth://totp/x?secret=JBSW-Y3DP&period=0")};
}

// Three phrases made from 32-byte keys, and one handwritten text that is not a full phrase.
std::vector<Bytes> bip39_seeds() {
  std::vector<Bytes> out;
  std::array<std::uint8_t, 32> key{};
  for (std::uint8_t fill : {0x00, 0x5A, 0xFF}) {
    // The array is reused, so it is filled anew for each phrase.
    key.fill(fill);
    // Under BIP-39, 32 bytes are 256 bits plus 8 checksum bits, and 264 / 11 gives 24 words.
    const auto words = crypto::bip39::bytes_to_mnemonic(key);
    out.emplace_back(words.bytes().begin(), words.bytes().end());
  }
  // Four words are fewer than the twelve BIP-39 needs; the tab and the line break try separators
  // other than a space.
  out.push_back(text_bytes("abandon abandon\tabandon\n zoo"));
  return out;
}

// Addresses and a bare id as text, then one address in binary, which is why the last is a byte
// list.
std::vector<Bytes> multiaddr_seeds() {
  return {text_bytes("/ip4/127.0.0.1/tcp/4001/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq"),
          text_bytes("/ip6/::1/udp/1/quic-v1"), text_bytes("/dns4/example.com/tcp/443/wss"),
          text_bytes("bafzaajaiaejcahwr5d5ofrfbis4l5d6uwr57hu5tjodrypfm6yaq6dsc2r2pzyt6"),
          Bytes{0x04, 0x7f, 0x00, 0x00, 0x01, 0x91, 0x02, 0x04, 0xd2}};
}

std::vector<Bytes> dns_seeds() {
  // The result is dereferenced without a test, so this constant has to stay a peer id that parses.
  // The address in the response below has the same condition.
  const auto id = *net::PeerId::parse("12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq");
  // A query and a response from the project's encoder, followed by a short packet written by hand.
  return {net::dns::encode(net::peer_query()),
          net::dns::encode(net::peer_response("abcdefghijklmnopqrstuvwxyzabcdef", id,
                                              {*net::Multiaddr::parse("/ip4/10.77.0.1/tcp/4001")}, std::chrono::seconds(15))),
          Bytes{0, 0, 0x84, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 12, 0, 1}};
}

// Each message gets a buffer of its own, so that a seed holds exactly one message.
std::vector<Bytes> multistream_seeds() {
  Bytes b;
  vault_core::net::multistream::encode_message("/multistream/1.0.0", b);
  Bytes c;
  vault_core::net::multistream::encode_message("/quillborn/sync/3.0.0", c);
  return {b, c};
}

std::vector<Bytes> yamux_seeds() {
  using namespace vault_core::net::yamux;
  const auto a = encode_header({Type::WindowUpdate, kSyn, 1, 0});
  // Announces five bytes of data, yet the seed ends with the header: no body is added.
  const auto d = encode_header({Type::Data, kFin, 2, 5});
  return {Bytes(a.begin(), a.end()), Bytes(d.begin(), d.end())};
}

std::vector<Bytes> noise_payload_seeds() {
  const auto id = crypto::keys::SigningKeyPair::generate();
  const auto key = vault_core::net::encode_public_key(id.public_key());
  // A real signature, but over the text "x" and not over a handshake key. The payload has a key
  // and signature of the right form without proving an identity.
  const auto sig = id.sign(text_bytes("x"));
  return {vault_core::net::noise::encode_payload({{key.begin(), key.end()}, {sig.begin(), sig.end()}})};
}

std::vector<Bytes> tls_cert_seeds() {
  const auto id = crypto::keys::SigningKeyPair::generate();
  const auto sig = id.sign(text_bytes("x"));
  // A whole certificate, then the signed key record by itself, so that the inner record is
  // reachable without mutating through a certificate. value() throws if the certificate cannot be
  // made.
  return {vault_core::net::tls::make_certificate(id, 1'760'000'000).value().certificate,
          vault_core::net::tls::encode_signed_key({text_bytes("key"), {sig.begin(), sig.end()}})};
}

// The first seed comes from the writer the rekey target also uses; the second is an array by
// position, with one key as a list of numbers and the other as text.
std::vector<Bytes> rekey_payload_seeds() {
  const std::vector<std::uint8_t> box(72, 7);
  return {text_bytes(vault_core::rekey::rekey_complete_payload_json(1, box, box)),
          text_bytes("[2,[1,2,3],\"ab\"]")};
}

std::vector<Bytes> delete_review_payload_seeds() {
  sync::DeleteReviewDecisionPayload p;
  // Byte 6 is 0x47 and byte 8 is 0x89, which gives version 4 and the standard variant, the form of
  // a random UUID that fixed_id does not give.
  p.source_tracking_id = codec::Uuid{{1, 2, 3, 4, 5, 6, 0x47, 8, 0x89, 10, 11, 12, 13, 14, 15, 16}};
  p.entry_id = codec::Uuid{{9, 2, 3, 4, 5, 6, 0x47, 8, 0x89, 10, 11, 12, 13, 14, 15, 16}};
  p.decision = sync::DeleteReviewDecision::Approve;
  p.decided_at_ms = 1'700'000'000'000;
  p.decided_by_device = codec::Uuid{{7, 2, 3, 4, 5, 6, 0x47, 8, 0x89, 10, 11, 12, 13, 14, 15, 16}};
  // The second text repeats the same three ids in other spellings: plain with dashes, in braces,
  // and without dashes. It also swaps the decision for a reject written as an object and sets the
  // time to 0.
  return {text_bytes(p.to_json()),
          text_bytes(R"(["01020304-0506-4708-890a-0b0c0d0e0f10","{09020304-0506-4708-890a-0b0c0d0e0f10}",)"
                     R"({"reject":null},0,"0702030405064708890a0b0c0d0e0f10"])")};
}

// Gives framed requests and then framed responses, each behind the two control bytes that the pair
// frame target strips before reading.
std::vector<Bytes> pair_frame_seeds() {
  using namespace pair::p2p;
  const codec::Uuid id{{1, 2, 3, 4, 5, 6, 0x47, 8, 0x89, 10, 11, 12, 13, 14, 15, 16}};
  const pair::wire::PairClientAuthPayload auth{"QgAB", id, "ZQ", "cw", "cA"};
  std::vector<Bytes> out;
  const std::vector<PairFrame> frames = {CreateSession{id, id, "QQ", "Yw", 300'000}, GetJoinInfo{id, "j"},
                                         SubmitClientAuth{id, "j", auth}, SubmitConfirmation{id, "t", true},
                                         UploadBundle{id, "h", "YnVuZGxl"}, ConsumeBundle{id, "j"}};
  for (const auto& f : frames) {
    // The target feeds 1 + 7 % 64 = 8 bytes at a time, and the even second byte makes it read a
    // request.
    Bytes b{7, 0};
    // std::get throws if writing gave an error instead of bytes, so a sample that cannot be framed
    // stops the program.
    const auto framed = std::get<Bytes>(write_request(f));
    b.insert(b.end(), framed.begin(), framed.end());
    out.push_back(b);
  }
  const std::vector<PairFrameResponse> responses = {SessionCreated{id, "h", "j", 1}, Ack{},
                                                    ClientAuthPoll{auth, true, false, false},
                                                    BundleStatus{"waiting", std::nullopt}, Error{"not_found", "x"}};
  for (const auto& r : responses) {
    // Here 1 + 3 % 64 = 4 bytes are fed at a time, exactly the size of the frame's length prefix,
    // and the odd second byte selects a response.
    Bytes b{3, 1};
    const auto framed = std::get<Bytes>(write_response(r));
    b.insert(b.end(), framed.begin(), framed.end());
    out.push_back(b);
  }
  return out;
}

// Unframed records, one per seed and without control bytes, because the target offers the whole
// input to each of its four decoders.
std::vector<Bytes> pair_records_seeds() {
  const codec::Uuid id{{1, 2, 3, 4, 5, 6, 0x47, 8, 0x89, 10, 11, 12, 13, 14, 15, 16}};
  pairing::PairingBundle b{id, id, Bytes(72, 1), {0xa0}, {0xa0}};
  std::vector<Bytes> out = {b.to_bytes(), pair::wire::PairClientAuthPayload{"QgAB", id, "ZQ", "cw", "cA"}.to_bytes(),
                            pair::p2p::encode_frame(pair::p2p::GetJoinInfo{id, "j"}),
                            pair::p2p::encode_response(pair::p2p::JoinInfo{id, id, "QQ", "Yw", 5})};
  // Set only after the first to_bytes() above, so the corpus has the bundle both without and with
  // the two optional provisioning values.
  b.provisioned_device_id = id;
  b.encrypted_provisioned_signing_key = Bytes{1, 2};
  out.push_back(b.to_bytes());
  return out;
}

// One code with an IPv4 and one with an IPv6 address. The value() calls throw on a constant that
// no longer parses or encodes.
std::vector<Bytes> pair_session_code_seeds() {
  const codec::Uuid id{{1, 2, 3, 4, 5, 6, 0x47, 8, 0x89, 10, 11, 12, 13, 14, 15, 16}};
  const auto peer = net::PeerId::parse("12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq").value();
  std::vector<Bytes> out;
  for (const char* addr : {"/ip4/192.168.1.2/tcp/4001", "/ip6/::1/tcp/9"})
    out.push_back(text_bytes(pair::p2p::encode_p2p_session_code(id, "tok", peer, net::Multiaddr::parse(addr).value()).value()));
  return out;
}

}  // namespace

std::vector<Bytes> relay_pull_seeds() {
  // Two bodies, the second joined from four adjacent literals. It has payloads as number lists and
  // as text, an empty list, an empty payload and a key, "extra", with nested content.
  return {text_bytes(R"({"ops":[]})"),
          text_bytes(R"({"ops":[{"device_id":"d","seq":1,"payload":[1,2,3]}],"version_vector":{"d":1},)"
                     R"("checkpoints":[{"device_id":"d","timestamp":5,"payload":"ab","device_seq":2}],)"
                     R"("checkpoints_has_more":true,"snapshots":[],"approvals":[{"request_id":"r","updated_at":1,"payload":[]}],)"
                     R"("audits":[{"audit_id":"a","timestamp":2,"payload":[0]}],"extra":{"x":[null]}})")};
}

std::vector<Bytes> pair_relay_seeds() {
  const std::string id = "0f5d2a7e-8c1b-4c3d-9e2f-1a2b3c4d5e6f";
  // Puts the selector byte in front of a body. The relay target takes it modulo 4, so 0 to 3 pick
  // the create, join info, client auth and bundle readers.
  auto with = [](char which, const std::string& body) {
    Bytes b(1, static_cast<std::uint8_t>(which));
    b.insert(b.end(), body.begin(), body.end());
    return b;
  };
  // The bundle reader gets two seeds, a ready one with a bundle and a waiting one with null,
  // because the target requires an empty bundle for anything but Ready.
  return {with(0, R"({"session_id":")" + id + R"(","host_token":"h","join_token":"j","expires_at_ms":1})"),
          with(1, R"({"vault_id":")" + id + R"(","host_device_id":")" + id +
                      R"(","host_spake_msg_b64":"AQ","challenge_b64":"BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc","expires_at_ms":5})"),
          with(2, R"({"ready":true,"client_auth":{"client_spake_msg_b64":"AQ","device_id":")" + id +
                      R"(","exchange_key_b64":"","signing_key_b64":"AA","proof_signature_b64":"AAA"},"rejected":false})"),
          with(3, R"({"status":"ready","bundle_b64":"oQEC"})"), with(3, R"({"status":"waiting","bundle_b64":null})")};
}

std::vector<Bytes> session_code_seeds() {
  // The same id in three spellings: plain; upper case in braces with blanks around it and a second
  // colon in the token; and without dashes, with a space after the colon.
  return {text_bytes("0f5d2a7e-8c1b-4c3d-9e2f-1a2b3c4d5e6f:join-token"),
          text_bytes(" {0F5D2A7E-8C1B-4C3D-9E2F-1A2B3C4D5E6F}:a:b \n"), text_bytes("0f5d2a7e8c1b4c3d9e2f1a2b3c4d5e6f: t")};
}

// The request shared by sync_message_seeds and sync_frame_seeds; a change here alters both
// corpora.
sync::SyncRequest sample_request() {
  sync::SyncRequest r;
  r.vault_id.bytes.fill(1);
  r.device_id.bytes.fill(2);
  r.version_vector = {5, 255};
  // One item of two bytes and one empty item.
  r.ops = {{1, 2}, {}};
  r.checkpoint_cursor = 7;
  r.checkpoints = {{3}};
  r.audits = {{'{', '}'}};
  return r;
}

std::vector<Bytes> sync_message_seeds() {
  // Parentheses make this one byte of value 0; braces would make two bytes, 1 and 0. The extra
  // byte goes in front of the encoded request, and a 1 goes in front of the response.
  Bytes req(1, 0);
  const Bytes req_body = sync::encode_sync_request(sample_request());
  req.insert(req.end(), req_body.begin(), req_body.end());
  sync::SyncResponse resp;
  resp.device_id.bytes.fill(3);
  resp.version_vector = {1};
  // Set together with a refusal and its error text, so the response seed has its optional parts
  // filled.
  resp.snapshot = Bytes{9};
  resp.accepted = false;
  resp.error = "vault ID mismatch";
  Bytes r(1, 1);
  const Bytes resp_body = sync::encode_sync_response(resp);
  r.insert(r.end(), resp_body.begin(), resp_body.end());
  return {req, r};
}

std::vector<Bytes> sync_frame_seeds() {
  // One leading byte of value 3, which is not part of the frame that follows it.
  Bytes frame(1, 3);
  const Bytes f = std::get<0>(sync::write_sync_frame(sample_request()));
  frame.insert(frame.end(), f.begin(), f.end());
  // The written frame, then two short inputs made by hand.
  return {frame, Bytes{0, 0, 0}, Bytes{7, 4, 0, 0, 1}};
}

std::vector<Bytes> ipc_entry_record_seeds() {
  // Entries as keyed objects and as arrays by position, with nulls, a repeated "title" key, a
  // negative length and an empty entry. Options are present in some and absent in others.
  return {text_bytes(R"({"entry":{"title":"Bank","username":"alice","password":"pw","tags":"a, b","folder":"x"}})"),
          text_bytes(R"({"entry":["t","u","p","https://x","n","JBSWY3DPEHPK3PXP","c","t"]})"),
          text_bytes(R"({"entry":[null,"u"],"options":[12,"alnum",true]})"),
          text_bytes(R"({"entry":{"notes":null,"title":"t","title":"u"},"options":{"length":4,"charset":"words","separator":"."}})"),
          text_bytes(R"({"options":{"length":-1},"entry":[]})")};
}

std::vector<Bytes> device_auth_reader_seeds() {
  std::vector<Bytes> out = device_payload_seeds();
  // The same id as in device_payload_seeds, now in braces and inside an array, with a number list
  // and a text in place of the two keys.
  out.push_back(text_bytes(R"(["{42424242-4242-4242-4242-424242424242}",[1,2,3],"keys as text"])"));
  return out;
}

std::vector<Bytes> policy_update_payload_seeds() {
  std::vector<Bytes> out;
  for (const Bytes& config : policy_config_seeds()) {
    const std::string c(config.begin(), config.end());
    // The config is pasted in as JSON, not as a quoted string, which works only because each seed
    // is a complete JSON value: {} becomes {"name":"ci","config":{}}.
    out.push_back(text_bytes(R"({"name":"ci","config":)" + c + "}"));
  }
  agent::policy::PolicyConfig p;
  p.max_session_secs = 5;
  // Unlike the ones above, this payload has no name, and its config is the canonical text from the
  // policy writer.
  if (auto j = agent::policy::policy_config_to_json(p); j.ok()) out.push_back(text_bytes(R"({"config":)" + *j + "}"));
  return out;
}

std::vector<Bytes> bridge_request_seeds() {
  // Besides regular calls there are the id 18446744073709551615, the largest unsigned 64-bit
  // value, a negative id, a repeated id key, a version with a trailing space, and a method name in
  // the wrong case.
  return {text_bytes(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"),
          text_bytes(R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"generate_password","params":{"length":24}})"),
          text_bytes(R"({"jsonrpc":"2.0","id":3,"method":"assess_password","params":{"password":"hunter2"}})"),
          text_bytes(R"({"jsonrpc":"2.0","id":4,"method":"get_entries_for_url","params":{"url":"https://a.example.com/x"}})"),
          text_bytes(R"({"jsonrpc":"2.0","id":5,"method":"consume_browser_fill_ticket","params":{"ticket_id":"t","origin":"https://example.com"}})"),
          text_bytes(R"({"jsonrpc":"2.0 ","id":6,"method":"Ping","extra":[1,{"id":2}]})"),
          text_bytes(R"({"jsonrpc":"2.0","id":7,"id":8,"method":"lock"})"),
          text_bytes(R"({"jsonrpc":"2.0","id":-1,"method":"ping"})")};
}

// Browser frames: a native-order u32 length, then the body; several may follow one another.
std::vector<Bytes> browser_frame_seeds() {
  const auto frame = [](std::string_view body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    Bytes out(4);
    // Copies the number as it lies in memory, so the seeds suit machines with the byte order of
    // the one that wrote them. The 25-byte ping body below gives 19 00 00 00 on a little-endian
    // machine.
    std::memcpy(out.data(), &n, 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  Bytes two = frame(R"({"id":42,"method":"ping"})");
  const Bytes second = frame(R"({"id":"42"})");
  // Puts two frames in one seed, so a reader has to stop at the end of the first to find the
  // second. The second has its id as text.
  two.insert(two.end(), second.begin(), second.end());
  // frame("") is just the four length bytes, which are then overwritten.
  Bytes huge = frame("");
  // 1'048'577, one byte more than 1 MiB, with no body behind it.
  const std::uint32_t too_large = 1024 * 1024 + 1;
  std::memcpy(huge.data(), &too_large, 4);
  // Bytes{2, 0} ends in the middle of the four length bytes.
  return {two, frame(""), frame("not json"), Bytes{2, 0}, huge};
}

// Needs exactly one argument and returns 2 otherwise. Failures inside the seed functions that only
// drop a seed are not reported, so a return of 0 does not prove that each list is complete.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds OUTDIR\n");
    return 2;
  }
  const fs::path out = argv[1];
  // The names are plain strings that become the directory names, and nothing here checks them
  // against the targets. A new target needs its own line as well as a seed function.
  put(out, "cbor_fuzz", cbor_seeds());
  put(out, "kdf_params_fuzz", kdf_seeds());
  put(out, "header_fuzz", header_seeds());
  put(out, "hlc_fuzz", hlc_seeds());
  put(out, "vv_fuzz", vv_seeds());
  put(out, "entry_content_fuzz", entry_seeds());
  put(out, "field_delta_fuzz", delta_seeds());
  put(out, "operation_fuzz", operation_seeds());
  put(out, "audit_json_fuzz", audit_json_seeds());
  put(out, "device_payload_fuzz", device_payload_seeds());
  put(out, "csv_fuzz", csv_seeds());
  put(out, "breach_range_fuzz", breach_range_seeds());
  put(out, "backup_file_fuzz", backup_file_seeds());
  put(out, "backup_bundle_fuzz", backup_bundle_seeds());
  put(out, "checkpoint_fuzz", checkpoint_seeds());
  put(out, "snapshot_bundle_fuzz", snapshot_bundle_seeds());
  put(out, "snapshot_fuzz", snapshot_seeds());
  put(out, "otpauth_fuzz", otpauth_seeds());
  put(out, "ipc_entry_records_fuzz", ipc_entry_record_seeds());
  put(out, "bip39_fuzz", bip39_seeds());
  put(out, "multiaddr_fuzz", multiaddr_seeds());
  put(out, "multistream_fuzz", multistream_seeds());
  put(out, "yamux_header_fuzz", yamux_seeds());
  put(out, "noise_payload_fuzz", noise_payload_seeds());
  put(out, "tls_cert_fuzz", tls_cert_seeds());
  put(out, "rekey_payload_fuzz", rekey_payload_seeds());
  put(out, "approval_record_fuzz", approval_record_seeds());
  put(out, "policy_config_fuzz", policy_config_seeds());
  put(out, "agent_envelope_fuzz", agent_envelope_seeds());
  put(out, "relay_pull_fuzz", relay_pull_seeds());
  put(out, "relay_push_fuzz", relay_push_seeds());
  put(out, "pair_relay_fuzz", pair_relay_seeds());
  put(out, "session_code_fuzz", session_code_seeds());
  put(out, "sync_message_fuzz", sync_message_seeds());
  put(out, "sync_frame_fuzz", sync_frame_seeds());
  put(out, "pair_frame_fuzz", pair_frame_seeds());
  put(out, "pair_records_fuzz", pair_records_seeds());
  put(out, "pair_session_code_fuzz", pair_session_code_seeds());
  put(out, "delete_review_payload_fuzz", delete_review_payload_seeds());
  put(out, "device_auth_reader_fuzz", device_auth_reader_seeds());
  put(out, "policy_update_payload_fuzz", policy_update_payload_seeds());

  put(out, "dns_fuzz", dns_seeds());
  put(out, "bridge_request_fuzz", bridge_request_seeds());
  put(out, "browser_frame_fuzz", browser_frame_seeds());
  return 0;
}
