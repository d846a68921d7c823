#pragma once
// Applying operations that other devices of the vault made: admission (own, known, signer,
// signature, sequence order, clock bound), isolation of what breaks causal order or the clock
// bound, and one handler per kind. Namespace sync (module sync::engine).
//
// Merge rules, the same on every replica whatever order operations arrive in:
//   entries   fields are last-writer-wins over Create contents and Updates (tombstone blobs too);
//             the row clock is the greatest stamp of any accepted Create, Update or Delete and is
//             never lowered; the row is deleted exactly when that greatest is a Delete (ties go
//             to the delete), deleted_at its wall time; created_at the smallest Create wall
//             time. Updates and Deletes of an entry not held yet are logged and re-applied when
//             the Create arrives. An approving DeleteReview counts as a Delete at its stamp.
//   devices   a known device's keys never change; revoked is final, also for a DeviceAuth that
//             arrives after the revoke. A DeviceRevoke whose field_key JSON carries
//             {"admitted_seq": N} lets the revoked device's operations up to N in on every
//             replica, the highest N of its revokes counting; later ones are refused (Deletes
//             among them held for review, and taken as Deletes once a higher N covers them).
//   agents    status from the newest register/revoke, the other columns from the newest register.
//   policies  config and updated_at from the newest update, name and created_at from the oldest.
//   reviews   status from the newest decision; decided_by_device is that decision's signer.
// Operations that are authentic and in order but refused for their content (malformed payload,
// key overwrite, target mismatch, missing entry_id) are recorded as Superseded, so their signer
// is not stalled; a delta that opens neither under the vault key, nor under an earlier key of the
// vault's key ring (logged operations keep the bytes they were signed with across rotations), nor
// under a new key another device announced and this one has not completed yet, is isolated.
//
// A batch runs in one IMMEDIATE transaction (a new one every kOpsPerTransaction operations) with
// a savepoint per operation: a handler error rolls back that operation alone, commits what came
// before it, and ends the batch.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/agent/policy.hpp"
#include "core/clock.hpp"
#include "core/codec/uuid.hpp"
#include "core/crdt/hlc.hpp"
#include "core/crdt/op.hpp"
#include "core/crdt/vv.hpp"
#include "core/error.hpp"
#include "core/platform.hpp"
#include "core/store/db.hpp"
#include "core/sync/snapshot_bundle.hpp"
#include "core/vault/device_payload.hpp"

namespace vault_core::sync {

// Each commit re-encrypts every page the transaction touched; entries and op_log are keyed by random
// ids, so small commits rewrite nearly the same pages again and again on a large vault. A crash loses
// at most one transaction's operations, which the peer offers again.
inline constexpr std::size_t kOpsPerTransaction = 4096;
// Member of a DeviceRevoke's field_key JSON: the highest seq of the revoked device its writer had
// admitted.
inline constexpr std::string_view kRevokeAdmittedSeqKey = "admitted_seq";
// {"admitted_seq":N}
std::string revoke_field_key(std::uint64_t admitted_seq);

// Revoked devices of which `held` (the local vector, less the deletes held for review on top of
// it) counts more operations than the highest bound of any recorded revoke of them (a revoke
// without one bounds at 0), each with its held seq. A replica that holds such operations answers with a revoke of its own at that seq, so that
// every replica takes them and ends on one bound. Empty when `local` is revoked itself; devices
// without a recorded revoke and `local` are left out.
Result<std::vector<std::pair<codec::Uuid, std::uint64_t>>> revokes_to_answer(store::VaultDb& db,
                                                                             const codec::Uuid& local,
                                                                             const crdt::VersionVector& held);

struct ApplyResult {
  enum class Kind : std::uint8_t { Applied, Superseded, Duplicate, Failed };
  Kind kind = Kind::Applied;
  std::string message;                    // Failed only
  std::optional<std::string> isolate_as;  // Failed by isolation: the reason stored with the op

  static ApplyResult applied() { return {Kind::Applied, {}, {}}; }
  static ApplyResult superseded() { return {Kind::Superseded, {}, {}}; }
  static ApplyResult duplicate() { return {Kind::Duplicate, {}, {}}; }
  static ApplyResult failed(std::string m) { return {Kind::Failed, std::move(m), {}}; }
  // Asks the dispatcher to isolate the operation with this reason.
  static ApplyResult isolate(std::string reason) { return {Kind::Failed, {}, std::move(reason)}; }

  friend bool operator==(const ApplyResult&, const ApplyResult&) = default;
};

struct SyncOutcome {
  std::vector<std::pair<codec::Uuid, std::string>> failed;  // (tracking_id, message), batch order
  std::uint64_t applied = 0;
  std::uint64_t superseded = 0;
  std::uint64_t duplicates = 0;

  friend bool operator==(const SyncOutcome&, const SyncOutcome&) = default;
};

// Applies the batch in the order given. `vv` is the caller's picture of the local log (raised by
// every Applied and Superseded); `clock` the vault's clock (merged with every admitted stamp);
// `time` the local clock of the drift bound. `verified`, when given, receives per device the
// highest seq whose signature verified. Refusals land in the outcome; a database failure, an
// operation that cannot be encoded for isolation or a handler's error ends the batch (what came
// before stays committed).
Result<SyncOutcome> apply_remote_ops(store::VaultDb& db, const platform::Key32& vault_key,
                                     const codec::Uuid& local_device, std::span<const crdt::Operation> ops,
                                     const DeviceKeyMap& signer_keys, crdt::VersionVector& vv, crdt::HLC& clock,
                                     const Clock& time = system_clock(),
                                     crdt::VersionVector* verified = nullptr);

// The op-log writers of remote operations: INSERT OR IGNORE, so a row already there stays. True
// when a row was inserted. Database on any other failure.
Result<bool> insert_remote_op(store::VaultDb& db, const crdt::Operation& op);
Result<bool> insert_remote_op_tx(store::Transaction& tx, const crdt::Operation& op);

// ---- Handlers. Each records the operation itself when it returns Applied or Superseded. ----

Result<ApplyResult> apply_create(store::VaultDb& db, const platform::Key32& vault_key, const crdt::Operation& op);
Result<ApplyResult> apply_update(store::VaultDb& db, const platform::Key32& vault_key, const crdt::Operation& op);
Result<ApplyResult> apply_delete(store::VaultDb& db, const crdt::Operation& op);
// `signer_keys` gains the device when it is authorised (later operations of the batch verify).
Result<ApplyResult> apply_device_auth(store::VaultDb& db, const platform::Key32& vault_key, const crdt::Operation& op,
                                      DeviceKeyMap& signer_keys);
Result<ApplyResult> apply_device_revoke(store::VaultDb& db, const crdt::Operation& op);
Result<ApplyResult> apply_agent_register(store::VaultDb& db, const platform::Key32& vault_key,
                                         const crdt::Operation& op);
// The vault key tells valid registers from refused ones when the newest decides the status.
Result<ApplyResult> apply_agent_revoke(store::VaultDb& db, const platform::Key32& vault_key, const crdt::Operation& op);
Result<ApplyResult> apply_policy_update(store::VaultDb& db, const platform::Key32& vault_key,
                                        const crdt::Operation& op);
// A Delete signed by a revoked device: a pending review row, the entry untouched.
Result<ApplyResult> apply_delete_from_revoked_device(store::VaultDb& db, const crdt::Operation& op);
Result<ApplyResult> apply_delete_review_decision(store::VaultDb& db, const crdt::Operation& op);

// One entry row of a snapshot: inserted as it is when the id is new; else merged by the entry
// rule above (fields by stamp, the greater row stamp brings its tombstone state, ties go to the
// delete, the earlier created_at), resealed only when something changed. A blob that does not
// open, or a row clock whose device is no UUID: InvalidHeader.
Status merge_snapshot_entry(store::VaultDb& db, const platform::Key32& vault_key, const SnapshotEntry& row);

// Whether the log holds a valid revoke of the device: a row that arrives after it, from a snapshot
// or a DeviceAuth, is stored revoked. Database on failure.
Result<bool> revoke_logged(store::VaultDb& db, const codec::Uuid& device);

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

// ---- Payload records ----

// What a DeviceAuth delta carries, read leniently: an object with members in any order (unknown
// ones skipped, a repeated one refused) or an array of the values in order (last_seen may be left
// out); device_id in any standard UUID text form; keys as arrays of integers 0..255 or as
// strings. Only white space may follow. Key lengths are checked by the caller.
struct DeviceAuthPayload {
  codec::Uuid device_id;
  std::vector<std::uint8_t> exchange_key;
  std::vector<std::uint8_t> signing_key;
  std::optional<std::uint64_t> last_seen;

  // Serialization with the reader's message ("missing field `device_id`", ...).
  static Result<DeviceAuthPayload> from_json(std::string_view text);
};

enum class DeleteReviewDecision : std::uint8_t { Approve, Reject };

// The field_key of a DeleteReview operation:
//   {"source_tracking_id":"..","entry_id":"..","decision":"approve"|"reject","decided_at_ms":N,
//    "decided_by_device":".."}
struct DeleteReviewDecisionPayload {
  codec::Uuid source_tracking_id;
  codec::Uuid entry_id;
  DeleteReviewDecision decision = DeleteReviewDecision::Reject;
  std::uint64_t decided_at_ms = 0;
  codec::Uuid decided_by_device;

  // Compact, keys in the order above, UUIDs hyphenated lower case.
  std::string to_json() const;
  // Keys in any order (unknown ones skipped, a repeated one "duplicate field `k`", the first
  // missing one "missing field `k`"), or an array of the five values; the decision as
  // "approve"/"reject" exactly or {"approve":null}/{"reject":null}. Serialization with the
  // reader's message.
  static Result<DeleteReviewDecisionPayload> from_json(std::string_view text);

  friend bool operator==(const DeleteReviewDecisionPayload&, const DeleteReviewDecisionPayload&) = default;
};

// What a PolicyUpdate delta carries: any JSON value (members given twice: the last counts).
// "name" when it is a JSON string, else "default"; "config" must read as a PolicyConfig.
// Failures (Serialization): "policy update payload: {parser message}", "policy update payload
// missing `config`" (also for a value that is not an object), "policy update payload config:
// {decoder message}".
struct PolicyUpdatePayload {
  std::string name;
  agent::policy::PolicyConfig config;

  static Result<PolicyUpdatePayload> from_json(std::string_view text);
};

}  // namespace vault_core::sync
