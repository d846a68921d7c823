// The dispatcher over the real table: name matching, argument decoding, injected objects and the
// asynchronous path on the real pool.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <set>
#include <string>

#include "desktop/commands/dispatch.hpp"
#include "desktop/commands/table.hpp"

namespace vault_desktop::commands {
namespace {

// Runs the real dispatcher and pool over a session slot in which no vault is opened, so commands
// that need one answer "Vault is locked". Tests go through call(), which turns the callback into a
// blocking wait, or through rejection(), which reduces a refusal to its text.
class DispatchTest : public ::testing::Test {
 protected:
  // The answer of one call; nothing when the dispatcher did not handle it.
  std::optional<Reply> call(std::string_view name, std::string_view args = "{}", bool background = false) {
    // Held by shared pointer because the callback may run on a pool thread, and sharing keeps the
    // lambda copyable although a promise is not.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto answer = promise->get_future();
    auto calls = std::make_shared<int>(0);
    // The name and arguments are passed as views, so the caller's text has to last until the
    // answer is in; waiting below takes care of that for a handled call.
    const bool handled = dispatcher_.dispatch_command({name, args, background}, [promise, calls](Reply r) {
      ++*calls;
      promise->set_value(std::move(r));
    });
    // An unhandled name gets no callback, so waiting on the future here would only run into the
    // timeout.
    if (!handled) return std::nullopt;
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready) << name;
    return answer.get();
  }
  // The rejection text (a JSON string) of a call that must be handled and rejected.
  std::string rejection(std::string_view name, std::string_view args = "{}") {
    auto r = call(name, args);
    // Returns a marker text instead of reading an empty optional, so the caller's comparison fails
    // with a readable message.
    if (!r) return "<not handled>";
    EXPECT_FALSE(r->ok) << r->body.dump();
    // A string body is returned without its JSON quotes; a structured one comes back as serialized
    // JSON.
    return r->body.is_string() ? r->body.get<std::string>() : r->body.dump();
  }

  // The order of these members matters: each is built from those above it, and destruction runs in
  // reverse, so the dispatcher and the pool go before the state they work on.
  SessionSlot slot_;
  SyncGate gate_;
  P2pManager p2p_;
  SharedState shared_{slot_, gate_, p2p_, nullptr};
  // Tests below depend on there being two workers: one blocks both, another throws three times to
  // outnumber them. Change those counts along with this one.
  TaskPool pool_{2};
  Dispatcher dispatcher_{shared_, pool_};
};

TEST_F(DispatchTest, TableHoldsSeventyEightDistinctNamesFiftyOfThemSynchronous) {
  std::set<std::string_view> names;
  int sync = 0;
  for (const CommandRow& row : command_table()) {
    // The insert reports false for a repeated name, so a duplicate is named in the failure and not
    // just missed in the total.
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    // The bounds are the lengths of real names: "lock" has 4 characters and
    // "get_auto_relay_sync_interval_secs" has 33. A new command outside this range must move them.
    EXPECT_GE(row.name.size(), 4u);
    EXPECT_LE(row.name.size(), 33u);
    // The comparison adds 1 or 0, which leaves 78 − 50 = 28 rows in another mode.
    sync += row.mode == Mode::Sync;
  }
  EXPECT_EQ(names.size(), 78u);
  EXPECT_EQ(sync, 50);
}

TEST_F(DispatchTest, OnlyExactNamesAreHandled) {
  // Covers wrong case, blanks on either side, a cut name, the empty name and a foreign prefix. The
  // long one is a real name plus one letter, 34 characters, just over the longest in the table.
  for (std::string_view name : {"Lock", "lock ", " lock", "loc", "get_auto_relay_sync_interval_secsx", "", "LOCK",
                                "plugin:fs|read_file"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(call(name).has_value());
  }
  // The explicit length keeps the trailing zero byte in the view: 12 letters plus 1. Built from
  // the literal alone, the view would stop before it and match the real command.
  EXPECT_FALSE(call(std::string_view("get_settings\0", 13)).has_value());
  // A counterpart to the refusals: without it, a dispatcher that handled nothing would pass.
  EXPECT_TRUE(call("lock").has_value());
}

TEST_F(DispatchTest, GetSettingsAnswersItsFixedRecordWhateverItIsGiven) {
  // Even text that is not JSON must do no harm, since a command without arguments has nothing to
  // decode.
  for (std::string_view args : {"{}", "{\"relay_url\": \"x\"}", "[1,2]", "not json", "null"}) {
    SCOPED_TRACE(args);
    auto r = call("get_settings", args);
    ASSERT_TRUE(r && r->ok);
    EXPECT_EQ(r->body.dump(), R"({"relay_url":"","lock_timeout_secs":300})");
  }
}

// Each case: command, arguments, the rejection ("" when decoding passes and the command runs).
struct DecodeCase {
  // Views are enough here because the cases are built from string literals, which last for the
  // whole run.
  std::string_view cmd;
  std::string_view args;
  std::string_view error;
};

// Joins the fixture with the parameter source, so each case runs as its own test with a new
// dispatcher and a locked slot.
class Decoding : public DispatchTest, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(Decoding, ArgumentsAreReadBeforeTheCommandRuns) {
  const DecodeCase& c = GetParam();
  // A rejection is expected even when decoding passes, because no vault is open; what tells the
  // cases apart is which text comes back.
  const std::string text = rejection(c.cmd, c.args);
  if (c.error.empty()) {
    // The command ran: an unbuilt one says so, a built one meets the locked slot.
    EXPECT_TRUE(text == "command not available yet: " + std::string(c.cmd) || text == "Vault is locked") << text;
  } else {
    EXPECT_EQ(text, c.error);
  }
}

// Numbers are tried on both sides of their range: 4294967295 fits u32 and reaches the lock check,
// 4294967296 is refused while decoding; likewise 65535 and 65536 for u16. 5.0 is refused although
// it is whole. Null stands for absent in an optional argument but is a type error in a required
// one. Unknown keys are ignored, and an array counts as lacking every field. Some commands check
// values before the lock, so an empty entry list or a short password is reported with no vault
// open.
INSTANTIATE_TEST_SUITE_P(
    Cases, Decoding,
    ::testing::Values(
        DecodeCase{"list_recent", "{}", ""}, DecodeCase{"list_recent", R"({"limit": null})", ""},
        DecodeCase{"list_recent", R"({"limit": 5})", ""},
        DecodeCase{"list_recent", R"({"limit": -1})",
                   "invalid args `limit` for command `list_recent`: invalid value: integer `-1`, expected usize"},
        DecodeCase{"list_recent", R"({"limit": 2.5})",
                   "invalid args `limit` for command `list_recent`: invalid type: floating point `2.5`, expected usize"},
        DecodeCase{"list_recent", R"({"limit": 5.0})",
                   "invalid args `limit` for command `list_recent`: invalid type: floating point `5.0`, expected usize"},
        DecodeCase{"list_recent", R"({"limit": "5"})",
                   "invalid args `limit` for command `list_recent`: invalid type: string \"5\", expected usize"},
        DecodeCase{"set_auto_relay_sync_interval_secs", R"({"secs": 4294967296})",
                   "invalid args `secs` for command `set_auto_relay_sync_interval_secs`: invalid value: integer "
                   "`4294967296`, expected u32"},
        DecodeCase{"set_auto_relay_sync_interval_secs", R"({"secs": 4294967295})", "Vault is locked"},
        DecodeCase{"set_auto_relay_sync_interval_secs", R"({"secs": 0})", "Vault is locked"},
        DecodeCase{"start_p2p_sync", R"({"port": 65536})",
                   "invalid args `port` for command `start_p2p_sync`: invalid value: integer `65536`, expected u16"},
        DecodeCase{"start_p2p_sync", "{}", "invalid args `port` for command `start_p2p_sync`: missing field `port`"},
        DecodeCase{"start_p2p_sync", R"({"port": 65535})", ""},
        DecodeCase{"set_p2p_enabled", R"({"enabled": "true"})",
                   "invalid args `enabled` for command `set_p2p_enabled`: invalid type: string \"true\", expected a "
                   "boolean"},
        DecodeCase{"remember_vault_path_access", R"({"path": null})",
                   "invalid args `path` for command `remember_vault_path_access`: invalid type: null, expected a "
                   "string"},
        DecodeCase{"restore_vault", R"({"path":"p","password":"w","backupFilePath":"b","securityMode":"yes"})",
                   "invalid args `securityMode` for command `restore_vault`: invalid type: string \"yes\", expected a "
                   "boolean"},
        DecodeCase{"restore_vault",
                   R"({"path":"p","password":"w","backupFilePath":"b","backupPassphrase":null,"securityMode":true})",
                   "Master password must be at least 8 characters"},
        DecodeCase{"export_backup", R"({"outputFilePath":"o","backupPassphrase":"p"})",
                   "invalid args `recoveryKeyInput` for command `export_backup`: missing field `recoveryKeyInput`"},
        DecodeCase{"delete_entries_batch", R"({"entryIds": []})", "No entries provided"},
        DecodeCase{"delete_entries_batch", R"({"entryIds": ["a", 1]})",
                   "invalid args `entryIds` for command `delete_entries_batch`: invalid type: integer `1`, expected a "
                   "string"},
        DecodeCase{"update_entry", "{}", "invalid args `entryId` for command `update_entry`: missing field `entryId`"},
        DecodeCase{"update_entry", R"({"entryId": "x", "entry": null})",
                   "invalid args `entry` for command `update_entry`: invalid type: null, expected struct UpdateEntry"},
        DecodeCase{"create_entry", R"({"entry": {"title": "t"}})", ""},
        DecodeCase{"get_entry", "[\"x\"]", "invalid args `entryId` for command `get_entry`: missing field `entryId`"},
        DecodeCase{"get_backup_reminder_status", R"({"state": 1, "extra": [1]})", "Vault is locked"},
        DecodeCase{"copy_password", R"({"entryId": "e", "app": null, "state": "x"})", ""},
        DecodeCase{"remember_vault_path_access", "{}",
                   "invalid args `path` for command `remember_vault_path_access`: missing field `path`"},
        DecodeCase{"join_vault_via_relay", R"({"path":"p","relayUrl":"r","sessionCode":"c","pin":"1"})",
                   "invalid args `password` for command `join_vault_via_relay`: missing field `password`"},
        DecodeCase{"join_vault_via_relay",
                   R"({"path":"p","relayUrl":"r","sessionCode":"c","pin":"1","password":"w"})",
                   "join_vault_via_relay is deprecated; use prepare_join_vault_via_relay + "
                   "complete_join_vault_via_relay with SAS confirmation"}));

TEST_F(DispatchTest, TextThatIsNotJsonFailsTheFirstArgumentOnly) {
  // The document is cut off after the colon. Only the prefix is compared, which leaves the
  // parser's own message free to change.
  EXPECT_TRUE(rejection("get_entry", "{\"entryId\":").starts_with("invalid args `entryId` for command `get_entry`: "));
  auto r = call("remember_vault_path_access", R"({"path": "/v"})");
  ASSERT_TRUE(r && r->ok);
  EXPECT_TRUE(r->body.is_null());
}

TEST_F(DispatchTest, ImportTakesALargerDocumentThanOtherCommands) {
  // The content alone is 3 × 2^20 = 3,145,728 bytes. Being told that the format is unknown proves
  // that the import's document was parsed and its fields read.
  const std::string big = R"({"format":"generic","content":")" + std::string(3u << 20, 'a') + "\"}";
  EXPECT_EQ(rejection("import_entries", big), "unknown format: generic");
  EXPECT_TRUE(rejection("export_entries_to_file", big).starts_with("invalid args `path`"));
}

TEST_F(DispatchTest, SyncNowRejectsWithItsRecord) {
  for (std::string_view cmd : {"sync_now", "sync_now_with_mode"}) {
    auto r = call(cmd, R"({"relayUrl": "https://relay.example", "mode": "relay"})");
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->ok);
    // The body is an object, not a plain string, and comparing its serialized form pins the order
    // of the fields as well as their values.
    EXPECT_EQ(r->body.dump(), R"({"message":"Vault is locked","error_code":"SYNC_FAILED",)"
                              R"("error_category":"sync_runtime","join_required":false})");
  }
  // Its argument errors stay plain texts.
  EXPECT_EQ(rejection("sync_now"), "invalid args `relayUrl` for command `sync_now`: missing field `relayUrl`");
}

// The missing port makes the order visible: if arguments were decoded before the hand-over, the
// error would arrive at once, even with both workers blocked.
TEST_F(DispatchTest, AsynchronousCallsAreHandedOverBeforeTheirArgumentsAreRead) {
  std::promise<Reply> answered;
  auto answer = answered.get_future();
  std::promise<void> gate;
  // Shared because both blocking tasks wait on the same release, and each needs its own copy of
  // the future.
  auto released = gate.get_future().share();
  // Hold the pool's workers so that the task cannot have run when dispatch returns.
  for (int i = 0; i < 2; ++i) pool_.post([released] { released.wait(); });
  const bool handled = dispatcher_.dispatch_command({"start_p2p_sync", "{}", false},
                                                    [&](Reply r) { answered.set_value(std::move(r)); });
  // The call counts as handled although its arguments are bad; that error comes later through the
  // callback.
  EXPECT_TRUE(handled);
  // A timeout is the wanted result here: with both workers held, nothing may have been answered
  // yet.
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Frees the workers. The command was queued behind the two blocking tasks, so it can run only
  // from here on.
  gate.set_value();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(answer.get().body, "invalid args `port` for command `start_p2p_sync`: missing field `port`");
}

// A throwing command is answered with an error, and the same command then runs as usual: on the
// calling thread for a synchronous row, and on a pool whose workers all met a throw first.
TEST_F(DispatchTest, ACommandThatThrowsIsAnsweredAndTheNextOneRuns) {
  // Atomic because the hook runs on the test's thread for synchronous commands and on a pool
  // worker for the others.
  std::atomic<int> throws{0};
  std::atomic<bool> std_exception{true};
  dispatcher_.set_fault_hook([&](std::string_view) {
    // The counter is lowered before throwing, so setting it to 1 faults exactly one call and the
    // next goes through.
    if (throws.load() <= 0) return;
    --throws;
    if (std_exception) throw std::runtime_error("boom");
    // An int has no message to report, so it exercises the "unknown exception" answer.
    throw 7;
  });
  struct Case {
    std::string_view cmd;
    std::string_view args;
    bool std_exception;
    std::string_view thrown;  // the rejection of a throwing call
    bool resolves;            // whether the next, unfaulted call resolves
  };
  // The path is meant to name no vault, so an unfaulted unlock is refused by the command itself
  // and needs no vault set up.
  const std::string missing = R"({"path":")" + (std::filesystem::temp_directory_path() / "qb-none").string() +
                              R"(","password":"password1"})";
  // The prefix shows where the exception was caught: "command failed" for a synchronous row, "task
  // join error" for one run on the pool. The last field is false where the command rejects these
  // arguments even without a fault.
  const Case cases[] = {
      {"is_unlocked", "{}", true, "command failed: boom", true},
      {"is_unlocked", "{}", false, "command failed: unknown exception", true},
      {"normalize_recovery_key", R"({"input":"x"})", true, "command failed: boom", false},
      {"unlock", missing, true, "task join error: boom", false},
      {"unlock", missing, false, "task join error: unknown exception", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + (c.std_exception ? " std" : " other"));
    std_exception = c.std_exception;
    // More throws than the pool has workers.
    for (int i = 0; i < 3; ++i) {
      // If each throw cost the pool a worker, the third round would find none left and time out.
      // The flag is set again each round because the hook has used it up.
      throws = 1;
      EXPECT_EQ(rejection(c.cmd, c.args), c.thrown);
    }
    auto next = call(c.cmd, c.args);
    ASSERT_TRUE(next.has_value());
    if (c.resolves) {
      EXPECT_TRUE(next->ok) << next->body.dump();
    } else {
      // It ran: the command's own answer, not the fault's.
      const std::string body = next->body.dump();
      // Only the absence of the fault's texts is checked, so the command's own wording can change
      // without breaking this test.
      EXPECT_EQ(body.find("boom"), std::string::npos) << body;
      EXPECT_EQ(body.find("unknown exception"), std::string::npos) << body;
    }
  }
}

}  // namespace
}  // namespace vault_desktop::commands
