/*
 * Builds encrypted backup files and opens them again. Creation reads the vault's tables into a
 * bundle, seals its encoding and the vault key under a fresh random data key, and wraps that data
 * key twice: under a key derived from the passphrase and under the recovery key. Either secret
 * alone therefore opens the file. Opening goes the other way: each entry point unwraps the data
 * key by its own means, and both end in decrypt_payload_with_dek. Every seal has its own label,
 * and opening must pass the same label that sealing used.
 */
#include "core/backup/backup.hpp"

#include <string_view>
#include <utility>

#include "core/codec/cbor.hpp"
#include "core/codec/text.hpp"
#include "core/crdt/vv.hpp"
#include "core/crypto/cipher.hpp"
#include "core/crypto/kdf.hpp"
#include "core/crypto/keys.hpp"
#include "core/store/db.hpp"
#include "core/store/utf8_column.hpp"
#include "core/sync/labels.hpp"

namespace vault_core::backup {

namespace {

using platform::Key32;
using store::Statement;

// The row functions below fetch columns by position, so each SELECT list and its reader must
// change together.
constexpr std::string_view kEntriesSql =
    "SELECT id, encrypted_blob, hlc_wall, hlc_logical, hlc_device, deleted, deleted_at, created_at FROM entries "
    "ORDER BY id";
constexpr std::string_view kDevicesSql =
    "SELECT device_id, exchange_key, signing_key, revoked FROM devices ORDER BY device_id";
constexpr std::string_view kAgentsSql =
    "SELECT agent_id, agent_type, policy_id, created_by, created_at, status FROM agents ORDER BY agent_id";
constexpr std::string_view kPoliciesSql =
    "SELECT policy_id, name, config_enc, created_at, updated_at FROM policies ORDER BY policy_id";
// The id settles snapshots with equal created_at, so the choice of the newest one is definite.
constexpr std::string_view kSnapshotVvSql =
    "SELECT version_vector FROM snapshots ORDER BY created_at DESC, id DESC LIMIT 1";
constexpr std::string_view kOpLogSql =
    "SELECT device_id, seq, tracking_id, hlc_wall, hlc_logical, op_type, entry_id, field_key, encrypted_delta, "
    "signature FROM op_log ORDER BY device_id, seq";
constexpr std::string_view kCheckpointsSql =
    "SELECT device_id, version_vector, state_hash, state_hash_version, timestamp, prev_hash, audit_anchor_hash, "
    "audit_anchor_timestamp, signature FROM checkpoints ORDER BY device_id, timestamp";

std::span<const std::uint8_t> label(std::string_view l) { return codec::bytes_of(l); }

// Keeps NULL apart from a stored 0: an entry without a deleted_at comes out with an empty
// optional, not with the time 0.
Result<std::optional<std::uint64_t>> column_opt_u64(const Statement& s, int col) {
  if (s.column_is_null(col)) return std::optional<std::uint64_t>{};
  QB_ASSIGN_OR_RETURN(const std::uint64_t v, s.column_u64(col));
  return std::optional<std::uint64_t>(v);
}

// Steps the statement to its end, turning each row into one record.
template <class T, class Read>
Status read_rows(store::VaultDb& db, std::string_view sql, std::vector<T>& out, Read read) {
  QB_ASSIGN_OR_RETURN(Statement s, db.prepare(sql));
  for (;;) {
    QB_ASSIGN_OR_RETURN(const bool row, s.step());
    if (!row) return {};
    // A row that cannot be read ends the loop with its error. Rows already pushed stay in out, but
    // create_backup_with_params then gives up the whole bundle.
    QB_ASSIGN_OR_RETURN(T record, read(s));
    out.push_back(std::move(record));
  }
}

// The blob is copied still encrypted, since no key is at hand here. Deleted entries come along
// too, because kEntriesSql does not filter on the flag.
Result<BackupEntry> entry_row(const Statement& s) {
  BackupEntry e;
  QB_ASSIGN_OR_RETURN(e.id, store::column_utf8(s, 0));
  QB_ASSIGN_OR_RETURN(e.encrypted_blob, s.column_blob(1));
  QB_ASSIGN_OR_RETURN(e.hlc_wall, s.column_u64(2));
  QB_ASSIGN_OR_RETURN(e.hlc_logical, s.column_u32(3));
  QB_ASSIGN_OR_RETURN(e.hlc_device, store::column_utf8(s, 4));
  QB_ASSIGN_OR_RETURN(e.deleted, s.column_bool(5));
  QB_ASSIGN_OR_RETURN(e.deleted_at, column_opt_u64(s, 6));
  QB_ASSIGN_OR_RETURN(e.created_at, s.column_u64(7));
  return e;
}

// Revoked devices are included with their flag, as kDevicesSql selects without a condition.
Result<BackupDevice> device_row(const Statement& s) {
  BackupDevice d;
  QB_ASSIGN_OR_RETURN(d.device_id, store::column_utf8(s, 0));
  QB_ASSIGN_OR_RETURN(d.exchange_key, s.column_blob(1));
  QB_ASSIGN_OR_RETURN(d.signing_key, s.column_blob(2));
  QB_ASSIGN_OR_RETURN(d.revoked, s.column_bool(3));
  return d;
}

Result<BackupAgent> agent_row(const Statement& s) {
  BackupAgent a;
  QB_ASSIGN_OR_RETURN(a.agent_id, store::column_utf8(s, 0));
  QB_ASSIGN_OR_RETURN(a.agent_type, store::column_utf8(s, 1));
  QB_ASSIGN_OR_RETURN(a.policy_id, store::column_utf8(s, 2));
  QB_ASSIGN_OR_RETURN(a.created_by, store::column_utf8(s, 3));
  QB_ASSIGN_OR_RETURN(a.created_at, s.column_u64(4));
  QB_ASSIGN_OR_RETURN(a.status, store::column_utf8(s, 5));
  return a;
}

Result<BackupPolicy> policy_row(const Statement& s) {
  BackupPolicy p;
  QB_ASSIGN_OR_RETURN(p.policy_id, store::column_utf8(s, 0));
  QB_ASSIGN_OR_RETURN(p.name, store::column_utf8(s, 1));
  QB_ASSIGN_OR_RETURN(p.config_enc, s.column_blob(2));
  QB_ASSIGN_OR_RETURN(p.created_at, s.column_u64(3));
  QB_ASSIGN_OR_RETURN(p.updated_at, s.column_u64(4));
  return p;
}

// The four integers are taken as stored, without a range check: seq and hlc_wall keep all 64
// bits, hlc_logical its low 32.
Result<BackupOpLogRow> op_row(const Statement& s) {
  BackupOpLogRow o;
  QB_ASSIGN_OR_RETURN(o.device_id, store::column_utf8(s, 0));
  QB_ASSIGN_OR_RETURN(const std::int64_t seq, s.column_i64(1));
  QB_ASSIGN_OR_RETURN(o.tracking_id, store::column_utf8(s, 2));
  QB_ASSIGN_OR_RETURN(const std::int64_t wall, s.column_i64(3));
  QB_ASSIGN_OR_RETURN(const std::int64_t logical, s.column_i64(4));
  QB_ASSIGN_OR_RETURN(o.op_type, s.column_i64(5));
  QB_ASSIGN_OR_RETURN(o.entry_id, store::column_opt_utf8(s, 6));
  QB_ASSIGN_OR_RETURN(o.field_key, store::column_opt_utf8(s, 7));
  QB_ASSIGN_OR_RETURN(o.encrypted_delta, s.column_blob(8));
  QB_ASSIGN_OR_RETURN(o.signature, s.column_blob(9));
  // The casts keep the bit pattern: a stored -1 becomes 18446744073709551615 instead of an error.
  o.seq = static_cast<std::uint64_t>(seq);
  o.hlc_wall = static_cast<std::uint64_t>(wall);
  // Only the low 32 bits survive, so a stored 4294967297 becomes 1.
  o.hlc_logical = static_cast<std::uint32_t>(static_cast<std::uint64_t>(logical));
  return o;
}

Result<BackupCheckpoint> checkpoint_row(const Statement& s) {
  BackupCheckpoint c;
  QB_ASSIGN_OR_RETURN(c.device_id, store::column_utf8(s, 0));
  QB_ASSIGN_OR_RETURN(c.version_vector, s.column_blob(1));
  QB_ASSIGN_OR_RETURN(c.state_hash, s.column_blob(2));
  QB_ASSIGN_OR_RETURN(const std::int64_t version, s.column_i64(3));
  QB_ASSIGN_OR_RETURN(c.timestamp, s.column_u64(4));
  QB_ASSIGN_OR_RETURN(c.prev_hash, s.column_blob(5));
  QB_ASSIGN_OR_RETURN(c.audit_anchor_hash, s.column_opt_blob(6));
  QB_ASSIGN_OR_RETURN(const std::optional<std::int64_t> anchor_ts, s.column_opt_i64(7));
  QB_ASSIGN_OR_RETURN(c.signature, s.column_blob(8));
  // Cut to 32 bits like hlc_logical in op_row: 4294967298 would read as 2. The anchor time below
  // keeps all 64 bits and stays empty when the column is NULL.
  c.state_hash_version = static_cast<std::uint32_t>(static_cast<std::uint64_t>(version));
  if (anchor_ts) c.audit_anchor_timestamp = static_cast<std::uint64_t>(*anchor_ts);
  return c;
}

// The newest snapshot's version vector, or none when there is no snapshot.
Result<std::optional<crdt::VersionVector>> snapshot_filter(store::VaultDb& db) {
  QB_ASSIGN_OR_RETURN(Statement s, db.prepare(kSnapshotVvSql));
  QB_ASSIGN_OR_RETURN(const bool row, s.step());
  // No snapshot must differ from a snapshot with an empty vector: the first switches filtering
  // off, while the second would still drop rows whose seq is 0.
  if (!row) return std::optional<crdt::VersionVector>{};
  QB_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> bytes, s.column_blob(0));
  auto vv = crdt::VersionVector::from_bytes(bytes);
  // A vector that does not decode stops the backup. Going on as if there were no snapshot would
  // hide the damage from the caller.
  if (!vv.ok()) return VaultError::serialization("backup snapshot version_vector decode: " + vv.error().message);
  return std::optional<crdt::VersionVector>(std::move(vv).value());
}

// A row stays unless the snapshot already holds it; rows of a device id that is no UUID stay.
bool covered_by(const crdt::VersionVector& filter, const BackupOpLogRow& row) {
  const std::optional<codec::Uuid> device = codec::Uuid::parse(row.device_id);
  if (!device) return false;
  const auto it = filter.entries.find(*device);
  // A device the vector does not list counts as 0, so its rows from seq 1 on stay. With a counter
  // of 5, seq 5 is dropped and seq 6 is kept.
  const std::uint64_t counter = it == filter.entries.end() ? 0 : it->second;
  return row.seq <= counter;
}

Status read_tables(store::VaultDb& db, BackupBundle& b) {
  // Deferred suffices because the block only reads; the read lock comes with the first SELECT.
  // Every read, the snapshot's vector included, has to stay before the commit. Otherwise the
  // vector could be newer than the entries already read and filter out operations whose effect
  // those entries lack.
  QB_ASSIGN_OR_RETURN(store::Transaction tx, db.transaction(store::TransactionBehavior::Deferred));
  QB_TRY(read_rows(db, kEntriesSql, b.entries, entry_row));
  QB_TRY(read_rows(db, kDevicesSql, b.devices, device_row));
  QB_TRY(read_rows(db, kAgentsSql, b.agents, agent_row));
  QB_TRY(read_rows(db, kPoliciesSql, b.policies, policy_row));
  QB_ASSIGN_OR_RETURN(const std::optional<crdt::VersionVector> filter, snapshot_filter(db));
  QB_TRY(read_rows(db, kOpLogSql, b.op_log, op_row));
  QB_TRY(read_rows(db, kCheckpointsSql, b.checkpoints, checkpoint_row));
  // Read-only: ending it releases the shared lock; nothing to keep or undo.
  QB_TRY(tx.commit());
  // Done in memory after the transaction has ended, so the database is not held for it. Without a
  // snapshot the whole operation log stays in the bundle.
  if (filter) std::erase_if(b.op_log, [&](const BackupOpLogRow& row) { return covered_by(*filter, row); });
  return {};
}

// The exact length is checked first: first<32>() is undefined on a shorter span and would silently
// cut a longer one.
Result<Key32> key_from(const platform::SecureBytes& plain) {
  if (plain.size() != Key32::size()) return VaultError::invalid_key_length(Key32::size(), plain.size());
  return Key32(plain.bytes().first<32>());
}

}  // namespace

// The vault key serves only as content to be sealed; no row is decrypted with it, because the
// blobs go into the bundle as stored. Each failure returns before to_bytes, so the caller gets a
// complete file or an error.
Result<std::vector<std::uint8_t>> create_backup_with_params(store::VaultDb& db, const Key32& vault_key,
                                                            const BackupHeaderInfo& header,
                                                            std::span<const std::uint8_t> passphrase,
                                                            const Key32& recovery_key,
                                                            const crypto::KdfParams& params) {
  // Declared outside the inner block because it must outlive it. The bundle and the keys made
  // inside are destroyed at the block's end, before the file is encoded.
  BackupFile file;
  {
    BackupBundle bundle;
    bundle.vault_id = header.vault_id;
    bundle.version = header.version;
    bundle.rekey_epoch = header.rekey_epoch;
    bundle.header_bytes.assign(header.header_bytes.begin(), header.header_bytes.end());
    bundle.recovery_wrapped_vk.assign(header.recovery_wrapped_vk.begin(), header.recovery_wrapped_vk.end());
    QB_TRY(read_tables(db, bundle));

    // Made anew for each backup. Both wraps further down hold this same key, so the bundle needs
    // to be encrypted only once for two ways of opening it.
    const Key32 data_key = crypto::keys::generate_random_key();
    // The rows and their encoding are released before Argon2 takes its memory.
    std::vector<std::uint8_t> plain = encode_bundle(bundle);
    bundle = BackupBundle{};
    // The result is kept instead of being unwrapped with QB_ASSIGN_OR_RETURN, because an early
    // return would skip the wipe of the encoded bundle. The error is looked at only after the
    // wipe.
    auto sealed = crypto::cipher::encrypt(data_key, plain, label(sync::kBackupBundleLabel));
    platform::secure_wipe(plain.data(), plain.size());
    plain = {};
    if (!sealed.ok()) return std::move(sealed).error();
    file.encrypted_bundle = std::move(sealed).value();
    QB_ASSIGN_OR_RETURN(file.backup_wrapped_vault_key,
                        crypto::cipher::encrypt(data_key, vault_key.bytes(), label(sync::kBackupVaultKeyLabel)));

    // Salt and costs go into the file because opening has to derive the same key from them before
    // it can decrypt anything.
    file.passphrase_salt = crypto::keys::generate_salt();
    file.kdf_params = params;
    QB_ASSIGN_OR_RETURN(const Key32 passphrase_key,
                        crypto::kdf::derive_master_key(passphrase, file.passphrase_salt, params));
    QB_ASSIGN_OR_RETURN(file.passphrase_wrapped_dek, crypto::cipher::encrypt(passphrase_key, data_key.bytes(),
                                                                             label(sync::kBackupPassphraseLabel)));
    // The recovery key is already a full Key32 and wraps the data key directly, so there is no
    // salt or cost to store for it.
    QB_ASSIGN_OR_RETURN(file.recovery_wrapped_dek,
                        crypto::cipher::encrypt(recovery_key, data_key.bytes(), label(sync::kBackupRecoveryLabel)));
  }
  return file.to_bytes();
}

Result<DecryptedBackup> decrypt_payload_with_dek(const BackupFile& file, std::span<const std::uint8_t> data_key) {
  // The unwrapped data key arrives as a span, so this one check serves both entry points and must
  // come before first<32>().
  if (data_key.size() != Key32::size()) return VaultError::invalid_key_length(Key32::size(), data_key.size());
  const Key32 key(data_key.first<32>());
  QB_ASSIGN_OR_RETURN(const platform::SecureBytes plain,
                      crypto::cipher::decrypt(key, file.encrypted_bundle, label(sync::kBackupBundleLabel)));
  // The bundle is decoded before the vault key is unsealed, so when both are damaged the bundle's
  // error is the one reported. The caller receives the two together or neither.
  auto bundle = decode_bundle(plain.bytes());
  if (!bundle.ok()) return VaultError::serialization("backup bundle decode: " + bundle.error().message);
  QB_ASSIGN_OR_RETURN(const platform::SecureBytes vk,
                      crypto::cipher::decrypt(key, file.backup_wrapped_vault_key, label(sync::kBackupVaultKeyLabel)));
  QB_ASSIGN_OR_RETURN(Key32 vault_key, key_from(vk));
  return DecryptedBackup{std::move(bundle).value(), std::move(vault_key)};
}

Result<DecryptedBackup> decrypt_backup_with_passphrase_full(std::span<const std::uint8_t> file_bytes,
                                                            std::span<const std::uint8_t> passphrase) {
  QB_ASSIGN_OR_RETURN(const BackupFile file, parse_backup_file(file_bytes));
  // The file's own costs are bounded before Argon2 takes any memory.
  QB_TRY(crypto::check_file_kdf_params(file.kdf_params, "backup file"));
  // Uses the salt and costs recorded at creation, so a file made with other costs than those in
  // use now still yields its key.
  QB_ASSIGN_OR_RETURN(const Key32 passphrase_key,
                      crypto::kdf::derive_master_key(passphrase, file.passphrase_salt, file.kdf_params));
  // A wrong passphrase still derives a key without complaint; the mismatch shows only here, when
  // the seal does not open.
  QB_ASSIGN_OR_RETURN(const platform::SecureBytes data_key,
                      crypto::cipher::decrypt(passphrase_key, file.passphrase_wrapped_dek,
                                              label(sync::kBackupPassphraseLabel)));
  return decrypt_payload_with_dek(file, data_key.bytes());
}

Result<DecryptedBackup> decrypt_backup_with_recovery_key_full(std::span<const std::uint8_t> file_bytes,
                                                              const Key32& recovery_key) {
  QB_ASSIGN_OR_RETURN(const BackupFile file, parse_backup_file(file_bytes));
  // Nothing is derived on this path, so the file's KDF costs are neither used nor checked, and
  // costs refused on the passphrase path do not stop this one.
  QB_ASSIGN_OR_RETURN(const platform::SecureBytes data_key,
                      crypto::cipher::decrypt(recovery_key, file.recovery_wrapped_dek,
                                              label(sync::kBackupRecoveryLabel)));
  return decrypt_payload_with_dek(file, data_key.bytes());
}

}  // namespace vault_core::backup
