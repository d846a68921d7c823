#include "core/tools/breach.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "support/range_server.hpp"
#include "support/temp_dir.hpp"

namespace vault_core::audit {
namespace {

using namespace std::chrono_literals;
using testing::RangeServer;

std::string sha1_upper(std::string_view s) {
  unsigned char d[20];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_sha1(), nullptr);
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : d) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}
std::string prefix_of(std::string_view pw) { return sha1_upper(pw).substr(0, 5); }
std::string suffix_of(std::string_view pw) { return sha1_upper(pw).substr(5); }

BreachItem item(std::uint8_t n, std::optional<std::string_view> pw) {
  codec::Uuid id{};
  id.bytes[15] = n;
  return {id, "entry " + std::to_string(n), pw};
}

BreachCheckOptions options_for(const RangeServer& server) {
  BreachCheckOptions o;
  o.base_url = server.url();
  o.total_timeout = 60s;
  o.connect_timeout = 2s;
  o.request_timeout = 5s;
  return o;
}

BreachCheckReport run(std::span<const BreachItem> items, const BreachCheckOptions& o) {
  auto r = check_hibp_batch_bounded(items, o);
  if (!r.ok()) throw std::runtime_error(r.error());
  return std::move(r).value();
}

TEST(BreachParse, RangeAnswers) {
  const std::string suffix = suffix_of("hunter2");
  std::string lower = suffix;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Case {
    std::string body;
    std::optional<std::uint64_t> count;
    const char* error;
  };
  const Case cases[] = {
      {"0000000000000000000000000000000000A:3\n" + suffix + ":17\n", 17, nullptr},
      {lower + ":5\r\n", 5, nullptr},
      {"  " + suffix + " \t:  9 \r\nX:1", 9, nullptr},
      {"no colon here\n" + suffix + ":+4", 4, nullptr},
      {suffix + ":2\n" + suffix + ":3\n", 2, nullptr},  // the first matching line decides
      {suffix.substr(1) + ":2\n" + suffix + "0:3\n", 0, nullptr},  // a suffix of another length
      {"", 0, nullptr},
      {suffix + ":18446744073709551615", 18446744073709551615ULL, nullptr},
      {suffix + ":", std::nullopt, "parse count: cannot parse integer from empty string"},
      {suffix + ":  \r\n", std::nullopt, "parse count: cannot parse integer from empty string"},
      {suffix + ":-1", std::nullopt, "parse count: invalid digit found in string"},
      {suffix + ":+", std::nullopt, "parse count: invalid digit found in string"},
      {suffix + ":1 2", std::nullopt, "parse count: invalid digit found in string"},
      {suffix + ":18446744073709551616", std::nullopt, "parse count: number too large to fit in target type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = parse_range_count(c.body, suffix);
    if (c.count) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, *c.count);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(BreachBatch, SharedPasswordsAreAskedOnceAndReportedTogetherInInputOrder) {
  RangeServer server;
  server.answer(prefix_of("hunter2"), {"ABCDE:1\r\n" + suffix_of("hunter2") + ":42\r\n"});
  std::vector<BreachItem> items;
  for (std::uint8_t i = 1; i <= 5; ++i) items.push_back(item(i, "hunter2"));
  items.push_back(item(6, "unlisted-password"));
  items.push_back(item(7, std::nullopt));
  items.push_back(item(8, ""));  // empty is asked like any other

  const BreachCheckReport r = run(items, options_for(server));
  EXPECT_EQ(server.requests(), 3);
  ASSERT_EQ(r.breached.size(), 5u);
  for (std::uint8_t i = 0; i < 5; ++i) {
    EXPECT_EQ(r.breached[i].id, items[i].id);
    EXPECT_EQ(r.breached[i].title, items[i].title);
    EXPECT_EQ(r.breached[i].breach_count, 42u);
  }
  EXPECT_EQ(r.checked_count, 3u);
  EXPECT_EQ(r.failed_count, 0u);
  EXPECT_EQ(r.total_count, 3u);
  EXPECT_TRUE(r.complete);
  EXPECT_FALSE(r.error);
}

TEST(BreachBatch, AFailedLookupIsCountedAndItsTextKept) {
  struct Case {
    RangeServer::Answer answer;
    std::string error_start;
    std::chrono::milliseconds request_timeout = 10s;
  };
  const Case cases[] = {
      {{"", 404}, "HIBP request failed: HTTP status 404"},
      {{"", 429}, "HIBP request failed: HTTP status 429"},
      {{"", 503}, "HIBP request failed: HTTP status 503"},
      {{"", 301}, "HIBP request failed: HTTP status 301"},  // redirects are not followed
      {{suffix_of("bad") + ":-3\n"}, "parse count: invalid digit found in string"},
      {{std::string(kMaxRangeBodyBytes + 1, 'A')}, "HIBP read failed: response body exceeds 10485760 bytes"},
      {{"\xFF\xFE:1\n"}, "HIBP read failed: response body is not valid UTF-8"},
      // Never answered within the request timeout, which leaves a loaded machine time for the other.
      {{"", 200, 0ms, true}, "HIBP request failed: ", 3s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error_start);
    RangeServer server;
    server.answer(prefix_of("bad"), c.answer);
    server.answer(prefix_of("good"), {suffix_of("good") + ":7\n"});
    const std::vector<BreachItem> items = {item(1, "bad"), item(2, "good")};
    BreachCheckOptions o = options_for(server);
    o.request_timeout = c.request_timeout;
    const BreachCheckReport r = run(items, o);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->rfind(c.error_start, 0), 0u) << *r.error;
    EXPECT_EQ(r.checked_count, 1u);
    EXPECT_EQ(r.failed_count, 1u);
    EXPECT_EQ(r.total_count, 2u);
    EXPECT_FALSE(r.complete);
    ASSERT_EQ(r.breached.size(), 1u);
    EXPECT_EQ(r.breached[0].breach_count, 7u);
  }
}

TEST(BreachBatch, BudgetsAndWorkers) {
  RangeServer server;
  server.set_default_delay(60ms);
  std::vector<std::string> passwords;
  for (int i = 0; i < 12; ++i) passwords.push_back("distinct-" + std::to_string(i));
  std::vector<BreachItem> items;
  for (std::size_t i = 0; i < passwords.size(); ++i) items.push_back(item(static_cast<std::uint8_t>(i), passwords[i]));

  {
    SCOPED_TRACE("nothing to look up");
    const std::vector<BreachItem> none = {item(1, std::nullopt)};
    const BreachCheckReport r = run(none, options_for(server));
    EXPECT_TRUE(r.complete);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.total_count, 0u);
  }
  {
    SCOPED_TRACE("zero total timeout");
    BreachCheckOptions o = options_for(server);
    o.total_timeout = 0s;
    const BreachCheckReport r = run(items, o);
    EXPECT_EQ(r.error, "HIBP check timed out before starting");
    EXPECT_EQ(r.total_count, 12u);
    EXPECT_FALSE(r.complete);
  }
  {
    SCOPED_TRACE("total shorter than one request timeout");
    BreachCheckOptions o = options_for(server);
    o.total_timeout = 1s;
    o.request_timeout = 2s;
    const BreachCheckReport r = run(items, o);
    EXPECT_EQ(r.error, "HIBP check timed out after checking 0 of 12 unique passwords");
    EXPECT_EQ(r.checked_count + r.failed_count, 0u);
  }
  EXPECT_EQ(server.requests(), 0);
  {
    SCOPED_TRACE("max_workers 0 is one worker");
    BreachCheckOptions o = options_for(server);
    o.max_workers = 0;
    const BreachCheckReport r = run(std::span(items).first(4), o);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(server.peak_in_flight(), 1);
  }
  {
    SCOPED_TRACE("a zero request timeout is 1 ms");
    BreachCheckOptions o = options_for(server);
    o.request_timeout = 0s;
    const BreachCheckReport r = run(std::span(items).first(2), o);
    EXPECT_EQ(r.failed_count, 2u);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->rfind("HIBP request failed: ", 0), 0u) << *r.error;
  }
  {
    SCOPED_TRACE("four workers");
    // Answers held until two are in flight at once, however late the workers start.
    RangeServer fresh;
    fresh.hold();
    BreachCheckOptions o = options_for(fresh);
    o.max_workers = 4;
    auto running = std::async(std::launch::async, [&] { return run(items, o); });
    EXPECT_TRUE(vault_core::testing::wait_until([&] { return fresh.in_flight() >= 2; }));
    fresh.release();
    const BreachCheckReport r = running.get();
    EXPECT_TRUE(r.complete) << r.error.value_or("");
    EXPECT_EQ(r.checked_count, 12u);
    EXPECT_LE(fresh.peak_in_flight(), 4);
    EXPECT_GE(fresh.peak_in_flight(), 2);
  }
}

TEST(BreachBatch, BaseUrlRules) {
  const std::vector<BreachItem> items = {item(1, "x")};
  BreachCheckOptions o;
  o.total_timeout = 0s;  // nothing is asked even when the URL passes
  for (const char* refused : {"http://example.com", "http://10.0.0.1:8080", "ftp://127.0.0.1", "https://", ""}) {
    SCOPED_TRACE(refused);
    o.base_url = refused;
    auto r = check_hibp_batch_bounded(items, o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("HIBP base URL rejected: ", 0), 0u);
  }
  for (const char* allowed : {"https://api.pwnedpasswords.com", "http://127.0.0.1:1/", "http://localhost:8080",
                              "http://[::1]:9"}) {
    SCOPED_TRACE(allowed);
    o.base_url = allowed;
    EXPECT_TRUE(check_hibp_batch_bounded(items, o).ok());
  }
  EXPECT_EQ(*normalize_range_base_url("https://h.example//"), "https://h.example");
}

// A certificate made now for 127.0.0.1, given to the client as its only trust anchor.
TEST(BreachBatch, TlsWithATestCertificateAsTheCaFile) {
  testing::TempDir dir("qb-breach-tls");
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                          "-addext subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" + cert +
                          "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  RangeServer server(cert, key);
  server.answer(prefix_of("hunter2"), {suffix_of("hunter2") + ":3\n"});
  const std::vector<BreachItem> items = {item(1, "hunter2")};
  BreachCheckOptions o = options_for(server);
  o.base_url = server.url("https");
  o.ca_file = cert;
  const BreachCheckReport r = run(items, o);
  ASSERT_TRUE(r.complete) << r.error.value_or("");
  ASSERT_EQ(r.breached.size(), 1u);
  EXPECT_EQ(r.breached[0].breach_count, 3u);

  o.ca_file.reset();  // the system's anchors do not know this certificate
  const BreachCheckReport untrusted = run(items, o);
  ASSERT_TRUE(untrusted.error);
  EXPECT_EQ(untrusted.error->rfind("HIBP request failed: ", 0), 0u) << *untrusted.error;
}

}  // namespace
}  // namespace vault_core::audit
