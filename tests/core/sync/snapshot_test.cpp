// Snapshots on real vaults: the record's bytes (python3-cbor2 as an independent reader), creation
// and pruning, the three proofs with a tamper matrix, merging into a vault that holds rows, the
// trusted-signer and bootstrap rules, and joining a new device from a host's snapshot.
#include "core/sync/snapshot.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>

#include "core/codec/hex.hpp"
#include "core/crypto/cipher.hpp"
#include "core/sync/checkpoint.hpp"
#include "core/sync/labels.hpp"
#include "core/sync/replica_fixture.hpp"
#include "core/sync/state_hash.hpp"
#include "support/cbor_build.hpp"
#include "support/temp_dir.hpp"

namespace vault_core::sync_test {
namespace {

using sync::Snapshot;
using sync::SnapshotBundle;
using testing::Bytes;
using testing::hx;

// Runs the script with the path of a file holding the input as its one argument, and returns what
// it printed to standard output. The exit status is not looked at, so a script that fails shows up
// as missing text in the caller's comparison.
std::string python(const std::string& script, const Bytes& input) {
  testing::TempDir dir;
  // Both streams are temporaries that close at the end of their statement, so the files are
  // complete before Python starts.
  std::ofstream(dir / "s.py") << script;
  std::ofstream(dir / "in.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
  const std::string cmd = "/usr/bin/python3 " + (dir / "s.py").string() + " " + (dir / "in.bin").string();
  // Declared after the directory and so destroyed before it: pclose waits for Python to end, and
  // only then are its files removed.
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
  return out;
}

// SQLite's hex() writes capitals, so keys compared with its output need the same form. The cast to
// unsigned char is needed because toupper is undefined for negative values.
std::string upper_hex(std::span<const std::uint8_t> b) {
  std::string h = codec::hex_lower(b);
  for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return h;
}

// Sixteen equal bytes make an id that is easy to find in encoded output and the same on each run;
// it does not have the form of a version 4 UUID.
codec::Uuid fixed_id(std::uint8_t b) {
  codec::Uuid id;
  id.bytes.fill(b);
  return id;
}

// A wrong vault key, for the cases where decryption must fail or must not even be reached.
platform::Key32 other_key() {
  platform::Key32 k;
  k.data()[0] = 0x42;
  return k;
}

// The label goes in as associated data, so a bundle opens only under the same label it was sealed
// with.
std::span<const std::uint8_t> bundle_ad() { return codec::bytes_of(sync::kSnapshotBundleLabel); }

// A snapshot of any bundle, sealed and signed as a writer would, with its true state hash.
Snapshot make_snapshot(const SnapshotBundle& bundle, const platform::Key32& key, const codec::Uuid& signer,
                       const crypto::keys::SigningKeyPair& pair, std::uint64_t created_at = kT0) {
  // The version vector stays empty. The caller picks bundle, signer and key pair separately, which
  // lets a test build a snapshot that is correctly sealed and hashed but whose bundle leaves out
  // its signer or lists another key.
  Snapshot s;
  s.device_id = signer;
  s.created_at = created_at;
  // The true hash comes from applying the bundle to an empty scratch database, so even a bundle
  // that no vault would create passes the hash check, and a refusal has to come from another rule.
  auto scratch = must(store::VaultDb::open_in_memory(key.bytes()));
  must_ok(Snapshot::apply(bundle, scratch, key));
  s.state_hash = must(sync::compute_state_hash(scratch));
  s.data = must(crypto::cipher::encrypt(key, sync::encode_snapshot_bundle(bundle), bundle_ad()));
  // Signed after the id, time and hash are in place, since the payload is built from them.
  const auto sig = pair.sign(s.signing_payload());
  s.signature.assign(sig.begin(), sig.end());
  return s;
}

// The exchange key is a filler of 32 equal bytes, as the tests that use these rows look at the
// signing key and the revoked flag. The signing key is stored as given, with no check of its
// length.
sync::SnapshotDevice device_row(const codec::Uuid& id, std::span<const std::uint8_t> key, bool revoked = false) {
  return {id.to_string(), Bytes(32, 0x11), Bytes(key.begin(), key.end()), std::nullopt, revoked};
}

// ---- The record ----

TEST(SnapshotRecord, SigningInputAndRecordHaveTheirExactForm) {
  // Each field gets its own byte pattern, so that a field in the wrong place or in the wrong byte
  // order cannot pass unnoticed.
  Snapshot s;
  s.device_id = fixed_id(0xAB);
  for (int i = 0; i < 32; ++i) s.state_hash[i] = static_cast<std::uint8_t>(i);
  s.created_at = 0x0102030405060708ULL;
  s.data = {1, 2, 3};
  s.signature = Bytes(64, 0x5A);

  const Bytes payload = s.signing_payload();
  // The parts are 16 bytes of label, 16 of device id, 10 of version vector, 32 of state hash and 8
  // of time, 82 in all. The encrypted data is not among them: the signature binds it only through
  // the state hash.
  ASSERT_EQ(payload.size(), 82u);
  EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 16), Bytes(sync::kSnapshotSigningLabel.begin(),
                                                                sync::kSnapshotSigningLabel.end()));
  // The label's sixteenth byte is a zero that belongs to it; a label taken as a plain C string
  // would lose it and shift all that follows.
  EXPECT_EQ(payload[15], 0);
  EXPECT_EQ(Bytes(payload.begin() + 16, payload.begin() + 32), Bytes(16, 0xAB));
  // An empty vector in CBOR: A1 is a map of one pair, 67 a text of seven bytes, then "entries",
  // and A0 an empty map, which makes ten bytes.
  EXPECT_EQ(Bytes(payload.begin() + 32, payload.begin() + 42), hx("A1 67 656E7472696573 A0"));
  EXPECT_EQ(Bytes(payload.begin() + 42, payload.begin() + 74), Bytes(s.state_hash.begin(), s.state_hash.end()));
  // The time is little-endian: 0x0102030405060708 is written with 08 first.
  EXPECT_EQ(Bytes(payload.begin() + 74, payload.end()), hx("0807060504030201"));

  const Bytes record = sync::encode_snapshot(s);
  // 6A opens the ten-letter key and 98 20 an array of 32 items, so the hash is written as a list
  // of small integers and not as a byte string.
  EXPECT_TRUE(testing::contains(record, hx("6A 73746174655F68617368 98 20 00 01")));
  const std::string out = python(
      "import cbor2,sys\n"
      "d=cbor2.load(open(sys.argv[1],'rb'))\n"
      "print(','.join(d.keys()))\n"
      "print(d['device_id'].hex(), dict(d['version_vector']), d['state_hash'][:3], len(d['state_hash']),"
      " d['data'].hex(), len(d['signature']), hex(d['created_at']))\n",
      record);
  // A Python dict keeps the order in which its keys were read, so the first line shows the
  // record's own field order. The hash prints as a list, while the id, data and signature are byte
  // strings.
  EXPECT_EQ(out,
            "device_id,version_vector,state_hash,data,signature,created_at\n"
            "abababababababababababababababab {'entries': {}} [0, 1, 2] 32 010203 64 0x102030405060708\n");
  EXPECT_EQ(must(sync::decode_snapshot(record)), s);
}

// The decoder must find fields by name and not by place. Python produces two variants of one
// record: a rearranged one that must decode to the same value, and one without its time that must
// be refused by the name of the missing field.
TEST(SnapshotRecord, TheReaderTakesOtherOrdersAndKeyFormsButNeedsAllSix) {
  Snapshot s;
  s.device_id = fixed_id(0x01);
  // One entry in the vector makes the nested map part of the check as well; the script turns only
  // the outer keys into byte strings.
  s.version_vector.entries[fixed_id(0x02)] = 5;
  s.state_hash.fill(0x30);
  s.data = {9};
  s.signature = Bytes(64, 1);
  s.created_at = 77;
  // cbor2 re-writes the record with byte-string keys, reversed, an unknown key in front and the
  // state hash as a byte string.
  const std::string out = python(
      "import cbor2,sys\n"
      "d=cbor2.load(open(sys.argv[1],'rb'))\n"
      "d['state_hash']=bytes(d['state_hash'])\n"
      "r={b'extra': [1, {'x': None}]}\n"
      "for k in reversed(list(d)): r[k.encode()]=d[k]\n"
      "print(cbor2.dumps(r).hex())\n"
      "del d['created_at']\n"
      "print(cbor2.dumps(d).hex())\n",
      sync::encode_snapshot(s));
  // Python printed two lines of hex. The second starts after the first newline and ends before the
  // last one: with the newline at 4 and 8 characters in all, it is 8 - 4 - 2 = 2 long.
  const std::size_t nl = out.find('\n');
  EXPECT_EQ(must(sync::decode_snapshot(hx(out.substr(0, nl)))), s);
  const auto missing = sync::decode_snapshot(hx(out.substr(nl + 1, out.size() - nl - 2)));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `created_at`");
}

// ---- Creation, pruning, loading ----

class SnapshotVault : public ::testing::Test {
 protected:
  // In these tests a is mostly the vault that makes snapshots and b the one that takes them in.
  // They share one vault key, and b was admitted by a, which already left a snapshot in a's table.
  Vault& a() { return set_[0].v(); }
  Vault& b() { return set_[1].v(); }
  const platform::Key32& key() { return set_.vault_key(); }
  // Counts the snapshots stored in v under this device's id, whoever the other rows belong to; the
  // pruning checks rely on that split.
  std::int64_t rows_of(Vault& v, const codec::Uuid& device) {
    return count(v, "SELECT COUNT(*) FROM snapshots WHERE device_id = '" + device.to_string() + "'");
  }
  // Creates the entry through the vault's own write path, so it gets an operation and a clock
  // stamp like any local write.
  codec::Uuid entry(Vault& v, std::string_view title, std::string_view password) {
    const codec::Uuid id = codec::Uuid::new_v4();
    must_ok(v.create_entry_fields(id, entries_fields({{"title", title}, {"password", password}})));
    return id;
  }
  // Copies the names and values into owned storage, so the views in the list need only last for
  // the call.
  static FieldList entries_fields(std::initializer_list<std::pair<std::string_view, std::string_view>> list) {
    FieldList out;
    for (const auto& [n, val] : list) out.emplace_back(std::string(n), field_bytes(val));
    return out;
  }

  // Built anew for each test, so the sequence numbers, stored snapshots and clock changes of one
  // test do not reach another.
  ReplicaSet set_{2};
};

// Follows one snapshot from creation to storage, then opens its bundle to see that deleted entries
// and rows of the other tables travel with the live ones.
TEST_F(SnapshotVault, CreationCarriesEveryRowAndItsStateHash) {
  const codec::Uuid live = entry(a(), "live", "p");
  const codec::Uuid gone = entry(a(), "gone", "p");
  // Moving the clock gives the delete a later wall time than the create.
  set_[0].clock->advance(std::chrono::milliseconds(5));
  must_ok(a().delete_entry(gone));
  // Written by plain SQL, so no operation stands behind these rows: the snapshot has to take them
  // from the tables. The agent's NULL name is there for the empty-blob check at the end.
  must_ok(a().db().execute_batch(
      "INSERT INTO policies (policy_id, name, config_enc, created_at, updated_at) VALUES ('p1', 'n', x'00', 1, 2);"
      "INSERT INTO agents (agent_id, name_enc, agent_type, policy_id, created_by, created_at, status) "
      "VALUES ('a1', NULL, 'cli', 'p1', 'me', 3, 'active');"));

  const Snapshot snap = must(a().create_snapshot());
  EXPECT_EQ(snap.state_hash, must(sync::compute_state_hash(a().db())));
  EXPECT_EQ(snap.version_vector, must(a().version_vector()));
  // The time comes from the vault's injected clock, which stands still here, so it can be compared
  // exactly.
  EXPECT_EQ(snap.created_at, set_[0].clock->wall_ms());
  must_ok(snap.verify(a().signing_key().public_key()));
  // The stored row must give back the same record, signature included, and the bytes offered to
  // peers must be its plain encoding.
  EXPECT_EQ(must(Snapshot::load_latest(a().db(), a().device_id())), snap);
  EXPECT_EQ(must(a().latest_snapshot_bytes()), sync::encode_snapshot(snap));

  const SnapshotBundle bundle = must(snap.decrypt(key()));
  ASSERT_EQ(bundle.entries.size(), 2u);
  // Only the deleted entry may carry the flag and a deletion time; with the size check above, each
  // entry has to be one of the two created.
  for (const auto& e : bundle.entries) {
    SCOPED_TRACE(e.id);
    EXPECT_EQ(e.deleted, e.id == gone.to_string());
    EXPECT_EQ(e.deleted_at.has_value(), e.id == gone.to_string());
    EXPECT_TRUE(e.id == live.to_string() || e.id == gone.to_string());
  }
  ASSERT_EQ(bundle.agents.size(), 1u);
  EXPECT_TRUE(bundle.agents[0].name_enc.empty());
  ASSERT_EQ(bundle.policies.size(), 1u);
  EXPECT_FALSE(bundle.devices.empty());
  // The NULL name arrives as an empty blob, and its state hash still matches.
  must_ok(snap.verify_state_hash_against_bundle(bundle, key()));
}

TEST_F(SnapshotVault, AFourthCreationKeepsTheThreeNewestEvenWithinOneMillisecond) {
  must_ok(a().db().execute_batch("DELETE FROM snapshots"));  // the one that admitted b
  const auto pair = crypto::keys::SigningKeyPair::generate();
  const codec::Uuid other = fixed_id(0x07);
  // With no rows stored, both loaders report an empty result and not an error.
  EXPECT_FALSE(must(Snapshot::load_latest(a().db(), a().device_id())));
  EXPECT_FALSE(must(Snapshot::load_latest_vv(a().db())));
  // A snapshot under another device's id, to show that pruning counts per device: a's four
  // creations must leave this one in place.
  must(Snapshot::create(a().db(), other, {}, key(), pair, *set_[0].clock));

  std::vector<Snapshot> made;
  // The clock is not moved, so all four share one creation time and the time alone cannot say
  // which is newest.
  for (std::uint64_t i = 1; i <= 4; ++i) {
    crdt::VersionVector vv;
    vv.entries[other] = i;  // tells the four apart
    made.push_back(must(Snapshot::create(a().db(), a().device_id(), vv, key(), a().signing_key(), *set_[0].clock)));
  }
  EXPECT_EQ(rows_of(a(), a().device_id()), 3);
  EXPECT_EQ(rows_of(a(), other), 1);
  // The one pruned must be the first made, found here by its vector, since its time is the same as
  // the others'.
  EXPECT_EQ(count(a(), "SELECT COUNT(*) FROM snapshots WHERE version_vector = x'" +
                           codec::hex_lower(made[0].version_vector.to_bytes()) + "'"),
            0);
  EXPECT_EQ(must(Snapshot::load_latest(a().db(), a().device_id())), made[3]);
  // This loader names no device, and the other device's row has the same time; the newest vector
  // must still be that of the last one made.
  EXPECT_EQ(must(Snapshot::load_latest_vv(a().db())), made[3].version_vector);
}

// ---- Verification ----

TEST_F(SnapshotVault, EveryTamperedSnapshotIsRefusedAndLeavesTheVaultAsItWas) {
  // Applies a row of altered snapshots to b and expects a given error from each with no change to
  // the vault. The errors also pin the order of the checks: signer known and not revoked,
  // signature, decryption, state hash.
  entry(a(), "one", "p");
  const Snapshot good = must(a().create_snapshot());
  // The second entry makes the later bundle differ in content while signer and vault key stay the
  // same; its data is used for the swapped-bundle case.
  entry(a(), "two", "q");
  const Snapshot later = must(a().create_snapshot());

  const auto stranger = crypto::keys::SigningKeyPair::generate();
  const codec::Uuid stranger_id = codec::Uuid::new_v4();
  // Correctly made and signed by its own pair; the one thing wrong with it is that b has no device
  // row for the signer.
  const Snapshot unknown = must(Snapshot::create(a().db(), stranger_id, {}, key(), stranger, *set_[0].clock));
  const auto revoked_pair = crypto::keys::SigningKeyPair::generate();
  const codec::Uuid revoked_id = codec::Uuid::new_v4();
  const Snapshot from_revoked = must(Snapshot::create(a().db(), revoked_id, {}, key(), revoked_pair, *set_[0].clock));
  {
    // b gets the signer's true public key, so the signature would hold; only the revoked flag can
    // be the reason for the refusal.
    auto s = must(b().db().prepare(
        "INSERT INTO devices (device_id, exchange_key, signing_key, revoked) VALUES (?1, x'00', ?2, 1)"));
    must_ok(s.bind_text(1, revoked_id.to_string()));
    must_ok(s.bind_blob(2, revoked_pair.public_key()));
    must(s.execute());
  }

  // Takes the snapshot by value, so each case changes a copy and the good one stays whole for the
  // last check.
  auto flip = [](Snapshot s, auto field) {
    field(s);
    return s;
  };
  // A change to the vector, hash or time breaks the signature. A change to the data does not,
  // since the payload leaves it out, so decryption reports it. The swapped bundle passes both, and
  // only the state hash shows that it is not the one that was signed for.
  const struct {
    const char* name;
    Snapshot snapshot;
    std::string error;
  } cases[] = {
      {"signature", flip(good, [](Snapshot& s) { s.signature[10] ^= 1; }), "signature verification failed"},
      {"short signature", flip(good, [](Snapshot& s) { s.signature.pop_back(); }), "signature verification failed"},
      {"device id", flip(good, [](Snapshot& s) { s.device_id.bytes[3] ^= 1; }), ""},
      {"vector", flip(good, [](Snapshot& s) { s.version_vector.entries[fixed_id(9)] = 1; }),
       "signature verification failed"},
      {"state hash", flip(good, [](Snapshot& s) { s.state_hash[0] ^= 1; }), "signature verification failed"},
      {"created at", flip(good, [](Snapshot& s) { s.created_at += 1; }), "signature verification failed"},
      {"data", flip(good, [](Snapshot& s) { s.data[30] ^= 1; }), "incorrect master password or header tampered"},
      {"short data", flip(good, [](Snapshot& s) { s.data.resize(39); }), "incorrect master password or header tampered"},
      {"swapped bundle", flip(good, [&](Snapshot& s) { s.data = later.data; }),
       "invalid header: snapshot state hash mismatch"},
      {"unknown signer", unknown, "invalid header: snapshot signer " + stranger_id.to_string() + " is not trusted locally"},
      {"revoked signer", from_revoked,
       "invalid header: snapshot signer " + revoked_id.to_string() + " is not trusted locally"},
  };
  // One dump serves for all the cases, so a trace left by any of them would also fail those after
  // it.
  const std::string before = full_dump(b());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = b().apply_snapshot_with_trust_override(c.snapshot);
    ASSERT_FALSE(r);
    // A changed id names another signer, unknown here.
    const std::string want = c.error.empty() ? "invalid header: snapshot signer " + c.snapshot.device_id.to_string() +
                                                   " is not trusted locally"
                                             : c.error;
    EXPECT_EQ(r.error().message(), want);
    EXPECT_EQ(full_dump(b()), before);
  }
  // The known-signer path checks the signature before it decrypts.
  const platform::Key32 wrong = other_key();
  // Here both the vault key and the signer's key are wrong, and the signature error is the one
  // reported. In the next call the signer's key is right, so the decryption error comes through.
  EXPECT_EQ(good.verify_and_decrypt(wrong, b().signing_key().public_key()).error().message(),
            "signature verification failed");
  EXPECT_EQ(good.verify_and_decrypt(wrong, a().signing_key().public_key()).error().message(),
            "incorrect master password or header tampered");
  // The unchanged snapshot is accepted by the same vault, which shows that the refusals came from
  // the changes made.
  must_ok(b().apply_snapshot_with_trust_override(good));
}

TEST_F(SnapshotVault, TheBundleSignerMustBeListedWithAThirtyTwoByteKey) {
  // For a receiver that has no row for the host: the signer's key has to be read from the bundle
  // itself and then used to check the signature.
  const auto host = crypto::keys::SigningKeyPair::generate();
  const codec::Uuid host_id = codec::Uuid::new_v4();
  auto bundle_with = [&](sync::SnapshotDevice d) {
    SnapshotBundle b;
    b.devices.push_back(std::move(d));
    return b;
  };
  // The same id written in capitals. The signer is looked up by the exact text of its id, so this
  // row does not count as the host's.
  sync::SnapshotDevice upper = device_row(host_id, host.public_key());
  for (char& c : upper.device_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  sync::SnapshotDevice long_key = device_row(host_id, host.public_key());
  // One byte too many, 33 in place of 32; the length must be refused as such and the key not cut
  // to fit.
  long_key.signing_key.push_back(0);
  const auto other = crypto::keys::SigningKeyPair::generate();

  // Decryption has to come first on this path, since the key is inside the bundle; then follow the
  // signer's row, the key's length and the signature. Each snapshot carries its true state hash,
  // so the hash check is not what stops it.
  const struct {
    const char* name;
    Snapshot snapshot;
    platform::Key32 vault_key;
    std::string error;
  } cases[] = {
      {"absent", make_snapshot(bundle_with(device_row(codec::Uuid::new_v4(), host.public_key())), key(), host_id, host),
       key(), "invalid header: snapshot signer " + host_id.to_string() + " missing from bundle devices"},
      {"upper case", make_snapshot(bundle_with(upper), key(), host_id, host), key(),
       "invalid header: snapshot signer " + host_id.to_string() + " missing from bundle devices"},
      {"33-byte key", make_snapshot(bundle_with(long_key), key(), host_id, host), key(),
       "invalid key length: expected 32, got 33"},
      {"another key", make_snapshot(bundle_with(device_row(host_id, other.public_key())), key(), host_id, host), key(),
       "signature verification failed"},
      {"other vault key", make_snapshot(bundle_with(device_row(host_id, host.public_key())), key(), host_id, host),
       other_key(), "incorrect master password or header tampered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = c.snapshot.verify_and_decrypt_with_bundle_signer(c.vault_key, host_id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The control: the same construction with a proper row is accepted, so the failures above come
  // from the row or the vault key.
  const Snapshot ok = make_snapshot(bundle_with(device_row(host_id, host.public_key())), key(), host_id, host);
  EXPECT_EQ(must(ok.verify_and_decrypt_with_bundle_signer(key(), host_id)).devices.size(), 1u);
}

// ---- Application ----

TEST_F(SnapshotVault, ASnapshotMergesFieldByFieldAndNeverUndoesARevocationOrAKey) {
  // Both vaults start from the same entry and then change different fields of it without
  // exchanging operations, so only a merge by field can keep both edits.
  const codec::Uuid id = entry(a(), "title 1", "password 1");
  deliver(set_[0], set_[1]);
  set_[0].clock->advance(std::chrono::milliseconds(10));
  must_ok(a().update_entry_fields(id, entries_fields({{"title", "title from a"}})));
  // b's clock is moved further than a's, so b's edit is the later one. If the newer row won as a
  // whole, a's title would be lost.
  set_[1].clock->advance(std::chrono::milliseconds(20));
  must_ok(b().update_entry_fields(id, entries_fields({{"password", "password from b"}})));
  must(b().toggle_favorite(id));
  // An entry that the bundle does not know; applying a snapshot must not treat its absence as a
  // deletion.
  const codec::Uuid only_b = entry(b(), "only b", "x");

  // B revoked a device that A still lists as active, under the same keys.
  const codec::Uuid x = codec::Uuid::new_v4();
  const auto x_pair = crypto::keys::SigningKeyPair::generate();
  const auto x_exch = crypto::keys::generate_x25519_identity_keypair().second;
  must_ok(a().authorize_device(x, x_exch, x_pair.public_key()));
  must_ok(b().authorize_device(x, x_exch, x_pair.public_key()));
  // Set by plain SQL, so b's revocation and name exist only in this row and no logged operation
  // could restore them if the merge overwrote them.
  must_ok(b().db().execute_batch("UPDATE devices SET revoked = 1, name_enc = x'abcd' WHERE device_id = '" +
                                 x.to_string() + "'"));

  must_ok(b().apply_snapshot_with_trust_override(must(a().create_snapshot())));

  const EntryContent got = must(b().read_entry_content(id)).value();
  EXPECT_EQ(std::string(got.fields.at("title").value.begin(), got.fields.at("title").value.end()), "title from a");
  EXPECT_EQ(std::string(got.fields.at("password").value.begin(), got.fields.at("password").value.end()),
            "password from b");
  // The favourite mark was set on b alone and has to survive the merge of the row it belongs to.
  EXPECT_EQ(must(b().list_favorites()), std::vector<codec::Uuid>{id});
  EXPECT_TRUE(must(b().read_entry_content(only_b)));
  const auto x_row = rows(b().db(), "SELECT name_enc, hex(signing_key), revoked FROM devices WHERE device_id = '" +
                                        x.to_string() + "'");
  ASSERT_EQ(x_row.size(), 1u);
  // The name is b's own and the flag is still 1, although a's bundle lists the device as active.
  EXPECT_EQ(x_row[0][0], "\xab\xcd");
  EXPECT_EQ(x_row[0][1], upper_hex(x_pair.public_key()));
  EXPECT_EQ(x_row[0][2], "1");
}

TEST_F(SnapshotVault, ABundleThatTriesToSwapAKnownDevicesKeyChangesNothingOfIt) {
  // Signed by a, whom b trusts, but listing a with another key and an un-revoked stranger.
  const auto forged = crypto::keys::SigningKeyPair::generate();
  // The newcomer shares the forged key, which shows that a new device row is taken as listed while
  // a known one is left alone.
  const codec::Uuid newcomer = codec::Uuid::new_v4();
  SnapshotBundle bundle;
  bundle.devices.push_back(device_row(a().device_id(), forged.public_key()));
  bundle.devices.push_back(device_row(newcomer, forged.public_key()));
  const std::string sql = "SELECT * FROM devices WHERE device_id = '" + a().device_id().to_string() + "'";
  // The whole row is kept for comparison, so a change to any column of it would show, not just one
  // to the key.
  const auto a_row = rows(b().db(), sql);
  ASSERT_EQ(a_row.size(), 1u);
  // Signed with a's real key, so the check against b's row for a succeeds and the bundle gets as
  // far as the merge; the key that the bundle lists for a plays no part in that check.
  must_ok(b().apply_snapshot_with_trust_override(make_snapshot(bundle, key(), a().device_id(), a().signing_key())));
  EXPECT_EQ(rows(b().db(), sql), a_row);
  // A device b had no row for is inserted as the bundle has it.
  EXPECT_EQ(rows(b().db(), "SELECT hex(signing_key), revoked FROM devices WHERE device_id = '" + newcomer.to_string() +
                               "'"),
            (std::vector<std::vector<std::string>>{{upper_hex(forged.public_key()), "0"}}));
}

TEST_F(SnapshotVault, AFailureOnTheLastAgentRowWritesNothingOfTheBundle) {
  entry(a(), "e", "p");
  // Two agents under one policy: the entry, the policy and the first agent give the apply
  // something to write besides the row that will be refused.
  must_ok(a().db().execute_batch(
      "INSERT INTO policies (policy_id, name, config_enc, created_at, updated_at) VALUES ('p1', 'n', x'00', 1, 2);"
      "INSERT INTO agents (agent_id, name_enc, agent_type, policy_id, created_by, created_at, status) "
      "VALUES ('a1', x'01', 'cli', 'p1', 'me', 3, 'active'), ('a2', x'02', 'cli', 'p1', 'me', 3, 'active');"));
  const Snapshot snap = must(a().create_snapshot());
  // A temporary trigger belongs to b's connection alone. RAISE(ABORT) undoes just the failing
  // statement, so an unchanged dump means that the apply itself rolled back its other writes.
  must_ok(b().db().execute_batch(
      "CREATE TEMP TRIGGER refuse_a2 BEFORE INSERT ON agents WHEN NEW.agent_id = 'a2' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  // Taken after the trigger exists, so that setting it up cannot count as a difference.
  const std::string before = full_dump(b());
  const auto r = b().apply_snapshot_with_trust_override(snap);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Database);
  EXPECT_EQ(full_dump(b()), before);
}

TEST_F(SnapshotVault, AnEntryWithTheSameStampIsLeftAndANewerLogicalCountReplacesIt) {
  // The entry reaches b by its operation first and then by the snapshot, so both sides hold it
  // under the same clock stamp.
  const codec::Uuid id = entry(a(), "t", "p");
  deliver(set_[0], set_[1]);
  const Snapshot same = must(a().create_snapshot());
  // The full dump must stay equal, so taking in a snapshot with nothing new leaves no trace at all
  // in b.
  const std::string before = full_dump(b());
  must_ok(b().apply_snapshot_with_trust_override(same));
  EXPECT_EQ(full_dump(b()), before);

  // A delete at the same wall time as the row's clock, one logical step later.
  must_ok(a().delete_entry(id));
  must_ok(b().apply_snapshot_with_trust_override(must(a().create_snapshot())));
  EXPECT_EQ(count(b(), "SELECT deleted FROM entries WHERE id = '" + id.to_string() + "'"), 1);
  // The row takes over a's stamp as it is. A stamp made on b would order later operations
  // differently on the two vaults.
  EXPECT_EQ(rows(b().db(), "SELECT hlc_wall, hlc_logical, deleted_at FROM entries WHERE id = '" + id.to_string() + "'"),
            rows(a().db(), "SELECT hlc_wall, hlc_logical, deleted_at FROM entries WHERE id = '" + id.to_string() + "'"));
}

// b's clock runs a minute behind a's and b has none of a's operations: what b writes after the
// snapshot must still be stamped above the rows it brought.
TEST_F(SnapshotVault, AWriteAfterASnapshotIsStampedAboveItsRows) {
  set_[0].clock->advance(std::chrono::minutes(1));
  const codec::Uuid id = entry(a(), "t", "p");
  must_ok(a().delete_entry(id));
  const std::string where = " FROM entries WHERE id = '" + id.to_string() + "'";
  // Kept for later, because neither the recovery nor its way back to a may change the creation
  // time.
  const auto created = rows(a().db(), "SELECT created_at" + where);

  must_ok(b().apply_snapshot_with_trust_override(must(a().create_snapshot())));
  // The entry's rows came by snapshot, with stamps a minute ahead of b's wall clock. Stamped from
  // b's clock alone, the recovery would sort below a's delete and a would keep the entry deleted.
  must_ok(b().recover_entry(id));
  deliver(set_[1], set_[0]);

  const std::string state = "SELECT deleted, deleted_at, created_at, hlc_wall, hlc_logical, hlc_device" + where;
  EXPECT_EQ(rows(a().db(), "SELECT created_at" + where), created);
  EXPECT_EQ(count(a(), "SELECT deleted" + where), 0);
  // Compares the stamp's three parts too, so both vaults must agree on which write won and not
  // just on the visible flag.
  EXPECT_EQ(rows(b().db(), state), rows(a().db(), state));
}

// ---- Selection ----

TEST_F(SnapshotVault, APeerGetsAFreshSnapshotUnlessItHasEverythingTheNewestCounts) {
  must_ok(a().db().execute_batch("DELETE FROM snapshots"));  // the one that admitted b
  crdt::VersionVector peer;
  EXPECT_FALSE(must(a().snapshot_bootstrap_for_peer(peer)));  // nothing stored
  for (int i = 0; i < 4; ++i) entry(a(), "e", "p");           // a's count: 5 with its admission of b
  must(a().create_snapshot());
  // a's own count as of the snapshot just stored; the peer's vector is set around this number.
  const std::uint64_t own = must(a().version_vector()).entries.at(a().device_id());
  const std::int64_t stored = rows_of(a(), a().device_id());

  // A peer with no counts at all needs the state, and so does one that lacks just the last
  // operation.
  EXPECT_TRUE(must(a().snapshot_bootstrap_for_peer(peer)));
  peer.entries[a().device_id()] = own - 1;
  EXPECT_TRUE(must(a().snapshot_bootstrap_for_peer(peer)));
  // Each of the two calls that gave a snapshot stored a new one, and pruning stops at three: with
  // 1 stored before, min(1 + 2, 3) = 3.
  EXPECT_EQ(rows_of(a(), a().device_id()), std::min<std::int64_t>(stored + 2, 3));
  // A peer that is level or ahead has all that the newest snapshot covers; with own at 5, the
  // values 5 and 6 both get nothing.
  for (std::uint64_t n : {own, own + 1}) {
    peer.entries[a().device_id()] = n;
    EXPECT_FALSE(must(a().snapshot_bootstrap_for_peer(peer))) << n;
  }
}

}  // namespace
}  // namespace vault_core::sync_test

namespace vault_core::sync_test {
namespace {

// ---- Joining ----

struct Joiner {
  // The three things a new device brings to a join: its id, its signing pair and its exchange
  // pair. Each Joiner gets fresh ones.
  codec::Uuid id = codec::Uuid::new_v4();
  crypto::keys::SigningKeyPair pair = crypto::keys::SigningKeyPair::generate();
  // The first part is the private key, which goes only to the join itself; the second is the
  // public key, which the host is given on admission.
  std::pair<platform::Key32, std::array<std::uint8_t, 32>> exchange = crypto::keys::generate_x25519_identity_keypair();
};

class SnapshotJoin : public SnapshotVault {
 protected:
  // Joins with a's header file and the shared vault key. Each call uses the same target directory,
  // so a failed join has to leave nothing there if the next is to succeed.
  Result<Vault> join(const Joiner& j, const Snapshot& snap, const codec::Uuid& paired_host) {
    return Vault::join_from_snapshot(dir_, must(VaultHeader::read_from_file(set_[0].dir / "vault.header")), key(), j.id,
                                     j.pair, j.exchange.first, paired_host, snap, std::nullopt, clock_);
  }
  // Must be declared before dir_, whose initialiser reads it. The target directory itself is not
  // created here.
  ScratchDir scratch_;
  std::filesystem::path dir_ = scratch_.path() / "joined";
  // Five seconds past the common start time, so what the joined device writes is stamped later
  // than what the host wrote before.
  ManualClock clock_{kT0 + 5'000};
};

TEST_F(SnapshotJoin, AJoinedDeviceStartsFromTheHostsStateAndTradesOperationsBothWays) {
  const codec::Uuid old_entry = entry(a(), "before the join", "p");
  const Joiner j;
  // Admission returns a snapshot that already lists the joining device, which the join insists on.
  const Snapshot snap = must(a().admit_joining_device(j.id, j.exchange.second, j.pair.public_key()));
  Vault joined = must(join(j, snap, a().device_id()));

  EXPECT_EQ(logical_state(joined), logical_state(a()));
  // The joined vault takes over the snapshot's vector as its starting point, so it counts the
  // operations behind those rows as already held.
  EXPECT_EQ(must(joined.version_vector()), snap.version_vector);
  // The join leaves one checkpoint of the new device's own. a can take it in because it stored the
  // device's signing key on admission.
  EXPECT_EQ(count(joined, "SELECT COUNT(*) FROM checkpoints WHERE device_id = '" + j.id.to_string() + "'"), 1);
  EXPECT_TRUE(must(a().ingest_remote_checkpoint_bytes(must(joined.latest_checkpoint_bytes()).value())));

  // Nothing below the floor is asked for again; what comes after flows both ways.
  EXPECT_TRUE(must(a().ops_since(must(joined.version_vector()))).empty());
  const codec::Uuid from_joined = codec::Uuid::new_v4();
  must_ok(joined.create_entry_fields(from_joined, entries_fields({{"title", "from the joined device"}})));
  // a's vector covers all but the new entry, so exactly one operation is sent and applied; the
  // same holds for the update that goes the other way.
  const auto to_a = must(joined.ops_since(must(a().version_vector())));
  EXPECT_EQ(must(a().apply_remote_ops_with_peer_vv(to_a, must(joined.version_vector()), "p2p:" + j.id.to_string()))
                .applied,
            1u);
  must_ok(a().update_entry_fields(old_entry, entries_fields({{"title", "after the join"}})));
  const auto to_joined = must(a().ops_since(must(joined.version_vector())));
  EXPECT_EQ(must(joined.apply_remote_ops_with_peer_vv(to_joined, must(a().version_vector()), set_[0].channel())).applied,
            1u);
  EXPECT_EQ(logical_state(joined), logical_state(a()));
}

TEST_F(SnapshotJoin, AJoinRefusesAnotherSignerOrAnUsedDirectoryAndLeavesNothingBehind) {
  // Each attempt goes to the same directory, so the successful join at the end also proves that
  // the earlier failures left nothing in the way.
  const Joiner j;
  const Snapshot snap = must(a().admit_joining_device(j.id, j.exchange.second, j.pair.public_key()));
  // b's snapshot lists b with its key, but the pairing named a.
  const auto from_b = join(j, must(b().create_snapshot()), a().device_id());
  ASSERT_FALSE(from_b);
  EXPECT_EQ(from_b.error().message(), "invalid header: snapshot signer " + b().device_id().to_string() +
                                          " is not the paired host " + a().device_id().to_string());
  // The host's key is read from the bundle on this path, so altered data fails at decryption
  // before any signature is checked.
  Snapshot tampered = snap;
  tampered.data[40] ^= 1;
  EXPECT_EQ(join(j, tampered, a().device_id()).error().message(), "incorrect master password or header tampered");
  // Has a valid id and keys but was never admitted, so the host's genuine snapshot does not list
  // it.
  const Joiner unlisted;
  EXPECT_EQ(Vault::join_from_snapshot(dir_, must(VaultHeader::read_from_file(set_[0].dir / "vault.header")), key(),
                                      unlisted.id, unlisted.pair, unlisted.exchange.first, a().device_id(), snap,
                                      std::nullopt, clock_)
                .error()
                .message(),
            "invalid header: joined device " + unlisted.id.to_string() + " missing from snapshot devices");
  // After three refusals the directory does not even exist, so no header or database was left half
  // written.
  EXPECT_FALSE(std::filesystem::exists(dir_));

  std::filesystem::create_directories(dir_);
  // One stray file is enough for a refusal; once it is gone, the empty directory is accepted
  // although it already exists.
  std::ofstream(dir_ / "stray") << "x";
  EXPECT_EQ(join(j, snap, a().device_id()).error().message(),
            "invalid header: join target directory is not empty: " + dir_.string());
  std::filesystem::remove(dir_ / "stray");
  must(join(j, snap, a().device_id()));
}

// Admission, snapshot and hand-over are one write: a failure of the snapshot's store or of the
// hand-over leaves no device row, no DeviceAuth, no snapshot row, and the next write takes the
// number the failed one would have used.
TEST_F(SnapshotJoin, AFailedSnapshotOrHandOverAuthorisesNothingAndUsesNoNumber) {
  const std::string self = a().device_id().to_string();
  // The device rows, the stored snapshots and a's highest sequence number. The last of these shows
  // whether a failed admission used up a number; COALESCE turns an empty log into 0.
  const auto state = [&] {
    return std::vector<std::int64_t>{count(a(), "SELECT COUNT(*) FROM devices"),
                                     count(a(), "SELECT COUNT(*) FROM snapshots"),
                                     count(a(), "SELECT COALESCE(MAX(seq), 0) FROM op_log WHERE device_id = '" + self + "'")};
  };
  const auto before = state();
  const Joiner j;
  // The hand-over receives the finished snapshot and returns the bytes for the new device. This
  // one fails after the snapshot has been made, so an unchanged state means that the device row,
  // operation and snapshot were all rolled back.
  const auto refused = [](const Snapshot&) -> Result<std::vector<std::uint8_t>> {
    return VaultError::serialization("bundle refused");
  };
  const auto fine = [](const Snapshot& s) -> Result<std::vector<std::uint8_t>> { return sync::encode_snapshot(s); };
  EXPECT_EQ(a().admit_joining_device(j.id, j.exchange.second, j.pair.public_key(), refused).error().message(),
            VaultError::serialization("bundle refused").message());
  EXPECT_EQ(state(), before);

  // Now the store is what fails: the trigger refuses the snapshot's row, while the hand-over
  // passed in would have succeeded.
  must_ok(a().db().execute_batch(
      "CREATE TEMP TRIGGER no_snapshot BEFORE INSERT ON snapshots BEGIN SELECT RAISE(ABORT, 'full disk'); END"));
  EXPECT_FALSE(a().admit_joining_device(j.id, j.exchange.second, j.pair.public_key(), fine));
  EXPECT_EQ(state(), before);
  must_ok(a().db().execute_batch("DROP TRIGGER no_snapshot"));

  // The same joiner is admitted after two failures, which would not go as smoothly if a row of it
  // had been left behind.
  const std::vector<std::uint8_t> bytes = must(a().admit_joining_device(j.id, j.exchange.second, j.pair.public_key(), fine));
  const auto decoded = sync::decode_snapshot(bytes);
  ASSERT_TRUE(decoded.ok());
  const Snapshot& snap = *decoded;
  // The DeviceAuth takes the next number and the snapshot counts it: if a's log stood at 1 from
  // admitting b, both show 2. A gap here would mean that a failed attempt had used a number.
  EXPECT_EQ(snap.version_vector.entries.at(a().device_id()), static_cast<std::uint64_t>(before[2] + 1));
  EXPECT_EQ(count(a(), "SELECT COUNT(*) FROM op_log WHERE device_id = '" + self + "' AND seq = " +
                           std::to_string(before[2] + 1) + " AND op_type = " +
                           std::to_string(crdt::op_type_index(crdt::OpType::DeviceAuth))),
            1);
  // The snapshot already lists the device it admitted, so the join takes it.
  must(join(j, snap, a().device_id()));
}

}  // namespace
}  // namespace vault_core::sync_test

namespace vault_core::sync_test {
namespace {

// An Update that arrived before its entry is in the log, so it will not come again; a snapshot
// that brings the entry must settle it, as the Create's arrival would.
TEST(SnapshotLoggedAhead, AnUpdateLoggedBeforeTheEntryArrivedSettlesOnTheSnapshotsRow) {
  // a creates the entry, c updates it, and b receives c's update alone; b then gets the entry
  // through a snapshot from a, which has not seen the update.
  ReplicaSet set(3);
  Vault& a = set[0].v();
  Vault& b = set[1].v();
  Vault& c = set[2].v();
  deliver(set[0], set[1]);  // b learns of c
  const codec::Uuid id = codec::Uuid::new_v4();
  must_ok(a.create_entry_fields(id, {{"title", field_bytes("t")}, {"password", field_bytes("old")}}));
  deliver(set[0], set[2]);
  // A later clock for c, so that its password outranks the one set by the create.
  set[2].clock->advance(std::chrono::seconds(1));
  must_ok(c.update_entry_fields(id, {{"password", field_bytes("from c")}}));
  // c may also pass on a's Create, which b lacks; only the Update is picked out, so that it
  // reaches b ahead of its entry.
  std::vector<crdt::Operation> updates;
  for (auto& op : must(c.ops_since(must(b.version_vector()))))
    if (op.op_type == crdt::OpType::Update) updates.push_back(op);
  ASSERT_EQ(updates.size(), 1u);
  must(b.apply_remote_ops_with_peer_vv(updates, must(c.version_vector()), set[2].channel()));
  // There is nothing to read yet, but the operation is in b's log, so b's vector will not ask for
  // it again.
  ASSERT_FALSE(must(b.read_entry_content(id)));
  ASSERT_EQ(count(b, "SELECT COUNT(*) FROM op_log WHERE op_type = 1 AND entry_id = '" + id.to_string() + "'"), 1);

  // a's row still holds the old password, so "from c" can only come from b settling its logged
  // update on the row that the snapshot brings.
  must_ok(b.apply_snapshot_with_trust_override(must(a.create_snapshot())));
  const EntryContent got = must(b.read_entry_content(id)).value();
  EXPECT_EQ(std::string(got.fields.at("password").value.begin(), got.fields.at("password").value.end()), "from c");
}

}  // namespace
}  // namespace vault_core::sync_test

namespace vault_core::sync_test {
namespace {

// A device joined from a host whose log holds what its rows cannot carry: an Update waiting for
// its entry's Create, or registry operations whose merges read the earlier ones (a revoke's bound
// among them). What reaches the joined device after the join must settle there as it does on
// the host.
struct UnsettledCase {
  const char* name;
  // The index of the replica that the fourth device joins from; each case picks the one whose log
  // holds the unsettled operation.
  std::size_t host;
  // Sets up the three replicas that exist before the join, and leaves some operations undelivered
  // on purpose.
  std::function<void(ReplicaSet&)> prepare;
};

// Has replica i alone write one registry operation at the given wall time, with its payload sealed
// under the vault key. Nothing is delivered, so the test decides who hears of it and when.
void register_op(ReplicaSet& set, std::size_t i, std::uint64_t at, crdt::OpType kind, const codec::Uuid& target,
                 const std::string& payload) {
  set[i].clock->set_wall_ms(at);
  forge(set[i].v(), kind, target, std::nullopt, seal(set.vault_key(), payload));
}

TEST(SnapshotJoinUnsettled, AJoinedDeviceReachesTheStateOfTheOthers) {
  // One fixed id serves as entry, policy or agent in turn; each case builds its own replica set,
  // so the uses do not meet.
  const codec::Uuid target = *codec::Uuid::parse("b2b2b2b2-b2b2-42b2-80b2-b2b2b2b2b200");
  const std::vector<UnsettledCase> cases = {
      {"an Update logged before its entry", 1,
       [&](ReplicaSet& set) {
         // The host here is replica 1. It gets the update from replica 2 but not the create from
         // replica 0, so its snapshot has no row for the entry although its log has an operation
         // on it.
         must_ok(set[0].v().create_entry_fields(target, {{"title", field_bytes("t")}, {"password", field_bytes("old")}}));
         deliver(set[0], set[2]);
         set[2].clock->advance(std::chrono::seconds(1));
         must_ok(set[2].v().update_entry_fields(target, {{"password", field_bytes("from c")}}));
         std::vector<crdt::Operation> updates;
         for (auto& op : must(set[2].v().ops_since(must(set[1].v().version_vector()))))
           if (op.op_type == crdt::OpType::Update) updates.push_back(op);
         must(set[1].v().apply_remote_ops_with_peer_vv(updates, must(set[2].v().version_vector()), set[2].channel()));
       }},
      {"an older policy write", 0,
       [&](ReplicaSet& set) {
         // The older write stays on replica 1 and the newer on the host, so the older one reaches
         // the joined device after the join and has to be merged beneath a write that came with
         // the snapshot.
         register_op(set, 1, kT0 + 1'000, crdt::OpType::PolicyUpdate, target,
                     R"({"name":"first","config":{"max_session_secs":1}})");
         register_op(set, 0, kT0 + 2'000, crdt::OpType::PolicyUpdate, target,
                     R"({"name":"second","config":{"max_session_secs":2}})");
       }},
      {"an older agent registration", 0,
       [&](ReplicaSet& set) {
         // The same order for an agent: the earlier registration arrives last, with another name
         // and another policy than the one that the host's snapshot shows.
         register_op(set, 1, kT0 + 1'000, crdt::OpType::AgentRegister, target,
                     R"({"name":"older","agent_type":"mcp","policy_id":"p1"})");
         register_op(set, 0, kT0 + 2'000, crdt::OpType::AgentRegister, target,
                     R"({"name":"newer","agent_type":"mcp","policy_id":"p2"})");
       }},
      {"a revoke whose bound lets in an operation the host lacks", 1,
       [&](ReplicaSet& set) {
         // The victim writes operations 1 and 2, and replica 0 revokes it with a bound of 2, which
         // still admits both. The host is sent the revoke but not operation 2, so the joined
         // device must accept that one later from a device it knows as revoked.
         const codec::Uuid victim = set[2].v().device_id();
         for (const char* t : {"one", "two"})
           must_ok(set[2].v().create_entry_fields(codec::Uuid::new_v4(), {{"title", field_bytes(t)}}));
         deliver(set[2], set[0]);
         forge(set[0].v(), crdt::OpType::DeviceRevoke, victim, R"({"admitted_seq":2})", {});
         auto ops = must(set[0].v().ops_since(must(set[1].v().version_vector())));
         std::erase_if(ops, [&](const crdt::Operation& op) { return op.device_id == victim && op.seq == 2; });
         must(set[1].v().apply_remote_ops_with_peer_vv(ops, must(set[0].v().version_vector()), set[0].channel()));
       }},
  };
  for (const UnsettledCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Four replicas, of which three are set up at once; the fourth stays out until the join below.
    ReplicaSet set(4, kT0, 3);
    deliver(set[0], set[1]);  // each learns of the other devices
    deliver(set[0], set[2]);
    c.prepare(set);
    // Moves all clocks past the times used by the cases, the latest of which is two seconds after
    // the start, so the join comes after them.
    for (std::size_t i = 0; i < 4; ++i) set[i].clock->set_wall_ms(kT0 + 10'000);
    set.join(3, c.host);
    // Each round delivers between all ordered pairs, 4 x 3 = 12 deliveries, so an operation that
    // needs a relay through another replica also gets its turn.
    for (int round = 0; round < 3; ++round)
      for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t j = 0; j < 4; ++j)
          if (i != j) deliver(set[i], set[j]);
    // Replica 0 is the yardstick, and the joined one is compared like the rest, so a difference in
    // any of them fails the case.
    const auto state = logical_state(set[0].v());
    for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(logical_state(set[i].v()), state) << "replica " << i;
  }
}

}  // namespace
}  // namespace vault_core::sync_test

namespace vault_core::sync_test {
namespace {

// A revoke that reached a replica before any row of its device did. A snapshot from a host that
// has not heard of the revoke lists the device active, and the host's DeviceAuth for it follows;
// neither may let the device in again on this replica alone.
struct RevokeAheadCase {
  const char* name;
  bool snapshot;  // the host's snapshot brings the row; else one left active by an earlier build
  bool via_host;  // the device's operations come behind the host's DeviceAuth; else from itself
};

// The operations that dst lacks and src wrote itself, without those it merely passes on. This lets
// a test hand over a revoke without the DeviceAuth of the same device coming along.
std::vector<crdt::Operation> own_ops_for(Replica& src, Replica& dst) {
  std::vector<crdt::Operation> out;
  for (auto& op : must(src.v().ops_since(must(dst.v().version_vector()))))
    if (op.device_id == src.v().device_id()) out.push_back(std::move(op));
  return out;
}

// r hears of the revoke of x while it has no row for x. Each case then brings an active row by its
// own route, followed by x's operations, and in the end r must still treat x as revoked and admit
// just what the bound allows.
TEST(SnapshotLoggedAhead, ARevokeLoggedBeforeTheDevicesRowHoldsWhateverBringsTheRow) {
  const RevokeAheadCase cases[] = {
      {"snapshot, then the device's own operations", true, false},
      {"snapshot, then the host's DeviceAuth and the device's operations", true, true},
      {"a row left active, then the host's DeviceAuth", false, false},
  };
  for (const RevokeAheadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // 0 hosts; 1 revokes; 2 joined before 3 was admitted, so it has no row for 3.
    ReplicaSet set(4);
    Replica& host = set[0];
    Replica& revoker = set[1];
    Replica& r = set[2];
    Replica& x = set[3];
    const codec::Uuid x_id = x.v().device_id();
    const std::string x_row = " FROM devices WHERE device_id = '" + x_id.to_string() + "'";
    // The revoker must know x before it can take in x's entry and revoke it.
    deliver(host, revoker);
    const codec::Uuid id = codec::Uuid::new_v4();
    must_ok(x.v().create_entry_fields(id, {{"title", field_bytes("before the revoke")}}));
    deliver(x, host);
    deliver(x, revoker);
    // The last number x had used when it was revoked. If the create was operation 1, the bound is
    // 1 and the update made below, operation 2, falls outside it.
    const std::uint64_t bound = x.v().sequence_cursor();
    must_ok(revoker.v().revoke_device(x_id));

    // Only the revoker's own operation is sent; its other news would include the host's DeviceAuth
    // and would give r a row for x too early.
    const std::vector<crdt::Operation> revoke = own_ops_for(revoker, r);
    ASSERT_EQ(revoke.size(), 1u);
    ASSERT_EQ(revoke[0].op_type, crdt::OpType::DeviceRevoke);
    must(r.v().apply_remote_ops_with_peer_vv(revoke, must(revoker.v().version_vector()), revoker.channel()));
    // The revoke by itself creates no device row, so it stands only in the log when the row comes.
    ASSERT_EQ(count(r.v(), "SELECT COUNT(*)" + x_row), 0);

    // x has not heard of its revoke and goes on writing; this is the operation that r must turn
    // down.
    must_ok(x.v().update_entry_fields(id, {{"title", field_bytes("after the revoke")}}));
    const std::vector<crdt::Operation> past_bound = own_ops_for(x, host);
    ASSERT_EQ(past_bound.size(), 1u);
    if (c.snapshot) {
      // The host has not heard of the revoke, so its snapshot lists x as active and already
      // carries the entry with the first title.
      must_ok(r.v().apply_snapshot_with_trust_override(must(host.v().create_snapshot())));
    } else {
      // Puts an active row into r by hand with x's true keys, so a later refusal cannot be put
      // down to a key that does not match.
      const auto keys = rows(host.v().db(), "SELECT exchange_key, signing_key" + x_row);
      ASSERT_EQ(keys.size(), 1u);
      auto s = must(r.v().db().prepare(
          "INSERT INTO devices (device_id, exchange_key, signing_key, revoked) VALUES (?1, ?2, ?3, 0)"));
      must_ok(s.bind_text(1, x_id.to_string()));
      must_ok(s.bind_blob(2, Bytes(keys[0][0].begin(), keys[0][0].end())));
      must_ok(s.bind_blob(3, Bytes(keys[0][1].begin(), keys[0][1].end())));
      must(s.execute());
      // r already has the host's earlier operations, so the single one left is the DeviceAuth for
      // x; applying it must not leave x active.
      const std::vector<crdt::Operation> auth = own_ops_for(host, r);
      ASSERT_EQ(auth.size(), 1u);
      ASSERT_EQ(auth[0].op_type, crdt::OpType::DeviceAuth);
      must(r.v().apply_remote_ops_with_peer_vv(auth, must(host.v().version_vector()), host.channel()));
    }

    sync::SyncOutcome late;
    if (c.via_host) {
      // The host takes the late update without complaint, as it knows of no revoke, and passes it
      // on to r together with its own DeviceAuth.
      deliver(x, host);
      late = deliver(host, r);
    } else {
      late = deliver(x, r);
    }
    // Exactly one operation may fail, the one past the bound. The create must not be in the list,
    // even where it reaches r only now, after the revoke.
    EXPECT_EQ(late.failed, (std::vector<std::pair<codec::Uuid, std::string>>{
                               {past_bound[0].tracking_id, "device " + x_id.to_string() + " is revoked"}}));
    EXPECT_EQ(count(r.v(), "SELECT revoked" + x_row), 1);
    // The vector stops at the bound, so the refused update is not counted as held.
    EXPECT_EQ(must(r.v().version_vector()).entries.at(x_id), bound);
    // A revoked device's key must not be among those r loads, whichever route brought the row.
    EXPECT_FALSE(must(r.v().load_device_keys()).contains(x_id));
    // The entry itself is there, since it was written within the bound, but with the title it had
    // before the revoke.
    const EntryContent got = must(r.v().read_entry_content(id)).value();
    EXPECT_EQ(std::string(got.fields.at("title").value.begin(), got.fields.at("title").value.end()),
              "before the revoke");
  }
}

}  // namespace
}  // namespace vault_core::sync_test
