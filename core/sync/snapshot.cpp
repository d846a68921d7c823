/*
 * Makes, stores, proves, merges and encodes signed copies of the replicated state. Creation hashes
 * the database, seals its four tables as one CBOR bundle, signs the result and stores it, then
 * prunes that device's older rows. A received copy goes through signature, decryption and a
 * rebuild in a scratch database before its bundle is handed back. The rebuild uses the same apply
 * that merges a bundle into a real database, so a change to the merge rules also changes what
 * passes the proof.
 */
#include "core/sync/snapshot.hpp"

#include <string_view>

#include "core/codec/cbor.hpp"
#include "core/codec/text.hpp"
#include "core/crypto/cipher.hpp"
#include "core/store/db.hpp"
#include "core/sync/engine.hpp"
#include "core/sync/labels.hpp"
#include "core/sync/state_hash.hpp"

namespace vault_core::sync {

namespace {

using codec::CborReader;
using codec::CborWriter;
using codec::Decoded;
using codec::DecodeStatus;
using codec::RecordField;

constexpr std::string_view kSnapshotInsertSql =
    "INSERT INTO snapshots (device_id, version_vector, state_hash, data, signature, created_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
// Ranks by created_at and then id, as loading does, so the row that load_latest returns is the
// last one pruning would remove. Rows of other devices are untouched.
constexpr std::string_view kPruneSql =
    "DELETE FROM snapshots WHERE device_id = ?1 AND id NOT IN (SELECT id FROM snapshots WHERE device_id = ?1 "
    "ORDER BY created_at DESC, id DESC LIMIT 3)";
// Made within one millisecond, the later insert is the newer, as pruning counts it.
constexpr std::string_view kLoadLatestSql =
    "SELECT device_id, version_vector, state_hash, data, signature, created_at\n"
    "FROM snapshots WHERE device_id = ?1\n"
    "ORDER BY created_at DESC, id DESC LIMIT 1";
// No device filter: the greatest created_at wins, whichever device made the snapshot.
constexpr std::string_view kLoadLatestVvSql =
    "SELECT version_vector FROM snapshots ORDER BY created_at DESC, id DESC LIMIT 1";
// The limit is written as a literal in kPruneSql; a change to the constant alone stops the build
// here.
static_assert(kSnapshotsKept == 3);

// The keys are absent from the SET list, so a known device keeps the ones it has. Revocation only
// goes from 0 to 1. SQLite's two-argument max() gives NULL when either side is NULL, hence the
// CASE: stored NULL with incoming 500 gives 500, and stored 700 with incoming 500 stays 700.
constexpr std::string_view kSnapshotInsertDeviceSql =
    "INSERT INTO devices (device_id, exchange_key, signing_key, last_seen, revoked)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5)\n"
    "ON CONFLICT(device_id) DO UPDATE SET revoked = max(coalesce(devices.revoked, 0), excluded.revoked),\n"
    "last_seen = CASE WHEN devices.last_seen IS NULL THEN excluded.last_seen\n"
    "WHEN excluded.last_seen IS NULL THEN devices.last_seen\n"
    "ELSE max(devices.last_seen, excluded.last_seen) END";
// A policy that already exists here is left alone even when the bundle's updated_at is later.
constexpr std::string_view kSnapshotInsertPolicySql =
    "INSERT INTO policies (policy_id, name, config_enc, created_at, updated_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(policy_id) DO NOTHING";
constexpr std::string_view kInsertAgentSql =
    "INSERT INTO agents (agent_id, name_enc, agent_type, policy_id, created_by, created_at, status)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(agent_id) DO NOTHING";

// Sealing and opening must pass the same associated data; with another label here, snapshots
// sealed earlier no longer open.
std::span<const std::uint8_t> bundle_ad() { return codec::bytes_of(kSnapshotBundleLabel); }

// Keeps an absent value as SQL NULL instead of 0, which the last_seen merge would take for a real
// time.
Status bind_opt(store::Statement& s, int index, const std::optional<std::int64_t>& v) {
  return v ? s.bind_i64(index, *v) : s.bind_null(index);
}

// Column numbers follow the SELECT list of kLoadLatestSql; the two change together.
Result<Snapshot> snapshot_row(const store::Statement& s) {
  Snapshot snap;
  QB_ASSIGN_OR_RETURN(const std::string id, s.column_text(0));
  const std::optional<codec::Uuid> device = codec::Uuid::parse(id);
  if (!device) return VaultError::invalid_header("snapshot device id invalid: " + id);
  snap.device_id = *device;
  QB_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> vv, s.column_blob(1));
  auto decoded = crdt::VersionVector::from_bytes(vv);
  if (!decoded) return VaultError::serialization("snapshot vv decode: " + decoded.error().message);
  snap.version_vector = std::move(*decoded);
  QB_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> hash, s.column_blob(2));
  // The copy below writes into a fixed 32-byte array, so a longer blob would run past its end and
  // a shorter one would leave zeros in the tail.
  if (hash.size() != snap.state_hash.size())
    return VaultError::invalid_header("snapshot state hash length invalid: " + std::to_string(hash.size()));
  std::copy(hash.begin(), hash.end(), snap.state_hash.begin());
  QB_ASSIGN_OR_RETURN(snap.data, s.column_blob(3));
  QB_ASSIGN_OR_RETURN(snap.signature, s.column_blob(4));
  QB_ASSIGN_OR_RETURN(snap.created_at, s.column_u64(5));
  return snap;
}

// The position in this table is the case number in read_snapshot_cbor, so reordering it means
// renumbering the switch.
constexpr RecordField kSnapshotFields[] = {{"device_id"}, {"version_vector"}, {"state_hash"},
                                   {"data"},      {"signature"},      {"created_at"}};

}  // namespace

// Builds the exact bytes that are signed and later checked. The version vector is encoded anew
// from its decoded form on each call, so verification holds only while that encoding gives the
// same bytes as at signing. It is the one part whose length varies with the snapshot: a 20-byte
// vector gives a payload of 92 bytes.
std::vector<std::uint8_t> Snapshot::signing_payload() const {
  const std::vector<std::uint8_t> vv = version_vector.to_bytes();
  const auto label = codec::bytes_of(kSnapshotSigningLabel);
  std::vector<std::uint8_t> out(label.size() + device_id.bytes.size() + vv.size() + state_hash.size() + 8);
  auto at = std::copy(label.begin(), label.end(), out.begin());
  at = std::copy(device_id.bytes.begin(), device_id.bytes.end(), at);
  at = std::copy(vv.begin(), vv.end(), at);
  at = std::copy(state_hash.begin(), state_hash.end(), at);
  // Lowest byte first whatever the host's byte order: 0x0102 is written as 02 01 and six zero
  // bytes.
  for (int i = 0; i < 8; ++i) *at++ = static_cast<std::uint8_t>(created_at >> (8 * i));
  return out;
}

Result<Snapshot> Snapshot::create(store::VaultDb& db, const codec::Uuid& device_id,
                                  const crdt::VersionVector& version_vector, const platform::Key32& vault_key,
                                  const crypto::keys::SigningKeyPair& signing_key, const Clock& time) {
  Snapshot snap;
  snap.device_id = device_id;
  snap.version_vector = version_vector;
  // Hash and bundle have to describe the same rows, since the receiver recomputes this hash from
  // the bundle alone.
  QB_ASSIGN_OR_RETURN(snap.state_hash, compute_state_hash(db));
  {
    // The inner block ends the life of the plain bundle and its encoding as soon as the sealed
    // copy exists.
    QB_ASSIGN_OR_RETURN(const SnapshotBundle bundle, read_snapshot_bundle_from_db(db));
    CborWriter w;
    write_snapshot_bundle(w, bundle);
    QB_ASSIGN_OR_RETURN(snap.data, crypto::cipher::encrypt(vault_key, w.bytes(), bundle_ad()));
  }
  // The time is part of the signed payload, so it is set before signing; so are the id, vector and
  // hash above. A later change to one of these four would make the signature fail.
  snap.created_at = time.wall_ms();
  const std::array<std::uint8_t, 64> sig = signing_key.sign(snap.signing_payload());
  snap.signature.assign(sig.begin(), sig.end());

  const std::string id = device_id.to_string();
  {
    QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kSnapshotInsertSql));
    QB_TRY(s.bind_text(1, id));
    QB_TRY(s.bind_blob(2, snap.version_vector.to_bytes()));
    QB_TRY(s.bind_blob(3, snap.state_hash));
    QB_TRY(s.bind_blob(4, snap.data));
    QB_TRY(s.bind_blob(5, snap.signature));
    QB_TRY(s.bind_u64(6, snap.created_at));
    QB_TRY(s.execute());
  }
  // Runs after the insert so that the new row is counted: with three rows stored, the insert makes
  // four and the lowest ranked is deleted.
  QB_ASSIGN_OR_RETURN(store::Statement prune, db.prepare_cached(kPruneSql));
  QB_TRY(prune.bind_text(1, id));
  QB_TRY(prune.execute());
  return snap;
}

Result<std::optional<Snapshot>> Snapshot::load_latest(store::VaultDb& db, const codec::Uuid& device_id) {
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kLoadLatestSql));
  QB_TRY(s.bind_text(1, device_id.to_string()));
  QB_ASSIGN_OR_RETURN(const bool row, s.step());
  // Having no snapshot is a success with an empty optional, which callers can tell from a failed
  // read.
  if (!row) return std::optional<Snapshot>{};
  QB_ASSIGN_OR_RETURN(Snapshot snap, snapshot_row(s));
  return std::optional<Snapshot>(std::move(snap));
}

// Reads only the vector column, so the sealed data, which can be large, is not loaded just to
// compare vectors.
Result<std::optional<crdt::VersionVector>> Snapshot::load_latest_vv(store::VaultDb& db) {
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kLoadLatestVvSql));
  QB_ASSIGN_OR_RETURN(const bool row, s.step());
  if (!row) return std::optional<crdt::VersionVector>{};
  QB_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> blob, s.column_blob(0));
  auto vv = crdt::VersionVector::from_bytes(blob);
  if (!vv) return VaultError::serialization("vv decode: " + vv.error().message);
  return std::optional<crdt::VersionVector>(std::move(*vv));
}

Status Snapshot::verify(std::span<const std::uint8_t> public_key) const {
  // Both lengths are checked first because the fixed-size spans below have undefined behaviour on
  // shorter input.
  if (public_key.size() != 32 || signature.size() != 64) return VaultError::invalid_signature();
  return crypto::keys::verify_signature(public_key.first<32>(), signing_payload(),
                                        std::span<const std::uint8_t, 64>(signature.data(), 64));
}

Result<SnapshotBundle> Snapshot::decrypt(const platform::Key32& vault_key) const {
  QB_ASSIGN_OR_RETURN(const platform::SecureBytes plain, crypto::cipher::decrypt(vault_key, data, bundle_ad()));
  auto bundle = decode_snapshot_bundle(plain.bytes());
  if (!bundle) return VaultError::serialization("snapshot bundle: " + bundle.error().message);
  return std::move(*bundle);
}

// Starting from an empty database, the rows land as the bundle has them. The scratch database has
// no logged revokes either, so apply leaves the bundle's revoked flags as they are and the hash
// can match the maker's.
Status Snapshot::verify_state_hash_against_bundle(const SnapshotBundle& bundle, const platform::Key32& vault_key) const {
  QB_ASSIGN_OR_RETURN(store::VaultDb scratch, store::VaultDb::open_in_memory(vault_key.bytes()));
  QB_TRY(apply(bundle, scratch, vault_key));
  QB_ASSIGN_OR_RETURN(const auto hash, compute_state_hash(scratch));
  if (hash != state_hash) return VaultError::invalid_header("snapshot state hash mismatch");
  return {};
}

Result<SnapshotBundle> Snapshot::verify_and_decrypt(const platform::Key32& vault_key,
                                                    std::span<const std::uint8_t> signer_public_key) const {
  // The signature is checked before anything is decrypted. It does not cover data directly, so the
  // bundle is returned only after the hash proof as well.
  QB_TRY(verify(signer_public_key));
  QB_ASSIGN_OR_RETURN(SnapshotBundle bundle, decrypt(vault_key));
  QB_TRY(verify_state_hash_against_bundle(bundle, vault_key));
  return bundle;
}

Result<SnapshotBundle> Snapshot::verify_and_decrypt_with_bundle_signer(const platform::Key32& vault_key,
                                                                       const codec::Uuid& signer) const {
  // Decryption comes first here because the signer's public key is inside the sealed bundle.
  QB_ASSIGN_OR_RETURN(SnapshotBundle bundle, decrypt(vault_key));
  const std::string id = signer.to_string();
  const SnapshotDevice* found = nullptr;
  // Ids are compared as text, so the bundle must spell the id as to_string does. The first match
  // is used.
  for (const SnapshotDevice& d : bundle.devices)
    if (d.device_id == id) {
      found = &d;
      break;
    }
  if (found == nullptr) return VaultError::invalid_header("snapshot signer " + id + " missing from bundle devices");
  // Checked here so that a bad stored key is reported as a key length error; verify would call it
  // an invalid signature.
  if (found->signing_key.size() != 32) return VaultError::invalid_key_length(32, found->signing_key.size());
  QB_TRY(verify(found->signing_key));
  QB_TRY(verify_state_hash_against_bundle(bundle, vault_key));
  return bundle;
}

Status Snapshot::apply(const SnapshotBundle& bundle, store::VaultDb& db, const platform::Key32& vault_key) {
  // A deferred transaction takes no write lock until its first write. Each early return below
  // leaves without commit, which undoes the rows already written.
  QB_ASSIGN_OR_RETURN(store::Transaction tx, db.transaction(store::TransactionBehavior::Deferred));
  for (const SnapshotEntry& e : bundle.entries) QB_TRY(merge_snapshot_entry(db, vault_key, e));
  for (const SnapshotDevice& d : bundle.devices) {
    // A revoke logged before this replica had the device's row will not come again; a maker that
    // has not heard of it yet must not make the device trusted here.
    bool revoked = d.revoked;
    // The log is asked only when the bundle says the device is not revoked. With a revoke in the
    // log, 1 is bound and the upsert's max() keeps or makes the row revoked. An id that is no UUID
    // keeps the bundle's flag.
    if (const std::optional<codec::Uuid> id = codec::Uuid::parse(d.device_id); id && !revoked) {
      QB_ASSIGN_OR_RETURN(revoked, revoke_logged(db, *id));
    }
    QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kSnapshotInsertDeviceSql));
    QB_TRY(s.bind_text(1, d.device_id));
    QB_TRY(s.bind_blob(2, d.exchange_key));
    QB_TRY(s.bind_blob(3, d.signing_key));
    QB_TRY(bind_opt(s, 4, d.last_seen));
    QB_TRY(s.bind_i64(5, revoked ? 1 : 0));
    QB_TRY(s.execute());
  }
  // Agents name their policy: policies first.
  for (const SnapshotPolicy& p : bundle.policies) {
    QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kSnapshotInsertPolicySql));
    QB_TRY(s.bind_text(1, p.policy_id));
    QB_TRY(s.bind_text(2, p.name));
    QB_TRY(s.bind_blob(3, p.config_enc));
    QB_TRY(s.bind_i64(4, p.created_at));
    QB_TRY(s.bind_i64(5, p.updated_at));
    QB_TRY(s.execute());
  }
  for (const SnapshotAgent& a : bundle.agents) {
    QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kInsertAgentSql));
    QB_TRY(s.bind_text(1, a.agent_id));
    QB_TRY(s.bind_blob(2, a.name_enc));
    QB_TRY(s.bind_text(3, a.agent_type));
    QB_TRY(s.bind_text(4, a.policy_id));
    QB_TRY(s.bind_text(5, a.created_by));
    QB_TRY(s.bind_i64(6, a.created_at));
    QB_TRY(s.bind_text(7, a.status));
    QB_TRY(s.execute());
  }
  return tx.commit();
}

// ---------------------------------------------------------------- CBOR

void write_snapshot(CborWriter& w, const Snapshot& s) {
  // The count must equal the number of key and value pairs written below, or the map is malformed
  // for a reader.
  w.begin_map(6);
  w.write_text("device_id");
  w.write_uuid(s.device_id);
  w.write_text("version_vector");
  s.version_vector.write(w);
  w.write_text("state_hash");
  w.write_byte_array(s.state_hash);
  w.write_text("data");
  w.write_bytes(s.data);
  w.write_text("signature");
  w.write_bytes(s.signature);
  w.write_text("created_at");
  w.write_uint(s.created_at);
}

std::vector<std::uint8_t> encode_snapshot(const Snapshot& s) {
  CborWriter w;
  write_snapshot(w, s);
  return w.take();
}

// Checks form only. The signature's length, its validity and the match between hash and data are
// left to the verify methods, so a decoded snapshot is still unproven.
Decoded<Snapshot> read_snapshot_cbor(CborReader& r) {
  Snapshot s;
  QB_TRY(codec::read_record(r, kSnapshotFields, [&](std::size_t f) -> DecodeStatus {
    switch (f) {
      case 0: { QB_ASSIGN_OR_RETURN(s.device_id, r.read_uuid()); break; }
      case 1: { QB_ASSIGN_OR_RETURN(s.version_vector, crdt::VersionVector::read(r)); break; }
      case 2: return r.read_byte_array(s.state_hash);
      case 3: { QB_ASSIGN_OR_RETURN(s.data, r.read_bytes()); break; }
      case 4: { QB_ASSIGN_OR_RETURN(s.signature, r.read_bytes()); break; }
      default: { QB_ASSIGN_OR_RETURN(s.created_at, r.read_u64()); break; }
    }
    return {};
  }));
  return s;
}

Decoded<Snapshot> decode_snapshot(std::span<const std::uint8_t> bytes) {
  CborReader r(bytes);
  return read_snapshot_cbor(r);
}

}  // namespace vault_core::sync
