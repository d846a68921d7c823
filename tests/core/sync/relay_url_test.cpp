/*
 * Checks how relay URLs are normalized, which hosts may use plain http, and how a host is pulled
 * out of the text after the scheme. A table drives the normalizer with an input and a setting of
 * the override variable per row, expecting either the cleaned URL or one exact error. The variable
 * is process-wide state, so each change goes through a scope guard that puts the previous value
 * back. The last test nests two guards to show that the setting is read again on each call.
 */
#include "core/sync/client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace vault_core::sync {
namespace {

// Sets (or unsets) the override variable for one scope and restores it after.
class EnvOverride {
 public:
  explicit EnvOverride(const std::optional<std::string>& value) {
    // Copies the old value before apply runs, because setenv or unsetenv may invalidate the
    // pointer that getenv returned.
    if (const char* old = std::getenv(kAllowInsecureRelayEnv)) saved_ = old;
    apply(value);
  }
  ~EnvOverride() { apply(saved_); }
  // A copy would restore the variable a second time, possibly after another guard had changed it.
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  static void apply(const std::optional<std::string>& v) {
    if (v) {
      // The final 1 replaces an existing value. An empty string still sets the variable, which
      // differs from unsetting it.
      setenv(kAllowInsecureRelayEnv, v->c_str(), 1);
    } else {
      unsetenv(kAllowInsecureRelayEnv);
    }
  }
  // Empty when the variable was not set on entry, so the destructor unsets it again.
  std::optional<std::string> saved_;
};

// These are compared in full with the returned text, so rewording a message in the normalizer
// means changing it here too.
constexpr const char* kEmpty = "relay URL cannot be empty";
constexpr const char* kNoHost = "relay URL must include a valid host";
constexpr const char* kInsecure = "insecure relay URL rejected; use https:// (or localhost over http:// for local dev)";
constexpr const char* kScheme = "relay URL must start with https:// (or localhost http:// for local dev)";

TEST(RelayUrl, NormalizationTable) {
  struct Case {
    std::string input;
    std::optional<std::string> env;  // none: variable unset
    std::string ok;                  // expected result when error is null
    // Null marks a row that must succeed; otherwise ok is not looked at.
    const char* error;
  };
  const std::optional<std::string> unset;
  const Case cases[] = {
      // Trimming, trailing slashes, case kept as typed.
      {"  https://Relay.Example.COM/  ", unset, "https://Relay.Example.COM", nullptr},
      {"\xE3\x80\x80https://a.example\xC2\xA0\n", unset, "https://a.example", nullptr},  // U+3000, U+00A0
      {"\xE2\x80\xA8https://a.example/\xE2\x80\x89", unset, "https://a.example", nullptr},  // U+2028, U+2009
      {"HTTPS://relay.example", unset, "HTTPS://relay.example", nullptr},
      {"https://relay.example/prefix/", unset, "https://relay.example/prefix", nullptr},
      {"https://relay.example///", unset, "https://relay.example", nullptr},
      {"https://u:p@relay.example:8443/x?y#z", unset, "https://u:p@relay.example:8443/x?y#z", nullptr},
      {"https://any_thing!", unset, "https://any_thing!", nullptr},
      {"https://\xE2\x80\x8Bzero-width", unset, "https://\xE2\x80\x8Bzero-width", nullptr},  // U+200B is not White_Space
      // Empty.
      {"", unset, "", kEmpty},
      {" \t\n\xE3\x80\x80", unset, "", kEmpty},
      {"///", unset, "", kEmpty},
      {" / / ", unset, "", kScheme},  // inner blank stays: "/ " is not empty
      // A bare scheme loses its slashes first.
      {"https://", unset, "", kScheme},
      {"http://", unset, "", kScheme},
      {"HTTPS:///", unset, "", kScheme},
      // No host.
      {"https://@", unset, "", kNoHost},
      {"https://:443", unset, "", kNoHost},
      {"https://[]", unset, "", kNoHost},
      {"https://[ ]:1", unset, "", kNoHost},
      {"https://[::1", unset, "", kNoHost},
      {"https://user@:443/x", unset, "", kNoHost},
      {"https://?q=1", unset, "", kNoHost},
      {"https:// /x", unset, "", kNoHost},
      {"http://@", "1", "", kNoHost},
      {"http://:8080", "1", "", kNoHost},
      {"http://::1", unset, "", kNoHost},  // unbracketed IPv6: the text before ":" is empty
      // Other schemes.
      {"ftp://relay.example", unset, "", kScheme},
      {"relay.example", unset, "", kScheme},
      {"https:/relay.example", unset, "", kScheme},
      {"wss://relay.example", "1", "", kScheme},
      // Loopback over http needs no override.
      {"http://localhost", unset, "http://localhost", nullptr},
      {"HtTp://LocalHost:8080/", unset, "HtTp://LocalHost:8080", nullptr},
      {"http://127.0.0.1:8080", unset, "http://127.0.0.1:8080", nullptr},
      {"http://127.255.255.255/p", unset, "http://127.255.255.255/p", nullptr},
      {"http://[::1]:8080", unset, "http://[::1]:8080", nullptr},
      {"http://[0:0:0:0:0:0:0:1]", unset, "http://[0:0:0:0:0:0:0:1]", nullptr},
      {"http://user:pw@127.0.0.1:9/x", unset, "http://user:pw@127.0.0.1:9/x", nullptr},
      {"http://a@b@localhost", unset, "http://a@b@localhost", nullptr},
      // Not loopback: names and malformed addresses that merely start with "127.".
      {"http://127.example.com", unset, "", kInsecure},
      {"http://127.0.0.1.example", unset, "", kInsecure},
      {"http://127.0.0.01", unset, "", kInsecure},
      {"http://127.0.0.256", unset, "", kInsecure},
      {"http://127.1", unset, "", kInsecure},
      {"http://127.0.0.", unset, "", kInsecure},
      {"http://128.0.0.1", unset, "", kInsecure},
      {"http://0:0:0:0:0:0:0:1", unset, "", kInsecure},  // host "0"
      {"http://localhost.evil.example", unset, "", kInsecure},
      {"http://localhost@evil.example", unset, "", kInsecure},
      {"http://evil.example#@localhost", unset, "", kInsecure},
      {"http://evil.example?@127.0.0.1", unset, "", kInsecure},
      // The override, read at every call.
      {"http://relay.example", unset, "", kInsecure},
      {"http://relay.example/", "1", "http://relay.example", nullptr},
      {"http://relay.example", "on", "http://relay.example", nullptr},
      {"http://relay.example", "YES", "http://relay.example", nullptr},
      {"http://relay.example", " True\t", "http://relay.example", nullptr},
      {"http://relay.example", "\xC2\xA0on\n", "http://relay.example", nullptr},
      {"http://relay.example", "0", "", kInsecure},
      {"http://relay.example", "false", "", kInsecure},
      {"http://relay.example", "y", "", kInsecure},
      {"http://relay.example", "", "", kInsecure},
      {"http://relay.example", "yes please", "", kInsecure},
      {"http://relay.example", "yes\xFF", "", kInsecure},  // not valid text
  };
  for (const auto& c : cases) {
    // Must precede the call, which reads the variable. It is destroyed at the end of each pass, so
    // no row sees the setting of another.
    EnvOverride env(c.env);
    auto r = normalize_relay_base_url(c.input);
    // Tags failures below with the row, since every row shares the same assertions.
    SCOPED_TRACE("input [" + c.input + "] env [" + c.env.value_or("<unset>") + "]");
    if (c.error) {
      // Fatal on purpose: r.error() is meaningful only for a failed result. It returns from the
      // whole test, skipping later rows, though the guard still restores the variable.
      ASSERT_FALSE(r.ok()) << *r;
      // All four messages share this kind, so only the text check tells them apart.
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidHeader);
      EXPECT_EQ(r.error().text(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.ok);
    }
  }
}

// Input starts after the scheme. In the first case the path, "User@" and ":443" drop away and the
// rest is lower-cased, unlike the normalizer, which keeps case. Brackets are removed, and blanks
// are trimmed both outside and inside them. Where no host remains, the result is nullopt rather
// than an empty string.
TEST(RelayUrl, ExtractHost) {
  EXPECT_EQ(extract_relay_host("User@Relay.Example:443/x"), "relay.example");
  EXPECT_EQ(extract_relay_host("a:b@[FE80::1]:8080/p"), "fe80::1");
  EXPECT_EQ(extract_relay_host(" [ ::1 ] "), "::1");
  EXPECT_EQ(extract_relay_host("[::1]x"), "::1");  // what follows "]" is ignored
  EXPECT_EQ(extract_relay_host("host#frag/x"), "host");
  EXPECT_EQ(extract_relay_host("R\xC3\x89LAY"), "r\xC3\x89lay");  // ASCII letters only
  EXPECT_EQ(extract_relay_host(""), std::nullopt);
  EXPECT_EQ(extract_relay_host("/x"), std::nullopt);
  EXPECT_EQ(extract_relay_host("u@"), std::nullopt);
}

TEST(RelayUrl, OverrideChangesTakeEffectWithoutRestart) {
  EnvOverride on(std::string("1"));
  EXPECT_TRUE(normalize_relay_base_url("http://relay.example").ok());
  {
    // Saves "1" from the outer guard, so leaving this block brings back "1", not the state before
    // the test.
    EnvOverride off(std::nullopt);
    EXPECT_FALSE(normalize_relay_base_url("http://relay.example").ok());
  }
  // Succeeds only if the inner guard restored the value and the refusal above was not remembered.
  EXPECT_TRUE(normalize_relay_base_url("http://relay.example").ok());
}

}  // namespace
}  // namespace vault_core::sync
