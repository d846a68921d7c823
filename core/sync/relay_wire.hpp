#pragma once
// The JSON records of the relay sync API as they travel (namespace vault_core::sync), and the
// few fields the relay push reads out of opaque records to label them.
//
// Reader texts (the caller puts its context and "Failed to read JSON: " in front):
//   "invalid type: {found}, expected {struct RelayOp|struct PullOpsResponse|...|u64|u8|a boolean|
//   a string|a sequence|a map}", "invalid value: integer `{n}`, expected {u64|u8}",
//   "duplicate field `{}`", "missing field `{}`", "trailing characters", the JSON parser's own
//   message for malformed text.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/codec/decoded.hpp"
#include "core/codec/uuid.hpp"

namespace vault_core::sync {

// One of RelayOp, RelayCheckpoint, RelaySnapshot, RelayApproval, RelayAudit: an id text
// ("device_id", "request_id" or "audit_id"), a number ("seq", "timestamp", "created_at",
// "updated_at"), the payload bytes, and for a checkpoint "device_seq" (0 when absent).
struct RelayItem {
  std::string id;
  std::uint64_t number = 0;
  std::vector<std::uint8_t> payload;
  std::uint64_t device_seq = 0;
};

struct PullOpsResponse {
  std::vector<std::pair<std::string, std::uint64_t>> version_vector;  // as read, keys not yet parsed
  std::vector<RelayItem> ops;
  std::vector<RelayItem> checkpoints;
  bool checkpoints_has_more = false;
  std::vector<RelayItem> snapshots;
  std::vector<RelayItem> approvals;
  std::vector<RelayItem> audits;
};

// One pass over the body that turns payload numbers into bytes as they come: no DOM. Payloads
// as arrays of integers 0..255 or as strings (their unescaped bytes).
codec::Decoded<PullOpsResponse> read_pull_ops_response(std::string_view body);

struct PushOpsRequest {
  std::vector<RelayItem> ops;
  std::vector<RelayItem> checkpoints;
  std::vector<RelayItem> snapshots;
  std::vector<RelayItem> approvals;
  std::vector<RelayItem> audits;
};

// Compact JSON, keys in the records' order, payloads as arrays of numbers. Id texts are written
// as given (UUID text, nothing to escape).
std::string write_push_ops_request(const PushOpsRequest& request);

// A UUID in any standard text form: hyphenated, 32 plain hex digits, braced or "urn:uuid:";
// either letter case. Failure texts: "invalid length: expected 32, 36, 38 or 45 characters,
// found {n}", "invalid character: expected [0-9a-fA-F-], found `{c}` at {pos}" (1-based),
// "invalid group layout".
codec::Decoded<codec::Uuid> parse_uuid_text(std::string_view text);

// ---- Labels read out of opaque records ----

struct SnapshotLabel {
  codec::Uuid device_id;
  std::uint64_t created_at = 0;
};
// The six keys of a snapshot record are required and checked as the record's reader does.
codec::Decoded<SnapshotLabel> read_snapshot_label(std::span<const std::uint8_t> record);

// The payload of a signed approval or audit envelope (JSON object of schema, signer_device_id,
// signed_at_ms, payload, signature, or the five as an array). Nothing is verified.
codec::Decoded<std::vector<std::uint8_t>> read_envelope_payload(std::string_view envelope);

struct ApprovalLabel {
  codec::Uuid request_id;
  std::uint64_t updated_at = 0;  // the decision's time when decided, else the request's creation
};
// From the approval record JSON {"request": {..., "request_id", "created_at_ms"}, "decision":
// null or {..., "decided_at_ms"}}.
codec::Decoded<ApprovalLabel> read_approval_label(std::string_view record);

}  // namespace vault_core::sync
