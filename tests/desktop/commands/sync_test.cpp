// Relay syncs through the commands: three real vault directories joined through the pairing
// commands sync against the test relay; the failure records and their classifier; the gate.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/agent/approval.hpp"
#include "core/sync/checkpoint.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/commands/pairing.hpp"
#include "desktop/commands/relay_sync.hpp"
#include "fixtures/test_relay.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "tests/desktop/commands/pairing_fixture.hpp"
#include "tests/desktop/commands/vault_commands_fixture.hpp"

namespace vault_desktop::commands {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;
using testing::kSmallKdf;
using vault_core::testing::TestRelay;
using vault_core::testing::wait_until;

// ---- Classifier ----

struct ClassifyCase {
  // Shown by SCOPED_TRACE when a row fails.
  const char* name;
  std::string message;
  const char* code;
  const char* category;
  bool join_required;
  // Expected in lower-case hyphenated form. nullopt also means that the JSON has no `signer_id`
  // key at all.
  std::optional<std::string> signer_id;
};

TEST(ClassifySyncError, EachRuleInItsOrderAndTheMessageKeptWhole) {
  // The same id in both cases: messages carry the upper-case one and results must hold the
  // lower-case one, so copying the text through would fail.
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  const std::string lower = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Rows with two matches pin the precedence. In the second row BAD_STATUS stands first in the
  // message, yet INVALID_RESPONSE is reported, so the codes are tried in a set order and not by
  // position. A join is required whenever both signer phrases occur, in either order; the id is
  // extra and may be absent. In "(0F8F...950E)." the parentheses and full stop are dropped and the
  // 32 digits gain their hyphens.
  const ClassifyCase cases[] = {
      {"health code behind prefixes", "sync: serialization error: [RELAY_HEALTH_UNREACHABLE] relay /health unreachable",
       "SYNC_RELAY_HEALTH_UNREACHABLE", "relay_health", false, std::nullopt},
      {"health codes in their fixed order", "x [RELAY_HEALTH_BAD_STATUS] y [RELAY_HEALTH_INVALID_RESPONSE]",
       "SYNC_RELAY_HEALTH_INVALID_RESPONSE", "relay_health", false, std::nullopt},
      {"health code wins over untrusted relay", "[RELAY_HEALTH_PROTOCOL_MISMATCH] relay node is untrusted",
       "SYNC_RELAY_HEALTH_PROTOCOL_MISMATCH", "relay_health", false, std::nullopt},
      {"unbracketed health code", "RELAY_HEALTH_UNREACHABLE", "SYNC_FAILED", "sync_runtime", false, std::nullopt},
      {"lower-case health code falls through", "[relay_health_unreachable] relay node is untrusted",
       "SYNC_RELAY_UNTRUSTED_NODE", "relay_trust", false, std::nullopt},
      {"untrusted relay in capitals", "sync: serialization error: push ops: RELAY NODE IS UNTRUSTED",
       "SYNC_RELAY_UNTRUSTED_NODE", "relay_trust", false, std::nullopt},
      {"untrusted relay, the Chinese phrase", "pull ops: 该relay节点不可信：x", "SYNC_RELAY_UNTRUSTED_NODE",
       "relay_trust", false, std::nullopt},
      {"untrusted relay, the code word", "Relay_Untrusted_Node", "SYNC_RELAY_UNTRUSTED_NODE", "relay_trust", false,
       std::nullopt},
      {"untrusted signer, upper-case id", "sync: invalid header: snapshot signer " + upper + " is not trusted locally",
       "SYNC_JOIN_REQUIRED_UNTRUSTED_SNAPSHOT_SIGNER", "sync_admission", true, lower},
      {"simple form in parentheses with a full stop",
       "sync: invalid header: Snapshot Signer (0F8FAD5BD9CB469FA16570867728950E). is not trusted locally",
       "SYNC_JOIN_REQUIRED_UNTRUSTED_SNAPSHOT_SIGNER", "sync_admission", true, lower},
      {"id after a non-breaking space and before a tab", "snapshot signer \u00a0" + upper + "\tis not trusted locally",
       "SYNC_JOIN_REQUIRED_UNTRUSTED_SNAPSHOT_SIGNER", "sync_admission", true, lower},
      {"colon in place of the blank", "SNAPSHOT SIGNER:" + upper + " is not trusted locally",
       "SYNC_JOIN_REQUIRED_UNTRUSTED_SNAPSHOT_SIGNER", "sync_admission", true, std::nullopt},
      {"phrases in the other order", "is not trusted locally: snapshot signer nonsense",
       "SYNC_JOIN_REQUIRED_UNTRUSTED_SNAPSHOT_SIGNER", "sync_admission", true, std::nullopt},
      {"no id after the phrase", "is not trusted locally; snapshot signer ", "SYNC_JOIN_REQUIRED_UNTRUSTED_SNAPSHOT_SIGNER",
       "sync_admission", true, std::nullopt},
      {"signer without the trust phrase", "snapshot signer " + upper + " missing from bundle devices", "SYNC_FAILED",
       "sync_runtime", false, std::nullopt},
      {"anything else", "sync: database error: disk full", "SYNC_FAILED", "sync_runtime", false, std::nullopt},
  };
  for (const ClassifyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const SyncError e = classify_sync_error(c.message);
    // The message must come back unchanged, prefixes and letter case included, whichever rule
    // matched.
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.error_code, c.code);
    EXPECT_EQ(e.error_category, c.category);
    EXPECT_EQ(e.join_required, c.join_required);
    EXPECT_EQ(e.signer_id, c.signer_id);
    EXPECT_EQ(e.to_json().contains("signer_id"), c.signer_id.has_value());
  }
  // Compared as text because the dump also pins the order of the keys, with the optional
  // `signer_id` last.
  const SyncError joined = classify_sync_error("snapshot signer " + upper + " is not trusted locally");
  EXPECT_EQ(joined.to_json().dump(), R"({"message":"snapshot signer )" + upper +
                                         R"( is not trusted locally","error_code":"SYNC_JOIN_REQUIRED_UNTRUSTED_)"
                                         R"(SNAPSHOT_SIGNER","error_category":"sync_admission","join_required":true,)"
                                         R"("signer_id":")" + lower + R"("})");
}

TEST(SyncResultRecord, CountersInOrderAndOneTextPerFailedOperation) {
  vault_core::sync::SyncOutcome outcome;
  outcome.applied = 3;
  outcome.superseded = 2;
  outcome.duplicates = 1;
  // With no failed operation `rejected` is an empty array, not a missing key.
  EXPECT_EQ(SyncResult::from_outcome(outcome).to_json().dump(),
            R"({"applied":3,"superseded":2,"duplicates":1,"rejected":[]})");
  const auto id = vault_core::codec::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e").value();
  // The same operation fails twice on purpose: both texts are kept, in order, and not merged by
  // id.
  outcome.failed = {{id, "invalid signature"}, {id, "clock drift"}};
  EXPECT_EQ(SyncResult::from_outcome(outcome).to_json()["rejected"].dump(),
            R"(["0f8fad5b-d9cb-469f-a165-70867728950e: invalid signature",)"
            R"("0f8fad5b-d9cb-469f-a165-70867728950e: clock drift"])");
}

// ---- Gate ----

TEST(SyncGateOrder, WaitersAreAdmittedInTheOrderTheyAskedAndOneThatGivesUpLeavesTheQueue) {
  SyncGate gate;
  // Holding the gate makes all four threads below queue instead of passing straight through.
  SyncGate::Guard held = gate.try_acquire();
  ASSERT_TRUE(held);
  EXPECT_FALSE(gate.try_acquire());
  std::mutex m;
  std::vector<int> order;
  std::stop_source give_up;
  std::vector<std::thread> waiters;
  // Starts false, so the check at the end passes only if waiter 1 really came back with an empty
  // guard.
  std::atomic<bool> abandoned_empty{false};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      // Waiter 1 alone can be told to stop; a default-constructed stop_token never reports a stop,
      // so the others wait until they are admitted.
      SyncGate::Guard g = gate.acquire(i == 1 ? give_up.get_token() : std::stop_token());
      if (i == 1) {
        abandoned_empty = !g;
        return;
      }
      // `g` was created before `l` and is destroyed after it, so the number is recorded before the
      // gate passes to the next waiter.
      std::lock_guard<std::mutex> l(m);
      order.push_back(i);
    });
    // Starts the next thread only once this one is queued. Without this the threads could reach
    // the gate in any order, and the expected order would mean nothing.
    ASSERT_TRUE(wait_until([&] { return gate.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  ASSERT_EQ(gate.waiting(), 4u);
  // Waiter 1 leaves from the middle of the queue while the gate is still held, so the count falls
  // from 4 to 3 with nobody admitted.
  give_up.request_stop();
  EXPECT_TRUE(wait_until([&] { return gate.waiting() == 3u; }));
  // Nobody jumps the queue while others wait.
  EXPECT_FALSE(gate.try_acquire());
  // Lets 0 in, then 2, then 3, each admitted when the one before drops its guard.
  held.release();
  // Joined before `order` is read, so the vector needs no lock from here on.
  for (auto& t : waiters) t.join();
  EXPECT_TRUE(abandoned_empty);
  EXPECT_EQ(order, (std::vector<int>{0, 2, 3}));
  EXPECT_TRUE(gate.try_acquire());
}

// ---- Three devices through the relay ----

// One simulated device that syncs through the relay.
struct SyncDevice : Device {
  // The reply keeps the order of its keys, which one of the tests below checks.
  ordered_json sync_ok(const std::string& url) { return ok("sync_now", {{"relayUrl", url}}); }
  // The rejection record of a sync that must fail.
  ordered_json sync_error(const std::string& url) {
    Reply r = call("sync_now", {{"relayUrl", url}});
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_FALSE(r.ok) << "sync answered " << r.body.dump();
    return r.body;
  }
  // Every live entry, decrypted, by id.
  std::map<std::string, ordered_json> entries() {
    // Keyed by id, so the maps of two devices compare equal whatever order each lists its entries
    // in.
    std::map<std::string, ordered_json> out;
    for (const auto& item : ok("list_entries")) {
      ordered_json e = ok("get_entry", {{"entryId", item["id"]}});
      out[item["id"].get<std::string>()] = e;
    }
    return out;
  }
  std::string vault_id() {
    auto h = slot.lock();
    return h.value().session()->vault.header().vault_id.to_string();
  }
};

// The lines a sync printed on standard error.
std::vector<std::string> lines_of(const std::string& captured) {
  // Keeps the lines of the sync itself. The "approval follow-up relay sync" line begins
  // differently and is dropped, as is unrelated output, so tests can count what is left.
  std::vector<std::string> out;
  std::istringstream in(captured);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("[Quillborn] relay sync")) out.push_back(line);
  return out;
}

// Reads the duration from a finishing line: "... succeeded in 312ms: ..." gives 312. A line
// without one, such as a start line, gives 0.
std::uint64_t printed_ms(const std::string& line) {
  std::smatch m;
  static const std::regex kMs(R"(in (\d+)ms: )");
  if (!std::regex_search(line, m, kMs)) return 0;
  return std::stoull(m[1]);
}

// Each test starts with one vault on three devices: the host creates it with the entry "mail",
// then `a_` and `b_` join through pairing. All three stay unlocked.
class RelaySync : public ::testing::Test {
 protected:
  RelaySync() {
    host_.ok("create_vault", {{"path", dir("host")}, {"password", "host password"}});
    host_.ok("create_entry", {{"entry", {{"title", "mail"}, {"password", "mail-secret"}}}});
    join(a_, "a");
    join(b_, "b");
  }
  std::string dir(const std::string& name) const { return (tmp_.path() / name).string(); }

  // Pairs `joiner` with the host through the pairing commands.
  void join(SyncDevice& joiner, const std::string& name) {
    // The host opens the session first, because its code and PIN are what the joiner must present.
    const ordered_json started = host_.ok("start_pairing_session", {{"mode", "relay"}, {"relayUrl", relay_.url()}});
    const ordered_json prepared = joiner.ok("prepare_pairing_join", {{"mode", "relay"},
                                                                     {"relayUrl", relay_.url()},
                                                                     {"sessionCode", started["session_code"]},
                                                                     {"pin", started["pin"]}});
    // Checks that the join request has reached the host before the host is asked to accept it.
    ASSERT_EQ(host_.ok("check_pairing_session", {{"mode", "relay"}, {"sessionId", started["session_id"]}})["status"],
              "waiting_join_confirmation");
    // Runs on its own thread so that the host can confirm while the joiner is completing. The
    // references it captures stay valid even if an assertion below returns early, since the
    // destructor of a std::async future waits for the task.
    auto completing = std::async(std::launch::async, [&] {
      return joiner.call("complete_pairing_join", {{"mode", "relay"},
                                                   {"joinId", prepared["join_id"]},
                                                   {"path", dir(name)},
                                                   {"password", name + " password"}});
    });
    const ordered_json r =
        host_.confirm_until_done({{"mode", "relay"}, {"sessionId", started["session_id"]}, {"accept", true}});
    ASSERT_EQ(r["status"], "completed");
    const Reply joined = completing.get();
    ASSERT_TRUE(joined.ok) << joined.body.dump();
  }
  std::string ops_path() { return "/vault/" + host_.vault_id() + "/ops"; }
  // Counts the pulls in the relay's request log, which goes back to the last clear_requests();
  // tests that need an exact number clear the log first.
  std::size_t pulls() {
    std::size_t n = 0;
    for (const auto& r : relay_.requests()) n += r.method == "GET" && r.path == ops_path();
    return n;
  }

  // Declared first because the members below take paths inside it; being destroyed last, it also
  // outlives the devices that use those paths.
  vault_core::testing::TempDir tmp_{"qb-relay-sync"};
  TestRelay relay_;
  SyncDevice host_;
  SyncDevice a_;
  SyncDevice b_;
  // These two are set up before the constructor body runs, so the very first command already uses
  // directories under `tmp_` and not those of the user running the tests.
  vault_core::testing::ScopedConfigHome config_home_{tmp_.path() / "config"};
  vault_core::testing::ScopedStateHome state_home_{tmp_.path() / "state"};
};

TEST_F(RelaySync, ConcurrentEditsOnThreeDevicesConvergeAndSyncsLeaveTheIdleClockAlone) {
  relay_.set_checkpoint_page(1);  // every sync backfills its checkpoints one pull at a time
  // Brings all three level first, so that the edits that follow start from the same version of the
  // shared entry.
  for (SyncDevice* d : {&host_, &a_, &b_}) d->sync_ok(relay_.url());
  // The host has a single entry at this point, so index 0 is "mail".
  const std::string mail = host_.ok("list_entries")[0]["id"];
  for (SyncDevice* d : {&a_, &b_}) ASSERT_EQ(d->entries().count(mail), 1u);

  // Concurrent: each device adds one entry, and all three edit the shared one.
  host_.ok("update_entry", {{"entryId", mail}, {"entry", {{"username", "host-user"}}}});
  // The three updates touch different fields (username, notes, password), so a merge by field must
  // keep all of them, while taking one whole version would lose two.
  a_.ok("update_entry", {{"entryId", mail}, {"entry", {{"notes", "a's note"}}}});
  b_.ok("update_entry", {{"entryId", mail}, {"entry", {{"password", "b-secret"}}}});
  host_.ok("create_entry", {{"entry", {{"title", "bank"}, {"password", "bank-secret"}}}});
  a_.ok("create_entry", {{"entry", {{"title", "forum"}}}});
  b_.ok("create_entry", {{"entry", {{"title", "shop"}}}});

  // Read under the slot lock and compared after the sync to see whether the sync counted as user
  // activity.
  std::chrono::steady_clock::time_point idle_from;
  {
    auto h = a_.slot.lock();
    idle_from = h.value().session()->last_activity;
  }
  // Without this step a sync that restarted the idle clock would write the same time again and go
  // unnoticed.
  a_.clock.advance(5s);
  ordered_json first = a_.sync_ok(relay_.url());
  std::vector<std::string> keys;
  for (auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"applied", "superseded", "duplicates", "rejected"}));
  EXPECT_EQ(first["rejected"], ordered_json::array());
  {
    auto h = a_.slot.lock();
    EXPECT_EQ(h.value().session()->last_activity, idle_from);
  }
  // Two rounds are needed. `a_` has already pushed; in round one the host takes that and pushes
  // its own, `a_` takes the host's, and `b_` takes both and pushes last. The host and `a_` see the
  // edits of `b_` only in round two.
  for (int round = 0; round < 2; ++round)
    for (SyncDevice* d : {&host_, &a_, &b_}) d->sync_ok(relay_.url());

  const auto on_host = host_.entries();
  // The shared "mail" plus "bank", "forum" and "shop".
  EXPECT_EQ(on_host.size(), 4u);
  EXPECT_EQ(a_.entries(), on_host);
  EXPECT_EQ(b_.entries(), on_host);
  const ordered_json& merged = on_host.at(mail);
  EXPECT_EQ(merged["username"], "host-user");
  EXPECT_EQ(merged["notes"], "a's note");
  EXPECT_EQ(merged["password"], "b-secret");
  // Backfill pulls carried the checkpoints one at a time.
  bool backfilled = false;
  for (const auto& r : relay_.requests())
    backfilled |= r.path == ops_path() && r.params.count("checkpoints_only") && r.params.at("checkpoints_only") == "true";
  EXPECT_TRUE(backfilled);
  // Search finds what the pull brought.
  EXPECT_EQ(b_.ok("search_entries", {{"query", "forum"}}).size(), 1u);
}

TEST_F(RelaySync, ASecondSyncWaitsItsTurnAndItsDurationIncludesTheWait) {
  // Holds the first sync at its health check, and so inside the gate, until release().
  TestRelay::Script slow;
  slow.held = true;
  slow.body = R"({"status":"ok","protocol":"quillborn-relay-3"})";
  relay_.script("GET", "/health", slow);
  relay_.clear_requests();
  ::testing::internal::CaptureStderr();
  auto first = std::async(std::launch::async, [&] { return host_.call("sync_now", {{"relayUrl", relay_.url()}}); });
  // The first sync must be inside the gate before the second starts, or the two could swap roles.
  ASSERT_TRUE(relay_.wait_held());
  auto second = std::async(std::launch::async, [&] { return host_.call("sync_now", {{"relayUrl", relay_.url()}}); });
  ASSERT_TRUE(wait_until([&] { return host_.gate.waiting() != 0; }));
  // Taken once the second is known to be queued, so its own start time is earlier than this.
  const auto waiting_seen = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(300ms);  // a wait the second's duration must include
  relay_.unscript("GET", "/health");  // the second's own steps are quick
  // Taken before release(), so the span from `waiting_seen` is a lower bound on the second's wait.
  const auto released = std::chrono::steady_clock::now();
  relay_.release();
  const Reply r1 = first.get();
  const Reply r2 = second.get();
  const std::vector<std::string> lines = lines_of(::testing::internal::GetCapturedStderr());
  EXPECT_TRUE(r1.ok) << r1.body.dump();
  EXPECT_TRUE(r2.ok) << r2.body.dump();
  const std::string url = relay_.url();
  // Three lines from the second sync and two from the first, which found the gate free. The second
  // prints its waiting line before its start line, because the start line comes once it is
  // admitted.
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "[Quillborn] relay sync start: " + url);
  EXPECT_EQ(lines[1], "[Quillborn] relay sync waiting for in-flight sync to finish: " + url);
  EXPECT_TRUE(lines[2].starts_with("[Quillborn] relay sync succeeded in ")) << lines[2];
  EXPECT_EQ(lines[3], "[Quillborn] relay sync start: " + url);
  EXPECT_TRUE(lines[4].starts_with("[Quillborn] relay sync succeeded in ")) << lines[4];
  // The second began before `waiting_seen` and could not end before the release.
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(released - waiting_seen).count();
  // The sleep alone makes `waited` about 300 or more, so a duration measured from admission would
  // fall short.
  EXPECT_GE(static_cast<std::int64_t>(printed_ms(lines[4])), waited) << lines[4];
}

// A sync is for the vault open when it was asked for: one that waited its turn while the user
// opened another vault (or the same vault's folder again) sends that vault nothing.
TEST_F(RelaySync, ASyncThatWaitedItsTurnRunsOnlyForTheOpeningItWasAskedFor) {
  struct Case {
    const char* name;
    bool same_folder;  // reopen the asking vault's own folder, else open another vault
  };
  for (const Case c : {Case{"another vault", false}, Case{"the same folder reopened", true}}) {
    SCOPED_TRACE(c.name);
    // The test takes the turn itself, which lets it decide exactly when the queued sync may go on.
    SyncGate::Guard in_flight = host_.gate.try_acquire();  // another sync's turn
    ASSERT_TRUE(in_flight);
    auto waiting = std::async(std::launch::async, [&] { return host_.call("sync_now", {{"relayUrl", relay_.url()}}); });
    // The sync must be in the queue before the lock below, so that it was asked for under the
    // first opening.
    ASSERT_TRUE(wait_until([&] { return host_.gate.waiting() != 0; }));
    host_.ok("lock");
    // Reopening the same folder brings back the same vault id, so this case passes only if the
    // sync tells one opening from another and not just one vault from another.
    if (c.same_folder)
      host_.ok("unlock", {{"path", dir("host")}, {"password", "host password"}});
    else
      host_.ok("create_vault", {{"path", dir("other")}, {"password", "other password"}});
    const std::string opened = host_.vault_id();
    // Counted after the other vault is open, so requests made up to here are not blamed on the
    // waiting sync.
    const std::size_t before = relay_.requests().size();
    in_flight.release();
    const Reply r = waiting.get();
    ASSERT_FALSE(r.ok) << r.body.dump();
    EXPECT_EQ(r.body["message"], "vault context changed during relay sync; retry");
    const auto requests = relay_.requests();
    // Not even a health check may go out.
    EXPECT_EQ(requests.size(), before) << "the relay was called for " << requests.back().path;
    host_.ok("lock");
    // Leaves the host vault open again, as the next case expects to find it.
    host_.ok("unlock", {{"path", dir("host")}, {"password", "host password"}});
  }
}

TEST_F(RelaySync, ABlankUrlFailsAfterOneStartLineWithTheUrlRulesText) {
  ::testing::internal::CaptureStderr();
  // Blank but not empty: the URL is trimmed before it is judged and printed, so the start line
  // ends right after its colon.
  const ordered_json e = host_.sync_error(" \t ");
  const std::vector<std::string> lines = lines_of(::testing::internal::GetCapturedStderr());
  // Compared as a whole dump, which also shows that a failure without a signer has no `signer_id`
  // key.
  EXPECT_EQ(e.dump(), R"({"message":"sync: invalid header: relay URL cannot be empty","error_code":"SYNC_FAILED",)"
                      R"("error_category":"sync_runtime","join_required":false})");
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "[Quillborn] relay sync start: ");
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex(R"(\[Quillborn\] relay sync failed in \d+ms: sync: invalid header: relay URL cannot be empty \(SYNC_FAILED\))")))
      << lines[1];
}

TEST_F(RelaySync, LockingWhileThePushIsStalledFailsTheNextSessionStep) {
  TestRelay::Script stalled;
  stalled.held = true;
  stalled.body = R"({"accepted":true})";
  // Only the POST on this path is scripted; the pull is a GET on the same path and is answered as
  // usual.
  relay_.script("POST", ops_path(), stalled);
  relay_.clear_requests();
  auto syncing = std::async(std::launch::async, [&] { return host_.call("sync_now", {{"relayUrl", relay_.url()}}); });
  // Makes sure that the request being held is the push, so the lock below falls at the intended
  // moment.
  auto pushed = [&] {
    for (const auto& r : relay_.requests())
      if (r.method == "POST" && r.path == ops_path()) return true;
    return false;
  };
  ASSERT_TRUE(relay_.wait_held());
  ASSERT_TRUE(pushed());
  // Returns while the push is still held, so the sync does not keep the slot locked during a
  // network call.
  host_.ok("lock");
  relay_.release();
  const Reply r = syncing.get();
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.body["message"], "Vault is locked");
  EXPECT_EQ(r.body["error_code"], "SYNC_FAILED");
  // The pull still ran: only the session step after it found the vault gone.
  EXPECT_EQ(pulls(), 1u);
}

TEST_F(RelaySync, ARefusedPushStillPullsAndAppliesThenFails) {
  // Gives the relay something new for the host to pull, so the effect of the pull can be seen.
  a_.ok("create_entry", {{"entry", {{"title", "from a"}}}});
  a_.sync_ok(relay_.url());
  TestRelay::Script refuse;
  // A well-formed answer that says no, which is a different case from a transport failure.
  refuse.body = R"({"accepted":false})";
  relay_.script("POST", ops_path(), refuse);
  ::testing::internal::CaptureStderr();
  const ordered_json e = host_.sync_error(relay_.url());
  const std::vector<std::string> lines = lines_of(::testing::internal::GetCapturedStderr());
  // The push failure is remembered while the pull goes on and is reported at the end.
  EXPECT_EQ(e["message"], "relay did not accept the push");
  EXPECT_EQ(e["error_code"], "SYNC_FAILED");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].ends_with(": relay did not accept the push (SYNC_FAILED)")) << lines[1];
  // The entry from `a_` is in the vault although the sync answered with an error.
  bool pulled = false;
  for (const auto& [id, entry] : host_.entries()) pulled |= entry["title"] == "from a";
  EXPECT_TRUE(pulled);
  // The search index was brought up to date as well, before the failure was reported.
  EXPECT_EQ(host_.ok("search_entries", {{"query", "from"}}).size(), 1u);
}

TEST_F(RelaySync, AFailedReindexReportsItButKeepsThePullAndTheOldIndex) {
  a_.ok("create_entry", {{"entry", {{"title", "from a"}}}});
  a_.sync_ok(relay_.url());
  const std::string mail = host_.ok("list_entries")[0]["id"];
  {
    auto h = host_.slot.lock();
    // A single zero byte cannot be decrypted, so rebuilding the index fails on "mail" while the
    // pull itself is not affected. The block gives the slot back before the sync needs it.
    ASSERT_TRUE(h.value().session()->vault.db()
                    .execute_batch("UPDATE entries SET encrypted_blob = x'00' WHERE id = '" + mail + "'")
                    .ok());
  }
  const ordered_json e = host_.sync_error(relay_.url());
  EXPECT_TRUE(e["message"].get<std::string>().starts_with("reindex: ")) << e.dump();
  EXPECT_EQ(e["error_code"], "SYNC_FAILED");
  // Counted straight from the vault, because entries() decrypts every entry and would fail on the
  // damaged one.
  std::size_t rows = 0;
  {
    auto h = host_.slot.lock();
    auto ids = h.value().session()->vault.list_entries();
    ASSERT_TRUE(ids.ok());
    rows = ids->size();
  }
  EXPECT_EQ(rows, 2u);  // the pulled entry is stored
  // "mail" is still found and the pulled entry is not: the failed rebuild left the old index in
  // place instead of a partial or empty one.
  EXPECT_EQ(host_.ok("search_entries", {{"query", "mail"}}).size(), 1u);
  EXPECT_EQ(host_.ok("search_entries", {{"query", "from"}}).size(), 0u);
}

TEST_F(RelaySync, TheBackfillStopsWhenTheRelayMakesNoProgressOrNeverEnds) {
  a_.sync_ok(relay_.url());  // a joined device holds a checkpoint from its join
  // A genuine record taken from the relay, so the endless answer below is not refused for its
  // content.
  const auto stored = relay_.stored(host_.vault_id(), "checkpoints");
  ASSERT_FALSE(stored.empty());
  // Claims that more checkpoints remain but brings none.
  const ordered_json empty = {{"version_vector", ordered_json::object()}, {"ops", ordered_json::array()},
                              {"checkpoints", ordered_json::array()},     {"checkpoints_has_more", true},
                              {"snapshots", ordered_json::array()},       {"approvals", ordered_json::array()},
                              {"audits", ordered_json::array()}};
  // Repeats one real checkpoint with the same claim, so a pull always brings something and only
  // the limit on pulls can end the loop.
  ordered_json endless = empty;
  endless["checkpoints"] = ordered_json::array({ordered_json::parse(stored.front().record.dump())});
  const std::pair<ordered_json, std::string> cases[] = {
      {empty, "relay checkpoint backfill made no progress"},
      {endless, "relay checkpoint backfill exceeded 1000 pulls"},
  };
  for (const auto& [answer, text] : cases) {
    SCOPED_TRACE(text);
    TestRelay::Script s;
    s.body = answer.dump();
    relay_.script("GET", ops_path(), s);
    // Makes pulls() count this case alone.
    relay_.clear_requests();
    const ordered_json e = host_.sync_error(relay_.url());
    EXPECT_EQ(e["message"], text);
    EXPECT_EQ(e["error_code"], "SYNC_FAILED");
    // The first pull is the ordinary one and the backfill follows. The empty answer stops it at
    // its first pull, 1 + 1 = 2; the endless one runs to the limit, 1 + 1000 = 1001.
    EXPECT_EQ(pulls(), text.find("1000") != std::string::npos ? 1001u : 2u);
  }
}

TEST_F(RelaySync, AnApprovalDecisionReachesTheOtherDevicesThroughTheFollowUpSync) {
  namespace approval = vault_core::agent::approval;
  // resolve_approval is given no URL, so the sync that follows it uses the stored one.
  host_.ok("save_relay_url", {{"url", relay_.url()}});
  // Written straight into the host's folder, so the request is already there when the command
  // resolves it.
  approval::ApprovalRecord r;
  r.request.request_id = vault_core::codec::Uuid::new_v4();
  r.request.created_at_ms = host_.clock.wall_ms();
  // A minute ahead on the host's own fake clock, so the request has not expired when it is
  // resolved.
  r.request.expires_at_ms = host_.clock.wall_ms() + 60'000;
  r.request.tool_name = "vault_get_credential";
  r.request.operation = "read";
  ASSERT_TRUE(approval::write_record(dir("host"), r).ok());

  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(host_.ok("resolve_approval", {{"requestId", r.request.request_id.to_string()}, {"approved", true}})
                  .is_null());
  // The command answers before the decision has reached the relay, so the test polls for it.
  EXPECT_TRUE(wait_until([&] { return !relay_.stored(host_.vault_id(), "approvals").empty(); }));
  (void)host_.gate.acquire();  // the follow-up has finished its sync
  const std::string printed = ::testing::internal::GetCapturedStderr();
  const std::string url = relay_.url();
  // Two start lines are expected: one names the follow-up, the other comes from the ordinary sync
  // it runs.
  EXPECT_NE(printed.find("[Quillborn] approval follow-up relay sync start: " + url + "\n"), std::string::npos)
      << printed;
  EXPECT_NE(printed.find("[Quillborn] relay sync start: " + url + "\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("[Quillborn] relay sync succeeded in "), std::string::npos) << printed;

  a_.sync_ok(url);
  auto on_a = approval::read_record(dir("a"), r.request.request_id);
  // Three things can be absent: the read may fail, the record may not exist, or it may hold no
  // decision yet.
  ASSERT_TRUE(on_a.ok() && on_a->has_value() && (*on_a)->decision) << "the decision did not reach the other device";
  EXPECT_EQ((*on_a)->decision->kind, approval::ApprovalDecisionKind::Approved);
}

TEST(RelaySyncCommands, ModesAreTrimmedAndCaseSensitiveAndTheirRefusalsPrintNothing) {
  // No vault is opened here, so the one row that gets past the mode checks fails with "Vault is
  // locked".
  SyncDevice d;
  struct Case {
    ordered_json args;
    std::string message;
    bool prints;
  };
  // The mode is trimmed before it is compared and before it is quoted: " RELAY\n" is reported as
  // 'RELAY' and still refused for its case, while " relay " is accepted. A null URL and an absent
  // one give the same refusal.
  const Case cases[] = {
      {{{"mode", "p2p"}, {"relayUrl", "http://127.0.0.1:1"}},
       "P2P sync is driven by start_p2p_sync / stop_p2p_sync, not sync_now_with_mode", false},
      {{{"mode", "Relay"}, {"relayUrl", "http://127.0.0.1:1"}},
       "unknown sync transport mode 'Relay' (expected 'relay' or 'p2p')", false},
      {{{"mode", " RELAY\n"}}, "unknown sync transport mode 'RELAY' (expected 'relay' or 'p2p')", false},
      {{{"mode", "relay"}, {"relayUrl", nullptr}}, "relay_url is required for mode=relay", false},
      {{{"mode", "relay"}}, "relay_url is required for mode=relay", false},
      // Relay mode is sync_now: with no vault open it takes the gate, prints and fails.
      {{{"mode", " relay "}, {"relayUrl", "http://127.0.0.1:1"}}, "Vault is locked", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    ::testing::internal::CaptureStderr();
    const Reply r = d.call("sync_now_with_mode", c.args);
    const std::vector<std::string> lines = lines_of(::testing::internal::GetCapturedStderr());
    ASSERT_FALSE(r.ok);
    // Even a refusal made before any sync starts has the full error record, so a caller can read
    // every failure the same way.
    EXPECT_EQ(r.body.dump(), ordered_json({{"message", c.message},
                                           {"error_code", "SYNC_FAILED"},
                                           {"error_category", "sync_runtime"},
                                           {"join_required", false}})
                                 .dump());
    // Two lines are the start and the failure; a refused mode never gets that far.
    EXPECT_EQ(lines.size(), c.prints ? 2u : 0u);
  }
}

TEST_F(RelaySync, AnAbandonedSyncReleasesTheGateWithoutAFinishingLine) {
  TestRelay::Script slow;
  slow.held = true;
  slow.body = R"({"status":"ok","protocol":"quillborn-relay-3"})";
  relay_.script("GET", "/health", slow);
  relay_.clear_requests();
  std::stop_source stop;
  ::testing::internal::CaptureStderr();
  // Calls the function directly because the test needs to pass its own stop token.
  auto running = std::async(std::launch::async,
                            [&] { return run_relay_sync(relay_.url(), host_.slot, host_.gate, {}, stop.get_token()); });
  ASSERT_TRUE(relay_.wait_held());
  // Requested before the release, so the stop is already set when the health answer arrives.
  stop.request_stop();
  relay_.release();
  (void)running.get();
  const std::vector<std::string> lines = lines_of(::testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("[Quillborn] relay sync start: "));
  // The gate is free again, so an abandoned sync does not block the ones after it.
  EXPECT_TRUE(host_.gate.try_acquire());
  // The sync stopped after the health check and before its first pull.
  EXPECT_EQ(pulls(), 0u);
}

// A push carries this device's checkpoint chain, not only its newest checkpoint, so a device
// that missed some of them still links the next.
TEST_F(RelaySync, APushCarriesTheDevicesCheckpointChain) {
  // Relay syncs make checkpoints on a schedule; make three between two pushes.
  host_.sync_ok(relay_.url());
  for (int i = 0; i < 3; ++i) {
    host_.ok("create_entry", {{"entry", {{"title", "t" + std::to_string(i)}}}});
    std::this_thread::sleep_for(5ms);  // checkpoints are stamped in milliseconds
    // Held to the end of the pass only, so the next create_entry finds the slot free.
    auto h = host_.slot.lock();
    ASSERT_TRUE(h.value().session()->vault.create_checkpoint().ok());
  }
  host_.sync_ok(relay_.url());
  // Overwritten by each push in the log, so the value left is that of the latest one.
  std::size_t last = 0;
  for (const auto& r : relay_.requests())
    if (r.method == "POST" && r.path == ops_path()) last = ordered_json::parse(r.body).at("checkpoints").size();
  // The three made in the loop plus at least one from before it; a push with just the newest would
  // give 1.
  EXPECT_GE(last, 4u);
}

// ---- Holding own edits back ----

constexpr std::string_view kSettled = R"({"settled":true,"put_back":false,"message":""})";

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class OwnHistoryStatus : public testing::VaultCommandsTest {};

TEST_F(OwnHistoryStatus, AVaultAloneIsSettledAtEachOpeningAndNoneOpenIsRefused) {
  EXPECT_EQ(error("get_own_history_status"), "Vault is locked");
  create(path("v"));
  EXPECT_EQ(ok("get_own_history_status"), kSettled);
  ok("create_entry", {{"entry", {{"title", "mail"}}}});
  ok("lock");
  EXPECT_EQ(error("get_own_history_status"), "Vault is locked");
  ok("unlock", {{"path", path("v")}, {"password", "password1"}});
  // Reopening alone does not hold edits back: this vault has no other device whose history it
  // could be behind. The next test reopens one that has.
  EXPECT_EQ(ok("get_own_history_status"), kSettled);
}

// Beside other devices a reopened device waits for its first sync; its folder put back behind
// the mark kept outside it, it waits until the relay has handed its later history back.
TEST_F(RelaySync, TheStatusSaysWhileAReopenedOrPutBackDeviceHoldsItsEditsBack) {
  auto status = [](SyncDevice& d) { return d.ok("get_own_history_status"); };
  EXPECT_EQ(status(host_).dump(), kSettled);  // it was opened while alone
  // `a_` joined a vault with other devices, so it syncs once before it is expected to be settled.
  a_.sync_ok(relay_.url());
  EXPECT_EQ(status(a_).dump(), kSettled);

  namespace fsys = std::filesystem;
  const fsys::path folder = dir("a");
  const fsys::path saved = tmp_.path() / "a-saved";
  auto reopen = [&] { a_.ok("unlock", {{"path", folder.string()}, {"password", "a password"}}); };
  // Locked before the copy, so the folder is not in use while its files are read.
  a_.ok("lock");
  fsys::copy(folder, saved, fsys::copy_options::recursive);
  reopen();
  const ordered_json reopened = status(a_);
  EXPECT_EQ(reopened["settled"], false);
  // Not settled, yet not put back either: the folder is the latest one, but that is unknown until
  // a sync.
  EXPECT_EQ(reopened["put_back"], false);
  EXPECT_EQ(reopened["message"],
            "This device has not synced since it was opened. Its folder may be an older copy of itself, so changes "
            "made now stay on this device until it has synced once with another device or the relay.");
  a_.sync_ok(relay_.url());
  EXPECT_EQ(status(a_).dump(), kSettled);
  a_.ok("create_entry", {{"entry", {{"title", "later"}}}});
  a_.sync_ok(relay_.url());  // the mark now counts "later", which the copy lacks

  a_.ok("lock");
  // The folder is removed before the copy is restored, so no newer file is left among the old
  // ones. The mark lives outside the folder and survives this.
  fsys::remove_all(folder);
  fsys::copy(saved, folder, fsys::copy_options::recursive);
  reopen();
  const ordered_json put_back = status(a_);
  EXPECT_EQ(put_back["settled"], false);
  // The mark counts the entry "later" and the restored folder does not have it, so this time the
  // folder is known to be behind.
  EXPECT_EQ(put_back["put_back"], true);
  EXPECT_EQ(put_back["message"],
            "This device's folder is an older copy of itself: its changes had gone further. Changes made now stay on "
            "this device until it has taken that later history back from the device or relay that holds it, or every "
            "other device has synced with it.");
  // One sync is enough here, because the relay still holds the history that was pushed before the
  // folder was put back.
  a_.sync_ok(relay_.url());
  EXPECT_EQ(status(a_).dump(), kSettled);
  // Being settled is not enough: the entry missing from the saved copy must be back in the vault
  // too.
  bool later = false;
  for (const auto& [id, e] : a_.entries()) later |= e["title"] == "later";
  EXPECT_TRUE(later);
}

}  // namespace
}  // namespace vault_desktop::commands
