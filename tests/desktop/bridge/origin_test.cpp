/*
 * Pins how free text becomes a web origin and how a saved entry is compared with a page's host.
 * One table pairs an input with the origin wanted from normalize_origin, the other an entry, a
 * page host and an optional page scheme with the answer wanted from entry_matches_hostname.
 * Between them a short test covers the host alone. Both loops put the row's text in a trace, so a
 * failure names the row it came from.
 */
#include "desktop/bridge/origin.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vault_desktop::commands::native_messaging {
namespace {

// Expected values were computed once with Node's WHATWG URL (new URL(text), else new URL("https://" + text)).
struct OriginCase {
  const char* input;
  const char* origin;  // nullptr: nothing
};
constexpr OriginCase kOrigins[] = {
    {"https://Example.COM/login?next=1#top", "https://example.com"},
    {"  https://example.com/  ", "https://example.com"},
    {"example.com/login", "https://example.com"},
    {"localhost", "https://localhost"},
    {"http://example.com:80/", "http://example.com"},
    {"https://example.com:443", "https://example.com"},
    {"https://example.com:8443/x", "https://example.com:8443"},
    {"http://example.com:443", "http://example.com:443"},
    {"https://user:pw@example.com/", "https://example.com"},
    {"http://[::1]:3000/", "http://[::1]:3000"},
    {"http://0x7f.1/", "http://127.0.0.1"},
    {"https://B\xC3\xBC" "cher.example/", "https://xn--bcher-kva.example"},
    {"ftp://example.com", nullptr},
    {"file:///tmp/x", nullptr},
    {"about:blank", nullptr},
    {"chrome-extension://abc/", nullptr},
    {"localhost:3000", nullptr},
    {"example.com:8443", nullptr},
    {"", nullptr},
    {"   ", nullptr},
    {"exa mple.com", nullptr},
    {"http://[0:0:0:0:0:ffff:7f00:1]/", "http://[::ffff:7f00:1]"},
    {"http://1.2.3.4.5/", "https://http"},
    {"http://256.1/", "https://http"},
    {"https://xn--bcher-kva.example", "https://xn--bcher-kva.example"},
    {"http:\\\\example.com\\a", "http://example.com"},
    {"HTTP://EXAMPLE.com:0080", "http://example.com"},
};

TEST(OriginTest, NormalizesLikeTheWhatwgParser) {
  for (const OriginCase& c : kOrigins) {
    SCOPED_TRACE(c.input);
    const auto got = normalize_origin(c.input);
    if (c.origin == nullptr) {
      EXPECT_EQ(got, std::nullopt);
    } else {
      // Wrapped in an optional so that a missing result fails the comparison instead of being
      // dereferenced.
      EXPECT_EQ(got, std::optional<std::string>(c.origin));
    }
  }
}

TEST(OriginTest, HostnameDropsThePort) {
  // The host comes back in lower case, and an IPv6 host keeps its brackets.
  EXPECT_EQ(extract_hostname("https://Login.Example.com:8443/path"), "login.example.com");
  EXPECT_EQ(extract_hostname("http://[::1]:3000/"), "[::1]");
  EXPECT_EQ(extract_hostname("mailto:someone"), std::nullopt);
}

struct MatchCase {
  const char* entry;
  const char* page;
  // Left empty, the scheme plays no part: the same https entry matches with {} and fails with
  // "http".
  std::optional<std::string_view> scheme;
  bool match;
};

TEST(OriginTest, EntryMatchesItsHostAndSubdomainsOnly) {
  const MatchCase cases[] = {
      {"https://example.com", "example.com", {}, true},
      {"https://example.com/login", "accounts.example.com", {}, true},
      {"example.com", "a.b.example.com", {}, true},
      {"http://example.com:8080", "example.com", {}, true},
      {"https://example.com", "  Example.COM ", {}, true},
      {"https://login.example.com", "example.com", {}, false},
      {"https://www.example.com", "example.com", {}, false},
      {"https://example.com", "www.example.com", {}, true},
      {"https://example.com", "notexample.com", {}, false},
      {"https://example.com", "example.com.evil.test", {}, false},
      {"", "example.com", {}, false},
      {"my bank", "example.com", {}, false},
      {"https://example.com", "", {}, false},
      {"https://192.168.1.10/", "192.168.1.10", {}, true},
      // A public suffix is nobody's parent domain.
      {"https://com", "example.com", {}, false},
      {"https://co.uk", "bank.co.uk", {}, false},
      {"https://co.uk", "co.uk", {}, true},
      // An https entry is not offered to an http page; a schemeless one is.
      {"https://example.com", "example.com", "http", false},
      {"example.com", "example.com", "http", true},
      {"http://example.com", "example.com", "https", true},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " | " + c.page);
    EXPECT_EQ(entry_matches_hostname(c.entry, c.page, c.scheme), c.match);
  }
}

}  // namespace
}  // namespace vault_desktop::commands::native_messaging
