/*
 * Finds out how often passwords occur in a breach list, one at a time or as a batch. The batch
 * call folds its items into one job per distinct password and starts workers, each with a
 * RangeClient of its own. A worker takes jobs by index, hashes the password, fetches the matching
 * range, looks for the suffix in it and posts the outcome to a shared channel. The calling thread
 * alone drains the channel and fills the report, then joins the workers, which hold references to
 * its local variables.
 */
#include "core/tools/breach.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/codec/utf8.hpp"
#include "core/codec/white_space.hpp"
#include "core/platform.hpp"
#include "core/sync/client.hpp"

namespace vault_core::audit {

namespace {

constexpr std::string_view kRequestFailed = "HIBP request failed: ";
constexpr std::string_view kReadFailed = "HIBP read failed: ";
// Handed to libcurl through data(), so it must remain a zero-terminated literal.
constexpr std::string_view kUserAgent = "Quillborn";
// When the total timeout cannot be added to the monotonic clock.
constexpr std::chrono::seconds kFallbackBudget{300};

// For libcurl a timeout of 0 means no limit, or its long default when connecting, so zero and
// negative durations are raised to a value that still limits.
std::chrono::nanoseconds at_least_1ms(std::chrono::nanoseconds d) {
  return std::max<std::chrono::nanoseconds>(d, std::chrono::milliseconds(1));
}

// Rounds up, so 1.5 ms becomes 2 and no request gets less time than asked for. The clamp matters
// where long has 32 bits, which hold about 24.8 days of milliseconds.
long curl_ms(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(at_least_1ms(d)).count();
  return ms > LONG_MAX ? LONG_MAX : static_cast<long>(ms);
}

// Only s is folded, so prefix must be passed in lower case.
bool starts_with_ignore_case(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool equal_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  return true;
}

// Workers create their clients concurrently, so the process-wide libcurl set-up is run exactly
// once before any handle is made.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

TextResult<std::string> normalize_range_base_url(std::string_view url) {
  std::string_view t = codec::trim_white_space(url);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  constexpr std::string_view kHttps = "https://";
  constexpr std::string_view kHttp = "http://";
  if (starts_with_ignore_case(t, kHttps)) {
    if (!sync::extract_relay_host(t.substr(kHttps.size())))
      return TextError{"HIBP base URL rejected: the URL must include a valid host"};
    return std::string(t);
  }
  if (starts_with_ignore_case(t, kHttp)) {
    const auto host = sync::extract_relay_host(t.substr(kHttp.size()));
    if (!host) return TextError{"HIBP base URL rejected: the URL must include a valid host"};
    // Without TLS the request is readable on the way, so it is allowed only where it stays on this
    // machine.
    if (!sync::is_loopback_host(*host))
      return TextError{"HIBP base URL rejected: use https:// (plain http:// only to a loopback host)"};
    return std::string(t);
  }
  return TextError{"HIBP base URL rejected: the URL must start with https://"};
}

// ---- RangeClient ----

struct RangeClient::Impl {
  // Owned, and reused for each request of this client so that its connection can be kept.
  CURL* handle = nullptr;
  std::string base_url;
  // Per request:
  std::string body;
  // Stays 0 until the header block of a final answer has ended, which tells get_range whether the
  // server answered at all.
  long status = 0;
  bool headers_done = false;
  bool too_long = false;
  // libcurl keeps a raw pointer to this buffer and to the Impl itself, so the object must not
  // change its address while the handle lives.
  std::array<char, CURL_ERROR_SIZE> error{};

  ~Impl() {
    if (handle) curl_easy_cleanup(handle);
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    // libcurl passes one header line per call; the blank line closes a block, and only then is the
    // response code judged.
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(self->handle, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) {  // 1xx answers are followed by the real one
        self->status = code;
        self->headers_done = true;
        // Returning anything but n makes libcurl abort the transfer. For a 404 the status is
        // already stored, so get_range can report it in place of the resulting write error.
        if (code < 200 || code > 299) return 0;  // no body of a refused request is read
      }
    }
    return n;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    const std::size_t n = size * count;
    // The body never exceeds the cap, so the subtraction cannot wrap. With 10,485,000 bytes held,
    // a chunk of 760 is accepted and one of 761 ends the transfer.
    if (n > kMaxRangeBodyBytes - self->body.size()) {
      self->too_long = true;
      return 0;
    }
    self->body.append(data, n);
    return n;
  }
};

RangeClient::RangeClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Moving hands over the pointer and leaves the Impl where it is, so the addresses given to libcurl
// stay valid. A moved-from client has no Impl and must not be used for a request.
RangeClient::RangeClient(RangeClient&&) noexcept = default;
RangeClient& RangeClient::operator=(RangeClient&&) noexcept = default;
RangeClient::~RangeClient() = default;

TextResult<RangeClient> RangeClient::create(std::string base_url, std::chrono::nanoseconds connect_timeout,
                                            std::chrono::nanoseconds request_timeout,
                                            const std::optional<std::string>& ca_file) {
  global_init();
  auto impl = std::make_unique<Impl>();
  impl->base_url = std::move(base_url);
  impl->handle = curl_easy_init();
  // From here on each early return releases the handle through the Impl destructor.
  CURL* h = impl->handle;
  if (!h) return TextError{std::string(kRequestFailed) + "could not create an HTTP client"};
  // NOSIGNAL keeps libcurl's timeouts from using signals, which do not mix with several threads.
  // With redirects off, a 3xx arrives in on_header as a refused status. The chain stops at the
  // first option that fails.
  bool ok = curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, curl_ms(connect_timeout)) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, curl_ms(request_timeout)) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent.data()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_ERRORBUFFER, impl->error.data()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Impl::on_header) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HEADERDATA, impl.get()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Impl::on_body) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEDATA, impl.get()) == CURLE_OK;
  if (ok && ca_file) ok = curl_easy_setopt(h, CURLOPT_CAINFO, ca_file->c_str()) == CURLE_OK;
  if (!ok) return TextError{std::string(kRequestFailed) + "could not configure the HTTP client"};
  return RangeClient(std::move(impl));
}

TextResult<std::string> RangeClient::get_range(std::string_view prefix) {
  Impl& s = *impl_;
  // The state of the previous request must go first: its body was moved out, and an old status or
  // error text would be taken for this request's result.
  s.body.clear();
  s.status = 0;
  s.headers_done = false;
  s.too_long = false;
  s.error[0] = '\0';
  const std::string url = s.base_url + "/range/" + std::string(prefix);
  if (curl_easy_setopt(s.handle, CURLOPT_URL, url.c_str()) != CURLE_OK)
    return TextError{std::string(kRequestFailed) + "invalid URL"};
  const CURLcode rc = curl_easy_perform(s.handle);
  // Status and size are tested before rc, because both callbacks stop a transfer by making libcurl
  // fail. Testing rc first would hide the real reason behind a generic write error.
  if (s.status != 0 && (s.status < 200 || s.status > 299))
    return TextError{std::string(kRequestFailed) + "HTTP status " + std::to_string(s.status)};
  if (s.too_long)
    return TextError{std::string(kReadFailed) + "response body exceeds " + std::to_string(kMaxRangeBodyBytes) +
                     " bytes"};
  if (rc != CURLE_OK) {
    // libcurl does not fill the buffer for every failure, hence the fallback to the generic text
    // for the code.
    const std::string why = s.error[0] != '\0' ? std::string(s.error.data()) : curl_easy_strerror(rc);
    return TextError{std::string(s.headers_done ? kReadFailed : kRequestFailed) + why};
  }
  if (!codec::is_valid_utf8(s.body)) return TextError{std::string(kReadFailed) + "response body is not valid UTF-8"};
  return std::move(s.body);
}

// ---- One password ----

TextResult<std::uint64_t> parse_range_count(std::string_view body, std::string_view suffix) {
  while (!body.empty()) {
    const std::size_t lf = body.find('\n');
    std::string_view line = body.substr(0, lf);
    // Without a further LF the line is the whole remainder and body becomes empty, so an
    // unterminated last line is still read before the loop ends.
    body = lf == std::string_view::npos ? std::string_view{} : body.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Counts are parsed only on a matching line, so a malformed count elsewhere does no harm. The
    // first match decides the result.
    if (!equal_ignore_ascii_case(codec::trim_white_space(line.substr(0, colon)), suffix)) continue;

    std::string_view digits = codec::trim_white_space(line.substr(colon + 1));
    if (digits.empty()) return TextError{"parse count: cannot parse integer from empty string"};
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return TextError{"parse count: invalid digit found in string"};
    std::uint64_t count = 0;
    bool overflow = false;
    for (char c : digits) {
      if (c < '0' || c > '9') return TextError{"parse count: invalid digit found in string"};
      const auto d = static_cast<std::uint64_t>(c - '0');
      // Tests before multiplying. With count at 1844674407370955161 a next digit of 5 gives
      // exactly UINT64_MAX, while 6 lowers the bound by one and sets the flag.
      if (count > (UINT64_MAX - d) / 10) overflow = true;
      // May wrap after an overflow, which is defined for unsigned values. The loop goes on so that
      // a later non-digit is reported as such and not as a number too large.
      count = count * 10 + d;
    }
    if (overflow) return TextError{"parse count: number too large to fit in target type"};
    return count;
  }
  return std::uint64_t{0};
}

TextResult<std::uint64_t> check_hibp_with_agent(RangeClient& client, std::string_view password) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_Digest(password.data(), password.size(), digest.data(), &len, EVP_sha1(), nullptr) != 1 || len != 20)
    return TextError{std::string(kRequestFailed) + "SHA-1 unavailable"};
  constexpr char kHex[] = "0123456789ABCDEF";
  std::array<char, 40> hex{};
  // Each byte gives its high half first, so 0x5B becomes "5B" and 20 bytes fill the 40 digits.
  for (std::size_t i = 0; i < 20; ++i) {
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  platform::secure_wipe(digest.data(), digest.size());
  const std::string_view all(hex.data(), hex.size());
  auto body = client.get_range(all.substr(0, 5));
  TextResult<std::uint64_t> out = body.ok() ? parse_range_count(*body, all.substr(5)) : TextError{body.error()};
  // Has to wait until parsing is over, because the suffix being compared is a view into hex.
  platform::secure_wipe(hex.data(), hex.size());
  return out;
}

// ---- A batch ----

namespace {

struct Job {
  // Like the item pointers below, this refers to the caller's data, which must stay unchanged
  // until the batch call returns.
  std::string_view password;
  std::vector<const BreachItem*> items;  // in input order
};

struct Message {
  std::size_t job;
  TextResult<std::uint64_t> outcome;
};

// What the workers share: the job queue behind one lock, and a channel with many senders.
struct Shared {
  std::mutex queue_mutex;
  // Guarded by queue_mutex; the fields below belong to channel_mutex.
  std::size_t next_job = 0;

  std::mutex channel_mutex;
  std::condition_variable channel_cv;
  std::deque<Message> messages;
  // Workers that have not ended yet. The receiver stops once this is 0 and no message is left.
  std::size_t senders = 0;
  bool receiver_gone = false;
};

struct WorkerSetup {
  std::string base_url;
  std::chrono::nanoseconds connect_timeout;
  std::chrono::nanoseconds request_timeout;
  std::optional<std::string> ca_file;
  std::chrono::steady_clock::time_point deadline;
};

void run_worker(Shared& shared, const std::vector<Job>& jobs, const WorkerSetup& setup) {
  try {
    auto client = RangeClient::create(setup.base_url, setup.connect_timeout, setup.request_timeout, setup.ca_file);
    for (;;) {
      // Checked before a job is taken, so none is claimed and then dropped for lack of time. With
      // 90 s in total and 10 s per request, the last request can begin at 80 s; a total shorter
      // than one request timeout starts none.
      const auto now = std::chrono::steady_clock::now();
      // A request that cannot finish before the deadline is not begun.
      if (now >= setup.deadline || setup.deadline - now < setup.request_timeout) break;
      std::size_t job;
      {
        std::lock_guard lock(shared.queue_mutex);
        if (shared.next_job >= jobs.size()) break;
        job = shared.next_job++;
      }
      // A worker whose client could not be created still takes jobs and answers each with that
      // error, so they count as failed and not as timed out.
      TextResult<std::uint64_t> outcome =
          client.ok() ? check_hibp_with_agent(*client, jobs[job].password) : TextError{client.error()};
      // Taken only after the network call, so a slow answer does not hold up the other workers.
      std::lock_guard lock(shared.channel_mutex);
      if (shared.receiver_gone) break;
      shared.messages.push_back({job, std::move(outcome)});
      shared.channel_cv.notify_one();
    }
  } catch (...) {
    // A worker that fails only stops; the jobs it leaves are reported by the time-out text.
  }
  // Reached on each way out, exceptions included, as the receiver would otherwise wait for ever.
  // The lock taken inside the loop has been released by then.
  std::lock_guard lock(shared.channel_mutex);
  --shared.senders;
  shared.channel_cv.notify_one();
}

}  // namespace

TextResult<BreachCheckReport> check_hibp_batch_bounded(std::span<const BreachItem> items,
                                                       const BreachCheckOptions& options) {
  auto base_url = normalize_range_base_url(options.base_url);
  if (!base_url.ok()) return TextError{base_url.error()};

  std::vector<Job> jobs;
  std::unordered_map<std::string_view, std::size_t> by_password;
  for (const BreachItem& item : items) {
    if (!item.password) continue;
    // jobs.size() is the index the new job is about to get. Passwords a, b, a give job 0 with the
    // first and third items and job 1 with the second.
    auto [it, added] = by_password.try_emplace(*item.password, jobs.size());
    if (added) jobs.push_back({*item.password, {}});
    jobs[it->second].items.push_back(&item);
  }

  BreachCheckReport report;
  report.total_count = jobs.size();
  // Comes before the time check, so a list without passwords is complete even with a zero timeout.
  if (jobs.empty()) {
    report.complete = true;
    return report;
  }
  if (options.total_timeout <= std::chrono::nanoseconds::zero()) {
    report.error = "HIBP check timed out before starting";
    return report;
  }

  WorkerSetup setup;
  setup.base_url = std::move(*base_url);
  setup.request_timeout = at_least_1ms(options.request_timeout);
  setup.connect_timeout = std::min(at_least_1ms(options.connect_timeout), setup.request_timeout);
  setup.ca_file = options.ca_file;
  const auto now = std::chrono::steady_clock::now();
  const auto room = std::chrono::steady_clock::time_point::max() - now;
  // Compared with the room left on the clock, because adding a huge timeout directly would
  // overflow the time point.
  setup.deadline = options.total_timeout < room
                       ? now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(options.total_timeout)
                       : now + kFallbackBudget;

  const std::size_t workers = std::min({std::max<std::size_t>(options.max_workers, 1), jobs.size(), kMaxBreachWorkers});
  Shared shared;
  // Set before any thread starts, since a quick worker may already count itself out while others
  // are being created.
  shared.senders = workers;
  std::vector<std::thread> threads;
  // Avoids reallocation in the loop, where an exception would destroy threads that are still
  // joinable and end the process.
  threads.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    try {
      threads.emplace_back(run_worker, std::ref(shared), std::cref(jobs), std::cref(setup));
    } catch (const std::system_error& e) {
      {
        // The flag makes workers quit after their current request. The lock must be released
        // before joining, because each worker needs it to sign off.
        std::lock_guard lock(shared.channel_mutex);
        shared.receiver_gone = true;
      }
      for (std::thread& t : threads) t.join();
      return TextError{std::string("failed to spawn thread: ") + e.what()};
    }
  }

  std::optional<std::string> first_error;
  {
    std::unique_lock lock(shared.channel_mutex);
    for (;;) {
      shared.channel_cv.wait(lock, [&] { return !shared.messages.empty() || shared.senders == 0; });
      // Empty here implies that no sender is left; messages posted before the last worker ended
      // are handled first.
      if (shared.messages.empty()) break;
      Message m = std::move(shared.messages.front());
      shared.messages.pop_front();
      if (m.outcome.ok()) {
        ++report.checked_count;
        // A count of 0 is a successful check but no breach.
        if (*m.outcome > 0)
          for (const BreachItem* item : jobs[m.job].items) report.breached.push_back({item->id, item->title, *m.outcome});
      } else {
        ++report.failed_count;
        if (!first_error) first_error = m.outcome.error();
      }
    }
  }
  for (std::thread& t : threads) t.join();

  const std::size_t dealt = report.checked_count + report.failed_count;
  // A failure takes precedence over the time-out text. With 10 passwords, 6 checked and 1 failed,
  // the failure is reported; 7 checked and none failed gives "7 of 10".
  if (first_error) {
    report.error = std::move(first_error);
  } else if (dealt < report.total_count) {
    report.error = "HIBP check timed out after checking " + std::to_string(report.checked_count) + " of " +
                   std::to_string(report.total_count) + " unique passwords";
  }
  report.complete = report.failed_count == 0 && dealt >= report.total_count;
  return report;
}

}  // namespace vault_core::audit
