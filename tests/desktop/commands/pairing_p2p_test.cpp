// Pairing two real vault directories directly, each device with its own slot, dispatcher and
// pairing tables, inside a loopback-only network namespace (tests/support/in_netns.sh); the host's
// endings (declined, expired, swept, stopped after completion) seen at its listening port; the
// joining side's argument rules and its bundle wait.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/pair/machine.hpp"
#include "core/pair/session_code.hpp"
#include "desktop/commands/auth.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/commands/pairing.hpp"
#include "support/temp_dir.hpp"
#include "tests/desktop/commands/pairing_fixture.hpp"
#include "tests/desktop/commands/vault_commands_fixture.hpp"

namespace vault_desktop::commands {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using testing::kSmallKdf;
using vault_core::codec::Uuid;

// The variable's presence alone decides, so an empty value counts as being inside the namespace.
bool in_netns() { return std::getenv("QB_NETNS") != nullptr; }

// Whether something accepts TCP connections at the session code's host port.
bool port_open(const std::string& session_code) {
  // The probe dials loopback at the code's port, whatever host address the code carries, so its
  // answer concerns a listener in the namespace of the calling thread.
  auto code = vault_core::pair::p2p::decode_p2p_session_code(session_code);
  EXPECT_TRUE(code.ok());
  const auto& c = code->host_addr.components();
  const auto& port = c.at(1).value;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is the address's second component, two bytes with the high one first: 0x1F, 0x90
  // gives 0x1F << 8 | 0x90 = 8080. The htons then puts it back into network order for the socket
  // call.
  a.sin_port = htons(static_cast<std::uint16_t>(port[0] << 8 | port[1]));
  // A finished handshake is enough. The kernel completes it for a listening socket, so the host
  // need not have accepted yet, and no byte is sent before the close.
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return open;
}

// Probes about every 20 ms and returns at the first refused connection; false means that the port
// still answered when the limit ran out. The limit is generous because a passing test leaves as
// soon as the listener goes.
bool port_closes_within(const std::string& session_code, std::chrono::milliseconds limit = std::chrono::minutes(1)) {
  const auto end = SteadyClock::now() + limit;
  while (SteadyClock::now() < end) {
    if (!port_open(session_code)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// An ordered_json iterates in insertion order, so comparing this list checks the order of a
// reply's keys as well as their names, and an extra key fails too.
std::vector<std::string> keys_of(const ordered_json& j) {
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

// A host with an open vault of two entries and a joiner with none, both in this process but
// sharing no tables. The helpers pass the host's start reply and the joiner's prepare reply from
// one step to the next, and each takes the ids it needs from them.
class P2pPairing : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp and the test body does not run, but TearDown still does;
    // resetting the empty optional there does nothing.
    if (!in_netns()) GTEST_SKIP() << "runs under tests/support/in_netns.sh";
    // Set before the first command, so that no command of either device runs with the user's own
    // config home.
    config_home_.emplace(tmp_.path() / "config");
    // The reply is kept because its "hex" recovery key is later tried on the joined copy.
    recovery_ = host_.ok("create_vault", {{"path", host_dir()}, {"password", "host password"}});
    for (const char* title : {"mail", "bank"})
      host_.ok("create_entry", {{"entry", {{"title", title}, {"password", std::string(title) + "-secret"}}}});
  }
  void TearDown() override { config_home_.reset(); }
  std::string host_dir() const { return (tmp_.path() / "host").string(); }
  std::string join_dir() const { return (tmp_.path() / "joined").string(); }

  ordered_json start() {
    // The padded mode and the unusable relay URL are deliberate: a direct pairing has to trim the
    // first and ignore the second.
    return host_.ok("start_pairing_session", {{"mode", " p2p "}, {"relayUrl", "http://ignored.invalid"}});
  }
  ordered_json prepare(const ordered_json& started, const std::string& pin) {
    // Again a relay URL that would fail if it were used, and a session code with the stray space
    // and newline that pasting tends to add.
    return joiner_.ok("prepare_pairing_join", {{"mode", "p2p"},
                                               {"relayUrl", "not a url"},
                                               {"sessionCode", " " + started["session_code"].get<std::string>() + "\n"},
                                               {"pin", pin}});
  }
  ordered_json check(const ordered_json& started) {
    return host_.ok("check_pairing_session", {{"mode", "p2p"}, {"sessionId", started["session_id"]}});
  }
  ordered_json confirm(const ordered_json& started, bool accept) {
    // One attempt, without waiting: an acceptance can still answer "waiting_join_confirmation"
    // when the joiner has not confirmed. Device::confirm_until_done is the form that repeats.
    return host_.ok("confirm_pairing_session", {{"mode", "p2p"}, {"sessionId", started["session_id"]}, {"accept", accept}});
  }
  std::future<Reply> complete_async(const ordered_json& prepared) {
    // Needs its own thread: Device::call blocks until the reply, and this reply depends on a host
    // confirm that the test thread still has to send. The prepare reply is copied into the task,
    // while the fixture is used through this; the future of std::async waits in its destructor, so
    // a test that returns early still outlives the call.
    return std::async(std::launch::async, [this, prepared] {
      return joiner_.call("complete_pairing_join", {{"mode", "p2p"},
                                                    {"joinId", prepared["join_id"]},
                                                    {"path", join_dir()},
                                                    {"password", "joiner password"}});
    });
  }

  vault_core::testing::TempDir tmp_{"qb-p2ppair"};
  Device host_;
  Device joiner_;
  ordered_json recovery_;
  // Set only where the tests run, so a skipped one leaves the variable alone.
  std::optional<vault_core::testing::ScopedConfigHome> config_home_;
};

// Walks one pairing from start to the listener's end, with an acceptance that comes too early on
// the way, then compares the two vaults entry by entry.
TEST_F(P2pPairing, TwoVaultsPairDirectlyAndTheHostStopsWhenItsLingerEnds) {
  // The stop thread's wait, held until the test lets it go.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<long long> asked_ms{0};
  // Stands in for the host's real wait before it stops listening. It records the time asked for
  // and blocks on locals of this test, so release has to let it through before they go out of
  // scope.
  host_.dispatcher.pairing().stop_delay = [&](std::chrono::milliseconds d) {
    asked_ms = d.count();
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return released; });
  };
  auto release = [&] {
    {
      // The flag changes under the mutex, so the waiter cannot test it, miss the notification and
      // then sleep on.
      std::lock_guard g(mu);
      released = true;
    }
    cv.notify_all();
  };

  const ordered_json started = start();
  EXPECT_EQ(keys_of(started), (std::vector<std::string>{"relay_url", "session_id", "session_code", "pin", "expires_at_ms"}));
  EXPECT_EQ(started["relay_url"], "");
  // Five minutes from now, give or take five seconds for the time between the reply and this line:
  // with now_ms() at 1,000,000, anything from 1,295,000 to 1,305,000 passes.
  EXPECT_NEAR(static_cast<double>(started["expires_at_ms"].get<std::uint64_t>()),
              static_cast<double>(now_ms() + 300'000), 5'000.0);
  EXPECT_EQ(check(started).dump(),
            ordered_json({{"status", "waiting_client"}, {"session_id", started["session_id"]}}).dump());

  // The PIN is padded too; that the host accepts this joiner below shows the spaces were dropped.
  const ordered_json prepared = prepare(started, " " + started["pin"].get<std::string>() + " ");
  EXPECT_EQ(keys_of(prepared), (std::vector<std::string>{"join_id", "relay_url", "session_id", "sas_words", "expires_at_ms"}));
  EXPECT_EQ(prepared["relay_url"], "");
  const ordered_json checked = check(started);
  EXPECT_EQ(checked["status"], "waiting_join_confirmation");
  // The words come from two devices that share no tables, so equal ones show that both ends took
  // part in the same exchange.
  EXPECT_EQ(checked["sas_words"], prepared["sas_words"]);
  EXPECT_EQ(checked["sas_words"].size(), 4u);
  EXPECT_EQ(keys_of(checked), (std::vector<std::string>{"status", "session_id", "client_device_id", "sas_words"}));
  // Accepted before the joiner confirmed: recorded, and the pairing waits.
  EXPECT_EQ(confirm(started, true).dump(),
            ordered_json({{"status", "waiting_join_confirmation"}, {"session_id", started["session_id"]}}).dump());
  // Verified once: later checks answer the stored device and words.
  const ordered_json again = check(started);
  EXPECT_EQ(again["status"], "waiting_join_confirmation");
  EXPECT_EQ(again["client_device_id"], checked["client_device_id"]);
  EXPECT_EQ(again["sas_words"], checked["sas_words"]);

  // Both sides have to run at once: the host's confirm keeps answering that it waits until the
  // joiner has confirmed, and the joiner then polls for a bundle that the host delivers in its
  // last confirm.
  auto completing = complete_async(prepared);
  const ordered_json done =
      host_.confirm_until_done({{"mode", "p2p"}, {"sessionId", started["session_id"]}, {"accept", true}});
  EXPECT_EQ(keys_of(done), (std::vector<std::string>{"status", "session_id", "client_device_id"}));
  EXPECT_EQ(done["status"], "completed");
  const Reply joined = completing.get();
  ASSERT_TRUE(joined.ok) << joined.body.dump();
  EXPECT_EQ(keys_of(joined.body), (std::vector<std::string>{"vault_id", "device_id", "entries_synced"}));
  // The two entries that SetUp created.
  EXPECT_EQ(joined.body["entries_synced"], 2);
  EXPECT_EQ(joined.body["device_id"], done["client_device_id"]);
  // Completion takes the session out of the host's table, so a repeated confirm finds nothing,
  // although the listener itself is still up.
  EXPECT_EQ(host_.error("confirm_pairing_session", {{"mode", "p2p"}, {"sessionId", started["session_id"]}, {"accept", true}}),
            "pairing session " + started["session_id"].get<std::string>() + " not found");

  bool listed = false;
  // The && binds before the |=, so a row counts when the id matches and it is not revoked; a
  // device admitted and then revoked would leave this false.
  for (const auto& d : host_.devices()) listed |= d.device_id.to_string() == done["client_device_id"] && !d.revoked;
  EXPECT_TRUE(listed);

  const ordered_json host_list = host_.ok("list_entries");
  EXPECT_EQ(joiner_.ok("list_entries"), host_list);
  for (const auto& e : host_list)
    EXPECT_EQ(joiner_.ok("get_entry", {{"entryId", e["id"]}})["password"],
              host_.ok("get_entry", {{"entryId", e["id"]}})["password"]);
  joiner_.ok("lock");
  joiner_.ok("unlock", {{"path", join_dir()}, {"password", "joiner password"}});
  joiner_.ok("lock");
  // The key is the one create_vault gave out on the host, so this shows that the recovery key goes
  // along with the vault to the joined copy, where it sets a new password.
  joiner_.ok("unlock_with_recovery_key",
             {{"path", join_dir()}, {"recoveryKeyInput", recovery_["hex"]}, {"newPassword", "after recovery"}});
  EXPECT_EQ(joiner_.ok("list_entries"), host_list);

  // The completed pairing's host keeps listening until its 30 s wait ends, then stops.
  EXPECT_TRUE(port_open(started["session_code"]));
  // The hook noted the wait it was asked for, so the 30 seconds are checked without being spent.
  // Until the release the stop thread stays blocked, however slow the test is.
  EXPECT_EQ(asked_ms.load(), 30'000);
  release();
  EXPECT_TRUE(port_closes_within(started["session_code"]));
}

// Three sessions, one for each way to end without a joiner: declined, found expired by a check,
// and swept with no command at all.
TEST_F(P2pPairing, TheHostsEndingsStopItsListener) {
  PairingTables& tables = host_.dispatcher.pairing();
  // Hands out a reference into the host's own table, so a test can move a session's expiry instead
  // of waiting five minutes. The at() throws if the session is already gone.
  auto expiry_of = [&](const ordered_json& s) -> std::uint64_t& {
    return tables.p2p_hosts.at(*Uuid::parse_any(s["session_id"].get<std::string>())).expires_at_ms;
  };
  // Declined with no joiner ever seen: "rejected", and the listener goes at once.
  const ordered_json declined = start();
  EXPECT_TRUE(port_open(declined["session_code"]));
  // No check ran before this, so the refusal must work without a known client device.
  EXPECT_EQ(confirm(declined, false).dump(),
            ordered_json({{"status", "rejected"}, {"session_id", declined["session_id"]}}).dump());
  EXPECT_TRUE(port_closes_within(declined["session_code"]));

  // Expiry is a check's business: a millisecond early still waits, a millisecond late ends it.
  const ordered_json expiring = start();
  // A full minute ahead, so a slow machine cannot let it run out before the check; the late case
  // below is one millisecond past.
  expiry_of(expiring) = now_ms() + 60'000;
  EXPECT_EQ(check(expiring)["status"], "waiting_client");
  expiry_of(expiring) = now_ms() - 1;
  // The lock comes before the expiry: a check on a locked vault fails and leaves the expired
  // session in the table, which is why the check after the unlock can still report "expired".
  host_.ok("lock");
  EXPECT_EQ(host_.error("check_pairing_session", {{"mode", "p2p"}, {"sessionId", expiring["session_id"]}}),
            "Vault is locked");
  host_.ok("unlock", {{"path", host_dir()}, {"password", "host password"}});
  EXPECT_EQ(check(expiring)["status"], "expired");
  EXPECT_TRUE(port_closes_within(expiring["session_code"]));
  // "expired" is answered once, as that check also removes the session.
  EXPECT_EQ(host_.error("check_pairing_session", {{"mode", "p2p"}, {"sessionId", expiring["session_id"]}}),
            "pairing session " + expiring["session_id"].get<std::string>() + " not found");

  // Abandoned: nobody checks again, and the sweeper closes it.
  const ordered_json abandoned = start();
  // One millisecond after the epoch, so the first sweep already finds it expired.
  expiry_of(abandoned) = 1;
  tables.set_sweep_interval(50ms);
  EXPECT_TRUE(port_closes_within(abandoned["session_code"]));
  // The sweeper works on another thread, so the table is read under its mutex. Empty means that
  // the declined and the expired session left it as well.
  std::lock_guard g(tables.p2p_hosts_mutex);
  EXPECT_TRUE(tables.p2p_hosts.empty());
}

TEST_F(P2pPairing, AVaultSwitchedJustBeforeAdmissionAdmitsNothingAndTheJoinerIsRefused) {
  const std::string other_dir = (tmp_.path() / "other").string();
  std::tuple<std::size_t, std::uint64_t, std::int64_t> other_before;
  {
    // This device lives in its own block, so its session on the other vault has ended before the
    // host opens that directory.
    Device other;
    other.ok("create_vault", {{"path", other_dir}, {"password", "other password"}});
    other_before = other.footprint();
  }
  // Taken before the pairing starts; the last line compares it with the same vault once it is open
  // again.
  const auto before = host_.footprint();
  const ordered_json started = start();
  const ordered_json prepared = prepare(started, started["pin"]);
  ASSERT_EQ(check(started)["status"], "waiting_join_confirmation");
  auto completing = complete_async(prepared);
  const auto until = std::chrono::steady_clock::now() + 60s;
  // Waits for the joiner's own confirmation. Without it the single confirm below could answer that
  // it still waits and return before the admission, and the hook would not run.
  while (check(started)["status"] != "awaiting_host_confirmation" && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  // In the window between confirm's checks and the admission, the user opens another vault.
  host_.dispatcher.pairing().before_admission = [&] {
    // Both commands finish while the confirm stands still in the hook, so when it goes on it finds
    // a different vault open from the one its pairing was started on.
    host_.ok("lock");
    host_.ok("unlock", {{"path", other_dir}, {"password", "other password"}});
  };
  EXPECT_EQ(host_.error("confirm_pairing_session", {{"mode", "p2p"}, {"sessionId", started["session_id"]}, {"accept", true}}),
            "pairing session vault context mismatch; restart pairing");
  host_.dispatcher.pairing().before_admission = nullptr;
  const Reply joined = completing.get();
  EXPECT_FALSE(joined.ok);
  // The joiner gets a refusal instead of polling on to its timeout.
  EXPECT_EQ(joined.body, "Pairing was rejected by the host device");
  EXPECT_FALSE(std::filesystem::exists(join_dir()));
  // The other vault is the open one now. An admission into it would have shown here as a further
  // device row or a higher own sequence number.
  EXPECT_EQ(host_.footprint(), other_before);
  host_.ok("lock");
  host_.ok("unlock", {{"path", host_dir()}, {"password", "host password"}});
  EXPECT_EQ(host_.footprint(), before);
}

TEST_F(P2pPairing, AWrongPinOrAJoinersRejectionAuthorisesNothing) {
  const ordered_json started = start();
  std::string pin = started["pin"];
  // Changes the first digit to a different one and keeps the PIN well formed: "0482" becomes
  // "1482", "7482" becomes "0482". The joiner's prepare still succeeds, since it is the host's
  // check that finds the mismatch.
  pin[0] = pin[0] == '0' ? '1' : '0';
  prepare(started, pin);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(check(started)["status"], "rejected");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("pairing " + started["session_id"].get<std::string>() + " rejected: "),
            std::string::npos);
  // The one device is the host itself.
  EXPECT_EQ(host_.devices().size(), 1u);
  EXPECT_TRUE(port_closes_within(started["session_code"]));

  const ordered_json second = start();
  const ordered_json prepared = prepare(second, second["pin"]);
  EXPECT_EQ(check(second)["status"], "waiting_join_confirmation");
  EXPECT_EQ(joiner_.call("reject_pairing_join", {{"mode", "p2p"}, {"joinId", prepared["join_id"]}}).body,
            ordered_json(nullptr));
  // The host learns of the joiner's refusal at its next check, and the reply no longer carries a
  // device or words.
  EXPECT_EQ(check(second).dump(), ordered_json({{"status", "rejected"}, {"session_id", second["session_id"]}}).dump());
  EXPECT_TRUE(port_closes_within(second["session_code"]));
  EXPECT_EQ(host_.devices().size(), 1u);
  // A second rejection of the same join answers null as well, so a repeated call is harmless to
  // the caller.
  EXPECT_EQ(joiner_.call("reject_pairing_join", {{"mode", "p2p"}, {"joinId", prepared["join_id"]}}).body,
            ordered_json(nullptr));
}

// Lets the pairing get as far as admitting the device and then makes the upload fail, to see the
// admission undone.
TEST_F(P2pPairing, ARefusedUploadRevokesTheAdmittedDeviceAndStopsTheHost) {
  const ordered_json started = start();
  const ordered_json prepared = prepare(started, started["pin"]);
  EXPECT_EQ(check(started)["status"], "waiting_join_confirmation");
  const Uuid id = *Uuid::parse_any(started["session_id"].get<std::string>());
  std::shared_ptr<vault_core::pair::PairSessionMachine> store;
  std::string token;
  {
    PairingTables& t = host_.dispatcher.pairing();
    std::lock_guard g(t.p2p_hosts_mutex);
    // The shared pointer keeps the store usable after the host has dropped its session, and the
    // host's token lets the test upload in the host's place.
    store = t.p2p_hosts.at(id).transport->machine;
    token = t.p2p_hosts.at(id).host_token;
  }
  EXPECT_EQ(confirm(started, true)["status"], "waiting_join_confirmation");
  // Once both sides confirmed, something else fills the store first: the host's upload is refused.
  // The joiner waits until the host has tried, so it cannot fetch the stranger's bundle first.
  std::atomic<bool> filled{false}, host_tried{false};
  joiner_.dispatcher.pairing().sleep = [&](std::chrono::milliseconds) {
    // Runs on the joiner's side at its first pause between bundle polls. The exchange lets just
    // that first pause upload and wait; later ones sleep 10 ms.
    if (!filled.exchange(true)) {
      EXPECT_TRUE(store->upload_bundle(id, token, "AQID").ok());
      const auto until = SteadyClock::now() + 60s;
      while (!host_tried && SteadyClock::now() < until) std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(10ms);
  };
  auto completing = complete_async(prepared);
  const auto end = SteadyClock::now() + 60s;
  while (!filled && SteadyClock::now() < end) std::this_thread::sleep_for(10ms);
  // Going on without the upload would test an ordinary pairing, so the test ends here.
  ASSERT_TRUE(filled);
  const std::string refused =
      host_.error("confirm_pairing_session", {{"mode", "p2p"}, {"sessionId", started["session_id"]}, {"accept", true}});
  // Lets the joiner out of its first pause; the host's attempt is over and can no longer be
  // overtaken.
  host_tried = true;
  EXPECT_EQ(refused, "p2p upload bundle: serialization error: pair p2p host upload: pair bundle already uploaded");
  EXPECT_TRUE(port_closes_within(started["session_code"]));
  const auto devices = host_.devices();
  // Two rows, because undoing the admission marks the new device as revoked and does not delete
  // it.
  ASSERT_EQ(devices.size(), 2u);
  std::size_t revoked = 0;
  for (const auto& d : devices) revoked += d.revoked ? 1 : 0;
  EXPECT_EQ(revoked, 1u);
  // The joiner read the stranger's bytes or found the host gone; either way it has no vault.
  EXPECT_FALSE(completing.get().ok);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(join_dir()) / "vault.header"));
}

TEST_F(P2pPairing, TheBundleWaitGivesUpAfterSixtyPolls) {
  // Counts and returns at once, so the whole wait passes without real time. The host does not
  // confirm in this test.
  joiner_.dispatcher.pairing().sleep = [&](std::chrono::milliseconds) { ++joiner_.bundle_pauses; };
  const ordered_json started = start();
  const ordered_json prepared = prepare(started, started["pin"]);
  const Reply r = complete_async(prepared).get();
  EXPECT_EQ(r.body, "Timed out waiting for host approval; ask host to complete pairing session");
  EXPECT_EQ(joiner_.bundle_pauses.load(), 60);
  // The timed-out attempt used up the join, so trying again needs a new prepare.
  EXPECT_EQ(joiner_.error("complete_pairing_join", {{"mode", "p2p"}, {"joinId", prepared["join_id"]},
                                                    {"path", join_dir()}, {"password", "joiner password"}}),
            "join session " + prepared["join_id"].get<std::string>() + " not found");
}

// The joining device's threads all start in the peer namespace across a veth pair
// (tests/support/in_netns_pair.sh), so it reaches the host only at its LAN address.
TEST(P2pPairingVeth, TwoDevicesInTwoNamespacesPair) {
  const char* peer_ns = std::getenv("QB_PEER_NETNS");
  if (peer_ns == nullptr) GTEST_SKIP() << "runs under tests/support/in_netns_pair.sh";
  vault_core::testing::TempDir tmp{"qb-p2ppair-veth"};
  ::setenv("XDG_CONFIG_HOME", (tmp.path() / "config").c_str(), 1);
  Device host;
  host.ok("create_vault", {{"path", (tmp.path() / "host").string()}, {"password", "host password"}});
  host.ok("create_entry", {{"entry", {{"title", "mail"}, {"password", "mail-secret"}}}});
  // On Linux setns moves just the calling thread, and threads started later inherit its network
  // namespace. Building the Device on a helper thread that has moved puts the joiner's threads in
  // the peer while this test thread stays with the host. A null pointer reports any step that
  // failed.
  std::unique_ptr<Device> joiner = std::async(std::launch::async, [&]() -> std::unique_ptr<Device> {
                                     const int fd = ::open(peer_ns, O_RDONLY | O_CLOEXEC);
                                     if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return nullptr;
                                     ::close(fd);
                                     // Makes sure that the move took effect; otherwise both
                                     // devices could pair inside one namespace and the test would
                                     // prove nothing.
                                     if (vault_core::pair::lan_ipv4() != vault_core::pair::Ipv4{10, 77, 0, 2}) return nullptr;
                                     return std::make_unique<Device>();
                                   }).get();
  ASSERT_NE(joiner, nullptr);
  const ordered_json started = host.ok("start_pairing_session", {{"mode", "p2p"}});
  EXPECT_NE(started["session_code"].get<std::string>(), "");
  const ordered_json prepared = joiner->ok(
      "prepare_pairing_join",
      {{"mode", "p2p"}, {"relayUrl", ""}, {"sessionCode", started["session_code"]}, {"pin", started["pin"]}});
  const ordered_json check_args = {{"mode", "p2p"}, {"sessionId", started["session_id"]}};
  EXPECT_EQ(host.ok("check_pairing_session", check_args)["sas_words"], prepared["sas_words"]);
  // This thread is still in the host's namespace; what counts is that the joiner's own threads do
  // the work.
  auto completing = std::async(std::launch::async, [&] {
    return joiner->call("complete_pairing_join", {{"mode", "p2p"},
                                                  {"joinId", prepared["join_id"]},
                                                  {"path", (tmp.path() / "joined").string()},
                                                  {"password", "joiner password"}});
  });
  const ordered_json done =
      host.confirm_until_done({{"mode", "p2p"}, {"sessionId", started["session_id"]}, {"accept", true}});
  EXPECT_EQ(done["status"], "completed");
  const Reply joined = completing.get();
  ASSERT_TRUE(joined.ok) << joined.body.dump();
  EXPECT_EQ(joined.body["entries_synced"], 1);
  EXPECT_EQ(joiner->ok("list_entries"), host.ok("list_entries"));
}

// The device has no vault and no sessions, so each refusal shows which check comes first.
TEST(P2pJoinRules, ArgumentsAreCheckedBeforeAnyNetwork) {
  Device d;
  const std::string unknown = "00000000-0000-4000-8000-000000000000";
  auto prepare = [&](const std::string& code, const std::string& pin) {
    return d.error("prepare_pairing_join", {{"mode", "p2p"}, {"relayUrl", ""}, {"sessionCode", code}, {"pin", pin}});
  };
  // Both arguments are bad here and the PIN's message wins, so the PIN is looked at before the
  // code.
  EXPECT_EQ(prepare("???", " \t"), "Pairing PIN cannot be empty");
  EXPECT_EQ(prepare("  ", "12345678"), "invalid p2p session code: invalid header: p2p session code cannot be empty");

  auto complete = [&](const std::string& id, const std::string& password) {
    return d.error("complete_pairing_join", {{"mode", "p2p"}, {"joinId", id}, {"path", "/nonexistent"}, {"password", password}});
  };
  const std::string not_found = "join session " + unknown + " not found";
  // An accepted password shows as "not found", the next check to fail. Blank input is refused
  // before its length counts. The minimum is 8 bytes, not characters: seven digits fail, four
  // 2-byte letters make 4 * 2 = 8 and pass, and seven spaces with an x pass too, so spaces count.
  const std::pair<std::string, std::string> passwords[] = {
      {"   ", "Master password cannot be empty"},
      {"1234567", "Master password must be at least 8 characters"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", not_found},  // four 2-byte characters
      {"       x", not_found},
  };
  for (const auto& [password, text] : passwords) EXPECT_EQ(complete(unknown, password), text) << password;
  // An rfind from position 0 that returns 0 means "starts with"; the rest of the message is left
  // open.
  EXPECT_EQ(complete("abc", "password1").rfind("invalid join id 'abc': ", 0), 0u);

  // An expired join is consumed by the attempt.
  const Uuid stale = Uuid::new_v4();
  // The index operator inserts a default join with nothing but its expiry set, which suffices
  // because the expiry is checked before the rest is used.
  d.dispatcher.pairing().p2p_joins[stale].expires_at_ms = 1;
  EXPECT_EQ(complete(stale.to_string(), "password1"), "Pairing session expired before completion");
  EXPECT_EQ(complete(stale.to_string(), "password1"), "join session " + stale.to_string() + " not found");
  EXPECT_EQ(d.call("reject_pairing_join", {{"mode", "p2p"}, {"joinId", unknown}}).body, ordered_json(nullptr));
  // Not "Vault is locked", although no vault is open: an unknown session is reported before the
  // lock is looked at.
  EXPECT_EQ(d.error("check_pairing_session", {{"mode", "p2p"}, {"sessionId", unknown}}),
            "pairing session " + unknown + " not found");
  EXPECT_EQ(d.error("start_pairing_session", {{"mode", "p2p"}}), "Vault is locked");
}

// Calls the sweep directly on bare tables, with no dispatcher or timer. Of six entries, one
// expired in each of the four tables and two live ones, two must remain.
TEST(PairingTablesSweep, ExpiredEntriesOfEveryTableGoAndLiveOnesStay) {
  PairingTables t;
  const Uuid a = Uuid::new_v4(), b = Uuid::new_v4();
  t.relay_hosts[a].expires_at_ms = 1;
  t.relay_joins[a].expires_at_ms = 1;
  t.p2p_hosts[a].expires_at_ms = 1;
  t.p2p_joins[a].expires_at_ms = 1;
  const std::uint64_t later = now_ms() + 60'000;
  t.relay_hosts[b].expires_at_ms = later;
  t.p2p_joins[b].expires_at_ms = later;
  t.sweep_expired();
  EXPECT_EQ(t.relay_hosts.size() + t.relay_joins.size() + t.p2p_hosts.size() + t.p2p_joins.size(), 2u);
  // The total above would also fit two wrong survivors; this pins them to the live id, one in each
  // table where it was put.
  EXPECT_EQ(t.relay_hosts.count(b) + t.p2p_joins.count(b), 2u);
}

}  // namespace
}  // namespace vault_desktop::commands
