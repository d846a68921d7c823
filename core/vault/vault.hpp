#pragma once
// Vault: the open, unlocked vault. Every read and change of a vault goes through one of these.
//
// Vault directory (any path the user picks), mode 0700:
//   vault.header         the VaultHeader record                               0600
//   vault.db             the SQLCipher database                                0600
//   device.key           this device's Ed25519 seed, sealed (72 bytes)         0600
//   device.exchange.key  this device's X25519 secret, sealed (72 bytes)        0600
// Each key file is exactly one sealed box under the vault key, its label as associated data.
// The header and the key files are replaced atomically (temporary file, fsync, rename).
//
// Locking is destruction: the database connection is closed, then the masked vault key and the
// signing key's secret are wiped. Nothing is written to disk. A Vault has one owner, no internal
// locking and starts no threads; several Vaults may be open on one directory at once, coordinated
// only by SQLite's file locks and busy timeout.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/codec/uuid.hpp"
#include "core/crdt/hlc.hpp"
#include "core/crdt/op.hpp"
#include "core/crypto/kdf_params.hpp"
#include "core/crypto/keys.hpp"
#include "core/vault/device_payload.hpp"
#include "core/vault/entry.hpp"
#include "core/error.hpp"
#include "core/vault/header.hpp"
#include "core/vault/op_log.hpp"
#include "core/platform.hpp"
#include "core/store/db.hpp"

namespace vault_core {

namespace search {
class SearchIndex;
}

// Associated data of the two sealed key files. Permanent: every existing device.key and
// device.exchange.key was sealed with them.
inline constexpr std::string_view kDeviceKeyLabel = "qb-devkey1";
static_assert(kDeviceKeyLabel.size() == 10);
inline constexpr std::string_view kExchangeKeyLabel = "qb-device-xchg-key1";
static_assert(kExchangeKeyLabel.size() == 19);

inline constexpr std::string_view kHeaderFileName = "vault.header";
inline constexpr std::string_view kDatabaseFileName = "vault.db";
inline constexpr std::string_view kDeviceKeyFileName = "device.key";
inline constexpr std::string_view kExchangeKeyFileName = "device.exchange.key";

// Master passwords are counted in bytes of their UTF-8 form.
inline constexpr std::size_t kMinPasswordBytes = 8;
inline constexpr std::chrono::milliseconds kAutoLockTimeout = std::chrono::seconds(300);

struct CreatedVault;

// ---- Entries and trash: records ----

// Fields of a create or update, in the order they are applied: (name, value bytes).
using FieldList = std::vector<std::pair<std::string, FieldBytes>>;

struct StalePassword {
  codec::Uuid entry_id;
  std::string title;  // "(untitled)" when the entry has no UTF-8 title
  std::uint64_t days_since_change = 0;
};

// Trash phases by the age of a tombstone (now - deleted_at): below kTrashPhase1Ms both recovery
// forms work; below kTrashExpiryMs only the advanced one; from kTrashExpiryMs on it is expired.
// The command layer passes the same two values to purge_tombstones.
inline constexpr std::uint64_t kTrashPhase1Ms = 2'592'000'000;  // 30 days
inline constexpr std::uint64_t kTrashExpiryMs = 5'184'000'000;  // 60 days

struct DeletedEntry {
  codec::Uuid entry_id;
  std::int64_t deleted_at = 0;  // ms since the Unix epoch
  bool in_phase2 = false;
};

struct PurgeResult {
  std::uint64_t phase2_candidates = 0;  // tombstones left in phase 2
  std::uint64_t removed = 0;            // rows deleted
};

class Vault {
 public:
  // A new vault in `dir` (created with missing parents, then mode 0700). Refuses a password under
  // 8 bytes before touching the disk, and a directory that already holds vault.header or
  // vault.db ("create target already contains an existing vault"). Writes this device's row in
  // `devices` and its first operation (DeviceAuth, seq 1). On failure everything this call wrote
  // is removed again (files it created, directories it created), so the user can simply retry;
  // nothing that existed before the call is removed.
  static Result<CreatedVault> create(const std::filesystem::path& dir, std::span<const std::uint8_t> password,
                                     const crypto::KdfParams& params, const Clock& time = system_clock());

  // Unlock with the master password, then complete a pending remote key rotation. The Clock is
  // kept (by pointer: it must outlive the Vault) for clock stamps and the idle check.
  static Result<Vault> open(const std::filesystem::path& dir, std::span<const std::uint8_t> password,
                            const Clock& time = system_clock());
  // The key is proven by the database's key probe (InvalidPassword for a wrong key). Leaves a
  // pending rotation in place.
  static Result<Vault> open_with_vault_key(const std::filesystem::path& dir, const platform::Key32& vault_key,
                                           const Clock& time = system_clock());
  // A key that does not open the header's recovery copy: RecoveryKeyMismatch. Leaves a pending
  // rotation in place.
  static Result<Vault> open_with_recovery_key(const std::filesystem::path& dir, const platform::Key32& recovery_key,
                                              const Clock& time = system_clock());
  // All three openings: a missing vault.header is Io; a vault.header without vault.db is
  // InvalidHeader "vault database missing: <path>" (an empty database would restart this
  // device's sequence numbers); a missing device.key is InvalidHeader "device key not found: ...";
  // a missing device.exchange.key is fine. The clock starts at the greatest of the current time
  // and every stamp stored in `entries` and `op_log`, so a new local stamp beats all of them.

  // Creates the directory if needed and sets the directory to 0700 and the four files to 0600.
  // Never fails: a mode change that fails writes one warning line to standard error.
  static void permission_self_check(const std::filesystem::path& dir);

  // AutoLocked when more than the timeout (300 s; exactly 300 s still passes) has elapsed on the
  // monotonic clock since the last activity. Does not refresh the activity.
  Status check_unlocked() const;

  // Proves `old_password` against the header, then reset_master_password_from_recovery. A wrong
  // old password changes nothing (InvalidPassword).
  Status change_password(std::span<const std::uint8_t> old_password, std::span<const std::uint8_t> new_password);
  // Re-wraps the vault key under `new_password` (at least 8 bytes, else PasswordTooShort) with a
  // fresh salt and the header's own costs, then rewrites vault.header. Only the salt and the
  // password wrap change; the recovery wrap, the database and the key files stay as they are.
  Status reset_master_password_from_recovery(std::span<const std::uint8_t> new_password);

  // Completes, under `password`, a vault key rotation that another device announced and
  // replication recorded. True when a rotation was applied.
  Result<bool> apply_pending_remote_rekey(std::span<const std::uint8_t> password);

  // device.key: unreadable or missing -> InvalidHeader "device key not found: <os message>";
  // does not unseal -> InvalidPassword; plaintext not 32 bytes -> InvalidKeyLength.
  static Result<crypto::keys::SigningKeyPair> load_device_key(const std::filesystem::path& dir,
                                                              const platform::Key32& vault_key);
  static Status save_device_key(const std::filesystem::path& dir, const platform::Key32& vault_key,
                                const crypto::keys::SigningKeyPair& pair);
  // device.exchange.key: missing -> no key; otherwise as load_device_key ("device exchange key
  // not found: ...").
  static Result<std::optional<platform::Key32>> load_device_exchange_key(const std::filesystem::path& dir,
                                                                         const platform::Key32& vault_key);
  static Status save_device_exchange_key(const std::filesystem::path& dir, const platform::Key32& vault_key,
                                         const platform::Key32& secret);

  // The plaintext vault key; wipes itself when the copy is released.
  platform::Key32 vault_key() const { return vault_key_.unmask(); }

  const codec::Uuid& device_id() const { return device_id_; }
  const VaultHeader& header() const { return header_; }
  const std::filesystem::path& header_path() const { return header_path_; }
  std::filesystem::path directory() const { return header_path_.parent_path(); }
  store::VaultDb& db() { return db_; }
  const store::VaultDb& db() const { return db_; }
  const crypto::keys::SigningKeyPair& signing_key() const { return signing_key_; }
  // The stamp most recently issued by this device.
  const crdt::HLC& clock() const { return clock_; }
  // The highest sequence number this device has used.
  std::uint64_t sequence_cursor() const { return seq_cursor_; }
  // The injected time source (wall ms and monotonic).
  const Clock& time_source() const { return *time_; }
  std::optional<std::chrono::milliseconds> auto_lock_timeout() const { return auto_lock_timeout_; }

  // ---- Entries ----
  // Guarded: the idle check (AutoLocked), then the activity is refreshed. Rows with deleted = 1
  // count as absent everywhere here except record_access.

  // Gives every field one new stamp (the clock advances before the guard runs), then
  // create_entry_content. A name given twice keeps the later value.
  Status create_entry_fields(const codec::Uuid& id, const FieldList& fields);
  // Guarded. Inserts the row (content sealed) with one Create operation carrying a second seal
  // of the same bytes; row stamp and created_at come from that operation. An id that already
  // has a row (a tombstone too) fails with Database and leaves nothing behind.
  Status create_entry_content(const codec::Uuid& id, const EntryContent& content);
  // Guarded. One Update operation per listed field, each with its own stamp and sequence
  // number, and the re-sealed row, in one transaction. Every listed field is written, changed or
  // not; an empty list re-seals the row without an operation. EntryNotFound for a missing or
  // deleted entry.
  Status update_entry_fields(const codec::Uuid& id, const FieldList& fields);
  // Guarded. The EntryContent bytes; nothing for a missing or deleted entry. A blob that does
  // not unseal: InvalidPassword.
  Result<std::optional<platform::SecureBytes>> read_entry(const codec::Uuid& id);
  Result<std::optional<EntryContent>> read_entry_content(const codec::Uuid& id);
  // Refreshes the activity (no check) and stamps last_accessed; a missing id is no error.
  Status record_access(const codec::Uuid& id);
  // Guarded. Live entries, newest created first.
  Result<std::vector<codec::Uuid>> list_entries();
  // Live entries accessed at least once, most recently accessed first, at most `limit`.
  Result<std::vector<codec::Uuid>> list_recent(std::uint64_t limit);
  // Live favourites, most recently changed content first.
  Result<std::vector<codec::Uuid>> list_favorites();
  // The new mark; EntryNotFound for a missing or deleted entry. Writes no operation.
  Result<bool> toggle_favorite(const codec::Uuid& id);
  // Guarded. Live entries with a UTF-8 password field whose last password change (newest
  // Create/Update op on "password", else created_at) is at least `days` whole days old, oldest
  // first.
  Result<std::vector<StalePassword>> get_stale_passwords(std::uint64_t days);

  // ---- Search ----

  // Guarded (through list_entries and each read). A fresh index over every live entry: all
  // fields but "password" and "totp_secret", skipping values that are not UTF-8 and entries that
  // vanished meanwhile. The first listing or reading error is returned; no partial index.
  Result<search::SearchIndex> build_search_index();

  // ---- Trash ----

  // Guarded. Marks the row deleted (deleted_at = the Delete operation's wall time) with one
  // Delete operation, then appends a "delete" audit row. Deleting a tombstone again restarts its
  // phases. An id without a row: EntryNotFound, nothing written.
  Status delete_entry(const codec::Uuid& id);
  // Guarded. Brings a phase-1 tombstone back with a Create operation whose delta is the stored
  // blob; the advanced form also takes phase 2. Refusals (InvalidHeader, EntryNotFound) write
  // nothing.
  Status recover_entry(const codec::Uuid& id);
  Status recover_entry_advanced(const codec::Uuid& id);
  // Recoverable tombstones, most recently deleted first; phase 2 only when asked. A tombstone
  // without a deletion time is skipped with a warning on standard error.
  Result<std::vector<DeletedEntry>> list_deleted_entries_with_phase(bool include_phase2);
  // Removes tombstones older than `retention_ms` and counts those between the two limits.
  // Writes no operation; appends a "purge" audit row.
  Result<PurgeResult> purge_tombstones(std::uint64_t phase1_ms, std::uint64_t retention_ms);
  // One agent_audit_log row for the local user's delete, recover or purge. Never fails: a
  // failure to write it is dropped.
  void record_delete_lifecycle_audit(std::string_view action, const std::optional<codec::Uuid>& entry_id,
                                     std::optional<std::string_view> detail);

  Vault(Vault&&) noexcept = default;
  Vault& operator=(Vault&&) noexcept = default;
  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;
  ~Vault() = default;

  // ---- Devices ----
  // None of these runs the idle check or refreshes the activity.

  // Admits a paired device: stores its row (or moves a known row's last_seen forward) and writes
  // a DeviceAuth operation whose entry id is the device id and whose delta is the sealed
  // DeviceAuthOpPayload. Refused before anything is written, with InvalidHeader: the own id
  // ("cannot authorize own device id via pairing"), a revoked device ("cannot re-authorize
  // revoked device <id>"), a known device with other keys ("device <id> already exists with
  // different keys; key overwrite is forbidden").
  Status authorize_device(const codec::Uuid& device_id, std::span<const std::uint8_t, 32> exchange_key,
                          std::span<const std::uint8_t, 32> signing_key);
  // Every row, revoked ones included, most recently seen first (never seen last). Rows whose id
  // is no UUID are skipped.
  Result<std::vector<DeviceInfo>> list_devices();
  // Signing keys of the devices not revoked; rows whose id is no UUID or whose key is not 32
  // bytes are skipped.
  Result<DeviceKeyMap> load_device_keys();

  // ---- Settings ----
  // Rows of vault_meta local to this device, never replicated. Each setter is one statement of
  // its own; getters give the default for a missing or unreadable value.

  // None when unset. The setter stores the normalized relay base URL; a refused URL stores
  // nothing and returns the rule's InvalidHeader.
  Result<std::optional<std::string>> get_relay_url();
  Status set_relay_url(std::string_view url);
  // True only for the stored text "1".
  Result<bool> get_p2p_enabled();
  Status set_p2p_enabled(bool enabled);
  Result<bool> get_auto_relay_sync();
  Status set_auto_relay_sync(bool enabled);
  // 30..86400 seconds; 60 when unset or not a plain unsigned decimal. The setter clamps.
  Result<std::uint32_t> get_auto_relay_sync_interval_secs();
  Status set_auto_relay_sync_interval_secs(std::uint32_t secs);
  // None when unset or not above 0.
  Result<std::optional<std::uint64_t>> get_last_backup_ms();
  Status set_last_backup_ms(std::uint64_t ms);
  // This device's 32-byte peer identity seed, drawn and stored on first use (a stored value of
  // another length is replaced). A stored value that is not a blob is a Database error.
  Result<platform::Key32> p2p_identity_seed();

 protected:
  // ---- Machinery for the operations of the vault (entries, trash, devices, rotation) ----

  // Guarded operations start with this: check_unlocked, then the activity is refreshed. A
  // failed check changes nothing.
  Status guard();
  // Refreshes the last activity without the check.
  void touch();
  // Advances the vault's clock by HLC::next and returns the new stamp (for stamps taken outside
  // write_under_ops, e.g. field stamps of a new entry).
  crdt::HLC advance_clock();

  // Seal / unseal under the vault key with empty associated data (entry blobs, deltas, device
  // payloads). The unmasked key lives only for the call.
  Result<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> plaintext) const;
  Result<platform::SecureBytes> unseal(std::span<const std::uint8_t> sealed) const;

  // What the body of write_under_ops works with: the open transaction and a working copy of the
  // sequence cursor and the clock, from which it numbers and stamps its operations.
  class OpContext {
   public:
    struct Number {
      std::uint64_t seq;
      crdt::HLC stamp;
    };

    store::Transaction& tx() { return tx_; }
    store::VaultDb& db() { return tx_.db(); }

    // The next (seq, stamp): seq = working cursor + 1, stamp = HLC::next of the working clock;
    // both become the new working values. Numbers once taken are consumed even if the write
    // fails later.
    Number next();
    // Signs an operation of this device with a number from next() and inserts it in the
    // transaction. Use numbers in the order they were taken. Returns the operation written.
    Result<crdt::Operation> emit(const Number& n, crdt::OpType kind, std::optional<codec::Uuid> entry_id,
                                 std::optional<std::string> field_key, std::vector<std::uint8_t> payload);
    // next() and emit in one call, for operations whose payload does not need its own stamp.
    Result<crdt::Operation> emit(crdt::OpType kind, std::optional<codec::Uuid> entry_id,
                                 std::optional<std::string> field_key, std::vector<std::uint8_t> payload) {
      return emit(next(), kind, std::move(entry_id), std::move(field_key), std::move(payload));
    }

    // The working values: the last stamp and number taken (the vault's own before the first).
    const crdt::HLC& clock() const { return clock_; }
    std::uint64_t cursor() const { return cursor_; }

   private:
    friend class Vault;
    OpContext(const Vault& vault, store::Transaction& tx)
        : vault_(vault), tx_(tx), cursor_(vault.seq_cursor_), clock_(vault.clock_) {}
    const Vault& vault_;
    store::Transaction& tx_;
    std::uint64_t cursor_;
    crdt::HLC clock_;
  };

  // Writing under operations: every local change that other devices must see is one SQL
  // transaction holding the row changes and their signed operations.
  //   1. opens an IMMEDIATE transaction (a failure changes nothing),
  //   2. copies the cursor and clock and raises the copied cursor to this device's highest seq in
  //      op_log (a failure rolls back and changes nothing),
  //   3. runs body(ctx): it makes its row changes through ctx.db() / ctx.tx() and numbers, signs
  //      and inserts its operations with ctx.emit(kind, entry_id, field_key, payload) (or
  //      ctx.next() then ctx.emit(number, ...) when the payload must carry the stamp),
  //   4. commits when the body succeeded,
  //   5. takes over the working cursor and clock whether or not the body or the commit
  //      succeeded, and rolls back what did not commit. A failed write thus consumes its numbers
  //      and stamps: this device's sequence numbers never repeat and may have gaps.
  // The body returns a Result<T> (or Status); that result, or the commit's error, is returned.
  // Example:
  //   return write_under_ops([&](OpContext& ctx) -> Status {
  //     QB_ASSIGN_OR_RETURN(auto op, ctx.emit(crdt::OpType::Delete, id, std::nullopt, {}));
  //     QB_ASSIGN_OR_RETURN(auto s, ctx.db().prepare_cached("UPDATE entries SET ... WHERE id = ?2"));
  //     ... bind op.hlc.wall_time, execute ...
  //     return {};
  //   });
  // The body must not open another transaction nor call write_under_ops again.
  template <class F>
  std::invoke_result_t<F&, OpContext&> write_under_ops(F&& body);

 private:
  Vault(VaultHeader header, std::filesystem::path header_path, store::VaultDb db, const platform::Key32& vault_key,
        crypto::keys::SigningKeyPair signing_key, crdt::HLC clock, std::uint64_t seq_cursor, const Clock& time);

  // Creation steps after the password check; the caller undoes what they wrote on failure.
  static Result<CreatedVault> create_in(const std::filesystem::path& dir, std::span<const std::uint8_t> password,
                                        const crypto::KdfParams& params, const Clock& time);
  // Opening steps shared by the three ways once the vault key is known: database, key files,
  // sequence cursor and clock.
  static Result<Vault> open_unlocked(const std::filesystem::path& dir, VaultHeader header,
                                     const platform::Key32& vault_key, const Clock& time);

  // ---- Trash: recovery in both forms ----
  Status recover(const codec::Uuid& id, bool advanced);

  // Members are destroyed bottom-up, so they are declared in reverse of the order locking
  // releases them: header, header path, database, vault key, signing key.
  const Clock* time_;
  std::optional<std::chrono::milliseconds> auto_lock_timeout_;
  std::chrono::steady_clock::time_point last_activity_;
  std::uint64_t seq_cursor_;
  crdt::HLC clock_;
  codec::Uuid device_id_;
  crypto::keys::SigningKeyPair signing_key_;
  platform::MaskedKey vault_key_;
  store::VaultDb db_;
  std::filesystem::path header_path_;
  VaultHeader header_;
};

struct CreatedVault {
  Vault vault;
  platform::Key32 recovery_key;  // shown to the user once; never stored
};

template <class F>
std::invoke_result_t<F&, Vault::OpContext&> Vault::write_under_ops(F&& body) {
  QB_ASSIGN_OR_RETURN(store::Transaction tx, db_.transaction(store::TransactionBehavior::Immediate));
  OpContext ctx(*this, tx);
  QB_TRY(align_seq_cursor_with_db(tx.db(), device_id_, ctx.cursor_));
  auto result = body(ctx);
  if (result.ok()) {
    Status committed = tx.commit();
    if (!committed.ok()) result = std::move(committed).error();
  }
  seq_cursor_ = ctx.cursor_;
  clock_ = ctx.clock_;
  return result;  // an uncommitted transaction rolls back here
}

}  // namespace vault_core
