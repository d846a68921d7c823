#include "core/pair/relay.hpp"

#include <algorithm>

#include "core/codec/base64.hpp"
#include "core/codec/json.hpp"
#include "core/codec/text.hpp"
#include "core/codec/white_space.hpp"
#include "core/platform.hpp"
#include "core/sync/client.hpp"
#include "core/sync/relay_wire.hpp"

namespace vault_core::pair_relay {

namespace {

using codec::JsonRecord;
using codec::JsonValue;
using sync::HttpOutcome;

constexpr std::string_view kReadJson = "Failed to read JSON: ";

VaultError decode_failure(std::string_view context, const std::string& message) {
  return VaultError::serialization(std::string(context) + ": " + std::string(kReadJson) + message);
}

Result<JsonValue> parse_body(std::string_view context, std::string_view body) {
  codec::JsonLimits limits;
  limits.max_bytes = body.size();
  auto v = codec::parse_json(body, limits);
  if (!v) return decode_failure(context, v.error().text());
  return v;
}

Result<std::vector<std::uint8_t>> decode_b64url(std::string_view label, std::string_view text) {
  auto bytes = codec::base64url_decode(text);
  if (!bytes) return VaultError::serialization(std::string(label) + " decode: " + bytes.error().message);
  return std::move(*bytes);
}

// JSON string text of a UUID or base64url value: nothing in them needs escaping.
void add_string(std::string& out, std::string_view key, std::string_view value, bool first = false) {
  if (!first) out.push_back(',');
  out += '"';
  out += key;
  out += "\":\"";
  out += value;
  out += '"';
}

// A failed call: the 401 of a vault-authenticated call is the untrusted-relay text.
VaultError call_error(std::string_view context, const HttpOutcome& o, bool vault_auth) {
  return sync::map_relay_http_error(context, o, vault_auth);
}

bool failed(const HttpOutcome& o) {
  return o.kind == HttpOutcome::Kind::Transport || o.kind == HttpOutcome::Kind::ErrorStatus;
}

Result<PairRelayClientAuth> read_client_auth_wire(const JsonValue& v, std::string_view context) {
  JsonRecord rec(v, "struct PairClientAuthWire");
  const std::string spake = rec.required_str("client_spake_msg_b64");
  const Uuid device_id = rec.required_uuid("device_id");
  const std::string exchange = rec.required_str("exchange_key_b64");
  const std::string signing = rec.required_str("signing_key_b64");
  const std::string proof = rec.required_str("proof_signature_b64");
  if (Status s = rec.finish(); !s) return decode_failure(context, s.error().text());
  PairRelayClientAuth out;
  out.device_id = device_id;
  QB_ASSIGN_OR_RETURN(out.client_spake_msg, decode_b64url("client_spake_msg", spake));
  QB_ASSIGN_OR_RETURN(out.exchange_key, decode_b64url("exchange_key", exchange));
  QB_ASSIGN_OR_RETURN(out.signing_key, decode_b64url("signing_key", signing));
  QB_ASSIGN_OR_RETURN(out.proof_signature, decode_b64url("proof_signature", proof));
  return out;
}

}  // namespace

// ---- Session code ----

std::string encode_session_code(const Uuid& session_id, std::string_view join_token) {
  return session_id.to_string() + ":" + std::string(join_token);
}

Result<SessionCode> decode_session_code(std::string_view code) {
  const std::string_view t = codec::trim_white_space(code);
  const std::size_t colon = t.find(':');
  if (colon == std::string_view::npos) return VaultError::invalid_header("invalid session code format");
  auto id = sync::parse_uuid_text(t.substr(0, colon));
  if (!id) return VaultError::serialization("invalid session id: " + id.error().message);
  const std::string_view token = codec::trim_white_space(t.substr(colon + 1));
  if (token.empty()) return VaultError::invalid_header("join token cannot be empty");
  return SessionCode{*id, std::string(token)};
}

// ---- Readers ----

Result<PairRelaySessionCreated> read_create_response(std::string_view body) {
  constexpr std::string_view kCtx = "pair create response decode";
  QB_ASSIGN_OR_RETURN(const JsonValue v, parse_body(kCtx, body));
  JsonRecord rec(v, "struct PairSessionCreateResponse");
  PairRelaySessionCreated out;
  out.session_id = rec.required_uuid("session_id");
  out.host_token = rec.required_str("host_token");
  out.join_token = rec.required_str("join_token");
  out.expires_at_ms = rec.required_u64("expires_at_ms");
  if (Status s = rec.finish(); !s) return decode_failure(kCtx, s.error().text());
  return out;
}

Result<PairRelayJoinInfo> read_join_info_response(std::string_view body) {
  constexpr std::string_view kCtx = "pair join info decode";
  QB_ASSIGN_OR_RETURN(const JsonValue v, parse_body(kCtx, body));
  JsonRecord rec(v, "struct PairSessionJoinInfoResponse");
  PairRelayJoinInfo out;
  out.vault_id = rec.required_uuid("vault_id");
  out.host_device_id = rec.required_uuid("host_device_id");
  const std::string spake = rec.required_str("host_spake_msg_b64");
  const std::string challenge_text = rec.required_str("challenge_b64");
  out.expires_at_ms = rec.required_u64("expires_at_ms");
  if (Status s = rec.finish(); !s) return decode_failure(kCtx, s.error().text());
  QB_ASSIGN_OR_RETURN(out.host_spake_msg, decode_b64url("host_spake_msg", spake));
  QB_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> challenge, decode_b64url("challenge", challenge_text));
  if (challenge.size() != 32) return VaultError::invalid_key_length(32, challenge.size());
  if (std::all_of(challenge.begin(), challenge.end(), [](std::uint8_t b) { return b == 0; }))
    return VaultError::invalid_header("challenge must not be zero");
  std::copy(challenge.begin(), challenge.end(), out.challenge.begin());
  return out;
}

Result<PairRelayClientAuthStatus> read_client_auth_poll_response(std::string_view body) {
  constexpr std::string_view kCtx = "pair client auth decode";
  QB_ASSIGN_OR_RETURN(const JsonValue v, parse_body(kCtx, body));
  JsonRecord rec(v, "struct PairClientAuthPollResponse");
  const bool ready = rec.required_bool("ready");
  const JsonValue* wire = rec.optional_value("client_auth");
  PairRelayClientAuthStatus out;
  out.host_confirmed = rec.optional_bool("host_confirmed").value_or(false);
  out.join_confirmed = rec.optional_bool("join_confirmed").value_or(false);
  out.rejected = rec.optional_bool("rejected").value_or(false);
  if (Status s = rec.finish(); !s) return decode_failure(kCtx, s.error().text());
  // The nested record is read (and must be well-formed) whatever "ready" says.
  if (wire && !wire->get_object())
    return decode_failure(kCtx, "invalid type: " + wire->describe() + ", expected struct PairClientAuthWire");
  if (!ready) return out;
  if (!wire) return VaultError::serialization("pair client auth marked ready but payload missing");
  QB_ASSIGN_OR_RETURN(out.client_auth, read_client_auth_wire(*wire, kCtx));
  return out;
}

Result<PairRelayBundleStatus> read_bundle_poll_response(std::string_view body) {
  constexpr std::string_view kCtx = "pair consume bundle decode";
  QB_ASSIGN_OR_RETURN(const JsonValue v, parse_body(kCtx, body));
  JsonRecord rec(v, "struct PairBundlePollResponse");
  const std::string status = rec.required_str("status");
  const std::optional<std::string> bundle = rec.optional_str("bundle_b64");
  if (Status s = rec.finish(); !s) return decode_failure(kCtx, s.error().text());
  using K = PairRelayBundleStatus::Kind;
  PairRelayBundleStatus out;
  if (status == "waiting") out.kind = K::Waiting;
  else if (status == "consumed") out.kind = K::Consumed;
  else if (status == "rejected") out.kind = K::Rejected;
  else if (status == "expired") out.kind = K::Expired;
  else if (status == "ready") {
    if (!bundle) return VaultError::serialization("pair consume bundle marked ready but payload missing");
    out.kind = K::Ready;
    QB_ASSIGN_OR_RETURN(out.bundle, decode_b64url("bundle", *bundle));
  } else {
    return VaultError::serialization("pair consume bundle unknown status: " + status);
  }
  return out;
}

// ---- Client ----

PairRelayClient::PairRelayClient(std::string base_url, sync::RelayAgentOptions options)
    : base_url_(std::move(base_url)), agent_(std::move(options)) {}

Result<PairRelayClient> PairRelayClient::create(std::string_view relay_url, sync::RelayAgentOptions options) {
  QB_ASSIGN_OR_RETURN(std::string base, sync::normalize_relay_base_url(relay_url));
  return PairRelayClient(std::move(base), std::move(options));
}

HttpOutcome PairRelayClient::send(std::string_view method, const std::string& path, std::string_view token,
                                  std::optional<std::string_view> body, std::size_t body_limit) const {
  const platform::SecureBytes bearer = platform::SecureBytes::copy_of(codec::bytes_of(token));
  sync::HttpRequest r;
  r.method = method;
  r.url = base_url_ + path;
  r.headers.emplace_back(std::string(sync::kRelayProtocolHeader), std::string(sync::kRelayProtocolVersion));
  if (body) r.headers.emplace_back("Content-Type", "application/json");
  r.bearer_token = &bearer;
  r.body = body;
  r.success_body_limit = body_limit;
  return agent_.perform(r);
}

namespace {

// Trims the relay auth token; a blank one is refused before anything is sent.
Result<std::string_view> relay_token(std::string_view token) {
  const std::string_view t = codec::trim_white_space(token);
  if (t.empty()) return VaultError::invalid_header("relay auth token cannot be empty");
  return t;
}

VaultError over_limit(std::string_view context, std::size_t limit) {
  return VaultError::serialization(std::string(context) + ": response body over " + std::to_string(limit) + " bytes");
}

}  // namespace

Status PairRelayClient::register_vault_token(const Uuid& vault_id, std::string_view relay_auth_token) const {
  QB_ASSIGN_OR_RETURN(const std::string_view token, relay_token(relay_auth_token));
  const HttpOutcome o = send("POST", "/vault/" + vault_id.to_string() + "/register", token, std::nullopt,
                             agent_.options().body_limit);
  if (failed(o)) return call_error("pair register vault token", o, true);
  return {};
}

Result<PairRelaySessionCreated> PairRelayClient::create_session(const Uuid& vault_id, const Uuid& host_device_id,
                                                                std::span<const std::uint8_t> host_spake_msg,
                                                                std::span<const std::uint8_t, 32> challenge,
                                                                std::uint64_t ttl_ms,
                                                                std::string_view relay_auth_token) const {
  QB_ASSIGN_OR_RETURN(const std::string_view token, relay_token(relay_auth_token));
  std::string body = "{";
  add_string(body, "vault_id", vault_id.to_string(), true);
  add_string(body, "host_device_id", host_device_id.to_string());
  add_string(body, "host_spake_msg_b64", codec::base64url_encode(host_spake_msg));
  add_string(body, "challenge_b64", codec::base64url_encode(challenge));
  body += ",\"ttl_ms\":" + std::to_string(ttl_ms) + "}";
  const std::size_t limit = agent_.options().body_limit;
  const HttpOutcome o = send("POST", "/pair/sessions", token, body, limit);
  if (failed(o)) return call_error("pair create session", o, true);
  if (o.kind == HttpOutcome::Kind::BodyTooLarge) return over_limit("pair create response decode", limit);
  return read_create_response(o.body);
}

Result<PairRelayJoinInfo> PairRelayClient::get_join_info(const Uuid& session_id, std::string_view join_token) const {
  const std::size_t limit = agent_.options().body_limit;
  const HttpOutcome o = send("GET", "/pair/sessions/" + session_id.to_string() + "/join", join_token, std::nullopt, limit);
  if (failed(o)) return call_error("pair join info", o, false);
  if (o.kind == HttpOutcome::Kind::BodyTooLarge) return over_limit("pair join info decode", limit);
  return read_join_info_response(o.body);
}

Status PairRelayClient::submit_client_auth(const Uuid& session_id, std::string_view join_token,
                                           const PairRelayClientAuth& auth) const {
  std::string body = "{\"client_auth\":{";
  add_string(body, "client_spake_msg_b64", codec::base64url_encode(auth.client_spake_msg), true);
  add_string(body, "device_id", auth.device_id.to_string());
  add_string(body, "exchange_key_b64", codec::base64url_encode(auth.exchange_key));
  add_string(body, "signing_key_b64", codec::base64url_encode(auth.signing_key));
  add_string(body, "proof_signature_b64", codec::base64url_encode(auth.proof_signature));
  body += "}}";
  const HttpOutcome o = send("POST", "/pair/sessions/" + session_id.to_string() + "/client-auth", join_token, body,
                             agent_.options().body_limit);
  if (failed(o)) return call_error("pair submit client auth", o, false);
  return {};
}

Result<PairRelayClientAuthStatus> PairRelayClient::get_client_auth_status(const Uuid& session_id,
                                                                         std::string_view host_token) const {
  const std::size_t limit = agent_.options().body_limit;
  const HttpOutcome o =
      send("GET", "/pair/sessions/" + session_id.to_string() + "/client-auth", host_token, std::nullopt, limit);
  if (failed(o)) return call_error("pair get client auth", o, false);
  if (o.kind == HttpOutcome::Kind::BodyTooLarge) return over_limit("pair client auth decode", limit);
  return read_client_auth_poll_response(o.body);
}

Status PairRelayClient::submit_confirmation(const Uuid& session_id, std::string_view token, bool accepted) const {
  const std::string body = accepted ? "{\"accepted\":true}" : "{\"accepted\":false}";
  const HttpOutcome o = send("POST", "/pair/sessions/" + session_id.to_string() + "/confirm", token, body,
                             agent_.options().body_limit);
  if (failed(o)) return call_error("pair submit confirmation", o, false);
  return {};
}

Status PairRelayClient::upload_bundle(const Uuid& session_id, std::string_view host_token,
                                      std::span<const std::uint8_t> bundle) const {
  std::string body = "{";
  add_string(body, "bundle_b64", codec::base64url_encode(bundle), true);
  body += "}";
  const HttpOutcome o = send("POST", "/pair/sessions/" + session_id.to_string() + "/bundle", host_token, body,
                             agent_.options().body_limit);
  if (failed(o)) return call_error("pair upload bundle", o, false);
  return {};
}

Result<PairRelayBundleStatus> PairRelayClient::consume_bundle(const Uuid& session_id,
                                                              std::string_view join_token) const {
  const std::size_t limit = agent_.options().large_body_limit;
  const HttpOutcome o =
      send("GET", "/pair/sessions/" + session_id.to_string() + "/bundle", join_token, std::nullopt, limit);
  if (failed(o)) return call_error("pair consume bundle", o, false);
  if (o.kind == HttpOutcome::Kind::BodyTooLarge) return over_limit("pair consume bundle decode", limit);
  return read_bundle_poll_response(o.body);
}

}  // namespace vault_core::pair_relay
