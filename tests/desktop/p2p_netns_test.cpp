// Real daemons started through the commands, each with its own slot, manager and pools as a
// process of its own would have, finding each other by mDNS inside a network namespace of the
// test's own (ctest p2p_daemon_netns runs these under tests/support/in_netns.sh).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/sync/behaviour.hpp"
#include "core/sync/session_fixture.hpp"
#include "core/sync/session.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/p2p_daemon.hpp"
#include "support/wait.hpp"

namespace vault_desktop {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using vault_core::codec::Uuid;
using vault_core::sync_test::Replica;
using vault_core::sync_test::ReplicaSet;
using vault_core::test::must;
using vault_core::test::must_ok;
namespace sync = vault_core::sync;
namespace net = vault_core::net;

// Runs several sync daemons inside one test process and checks that they find each other, exchange
// entries, report their status and stop. Each Device sends commands through its own dispatcher but
// reads and edits its vault directly through the slot, so both paths meet at the slot's lock. A
// test moves the vaults of a ReplicaSet into Devices, starts them and then polls against a
// deadline, because discovery and exchange go on in the background. Each test skips itself unless
// QB_NETNS is set.
bool in_netns() { return std::getenv("QB_NETNS") != nullptr; }

// One device's process: its open vault in its own slot, its manager, dispatcher and pools.
class Device {
 public:
  // Takes the vault out of the replica, so r.v() must not be used afterwards; anything a test
  // needs from that replica's vault has to be read before its Device is built. The session runs on
  // clock_, which nothing here advances, so its idle time stays at zero through the long waits.
  explicit Device(Replica& r) {
    auto h = slot_.lock();
    h.value().session().emplace(VaultSession::create(std::move(*r.vault), r.dir.string(), clock_));
    r.vault.reset();
  }

  // Turns the dispatcher's callback into a blocking call. The callback shares ownership of the
  // promise, and name and text stay valid while the command runs because get() returns only once
  // the reply is in.
  commands::Reply call(std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
    auto promise = std::make_shared<std::promise<commands::Reply>>();
    auto answer = promise->get_future();
    const std::string text = args.dump();
    EXPECT_TRUE(dispatcher_.dispatch_command({name, text, false}, [promise](commands::Reply r) {
      promise->set_value(std::move(r));
    }));
    EXPECT_EQ(answer.wait_for(30s), std::future_status::ready) << name;
    return answer.get();
  }
  // Port 0 lets the system choose free ports, so several daemons can listen in one namespace. An
  // ok reply does not yet mean that the daemon listens, hence wait_running() after it. A failed
  // ASSERT here leaves only this helper, not the test that called it.
  void start() {
    const auto r = call("start_p2p_sync", {{"port", 0}, {"peer", nullptr}, {"relay", nullptr}});
    ASSERT_TRUE(r.ok) << r.body.dump();
  }
  nlohmann::ordered_json status() { return call("get_p2p_status").body; }
  bool wait_running(std::chrono::seconds limit = 60s) {
    const auto end = Steady::now() + limit;
    while (Steady::now() < end) {
      if (status()["running"] == true) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Holds the slot's lock for as long as f runs. f has to return a value of its own, not a pointer
  // or view into the vault, since the lock is gone once this returns.
  template <class F>
  auto with_vault(F f) {
    auto h = slot_.lock();
    return f(h.value().session()->vault);
  }
  void write(std::string_view title) {
    with_vault([&](vault_core::Vault& v) {
      must_ok(v.create_entry_fields(Uuid::new_v4(), {{"title", vault_core::field_bytes(title)}}));
      return 0;
    });
  }
  std::set<Uuid> entries() {
    return with_vault([](vault_core::Vault& v) {
      auto ids = must(v.list_entries());
      return std::set<Uuid>(ids.begin(), ids.end());
    });
  }
  std::vector<std::uint8_t> vector() {
    return with_vault([](vault_core::Vault& v) { return must(v.version_vector()).to_bytes(); });
  }
  // Derived from the vault's signing key, so it is known before the daemon starts and can be
  // compared with what the daemon reports.
  std::string peer_id() {
    return with_vault([](vault_core::Vault& v) {
      return net::PeerId::from_public_key(v.signing_key().public_key()).to_base58();
    });
  }
  P2pManager& manager() { return p2p_; }

 private:
  // The order of these members matters. The slot needs the clock, and shared_ needs the slot, gate
  // and manager; destruction runs in reverse, so the dispatcher and pool go before the state that
  // commands work on.
  vault_core::ManualClock clock_;
  SessionSlot slot_{clock_};
  SyncGate gate_;
  P2pManager p2p_;
  SharedState shared_{slot_, gate_, p2p_, nullptr};
  TaskPool pool_{4};
  commands::Dispatcher dispatcher_{shared_, pool_};
};

// Compares each device with the first, so the list must not be empty. The expected count keeps
// devices that merely agree too early from passing: two that both hold two of four entries are not
// done. The version vectors must match as well as the ids. Devices are read one after another, so
// the answer is meaningful only once the test has stopped writing.
bool converged(std::vector<Device*> devices, std::size_t expected_entries) {
  const auto first = devices[0]->entries();
  const auto vv = devices[0]->vector();
  if (first.size() != expected_entries) return false;
  for (Device* d : devices)
    if (d->entries() != first || d->vector() != vv) return false;
  return true;
}

bool wait_converged(std::vector<Device*> devices, std::size_t expected_entries, std::chrono::seconds limit) {
  const auto end = Steady::now() + limit;
  while (Steady::now() < end) {
    if (converged(devices, expected_entries)) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// TCP listeners of this namespace (state 0A in /proc/net/tcp and tcp6).
int listening_tcp_sockets() {
  // The first line of each table is a heading and is dropped. The state is the fourth field
  // separated by blanks. Callers compare two counts rather than rely on an absolute number.
  int n = 0;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "0A") ++n;
    }
  }
  return n;
}

// The first wait expects 4 entries: a1 and b1 written before the start, a2 and b2 while running.
// The second expects 8, adding a3, b3 and c's own c1 and c2, so a late joiner must both give and
// receive.
TEST(P2pNetns, TwoThenThreeDaemonsConvergeAfterConcurrentEdits) {
  if (!in_netns()) GTEST_SKIP() << "runs under tests/support/in_netns.sh";
  ReplicaSet set(3);
  Device a(set[0]), b(set[1]), c(set[2]);
  a.write("a1");
  b.write("b1");
  a.start();
  b.start();
  ASSERT_TRUE(a.wait_running() && b.wait_running());
  // Edits on both while the daemons run.
  a.write("a2");
  b.write("b2");
  ASSERT_TRUE(wait_converged({&a, &b}, 4, 120s)) << a.entries().size() << " vs " << b.entries().size();
  // b's request can bring both sides level before a's own exchange has finished and been counted.
  vault_core::testing::wait_until([&] { return a.status()["sync_count"].get<std::uint64_t>() != 0; },
                                  vault_core::testing::kPatience, 100ms);
  EXPECT_GE(a.status()["sync_count"].get<std::uint64_t>(), 1u);
  // c has not been started yet, so b is the only peer that a can have.
  EXPECT_EQ(a.status()["connected_peers"], nlohmann::ordered_json::array({b.peer_id()}));

  c.write("c1");
  c.start();
  a.write("a3");
  b.write("b3");
  c.write("c2");
  ASSERT_TRUE(wait_converged({&a, &b, &c}, 8, 120s));
  // The edits can reach c through a alone before c's own dial to b has completed.
  vault_core::testing::wait_until([&] { return c.status()["connected_peers"].size() == 2; },
                                  vault_core::testing::kPatience, 100ms);
  const auto peers = c.status()["connected_peers"];
  EXPECT_EQ(peers.size(), 2u) << peers.dump();
}

TEST(P2pNetns, StatusOfAListeningDaemonAndItsStop) {
  if (!in_netns()) GTEST_SKIP() << "runs under tests/support/in_netns.sh";
  ReplicaSet set(1);
  Device a(set[0]);
  // Compared as text because the order of the keys counts too. Before the first start the identity
  // is empty, although the vault's key already exists.
  EXPECT_EQ(a.status().dump(),
            R"({"running":false,"local_peer_id":"","listen_addrs":[],"connected_peers":[],"nat_status":"","sync_count":0})");
  a.start();
  ASSERT_TRUE(a.wait_running());
  auto s = a.status();
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"running", "local_peer_id", "listen_addrs", "connected_peers",
                                            "nat_status", "sync_count"}));
  EXPECT_EQ(s["local_peer_id"], a.peer_id()) << "the device's signing key is the swarm's identity";
  // As asked, port 0 kept, in the order TCP, QUIC, WebSocket.
  EXPECT_EQ(s["listen_addrs"],
            nlohmann::ordered_json::array({"/ip4/0.0.0.0/tcp/0", "/ip4/0.0.0.0/udp/0/quic-v1", "/ip4/0.0.0.0/tcp/0/ws"}));
  EXPECT_EQ(s["nat_status"], "lan");

  // The second start differs in its relay, yet is refused simply because a daemon runs.
  const auto again = a.call("start_p2p_sync", {{"port", 0}, {"peer", nullptr}, {"relay", "ignored"}});
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.body, "P2P daemon is already running");

  ASSERT_TRUE(a.call("stop_p2p_sync").ok);
  // Stopping changes only the running flag among the fields checked here; identity, addresses and
  // NAT status stay readable.
  s = a.status();
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["local_peer_id"], a.peer_id());
  EXPECT_EQ(s["nat_status"], "lan");
  EXPECT_EQ(s["listen_addrs"].size(), 3u);
}

TEST(P2pNetns, StartStopStartWithinOneTickLeavesOneDaemon) {
  if (!in_netns()) GTEST_SKIP() << "runs under tests/support/in_netns.sh";
  ReplicaSet set(1);
  Device a(set[0]);
  const int before = listening_tcp_sockets();
  a.start();
  ASSERT_TRUE(a.call("stop_p2p_sync").ok);
  a.start();
  ASSERT_TRUE(a.wait_running());
  // Long enough for a second daemon, had one been started, to listen and to outlive a stop check.
  std::this_thread::sleep_for(kP2pTick + 1s);
  EXPECT_EQ(a.manager().phase(), P2pManager::Phase::Running);
  // QUIC listens on UDP and does not appear in the TCP tables, so one daemon adds 2 and a second
  // one would make it 4.
  EXPECT_EQ(listening_tcp_sockets() - before, 2) << "one TCP and one WebSocket listener";
  ASSERT_TRUE(a.call("stop_p2p_sync").ok);
  // Waits for the daemon to end, so that its sockets are closed before the count is compared with
  // the starting value.
  ASSERT_TRUE(a.manager().stop_and_wait(10s));
  EXPECT_EQ(listening_tcp_sockets(), before);
}

TEST(P2pNetns, ANodeOfNoDeviceIsDiscoveredButNeverAskedAndItsRequestGetsNothing) {
  if (!in_netns()) GTEST_SKIP() << "runs under tests/support/in_netns.sh";
  ReplicaSet set(2);
  // A real request of this vault, which the stranger sends under its own key.
  const sync::SyncRequest stolen = vault_core::sync_test::sok(
      sync::build_sync_request_for_peer(set[1].v(), set[1].dir, set[0].v().device_id(), std::nullopt));
  Device a(set[0]);
  // A freshly generated key, so the stranger's peer id belongs to neither replica.
  auto stranger = must(sync::build_swarm(vault_core::crypto::keys::SigningKeyPair::generate()));
  must(sync::start_listening(*stranger.swarm, 0));
  const std::string daemon_id = a.peer_id();

  ::testing::internal::CaptureStderr();
  a.start();
  ASSERT_TRUE(a.wait_running());
  // Wait until the stranger has found the daemon; meanwhile, nothing may ask it.
  std::optional<net::PeerId> daemon;
  // Kept across both loops, so a request from the daemon counts whether it comes before or after
  // the stranger sends its own.
  bool asked = false;
  const auto end = Steady::now() + 60s;
  while (Steady::now() < end && !daemon) {
    auto e = stranger.behaviour->next_event(100ms);
    if (!e) continue;
    for (auto& ev : sync::map_swarm_event(std::move(*e))) {
      if (auto* d = std::get_if<sync::PeerDiscovered>(&ev); d && d->peer.peer.to_base58() == daemon_id) {
        daemon = d->peer.peer;
        sync::register_peer_addrs(*stranger.behaviour, d->peer.peer, d->peer.addresses);
      }
      asked |= std::holds_alternative<sync::RequestReceived>(ev);
    }
  }
  ASSERT_TRUE(daemon) << "the daemon was not discovered";
  sync::send_sync_request(*stranger.behaviour, *daemon, stolen);
  std::optional<std::string> outcome;
  // The daemon ticks several times meanwhile; past that, only until the outcome is in.
  const auto wait_end = Steady::now() + 2 * kP2pPacing, outcome_end = Steady::now() + 60s;
  while (Steady::now() < wait_end || (!outcome && Steady::now() < outcome_end)) {
    auto e = stranger.behaviour->next_event(100ms);
    if (!e) continue;
    for (auto& ev : sync::map_swarm_event(std::move(*e))) {
      asked |= std::holds_alternative<sync::RequestReceived>(ev);
      // A response replaces a failure noted earlier, while a failure never replaces anything, so a
      // single answer is enough to fail the check below.
      if (std::holds_alternative<sync::ResponseReceived>(ev)) outcome = "a response";
      if (auto* f = std::get_if<sync::RequestFailed>(&ev); f && !outcome) outcome = f->error;
    }
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(asked) << "the daemon asked a node that is no device of the vault";
  ASSERT_TRUE(outcome) << "the stranger's request neither failed nor was answered";
  EXPECT_NE(*outcome, "a response");
  const std::string stranger_id = stranger.swarm->local_peer_id().to_base58();
  // Shows that the daemon did discover the stranger and declined; without this line, never being
  // asked could just mean never being seen.
  EXPECT_NE(err.find("P2P: build request for " + stranger_id + ": " + std::string(kNotADevice)), std::string::npos)
      << "the daemon discovered the stranger:\n" << err;
  EXPECT_EQ(a.status()["connected_peers"].size(), 0u);
  EXPECT_EQ(a.status()["sync_count"], 0);
}

}  // namespace
}  // namespace vault_desktop
