// The per-vault settings commands and save_relay_url through the real dispatcher, on a real vault,
// with real relays on 127.0.0.1 (tests/fixtures/test_relay.hpp).
#include <gtest/gtest.h>

// Scripts name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cstdlib>
#include <regex>

#include "desktop/commands/settings.hpp"
#include "fixtures/test_relay.hpp"
#include "support/test_certs.hpp"
#include "tests/desktop/commands/vault_commands_fixture.hpp"

namespace vault_desktop::commands {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::VaultCommandsTest;
using vault_core::testing::TestRelay;

// The answer the passing cases script for /health; both fields must hold these exact values, as
// the table of bad answers below shows.
constexpr std::string_view kHealthy = R"({"status":"ok","protocol":"quillborn-relay-3"})";
// Ends inside the bracket: a test appends the rest of the code and the text, as in kHealth +
// "BAD_STATUS] relay /health ...".
const std::string kHealth = "serialization error: [RELAY_HEALTH_";
// Starts the refusals that come from the URL rules; a failure of the health request starts with
// "serialization error: " instead, so the prefix tells which step refused.
const std::string kRule = "invalid header: ";

class SettingsCommandsTest : public VaultCommandsTest {
 protected:
  // Clears the variable first, so a value inherited from the shell running the tests cannot change
  // which URLs are accepted.
  SettingsCommandsTest() {
    ::unsetenv("QUILLBORN_ALLOW_INSECURE_RELAY");
    // `vault_path_` already has its value here, since default member initialisers run before the
    // constructor body. The vault stays open, so each test starts unlocked.
    create(vault_path_);
  }
  // Parses the reply of a command that must succeed. A command with nothing to return answers JSON
  // null, which is why the setters are compared with nullptr.
  json value(std::string_view name, const json& args = json::object()) { return json::parse(ok(name, args)); }
  std::string vault_path_ = path("v");
};

TEST_F(SettingsCommandsTest, AFreshVaultAnswersDefaultsAndKeepsWhatIsSet) {
  // Read before anything has been set, so these are the answers for settings the vault does not
  // hold yet.
  const std::pair<std::string_view, json> fresh[] = {
      {"get_relay_url", ""}, {"get_p2p_enabled", false}, {"get_auto_relay_sync", false},
      {"get_auto_relay_sync_interval_secs", 60}};
  for (const auto& [cmd, expected] : fresh) EXPECT_EQ(value(cmd), expected) << cmd;

  // On comes first because off is the default: the second pass then shows that off can be stored
  // over on. Both switches end up off.
  for (bool on : {true, false}) {
    SCOPED_TRACE(on);
    EXPECT_EQ(value("set_p2p_enabled", {{"enabled", on}}), nullptr);
    EXPECT_EQ(value("set_auto_relay_sync", {{"enabled", on}}), nullptr);
    EXPECT_EQ(value("get_p2p_enabled"), on);
    EXPECT_EQ(value("get_auto_relay_sync"), on);
  }
  // The two switches are separate settings.
  ok("set_p2p_enabled", {{"enabled", true}});
  // The loop left this switch off, so it could be on here only if setting the other one had
  // written it too.
  EXPECT_EQ(value("get_auto_relay_sync"), false);

  EXPECT_EQ(value("get_vault_path"), vault_path_);
  const std::string id = value("get_device_id");
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"))) << id;
  // Keeps the slot locked until the test ends, so command calls belong above this line.
  auto holding = slot_.lock();
  EXPECT_EQ(id, holding.value().session()->vault.device_id().to_string());
}

TEST_F(SettingsCommandsTest, TheIntervalIsClampedAndBadNumbersStoreNothing) {
  // The stored range is 30 to 86400 seconds: 29 becomes 30, 61 stays, 86401 becomes 86400.
  // 4294967295, the largest 32-bit value, is still a valid argument and is clamped; one more is
  // among the refused values below.
  const std::pair<std::uint64_t, std::uint32_t> cases[] = {
      {5, 30}, {0, 30}, {29, 30}, {30, 30}, {61, 61}, {86400, 86400}, {86401, 86400}, {100000, 86400},
      {4294967295u, 86400}};
  for (const auto& [secs, stored] : cases) {
    SCOPED_TRACE(secs);
    EXPECT_EQ(value("set_auto_relay_sync_interval_secs", {{"secs", secs}}), nullptr);
    EXPECT_EQ(value("get_auto_relay_sync_interval_secs"), stored);
  }
  // 90 is neither the default nor either bound, so a refused value that was clamped or reset
  // anyway would show in the last check as 30, 60 or 86400.
  ok("set_auto_relay_sync_interval_secs", {{"secs", 90}});
  for (const json& bad : {json(-1), json(1.5), json(4294967296u), json("90"), json(nullptr)}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_TRUE(error("set_auto_relay_sync_interval_secs", {{"secs", bad}}).starts_with("invalid args `secs`"));
  }
  EXPECT_EQ(value("get_auto_relay_sync_interval_secs"), 90);
}

TEST_F(SettingsCommandsTest, LockedEveryCommandButGetSettingsIsRefused) {
  TestRelay relay;
  // save_relay_url stores a URL after a healthy answer, so the relay must be scripted before the
  // save.
  relay.script("GET", "/health", {.body = std::string(kHealthy)});
  ok("save_relay_url", {{"url", relay.url()}});
  const json constant = json::parse(R"({"relay_url":"","lock_timeout_secs":300})");
  EXPECT_EQ(value("get_settings"), constant);  // the stored URL does not show here

  ok("lock");
  // save_relay_url is left out because it asks the relay before it looks at the vault;
  // LockedTheRelayIsAskedFirst covers it.
  const std::pair<std::string_view, json> calls[] = {
      {"get_device_id", json::object()}, {"get_vault_path", json::object()},
      {"get_relay_url", json::object()}, {"get_p2p_enabled", json::object()},
      {"set_p2p_enabled", {{"enabled", true}}}, {"get_auto_relay_sync", json::object()},
      {"set_auto_relay_sync", {{"enabled", true}}}, {"get_auto_relay_sync_interval_secs", json::object()},
      {"set_auto_relay_sync_interval_secs", {{"secs", 40}}}};
  for (const auto& [cmd, args] : calls) EXPECT_EQ(error(cmd, args), "Vault is locked") << cmd;
  EXPECT_EQ(value("get_settings"), constant);
}

TEST_F(SettingsCommandsTest, AnIdleSessionStillAnswersButTheNextGuardedCommandLocks) {
  // One second past the 300 that get_settings reports as the lock timeout. The fake clock moves,
  // so the test does not wait.
  clock_.advance(301s);
  EXPECT_EQ(value("get_relay_url"), "");
  ok("set_p2p_enabled", {{"enabled", true}});
  // Neither restarted the idle clock.
  EXPECT_EQ(error("export_entries", {{"format", "generic_csv"}}), kAutoLocked);
  // The refused export really locked the vault: the same read answered a few lines above.
  EXPECT_EQ(error("get_relay_url"), "Vault is locked");
}

TEST_F(SettingsCommandsTest, EachHealthAnswerHasItsTextAndStoresNothing) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string expected;  // exact, or a prefix when it ends in ": "
  };
  // A row fails at one step and passes those before it: HTTP status, JSON, `status`, then
  // `protocol`. The 204 passes the first step and fails because its empty body is not JSON.
  const Case cases[] = {
      {"error status", 503, "maintenance", kHealth + "UNREACHABLE] relay /health http 503: maintenance"},
      {"no body", 204, "", kHealth + "INVALID_RESPONSE] relay /health must return JSON: "},
      {"not JSON", 200, "ok", kHealth + "INVALID_RESPONSE] relay /health must return JSON: "},
      {"no status", 200, R"({"protocol":"quillborn-relay-3"})",
       kHealth + "INVALID_RESPONSE] relay /health missing string field 'status'"},
      {"bad status", 200, R"({"status":"degraded","protocol":"quillborn-relay-3"})",
       kHealth + "BAD_STATUS] relay /health returned status 'degraded', expected 'ok'"},
      {"no protocol", 200, R"({"status":"ok"})",
       kHealth + "INVALID_RESPONSE] relay /health missing string field 'protocol'"},
      {"other protocol", 200, R"({"status":"ok","protocol":"quillborn-relay-2"})",
       kHealth + "PROTOCOL_MISMATCH] relay /health returned protocol 'quillborn-relay-2', expected "
                 "'quillborn-relay-3'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new relay for each case starts the request count at zero.
    TestRelay relay;
    relay.script("GET", "/health", {.status = c.status, .body = c.body});
    const std::string text = error("save_relay_url", {{"url", relay.url()}});
    // The JSON texts continue with detail that is not pinned here. The 503 text ends in its body,
    // "maintenance", and so is compared whole.
    if (c.expected.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(c.expected)) << text;
    } else {
      EXPECT_EQ(text, c.expected);
    }
    // One request means that a bad answer is not retried, not even a 503.
    EXPECT_EQ(relay.requests().size(), 1u);
    EXPECT_EQ(value("get_relay_url"), "");
  }
  std::string closed;
  {
    // Destroyed at the end of the block, which leaves a well-formed local URL with no relay behind
    // it.
    TestRelay gone;
    closed = gone.url();
  }
  EXPECT_TRUE(error("save_relay_url", {{"url", closed}})
                  .starts_with(kHealth + "UNREACHABLE] relay /health transport error: "));
  EXPECT_EQ(value("get_relay_url"), "");
}

TEST_F(SettingsCommandsTest, TheUrlRulesRefuseBeforeAnyRequest) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "relay URL cannot be empty"},
      {"  //  ", "relay URL cannot be empty"},
      {"https://", "relay URL must start with https:// (or localhost http:// for local dev)"},
      {"ftp://relay.example", "relay URL must start with https:// (or localhost http:// for local dev)"},
      {"https://@", "relay URL must include a valid host"},
      {"http://relay.example", "insecure relay URL rejected; use https:// (or localhost over http:// for local dev)"},
      {"http://127.evil.example", "insecure relay URL rejected; use https:// (or localhost over http:// for local dev)"},
  };
  for (const auto& [url, message] : cases) {
    SCOPED_TRACE(url);
    // The kRule prefix also shows that no request was tried, since a failed one would answer with
    // kHealth.
    EXPECT_EQ(error("save_relay_url", {{"url", url}}), kRule + message);
  }
  EXPECT_EQ(value("get_relay_url"), "");
}

TEST_F(SettingsCommandsTest, TheStoredUrlIsTheNormalisedOneAndTheLaterSaveWins) {
  TestRelay relay;
  relay.script("GET", "/health", {.body = std::string(kHealthy)});
  const std::string port = std::to_string(relay.port());
  // Loses the blanks at both ends and both trailing slashes, while the port stays.
  ok("save_relay_url", {{"url", "  http://127.0.0.1:" + port + "//  "}});
  EXPECT_EQ(value("get_relay_url"), "http://127.0.0.1:" + port);
  // Scheme matched in any case, stored as typed.
  ok("save_relay_url", {{"url", "HTTP://LocalHost:" + port + "/"}});
  EXPECT_EQ(value("get_relay_url"), "HTTP://LocalHost:" + port);
  // A refused URL leaves the stored one alone.
  EXPECT_TRUE(error("save_relay_url", {{"url", " "}}).starts_with(kRule));
  EXPECT_EQ(value("get_relay_url"), "HTTP://LocalHost:" + port);
  for (const auto& r : relay.requests()) {
    EXPECT_EQ(r.path, "/health");
    // The health request carries no credentials, even with a vault open.
    EXPECT_FALSE(r.has_header("Authorization"));
  }
}

TEST_F(SettingsCommandsTest, LockedTheRelayIsAskedFirst) {
  TestRelay healthy;
  healthy.script("GET", "/health", {.body = std::string(kHealthy)});
  TestRelay wrong;
  wrong.script("GET", "/health", {.body = R"({"status":"ok","protocol":"x"})"});
  ok("lock");
  EXPECT_EQ(error("save_relay_url", {{"url", healthy.url()}}), "Vault is locked");
  // The request went out although the vault was locked.
  EXPECT_EQ(healthy.requests().size(), 1u);
  // With both a bad relay and a locked vault, the relay's error is the one reported.
  EXPECT_TRUE(error("save_relay_url", {{"url", wrong.url()}}).starts_with(kHealth + "PROTOCOL_MISMATCH]"));
}

TEST(RelayUrlHealth, NeedsNoVaultAndGivesTheNormalisedUrl) {
  TestRelay relay;
  // The path in the URL is kept: " .../prefix/ " is trimmed to ".../prefix" and "/health" is added
  // to that.
  relay.script("GET", "/prefix/health", {.body = std::string(kHealthy)});
  auto r = validate_relay_url_health(" " + relay.url() + "/prefix/ ");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), relay.url() + "/prefix");
}

TEST(RelayUrlHealth, AnHttpsRelayRedirectingToHttpIsUnreachable) {
  ASSERT_EQ(::unsetenv("QUILLBORN_ALLOW_INSECURE_RELAY"), 0);
  vault_core::testing::TempDir dir{"qb-relay-tls"};
  vault_core::test::TestCa ca(dir.path());
  const auto cert = ca.issue("relay", "IP:127.0.0.1");
  vault_core::sync::RelayAgentOptions options;
  options.ca_file = ca.ca_file();
  options.request_timeout = 10s;

  TestRelay tls(cert.cert, cert.key);
  TestRelay plain;
  plain.script("GET", "/health", {.body = std::string(kHealthy)});
  tls.script("GET", "/health", {.body = std::string(kHealthy)});
  // Shows that the certificate and options work, so the failure below can come only from the
  // redirect.
  auto good = validate_relay_url_health(tls.url("https"), options);
  ASSERT_TRUE(good.ok()) << good.error();

  // The target would answer as healthy, so a client that followed the redirect would accept the
  // relay.
  tls.script("GET", "/health", {.redirect = plain.url() + "/health"});
  auto down = validate_relay_url_health(tls.url("https"), options);
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error(), kHealth + "UNREACHABLE] relay /health transport error: redirect from https to http refused");
  // The redirect was refused before anything was sent over plain http.
  EXPECT_TRUE(plain.requests().empty());
}

}  // namespace
}  // namespace vault_desktop::commands
