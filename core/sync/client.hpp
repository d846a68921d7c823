#pragma once
// Relay sync client: the rules a relay base URL must pass before it is stored or used, the
// relay auth token, the common error texts of a failed relay call, and SyncClient, the blocking
// client of the relay sync API (health, register, pull, push).
//
// Every failure of a relay call is Serialization. Texts, with the call's context in front:
//   "{ctx}: {transport description}"; "{ctx}: " + kUntrustedRelayText for a 401 to a
//   vault-authenticated call; "{ctx}: http {status}: {body}" (the body empty when unreadable,
//   not UTF-8 or over 10,485,760 bytes); "{decode ctx}: response body over {n} bytes";
//   "[RELAY_HEALTH_...] relay /health ..." for the strict health check;
//   "register response: ", "pull ops response: ", "push ops response: " + "Failed to read JSON: ..."
//   "op decode: ", "invalid relay VV device_id: ",
//   "relay response missing version_vector for non-empty op batch";
//   "checkpoint decode: ", "snapshot decode: ", "approval envelope decode: ",
//   "approval payload decode: ", "audit envelope decode: ", "audit payload decode: ".
// The token never appears in an error text.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/uuid.hpp"
#include "core/crdt/op.hpp"
#include "core/crdt/vv.hpp"
#include "core/error.hpp"
#include "core/platform.hpp"
#include "core/sync/http_agent.hpp"

namespace vault_core::sync {

// Environment override that admits plain http:// to a non-loopback relay.
inline constexpr const char* kAllowInsecureRelayEnv = "QUILLBORN_ALLOW_INSECURE_RELAY";

// The relay base URL as stored: the text trimmed of white space and of every
// trailing "/", letter case as typed. https:// needs a host; http:// needs a
// loopback host unless the override variable (read at every call) is
// "1", "on", "yes" or "true". Fails with InvalidHeader and one of four texts.
Result<std::string> normalize_relay_base_url(std::string_view url);

// The host of the text after "https://" or "http://": without user
// information, port or IPv6 brackets, ASCII lower-cased; none when empty.
std::optional<std::string> extract_relay_host(std::string_view after_scheme);

// A host as extract_relay_host gives it that plain http:// may reach without the override:
// "localhost", "::1", "0:0:0:0:0:0:0:1" or a dotted IPv4 address 127.x.y.z.
bool is_loopback_host(std::string_view host);

// ---- Relay auth token ----

// BLAKE3 key-derivation context of the relay auth token. Permanent: every device of a vault must
// present the same token.
inline constexpr std::string_view kRelayAuthTokenLabel = "QUILLBORN_RELAY_AUTH_V1";
static_assert(kRelayAuthTokenLabel.size() == 23);
inline constexpr std::size_t kRelayAuthTokenLength = 64;

// 64 lower-case hex characters of BLAKE3-derive-key(label, vault id bytes || vault key), held in
// a wiping buffer. Cannot fail.
platform::SecureBytes derive_relay_auth_token(const codec::Uuid& vault_id, std::span<const std::uint8_t, 32> vault_key);

// ---- Error texts ----

// What stands for an HTTP 401 to a vault-authenticated call: 94 bytes of UTF-8.
inline constexpr std::string_view kUntrustedRelayText =
    "该relay节点不可信：vault token 冲突或鉴权状态异常（relay node is untrusted）";
static_assert(kUntrustedRelayText.size() == 94);

inline constexpr std::string_view kRelayHealthUnreachable = "RELAY_HEALTH_UNREACHABLE";
inline constexpr std::string_view kRelayHealthInvalidResponse = "RELAY_HEALTH_INVALID_RESPONSE";
inline constexpr std::string_view kRelayHealthBadStatus = "RELAY_HEALTH_BAD_STATUS";
inline constexpr std::string_view kRelayHealthProtocolMismatch = "RELAY_HEALTH_PROTOCOL_MISMATCH";
inline constexpr std::string_view kRelayProtocol = "quillborn-relay-3";
inline constexpr std::string_view kRelayProtocolHeader = "X-Quillborn-Protocol";
inline constexpr std::string_view kRelayProtocolVersion = "3";

// A failed call (Transport or ErrorStatus outcome) as Serialization: "{ctx}: {why}",
// "{ctx}: " + kUntrustedRelayText for 401 when `vault_auth`, else "{ctx}: http {status}: {body}".
VaultError map_relay_http_error(std::string_view context, const HttpOutcome& failure, bool vault_auth = true);
// Serialization "[{code}] {message}".
VaultError relay_health_error(std::string_view code, std::string_view message);
// The first of the four codes, in their fixed order, found in brackets anywhere in the message.
std::optional<std::string_view> relay_health_error_code(std::string_view message);
// The Chinese phrase of kUntrustedRelayText, or (ignoring ASCII case) "relay node is untrusted"
// or "relay_untrusted_node".
bool is_relay_untrusted_node_error(std::string_view message);

// ---- Relay sync client ----

struct PulledSyncData {
  std::vector<crdt::Operation> ops;  // decoded, in the relay's order
  std::vector<std::vector<std::uint8_t>> checkpoints;
  std::vector<std::vector<std::uint8_t>> snapshots;
  std::vector<std::vector<std::uint8_t>> approvals;
  std::vector<std::vector<std::uint8_t>> audits;
  crdt::VersionVector version_vector;
  bool checkpoints_has_more = false;
};

// The most checkpoints one push carries: the newest of this device's chain, so that a puller
// holding any one of them links the next.
inline constexpr std::size_t kPushCheckpointsMax = 128;

// One relay sync client: immutable, no state between calls, nothing retried. Each call is one
// HTTP request bounded by the agent's limits.
class SyncClient {
 public:
  // A client without token (the settings' health check). Fails with the URL rules' error.
  static Result<SyncClient> create(std::string_view relay_url, const codec::Uuid& vault_id,
                                   RelayAgentOptions options = {});
  // A client bearing the relay auth token; the key is used only for the derivation.
  static Result<SyncClient> with_auth(std::string_view relay_url, const codec::Uuid& vault_id,
                                      std::span<const std::uint8_t, 32> vault_key, RelayAgentOptions options = {});

  const std::string& base_url() const { return base_url_; }
  bool has_auth_token() const { return token_ != nullptr; }

  // GET {base}/health without our headers; status "ok" and protocol "quillborn-relay-3".
  Status health_check_strict() const;
  // POST {base}/vault/{id}/register; the relay's "registered" flag (false when absent).
  Result<bool> register_vault() const;
  // GET {base}/vault/{id}/ops?since=..&checkpoint_since=..&checkpoints_only=..
  Result<PulledSyncData> pull_ops(const crdt::VersionVector& local, const std::map<std::string, std::uint64_t>& checkpoint_since,
                                  bool checkpoints_only) const;
  // POST {base}/vault/{id}/ops. Every item is labelled from the caller's bytes first; the first
  // bad one fails the call before any request. The bytes sent are the caller's, unchanged.
  // "checkpoints" carries `checkpoint_chain` (oldest first) and then `checkpoint` unless it is
  // already one of them, cut to the newest kPushCheckpointsMax.
  Result<bool> push_ops(std::span<const crdt::Operation> ops, std::optional<std::span<const std::uint8_t>> checkpoint,
                        std::optional<std::span<const std::uint8_t>> snapshot,
                        std::span<const std::vector<std::uint8_t>> approvals,
                        std::span<const std::vector<std::uint8_t>> audits,
                        std::span<const std::vector<std::uint8_t>> checkpoint_chain = {}) const;

 private:
  SyncClient(std::string base_url, const codec::Uuid& vault_id, std::shared_ptr<const platform::SecureBytes> token,
             RelayAgentOptions options);
  HttpRequest vault_request(std::string_view method, std::string url) const;

  std::string base_url_;
  std::shared_ptr<const platform::SecureBytes> token_;
  RelayHttpAgent agent_;
  codec::Uuid vault_id_;
};

}  // namespace vault_core::sync
