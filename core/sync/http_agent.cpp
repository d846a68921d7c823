/*
 * Runs one HTTP call as a loop of hops, each with its own Transfer (a curl handle plus what its
 * callbacks collect) and its own header list. While curl_easy_perform runs, the header callback
 * records status and Location, and the body callback then picks its size limit from that status.
 * After a hop the loop either moves on to a checked redirect target or turns the Transfer into an
 * HttpOutcome. One deadline, taken before the first hop, covers the whole loop.
 */
#include "core/sync/http_agent.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <mutex>

#include "core/codec/utf8.hpp"
#include "core/sync/client.hpp"

namespace vault_core::sync {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Concurrent callers wait in call_once until the first has initialised libcurl, so agents can be
// constructed from several threads.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl takes a timeout of 0 as "use the default" or "no limit", so the result is at least 1.
// The upper clamp matters where long has 32 bits: anything above 2,147,483,647 ms becomes that
// value.
long to_curl_ms(std::chrono::milliseconds d) {
  const auto ms = std::max<std::int64_t>(d.count(), 1);
  return ms > LONG_MAX ? LONG_MAX : static_cast<long>(ms);
}

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<Origin> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
      out = Origin{lower_ascii(scheme), lower_ascii(host), port};
    // After a failed or skipped getter the pointer is still null, which curl_free accepts, so
    // these calls cover every path.
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

// The absolute URL of a Location value (which may be relative) seen at `base`.
std::optional<std::string> resolve(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<std::string> out;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
    char* full = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) out = std::string(full);
    curl_free(full);
  }
  curl_url_cleanup(u);
  return out;
}

bool starts_with_https(std::string_view url) {
  return url.size() >= 8 && lower_ascii(std::string(url.substr(0, 8))) == "https://";
}

// Frees a header list after wiping every line: the Authorization line carries the token.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() {
    for (curl_slist* p = list; p; p = p->next)
      if (p->data) platform::secure_wipe(p->data, std::strlen(p->data));
    curl_slist_free_all(list);
  }
  bool append(const char* line) {
    // curl_slist_append copies the line, so the caller may wipe its own buffer afterwards. On
    // failure it returns null and leaves the old list intact; storing that null would lose the
    // lines that the destructor has to wipe and free.
    curl_slist* next = curl_slist_append(list, line);
    if (!next) return false;
    list = next;
    return true;
  }
};

// What one hop collects. libcurl holds pointers to this object and to its error buffer, so it must
// stay at one address while the transfer runs.
struct Transfer {
  CURL* handle = nullptr;
  long status = 0;
  // Set once the header block of a non-1xx answer has ended; perform relies on `status` only when
  // this is true.
  bool final_headers = false;
  bool over_limit = false;
  bool sized = false;  // the announced length was looked at
  std::size_t success_limit = 0;
  std::size_t error_limit = 0;
  std::string body;
  std::string location;  // of the current answer
  std::array<char, CURL_ERROR_SIZE> error{};

  ~Transfer() {
    if (handle) curl_easy_cleanup(handle);
  }

  // libcurl calls this once per header line, and any return value other than n aborts the
  // transfer.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.size() > 9 && lower_ascii(std::string(line.substr(0, 9))) == "location:") {
      line.remove_prefix(9);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
      self->location = std::string(line);
      return n;
    }
    if (line.rfind("HTTP/", 0) == 0) self->location.clear();  // a new answer (after a 1xx)
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(self->handle, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) {  // a 1xx answer is followed by the real one
        self->status = code;
        self->final_headers = true;
        // The abort makes curl_easy_perform return an error, which is why perform looks at the
        // status before the return code.
        if (code >= 300 && code < 400) return 0;  // the body of a redirect is never read
      }
    }
    return n;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    const std::size_t limit = self->status >= 400 ? self->error_limit : self->success_limit;
    if (!self->sized) {
      // An announced length past the limit is refused before any of the body is kept; one within
      // it is held at its size rather than grown by doubling.
      self->sized = true;
      curl_off_t announced = -1;
      // The length is -1 when the server announced none, as with chunked encoding; the check on
      // each chunk below then does all the limiting.
      if (curl_easy_getinfo(self->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced > 0) {
        if (static_cast<std::uint64_t>(announced) > limit) {
          self->over_limit = true;
          return 0;
        }
        self->body.reserve(static_cast<std::size_t>(announced));
      }
    }
    // Compares the chunk with the room left, which avoids an overflowing sum. With a limit of 10
    // and 8 bytes held, a chunk of 2 fits and one of 3 is refused.
    if (n > limit - std::min(limit, self->body.size())) {
      self->over_limit = true;
      return 0;
    }
    self->body.append(data, n);
    return n;
  }
};

HttpOutcome transport(std::string description) {
  HttpOutcome o;
  o.kind = HttpOutcome::Kind::Transport;
  o.description = std::move(description);
  return o;
}

}  // namespace

RelayHttpAgent::RelayHttpAgent(RelayAgentOptions options) : options_(std::move(options)) { global_init(); }

HttpOutcome RelayHttpAgent::perform(const HttpRequest& request) const {
  const auto deadline = SteadyClock::now() + options_.request_timeout;
  // Later hops are compared with this origin, not with the previous hop, so in a chain A, B, A the
  // token goes out on the first and third requests.
  const std::optional<Origin> first_origin = origin_of(request.url);
  if (!first_origin) return transport("invalid URL");

  std::string url = request.url;
  bool post = request.method == "POST";
  bool send_body = post;
  // Stays true once set, so a chain from http to https cannot drop back to http later.
  bool seen_https = starts_with_https(url);

  for (int hop = 0;; ++hop) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0)
      return transport("whole-request time limit of " + std::to_string(options_.request_timeout.count()) +
                       " ms reached");

    Transfer t;
    t.success_limit = request.success_body_limit;
    t.error_limit = options_.body_limit;
    t.handle = curl_easy_init();
    if (!t.handle) return transport("could not create an HTTP client");
    CURL* h = t.handle;

    HeaderList headers;
    // A header name with nothing after the colon makes libcurl leave out the header it would
    // otherwise add.
    bool ok = headers.append("Expect:");
    for (const auto& [name, value] : request.headers) {
      const std::string line = name + ": " + value;
      ok = ok && headers.append(line.c_str());
    }
    const std::optional<Origin> here = origin_of(url);
    if (request.bearer_token && here && *here == *first_origin) {
      constexpr std::string_view kPrefix = "Authorization: Bearer ";
      // Sized in advance for prefix, token and closing zero byte (22 + 43 + 1 = 66 for a 43-byte
      // token), so no reallocation leaves an unwiped copy of the token behind.
      std::vector<char> line(kPrefix.size() + request.bearer_token->size() + 1, '\0');
      std::memcpy(line.data(), kPrefix.data(), kPrefix.size());
      std::memcpy(line.data() + kPrefix.size(), request.bearer_token->data(), request.bearer_token->size());
      ok = ok && headers.append(line.data());
      platform::secure_wipe(line.data(), line.size());
    }

    // Redirects are left to this loop. The connect timeout is cut to the time left: with 10 s
    // allowed for connecting and 4 s remaining, both limits are 4 s. NOSIGNAL keeps libcurl from
    // using signals for timeouts, which would disturb other threads.
    ok = ok && curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_PROXY, "") == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, to_curl_ms(std::min(options_.connect_timeout, left))) ==
             CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, to_curl_ms(left)) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.error.data()) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::on_header) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_HEADERDATA, &t) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_body) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list) == CURLE_OK;
    if (ok && options_.ca_file) ok = curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file->c_str()) == CURLE_OK;
    if (ok && post) {
      // libcurl does not copy POSTFIELDS, so the view must stay valid until the transfer ends. The
      // explicit size lets a body contain zero bytes.
      const std::string_view body = send_body && request.body ? *request.body : std::string_view{};
      ok = curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK &&
           curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) == CURLE_OK &&
           curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK;
    } else if (ok) {
      ok = curl_easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    }
    if (!ok) return transport("could not configure the HTTP client");

    const CURLcode rc = curl_easy_perform(h);

    if (t.final_headers && t.status >= 300 && t.status < 400) {
      if (!t.location.empty()) {
        // `hop` equals the number of redirects already followed: with a maximum of 5, at most six
        // requests are sent.
        if (hop >= options_.max_redirects)
          return transport("maximum (" + std::to_string(options_.max_redirects) + ") redirects followed");
        const std::optional<std::string> resolved = resolve(url, t.location);
        if (!resolved) return transport("redirect refused: invalid URL");
        const std::string& target = *resolved;
        if (seen_https && !starts_with_https(target)) return transport("redirect from https to http refused");
        // Just the verdict is used; the next hop requests the target as resolved, not the
        // normalised form.
        if (auto rules = normalize_relay_base_url(target); !rules)
          return transport("redirect refused: " + rules.error().text());
        if (!origin_of(target)) return transport("redirect refused: invalid URL");
        seen_https = seen_https || starts_with_https(target);
        // 303 turns into a GET, as do 301 and 302 after a POST. Other codes, such as 307 and 308,
        // keep method and body.
        if (t.status == 303 || ((t.status == 301 || t.status == 302) && post)) {
          post = false;
          send_body = false;
        }
        url = target;
        continue;
      }
      // A 3xx without a target is a final answer without a body.
      HttpOutcome o;
      o.kind = HttpOutcome::Kind::Success;
      o.status = t.status;
      return o;
    }

    if (t.final_headers && t.status >= 400) {
      HttpOutcome o;
      o.kind = HttpOutcome::Kind::ErrorStatus;
      o.status = t.status;
      // An error body that broke off, ran past the limit or is not UTF-8 counts as unreadable.
      if (rc == CURLE_OK && !t.over_limit && codec::is_valid_utf8(t.body)) o.body = std::move(t.body);
      return o;
    }
    // Has to come before the check of rc: stopping an oversized body makes libcurl report a write
    // error, which would otherwise be returned as a transport failure.
    if (t.final_headers && t.over_limit) {
      HttpOutcome o;
      o.kind = HttpOutcome::Kind::BodyTooLarge;
      o.status = t.status;
      return o;
    }
    // A body that broke off midway also ends here, and its partial content is dropped. libcurl's
    // error buffer is more specific than the generic text but may be empty.
    if (rc != CURLE_OK) return transport(t.error[0] != '\0' ? std::string(t.error.data()) : curl_easy_strerror(rc));
    HttpOutcome o;
    o.kind = HttpOutcome::Kind::Success;
    o.status = t.status;
    o.body = std::move(t.body);
    return o;
  }
}

}  // namespace vault_core::sync
