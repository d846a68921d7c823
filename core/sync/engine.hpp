#pragma once
// The replication engine: applying operations received from this vault's other devices.
// Namespace sync (module sync::engine). Everything runs on the caller's thread with exclusive use
// of the vault's connection.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/crdt/op.hpp"
#include "core/error.hpp"
#include "core/platform.hpp"
#include "core/store/db.hpp"

namespace vault_core::sync {

// The outcome of one remote operation. Handlers give Applied, Superseded or Failed (the operation
// is then not recorded); a VaultError from a handler ends the batch.
struct ApplyResult {
  enum class Kind : std::uint8_t { Applied, Superseded, Duplicate, Failed };
  Kind kind = Kind::Applied;
  std::string message;  // Failed only

  static ApplyResult applied() { return {Kind::Applied, {}}; }
  static ApplyResult superseded() { return {Kind::Superseded, {}}; }
  static ApplyResult duplicate() { return {Kind::Duplicate, {}}; }
  static ApplyResult failed(std::string message) { return {Kind::Failed, std::move(message)}; }
  bool operator==(const ApplyResult&) const = default;
};

// ---- Remote rekey completion (engine_rekey.cpp) ----
//
// A RekeyComplete operation carries in field_key either a bare epoch number (an unsigned decimal
// with one optional leading "+") or the JSON payload below. The payload's new key is checked
// against this device's vault key and left, with the epoch and the recovery wrap, as pending rows
// of vault_meta; the next opening with the master password completes the rotation.

// field_key's payload form. Read from a JSON object (members in any order, unknown ones skipped,
// each of the three exactly once) or an array of the three values in this order; byte fields as
// an array of integers 0..255 or as a string whose bytes are the value.
struct RekeyCompleteFieldPayload {
  std::uint64_t rekey_epoch = 0;
  std::vector<std::uint8_t> wrapped_new_vault_key;
  std::vector<std::uint8_t> recovery_wrapped_vk;
};
// Serialization with the reader's message ("missing field `rekey_epoch`", "duplicate field
// `...`", ...).
Result<RekeyCompleteFieldPayload> parse_rekey_complete_payload(std::string_view text);

// No field_key: the operation is recorded, Applied. The epoch form: vault_meta rekey_epoch and
// the operation in one transaction, Applied. The payload form: Failed "invalid rekey complete
// payload" (unreadable), "invalid rekey wrapped key payload" (does not open under vault_key),
// "invalid rekey payload key material" (not 32 bytes, or an empty recovery wrap), writing
// nothing; else rekey_epoch, rekey_pending_epoch, rekey_pending_wrapped_new_vault_key,
// rekey_pending_recovery_wrapped_vk and the operation in one transaction, Applied, whatever the
// epoch. SQL failures: Database, rolled back.
Result<ApplyResult> apply_rekey_complete(store::VaultDb& db, const platform::Key32& vault_key,
                                         const crdt::Operation& op);

// ---- end of remote rekey completion ----

}  // namespace vault_core::sync
