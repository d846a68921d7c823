#pragma once
// JSON-RPC 2.0 records, the rate limiter and the method table of the browser bridge (namespace
// vault_desktop::commands::native_messaging). Every request carries one u64 id; a response
// carries exactly one of result and error.
//
// Error texts: "Parse error: {}", "Invalid Request: jsonrpc must be '2.0'", "Method not found: {}",
// "rate limit exceeded for method '{}' (max {}/{}s)", "lock: {}" (a poisoned session slot).
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/codec/json.hpp"
#include "desktop/outcome.hpp"
#include "desktop/session.hpp"

namespace vault_desktop::commands::native_messaging {

// The largest request body: the socket frame limit.
inline constexpr std::size_t kMaxRequestBytes = 4 * 1024 * 1024;

inline constexpr std::int32_t kParseError = -32700;
inline constexpr std::int32_t kInvalidRequest = -32600;
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kInvalidParams = -32602;
inline constexpr std::int32_t kServerError = -32000;
inline constexpr std::int32_t kAutoLockedError = -32001;

struct JsonRpcRequest {
  std::string jsonrpc;
  std::uint64_t id = 0;
  std::string method;
  vault_core::codec::JsonValue params;  // null when absent
};

// The body as a request: an object whose "id" is a JSON integer 0..2^64-1 and whose
// "jsonrpc" and "method" are strings; other members are ignored, a repeated member is refused.
// Fails with the reader's text.
Outcome<JsonRpcRequest> parse_request(std::string_view body);

struct JsonRpcError {
  std::int32_t code = 0;
  std::string message;
};

struct JsonRpcResponse {
  std::uint64_t id = 0;
  std::optional<nlohmann::json> result;  // a JSON null result is still written
  std::optional<JsonRpcError> error;

  static JsonRpcResponse success(std::uint64_t id, nlohmann::json value);
  static JsonRpcResponse failure(std::uint64_t id, std::int32_t code, std::string message);
  // Compact JSON: jsonrpc, id, then result or error (code, message). Empty when a text is not UTF-8.
  std::string to_bytes() const;
};

// A -32000 error response with this id and message; empty if it cannot be serialized.
std::string make_error_bytes(std::uint64_t id, std::string_view message);

// Admission times per limited method over a sliding 60,000 ms window, shared by all connections.
class RateLimiter {
 public:
  static constexpr std::uint64_t kWindowMs = 60'000;
  // The limit of a method, or nothing when it is not limited.
  static std::optional<std::size_t> limit_of(std::string_view method);

  // Admits and records the request, or gives the refusal text. A refusal is not recorded.
  std::optional<std::string> admit(std::string_view method, std::uint64_t now_ms);

 private:
  std::mutex mutex_;
  std::map<std::string, std::deque<std::uint64_t>, std::less<>> queues_;
};

// The process-wide limiter of the running server.
RateLimiter& rate_limiter();

// What the handlers share. All borrowed; they outlive every request.
struct BridgeContext {
  SessionSlot& slot;
  RateLimiter& limiter;
  const vault_core::Clock& clock;
  // Where the one-time fill ticket is looked for; computed anew for every request.
  std::function<std::filesystem::path()> ticket_path;
};

// One request body in, one response out: parse, version check, rate limit, method table. A method
// that throws gives -32000 "internal error: {}" with the request's id.
JsonRpcResponse handle_request(std::string_view body, BridgeContext& ctx);

// The method handlers. `params` may be any value; a non-object has no members.
JsonRpcResponse handle_ping(std::uint64_t id, SessionSlot& slot);
JsonRpcResponse handle_lock(std::uint64_t id, SessionSlot& slot);
JsonRpcResponse handle_search(std::uint64_t id, const vault_core::codec::JsonValue& params, SessionSlot& slot);
JsonRpcResponse handle_get_entries_for_url(std::uint64_t id, const vault_core::codec::JsonValue& params,
                                           SessionSlot& slot);
JsonRpcResponse handle_get_entry(std::uint64_t id, const vault_core::codec::JsonValue& params, SessionSlot& slot);
JsonRpcResponse handle_get_totp(std::uint64_t id, const vault_core::codec::JsonValue& params, SessionSlot& slot);
JsonRpcResponse handle_assess_password(std::uint64_t id, const vault_core::codec::JsonValue& params);
JsonRpcResponse handle_generate_password(std::uint64_t id, const vault_core::codec::JsonValue& params);
JsonRpcResponse handle_save_credentials(std::uint64_t id, const vault_core::codec::JsonValue& params,
                                        SessionSlot& slot);
JsonRpcResponse handle_consume_browser_fill_ticket(std::uint64_t id, const vault_core::codec::JsonValue& params,
                                                   BridgeContext& ctx);

// The generator's largest length; "generate_password" refuses more with -32602.
inline constexpr std::uint64_t kMaxGeneratedLength = 4096;

}  // namespace vault_desktop::commands::native_messaging
