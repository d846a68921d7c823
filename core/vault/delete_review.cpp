// Held deletes from revoked devices: listing the pending ones and the local decision on one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sync/engine.hpp"
#include "core/vault/op_writer.hpp"
#include "core/vault/vault.hpp"

namespace vault_core {

namespace {

// read_raw reads these by position, so a column added or moved here must be changed there too.
constexpr std::string_view kReviewColumns =
    "review_id, entry_id, source_device_id, source_seq, source_tracking_id, requested_at, status, decided_at, "
    "decided_by_device, decision_tracking_id";
// Built at start-up from kReviewColumns, which is constexpr and so ready before any dynamic
// initialiser runs.
const std::string kListPendingSql = "SELECT " + std::string(kReviewColumns) +
                                    " FROM pending_delete_reviews WHERE status = 'pending' ORDER BY requested_at DESC";
const std::string kLoadReviewSql =
    "SELECT " + std::string(kReviewColumns) + " FROM pending_delete_reviews WHERE review_id = ?1";

// Text outside the three known statuses gives none, and both readers below then treat the row as
// absent.
std::optional<DeleteReviewStatus> status_of(std::string_view text) {
  if (text == "pending") return DeleteReviewStatus::Pending;
  if (text == "approved") return DeleteReviewStatus::Approved;
  if (text == "rejected") return DeleteReviewStatus::Rejected;
  return std::nullopt;
}

// A negative stored number becomes 0; a bare cast would turn -1 into 18446744073709551615.
std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// A row as stored, before any check of its contents. The four required ids share an array so that
// typed can parse them in one loop and report a bad one by its index.
struct RawReview {
  std::string ids[4];  // review_id, entry_id, source_device_id, source_tracking_id
  std::int64_t source_seq = 0;
  std::int64_t requested_at = 0;
  std::string status;
  std::optional<std::int64_t> decided_at;
  std::optional<std::string> decided_by_device;
  std::optional<std::string> decision_tracking_id;
};

Result<RawReview> read_raw(const store::Statement& s) {
  RawReview r;
  QB_ASSIGN_OR_RETURN(r.ids[0], s.column_text(0));
  QB_ASSIGN_OR_RETURN(r.ids[1], s.column_text(1));
  QB_ASSIGN_OR_RETURN(r.ids[2], s.column_text(2));
  QB_ASSIGN_OR_RETURN(r.source_seq, s.column_i64(3));
  // Column 4 goes to slot 3, because source_seq sits between the ids in the select list but has
  // its own field.
  QB_ASSIGN_OR_RETURN(r.ids[3], s.column_text(4));
  QB_ASSIGN_OR_RETURN(r.requested_at, s.column_i64(5));
  QB_ASSIGN_OR_RETURN(r.status, s.column_text(6));
  QB_ASSIGN_OR_RETURN(r.decided_at, s.column_opt_i64(7));
  QB_ASSIGN_OR_RETURN(r.decided_by_device, s.column_opt_text(8));
  QB_ASSIGN_OR_RETURN(r.decision_tracking_id, s.column_opt_text(9));
  return r;
}

// Absent and malformed text both give none, so a bad optional id loses that field and not the
// whole review.
std::optional<codec::Uuid> opt_uuid(const std::optional<std::string>& text) {
  return text ? codec::Uuid::parse(*text) : std::nullopt;
}

// The typed review; the first required id that is no UUID is named by `bad` (its index).
std::optional<PendingDeleteReview> typed(const RawReview& r, int* bad) {
  PendingDeleteReview out;
  // Same order as RawReview::ids and kNames. Change all three together, or a value lands in the
  // wrong field or an error names the wrong id.
  codec::Uuid* slots[4] = {&out.review_id, &out.entry_id, &out.source_device_id, &out.source_tracking_id};
  for (int i = 0; i < 4; ++i) {
    const std::optional<codec::Uuid> id = codec::Uuid::parse(r.ids[i]);
    if (!id) {
      *bad = i;
      return std::nullopt;
    }
    *slots[i] = *id;
  }
  out.source_seq = non_negative(r.source_seq);
  out.requested_at = non_negative(r.requested_at);
  // Both callers have already turned away an unknown status, so they never reach the Pending
  // fallback. A new caller needs the same check, or an unknown status would read as an open
  // review.
  out.status = status_of(r.status).value_or(DeleteReviewStatus::Pending);
  if (r.decided_at) out.decided_at = non_negative(*r.decided_at);
  out.decided_by_device = opt_uuid(r.decided_by_device);
  out.decision_tracking_id = opt_uuid(r.decision_tracking_id);
  return out;
}

// Absent for no row or an unknown status; InvalidHeader for a stored id that is no UUID.
Result<std::optional<PendingDeleteReview>> load_pending_delete_review(store::VaultDb& db,
                                                                      const codec::Uuid& review_id) {
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kLoadReviewSql));
  QB_TRY(s.bind_text(1, review_id.to_string()));
  QB_ASSIGN_OR_RETURN(const bool row, s.step());
  if (!row) return std::optional<PendingDeleteReview>{};
  QB_ASSIGN_OR_RETURN(const RawReview raw, read_raw(s));
  if (!status_of(raw.status)) return std::optional<PendingDeleteReview>{};
  int bad = -1;
  std::optional<PendingDeleteReview> review = typed(raw, &bad);
  if (!review) {
    static constexpr std::string_view kNames[4] = {"review_id", "entry_id", "source_device_id",
                                                   "source_tracking_id"};
    // typed sets bad to 0..3 whenever it returns none, so the index is valid here.
    return VaultError::invalid_header("invalid " + std::string(kNames[bad]) + ": invalid UUID text `" +
                                      raw.ids[bad] + "`");
  }
  return review;
}

}  // namespace

Result<std::vector<PendingDeleteReview>> Vault::list_pending_delete_reviews() {
  QB_ASSIGN_OR_RETURN(store::Statement s, db_.prepare_cached(kListPendingSql));
  std::vector<PendingDeleteReview> out;
  for (;;) {
    QB_ASSIGN_OR_RETURN(const bool row, s.step());
    if (!row) break;
    QB_ASSIGN_OR_RETURN(const RawReview raw, read_raw(s));
    if (!status_of(raw.status)) continue;
    int bad = -1;
    // A row with a malformed required id is left out so that the rest can still be listed, while
    // loading the same review by its id reports an error.
    if (std::optional<PendingDeleteReview> review = typed(raw, &bad)) out.push_back(std::move(*review));
  }
  return out;
}

// Decides one held delete: a rejection emits one operation, an approval two. The review is loaded,
// checked and acted on inside the callback, and the audit record follows once the write has
// succeeded.
Status Vault::resolve_pending_delete_review(const codec::Uuid& review_id, bool approve) {
  QB_TRY(guard());
  std::optional<PendingDeleteReview> decided;
  const Status written = write_under_ops(*this, [&](OpContext& ctx) -> Status {
    // Read under the write lock: another Vault of this device may have decided it meanwhile.
    QB_ASSIGN_OR_RETURN(const std::optional<PendingDeleteReview> loaded,
                        load_pending_delete_review(ctx.db(), review_id));
    if (!loaded) return VaultError::invalid_header("pending review not found: " + review_id.to_string());
    // Without this check a second call would emit another decision for the same review.
    if (loaded->status != DeleteReviewStatus::Pending)
      return VaultError::invalid_header("review " + review_id.to_string() + " is already resolved");
    const PendingDeleteReview& review = *loaded;

    // The decision takes the lower number and earlier stamp; the approval's Delete follows it.
    const OpContext::Number decision = ctx.next();
    std::optional<OpContext::Number> removal;
    if (approve) removal = ctx.next();

    sync::DeleteReviewDecisionPayload payload;
    payload.source_tracking_id = review.source_tracking_id;
    payload.entry_id = review.entry_id;
    payload.decision = approve ? sync::DeleteReviewDecision::Approve : sync::DeleteReviewDecision::Reject;
    // Taken from the operation's own stamp, so the payload and the operation agree on the time.
    payload.decided_at_ms = decision.stamp.wall_time;
    payload.decided_by_device = device_id();

    // Both operations are applied here as every peer applies them, so the row clock, the
    // tombstone and the entry's other held deletes end the same on all replicas.
    QB_ASSIGN_OR_RETURN(const crdt::Operation decision_op,
                        ctx.emit(decision, crdt::OpType::DeleteReview, review.entry_id, payload.to_json(), {}));
    QB_TRY(sync::apply_delete_review_decision(ctx.db(), decision_op));
    if (removal) {
      QB_ASSIGN_OR_RETURN(const crdt::Operation delete_op,
                          ctx.emit(*removal, crdt::OpType::Delete, review.entry_id, std::nullopt, {}));
      QB_ASSIGN_OR_RETURN(const sync::ApplyResult removed, sync::apply_delete(ctx.db(), delete_op));
      // apply_delete can report a failed apply inside a successful Result, so the kind needs its
      // own check; otherwise the callback would go on to return success.
      if (removed.kind == sync::ApplyResult::Kind::Failed) return VaultError::invalid_header(removed.message);
    }
    // Copied out because the loaded review ends with the callback, while the audit text is built
    // after it.
    decided = review;
    return {};
  });
  // decided is set only at the end of the callback, so an error must return before it is
  // dereferenced below.
  QB_TRY(written);

  const std::string detail = "source_device=" + decided->source_device_id.to_string() +
                             ";source_seq=" + std::to_string(decided->source_seq) +
                             ";source_tracking=" + decided->source_tracking_id.to_string();
  record_delete_lifecycle_audit(approve ? "delete_review_approve" : "delete_review_reject", decided->entry_id, detail);
  return {};
}

}  // namespace vault_core
