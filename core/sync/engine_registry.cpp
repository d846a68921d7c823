// The registries operations keep: devices, agents, policies and delete reviews, and their payloads.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/labels.hpp"
#include "core/codec/json.hpp"
#include "core/codec/text.hpp"
#include "core/crypto/cipher.hpp"
#include "core/sync/engine.hpp"
#include "core/sync/engine_internal.hpp"

namespace vault_core::sync {

using namespace detail;

namespace {

constexpr std::string_view kDeviceRowSql = "SELECT exchange_key, signing_key, revoked FROM devices WHERE device_id = ?1";
// last_seen only moves forward, with null counting as 0: a stored 500 stays when 400 arrives and
// becomes 600 when 600 does.
constexpr std::string_view kRaiseLastSeenSql =
    "UPDATE devices\nSET last_seen = CASE\nWHEN COALESCE(last_seen, 0) >= ?2 THEN last_seen\nELSE ?2\nEND\n"
    "WHERE device_id = ?1";
constexpr std::string_view kInsertDeviceSql =
    "INSERT INTO devices (device_id, exchange_key, signing_key, last_seen, revoked)\nVALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view kMarkRevokedSql = "UPDATE devices SET revoked = 1 WHERE device_id = ?1";

// REPLACE drops an existing row for the agent and writes a new one, so the statement has to supply
// the status as well; settle_agent works that out first.
constexpr std::string_view kWriteAgentSql =
    "INSERT OR REPLACE INTO agents (agent_id, name_enc, agent_type, policy_id, created_by, created_at, status)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr std::string_view kAgentStatusSql = "UPDATE agents SET status = ?1 WHERE agent_id = ?2";
// The condition on expires_at keeps the change one-way: a session that ends before ?1 is not
// extended to it.
constexpr std::string_view kExpireSessionsSql =
    "UPDATE agent_sessions SET expires_at = ?1 WHERE agent_id = ?2 AND expires_at > ?1";

constexpr std::string_view kPolicyExistsSql = "SELECT EXISTS(SELECT 1 FROM policies WHERE policy_id = ?1)";
constexpr std::string_view kInsertPolicySql =
    "INSERT INTO policies (policy_id, name, config_enc, created_at, updated_at)\nVALUES (?1, ?2, ?3, ?4, ?5)";
// Config and updated_at follow the newest update, while the next statement takes name and
// created_at from the oldest. They are separate so that apply_policy_update can run either one
// alone.
constexpr std::string_view kPolicyConfigSql = "UPDATE policies SET config_enc = ?1, updated_at = ?2 WHERE policy_id = ?3";
constexpr std::string_view kPolicyNameSql = "UPDATE policies SET name = ?1, created_at = ?2 WHERE policy_id = ?3";

// A tracking id already present, from a repeated delivery or from a decision that arrived before
// its delete, leaves the existing row and its status alone.
constexpr std::string_view kHoldDeleteSql =
    "INSERT INTO pending_delete_reviews (review_id, entry_id, source_device_id, source_seq, source_tracking_id, "
    "requested_at, status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'pending') ON CONFLICT(source_tracking_id) DO NOTHING";
// On a row that exists only the four decision columns change, so the held delete's device, seq and
// request time survive. With no row yet, the decision creates one, and the delete arriving later
// runs into DO NOTHING above.
constexpr std::string_view kDecideReviewSql =
    "INSERT INTO pending_delete_reviews (review_id, entry_id, source_device_id, source_seq, source_tracking_id, "
    "requested_at, status, decided_at, decided_by_device, decision_tracking_id) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT(source_tracking_id) DO UPDATE SET "
    "status = excluded.status, decided_at = excluded.decided_at, decided_by_device = excluded.decided_by_device, "
    "decision_tracking_id = excluded.decision_tracking_id";

// Gives nothing in two cases that callers treat differently: `undecryptable` is true when the
// delta did not open, and false when it opened but was not JSON.
std::optional<nlohmann::ordered_json> open_json(const platform::Key32& key, const Operation& op, bool& undecryptable) {
  auto plain = open_delta(key, op.encrypted_delta);
  undecryptable = !plain.ok();
  if (!plain.ok()) return std::nullopt;
  // The last argument turns exceptions off, so bad text yields a discarded value instead of a
  // throw.
  auto j = nlohmann::ordered_json::parse(codec::text_of(plain->bytes()), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// The fallback covers a root that is not an object, a missing member and a member that is not a
// string.
std::string json_str_or(const nlohmann::ordered_json& j, const char* member, std::string fallback) {
  if (!j.is_object()) return fallback;
  const auto it = j.find(member);
  if (it == j.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

struct AgentRecord {
  std::string name, agent_type, policy_id;
};

// Any delta that opens and parses as JSON counts as a register, since absent members take
// defaults: an empty object gives \"unknown\", \"mcp\" and an empty policy id.
std::optional<AgentRecord> read_agent(const platform::Key32& key, const Operation& op) {
  bool undecryptable = false;
  auto j = open_json(key, op, undecryptable);
  if (!j) return std::nullopt;
  return AgentRecord{json_str_or(*j, "name", "unknown"), json_str_or(*j, "agent_type", "mcp"),
                     json_str_or(*j, "policy_id", "")};
}

// Folds a delta that does not open and a payload that does not read into one empty answer.
// apply_policy_update therefore tests for the first case separately.
std::optional<PolicyUpdatePayload> read_policy(const platform::Key32& key, const Operation& op) {
  auto plain = open_delta(key, op.encrypted_delta);
  if (!plain.ok()) return std::nullopt;
  auto p = PolicyUpdatePayload::from_json(codec::text_of(plain->bytes()));
  if (!p.ok()) return std::nullopt;
  return std::move(p).value();
}

// The label followed by the agent's id, used as additional data. It ties the sealed name to this
// agent: the same bytes are needed to open it, so a name copied to another agent's row does not
// decrypt.
std::vector<std::uint8_t> agent_name_ad(const codec::Uuid& agent) {
  std::vector<std::uint8_t> ad(agent::kAgentNameLabel.begin(), agent::kAgentNameLabel.end());
  ad.insert(ad.end(), agent.bytes.begin(), agent.bytes.end());
  return ad;
}

// ---- JSON readers ----

std::optional<std::vector<std::uint8_t>> json_bytes(const codec::JsonValue& v) {
  // A string stands for its own characters, with no hex or base64 decoding, so 32 bytes need a
  // string of 32 bytes.
  if (const std::string* s = v.get_string()) return std::vector<std::uint8_t>(s->begin(), s->end());
  const codec::JsonValue::Array* a = v.get_array();
  if (a == nullptr) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(a->size());
  for (const codec::JsonValue& e : *a) {
    const std::optional<std::uint64_t> n = e.get_u64();  // any integer kind, never a float
    // One element out of range refuses the whole array: 255 is accepted, 256 is not, and nothing
    // is truncated.
    if (!n || *n > 255) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(*n));
  }
  return out;
}

std::optional<codec::Uuid> json_uuid(const codec::JsonValue& v) {
  const std::string* s = v.get_string();
  if (s == nullptr) return std::nullopt;
  return codec::Uuid::parse_any(*s);
}

// Walks an object (members in any order, unknown ones skipped) or an array (values in field
// order, the last `optional_tail` may be left out) and hands each known value to `take`, which
// answers false for a value it refuses.
template <class Take>
Status read_fields(const codec::JsonValue& root, std::span<const std::string_view> names, std::size_t optional_tail,
                   Take&& take) {
  if (const codec::JsonValue::Array* a = root.get_array()) {
    // The tail is added on the left because subtracting it from an unsigned size could wrap. With
    // four names and a tail of one, arrays of 3 and 4 values pass, while 2 and 5 are refused.
    if (a->size() > names.size() || a->size() + optional_tail < names.size())
      return VaultError::serialization("invalid length " + std::to_string(a->size()) + ", expected " +
                                       std::to_string(names.size()) + " values");
    // An array position and a name's index are the same number, so `take` needs one switch for
    // both forms.
    for (std::size_t i = 0; i < a->size(); ++i)
      if (!take(i, (*a)[i])) return VaultError::serialization("invalid value for field `" + std::string(names[i]) + "`");
    return {};
  }
  const codec::JsonValue::Object* o = root.get_object();
  if (o == nullptr) return VaultError::serialization("invalid type: " + root.describe() + ", expected a map");
  std::vector<bool> seen(names.size(), false);
  for (const codec::JsonValue::Member& m : *o) {
    const auto it = std::find(names.begin(), names.end(), m.key);
    if (it == names.end()) continue;
    const std::size_t i = static_cast<std::size_t>(it - names.begin());
    // Only known names are tracked, so a repeated unknown member is skipped like a single one.
    if (seen[i]) return VaultError::serialization("duplicate field `" + m.key + "`");
    seen[i] = true;
    if (!take(i, m.value)) return VaultError::serialization("invalid value for field `" + m.key + "`");
  }
  // Only the leading names are required. With four names and a tail of one, indexes 0 to 2 are
  // checked and the last may be missing.
  for (std::size_t i = 0; i + optional_tail < names.size(); ++i)
    if (!seen[i]) return VaultError::serialization("missing field `" + std::string(names[i]) + "`");
  return {};
}

}  // namespace

// ---- Devices ----

Result<ApplyResult> apply_device_auth(store::VaultDb& db, const platform::Key32& key, const Operation& op,
                                      DeviceKeyMap& signer_keys) {
  const OtherKeysScope other_keys(db, key);
  // The creating device's own first operation: nothing to register.
  if (op.encrypted_delta.empty()) return logged(db, op, ApplyResult::applied());
  auto plain = open_delta(key, op.encrypted_delta);
  if (!plain.ok()) return ApplyResult::isolate(std::string(kUndecryptableReason));
  auto payload = DeviceAuthPayload::from_json(codec::text_of(plain->bytes()));
  // The length check has to precede the copy into the 32-byte array below. The entry id is
  // optional, but when present it must name the device being authorised.
  if (!payload.ok() || payload->exchange_key.size() != 32 || payload->signing_key.size() != 32 ||
      (op.entry_id && *op.entry_id != payload->device_id))
    return logged(db, op, ApplyResult::superseded());
  const std::string device = payload->device_id.to_string();
  const std::uint64_t last_seen = payload->last_seen.value_or(op.hlc.wall_time);

  // Three states: empty for no row, false for an active device, true for a revoked one.
  std::optional<bool> revoked;
  bool same_keys = false;
  {
    QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kDeviceRowSql));
    QB_TRY(s.bind_text(1, device));
    QB_ASSIGN_OR_RETURN(const bool row, s.step());
    if (row) {
      QB_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> xk, s.column_blob(0));
      QB_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> sk, s.column_blob(1));
      QB_ASSIGN_OR_RETURN(revoked, s.column_bool(2));
      same_keys = xk == payload->exchange_key && sk == payload->signing_key;
    }
  }
  std::array<std::uint8_t, 32> signing{};
  std::copy(payload->signing_key.begin(), payload->signing_key.end(), signing.begin());
  // Revoked is final; an active device's keys never change.
  if (revoked.has_value() && (*revoked || !same_keys)) return logged(db, op, ApplyResult::superseded());
  // A revoke may have arrived before the authorisation it undoes, or before a row that an older
  // build's snapshot stored active.
  QB_ASSIGN_OR_RETURN(const bool revoked_before, revoke_logged(db, payload->device_id));
  // A row that gets this far is active and holds the same keys, since the other cases have
  // returned. Only last_seen, and possibly the revoked mark, remain to be settled.
  if (revoked.has_value()) {
    QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kRaiseLastSeenSql));
    QB_TRY(s.bind_text(1, device));
    QB_TRY(s.bind_u64(2, last_seen));
    QB_TRY(s.execute());
    if (revoked_before) {
      QB_ASSIGN_OR_RETURN(store::Statement m, db.prepare_cached(kMarkRevokedSql));
      QB_TRY(m.bind_text(1, device));
      QB_TRY(m.execute());
    } else {
      // The map belongs to the caller, so the key is available there as soon as this handler
      // returns. The key of a device with a logged revoke is not added.
      signer_keys[payload->device_id] = signing;
    }
    return logged(db, op, ApplyResult::applied());
  }
  {
    QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kInsertDeviceSql));
    QB_TRY(s.bind_text(1, device));
    QB_TRY(s.bind_blob(2, payload->exchange_key));
    QB_TRY(s.bind_blob(3, payload->signing_key));
    QB_TRY(s.bind_u64(4, last_seen));
    // A device whose revoke came first still gets its row, with its keys, but is stored as revoked
    // from the start.
    QB_TRY(s.bind_i64(5, revoked_before ? 1 : 0));
    QB_TRY(s.execute());
  }
  if (!revoked_before) signer_keys[payload->device_id] = signing;
  return logged(db, op, ApplyResult::applied());
}

// ---- Agents ----

namespace {

// The agent row as the valid registers and the revokes of the log, plus `incoming`, decide it.
// Applied when `incoming` is the newest register or the newest of both kinds.
Result<ApplyResult> settle_agent(store::VaultDb& db, const platform::Key32& key, const Operation& incoming) {
  // Both callers have checked that entry_id is set.
  const codec::Uuid agent = *incoming.entry_id;
  QB_ASSIGN_OR_RETURN(std::vector<Operation> ops,
                      ops_of_target(db, agent, OpType::AgentRegister, OpType::AgentRevoke));
  // The log may already hold this operation. Removing it and appending it once guarantees that
  // ops.back() is the incoming one, which the pointer comparisons below rely on.
  std::erase_if(ops, [&](const Operation& op) { return op.tracking_id == incoming.tracking_id; });
  ops.push_back(incoming);
  // These point into `ops`, so the vector must not grow or shrink once the loop has begun.
  const Operation* newest_register = nullptr;
  const Operation* newest = nullptr;
  std::optional<AgentRecord> record;
  for (const Operation& op : ops) {
    if (op.op_type == OpType::AgentRegister) {
      // A register that cannot be read is skipped entirely, so it can neither supply the record
      // nor outrank a revoke.
      if (auto r = read_agent(key, op)) {
        if (newest_register == nullptr || op.hlc > newest_register->hlc) {
          newest_register = &op;
          record = std::move(r);
        }
      } else {
        continue;
      }
    }
    if (newest == nullptr || op.hlc > newest->hlc) newest = &op;
  }
  // newest is set by now: a revoke always counts, and apply_agent_register has already opened an
  // incoming register and parsed its JSON.
  const bool revoked = newest->op_type == OpType::AgentRevoke;
  // The newest register writes the row even when a revoke is newer still. With a register at 10
  // and a revoke at 20, a register arriving at 15 replaces the name, type and policy, but the
  // status remains revoked.
  if (incoming.op_type == OpType::AgentRegister && newest_register == &ops.back()) {
    QB_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> name_enc,
                        crypto::cipher::encrypt(key, codec::bytes_of(record->name), agent_name_ad(agent)));
    QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kWriteAgentSql));
    QB_TRY(s.bind_text(1, agent.to_string()));
    QB_TRY(s.bind_blob(2, name_enc));
    QB_TRY(s.bind_text(3, record->agent_type));
    QB_TRY(s.bind_text(4, record->policy_id));
    QB_TRY(s.bind_text(5, incoming.device_id.to_string()));
    QB_TRY(s.bind_u64(6, incoming.hlc.wall_time));
    QB_TRY(s.bind_text(7, revoked ? "revoked" : "active"));
    QB_TRY(s.execute());
    return ApplyResult::applied();
  }
  // Only a revoke gets here, because a register newest of both kinds is also the newest register
  // and was handled above. If the agent has no row yet the update matches nothing, and the
  // register that comes later finds the revoke in the log.
  if (newest == &ops.back()) {
    QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kAgentStatusSql));
    QB_TRY(s.bind_text(1, revoked ? "revoked" : "active"));
    QB_TRY(s.bind_text(2, agent.to_string()));
    QB_TRY(s.execute());
    return ApplyResult::applied();
  }
  return ApplyResult::superseded();
}

}  // namespace

Result<ApplyResult> apply_agent_register(store::VaultDb& db, const platform::Key32& key, const Operation& op) {
  const OtherKeysScope other_keys(db, key);
  if (!op.entry_id) return logged(db, op, ApplyResult::superseded());
  bool undecryptable = false;
  // Tells the two failures apart before settling: a delta that does not open is isolated, while
  // one that opens to something other than JSON is logged as superseded.
  if (!open_json(key, op, undecryptable)) {
    if (undecryptable) return ApplyResult::isolate(std::string(kUndecryptableReason));
    return logged(db, op, ApplyResult::superseded());
  }
  QB_ASSIGN_OR_RETURN(ApplyResult r, settle_agent(db, key, op));
  return logged(db, op, r);
}

Result<ApplyResult> apply_agent_revoke(store::VaultDb& db, const platform::Key32& key, const Operation& op) {
  const OtherKeysScope other_keys(db, key);
  if (!op.entry_id) return logged(db, op, ApplyResult::superseded());
  {
    // Sessions only ever get shorter, so every revoke cuts them whatever its order.
    QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kExpireSessionsSql));
    QB_TRY(s.bind_u64(1, op.hlc.wall_time));
    QB_TRY(s.bind_text(2, op.entry_id->to_string()));
    QB_TRY(s.execute());
  }
  // The revoke's own delta is not opened. The key is needed to read the agent's registers, which
  // decide whether this revoke is the newest operation.
  QB_ASSIGN_OR_RETURN(ApplyResult r, settle_agent(db, key, op));
  return logged(db, op, r);
}

// ---- Policies ----

Result<ApplyResult> apply_policy_update(store::VaultDb& db, const platform::Key32& key, const Operation& op) {
  const OtherKeysScope other_keys(db, key);
  if (!op.entry_id) return logged(db, op, ApplyResult::superseded());
  bool undecryptable = false;
  (void)open_json(key, op, undecryptable);
  // Tested before the payload is read, because read_policy reports a closed delta and a malformed
  // payload alike.
  if (undecryptable) return ApplyResult::isolate(std::string(kUndecryptableReason));
  std::optional<PolicyUpdatePayload> incoming = read_policy(key, op);
  if (!incoming) return logged(db, op, ApplyResult::superseded());

  const codec::Uuid policy = *op.entry_id;
  QB_ASSIGN_OR_RETURN(const std::vector<Operation> earlier,
                      ops_of_target(db, policy, OpType::PolicyUpdate, OpType::PolicyUpdate));
  // Both start true and only a strictly newer or older update clears them. Against updates at 10
  // and 30, an incoming 40 is newest, 5 is oldest and 20 is neither; with no earlier update it is
  // both.
  bool newest = true;
  bool oldest = true;
  for (const Operation& e : earlier) {
    // Updates that cannot be read do not take part, so they cannot keep a readable one from being
    // newest or oldest.
    if (!read_policy(key, e)) continue;
    if (e.hlc > op.hlc) newest = false;
    if (e.hlc < op.hlc) oldest = false;
  }
  const std::string id = policy.to_string();
  QB_ASSIGN_OR_RETURN(const bool exists, exists_sql(db, kPolicyExistsSql, policy, std::nullopt));
  std::vector<std::uint8_t> config_enc;
  // The config is sealed only when one of the branches below will store it.
  if (newest || !exists) {
    QB_ASSIGN_OR_RETURN(config_enc, agent::policy::encrypt_policy_config(key.bytes(), incoming->config));
  }
  // Without a row the incoming update supplies all the columns, whatever its place in the order,
  // and its wall time serves as both created_at and updated_at.
  if (!exists) {
    QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kInsertPolicySql));
    QB_TRY(s.bind_text(1, id));
    QB_TRY(s.bind_text(2, incoming->name));
    QB_TRY(s.bind_blob(3, config_enc));
    QB_TRY(s.bind_u64(4, op.hlc.wall_time));
    QB_TRY(s.bind_u64(5, op.hlc.wall_time));
    QB_TRY(s.execute());
    return logged(db, op, ApplyResult::applied());
  }
  if (newest) {
    QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kPolicyConfigSql));
    QB_TRY(s.bind_blob(1, config_enc));
    QB_TRY(s.bind_u64(2, op.hlc.wall_time));
    QB_TRY(s.bind_text(3, id));
    QB_TRY(s.execute());
  }
  // Not an else branch: an update that is both newest and oldest writes its config and its name.
  if (oldest) {
    QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kPolicyNameSql));
    QB_TRY(s.bind_text(1, incoming->name));
    QB_TRY(s.bind_u64(2, op.hlc.wall_time));
    QB_TRY(s.bind_text(3, id));
    QB_TRY(s.execute());
  }
  return logged(db, op, newest || oldest ? ApplyResult::applied() : ApplyResult::superseded());
}

// ---- Delete reviews ----

Result<ApplyResult> apply_delete_from_revoked_device(store::VaultDb& db, const Operation& op) {
  if (!op.entry_id) return logged(db, op, ApplyResult::superseded());
  // The delete is only held: the entry row is not touched. The tracking id stored here also keeps
  // replay_history from applying the delete, as its query leaves out operations listed as a
  // review's source.
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kHoldDeleteSql));
  QB_TRY(s.bind_text(1, codec::Uuid::new_v4().to_string()));
  QB_TRY(s.bind_text(2, op.entry_id->to_string()));
  QB_TRY(s.bind_text(3, op.device_id.to_string()));
  QB_TRY(s.bind_u64(4, op.seq));
  QB_TRY(s.bind_text(5, op.tracking_id.to_string()));
  QB_TRY(s.bind_u64(6, op.hlc.wall_time));
  QB_TRY(s.execute());
  return logged(db, op, ApplyResult::applied());
}

Result<ApplyResult> apply_delete_review_decision(store::VaultDb& db, const Operation& op) {
  // The decision travels as JSON in field_key, so no key is needed to read it.
  if (!op.field_key) return logged(db, op, ApplyResult::superseded());
  auto payload = DeleteReviewDecisionPayload::from_json(*op.field_key);
  if (!payload.ok() || (op.entry_id && *op.entry_id != payload->entry_id))
    return logged(db, op, ApplyResult::superseded());
  const std::string entry = payload->entry_id.to_string();

  bool changed = false;
  // The tombstone carries the decision's stamp, not the held delete's. Edits made after the held
  // delete but before the approval are therefore covered too, while a row with a newer clock stays
  // live.
  if (payload->decision == DeleteReviewDecision::Approve) {
    QB_ASSIGN_OR_RETURN(changed, tombstone_at(db, entry, op.hlc, op, false));
  }
  // The newest decision about this review holds, whatever order decisions arrive in.
  QB_ASSIGN_OR_RETURN(const std::vector<Operation> earlier,
                      ops_of_target(db, payload->entry_id, OpType::DeleteReview, OpType::DeleteReview));
  // The log is searched by entry, and an entry can have several reviews, so only decisions with
  // the same source tracking id compete. An equal stamp does not clear the flag.
  bool newest = true;
  for (const Operation& e : earlier) {
    if (!e.field_key) continue;
    auto p = DeleteReviewDecisionPayload::from_json(*e.field_key);
    if (p.ok() && p->source_tracking_id == payload->source_tracking_id && e.hlc > op.hlc) newest = false;
  }
  if (newest) {
    QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kDecideReviewSql));
    QB_TRY(s.bind_text(1, codec::Uuid::new_v4().to_string()));
    QB_TRY(s.bind_text(2, entry));
    // The deciding operation's device and seq take effect only when this statement inserts the
    // row; the conflict branch does not copy them.
    QB_TRY(s.bind_text(3, op.device_id.to_string()));
    QB_TRY(s.bind_u64(4, op.seq));
    QB_TRY(s.bind_text(5, payload->source_tracking_id.to_string()));
    QB_TRY(s.bind_u64(6, op.hlc.wall_time));
    QB_TRY(s.bind_text(7, payload->decision == DeleteReviewDecision::Approve ? "approved" : "rejected"));
    // The decision time comes from the payload, but the deciding device is taken from the
    // operation itself, not from the payload's own decided_by_device.
    QB_TRY(s.bind_u64(8, payload->decided_at_ms));
    QB_TRY(s.bind_text(9, op.device_id.to_string()));
    QB_TRY(s.bind_text(10, op.tracking_id.to_string()));
    QB_TRY(s.execute());
  }
  // An approval that buried the entry counts as applied even when a newer decision holds the
  // review row.
  return logged(db, op, newest || changed ? ApplyResult::applied() : ApplyResult::superseded());
}

// ---- Payload records ----

Result<DeviceAuthPayload> DeviceAuthPayload::from_json(std::string_view text) {
  auto root = codec::parse_json(text);
  if (!root.ok()) return std::move(root).error();
  // The order is part of the format: it gives the positions of the array form and the case numbers
  // in the switch below. The optional last_seen has to stay last.
  static constexpr std::string_view kNames[] = {"device_id", "exchange_key", "signing_key", "last_seen"};
  DeviceAuthPayload p;
  QB_TRY(read_fields(*root, kNames, 1, [&](std::size_t i, const codec::JsonValue& v) {
    switch (i) {
      case 0: {
        auto id = json_uuid(v);
        if (id) p.device_id = *id;
        return id.has_value();
      }
      case 1:
      case 2: {
        auto b = json_bytes(v);
        // Any length is accepted here; apply_device_auth is where the 32 bytes are required.
        if (b) (i == 1 ? p.exchange_key : p.signing_key) = std::move(*b);
        return b.has_value();
      }
      default:
        // An explicit null means the same as leaving last_seen out, and apply_device_auth then
        // falls back to the operation's wall time.
        if (v.is_null()) return true;
        p.last_seen = v.get_u64();
        return p.last_seen.has_value();
    }
  }));
  return p;
}

// Written by hand without escaping, which works because the values are ids, a number and one of
// two fixed words. The member names must match those from_json looks for.
std::string DeleteReviewDecisionPayload::to_json() const {
  return "{\"source_tracking_id\":\"" + source_tracking_id.to_string() + "\",\"entry_id\":\"" + entry_id.to_string() +
         "\",\"decision\":\"" + (decision == DeleteReviewDecision::Approve ? "approve" : "reject") +
         "\",\"decided_at_ms\":" + std::to_string(decided_at_ms) + ",\"decided_by_device\":\"" +
         decided_by_device.to_string() + "\"}";
}

Result<DeleteReviewDecisionPayload> DeleteReviewDecisionPayload::from_json(std::string_view text) {
  auto root = codec::parse_json(text);
  if (!root.ok()) return std::move(root).error();
  // No member is optional here, so the array form needs exactly five values.
  static constexpr std::string_view kNames[] = {"source_tracking_id", "entry_id", "decision", "decided_at_ms",
                                                "decided_by_device"};
  DeleteReviewDecisionPayload p;
  // The match is exact, including case; another word gives nothing and the payload is refused.
  auto decision_of = [](std::string_view name) -> std::optional<DeleteReviewDecision> {
    if (name == "approve") return DeleteReviewDecision::Approve;
    if (name == "reject") return DeleteReviewDecision::Reject;
    return std::nullopt;
  };
  QB_TRY(read_fields(*root, kNames, 0, [&](std::size_t i, const codec::JsonValue& v) {
    switch (i) {
      case 0:
      case 1:
      case 4: {
        auto id = json_uuid(v);
        if (id) (i == 0 ? p.source_tracking_id : i == 1 ? p.entry_id : p.decided_by_device) = *id;
        return id.has_value();
      }
      case 2: {
        std::optional<DeleteReviewDecision> d;
        // Two spellings are read: the plain string \"approve\", and an object with that word as
        // its single member and null as the value.
        if (const std::string* s = v.get_string()) {
          d = decision_of(*s);
        } else if (const codec::JsonValue::Object* o = v.get_object(); o && o->size() == 1 && o->front().value.is_null()) {
          d = decision_of(o->front().key);
        }
        if (d) p.decision = *d;
        return d.has_value();
      }
      default:
        // Stricter than last_seen in the device payload: the value has to be of the parser's
        // unsigned kind, so a null is refused.
        if (v.kind() != codec::JsonValue::Kind::Unsigned) return false;
        p.decided_at_ms = *v.get_u64();
        return true;
    }
  }));
  return p;
}

Result<PolicyUpdatePayload> PolicyUpdatePayload::from_json(std::string_view text) {
  auto parsed = codec::parse_json(text);
  if (!parsed.ok()) return VaultError::serialization("policy update payload: " + parsed.error().text());
  // A generic parser keeps the last of repeated members.
  const codec::JsonValue doc = agent::policy::last_members_win(*parsed);
  const codec::JsonValue* config = doc.find("config");
  if (config == nullptr) return VaultError::serialization("policy update payload missing `config`");
  auto decoded = agent::policy::policy_config_from_json(*config);
  if (!decoded.ok()) return VaultError::serialization("policy update payload config: " + decoded.error().message);
  PolicyUpdatePayload p;
  const codec::JsonValue* name = doc.find("name");
  // A missing name and a name that is not a string both become \"default\", whereas a missing or
  // unreadable config fails the payload.
  p.name = name != nullptr && name->get_string() != nullptr ? *name->get_string() : "default";
  p.config = std::move(decoded).value();
  return p;
}

}  // namespace vault_core::sync
