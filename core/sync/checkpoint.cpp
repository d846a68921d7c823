/*
 * Makes, stores and checks signed checkpoints: per-device records of a state hash and a version
 * vector, each tied to its predecessor by prev_hash. A local checkpoint is filled in, signed and
 * saved by create_with_prev_hash; a remote one is decoded from CBOR and passes through
 * ingest_remote_checkpoint, which checks signature, order and chain before it saves. Three byte
 * forms must be kept apart: the wire encoding, the canonical form that is signed, and the row hash
 * that links the chain. The last part keeps per-channel watermarks, which reveal a peer whose
 * version vector has gone backwards.
 */
#include "core/sync/checkpoint.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>

#include "core/agent/audit_log.hpp"
#include "core/codec/cbor.hpp"
#include "core/codec/text.hpp"
#include "core/crypto/blake3.hpp"
#include "core/store/db.hpp"
#include "core/sync/labels.hpp"
#include "core/sync/state_hash.hpp"

namespace vault_core::sync {

namespace {

// The column order is the one Checkpoint::from_db_row reads by position, and kChainSql must list
// the same. The device id is not selected because the caller already has it.
constexpr std::string_view kLatestSql =
    "SELECT version_vector, state_hash, state_hash_version, timestamp, prev_hash, audit_anchor_hash, "
    "audit_anchor_timestamp, signature FROM checkpoints WHERE device_id = ?1 ORDER BY timestamp DESC LIMIT 1";
// Oldest first; the id puts rows with equal timestamps in the order they were inserted.
constexpr std::string_view kChainSql =
    "SELECT version_vector, state_hash, state_hash_version, timestamp, prev_hash, audit_anchor_hash, "
    "audit_anchor_timestamp, signature FROM checkpoints WHERE device_id = ?1 ORDER BY timestamp ASC, id ASC";
// This order differs from kLatestSql: load_latest_checkpoint_hash_impl reads the columns by its
// own positions. state_hash_version is left out because the row hash does not take it in.
constexpr std::string_view kLatestHashSql =
    "SELECT state_hash, version_vector, timestamp, prev_hash, audit_anchor_hash, audit_anchor_timestamp, signature "
    "FROM checkpoints WHERE device_id = ?1 ORDER BY timestamp DESC LIMIT 1";
constexpr std::string_view kLatestHashAnySql =
    "SELECT state_hash, version_vector, timestamp, prev_hash, audit_anchor_hash, audit_anchor_timestamp, signature "
    "FROM checkpoints ORDER BY timestamp DESC LIMIT 1";
// The signature is ?7, ahead of the two audit columns, so the bind calls in save do not follow the
// order of the CBOR fields.
constexpr std::string_view kInsertSql =
    "INSERT INTO checkpoints (device_id, version_vector, state_hash, state_hash_version, timestamp, prev_hash, "
    "signature, audit_anchor_hash, audit_anchor_timestamp) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

// A field's position here is the case number in read_checkpoint_cbor, so both must change
// together. The two entries marked false are the ones write_fields leaves out when they are unset.
constexpr codec::RecordField kFields[] = {{"device_id"},
                                          {"version_vector"},
                                          {"state_hash"},
                                          {"state_hash_version"},
                                          {"timestamp"},
                                          {"prev_hash"},
                                          {"audit_anchor_hash", false},
                                          {"audit_anchor_timestamp", false},
                                          {"signature"}};

// Fixed width and byte order make the hash the same on every platform: 0x0102 is hashed as 02 01
// followed by six zero bytes.
void put_u64_le(crypto::blake3::Hasher& h, std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  h.update(b);
}

// The fields both forms share, hashes written by `write_hash`.
template <class WriteHash>
void write_fields(codec::CborWriter& w, const Checkpoint& cp, bool with_signature, WriteHash write_hash) {
  // The map header must state exactly the number of pairs that follow. The first six are fixed, so
  // an unsigned checkpoint without audit fields has 6 and a signed one with both has 9.
  w.begin_map(6 + (with_signature ? 1 : 0) + (cp.audit_anchor_hash ? 1 : 0) + (cp.audit_anchor_timestamp ? 1 : 0));
  // The order of the fields from here on is part of the signed bytes; moving one would make
  // existing signatures fail.
  w.write_text("device_id");
  w.write_uuid(cp.device_id);
  w.write_text("version_vector");
  cp.version_vector.write(w);
  w.write_text("state_hash");
  write_hash(cp.state_hash);
  w.write_text("state_hash_version");
  w.write_uint(cp.state_hash_version);
  w.write_text("timestamp");
  w.write_uint(cp.timestamp);
  w.write_text("prev_hash");
  write_hash(cp.prev_hash);
  if (cp.audit_anchor_hash) {
    w.write_text("audit_anchor_hash");
    // Written as a byte array in both forms, unlike state_hash and prev_hash, whose encoding
    // `write_hash` decides.
    w.write_byte_array(*cp.audit_anchor_hash);
  }
  if (cp.audit_anchor_timestamp) {
    w.write_text("audit_anchor_timestamp");
    w.write_uint(*cp.audit_anchor_timestamp);
  }
  // The signature cannot cover itself, so the canonical form leaves it out.
  if (with_signature) {
    w.write_text("signature");
    w.write_bytes(cp.signature);
  }
}

// A stored hash of any length but 32 becomes all zeros instead of an error, so a reader of the
// Checkpoint cannot tell the two apart.
Hash32 hash_or_zeros(const std::vector<std::uint8_t>& stored) {
  Hash32 out{};
  if (stored.size() == out.size()) std::copy(stored.begin(), stored.end(), out.begin());
  return out;
}

// `found` tells a missing row from a real one, since both return a Checkpoint without an error.
Result<Checkpoint> read_one(const codec::Uuid& device, store::VaultDb& db, std::string_view sql, bool& found) {
  found = false;
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(sql));
  QB_TRY(s.bind_text(1, device.to_string()));
  QB_ASSIGN_OR_RETURN(const bool row, s.step());
  if (!row) return Checkpoint{};
  found = true;
  return Checkpoint::from_db_row(device, s);
}

}  // namespace

// The wire form: it includes the signature and writes the hashes as byte arrays. It is not what
// gets signed.
void write_checkpoint(codec::CborWriter& w, const Checkpoint& cp) {
  write_fields(w, cp, true, [&](const Hash32& h) { w.write_byte_array(h); });
}

std::vector<std::uint8_t> encode_checkpoint(const Checkpoint& cp) {
  codec::CborWriter w;
  write_checkpoint(w, cp);
  return w.take();
}

// These bytes go into the version_vector column and into the row hash. They must come out the same
// each time, or a checkpoint hashed from memory would not match its stored row.
std::vector<std::uint8_t> canonical_encode(const crdt::VersionVector& vv) { return vv.to_bytes(); }

// The form that gets signed: no signature, and the two chain hashes as CBOR byte strings, so its
// bytes differ from the wire form even for an unsigned checkpoint.
std::vector<std::uint8_t> canonical_encode(const Checkpoint& cp) {
  codec::CborWriter w;
  write_fields(w, cp, false, [&](const Hash32& h) { w.write_bytes(h); });
  return w.take();
}

// The label in front ties the signature to this kind of message. Signing and verifying both build
// their input here and so cannot drift apart.
std::vector<std::uint8_t> signing_input(const Checkpoint& cp) {
  const auto label = codec::bytes_of(kCheckpointSigningLabel);
  std::vector<std::uint8_t> out(label.begin(), label.end());
  const std::vector<std::uint8_t> view = canonical_encode(cp);
  out.insert(out.end(), view.begin(), view.end());
  return out;
}

// read_record supplies the index into kFields, and the switch stores the value into the matching
// member. This only decodes: the signature and the chain are checked later, in
// ingest_remote_checkpoint.
codec::Decoded<Checkpoint> read_checkpoint_cbor(codec::CborReader& r) {
  Checkpoint cp;
  QB_TRY(codec::read_record(r, kFields, [&](std::size_t f) -> codec::DecodeStatus {
    switch (f) {
      case 0: { QB_ASSIGN_OR_RETURN(cp.device_id, r.read_uuid()); break; }
      case 1: { QB_ASSIGN_OR_RETURN(cp.version_vector, crdt::VersionVector::read(r)); break; }
      case 2: return r.read_byte_array(cp.state_hash);
      case 3: { QB_ASSIGN_OR_RETURN(cp.state_hash_version, r.read_u32()); break; }
      case 4: { QB_ASSIGN_OR_RETURN(cp.timestamp, r.read_u64()); break; }
      case 5: return r.read_byte_array(cp.prev_hash);
      case 6: {
        // The field may be absent or null, and its length is not checked at this point;
        // ingest_remote_checkpoint refuses a non-empty hash that is not 32 bytes long.
        QB_ASSIGN_OR_RETURN(cp.audit_anchor_hash, r.read_optional([&] { return r.read_bytes("array"); }));
        break;
      }
      case 7: {
        QB_ASSIGN_OR_RETURN(cp.audit_anchor_timestamp, r.read_optional([&] { return r.read_u64(); }));
        break;
      }
      default: { QB_ASSIGN_OR_RETURN(cp.signature, r.read_bytes()); break; }
    }
    return {};
  }));
  return cp;
}

codec::Decoded<Checkpoint> decode_checkpoint(std::span<const std::uint8_t> bytes) {
  codec::CborReader r(bytes);
  return read_checkpoint_cbor(r);
}

Status Checkpoint::verify(std::span<const std::uint8_t, 32> public_key) const {
  // The span below has a fixed size of 64, and building it over a shorter vector would read past
  // the end.
  if (signature.size() != 64) return VaultError::invalid_signature();
  return crypto::keys::verify_signature(public_key, signing_input(*this),
                                        std::span<const std::uint8_t, 64>(signature.data(), 64));
}

// Computes the hash that the next checkpoint carries as prev_hash. The order of the updates is
// fixed by the chain already stored: changing it would break the link to every existing row. The
// inputs are the raw column values, so a row can be hashed without being decoded.
Hash32 hash_checkpoint_row(std::span<const std::uint8_t> state_hash, std::span<const std::uint8_t> version_vector,
                           std::int64_t timestamp, std::span<const std::uint8_t> prev_hash,
                           std::optional<std::span<const std::uint8_t>> audit_anchor_hash,
                           std::optional<std::uint64_t> audit_anchor_timestamp, std::span<const std::uint8_t> signature) {
  // A marker byte precedes each optional value, so that absent and present hash differently even
  // when the value is empty. With no hash but a timestamp, the input is 00, then 01 and eight
  // timestamp bytes.
  static constexpr std::uint8_t kAbsent = 0x00, kPresent = 0x01;
  crypto::blake3::Hasher h;
  h.update(state_hash).update(version_vector);
  put_u64_le(h, static_cast<std::uint64_t>(timestamp));
  h.update(prev_hash);
  if (audit_anchor_hash) {
    h.update({&kPresent, 1}).update(*audit_anchor_hash);
  } else {
    h.update({&kAbsent, 1});
  }
  if (audit_anchor_timestamp) {
    h.update({&kPresent, 1});
    put_u64_le(h, *audit_anchor_timestamp);
  } else {
    h.update({&kAbsent, 1});
  }
  h.update(signature);
  return h.finalize();
}

// Feeds the same values as load_latest_checkpoint_hash_impl, but from memory, so that an incoming
// checkpoint can be compared with a stored one.
Hash32 checkpoint_content_hash(const Checkpoint& cp) {
  const std::vector<std::uint8_t> vv = canonical_encode(cp.version_vector);
  std::optional<std::span<const std::uint8_t>> anchor;
  if (cp.audit_anchor_hash) anchor = std::span<const std::uint8_t>(*cp.audit_anchor_hash);
  return hash_checkpoint_row(cp.state_hash, vv, static_cast<std::int64_t>(cp.timestamp), cp.prev_hash, anchor,
                             cp.audit_anchor_timestamp, cp.signature);
}

// `row` must come from kLatestSql or kChainSql, since the columns are read by position. A wrong
// column type or a version vector that does not decode fails the whole row.
Result<Checkpoint> Checkpoint::from_db_row(const codec::Uuid& device_id, const store::Statement& row) {
  Checkpoint cp;
  cp.device_id = device_id;
  QB_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> vv_bytes, row.column_blob(0));
  auto vv = crdt::VersionVector::from_bytes(vv_bytes);
  if (!vv.ok()) return VaultError::serialization("checkpoint vv: " + vv.error().message);
  cp.version_vector = std::move(vv).value();
  QB_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> state_hash, row.column_blob(1));
  cp.state_hash = hash_or_zeros(state_hash);
  QB_ASSIGN_OR_RETURN(const std::int64_t version, row.column_i64(2));
  // Clamps into the range of the 32-bit field: 0 or a negative value becomes 1, 5 stays 5, and
  // anything above UINT32_MAX becomes UINT32_MAX.
  cp.state_hash_version = version < 1 ? 1 : static_cast<std::uint32_t>(std::min<std::int64_t>(version, UINT32_MAX));
  QB_ASSIGN_OR_RETURN(cp.timestamp, row.column_u64(3));
  QB_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> prev_hash, row.column_blob(4));
  cp.prev_hash = hash_or_zeros(prev_hash);
  QB_ASSIGN_OR_RETURN(std::optional<std::vector<std::uint8_t>> anchor, row.column_opt_blob(5));
  // A zero-length blob counts as no anchor hash, the same as NULL; other lengths must be exactly
  // 32.
  if (anchor && !anchor->empty()) {
    if (anchor->size() != 32)
      return VaultError::serialization("checkpoint audit anchor hash length invalid: " + std::to_string(anchor->size()));
    cp.audit_anchor_hash = std::move(anchor);
  }
  QB_ASSIGN_OR_RETURN(const std::optional<std::int64_t> anchor_ts, row.column_opt_i64(6));
  // A negative stored time becomes 0, because a plain cast would turn it into a huge value that
  // later anchors could not reach.
  if (anchor_ts) cp.audit_anchor_timestamp = static_cast<std::uint64_t>(std::max<std::int64_t>(*anchor_ts, 0));
  QB_ASSIGN_OR_RETURN(cp.signature, row.column_blob(7));
  return cp;
}

Result<std::optional<Checkpoint>> load_latest_checkpoint(store::VaultDb& db, const codec::Uuid& device_id) {
  bool found = false;
  QB_ASSIGN_OR_RETURN(Checkpoint cp, read_one(device_id, db, kLatestSql, found));
  if (!found) return std::optional<Checkpoint>{};
  return std::optional<Checkpoint>(std::move(cp));
}

Result<std::vector<Checkpoint>> load_checkpoints_for_device(store::VaultDb& db, const codec::Uuid& device_id) {
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kChainSql));
  QB_TRY(s.bind_text(1, device_id.to_string()));
  std::vector<Checkpoint> out;
  // One unreadable row fails the whole call, and the rows already read are discarded; a caller
  // never gets a partial chain.
  for (;;) {
    QB_ASSIGN_OR_RETURN(const bool row, s.step());
    if (!row) return out;
    QB_ASSIGN_OR_RETURN(Checkpoint cp, Checkpoint::from_db_row(device_id, s));
    out.push_back(std::move(cp));
  }
}

// Without a device id this takes the newest checkpoint of any device. With no row at all the
// result is 32 zero bytes, not an error.
Result<Hash32> load_latest_checkpoint_hash_impl(store::VaultDb& db, const std::optional<codec::Uuid>& device_id) {
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(device_id ? kLatestHashSql : kLatestHashAnySql));
  if (device_id) QB_TRY(s.bind_text(1, device_id->to_string()));
  QB_ASSIGN_OR_RETURN(const bool row, s.step());
  if (!row) return Hash32{};
  QB_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> state_hash, s.column_blob(0));
  QB_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> vv, s.column_blob(1));
  QB_ASSIGN_OR_RETURN(const std::int64_t timestamp, s.column_i64(2));
  QB_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> prev_hash, s.column_blob(3));
  QB_ASSIGN_OR_RETURN(const std::optional<std::vector<std::uint8_t>> anchor, s.column_opt_blob(4));
  QB_ASSIGN_OR_RETURN(const std::optional<std::int64_t> anchor_ts, s.column_opt_i64(5));
  QB_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> signature, s.column_blob(6));
  // The view borrows from `anchor`, which has to live until the hash is computed.
  std::optional<std::span<const std::uint8_t>> anchor_view;
  if (anchor) anchor_view = std::span<const std::uint8_t>(*anchor);
  std::optional<std::uint64_t> anchor_time;
  // The same clamp as in from_db_row, so that the stored row and its decoded form give the same
  // hash.
  if (anchor_ts) anchor_time = static_cast<std::uint64_t>(std::max<std::int64_t>(*anchor_ts, 0));
  return hash_checkpoint_row(state_hash, vv, timestamp, prev_hash, anchor_view, anchor_time, signature);
}

// Checks only that the audit summary does not go backwards. Signature, timestamp order and
// prev_hash are the caller's business, and ingest_remote_checkpoint tests them before it gets
// here.
Status Checkpoint::save(store::VaultDb& db) const {
  QB_ASSIGN_OR_RETURN(const std::optional<Checkpoint> latest, load_latest_checkpoint(db, device_id));
  // If the latest checkpoint has anchor time 500, a new one without a time is refused, 400 is a
  // rollback, and 500 passes only with the same hash; 600 passes with any hash. If the latest has
  // no anchor time, nothing is compared.
  if (latest && latest->audit_anchor_timestamp) {
    const std::uint64_t before = *latest->audit_anchor_timestamp;
    if (!audit_anchor_timestamp)
      return VaultError::invalid_header("checkpoint dropped audit anchor summary relative to previous checkpoint");
    if (*audit_anchor_timestamp < before) return VaultError::rollback_detected(before, *audit_anchor_timestamp);
    if (*audit_anchor_timestamp == before && audit_anchor_hash != latest->audit_anchor_hash)
      return VaultError::invalid_header("checkpoint audit anchor hash mismatch at same anchor timestamp");
  }
  const std::vector<std::uint8_t> vv = canonical_encode(version_vector);
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kInsertSql));
  QB_TRY(s.bind_text(1, device_id.to_string()));
  QB_TRY(s.bind_blob(2, vv));
  QB_TRY(s.bind_blob(3, state_hash));
  QB_TRY(s.bind_i64(4, state_hash_version));
  // bind_u64 refuses values above INT64_MAX, so a timestamp that large makes the save fail instead
  // of being stored as negative.
  QB_TRY(s.bind_u64(5, timestamp));
  QB_TRY(s.bind_blob(6, prev_hash));
  QB_TRY(s.bind_blob(7, signature));
  if (audit_anchor_hash)
    QB_TRY(s.bind_blob(8, *audit_anchor_hash));
  else
    QB_TRY(s.bind_null(8));
  if (audit_anchor_timestamp)
    QB_TRY(s.bind_u64(9, *audit_anchor_timestamp));
  else
    QB_TRY(s.bind_null(9));
  QB_TRY(s.execute());
  return {};
}

// Each signed field has to be set before signing_input is taken, so the state hash, the audit
// summary, the timestamp and prev_hash come first. The caller supplies prev_hash, and it is not
// compared with the stored chain here.
Result<Checkpoint> Checkpoint::create_with_prev_hash(store::VaultDb& db, const codec::Uuid& device_id,
                                                     const crdt::VersionVector& version_vector,
                                                     const crypto::keys::SigningKeyPair& signing_key,
                                                     const Hash32& prev_hash, const Clock& time) {
  Checkpoint cp;
  cp.device_id = device_id;
  cp.version_vector = version_vector;
  QB_ASSIGN_OR_RETURN(cp.state_hash, compute_state_hash(db));
  QB_ASSIGN_OR_RETURN(const std::optional<agent::audit_log::AuditAnchor> anchor,
                      agent::audit_log::load_latest_anchor(db, device_id));
  // An anchor whose hash is not 32 bytes is passed over and both fields stay unset. If the
  // previous checkpoint had an anchor time, save then refuses the new one.
  if (anchor && anchor->latest_hash.size() == 32) {
    cp.audit_anchor_hash = anchor->latest_hash;
    cp.audit_anchor_timestamp = static_cast<std::uint64_t>(anchor->latest_timestamp);
  }
  // Peers refuse a second checkpoint of one device at the same timestamp.
  QB_ASSIGN_OR_RETURN(const std::optional<Checkpoint> latest, load_latest_checkpoint(db, device_id));
  cp.timestamp = time.wall_ms();
  // Keeps timestamps rising even when the clock stands still or is set back: with the latest at
  // 1000, a clock of 990 gives 1001 and a clock of 1500 gives 1500. At the maximum value the
  // addition is skipped, as it would wrap to 0.
  if (latest && latest->timestamp >= cp.timestamp && latest->timestamp < std::numeric_limits<std::uint64_t>::max())
    cp.timestamp = latest->timestamp + 1;
  cp.prev_hash = prev_hash;
  const std::array<std::uint8_t, 64> sig = signing_key.sign(signing_input(cp));
  cp.signature.assign(sig.begin(), sig.end());
  QB_TRY(cp.save(db));
  return cp;
}

namespace {
constexpr std::string_view kAnchorWalkSql =
    "SELECT audit_anchor_timestamp, audit_anchor_hash FROM checkpoints WHERE device_id = ?1 "
    "ORDER BY timestamp ASC, id ASC";
}  // namespace

// Walks the stored chain from the oldest row and compares each audit summary with the one before
// it. Rows without a summary are fine until the first that has one, so chains begun before these
// columns existed still pass. Times of none, 100, 100, 200 pass if both rows at 100 have the same
// hash; 100 then none fails, and 200 then 100 is a rollback.
Status verify_audit_anchor_summary_consistency(store::VaultDb& db, const codec::Uuid& device_id) {
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kAnchorWalkSql));
  QB_TRY(s.bind_text(1, device_id.to_string()));
  bool first = true;
  std::optional<std::uint64_t> prev_time;
  std::optional<std::vector<std::uint8_t>> prev_hash;
  for (;;) {
    QB_ASSIGN_OR_RETURN(const bool row, s.step());
    if (!row) return {};
    QB_ASSIGN_OR_RETURN(const std::optional<std::int64_t> stored_time, s.column_opt_i64(0));
    QB_ASSIGN_OR_RETURN(std::optional<std::vector<std::uint8_t>> hash, s.column_opt_blob(1));
    std::optional<std::uint64_t> time;
    // Negative times are raised to 0 as in from_db_row, so both readers judge a row alike.
    if (stored_time) time = static_cast<std::uint64_t>(std::max<std::int64_t>(*stored_time, 0));
    if (!first && prev_time) {
      if (!time) return VaultError::invalid_header("checkpoint chain dropped audit anchor summary");
      if (*time < *prev_time) return VaultError::rollback_detected(*prev_time, *time);
      if (*time == *prev_time && hash != prev_hash)
        return VaultError::invalid_header("checkpoint chain has conflicting audit anchor hash at same timestamp");
    }
    first = false;
    prev_time = time;
    prev_hash = std::move(hash);
  }
}

// Returns true when the checkpoint was stored and false when it is the one already held as latest.
// A failed check returns before anything is written.
Result<bool> ingest_remote_checkpoint(store::VaultDb& db, const Checkpoint& cp,
                                      std::span<const std::uint8_t, 32> public_key) {
  // Stored, such a hash would make every later read of this device's chain fail.
  if (cp.audit_anchor_hash && !cp.audit_anchor_hash->empty() && cp.audit_anchor_hash->size() != 32)
    return VaultError::serialization("checkpoint audit anchor hash length invalid: " +
                                     std::to_string(cp.audit_anchor_hash->size()));
  // The stored chain is checked first, so that a new checkpoint is not added to one that is
  // already inconsistent.
  QB_TRY(verify_audit_anchor_summary_consistency(db, cp.device_id));
  QB_TRY(cp.verify(public_key));
  QB_ASSIGN_OR_RETURN(const std::optional<Checkpoint> latest, load_latest_checkpoint(db, cp.device_id));
  // With nothing stored for this device there is no predecessor to compare, so prev_hash and the
  // version vector are taken as they are.
  if (!latest) {
    QB_TRY(cp.save(db));
    return true;
  }
  if (cp.timestamp < latest->timestamp) return VaultError::rollback_detected(latest->timestamp, cp.timestamp);
  if (cp.timestamp == latest->timestamp) {
    // The same checkpoint may arrive more than once, and a repeat is not an error. Different
    // content at the same timestamp means that the device's history has split.
    if (checkpoint_content_hash(cp) == checkpoint_content_hash(*latest)) return false;
    return VaultError::invalid_header("conflicting checkpoint payload at identical timestamp");
  }
  // Only the direct successor of the latest checkpoint fits; if one in between has not arrived,
  // this check fails.
  if (cp.prev_hash != checkpoint_content_hash(*latest))
    return VaultError::invalid_header("checkpoint prev_hash does not match latest known checkpoint");
  // No device's sequence number may fall, and a missing device counts as 0. After {A: 5, B: 2}, a
  // vector of {A: 6} is refused as a rollback from 2 to 0, while {A: 5, B: 2, C: 1} passes.
  for (const auto& [device, seq] : latest->version_vector.entries) {
    const auto it = cp.version_vector.entries.find(device);
    const std::uint64_t now = it == cp.version_vector.entries.end() ? 0 : it->second;
    if (now < seq) return VaultError::rollback_detected(seq, now);
  }
  QB_TRY(cp.save(db));
  return true;
}

// ---- Transport watermarks ----

namespace {
// Takes the highest mark over the channels, so progress seen on one channel also counts when the
// peer is met on another.
constexpr std::string_view kLoadWatermarkSql =
    "SELECT device_id, MAX(max_seq) FROM transport_watermarks GROUP BY device_id";
// The two-argument MAX keeps a mark from falling: with 9 stored, an offer of 7 leaves 9.
constexpr std::string_view kRaiseWatermarkSql =
    "INSERT INTO transport_watermarks (device_id, channel, max_seq) VALUES (?1, ?2, ?3) "
    "ON CONFLICT(device_id, channel) DO UPDATE SET max_seq = MAX(max_seq, excluded.max_seq)";
}  // namespace

Result<std::map<codec::Uuid, std::uint64_t>> load_transport_watermark(store::VaultDb& db) {
  std::map<codec::Uuid, std::uint64_t> out;
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kLoadWatermarkSql));
  for (;;) {
    QB_ASSIGN_OR_RETURN(const bool row, s.step());
    if (!row) break;
    QB_ASSIGN_OR_RETURN(const std::string text, s.column_text(0));
    QB_ASSIGN_OR_RETURN(const std::uint64_t value, s.column_u64(1));
    const std::optional<codec::Uuid> id = codec::Uuid::parse(text);
    // A device id that does not parse is skipped rather than failing the load, and a mark of 0
    // says no more than a missing one.
    if (!id || value == 0) continue;
    // If two stored texts parse to the same id, the higher mark is kept.
    auto& held = out[*id];
    if (value > held) held = value;
  }
  return out;
}

// Only devices named in `evidence` are judged; a mark for any other device is ignored. With a mark
// of 12, a peer vector that shows 9 or lacks the device is a rollback, while 12 or more passes. A
// device without a mark expects 0 and so passes.
Status check_transport_rollback(store::VaultDb& db, const crdt::VersionVector& peer_vv,
                                const std::set<codec::Uuid>& evidence) {
  QB_ASSIGN_OR_RETURN(const auto marks, load_transport_watermark(db));
  for (const codec::Uuid& device : evidence) {
    const auto m = marks.find(device);
    const std::uint64_t expected = m == marks.end() ? 0 : m->second;
    const auto p = peer_vv.entries.find(device);
    const std::uint64_t got = p == peer_vv.entries.end() ? 0 : p->second;
    if (got < expected) return VaultError::rollback_detected(expected, got);
  }
  return {};
}

// Raises the marks one device at a time. A failure midway leaves the earlier ones raised unless
// the caller has a transaction open around the call.
Status update_transport_watermark_for_evidence(store::VaultDb& db, std::string_view channel,
                                               const crdt::VersionVector& reached,
                                               const std::set<codec::Uuid>& evidence) {
  for (const codec::Uuid& device : evidence) {
    const auto r = reached.entries.find(device);
    if (r == reached.entries.end() || r->second == 0) continue;
    // The statement goes back to the cache at the end of each pass, so the next device can reuse
    // it with its bindings cleared.
    QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kRaiseWatermarkSql));
    QB_TRY(s.bind_text(1, device.to_string()));
    QB_TRY(s.bind_text(2, channel));
    QB_TRY(s.bind_u64(3, r->second));
    QB_TRY(s.execute());
  }
  return {};
}

}  // namespace vault_core::sync
