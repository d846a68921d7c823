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
#include <functional>
#include <map>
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

namespace crdt {
struct VersionVector;
}
namespace sync {
struct Checkpoint;
struct CheckpointChainSegment;
enum class CheckpointSyncDecision : std::uint8_t;
struct Snapshot;
struct SyncOutcome;
struct RelaySyncPayload;
struct RelayPullOutcome;
struct PulledSyncData;
}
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
// Present from the start of a creation until its last step: a directory holding it is an
// unfinished vault, which the openings refuse and a new create replaces.
inline constexpr std::string_view kCreatingMarkerFileName = "vault.creating";

// Master passwords are counted in bytes of their UTF-8 form.
inline constexpr std::size_t kMinPasswordBytes = 8;
inline constexpr std::chrono::milliseconds kAutoLockTimeout = std::chrono::seconds(300);

struct CreatedVault;
struct RestoredVault;

namespace backup {
struct DecryptedBackup;
}

namespace port {
enum class PortFormat : std::uint8_t;
}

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

// A delete signed by a revoked device, held until the user decides (table pending_delete_reviews).
enum class DeleteReviewStatus : std::uint8_t { Pending, Approved, Rejected };

struct PendingDeleteReview {
  codec::Uuid review_id;  // this device's own id of the review
  codec::Uuid entry_id;
  codec::Uuid source_device_id;
  std::uint64_t source_seq = 0;  // negative stored values read as 0, as do the times
  codec::Uuid source_tracking_id;
  std::uint64_t requested_at = 0;  // ms since the Unix epoch
  DeleteReviewStatus status = DeleteReviewStatus::Pending;
  std::optional<std::uint64_t> decided_at;
  std::optional<codec::Uuid> decided_by_device;
  std::optional<codec::Uuid> decision_tracking_id;
};

class OpContext;

class Vault {
 public:
  Vault(Vault&&) noexcept = default;
  Vault& operator=(Vault&&) noexcept = default;
  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;
  ~Vault() = default;

  // A new vault in `dir` (created with missing parents, then mode 0700). Refuses a password under
  // 8 bytes before touching the disk, and a directory that already holds vault.header or
  // vault.db ("create target already contains an existing vault"). Writes this device's row in
  // `devices` and its first operation (DeviceAuth, seq 1). On failure everything this call wrote
  // is removed again (files it created, directories it created), so the user can simply retry;
  // nothing that existed before the call is removed. A creation that was killed leaves its
  // marker (vault.creating): a later create then removes that creation's files and starts anew.
  // Creations in one directory take turns: while one runs, another fails at once with "vault
  // creation is already in progress in this directory", and a failed call never removes what
  // another call wrote.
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
  // All three openings: an unfinished creation is InvalidHeader "vault creation was interrupted;
  // create the vault again"; a missing vault.header is Io; a vault.header without vault.db, or
  // with an empty one, is InvalidHeader "vault database missing: <path>" (an empty database would
  // restart this device's sequence numbers); a missing device.key is InvalidHeader "device key
  // not found: ..."; a missing device.exchange.key is fine. The clock starts at the greatest of
  // the current time and every stamp stored in `entries` and `op_log`, so a new local stamp beats
  // all of them. Temporaries of header or key-file writes older than a minute are removed.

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
  // The header in memory changes only once the file is written, so a failed write changes nothing.
  Status reset_master_password_from_recovery(std::span<const std::uint8_t> new_password);

  // ---- Key rotation, remote completion and recovery ----
  // A rotation recorded in the header but not finished (the process ended mid-way) is finished
  // by the next opening with the password or the recovery key, before the vault is handed out:
  // the phases are redone from the recorded one, values already under the new key count as done,
  // and a rotation of this device's own is announced before its header swap unless the
  // interrupted run had logged that already. open_with_vault_key refuses such a vault with
  // RekeyInProgress.

  // Completes, under `password`, a vault key rotation that another device announced and
  // replication recorded in vault_meta. No pending epoch: false, nothing written. A pending
  // epoch not above the header's: the pending rows are deleted, false. An unreadable epoch:
  // InvalidHeader "invalid pending rekey epoch: <text>"; a pending key that does not open under
  // the current key: InvalidPassword (both change nothing). Otherwise the rotation runs to its
  // end, the vault holds the new key, the key files are sealed under it, vault_meta rekey_epoch
  // is the new epoch and the pending rows are gone: true.
  Result<bool> apply_pending_remote_rekey(std::span<const std::uint8_t> password);
  // Rotates the vault key: every sealed value, the database key, both header wraps (the password
  // must open the current one, else InvalidPassword before anything is written), the key files;
  // one signed RekeyComplete operation announces the new key sealed under the old one. It is
  // logged before the header swap, so a rotation that the header shows finished is announced.
  // Returns the fresh recovery key when none was given; only it (or the given one) opens the
  // vault by recovery afterwards. The first failure is returned; finished steps stay done.
  Result<std::optional<platform::Key32>> rotate_vault_key(std::span<const std::uint8_t> password,
                                                          const std::optional<platform::Key32>& recovery_key);
  // The fresh recovery key of a rotation that the user has not confirmed yet: rotate_vault_key
  // keeps it in vault_meta (under the database's key) from before the rotation is recorded until
  // confirm_recovery_key. Nothing when none is kept; a kept key that does not open the header's
  // recovery copy (its rotation was never recorded, or was replaced) is not returned, and is
  // deleted when the database lets it.
  Result<std::optional<platform::Key32>> unconfirmed_recovery_key();
  // The user has the key: the kept copy is deleted.
  Status confirm_recovery_key();
  // Writes the RekeyComplete operation for the key the vault now holds, with vault_meta
  // rekey_epoch, in one transaction; nothing when this device has logged the announcement of the
  // header's epoch already. Failures roll back; numbers taken stay consumed.
  Status emit_rekey_complete_op(const platform::Key32& old_key);
  // device.exchange.key from under old_key to under new_key; a missing file is left missing.
  static Status reencrypt_device_exchange_key(const std::filesystem::path& dir, const platform::Key32& old_key,
                                              const platform::Key32& new_key);
  // Deletes the three pending rotation rows of vault_meta.
  Status clear_pending_remote_rekey_meta();

  // Forgotten password: opens with the recovery key (RecoveryKeyMismatch for a key that does not
  // open the header's recovery copy, checked first), sets `new_password` (PasswordTooShort under
  // 8 bytes) and completes a pending remote rotation under it. A failure after the password was
  // set leaves the new password in force; the vault is closed and the error returned.
  static Result<Vault> recover_access_with_recovery_key(const std::filesystem::path& dir,
                                                        const platform::Key32& recovery_key,
                                                        std::span<const std::uint8_t> new_password,
                                                        const Clock& time = system_clock());

  // ---- Restore from a backup ----
  // A new vault (new vault id, device id and password; the backup's entries, policies and
  // agents, every agent revoked; one device, its DeviceAuth operation with seq 1 and one
  // checkpoint) in `dir`, rotated to a new key when `rotate` is set. The backup is opened first,
  // so a wrong passphrase or recovery key (InvalidPassword) is reported before `dir` is looked
  // at. Then: a password under 8 bytes is PasswordTooShort; a `dir` holding a vault.header or
  // vault.db entry (a dangling link too) is InvalidHeader "restore target already contains an
  // existing vault"; both leave everything untouched. The vault is built in a staging
  // directory beside `dir` and moved into `dir` only when complete (vault.header last, nothing
  // replaced), so a failed or killed restore leaves no vault file in `dir`; the staging directory
  // is removed on failure, and a killed restore's (with any names it had linked into `dir`) by
  // the next restore into `dir` or opening of the vault there, once stale. `recovery_key` in the
  // result is the rotation's fresh key (passphrase restores with rotation only): show it to the
  // user; it stays in the vault (unconfirmed_recovery_key) until confirm_recovery_key.
  static Result<RestoredVault> restore_from_backup_with_passphrase(const std::filesystem::path& dir,
                                                                   std::span<const std::uint8_t> new_password,
                                                                   std::span<const std::uint8_t> file_bytes,
                                                                   std::span<const std::uint8_t> passphrase,
                                                                   bool rotate, const crypto::KdfParams& params,
                                                                   const Clock& time = system_clock());
  static Result<RestoredVault> restore_from_backup_with_recovery_key(const std::filesystem::path& dir,
                                                                     std::span<const std::uint8_t> new_password,
                                                                     std::span<const std::uint8_t> file_bytes,
                                                                     const platform::Key32& recovery_key,
                                                                     bool rotate, const crypto::KdfParams& params,
                                                                     const Clock& time = system_clock());
  static Result<RestoredVault> restore_from_decrypted_backup(const std::filesystem::path& dir,
                                                             std::span<const std::uint8_t> new_password,
                                                             const backup::DecryptedBackup& backup, bool rotate,
                                                             const crypto::KdfParams& params,
                                                             const std::optional<platform::Key32>& recovery_key,
                                                             const Clock& time = system_clock());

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

  // ---- Catching up with itself ----
  // A folder may be put back from an older copy of itself; then the device's peers hold own
  // operations and checkpoints that it lacks, under numbers it would use again. So a vault opened
  // from its folder that has other devices starts unsettled: its new own operations are numbered
  // as usual but kept out of every sync message (the vector it declares stops below them), and
  // it makes no checkpoint. The first message it applies takes back what the peer holds of its
  // own history; provisional operations whose numbers that history already used are issued
  // anew above it (same content and stamp, new number, tracking id and signature). A peer's
  // response or a relay pull then settles it; after a put-back shown by the mark kept outside
  // the folder (watch_own_history), only once its own history is back up to the mark or every
  // other live device has answered.
  bool own_history_settled() const { return !own_unsettled_; }
  // Whether the wait comes from the mark showing the folder put back; false once settled.
  bool own_history_put_back() const { return own_put_back_; }
  // The user-facing reason while unsettled, empty once settled.
  std::string own_history_status() const;
  // version_vector / ops_since as sync messages may carry them: this device's own entry capped
  // below its provisional operations, which are left out.
  Result<crdt::VersionVector> shareable_version_vector();
  Result<std::vector<crdt::Operation>> shareable_ops_since(const crdt::VersionVector& peer);
  // Drops provisional own operations from `ops` and caps the own entry of `vv` (relay pushes).
  Status hold_back_provisional(std::vector<crdt::Operation>& ops, crdt::VersionVector& vv);
  // Marks the own history settled (a peer's response or a relay pull was applied). Re-issues
  // what is still waiting first. `answered` are the devices whose whole holding the message
  // carried (the responder; for a pull, devices with a checkpoint there newer than the wait).
  // After a put-back shown by the mark (watch_own_history) it settles only once the own history
  // is back up to the mark, or every other live device has answered.
  Status settle_own_history(std::span<const codec::Uuid> answered = {});
  // Keeps a mark of how far this device's own operations and checkpoints have gone at `mark`, a
  // file outside the folder, so that a folder put back alone is known for one: a mark ahead of
  // the folder makes the device wait (see settle_own_history). The mark is read, then raised to
  // the folder; never lowered.
  Status watch_own_history(const std::filesystem::path& mark);
  // Before a message leaves: raises the mark to the own operations and checkpoints it may carry
  // (provisional operations never leave). A failure (Io) must stop the message.
  Status mark_own_history_sent();
  // The requester's own checkpoints this vault holds that the requester may lack, for a response
  // to it: empty when this vault's newest checkpoint of it already states the vector it declares.
  Result<std::vector<std::vector<std::uint8_t>>> own_chain_for_requester(const codec::Uuid& requester,
                                                                         const crdt::VersionVector& declared,
                                                                         std::size_t max_bytes);
  // The requester's own operations this vault holds only set apart (after a gap), above what it
  // declares of itself, oldest first, within `max_bytes` (at least one): a requester put back
  // from an older copy may hold them nowhere else.
  Result<std::vector<crdt::Operation>> own_isolated_for_requester(const codec::Uuid& requester,
                                                                  const crdt::VersionVector& declared,
                                                                  std::size_t max_bytes);

  // ---- Entries ----
  // Guarded: the idle check (AutoLocked), then the activity is refreshed. Rows with deleted = 1
  // count as absent everywhere here except record_access. Field names must be UTF-8: the writers
  // refuse another name with Serialization "entry encode: ..." before any stamp or number is taken.

  // Gives every field one new stamp (the clock advances before the guard runs), then
  // create_entry_content. A name given twice keeps the later value.
  Status create_entry_fields(const codec::Uuid& id, const FieldList& fields);
  // Guarded. Inserts the row (content sealed) with one Create operation carrying a second seal
  // of the same bytes; row stamp and created_at come from that operation. An id that already
  // has a row (a tombstone too) fails with Database and leaves nothing behind.
  Status create_entry_content(const codec::Uuid& id, const EntryContent& content);
  // Each entry as create_entry_fields would create it, in order, all in one IMMEDIATE
  // transaction with a savepoint per entry: a refused entry leaves nothing and the others go on.
  // Gives one Status per entry, the same as one create_entry_fields call each would give, and
  // writes the same rows and operations; the batch only saves the commits. When the transaction
  // cannot begin, is lost or does not commit, none of it stays and the entries are created one
  // by one instead. Must not be called inside an open transaction.
  std::vector<Status> create_entries_fields(std::span<const std::pair<codec::Uuid, FieldList>> entries);
  // Guarded. One Update operation per listed field, each with its own stamp and sequence
  // number, and the re-sealed row, in one transaction. Every listed field is written, changed or
  // not; an empty list re-seals the row without an operation. EntryNotFound for a missing or
  // deleted entry. The row is read inside the write transaction, so a change another
  // connection committed first is kept.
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

  // ---- Delete reviews ----

  // The pending reviews, newest request first; no idle check. Rows with an unknown status or an id
  // that is not UUID text are left out.
  Result<std::vector<PendingDeleteReview>> list_pending_delete_reviews();
  // Guarded. Both decisions record the review's outcome with a DeleteReview operation; approving
  // adds a Delete (higher seq, later stamp). Both are applied here as a peer applies them: the
  // approval tombstones the entry at the Delete's stamp and settles its other held deletes. All in
  // one transaction, which also reads the review, then a "delete_review_approve"/
  // "delete_review_reject" audit row. Refusals (InvalidHeader, nothing written): "pending review
  // not found: <id>", "review <id> is already resolved", "invalid <column>: ..." for a stored id
  // that is no UUID, "entry has invalid hlc_device UUID". The search index is the caller's.
  Status resolve_pending_delete_review(const codec::Uuid& review_id, bool approve);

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
  // Marks a device revoked and writes the DeviceRevoke operation peers apply: entry id the device
  // id, field_key {"admitted_seq":N} with N the highest seq of the device this vault holds (its
  // operations up to N stay accepted everywhere, later ones are refused), empty delta. A device
  // revoked already is left as it is, with no new operation. Refused before anything is written,
  // with InvalidHeader: the own id ("cannot revoke own device"), an unknown device ("device <id>
  // not found").
  Status revoke_device(const codec::Uuid& device_id);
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

  // ---- Backup ----
  // Neither runs the idle check; nothing on disk or in the database changes.

  // create_backup_with_kdf at the cost new vaults use (262,144 KiB, 4 passes, 2 lanes).
  Result<std::vector<std::uint8_t>> create_backup(std::span<const std::uint8_t> passphrase,
                                                  const platform::Key32& recovery_key);
  // The bytes of a backup file that opens with the passphrase or the recovery key. A recovery
  // key that does not open the header's recovery copy: RecoveryKeyMismatch, before any row is
  // read. Otherwise the failures of backup::create_backup_with_params.
  Result<std::vector<std::uint8_t>> create_backup_with_kdf(std::span<const std::uint8_t> passphrase,
                                                           const platform::Key32& recovery_key,
                                                           const crypto::KdfParams& params);

  // ---- Sync: version vector and checkpoints ----

  // Per device, the highest seq in op_log, raised to the stored floor (sync_vv_floor) where that
  // is higher. A device id that is no UUID: InvalidHeader "bad device UUID: <text>"; a floor
  // that does not decode: Serialization.
  Result<crdt::VersionVector> version_vector();
  // Makes, signs and stores this device's next checkpoint, linked to its newest one.
  Result<sync::Checkpoint> create_checkpoint();
  // create_checkpoint when one is due: this device's newest checkpoint is an hour old or more
  // (a clock behind it counts as age 0), or 50 or more of its own operations are stamped after it.
  // Nothing otherwise. A device without checkpoints is always due.
  Result<std::optional<sync::Checkpoint>> maybe_create_checkpoint();
  // The CBOR form of this device's newest checkpoint; none when it has none.
  Result<std::optional<std::vector<std::uint8_t>>> latest_checkpoint_bytes();
  // This device's checkpoints later than `after_timestamp`, oldest first, at most
  // `max_checkpoints` of them and at most `max_bytes` of encodings (a first one larger than that
  // still goes alone); has_more when one was left out.
  Result<sync::CheckpointChainSegment> checkpoint_chain_segment_after_timestamp(
      std::optional<std::uint64_t> after_timestamp, std::size_t max_checkpoints, std::size_t max_bytes);
  // Per device id text in checkpoints (this device's too), its newest checkpoint time.
  Result<std::map<std::string, std::uint64_t>> checkpoint_cursor_map();
  // Another device's newest checkpoint against this device's newest. NotComparable for none, for
  // an author without an unrevoked devices row, or when this device has none; SameState for this
  // device's own or an equal state hash of the same rules version; Diverged for other rules or
  // vectors neither of which dominates. Serialization "checkpoint decode: ...", InvalidHeader
  // "remote checkpoint signer key length invalid: {n}", InvalidSignature.
  Result<sync::CheckpointSyncDecision> checkpoint_sync_decision(
      std::optional<std::span<const std::uint8_t>> remote);
  // Ingests one checkpoint blob of another, trusted device (ingest_remote_checkpoint): true when
  // stored; false for this device's own, an unknown or revoked author, or a duplicate.
  // Serialization "checkpoint decode: ...". The checks and the insert are one transaction.
  Result<bool> ingest_remote_checkpoint_bytes(std::span<const std::uint8_t> blob);
  // Ingests blobs in the order given, passing over those older than their author's newest known;
  // the first failure ends the call and what was stored before it stays.
  Status ingest_ordered_checkpoint_chain(std::span<const std::vector<std::uint8_t>> blobs);

  // ---- Sync: snapshots ----

  // A new snapshot of the whole state, stored (this device keeps its three newest). The vector,
  // the state and the new row are read and written in one transaction. While the own history is
  // unsettled: InvalidHeader with own_history_status() (the rows hold provisional edits).
  Result<sync::Snapshot> create_snapshot();
  // The CBOR form of this device's newest stored snapshot; none when it has none.
  Result<std::optional<std::vector<std::uint8_t>>> latest_snapshot_bytes();
  // A fresh snapshot when `peer` does not dominate the vector of the newest stored snapshot of
  // any device; none when no snapshot is stored, the peer has all of it, or the own history is
  // unsettled.
  Result<std::optional<sync::Snapshot>> snapshot_bootstrap_for_peer(const crdt::VersionVector& peer);
  // Applies a snapshot whose signer has a devices row that is not revoked, after its signature
  // against that row's key, its decryption and its state-hash proof. Any other signer:
  // InvalidHeader "snapshot signer <id> is not trusted locally", before anything is decrypted.
  // Neither the vector nor the floor moves: operations settle the rest.
  Status apply_snapshot_with_trust_override(const sync::Snapshot& snapshot);

  // ---- Joining ----

  // Builds what a joining device is handed from the snapshot made for it (the pairing bundle).
  using HandOver = std::function<Result<std::vector<std::uint8_t>>(const sync::Snapshot&)>;
  // Host side: admits the joining device (authorize_device), makes the snapshot it starts from
  // and runs `hand_over` on it, all in one transaction: when any of the three fails the device is
  // not authorised, no snapshot is stored and no sequence number is used. Returns hand_over's bytes.
  // The snapshot's vector, the joiner's floor, counts per device only the operations before the
  // first one whose effect the rows cannot carry (registry kinds, entry operations without their
  // entry's row, deletes held for review), so those reach the joiner's log again.
  Result<std::vector<std::uint8_t>> admit_joining_device(const codec::Uuid& device_id,
                                                         std::span<const std::uint8_t, 32> exchange_key,
                                                         std::span<const std::uint8_t, 32> signing_key,
                                                         const HandOver& hand_over);
  // The same, returning the snapshot itself.
  Result<sync::Snapshot> admit_joining_device(const codec::Uuid& device_id,
                                              std::span<const std::uint8_t, 32> exchange_key,
                                              std::span<const std::uint8_t, 32> signing_key);
  // The earlier vault keys as stored, still sealed under the current one; none before the first
  // rotation. A joining device needs them to open the operations sealed before it joined.
  Result<std::optional<std::vector<std::uint8_t>>> sealed_key_ring();
  // Joining side: builds this device's vault in `dir` (missing or empty) from the host's header,
  // its own identity and the host's snapshot, which must be signed by `paired_host` (the device
  // the pairing named) with the key the snapshot's own bundle lists for it. The bundle is applied
  // to the new database, the snapshot's vector becomes the floor and a first checkpoint is made.
  // Refusals: InvalidHeader "join target directory is not empty: <dir>", "snapshot signer <id>
  // is not the paired host <id>", "joined device <id> missing from snapshot devices"; the errors
  // of verification. The vault is built and finished in ".<name>.join-XXXXXX" beside `dir` and
  // moved there with one rename, so a failure or a kill at any point leaves `dir` as it was (a
  // killed join's staging directory is removed by the next join into `dir`, once stale).
  // `key_ring`, the host's sealed_key_ring, is kept once it opens under `vault_key` (the refusals
  // of an unreadable ring otherwise: InvalidPassword, Serialization).
  static Result<Vault> join_from_snapshot(const std::filesystem::path& dir, const VaultHeader& host_header,
                                          const platform::Key32& vault_key, const codec::Uuid& device_id,
                                          const crypto::keys::SigningKeyPair& signing_key,
                                          const platform::Key32& exchange_secret, const codec::Uuid& paired_host,
                                          const sync::Snapshot& snapshot,
                                          const std::optional<std::vector<std::uint8_t>>& key_ring,
                                          const Clock& time = system_clock());

  // ---- Sync: exchanging operations ----

  // Replaces the stored floor (sync_vv_floor) with `floor`.
  Status set_sync_vv_floor(const crdt::VersionVector& floor);
  // The logged operations a peer at `peer` lacks: per device in ascending id order, ascending
  // seq inside a device. Devices only the peer lists are ignored; no partial list on failure.
  Result<std::vector<crdt::Operation>> ops_since(const crdt::VersionVector& peer);
  // The one entry point for operations from elsewhere. `peer` must declare at least every op's
  // seq (Serialization otherwise, before anything is read); a peer declaring less than the
  // transport watermark of a device it hands over (or, on "p2p:<device>", of itself) is
  // RollbackDetected before anything is applied. Then the engine applies the batch, the sequence
  // cursor is raised to the log, a revoked device of which this vault holds more operations than
  // its revokes admit gets a DeviceRevoke of this device at what it holds (so every replica takes
  // them), after 10 or more applied maybe_create_checkpoint runs (its failure is ignored) and the
  // watermarks of `source` rise to the highest verified seq per device.
  Result<sync::SyncOutcome> apply_remote_ops_with_peer_vv(std::span<const crdt::Operation> ops,
                                                          const crdt::VersionVector& peer, std::string_view source);

  // ---- Sync: relay ----

  // What one relay sync pushes: this device's whole log, its newest checkpoint, the approval
  // records under `vault_dir` and the newest 5,000 audit rows signed by this device, a snapshot of
  // this device only when `relay_registered` (the stored newest, else one made and stored now),
  // and the vector and checkpoint cursors the pull starts from. Writes nothing else.
  Result<sync::RelaySyncPayload> prepare_relay_sync(const std::filesystem::path& vault_dir, bool relay_registered);
  // Applies a pull under "relay:default": approvals and audits, a check of each other author's
  // tip, the checkpoints in (author, time) order, the operations, the checkpoints once more, the
  // envelopes whose signer the operations made known, then a due checkpoint of this device.
  // Envelopes are taken one at a time: one that does not parse or verify, or whose signer is
  // still unknown after the operations, is passed over and counted, the rest merge. Checkpoint
  // failures end the call ("checkpoint decode: ..." for a blob that does not read). A relay whose
  // vector declares less for a device than that device's verified tip covers of its own
  // operations is withholding them: RollbackDetected(covered, declared), before any checkpoint
  // or operation is stored.
  Result<sync::RelayPullOutcome> apply_pulled_relay_sync(const std::filesystem::path& vault_dir,
                                                         const sync::PulledSyncData& pulled);

  // ---- Import and export ----

  // Guarded. The live entries, newest created first, as generic CSV (their title, username,
  // password, url, notes, totp_secret, category and tags; entries with none of these are left
  // out). Every other format fails with Serialization "format <name> is import-only" after the
  // entries were read. A value of those fields that is not UTF-8 fails with Serialization naming
  // the entry and the field, never an empty cell. Never partial text.
  Result<platform::SecureBytes> export_entries(port::PortFormat format);

 private:
  // The own history this device may have sent: the highest own number below its provisional
  // ones, and its newest own checkpoint's time (0 when none).
  Result<std::pair<std::uint64_t, std::uint64_t>> own_history_reach();
  Status write_own_history_mark(std::pair<std::uint64_t, std::uint64_t> reach);
  Status resettle(store::VaultDb& db, const crdt::Operation& op);
  // settle_own_history after a relay pull, given each author's newest checkpoint time there.
  Status settle_own_history_after_pull(std::span<const std::pair<codec::Uuid, std::uint64_t>> tips);
  friend class OpContext;
  Status authorize_device_in(OpContext& ctx, const codec::Uuid& device_id,
                             std::span<const std::uint8_t, 32> exchange_key,
                             std::span<const std::uint8_t, 32> signing_key);

  Vault(VaultHeader header, std::filesystem::path header_path, store::VaultDb db, const platform::Key32& vault_key,
        crypto::keys::SigningKeyPair signing_key, crdt::HLC clock, std::uint64_t seq_cursor, const Clock& time);

  // Creation steps once the caller holds the directory; it undoes what they wrote on failure.
  static Result<CreatedVault> create_in(const std::filesystem::path& dir, std::span<const std::uint8_t> password,
                                        const crypto::KdfParams& params, const Clock& time);
  // Opening steps shared by the three ways once the vault key is known: database, key files,
  // sequence cursor and clock.
  static Result<Vault> open_unlocked(const std::filesystem::path& dir, VaultHeader header,
                                     const platform::Key32& vault_key, const Clock& time);
  // The last of those steps, once the database is open and the device key loaded: sequence
  // cursor, clock and the self catch-up state. Checks no key file.
  static Result<Vault> assemble(VaultHeader header, std::filesystem::path header_path, store::VaultDb db,
                                const platform::Key32& vault_key, crypto::keys::SigningKeyPair signing,
                                const Clock& time);

  // Finishes the rotation recorded in `header` with both of its keys, then opens under the new
  // key. A rotation of this device's own is announced before its header swap, unless the
  // interrupted run logged that already.
  static Result<Vault> open_finishing_rotation(const std::filesystem::path& dir, VaultHeader header,
                                               const platform::Key32& old_key, const platform::Key32& new_key,
                                               const Clock& time);
  // The restore's steps inside the temporary directory `work`; returns the open vault there.
  static Result<RestoredVault> restore_into(const std::filesystem::path& work,
                                            std::span<const std::uint8_t> new_password,
                                            const backup::DecryptedBackup& backup, bool rotate,
                                            const crypto::KdfParams& params,
                                            const std::optional<platform::Key32>& recovery_key, const Clock& time);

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

  // The unsealed EntryContent bytes of a live row read through `db` (the vault's connection or
  // an open write transaction); nothing for a missing or deleted entry.
  Result<std::optional<platform::SecureBytes>> read_live_entry(store::VaultDb& db, const codec::Uuid& id) const;

  // ---- Trash: recovery in both forms ----
  Status recover(const codec::Uuid& id, bool advanced);

  // ---- Catching up with itself (self_catchup.cpp) ----
  // Before a batch: provisional own operations that collide with `ops` or lie below what `peer`
  // declares of this device go into the re-issue list, out of the log.
  Status set_aside_colliding_own_ops(std::span<const crdt::Operation> ops, const crdt::VersionVector& peer);
  // After it: the re-issue list gets fresh numbers above every known own number.
  Status reissue_set_aside_ops(const crdt::VersionVector& peer);
  // An own checkpoint from elsewhere: stored when it extends this device's chain, else passed over.
  Result<bool> ingest_own_checkpoint(const sync::Checkpoint& cp);

  // Members are destroyed bottom-up, so they are declared in reverse of the order locking
  // releases them: header, header path, database, vault key, signing key.
  const Clock* time_;
  std::optional<std::chrono::milliseconds> auto_lock_timeout_;
  std::chrono::steady_clock::time_point last_activity_;
  std::uint64_t seq_cursor_;
  bool own_unsettled_ = false;
  bool own_put_back_ = false;  // the mark showed the folder put back (see settle_own_history)
  std::optional<std::filesystem::path> own_mark_path_;
  std::uint64_t own_mark_seq_ = 0;
  std::uint64_t own_mark_checkpoint_ms_ = 0;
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

struct RestoredVault {
  Vault vault;
  // The rotation's fresh key, also kept in the vault until confirm_recovery_key.
  std::optional<platform::Key32> recovery_key;
};

}  // namespace vault_core
