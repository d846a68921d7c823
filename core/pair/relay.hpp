#pragma once
// Relay pairing client (namespace vault_core::pair_relay): the relay session code and
// PairRelayClient, the blocking client of the relay's eight pairing calls. Each operation is one
// HTTP request; nothing is retried or kept between calls; nothing cryptographic happens here.
//
// Errors (all Serialization unless said otherwise):
//   "{ctx}: {transport description}", "{ctx}: http {status}: {body}", and for a 401 to
//   register_vault_token / create_session "{ctx}: " + the untrusted-relay text;
//   "{decode ctx}: Failed to read JSON: {reader message}", "{decode ctx}: response body over {n} bytes";
//   "{label} decode: {invalid symbol|invalid length|non-zero trailing bits} at {pos}";
//   InvalidHeader "relay auth token cannot be empty", "challenge must not be zero",
//   "invalid session code format", "join token cannot be empty"; InvalidKeyLength(32, n);
//   "invalid session id: {}"; "pair client auth marked ready but payload missing";
//   "pair consume bundle marked ready but payload missing"; "pair consume bundle unknown status: {}".
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/uuid.hpp"
#include "core/pair/relay_types.hpp"
#include "core/error.hpp"
#include "core/net/frame.hpp"
#include "core/sync/http_agent.hpp"

namespace vault_core::pair_relay {

using codec::Uuid;

// "{session id}:{join token}".
std::string encode_session_code(const Uuid& session_id, std::string_view join_token);

struct SessionCode {
  Uuid session_id;
  std::string join_token;
};
// Trims the code, splits at the first ":", parses the id part untrimmed and trims the token.
Result<SessionCode> decode_session_code(std::string_view code);

inline constexpr std::uint64_t kPairSessionTtlMs = 300'000;

// The most a reading operation takes of a success body; past it the answer is refused while it
// arrives ("{decode ctx}: response body over {n} bytes"), or at once when its length says so.
// The create, join info and client auth answers hold a few UUIDs, tokens and SPAKE2/key texts.
inline constexpr std::size_t kPairStatusAnswerLimit = 65'536;
// A bundle goes whole into one direct pairing frame, so no vault pairs with a bundle larger than
// that frame's limit; the poll answer is its base64url text (4 characters per 3 bytes, unpadded)
// and the rest of the record.
inline constexpr std::size_t kPairBundleAnswerLimit =
    (std::size_t{net::kPairFrameLimit} * 4 + 2) / 3 + kPairStatusAnswerLimit;
static_assert(kPairBundleAnswerLimit == 111'913'643);

class PairRelayClient {
 public:
  // Fails with the relay URL rules' error, unchanged.
  static Result<PairRelayClient> create(std::string_view relay_url, sync::RelayAgentOptions options = {});

  const std::string& base_url() const { return base_url_; }

  // The two calls that bear the relay auth token trim it and refuse a blank one before sending.
  Status register_vault_token(const Uuid& vault_id, std::string_view relay_auth_token) const;
  Result<PairRelaySessionCreated> create_session(const Uuid& vault_id, const Uuid& host_device_id,
                                                 std::span<const std::uint8_t> host_spake_msg,
                                                 std::span<const std::uint8_t, 32> challenge, std::uint64_t ttl_ms,
                                                 std::string_view relay_auth_token) const;
  Result<PairRelayJoinInfo> get_join_info(const Uuid& session_id, std::string_view join_token) const;
  Status submit_client_auth(const Uuid& session_id, std::string_view join_token,
                            const PairRelayClientAuth& auth) const;
  Result<PairRelayClientAuthStatus> get_client_auth_status(const Uuid& session_id, std::string_view host_token) const;
  Status submit_confirmation(const Uuid& session_id, std::string_view token, bool accepted) const;
  Status upload_bundle(const Uuid& session_id, std::string_view host_token, std::span<const std::uint8_t> bundle) const;
  Result<PairRelayBundleStatus> consume_bundle(const Uuid& session_id, std::string_view join_token) const;

 private:
  PairRelayClient(std::string base_url, sync::RelayAgentOptions options);
  sync::HttpOutcome send(std::string_view method, const std::string& path, std::string_view token,
                         std::optional<std::string_view> body, std::size_t body_limit) const;

  std::string base_url_;
  sync::RelayHttpAgent agent_;
};

// What the four reading operations do with a success body, exposed for tests and fuzzing:
// the result, or the same error the operation returns. One pass over the text without a DOM:
// values of unknown keys are skipped, not kept; besides the body they hold only the fields read
// (the bundle's text, then its bytes).
Result<PairRelaySessionCreated> read_create_response(std::string_view body);
Result<PairRelayJoinInfo> read_join_info_response(std::string_view body);
Result<PairRelayClientAuthStatus> read_client_auth_poll_response(std::string_view body);
Result<PairRelayBundleStatus> read_bundle_poll_response(std::string_view body);

}  // namespace vault_core::pair_relay
