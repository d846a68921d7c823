// Password audit, security checks, the agent audit log and agent approvals through the
// dispatcher, on real vaults; the breach service is a real HTTP server on 127.0.0.1.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <thread>

#include <openssl/sha.h>

#include "core/agent/approval.hpp"
#include "core/agent/audit_log.hpp"
#include "core/codec/hex.hpp"
#include "core/codec/text.hpp"
#include "desktop/commands/agent_audit.hpp"
#include "desktop/commands/audit.hpp"
#include "support/range_server.hpp"
#include "tests/desktop/commands/vault_commands_fixture.hpp"

namespace vault_desktop::commands {
namespace {

using namespace std::chrono_literals;
using vault_core::codec::Uuid;
using testing::VaultCommandsTest;

// The score is the share of entries with a password that are neither weak nor reused, rounded: one
// weak of 3 gives 66.7, so 67, and one of 8 gives 87.5, so 88. Entries without a password drop out
// of the base, and an empty base scores 100. Weak and reused are both subtracted, so four entries
// that are both would go below zero and are held at 0.
TEST(AuditScore, Table) {
  struct Case {
    std::uint64_t total, none, weak, reused;
    std::uint32_t score;
  } cases[] = {
      {0, 0, 0, 0, 100}, {3, 3, 0, 0, 100}, {3, 0, 1, 0, 67}, {4, 0, 4, 4, 0},
      {3, 1, 0, 0, 100}, {8, 0, 1, 0, 88},  {2, 0, 1, 0, 50}, {3, 0, 1, 2, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(audit_score(c.total, c.none, c.weak, c.reused), c.score) << c.total << c.none << c.weak << c.reused;
}

TEST(AlertWindow, LimitsAndSaturation) {
  // A null pointer means the argument was not given and selects the default. A zero is a given
  // value and is raised to the smallest one allowed.
  const std::uint64_t five = 5, zero = 0, huge = ~0ULL;
  auto t = alert_thresholds(10'000'000, nullptr, &five);
  EXPECT_EQ(t.scan_limit, 2'000u);
  EXPECT_EQ(t.max_alerts, 5u);
  // The default window of 24 h is 86,400,000 ms, more than the 10,000,000 ms on this clock, so the
  // start stays at 0 instead of wrapping to a huge number.
  EXPECT_EQ(t.since_ms, 0u);  // 24 h before a clock at 10,000 s
  t = alert_thresholds(100'000'000, &zero, &zero);
  // Zero hours counts as one hour, 3,600,000 ms, and in the same way a limit of zero counts as one
  // alert.
  EXPECT_EQ(t.since_ms, 100'000'000u - 3'600'000u);
  EXPECT_EQ(t.max_alerts, 1u);
  t = alert_thresholds(100'000'000, &huge, &huge);
  EXPECT_EQ(t.since_ms, 0u);
  // The scan limit grows with the number of alerts asked for; at the largest value it stays at the
  // maximum instead of overflowing to a small one.
  EXPECT_EQ(t.scan_limit, huge);
  t = alert_thresholds(100'000'000, nullptr, nullptr);
  EXPECT_EQ(t.max_alerts, 50u);
  EXPECT_EQ(t.scan_limit, 10'000u);
  EXPECT_EQ(hours_to_ms_ago(0, 10'000'000), 10'000'000u - 3'600'000u);
  EXPECT_EQ(hours_to_ms_ago(huge, 10'000'000), 0u);
}

// The range service is asked for the first five hex digits of this hash and answers with the
// remaining 35 in capitals, so the tests build their answers in the same form.
std::string sha1_hex_upper(const std::string& s) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  std::string h = vault_core::codec::hex_lower({d, sizeof d});
  for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return h;
}

class HealthTest : public VaultCommandsTest {
 protected:
  HealthTest() {
    create(path("v"));
    // The commands get a pointer, not a copy, so a test redirects its next breach check simply by
    // assigning base_url_.
    shared_.test_breach_base_url = &base_url_;
  }
  // Writes to the vault directly, not through the create command. With no password the field is
  // not stored at all, which the audit treats differently from a stored empty password.
  std::string add(const std::string& title, std::optional<std::string> password) {
    // Entries made within the same millisecond would have no defined order, and the audit lists
    // the newest first.
    clock_.set_wall_ms(clock_.wall_ms() + 1);  // a creation order of their own
    auto h = slot_.lock();
    const Uuid id = Uuid::new_v4();
    vault_core::FieldList f;
    f.emplace_back("title", vault_core::field_bytes(title));
    if (password) f.emplace_back("password", vault_core::field_bytes(*password));
    EXPECT_TRUE(h.value().session()->vault.create_entry_fields(id, f).ok());
    return id.to_string();
  }
  // The default address has no service behind it, so a test that forgets to set up its own server
  // gets failed lookups and sends nothing to an outside service.
  std::string base_url_ = "http://127.0.0.1:9";
};

TEST_F(HealthTest, AuditGradesReuseAndScore) {
  // An empty vault scores 100, and the lists are present but empty.
  EXPECT_EQ(ok("run_audit"),
            R"({"total_entries":0,"weak_count":0,"reused_count":0,"no_password_count":0,"score":100,"entries":[],"reused_groups":[]})");
  const std::string weak = add("Weak", "abc");
  const std::string strong = add("Strong", "c8#Lq!v2Zr@9wT$x");
  const std::string other = add("Other", "Yp4&nB7*kD1^sF6%");
  add("Notes only", std::nullopt);
  auto r = nlohmann::json::parse(ok("run_audit"));
  EXPECT_EQ(r["total_entries"], 4);
  EXPECT_EQ(r["no_password_count"], 1);
  EXPECT_EQ(r["weak_count"], 1);
  EXPECT_EQ(r["reused_count"], 0);
  // Of the four entries one has no password, which leaves three graded. One of those is weak, so
  // two thirds gives 67.
  EXPECT_EQ(r["score"], 67);
  // The entry without a password is counted but not listed. Newest first gives Other, Strong,
  // Weak, hence "Weak" at index 2.
  ASSERT_EQ(r["entries"].size(), 3u);
  EXPECT_EQ(r["entries"][2]["id"], weak);  // newest created first
  EXPECT_EQ(r["entries"][2]["strength"], "WEAK");
  EXPECT_EQ(r["entries"][1]["strength"], "STRONG");

  // Everything reused and weak: the score bottoms out at 0.
  add("Weak 2", "abc");
  add("Empty", "");
  add("Empty 2", "");
  r = nlohmann::json::parse(ok("run_audit"));
  // Seven entries now, six with a password. "abc" twice and the empty password twice make four
  // weak ones and four reused ones in two groups; 6 less 8 is below zero, so the score is 0.
  EXPECT_EQ(r["weak_count"], 4);  // an empty password is weak, not missing
  EXPECT_EQ(r["no_password_count"], 1);
  EXPECT_EQ(r["reused_count"], 4);
  EXPECT_EQ(r["reused_groups"].size(), 2u);
  EXPECT_EQ(r["score"], 0);
  ok("lock");
  EXPECT_EQ(error("run_audit"), "Vault is locked");
}

TEST_F(HealthTest, SecurityChecksStaleAndBreach) {
  const std::string listed = add("Listed", "hunter2hunter2");
  const std::string copy = add("Copy", "hunter2hunter2");
  add("Clean", "Yp4&nB7*kD1^sF6%");
  // Without includeBreach no lookup is made, and the check still counts as complete: the breach
  // counts are zero and the error is null.
  EXPECT_EQ(ok("run_security_checks", {{"thresholdDays", 90}}),
            R"({"breached_count":0,"stale_count":0,"breached":[],"stale":[],"breach_checked_count":0,"breach_failed_count":0,"breach_total_count":0,"breach_complete":true,"breach_error":null})");
  // A threshold of zero days makes even entries created moments ago stale, so the three are
  // counted.
  auto r = nlohmann::json::parse(ok("run_security_checks", {{"thresholdDays", 0}}));
  EXPECT_EQ(r["stale_count"], 3);
  r = nlohmann::json::parse(ok("run_security_checks", {{"thresholdDays", ~0ULL}}));  // saturates, never wraps
  EXPECT_EQ(r["stale_count"], 0);
  // A negative number is refused while the arguments are read. Comparing rfind(text, 0) with 0
  // tests for a prefix without searching the rest of the string.
  EXPECT_EQ(error("run_security_checks", {{"thresholdDays", -1}}).rfind("invalid args `thresholdDays`", 0), 0u);

  vault_core::testing::RangeServer server;
  const std::string h = sha1_hex_upper("hunter2hunter2");
  // The answer is registered under the five-digit prefix, and each of its lines holds a hash
  // suffix and a count. The second line belongs to another password and must not affect the
  // result.
  server.answer(h.substr(0, 5), {h.substr(5) + ":42\r\nFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF:1\r\n"});
  base_url_ = server.url();
  r = nlohmann::json::parse(ok("run_security_checks", {{"includeBreach", true}}));
  // Breached entries are counted one by one, so the two that share a password both appear, each
  // with the count 42.
  EXPECT_EQ(r["breached_count"], 2);
  EXPECT_EQ(r["breached"][0]["breach_count"], 42);
  EXPECT_EQ(r["breach_total_count"], 2);  // the shared password is looked up once
  EXPECT_EQ(r["breach_checked_count"], 2);
  EXPECT_EQ(r["breach_complete"], true);
  // Three entries hold two different passwords, so two requests are sent.
  EXPECT_EQ(server.requests(), 2);

  base_url_ = "http://127.0.0.1:9";  // nothing listens there
  r = nlohmann::json::parse(ok("run_security_checks", {{"includeBreach", true}}));
  // An unreachable service does not fail the command: the other results still come back, and the
  // failure shows in the failed count, the complete flag and the error text.
  EXPECT_EQ(r["breach_checked_count"], 0);
  EXPECT_EQ(r["breach_failed_count"], 2);
  EXPECT_EQ(r["breach_complete"], false);
  EXPECT_EQ(r["breach_error"].get<std::string>().rfind("HIBP request failed: ", 0), 0u);
}

TEST_F(HealthTest, SecurityCheckRefusesAResultOfAVaultNoLongerOpen) {
  add("Slow", "hunter2hunter2");
  vault_core::testing::RangeServer server;
  base_url_ = server.url();
  // Locked while the range answer is held back.
  server.hold();
  // Runs on a second thread because the call cannot return until the held answer is released, and
  // the test has to act in the meantime.
  auto pending = std::async(std::launch::async, [&] { return call("run_security_checks", {{"includeBreach", true}}); });
  // Once the request has arrived, the check has already read the passwords. Locking earlier would
  // test a plain refusal instead of a vault that closes halfway through.
  ASSERT_TRUE(vault_core::testing::wait_until([&] { return server.requests() == 1; }));
  // Also shows that the session is not held during the network wait; otherwise this command would
  // block on a check that waits for the release below.
  ok("lock");
  server.release();
  Reply r = pending.get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, "Vault is locked");
  // Another vault unlocked meanwhile.
  ok("unlock", {{"path", path("v")}, {"password", "password1"}});
  server.hold();
  pending = std::async(std::launch::async, [&] { return call("run_security_checks", {{"includeBreach", true}}); });
  // The server counts requests over its whole life, so the second check brings the number to 2.
  ASSERT_TRUE(vault_core::testing::wait_until([&] { return server.requests() == 2; }));
  // Creating a vault opens it in place of the first one. A session is open again when the answer
  // arrives, but not the one the passwords came from, hence a different message from the locked
  // case.
  create(path("w"));
  server.release();
  r = pending.get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, "vault context changed during security check; retry");
}

TEST_F(HealthTest, AgentAuditFiltersExportAndAlerts) {
  const Uuid agent = Uuid::new_v4();
  const Uuid session = Uuid::new_v4();
  // Both this title and "Bankside" contain "bank" in some letter case, which the ambiguous filter
  // below relies on.
  const std::string bank = add("My Bank", "pw-one-1");
  add("Bankside", "pw-two-2");
  const std::string mail = add("Mail", "pw-three");
  {
    // The handle lives in its own block so that it is given back before the commands below need
    // the session on this same thread.
    auto h = slot_.lock();
    auto& db = h.value().session()->vault.db();
    // Twenty password reads of one entry by one agent, a second apart: enough for the burst alert
    // at the end, and known counts for the filters in between.
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(vault_core::agent::audit_log::record_access_with_source(
                      db, agent, session, "get", Uuid::parse(mail), "password", "deploy", std::nullopt, std::nullopt,
                      "ok", std::nullopt, std::nullopt, clock_)
                      .ok());
      clock_.set_wall_ms(clock_.wall_ms() + 1000);
    }
  }
  // The agent filter is trimmed, and a limit of 0 is raised to 1, hence a single row. The ordered
  // JSON type is needed because the ordinary one sorts its keys and would hide the field order.
  auto rows = nlohmann::ordered_json::parse(
      ok("query_agent_audit", {{"agent", "  " + agent.to_string() + " "}, {"limit", 0}}));
  ASSERT_EQ(rows.size(), 1u);
  // The screen's row: the log's keys in field order, without ip_source.
  std::vector<std::string> keys;
  for (const auto& [key, value] : rows[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "timestamp", "agent_id", "session_id", "action", "entry_id",
                                            "fields_accessed", "purpose", "approval_method", "approved_by", "result",
                                            "process_info", "prev_hash"}));
  EXPECT_EQ(rows[0]["action"], "get");
  EXPECT_EQ(rows[0]["entry_id"], mail);
  EXPECT_EQ(rows[0]["prev_hash"].get<std::string>().size(), 64u);
  // An entry can be named by its title in any letter case, and a blank agent filter counts as no
  // filter.
  EXPECT_EQ(nlohmann::json::parse(ok("query_agent_audit", {{"entry", "mail"}, {"agent", " "}})).size(), 20u);
  // A well-formed id that matches nothing gives an empty list, while an unknown title is an error.
  EXPECT_EQ(ok("query_agent_audit", {{"entry", Uuid::new_v4().to_string()}}), "[]");
  EXPECT_EQ(error("query_agent_audit", {{"entry", "bank"}}),
            "entry filter is ambiguous (2 matches). Please use entry UUID.");
  EXPECT_EQ(error("query_agent_audit", {{"entry", " nothing "}}), "entry not found: nothing");
  EXPECT_EQ(error("query_agent_audit", {{"agent", "Build-Bot"}}), "agent not found: Build-Bot");

  const std::string out = path("audit.csv");
  // The format name is trimmed and its case ignored. The answer is the number of rows written, 0
  // here because the log has no access to the bank entry.
  EXPECT_EQ(ok("export_agent_audit", {{"outputPath", out}, {"format", " CSV "}, {"entry", bank}}), "0");
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The export describes who used which entry, so the file must be readable and writable by its
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(out);
  const std::string csv{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 1) << csv;  // the header line alone
  // Exports to the same path again, so an existing file is no obstacle, and without an entry
  // filter the twenty rows are written.
  EXPECT_EQ(ok("export_agent_audit", {{"outputPath", out}, {"format", "json"}}), "20");
  EXPECT_EQ(error("export_agent_audit", {{"outputPath", out}, {"format", " XML"}}),
            "invalid format: xml (valid: json, csv)");
  EXPECT_EQ(error("export_agent_audit", {{"outputPath", path("no/such/dir/a.json")}, {"format", "json"}})
                .rfind("write export file: ", 0),
            0u);

  auto alerts = nlohmann::json::parse(ok("list_agent_audit_alerts"));
  ASSERT_FALSE(alerts.empty());
  bool burst = false;
  // Other alerts may be raised as well, so the loop looks for one match and does not rely on
  // position or number.
  for (const auto& a : alerts) burst |= a["code"] == "burst_read" && a["severity"] == "high";
  EXPECT_TRUE(burst) << alerts.dump();
}

TEST_F(HealthTest, ApprovalsListAndDecide) {
  namespace approval = vault_core::agent::approval;
  EXPECT_EQ(ok("list_pending_approvals"), "[]");
  // Writes the approval record beside the vault directly, with no agent running; the command has
  // to find it from the path of the open vault.
  auto request = [&](std::uint64_t expires, std::optional<std::string> purpose) {
    approval::ApprovalRecord r;
    r.request.request_id = Uuid::new_v4();
    r.request.created_at_ms = clock_.wall_ms();
    r.request.expires_at_ms = expires;
    r.request.tool_name = "vault_get_credential";
    r.request.operation = "read";
    r.request.purpose = std::move(purpose);
    EXPECT_TRUE(approval::write_record(path("v"), r).ok());
    return r.request.request_id;
  };
  const std::uint64_t t0 = clock_.wall_ms();
  // Written first but created later than the next one, so the expected order can come only from
  // the creation time, not from the order of writing.
  const Uuid b = request(t0 + 120'000, std::nullopt);
  clock_.set_wall_ms(t0 - 1);  // created earlier, listed first
  const Uuid a = request(t0 + 60'000, "<b>deploy</b>");
  clock_.set_wall_ms(t0);
  // The purpose is returned exactly as stored, markup included, and a missing purpose is null.
  // Escaping it for display is left to the caller.
  EXPECT_EQ(ok("list_pending_approvals"),
            R"([{"request_id":")" + a.to_string() + R"(","created_at_ms":)" + std::to_string(t0 - 1) +
                R"(,"expires_at_ms":)" + std::to_string(clock_.wall_ms() + 60'000) +
                R"(,"tool_name":"vault_get_credential","operation":"read","purpose":"<b>deploy</b>"},{"request_id":")" +
                b.to_string() + R"(","created_at_ms":)" + std::to_string(clock_.wall_ms()) + R"(,"expires_at_ms":)" +
                std::to_string(clock_.wall_ms() + 120'000) +
                R"(,"tool_name":"vault_get_credential","operation":"read","purpose":null}])");

  // A blank approver is replaced by "desktop-user", as the record read back below shows.
  EXPECT_EQ(ok("resolve_approval", {{"requestId", a.to_string()}, {"approved", true}, {"approver", "  "}}), "null");
  // A second answer leaves the first in place.
  EXPECT_EQ(ok("resolve_approval", {{"requestId", a.to_string()}, {"approved", false}, {"approver", "x"}}), "null");
  auto rec = approval::read_record(path("v"), a);
  // The conditions run from left to right, and each makes the next one valid: the read succeeded,
  // the record exists, and it holds a decision.
  ASSERT_TRUE(rec.ok() && rec->has_value() && (*rec)->decision);
  EXPECT_EQ((*rec)->decision->kind, approval::ApprovalDecisionKind::Approved);
  EXPECT_EQ((*rec)->decision->approver, "desktop-user");
  EXPECT_EQ((*rec)->decision->channel, "desktop_channel");

  ok("resolve_approval", {{"requestId", b.to_string()}, {"approved", false}, {"approver", " Ann "}});
  rec = approval::read_record(path("v"), b);
  ASSERT_TRUE(rec.ok() && rec->has_value() && (*rec)->decision);
  // An approver that is not blank is stored unchanged, with its surrounding spaces.
  EXPECT_EQ((*rec)->decision->approver, " Ann ");
  // A refusal settles a request just as an approval does, so neither one is pending any more.
  EXPECT_EQ(ok("list_pending_approvals"), "[]");

  // The request id is not trimmed, unlike the agent filter of the audit query, so a leading space
  // makes it invalid.
  EXPECT_EQ(error("resolve_approval", {{"requestId", " " + a.to_string()}, {"approved", true}})
                .rfind("invalid request UUID: ", 0),
            0u);
  const Uuid unknown = Uuid::new_v4();
  EXPECT_EQ(error("resolve_approval", {{"requestId", unknown.to_string()}, {"approved", true}}),
            "approval resolve: invalid header: approval request not found: " + unknown.to_string());
  ok("lock");
  EXPECT_EQ(error("list_pending_approvals"), "Vault is locked");
}

}  // namespace
}  // namespace vault_desktop::commands
