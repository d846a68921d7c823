// The daemon's pacing, peer table and status over a fake swarm, with real vaults of one vault
// and a manual clock: the open vault is replica 0's; replicas 1 and 2 are its other devices.
#include "desktop/p2p_daemon.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/sync/session.hpp"
#include "core/sync/session_fixture.hpp"
#include "tests/desktop/commands/vault_commands_fixture.hpp"

namespace vault_desktop {
namespace {

using namespace std::chrono_literals;
using vault_core::ManualClock;
using vault_core::codec::Uuid;
using vault_core::net::PeerId;
using vault_core::net::ResponseChannel;
using vault_core::sync::SyncRequest;
using vault_core::sync::SyncResponse;
using vault_core::sync_test::Replica;
using vault_core::sync_test::ReplicaSet;
using vault_core::test::must_ok;
namespace sync = vault_core::sync;

// Stands in for the network: it records what the daemon sends and produces no events itself. The
// tests play the other side by passing events to handle() and reading the two vectors.
class FakeSwarm final : public P2pSwarm {
 public:
  std::string local_peer_id() const override { return "self"; }
  // With listen_error set, listening fails with that text; otherwise it reports one fixed address,
  // which the run test later expects in the status.
  vault_core::Result<std::vector<std::string>> start_listening(std::uint16_t) override {
    if (listen_error) return vault_core::VaultError::io_text(*listen_error);
    return std::vector<std::string>{"/ip4/0.0.0.0/tcp/0"};
  }
  vault_core::Status connect(const std::string&) override { return {}; }
  std::optional<std::vector<sync::P2pEvent>> next_events(std::chrono::milliseconds) override { return std::nullopt; }
  void register_peer_addrs(const PeerId&, const std::vector<vault_core::net::Multiaddr>&) override {}
  void send_request(const PeerId& peer, const SyncRequest& request) override { requests.emplace_back(peer, request); }
  void send_response(ResponseChannel, SyncResponse response) override { responses.push_back(std::move(response)); }

  std::vector<std::pair<PeerId, SyncRequest>> requests;
  std::vector<SyncResponse> responses;
  std::optional<std::string> listen_error;
};

// A peer id is derived from the device's vault signing key, which lets the daemon match a peer to
// a device of the vault.
PeerId peer_of(Replica& r) { return PeerId::from_public_key(r.v().signing_key().public_key()); }

void add_entry(Replica& r, std::string_view title) {
  must_ok(r.v().create_entry_fields(Uuid::new_v4(), {{"title", vault_core::field_bytes(title)}}));
}

class P2pDaemonTable : public ::testing::Test {
 protected:
  // The members, vault_id_ and device_id_ among them, are initialised before this body runs, while
  // replica 0 still holds its vault. After the move the vault is reached through slot_, and
  // set_[0].v() must not be used.
  P2pDaemonTable() {
    auto h = slot_.lock();
    h.value().session().emplace(VaultSession::create(std::move(*set_[0].vault), set_[0].dir.string(), clock_));
    set_[0].vault.reset();
  }

  Replica& peer() { return set_[1]; }
  void discover(const PeerId& p) { daemon_.handle(sync::PeerDiscovered{{p, {}}}); }
  // The daemon's time moves just by these steps, so the pacing tests are exact to the millisecond
  // and wait for nothing real.
  void later(std::chrono::milliseconds d) { clock_.advance(d); }
  std::size_t sent() const { return swarm_.requests.size(); }

  // The peer device's real request to us.
  SyncRequest request_from(Replica& r) {
    return vault_core::sync_test::sok(sync::build_sync_request_for_peer(r.v(), r.dir, device_id_, std::nullopt));
  }
  void receive(const PeerId& from, SyncRequest request) {
    // A null channel is enough here, because the fake swarm drops the channel and keeps the
    // response.
    daemon_.handle(sync::RequestReceived{from, std::move(request), ResponseChannel(nullptr)});
  }
  // The peer's real answer to the last request we sent.
  SyncResponse answer_last(Replica& r) {
    // At least one request must have been sent. The peer first takes the request in, as a real
    // device would, because the response is built from the decision that gives.
    const SyncRequest& q = swarm_.requests.back().second;
    auto in = vault_core::sync_test::sok(sync::handle_incoming(r.v(), r.dir, q));
    return vault_core::sync_test::sok(sync::build_sync_response_for_peer(r.v(), r.dir, q.version_vector, in.decision,
                                                                         q.device_id, q.checkpoint_cursor));
  }
  void respond(const PeerId& from, SyncResponse response) {
    daemon_.handle(sync::ResponseReceived{from, std::move(response)});
  }
  void lock_vault() {
    auto h = slot_.lock();
    // The session is parked rather than destroyed, so unlock_vault() can put the same vault back
    // with its device and log unchanged.
    parked_.emplace(std::move(*h.value().session()));
    h.value().session().reset();
  }
  void unlock_vault() {
    auto h = slot_.lock();
    h.value().session().emplace(std::move(*parked_));
    parked_.reset();
  }

  ReplicaSet set_{3};
  ManualClock clock_;
  SessionSlot slot_{clock_};
  P2pManager manager_;
  FakeSwarm swarm_;
  Uuid vault_id_ = set_[0].v().header().vault_id;
  Uuid device_id_ = set_[0].v().device_id();
  PeerId peer_ = peer_of(set_[1]);
  std::optional<VaultSession> parked_;
  // Declared last because it is built from the members above and refers to them. The inline runner
  // lets the tests check results right after handle() or tick() returns.
  P2pDaemon daemon_{vault_id_, device_id_, slot_, manager_, swarm_, clock_, inline_runner()};
};

TEST_F(P2pDaemonTable, AnEmptyTableTicksWithoutAsking) {
  for (int i = 0; i < 5; ++i, later(kP2pTick)) daemon_.tick();
  EXPECT_EQ(sent(), 0u);
}

// Timeline: asked at 0 s, and a tick then sends nothing because the request is in flight. The
// answer also comes at 0 s, so the ticks at 3, 6 and 9 s stay quiet and the one at 10 s asks
// again.
TEST_F(P2pDaemonTable, DiscoveryAsksAtOnceThenTheTickWaitsForTheAnswerAndTenSeconds) {
  discover(peer_);
  ASSERT_EQ(sent(), 1u);
  EXPECT_EQ(swarm_.requests[0].first, peer_);
  EXPECT_EQ(swarm_.requests[0].second.vault_id, vault_id_);
  EXPECT_EQ(swarm_.requests[0].second.device_id, device_id_);
  daemon_.tick();
  EXPECT_EQ(sent(), 1u) << "in flight";
  respond(peer_, answer_last(peer()));
  for (auto step : {3s, 3s, 3s}) {
    later(step);
    daemon_.tick();
  }
  EXPECT_EQ(sent(), 1u) << "9 s after the answer";
  later(1s);
  daemon_.tick();
  EXPECT_EQ(sent(), 2u) << "10 s after the answer";
  // The key's device is what the request names as its peer.
  discover(peer_);
  EXPECT_EQ(sent(), 2u) << "a known peer is not asked again at discovery";
}

// Timeline: the tick at 0 s fails on the locked vault and starts the wait. After the unlock, the
// ticks at 3 s and 9.999 s send nothing, and the one at 10 s asks.
TEST_F(P2pDaemonTable, AFailedDiscoveryRetriesAtTheNextTickButAFailedTickWaitsTenSeconds) {
  lock_vault();
  discover(peer_);
  EXPECT_EQ(sent(), 0u);
  EXPECT_FALSE(daemon_.peers().at(peer_).last_attempt) << "a failure at discovery leaves the record";
  daemon_.tick();  // fails too, and now counts as an attempt
  EXPECT_TRUE(daemon_.peers().at(peer_).last_attempt);
  unlock_vault();
  later(3s);
  daemon_.tick();
  later(6999ms);
  daemon_.tick();
  EXPECT_EQ(sent(), 0u);
  later(1ms);
  daemon_.tick();
  EXPECT_EQ(sent(), 1u);
}

TEST_F(P2pDaemonTable, MoreCheckpointsMakeTheNextTickAskAgain) {
  struct Case {
    const char* name;
    bool by_response;  // the flag came on our request's answer, else on the peer's own request
    bool more;
  };
  for (const Case c : {Case{"answer with more", true, true}, Case{"answer without", true, false},
                       Case{"request with more", false, true}, Case{"request without", false, false}}) {
    SCOPED_TRACE(c.name);
    swarm_.requests.clear();
    // Answers are tried with replica 1 and the peer's own requests with replica 2. Expiring the
    // peer first removes the record an earlier case left, so discovery asks at once and each case
    // starts from one request.
    const PeerId p = peer_of(set_[c.by_response ? 1 : 2]);
    daemon_.handle(sync::PeerExpired{p});
    discover(p);
    ASSERT_EQ(sent(), 1u);
    if (c.by_response) {
      SyncResponse r = answer_last(set_[1]);
      // The flag is overwritten on an otherwise real answer, so it alone differs between the
      // cases.
      r.checkpoints_has_more = c.more;
      respond(p, std::move(r));
    } else {
      // Our own request has to end first, or the tick would hold back because it is in flight and
      // the flag on the peer's request would show nothing.
      daemon_.handle(sync::RequestFailed{p, "Timeout while waiting for a response"});
      SyncRequest q = request_from(set_[2]);
      q.checkpoints_has_more = c.more;
      receive(p, std::move(q));
    }
    // One tick is shorter than the normal wait, as the cases without the flag show by staying at
    // one request. A second request can therefore come from the flag alone.
    later(kP2pTick);
    daemon_.tick();
    EXPECT_EQ(sent(), c.more ? 2u : 1u);
  }
}

// A member device naming a wrong vault does get a reply, unlike a stranger: a refusal with our
// device id and no ops. It still does not count as a connected peer or as a sync.
TEST_F(P2pDaemonTable, ARequestForAnotherVaultIsRefusedAndLeavesNoRecord) {
  SyncRequest q = request_from(peer());
  q.vault_id = Uuid::new_v4();
  receive(peer_, std::move(q));
  ASSERT_EQ(swarm_.responses.size(), 1u);
  EXPECT_FALSE(swarm_.responses[0].accepted);
  EXPECT_EQ(swarm_.responses[0].error, "vault ID mismatch");
  EXPECT_EQ(swarm_.responses[0].device_id, device_id_);
  EXPECT_TRUE(swarm_.responses[0].ops.empty());
  EXPECT_TRUE(daemon_.peers().empty());
  EXPECT_TRUE(manager_.status().connected_peers.empty());
  EXPECT_EQ(manager_.status().sync_count, 0u);
}

TEST_F(P2pDaemonTable, StrangersAreNeverAskedAndTheirRequestsGetNothing) {
  const PeerId stranger = PeerId::from_public_key(vault_core::crypto::keys::SigningKeyPair::generate().public_key());
  discover(stranger);
  // The clock moves a full pacing interval between ticks, so the silence cannot be put down to
  // waiting.
  for (int i = 0; i < 5; ++i, later(kP2pPacing)) daemon_.tick();
  EXPECT_EQ(sent(), 0u);
  // A real request of this vault, sent under a key that is no device of it.
  receive(stranger, request_from(peer()));
  // The peer's own key, but another device's id in the request.
  receive(peer_, request_from(set_[2]));
  EXPECT_TRUE(swarm_.responses.empty());
  EXPECT_TRUE(manager_.status().connected_peers.empty());
  // The key belongs to a device of the vault, but the mismatched device id is enough to keep the
  // peer out of the table.
  EXPECT_EQ(daemon_.peers().count(peer_), 0u);
  // A revoked device is a stranger too.
  {
    // The slot is held just for this block and is free again before the daemon handles the next
    // events.
    auto h = slot_.lock();
    must_ok(h.value().session()->vault.revoke_device(peer().v().device_id()));
  }
  receive(peer_, request_from(peer()));
  discover(peer_);
  EXPECT_TRUE(swarm_.responses.empty());
  EXPECT_EQ(sent(), 0u);
}

// The count goes to 1 for the answered request, stays there for an answer with nothing new, and
// reaches 2 when the peer's entry is applied. The refused answer and the refused request leave it
// at 2.
TEST_F(P2pDaemonTable, SyncCountCountsAnsweredRequestsAndAnswersThatApplied) {
  receive(peer_, request_from(peer()));
  ASSERT_EQ(swarm_.responses.size(), 1u);
  EXPECT_TRUE(swarm_.responses[0].accepted);
  EXPECT_EQ(manager_.status().sync_count, 1u) << "every answered request counts";
  EXPECT_EQ(manager_.status().connected_peers, std::vector<std::string>{peer_.to_base58()});

  discover(peer_);
  respond(peer_, answer_last(peer()));
  EXPECT_EQ(manager_.status().sync_count, 1u) << "an answer that applied nothing";

  // The entry exists on the peer alone, so its next answer carries something to apply. The pacing
  // interval must pass first, since the last answer began a new wait.
  add_entry(peer(), "from the peer");
  later(kP2pPacing);
  daemon_.tick();
  respond(peer_, answer_last(peer()));
  EXPECT_EQ(manager_.status().sync_count, 2u);

  SyncResponse refused;
  refused.device_id = peer().v().device_id();
  refused.error = "Vault is locked";
  later(kP2pPacing);
  daemon_.tick();
  respond(peer_, refused);
  EXPECT_EQ(manager_.status().sync_count, 2u);
  // A refusal still ends the request; if the peer stayed in flight, later ticks would not ask it
  // again.
  EXPECT_FALSE(daemon_.peers().at(peer_).in_flight);

  // Locked: requests are refused with the text and not counted.
  lock_vault();
  receive(peer_, request_from(peer()));
  EXPECT_EQ(swarm_.responses.back().error, "Vault is locked");
  EXPECT_EQ(manager_.status().sync_count, 2u);
}

// Each peer's request is bounded by that peer's own word only: first contact sends the whole
// log, an answer that applied narrows the next request to what is new, another peer's huge claim
// holds nothing back from it, and an answer that fails to apply sends the whole log again.
TEST_F(P2pDaemonTable, RequestsCarryOnlyWhatThatPeerLastDeclared) {
  // Counts our whole log by asking for the ops since an empty version vector, which is what a
  // first contact should be sent.
  auto ours = [&] {
    auto h = slot_.lock();
    return vault_core::test::must(h.value().session()->vault.ops_since(vault_core::crdt::VersionVector{})).size();
  };
  auto write_here = [&](std::string_view title) {
    auto h = slot_.lock();
    must_ok(h.value().session()->vault.create_entry_fields(Uuid::new_v4(), {{"title", vault_core::field_bytes(title)}}));
  };
  write_here("first");
  discover(peer_);
  ASSERT_EQ(sent(), 1u);
  EXPECT_EQ(swarm_.requests.back().second.ops.size(), ours());
  respond(peer_, answer_last(peer()));

  // Replica 2 claims to hold far more of our device than exists, in a request that applies.
  const PeerId liar = peer_of(set_[2]);
  SyncRequest boast = request_from(set_[2]);
  auto claimed = vault_core::test::must(vault_core::crdt::VersionVector::from_bytes(boast.version_vector));
  // The claim is set far above our real counter, so no op of our device lies beyond it. The next
  // request to replica 2 should then be empty, while replica 1 still gets the new edit.
  claimed.entries[device_id_] = 1'000'000;
  boast.version_vector = claimed.to_bytes();
  receive(liar, std::move(boast));
  ASSERT_TRUE(swarm_.responses.back().accepted);

  write_here("one edit");
  later(kP2pPacing);
  daemon_.tick();
  // One request came from the discovery and two from this tick, one for each peer. Their order is
  // not fixed, so the loop tells them apart by the receiver.
  ASSERT_EQ(sent(), 3u);
  for (std::size_t i = 1; i < sent(); ++i) {
    const auto& [to, q] = swarm_.requests[i];
    if (to == peer_) {
      EXPECT_EQ(q.ops.size(), 1u);
    } else {
      EXPECT_TRUE(q.ops.empty()) << "a peer that overstates itself wrongs only itself";
    }
  }
  // The newest request may be for the other peer, so the search runs backwards for this one. The
  // reference is good until the next request is appended, which can move the vector's elements;
  // hence the second search after the tick.
  const auto& to_peer = *std::find_if(swarm_.requests.rbegin(), swarm_.requests.rend(),
                                      [&](const auto& e) { return e.first == peer_; });
  auto in = vault_core::sync_test::sok(sync::handle_incoming(peer().v(), peer().dir, to_peer.second));
  SyncResponse broken = vault_core::sync_test::sok(sync::build_sync_response_for_peer(
      peer().v(), peer().dir, to_peer.second.version_vector, in.decision, device_id_, std::nullopt));
  // The extra one-byte op makes an otherwise real answer fail to apply, so the version vector it
  // carries must not narrow the next request.
  broken.ops.push_back({0xff});
  respond(peer_, std::move(broken));
  later(kP2pPacing);
  daemon_.tick();
  const auto& after = *std::find_if(swarm_.requests.rbegin(), swarm_.requests.rend(),
                                    [&](const auto& e) { return e.first == peer_; });
  EXPECT_EQ(after.second.ops.size(), ours()) << "an answer that failed is not believed";
}

// An expiry removes the record and its pacing, but not what the peer's key declared in a verified
// exchange: anyone on the link can make a device's record expire and come back (a spoofed address
// with a short TTL), and each return must not cost the whole log again.
TEST_F(P2pDaemonTable, ARediscoveredDeviceIsSentWhatLiesAboveWhatItDeclared) {
  auto write_here = [&](std::string_view title) {
    auto h = slot_.lock();
    must_ok(h.value().session()->vault.create_entry_fields(Uuid::new_v4(), {{"title", vault_core::field_bytes(title)}}));
  };
  for (int i = 0; i < 5; ++i) write_here("entry " + std::to_string(i));
  discover(peer_);
  ASSERT_EQ(sent(), 1u);
  // A lower bound, because the log may hold more than the five entries written here.
  EXPECT_GE(swarm_.requests.back().second.ops.size(), 5u);
  respond(peer_, answer_last(peer()));

  for (int round = 0; round < 3; ++round) {
    daemon_.handle(sync::PeerExpired{peer_});
    EXPECT_EQ(daemon_.peers().count(peer_), 0u);
    // Written while the peer has no record. The peer declared everything earlier, so this edit is
    // the one op above its word: rounds 0, 1 and 2 make requests 2, 3 and 4, each with one op.
    write_here("edit " + std::to_string(round));
    discover(peer_);  // asked at once, as any newly discovered peer
    ASSERT_EQ(sent(), 2u + static_cast<std::size_t>(round));
    EXPECT_EQ(swarm_.requests.back().second.ops.size(), 1u) << "round " << round;
    respond(peer_, answer_last(peer()));
  }
}

TEST_F(P2pDaemonTable, ExpiryForgetsAPendingRequestAndALateAnswerComesBackIdle) {
  receive(peer_, request_from(peer()));
  // The record made by the peer's own request does not stop discovery from asking, as the
  // in-flight flag shows; a peer we have already asked is left alone.
  discover(peer_);
  ASSERT_TRUE(daemon_.peers().at(peer_).in_flight);
  const SyncResponse late = answer_last(peer());
  daemon_.handle(sync::PeerExpired{peer_});
  EXPECT_EQ(daemon_.peers().count(peer_), 0u);
  EXPECT_TRUE(manager_.status().connected_peers.empty());
  respond(peer_, late);
  // The late answer comes from a verified device, so it makes a new record and counts as
  // connected, but nothing is in flight since the pending request went with the old record.
  ASSERT_EQ(daemon_.peers().count(peer_), 1u);
  EXPECT_FALSE(daemon_.peers().at(peer_).in_flight);
  EXPECT_EQ(manager_.status().connected_peers.size(), 1u);
}

// The whole run over a fake swarm: the status it leaves when it cannot listen, and after a stop.
TEST(P2pDaemonRun, AFailedListenAndAStopLeaveTheirStatus) {
  SessionSlot slot;
  for (bool fails : {true, false}) {
    SCOPED_TRACE(fails ? "cannot listen" : "stopped");
    P2pManager manager;
    // A count from before the run, used to show that neither ending resets it.
    manager.update([](P2pStatus& s) { s.sync_count = 7; });
    ASSERT_TRUE(manager.begin_start(0ms));
    const auto factory = [fails](const vault_core::crypto::keys::SigningKeyPair&) {
      auto swarm = std::make_unique<FakeSwarm>();
      if (fails) swarm->listen_error = "failed to listen on TCP/QUIC/WebSocket: all refused";
      return vault_core::Result<std::unique_ptr<P2pSwarm>>(std::unique_ptr<P2pSwarm>(std::move(swarm)));
    };
    ::testing::internal::CaptureStderr();
    // In the stop case the flag waits until the daemon reports that it is running, or the status
    // checked below might not be filled in yet. A failed listen need not reach that state, so
    // there the flag is set at once.
    std::thread stopper([&] {
      const auto end = std::chrono::steady_clock::now() + 60s;
      while (!manager.status().running && !fails && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
      manager.stop_flag() = true;
    });
    run_p2p_daemon_task(P2pDaemonInputs{}, slot, manager, vault_core::system_clock(), inline_runner(), factory);
    stopper.join();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(manager.phase(), P2pManager::Phase::Idle);
    const P2pStatus s = manager.status();
    EXPECT_FALSE(s.running);
    EXPECT_EQ(s.sync_count, 7u);
    if (fails) {
      EXPECT_EQ(err, "P2P daemon error: failed to listen on TCP/QUIC/WebSocket: all refused\n");
      EXPECT_EQ(s.nat_status, "");
    } else {
      EXPECT_EQ(err, "");
      EXPECT_EQ(s.local_peer_id, "self");
      EXPECT_EQ(s.listen_addrs, std::vector<std::string>{"/ip4/0.0.0.0/tcp/0"});
      EXPECT_EQ(s.nat_status, "lan");
    }
  }
}

using P2pCommandsTest = commands::testing::VaultCommandsTest;

TEST_F(P2pCommandsTest, ALockedStartResetsTheStatusAndAStopWithoutDaemonKeepsIt) {
  p2p_.update([](P2pStatus& s) {
    s = P2pStatus{false, "old", {"/ip4/0.0.0.0/tcp/0"}, {"peer"}, "lan", 3};
  });
  // With no daemon to end, the stop succeeds and empties the connected peers; the old id,
  // addresses and count stay.
  EXPECT_EQ(ok("stop_p2p_sync"), "null");
  EXPECT_EQ(ok("get_p2p_status"),
            R"({"running":false,"local_peer_id":"old","listen_addrs":["/ip4/0.0.0.0/tcp/0"],"connected_peers":[],)"
            R"("nat_status":"lan","sync_count":3})");
  EXPECT_EQ(error("start_p2p_sync", {{"port", 0}, {"peer", nullptr}, {"relay", nullptr}}), "Vault is locked");
  EXPECT_EQ(ok("get_p2p_status"), p2p_status_json(P2pStatus{}));
  EXPECT_EQ(p2p_.phase(), P2pManager::Phase::Idle) << "a refused start leaves no daemon starting";
  // 65536 is one above the largest 16-bit port. The vault is still locked here, so getting the
  // argument error shows that arguments are checked before the vault.
  EXPECT_EQ(error("start_p2p_sync", {{"port", 65536}, {"peer", nullptr}, {"relay", nullptr}}).rfind("invalid args `port`", 0), 0u);
}

// A stop asked while a start waits for the vault (the window locks while P2P starts) is kept: the
// daemon that start then posts ends at once, and the next start is not refused.
TEST_F(P2pCommandsTest, AStopAskedWhileTheStartWaitsForTheVaultIsKept) {
  shared_.test_p2p_quiet = true;  // no multicast outside a namespace
  create(path("v"));
  const auto phase_becomes = [&](P2pManager::Phase want) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (p2p_.phase() != want && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    return p2p_.phase() == want;
  };
  const nlohmann::json args = {{"port", 0}, {"peer", nullptr}, {"relay", nullptr}};
  // Declared outside the block because a future from std::async waits in its destructor. If a
  // check inside fails, the slot is released first and the start can finish.
  std::future<commands::Reply> starting;
  {
    auto held = slot_.lock();  // the start claims its turn, then waits here for the vault
    // The start needs its own thread, as it blocks on the slot held here. Seeing the Starting
    // phase proves it has begun before the stop is sent.
    starting = std::async(std::launch::async, [&] { return call("start_p2p_sync", args); });
    ASSERT_TRUE(phase_becomes(P2pManager::Phase::Starting));
    EXPECT_EQ(ok("stop_p2p_sync"), "null");
  }
  // Reached after the slot is released; waiting for the reply while holding it would deadlock.
  const commands::Reply r = starting.get();
  EXPECT_TRUE(r.ok) << r.body.dump();
  EXPECT_TRUE(phase_becomes(P2pManager::Phase::Idle)) << "the daemon outlived the stop";
  EXPECT_EQ(ok("get_p2p_status"), p2p_status_json(P2pStatus{}));
  EXPECT_EQ(ok("start_p2p_sync", args), "null");
  // The second daemon has to end before the fixture it uses is destroyed.
  EXPECT_TRUE(p2p_.stop_and_wait(60s));
}

TEST(P2pStatusJson, SixKeysInOrder) {
  EXPECT_EQ(p2p_status_json(P2pStatus{}),
            R"({"running":false,"local_peer_id":"","listen_addrs":[],"connected_peers":[],"nat_status":"","sync_count":0})");
  // The count is the largest unsigned 64-bit value, which a conversion to double or to a signed
  // number would change in the output.
  P2pStatus s{true, "12D3", {"/ip4/0.0.0.0/tcp/0"}, {"a", "b"}, "lan", 18446744073709551615ULL};
  EXPECT_EQ(p2p_status_json(s),
            R"({"running":true,"local_peer_id":"12D3","listen_addrs":["/ip4/0.0.0.0/tcp/0"],)"
            R"("connected_peers":["a","b"],"nat_status":"lan","sync_count":18446744073709551615})");
}

}  // namespace
}  // namespace vault_desktop
