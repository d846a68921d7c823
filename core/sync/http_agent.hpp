#pragma once
// The relay HTTP agent: the one blocking HTTP/1.1 client that both relay clients use. Each call
// gets a fresh libcurl handle; the agent itself is immutable and may be shared between threads.
//
// Fixed behaviour: no proxy from the environment, no "Expect: 100-continue", the system's trust
// anchors (or a test-given CA file), redirects followed by hand so that every target passes the
// relay URL rules, never goes from https to http, and gets the bearer token only on the origin
// (scheme, host and port) of the first request. A refused redirect is a transport failure.
// libcurl stays inside http_agent.cpp.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/platform.hpp"

namespace vault_core::sync {

inline constexpr std::chrono::milliseconds kRelayConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kRelayRequestTimeout{30'000};
inline constexpr int kRelayMaxRedirects = 5;
// Error bodies, health bodies and ordinary answers.
inline constexpr std::size_t kRelayBodyLimit = 10'485'760;
// Pull answers and the pairing bundle poll.
inline constexpr std::size_t kRelayLargeBodyLimit = 268'435'456;
// Success answers that are one small record (health, register, push): read whole as JSON, so
// capped far below the body limit.
inline constexpr std::size_t kRelayRecordAnswerLimit = 65'536;

struct RelayAgentOptions {
  std::chrono::milliseconds connect_timeout = kRelayConnectTimeout;
  std::chrono::milliseconds request_timeout = kRelayRequestTimeout;  // the whole call, redirects included
  int max_redirects = kRelayMaxRedirects;
  std::size_t body_limit = kRelayBodyLimit;
  std::size_t large_body_limit = kRelayLargeBodyLimit;
  // PEM trust anchors in place of the system's; for tests only.
  std::optional<std::string> ca_file;
};

struct HttpRequest {
  std::string_view method = "GET";  // "GET" or "POST"
  std::string url;
  // Plain headers; the bearer token is passed apart so that it is wiped after the call.
  std::vector<std::pair<std::string, std::string>> headers;
  const platform::SecureBytes* bearer_token = nullptr;  // sent as "Authorization: Bearer {}"
  std::optional<std::string_view> body;                 // POST body; none sends an empty one
  std::size_t success_body_limit = kRelayBodyLimit;
};

struct HttpOutcome {
  enum class Kind : std::uint8_t {
    Transport,     // no usable answer: `description` says why
    ErrorStatus,   // status >= 400; `body` holds the error body, empty when unreadable or too long
    Success,       // any other final status; `body` holds the answer
    BodyTooLarge,  // success status whose body passed success_body_limit; reading stopped there
  };
  Kind kind = Kind::Transport;
  long status = 0;
  std::string body;
  std::string description;
};

class RelayHttpAgent {
 public:
  explicit RelayHttpAgent(RelayAgentOptions options = {});
  const RelayAgentOptions& options() const { return options_; }

  // Blocks until the call ends, at most the whole-request timeout. Never throws.
  HttpOutcome perform(const HttpRequest& request) const;

 private:
  RelayAgentOptions options_;
};

}  // namespace vault_core::sync
