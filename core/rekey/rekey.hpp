#pragma once
// Vault key rotation: the phase machine that re-seals the database's sealed columns under a new
// vault key, changes the database key and swaps the header's wrapped keys. Namespace rekey.
//
// Phases, recorded in the header (rekey_phase, rekey_cursor):
//   2  entries.encrypted_blob         100 rows a step, ascending id after the cursor
//   3  the key ring: the old key joins the earlier keys, all sealed under the new one (one step).
//      Logged operations are never re-sealed: their signatures cover those bytes.
//   4  conflict_history.old_value      100 rows a step, ascending id
//   5  policies.config_enc, agents.name_enc, devices.name_enc: one step, one transaction a column
//   6  PRAGMA rekey to the new key, then the header's wrapped keys are swapped
// A step that handles fewer than 100 rows moves to the next phase and writes the header (cursor
// empty); a full step advances the cursor in memory only. Each batch is one SQL transaction.
//
// The callers own the header, the database and the keys; everything runs on the caller's thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/platform.hpp"
#include "core/vault/header.hpp"

namespace vault_core::store {
class VaultDb;
}

namespace vault_core::rekey {

// Associated data of the new vault key sealed under the old one in a RekeyComplete payload.
// Permanent: every device of a vault must open what the others sealed.
inline constexpr std::string_view kRekeyWrapLabel = "quillborn-rekey-wrap-v1";
static_assert(kRekeyWrapLabel.size() == 23);

// Associated data of the key ring (vault_meta kVaultKeyRing). Permanent.
inline constexpr std::string_view kVaultKeyRingLabel = "quillborn-key-ring-v1";
static_assert(kVaultKeyRingLabel.size() == 21);

inline constexpr std::int64_t kRekeyBatchRows = 100;
inline constexpr std::uint8_t kFirstPhase = 2;
inline constexpr std::uint8_t kSwapPhase = 6;

// Records a rotation to a fresh key in the header and writes it: epoch + 1, the new key sealed
// under the master key (password wrap data of the new epoch) and under the recovery key (the
// given one, else a fresh one that is returned), phase 2. The password must open the current
// encrypted_vault_key (else InvalidPassword, nothing written). `header` changes only once the
// file is written. A rotation already recorded: RekeyInProgress with its phase.
Result<std::optional<platform::Key32>> start_rekey(VaultHeader& header, const std::filesystem::path& header_path,
                                                   std::span<const std::uint8_t> password,
                                                   const std::optional<platform::Key32>& recovery_key);

// Records a rotation announced by another device: epoch := `epoch`, `new_key` sealed under this
// device's master key, `recovery_wrapped` copied unchecked. The same proof and write rule as
// start_rekey; RekeyInProgress when recorded already; InvalidHeader "remote rekey epoch {} is not
// newer than local {}" when the epoch is not above the header's.
Status prepare_remote_rekey(VaultHeader& header, const std::filesystem::path& header_path,
                            std::span<const std::uint8_t> password, std::uint64_t epoch,
                            const platform::Key32& new_key, std::span<const std::uint8_t> recovery_wrapped);

// One step of the recorded phase; true once no rotation is in progress (then nothing changes).
// A value that does not open under the old key: InvalidPassword, the step's transaction rolled
// back. A phase outside 2..6 while in progress: RekeyInProgress with that phase.
Result<bool> continue_rekey(VaultHeader& header, const std::filesystem::path& header_path, store::VaultDb& db,
                            const platform::Key32& old_key, const platform::Key32& new_key);

// Re-seals every non-empty value of one column in one transaction (phase 5). Names are inserted
// into the SQL unquoted: callers pass only the fixed triples of phase 5.
Status rekey_blob_column(store::VaultDb& db, std::string_view table, std::string_view id_column,
                         std::string_view sealed_column, const platform::Key32& old_key,
                         const platform::Key32& new_key);

// Called once with the new key just before the phase-6 step (the header still records the
// rotation), so that files sealed under the vault key follow before the swap.
using BeforeSwap = std::function<Status(const platform::Key32& new_key)>;

// start_rekey, then the new key from the header under the password, then continue_rekey until
// done. Returns the fresh recovery key when none was given.
Result<std::optional<platform::Key32>> run_rekey_to_completion(VaultHeader& header,
                                                               const std::filesystem::path& header_path,
                                                               store::VaultDb& db, const platform::Key32& old_key,
                                                               std::span<const std::uint8_t> password,
                                                               const std::optional<platform::Key32>& recovery_key,
                                                               const BeforeSwap& before_swap = {});

// Drives continue_rekey from the recorded phase to the end, calling before_swap (if any) first
// at phase 6.
Status run_recorded_phases(VaultHeader& header, const std::filesystem::path& header_path, store::VaultDb& db,
                           const platform::Key32& old_key, const platform::Key32& new_key,
                           const BeforeSwap& before_swap);

// ---- Earlier vault keys ----

// A key the vault had before a rotation, with the epoch it served (the vault_meta rekey_epoch of
// its time, 0 before any).
struct EarlierKey {
  std::uint64_t epoch = 0;
  platform::Key32 key;
};
// The ring sealed under `current`, newest first; empty when there is none. A ring that does not
// open under `current`: InvalidPassword; one whose contents do not read: Serialization.
Result<std::vector<EarlierKey>> load_earlier_keys(store::VaultDb& db, const platform::Key32& current);
// The ring as stored, still sealed; none before the first rotation.
Result<std::optional<std::vector<std::uint8_t>>> sealed_key_ring(store::VaultDb& db);
// Keeps `key`, which a rotation of another device made, in the ring sealed under `current`,
// unless it is `current` or held there already: the ring stays newest epoch first. Two devices
// that rotated apart each keep writing under a key of their own, which every device must open.
// A ring that does not open under `current`: the refusals of load_earlier_keys, nothing written.
Status keep_earlier_key(store::VaultDb& db, const platform::Key32& current, std::uint64_t epoch,
                        const platform::Key32& key);
// Stores `sealed`, another device's ring of this vault, once it opens under `current` and reads
// as a ring (the refusals of load_earlier_keys otherwise, with nothing stored).
Status adopt_key_ring(store::VaultDb& db, const platform::Key32& current, std::span<const std::uint8_t> sealed);

// ---- Finishing a rotation that was interrupted ----

// Both keys of a recorded rotation: the new one from new_vault_key_enc (or
// new_recovery_wrapped_vk), the old one from encrypted_vault_key (or recovery_wrapped_vk) sealed
// for an earlier epoch, tried from the new epoch - 1 downwards (at most kMaxEpochLookback).
struct RotationKeys {
  platform::Key32 old_key;
  platform::Key32 new_key;
};
inline constexpr std::uint64_t kMaxEpochLookback = 4096;
// One Argon2id run. A key that does not open: InvalidPassword.
Result<RotationKeys> rotation_keys_from_password(const VaultHeader& header, std::span<const std::uint8_t> password);
// A key that does not open: RecoveryKeyMismatch.
Result<RotationKeys> rotation_keys_from_recovery_key(const VaultHeader& header, const platform::Key32& recovery_key);

// Redoes the recorded phase and those after it from empty cursors, counting values already
// sealed under the new key as done; phase 6 skips the database key change when the database
// already opens under the new key (`db_on_new_key`).
Status resume_recorded_phases(VaultHeader& header, const std::filesystem::path& header_path, store::VaultDb& db,
                              const platform::Key32& old_key, const platform::Key32& new_key, bool db_on_new_key,
                              const BeforeSwap& before_swap);

// The RekeyComplete payload as compact JSON: {"rekey_epoch":N,"wrapped_new_vault_key":[..],
// "recovery_wrapped_vk":[..]}, byte arrays as decimal numbers, no blanks.
std::string rekey_complete_payload_json(std::uint64_t epoch, std::span<const std::uint8_t> wrapped_new_vault_key,
                                        std::span<const std::uint8_t> recovery_wrapped_vk);

// An unsigned 64-bit decimal: one optional leading "+", then only digits, at least one, no
// overflow.
std::optional<std::uint64_t> parse_epoch(std::string_view text);

// ---- Pieces exposed for tests ----

// The phase-3 cursor split at its last ":"; the sequence part is a signed decimal (optional sign)
// and counts as 0 when empty or not a number.
struct OpCursor {
  std::string device;
  std::int64_t seq = 0;
};
OpCursor split_op_cursor(std::string_view cursor);

// Test hook: called with a short name at every point where a rotation has made a durable change
// (a batch committed, the header or a key file written). Null in the program.
using StepHook = void (*)(std::string_view point);
void set_step_hook(StepHook hook);
void step_hook(std::string_view point);

}  // namespace vault_core::rekey
