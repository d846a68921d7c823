// SyncClient: the calls of the relay sync API (declared in client.hpp).
#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/agent/audit_log.hpp"
#include "core/codec/json.hpp"
#include "core/codec/text.hpp"
#include "core/codec/utf8.hpp"
#include "core/codec/white_space.hpp"
#include "core/sync/checkpoint.hpp"
#include "core/sync/client.hpp"
#include "core/sync/relay_wire.hpp"

namespace vault_core::sync {

namespace {

// Shared by parse_answer, read_failure and pull_ops, so a body that is not JSON and one with the
// wrong fields give errors of the same form: "register response: Failed to read JSON: ..."
// followed by the detail.
constexpr std::string_view kReadJson = "Failed to read JSON: ";

// application/x-www-form-urlencoded: letters, digits and "*-._" stand, a blank is "+".
std::string form_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The worst case is three characters for each input byte, so the appends below never reallocate.
  out.reserve(s.size() * 3);
  for (char ch : s) {
    // Where char is signed, a byte above 0x7F would be negative, and the shift used to index kHex
    // would then reach outside the table.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // Works on bytes, not characters: "{" (0x7B) becomes "%7B", and a two-byte UTF-8 character
      // becomes two escapes.
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// The limit is the one the request was sent with, so callers pass r.success_body_limit as it stood
// at the call, after any tightening.
VaultError too_large(std::string_view context, std::size_t limit) {
  return VaultError::serialization(std::string(context) + ": response body over " + std::to_string(limit) + " bytes");
}

// Parses a success body as JSON for a small record; the error carries the decode context.
Result<codec::JsonValue> parse_answer(std::string_view context, const std::string& body) {
  // The parser's size limit is set to the body's own length: the size was already bounded by the
  // request's success_body_limit, and a second, different limit here would refuse answers the
  // transport had let through.
  codec::JsonLimits limits;
  limits.max_bytes = body.size();
  auto v = codec::parse_json(body, limits);
  if (!v) return VaultError::serialization(std::string(context) + ": " + std::string(kReadJson) + v.error().text());
  return v;
}

// Call only with a failed status, since its error is read without a check.
VaultError read_failure(std::string_view context, const Status& s) {
  return VaultError::serialization(std::string(context) + ": " + std::string(kReadJson) + s.error().text());
}

}  // namespace

// Stores base_url as given, so it must already be normalized; create and with_auth both see to
// that. A null token means requests without a bearer token.
SyncClient::SyncClient(std::string base_url, const codec::Uuid& vault_id,
                       std::shared_ptr<const platform::SecureBytes> token, RelayAgentOptions options)
    : base_url_(std::move(base_url)), token_(std::move(token)), agent_(std::move(options)), vault_id_(vault_id) {}

Result<SyncClient> SyncClient::create(std::string_view relay_url, const codec::Uuid& vault_id,
                                      RelayAgentOptions options) {
  QB_ASSIGN_OR_RETURN(std::string base, normalize_relay_base_url(relay_url));
  return SyncClient(std::move(base), vault_id, nullptr, std::move(options));
}

Result<SyncClient> SyncClient::with_auth(std::string_view relay_url, const codec::Uuid& vault_id,
                                         std::span<const std::uint8_t, 32> vault_key, RelayAgentOptions options) {
  // The derived token sits behind a shared pointer to const, so the client holds a reference to
  // one buffer instead of further copies of the secret.
  auto token = std::make_shared<const platform::SecureBytes>(derive_relay_auth_token(vault_id, vault_key));
  QB_ASSIGN_OR_RETURN(std::string base, normalize_relay_base_url(relay_url));
  return SyncClient(std::move(base), vault_id, std::move(token), std::move(options));
}

// Common start of the vault calls. The request borrows the token by raw pointer, so it must not
// outlive this client's hold on it; the pointer is null for a client made by create. The body
// limit set here is a default that each caller then lowers or replaces.
HttpRequest SyncClient::vault_request(std::string_view method, std::string url) const {
  HttpRequest r;
  r.method = method;
  r.url = std::move(url);
  r.headers.emplace_back(std::string(kRelayProtocolHeader), std::string(kRelayProtocolVersion));
  r.bearer_token = token_.get();
  r.success_body_limit = agent_.options().body_limit;
  return r;
}

// Builds its request by hand instead of through vault_request, so neither the protocol header nor
// the token is sent. The checks run from the outside in (transport, HTTP status, size, UTF-8,
// JSON, then the two fields) and the first to fail picks the error code, so reordering them
// changes what callers see.
Status SyncClient::health_check_strict() const {
  HttpRequest r;
  r.url = base_url_ + "/health";
  // Taking the smaller of the two lets the options tighten the limit for this small answer but not
  // raise it.
  r.success_body_limit = std::min(agent_.options().body_limit, kRelayRecordAnswerLimit);
  const HttpOutcome o = agent_.perform(r);
  using K = HttpOutcome::Kind;
  if (o.kind == K::Transport)
    return relay_health_error(kRelayHealthUnreachable, "relay /health transport error: " + o.description);
  if (o.kind == K::ErrorStatus)
    return relay_health_error(kRelayHealthUnreachable, "relay /health http " + std::to_string(o.status) + ": " + o.body);
  if (o.kind == K::BodyTooLarge)
    return relay_health_error(kRelayHealthInvalidResponse, "relay /health read failed: response body over " +
                                                               std::to_string(r.success_body_limit) + " bytes");
  if (!codec::is_valid_utf8(o.body))
    return relay_health_error(kRelayHealthInvalidResponse, "relay /health read failed: response body is not valid UTF-8");
  const std::string_view text = codec::trim_white_space(o.body);
  codec::JsonLimits limits;
  limits.max_bytes = text.size();
  auto v = codec::parse_json(text, limits);
  if (!v) return relay_health_error(kRelayHealthInvalidResponse, "relay /health must return JSON: " + v.error().text());
  const codec::JsonValue* status = v->find("status");
  // A missing field and one that is not a string end in the same error; the pointer test has to
  // come first.
  if (!status || !status->get_string())
    return relay_health_error(kRelayHealthInvalidResponse, "relay /health missing string field 'status'");
  if (*status->get_string() != "ok")
    return relay_health_error(kRelayHealthBadStatus,
                              "relay /health returned status '" + *status->get_string() + "', expected 'ok'");
  const codec::JsonValue* protocol = v->find("protocol");
  if (!protocol || !protocol->get_string())
    return relay_health_error(kRelayHealthInvalidResponse, "relay /health missing string field 'protocol'");
  if (*protocol->get_string() != kRelayProtocol)
    return relay_health_error(kRelayHealthProtocolMismatch, "relay /health returned protocol '" +
                                                                *protocol->get_string() + "', expected '" +
                                                                std::string(kRelayProtocol) + "'");
  return {};
}

// False is a successful result, not a failure: it stands both for an answer that says false and
// for one that leaves the field out.
Result<bool> SyncClient::register_vault() const {
  HttpRequest r = vault_request("POST", base_url_ + "/vault/" + vault_id_.to_string() + "/register");
  r.success_body_limit = std::min(r.success_body_limit, kRelayRecordAnswerLimit);
  const HttpOutcome o = agent_.perform(r);
  using K = HttpOutcome::Kind;
  if (o.kind == K::Transport || o.kind == K::ErrorStatus) return map_relay_http_error("relay register", o);
  if (o.kind == K::BodyTooLarge) return too_large("register response", r.success_body_limit);
  QB_ASSIGN_OR_RETURN(const codec::JsonValue v, parse_answer("register response", o.body));
  codec::JsonRecord rec(v, "struct RegisterResponse");
  const bool registered = rec.optional_bool("registered").value_or(false);
  // Checked before the value is returned, so a failed read wins over the false that value_or
  // supplied.
  if (Status s = rec.finish(); !s) return read_failure("register response", s);
  return registered;
}

// All or nothing: one operation or device id that does not decode fails the whole pull, and no
// partial data is returned. Operations come back decoded, while checkpoints, snapshots, approvals
// and audits are handed on as raw payloads for the caller to decode.
Result<PulledSyncData> SyncClient::pull_ops(const crdt::VersionVector& local,
                                            const std::map<std::string, std::uint64_t>& checkpoint_since,
                                            bool checkpoints_only) const {
  // Made an object explicitly, because a default JSON value is null: an empty version vector must
  // go out as {} and not as null.
  nlohmann::ordered_json since = nlohmann::ordered_json::object();
  for (const auto& [device, seq] : local.entries) since[device.to_string()] = seq;
  auto since_text = codec::dump_compact(since);
  if (!since_text) return VaultError::serialization("vv encode: " + since_text.error().text());
  nlohmann::ordered_json cursors = nlohmann::ordered_json::object();
  for (const auto& [device, cursor] : checkpoint_since) cursors[device] = cursor;
  auto cursors_text = codec::dump_compact(cursors);
  if (!cursors_text) return VaultError::serialization("checkpoint_since encode: " + cursors_text.error().text());

  // Both cursor maps travel as JSON inside the query string, so their braces, quotes and colons
  // must be escaped: {"a":5} is sent as %7B%22a%22%3A5%7D.
  HttpRequest r = vault_request("GET", base_url_ + "/vault/" + vault_id_.to_string() + "/ops?since=" +
                                           form_encode(*since_text) + "&checkpoint_since=" +
                                           form_encode(*cursors_text) +
                                           "&checkpoints_only=" + (checkpoints_only ? "true" : "false"));
  // Replaces the default limit instead of taking the smaller one, since a batch of operations may
  // be far larger than a record answer.
  r.success_body_limit = agent_.options().large_body_limit;
  HttpOutcome o = agent_.perform(r);
  using K = HttpOutcome::Kind;
  if (o.kind == K::Transport || o.kind == K::ErrorStatus) return map_relay_http_error("pull ops", o);
  if (o.kind == K::BodyTooLarge) return too_large("pull ops response", r.success_body_limit);

  auto answer = read_pull_ops_response(o.body);
  if (!answer)
    return VaultError::serialization("pull ops response: " + std::string(kReadJson) + answer.error().message);
  // The answer holds its own payloads by now, so the text is dropped before the operations are
  // decoded, to avoid keeping both in memory. Clearing alone would keep the capacity, hence the
  // shrink request. Nothing below may read the body.
  o.body.clear();
  o.body.shrink_to_fit();

  PulledSyncData out;
  out.ops.reserve(answer->ops.size());
  for (const RelayItem& item : answer->ops) {
    auto op = crdt::decode_operation(item.payload);
    if (!op) return VaultError::serialization("op decode: " + op.error().message);
    out.ops.push_back(std::move(*op));
  }
  for (const auto& [key, seq] : answer->version_vector) {
    auto device = parse_uuid_text(key);
    if (!device) return VaultError::serialization("invalid relay VV device_id: " + device.error().message);
    // Two key texts can parse to the same device; the higher sequence is kept, so 5 and 9 give 9
    // in either order.
    auto [it, inserted] = out.version_vector.entries.emplace(*device, seq);
    if (!inserted) it->second = std::max(it->second, seq);
  }
  // Operations without any version vector are refused; an empty batch with an empty vector is a
  // normal answer.
  if (!out.ops.empty() && out.version_vector.entries.empty())
    return VaultError::serialization("relay response missing version_vector for non-empty op batch");

  // Moves the payloads out and drops the relay's labels, so the items in answer are hollow
  // afterwards and each list can be taken only once.
  auto payloads = [](std::vector<RelayItem>& items) {
    std::vector<std::vector<std::uint8_t>> v;
    v.reserve(items.size());
    for (RelayItem& it : items) v.push_back(std::move(it.payload));
    return v;
  };
  out.checkpoints = payloads(answer->checkpoints);
  out.snapshots = payloads(answer->snapshots);
  out.approvals = payloads(answer->approvals);
  out.audits = payloads(answer->audits);
  out.checkpoints_has_more = answer->checkpoints_has_more;
  return out;
}

// The whole request is built before anything is sent, so a blob that cannot be decoded for its
// label fails the call with nothing pushed. The result is the relay's own verdict: false is an
// answer, not an error.
Result<bool> SyncClient::push_ops(std::span<const crdt::Operation> ops,
                                  std::optional<std::span<const std::uint8_t>> checkpoint,
                                  std::optional<std::span<const std::uint8_t>> snapshot,
                                  std::span<const std::vector<std::uint8_t>> approvals,
                                  std::span<const std::vector<std::uint8_t>> audits,
                                  std::span<const std::vector<std::uint8_t>> checkpoint_chain) const {
  PushOpsRequest req;
  req.ops.reserve(ops.size());
  for (const crdt::Operation& op : ops)
    req.ops.push_back(RelayItem{op.device_id.to_string(), op.seq, crdt::encode_operation(op), 0});
  std::vector<std::span<const std::uint8_t>> checkpoints(checkpoint_chain.begin(), checkpoint_chain.end());
  // Added only if no blob in the chain has the same bytes, so it is not sent twice, and added
  // last, so the cut below drops older ones before it.
  if (checkpoint && std::none_of(checkpoint_chain.begin(), checkpoint_chain.end(), [&](const auto& blob) {
        return std::equal(blob.begin(), blob.end(), checkpoint->begin(), checkpoint->end());
      }))
    checkpoints.push_back(*checkpoint);
  // Keeps the tail of the list: with five blobs and a maximum of three, first is 2 and the last
  // three go out. The comparison guards the unsigned subtraction against wrapping. Blobs that are
  // cut are never decoded, so a bad one among them does not fail the push.
  const std::size_t first = checkpoints.size() > kPushCheckpointsMax ? checkpoints.size() - kPushCheckpointsMax : 0;
  for (std::size_t i = first; i < checkpoints.size(); ++i) {
    const std::span<const std::uint8_t> blob = checkpoints[i];
    auto cp = decode_checkpoint(blob);
    if (!cp) return VaultError::serialization("checkpoint decode: " + cp.error().message);
    // The checkpoint's item also carries the sequence its vector holds for the device that made
    // it: a checkpoint of device A with A at 7 and B at 3 sends 7. Without an entry for its own
    // device it sends 0, as the other kinds of item do.
    const auto own = cp->version_vector.entries.find(cp->device_id);
    req.checkpoints.push_back(RelayItem{cp->device_id.to_string(), cp->timestamp,
                                        std::vector<std::uint8_t>(blob.begin(), blob.end()),
                                        own == cp->version_vector.entries.end() ? 0 : own->second});
  }
  if (snapshot) {
    auto label = read_snapshot_label(*snapshot);
    if (!label) return VaultError::serialization("snapshot decode: " + label.error().message);
    req.snapshots.push_back(RelayItem{label->device_id.to_string(), label->created_at,
                                      std::vector<std::uint8_t>(snapshot->begin(), snapshot->end()), 0});
  }
  // The envelope is opened only to find the request id and update time that label the item; what
  // is sent is the envelope itself, byte for byte.
  for (const auto& envelope : approvals) {
    auto payload = read_envelope_payload(codec::text_of(envelope));
    if (!payload) return VaultError::serialization("approval envelope decode: " + payload.error().message);
    auto label = read_approval_label(codec::text_of(*payload));
    if (!label) return VaultError::serialization("approval payload decode: " + label.error().message);
    req.approvals.push_back(RelayItem{label->request_id.to_string(), label->updated_at, envelope, 0});
  }
  // Same pattern as the approvals, labelled by the entry's id and timestamp.
  for (const auto& envelope : audits) {
    auto payload = read_envelope_payload(codec::text_of(envelope));
    if (!payload) return VaultError::serialization("audit envelope decode: " + payload.error().message);
    auto entry = agent::audit_log::audit_entry_from_json(codec::text_of(*payload));
    if (!entry) return VaultError::serialization("audit payload decode: " + entry.error().text());
    req.audits.push_back(RelayItem{entry->id.to_string(), entry->timestamp, envelope, 0});
  }

  const std::string body = write_push_ops_request(req);
  // The encoded body now holds everything, so the copied payloads are released before the network
  // call instead of staying alive through it.
  req = {};
  HttpRequest r = vault_request("POST", base_url_ + "/vault/" + vault_id_.to_string() + "/ops");
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = body;
  r.success_body_limit = std::min(r.success_body_limit, kRelayRecordAnswerLimit);
  const HttpOutcome o = agent_.perform(r);
  using K = HttpOutcome::Kind;
  if (o.kind == K::Transport || o.kind == K::ErrorStatus) return map_relay_http_error("push ops", o);
  if (o.kind == K::BodyTooLarge) return too_large("push ops response", r.success_body_limit);
  QB_ASSIGN_OR_RETURN(const codec::JsonValue v, parse_answer("push ops response", o.body));
  codec::JsonRecord rec(v, "struct PushOpsResponse");
  // Required here, unlike the optional field in register_vault: an answer without it must surface
  // as an error through finish, not pass for a refusal.
  const bool accepted = rec.required_bool("accepted");
  if (Status s = rec.finish(); !s) return read_failure("push ops response", s);
  return accepted;
}

}  // namespace vault_core::sync
