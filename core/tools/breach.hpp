#pragma once
// Breach check against the Pwned Passwords range service (namespace audit): only the first 5 hex
// digits of a password's SHA-1 leave the machine; the service answers with every suffix it knows
// under that prefix and a count, and the match is made here.
//
// Error texts, each followed by the reason:
//   "HIBP request failed: {}"  no connection, TLS, time-out, or an answer other than 2xx
//   "HIBP read failed: {}"     the body broke off, timed out, exceeded 10,485,760 bytes or is not UTF-8
//   "parse count: {}"          the matching line's count is no unsigned 64-bit decimal
//   "HIBP check timed out before starting" / "HIBP check timed out after checking {} of {} unique passwords"
//   "failed to spawn thread: {}"          a worker could not start (the whole check fails)
//   "HIBP base URL rejected: {}"          the options' base URL is not https://, nor http:// to loopback
// libcurl stays inside breach.cpp.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/uuid.hpp"
#include "core/tools/text_result.hpp"

namespace vault_core::audit {

inline constexpr std::string_view kDefaultRangeBaseUrl = "https://api.pwnedpasswords.com";
inline constexpr std::size_t kMaxRangeBodyBytes = 10'485'760;
inline constexpr std::size_t kMaxBreachWorkers = 16;

// One entry to check. The password is borrowed from the caller's self-wiping copy for the call.
struct BreachItem {
  codec::Uuid id;
  std::string title;
  std::optional<std::string_view> password;
};

struct BreachCheckOptions {
  std::size_t max_workers = 4;  // 0 counts as 1; never more than 16 nor than distinct passwords
  std::chrono::nanoseconds total_timeout = std::chrono::seconds(90);
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(10);
  // https://host[...]; plain http:// only to a loopback host. The path "/range/<prefix>" is added.
  std::string base_url = std::string(kDefaultRangeBaseUrl);
  // PEM trust anchors for TLS in place of the system's.
  std::optional<std::string> ca_file;
};

struct BreachResult {
  codec::Uuid id;
  std::string title;
  std::uint64_t breach_count = 0;
};

struct BreachCheckReport {
  std::vector<BreachResult> breached;  // in the order the answers arrived; sharers side by side
  std::optional<std::string> error;
  std::size_t checked_count = 0;  // distinct passwords whose query succeeded
  std::size_t failed_count = 0;
  std::size_t total_count = 0;  // distinct passwords in the input
  bool complete = false;
};

// The base URL as used: trailing "/" removed; refused unless https:// with a host, or http:// to
// a loopback host ("localhost", "::1", 127.x.y.z).
TextResult<std::string> normalize_range_base_url(std::string_view url);

// A blocking HTTP/1.1 client with TLS for one worker: one connection cache, no redirects, no
// signals, the body capped at kMaxRangeBodyBytes. Used by one thread at a time.
class RangeClient {
 public:
  // `base_url` as normalize_range_base_url returns it. Timeouts below 1 ms count as 1 ms.
  static TextResult<RangeClient> create(std::string base_url, std::chrono::nanoseconds connect_timeout,
                                        std::chrono::nanoseconds request_timeout,
                                        const std::optional<std::string>& ca_file);
  RangeClient(RangeClient&&) noexcept;
  RangeClient& operator=(RangeClient&&) noexcept;
  RangeClient(const RangeClient&) = delete;
  RangeClient& operator=(const RangeClient&) = delete;
  ~RangeClient();

  // GET <base>/range/<prefix>: the body as UTF-8 text, or "HIBP request failed: ..." /
  // "HIBP read failed: ...".
  TextResult<std::string> get_range(std::string_view prefix);

 private:
  struct Impl;
  explicit RangeClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The count on the line of `suffix` (35 hex digits, matched ignoring ASCII case) in a range
// answer; 0 when no line matches. Lines end at LF (a CR before it belongs to the end); lines
// without ":" are skipped; suffix and count are trimmed of white space.
TextResult<std::uint64_t> parse_range_count(std::string_view body, std::string_view suffix);

// How often the service lists `password` (0 when it does not): exactly one request.
TextResult<std::uint64_t> check_hibp_with_agent(RangeClient& client, std::string_view password);

// Every distinct password (byte-exact) of `items` once, on up to max_workers threads, within the
// total timeout: no request is begun unless a whole request timeout fits before the deadline.
// Failures and the deadline are reported inside the report; only a refused base URL or a worker
// that cannot start fail the call, the workers already started being joined first. Blocks until
// every worker has ended.
TextResult<BreachCheckReport> check_hibp_batch_bounded(std::span<const BreachItem> items,
                                                       const BreachCheckOptions& options);

}  // namespace vault_core::audit
