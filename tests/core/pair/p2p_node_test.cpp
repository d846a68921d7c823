// The direct pairing node: the address rules, what the host answers to each frame, the join
// loop's bookkeeping driven by events, and real host and join threads inside a loopback-only
// network namespace (tests/support/in_netns.sh).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "core/codec/base64.hpp"
#include "core/crypto/keys.hpp"
#include "core/net/swarm.hpp"
#include "core/pair/machine.hpp"
#include "core/pair/p2p_host.hpp"
#include "core/pair/p2p_join.hpp"
#include "core/pair/p2p_join_loop.hpp"
#include "core/pair/transport.hpp"
#include "support/must.hpp"

namespace vault_core::pair {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using test::must;
using test::must_ok;

// The key pair is dropped on return, so these ids serve as strangers or as hosts that nobody can
// answer for.
net::PeerId new_peer() { return net::peer_id_of(crypto::keys::SigningKeyPair::generate()); }
net::Multiaddr addr(std::string_view text) { return must(net::Multiaddr::parse(text)); }

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  // The search resumes one character after the last hit, so overlapping occurrences would be
  // counted too.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Threads of this process by name (/proc/self/task/*/comm).
int threads_named(std::string_view name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string text;
    // getline strips the newline that ends the comm file. A thread that exits between the listing
    // and the open leaves `text` empty, which matches no name asked for here.
    std::getline(comm, text);
    n += text == name ? 1 : 0;
  }
  return n;
}

// ---- address rules ----

TEST(LanIpv4, PrefersPrivateRangesInOrderAndKeepsTheSystemsOrderAmongEquals) {
  struct Case {
    std::vector<Ipv4> listed;
    Ipv4 chosen;
  };
  const std::vector<Case> cases = {
      {{{10, 0, 0, 5}, {192, 168, 1, 7}}, {192, 168, 1, 7}},
      {{{192, 168, 1, 7}, {10, 0, 0, 5}}, {192, 168, 1, 7}},
      {{{172, 20, 1, 1}, {10, 1, 1, 1}}, {10, 1, 1, 1}},
      {{{172, 32, 0, 1}, {172, 16, 0, 1}}, {172, 16, 0, 1}},
      {{{172, 31, 255, 1}, {8, 8, 8, 8}}, {172, 31, 255, 1}},
      {{{192, 168, 9, 9}, {192, 168, 1, 1}}, {192, 168, 9, 9}},
      {{{127, 0, 0, 1}, {169, 254, 3, 3}, {127, 1, 2, 3}}, {127, 0, 0, 1}},
      {{{169, 254, 3, 3}, {100, 64, 0, 1}}, {100, 64, 0, 1}},
      {{}, {127, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.listed));
    EXPECT_EQ(choose_lan_ipv4(c.listed), c.chosen);
  }
}

TEST(PairAddresses, AdvertisedAddressTakesTheLanHostAndTheListeningPort) {
  EXPECT_EQ(to_advertise_addr(addr("/ip4/0.0.0.0/tcp/4242"), {192, 168, 1, 7}).to_string(), "/ip4/192.168.1.7/tcp/4242");
  EXPECT_EQ(to_advertise_addr(addr("/ip4/10.0.0.1/udp/9/quic-v1"), {192, 168, 1, 7}).to_string(),
            "/ip4/10.0.0.1/udp/9/quic-v1");
  const net::PeerId a = new_peer(), b = new_peer();
  const net::Multiaddr with_a = with_peer_id(addr("/ip4/127.0.0.1/tcp/1"), a);
  EXPECT_EQ(with_a.to_string(), "/ip4/127.0.0.1/tcp/1/p2p/" + a.to_base58());
  // Adding the id that is already at the end changes nothing, so the call may be repeated. A
  // different id is appended after the first instead of replacing it.
  EXPECT_EQ(with_peer_id(with_a, a), with_a);
  EXPECT_EQ(with_peer_id(with_a, b).peer_ids(), (std::vector<net::PeerId>{a, b}));
}

// ---- what the host answers ----

struct HostFrames : ::testing::Test {
  PairSessionMachine store;
  codec::Uuid vault = codec::Uuid::new_v4();
  // Members are initialised in declaration order, so `store` and `vault` must stay above this one.
  PairSessionCreated created = store.create_session(vault, codec::Uuid::new_v4(), "c3Bha2U", std::string(43, 'A'),
                                                    300'000).value();
  // Calls the host's frame handler directly, with no network in between, so a test sees the exact
  // response for a frame.
  p2p::PairFrameResponse ask(p2p::PairFrame f) { return handle_frame(store, std::move(f)); }
};

TEST_F(HostFrames, TheHostsOwnOperationsAreRefusedFromTheNetworkAndLeaveTheStoreAlone) {
  const p2p::PairFrameResponse unauthorized = p2p::Error{"unauthorized", "unauthorized"};
  EXPECT_EQ(ask(p2p::CreateSession{vault, codec::Uuid::new_v4(), "c3Bha2U", std::string(43, 'A'), 300'000}),
            unauthorized);
  // The frames here are well formed and carry the right host token where one is needed. The
  // refusal therefore depends on the kind of frame, not on the token.
  EXPECT_EQ(ask(p2p::PollClientAuth{created.session_id, created.host_token}), unauthorized);
  EXPECT_EQ(ask(p2p::UploadBundle{created.session_id, created.host_token, "YnVuZGxl"}), unauthorized);
  EXPECT_EQ(store.session_count(), 1u);
  // "waiting" shows that the session is still open and holds no bundle after the refused upload.
  EXPECT_EQ(ask(p2p::ConsumeBundle{created.session_id, created.join_token}),
            p2p::PairFrameResponse(p2p::BundleStatus{"waiting", std::nullopt}));
}

TEST_F(HostFrames, JoinFramesReachTheStoreAndItsRefusalsBecomeErrorFrames) {
  auto info = ask(p2p::GetJoinInfo{created.session_id, created.join_token});
  ASSERT_TRUE(std::holds_alternative<p2p::JoinInfo>(info)) << p2p::debug_text(info);
  EXPECT_EQ(std::get<p2p::JoinInfo>(info).vault_id, vault);
  EXPECT_EQ(ask(p2p::GetJoinInfo{codec::Uuid::new_v4(), created.join_token}),
            p2p::PairFrameResponse(p2p::Error{"not_found", "pair session not found or expired"}));
  // The side named in the answer comes from the token in the frame: the join token gives "join",
  // and the host token below gives "host".
  EXPECT_EQ(ask(p2p::SubmitConfirmation{created.session_id, created.join_token, true}),
            p2p::PairFrameResponse(p2p::ConfirmationRecorded{"join", true}));
  EXPECT_EQ(ask(p2p::SubmitConfirmation{created.session_id, created.host_token, true}),
            p2p::PairFrameResponse(p2p::ConfirmationRecorded{"host", true}));
}

// ---- the join loop, driven by hand ----

struct JoinLoopEvents : ::testing::Test {
  net::PeerId host = new_peer();
  std::vector<std::vector<std::uint8_t>> sent;
  // Ids are the running count of bodies sent, so the first request is 1, the second 2 and so on;
  // the tests below use these numbers when they feed in responses. `sent` is declared before the
  // loop that writes to it.
  JoinLoop loop{host, [this](std::vector<std::uint8_t> body) {
                  sent.push_back(std::move(body));
                  return static_cast<net::RequestId>(sent.size());
                }};
  std::future<Result<p2p::PairFrameResponse>> ask(std::string token) {
    JoinReply reply;
    // The future has to be taken before the reply is moved into the loop.
    auto f = reply.get_future();
    loop.on_request(p2p::GetJoinInfo{codec::Uuid::new_v4(), std::move(token)}, std::move(reply));
    return f;
  }
  void event(net::SwarmEvent e) { loop.on_event(e); }
  static std::string failure(std::future<Result<p2p::PairFrameResponse>>& f) {
    // The loop runs on the test's own thread, so a reply is settled by the time on_event or
    // on_request returns and no waiting is needed. get() empties the future, so this can be called
    // once per request.
    EXPECT_EQ(f.wait_for(0s), std::future_status::ready);
    auto r = f.get();
    return r.ok() ? "answered" : r.error().message();
  }
};

TEST_F(JoinLoopEvents, RequestsBeforeTheConnectionGoOutInOrderOnceTheHostIsConnected) {
  auto a = ask("first"), b = ask("second"), c = ask("third");
  // A connection to some other peer must neither mark the loop connected nor release the queue, or
  // requests would go out with no host to receive them.
  event(net::ConnectionEstablished{new_peer(), addr("/ip4/127.0.0.1/tcp/1"), true});
  EXPECT_FALSE(loop.connected());
  EXPECT_TRUE(sent.empty());
  event(net::ConnectionEstablished{host, addr("/ip4/127.0.0.1/tcp/1"), true});
  ASSERT_EQ(sent.size(), 3u);
  std::vector<std::string> tokens;
  // The bodies are decoded again and their tokens compared, since the tokens are the mark that
  // tells the three requests apart.
  for (auto& body : sent) tokens.push_back(std::get<p2p::GetJoinInfo>(must(p2p::decode_frame(body))).join_token);
  EXPECT_EQ(tokens, (std::vector<std::string>{"first", "second", "third"}));
  // Answers follow the responses' ids, not the order of asking.
  event(net::ResponseReceived{host, 2, p2p::encode_response(p2p::Ack{})});
  EXPECT_EQ(b.wait_for(0s), std::future_status::ready);
  // The response carried id 2, so it settles the second request while the first stays open.
  EXPECT_EQ(a.wait_for(0s), std::future_status::timeout);
  event(net::RequestFailed{host, 1, std::string(net::kTimeout)});
  EXPECT_EQ(failure(a), "serialization error: pair p2p outbound failure: " + std::string(net::kTimeout));
  // A body that does not decode fails its own request with a stream error; the loop stays in
  // service, as the fourth request shows.
  event(net::ResponseReceived{host, 3, {0xff}});
  EXPECT_NE(failure(c).find("pair p2p outbound failure: IO error on outbound stream: "), std::string::npos);
  // A closed connection keeps the loop connected: the next request goes straight out.
  event(net::ConnectionClosed{host});
  auto d = ask("fourth");
  EXPECT_EQ(sent.size(), 4u);
}

TEST_F(JoinLoopEvents, ADialErrorFailsQueuedAndPendingOnceAndEveryLaterRequestAtOnce) {
  event(net::ConnectionEstablished{host, addr("/ip4/127.0.0.1/tcp/1"), true});
  auto pending = ask("pending");
  // Closing the connection does not fail the request in flight. It stays pending until the dial
  // error below.
  event(net::ConnectionClosed{host});
  // Requests made while connected are pending; make two queued ones on a fresh loop as well.
  JoinLoop fresh{host, [](std::vector<std::uint8_t>) { return net::RequestId{1}; }};
  JoinReply r1, r2;
  auto q1 = r1.get_future(), q2 = r2.get_future();
  fresh.on_request(p2p::GetJoinInfo{}, std::move(r1));
  fresh.on_request(p2p::GetJoinInfo{}, std::move(r2));
  ::testing::internal::CaptureStderr();
  net::SwarmEvent refused = net::OutgoingConnectionError{host, "Connection refused"};
  // The same event goes to both loops: one holds a pending request, the other two queued ones, and
  // all three must fail with the same text.
  loop.on_event(refused);
  fresh.on_event(refused);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string text = "serialization error: pair p2p dial failed: Connection refused";
  EXPECT_EQ(failure(pending), text);
  EXPECT_EQ(failure(q1), text);
  EXPECT_EQ(failure(q2), text);
  // The log line belongs to the dial error, not to the requests it fails: three requests fail here
  // but two lines are written.
  EXPECT_EQ(count_of(err, "[P2P join] pair p2p dial failed: Connection refused\n"), 2u);  // one per loop
  EXPECT_EQ(fresh.queued() + fresh.pending() + loop.pending(), 0u);
  // The loop remembers the dial error and answers a new request from it, without queueing or
  // sending. That is why `sent` still holds one body at the end.
  auto later = ask("later");
  EXPECT_EQ(failure(later), text);
  // The host's late answer to the failed request finds nobody and is discarded.
  event(net::ResponseReceived{host, 1, p2p::encode_response(p2p::Ack{})});
  EXPECT_EQ(loop.pending(), 0u);
  EXPECT_EQ(sent.size(), 1u);
}

// ---- real threads, inside the namespace ----

bool in_netns() { return std::getenv("QB_NETNS") != nullptr; }

// A TCP port that completes the handshake and then says nothing: a dial hangs there.
struct SilentListener {
  // accept() is never called; the kernel completes the handshake from the listen backlog by
  // itself. The zeroed address leaves the port at 0, so the system picks a free one, and
  // getsockname then tells which, in network byte order.
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
};

struct PairNodeNetns : ::testing::Test {
  // A skip in SetUp keeps the test body from running, so outside the namespace these tests open no
  // sockets and start no threads.
  void SetUp() override {
    if (!in_netns()) GTEST_SKIP() << "runs under tests/support/in_netns.sh";
  }
};

TEST_F(PairNodeNetns, HostAdvertisesLoopbackServesTheJoinerAndStopsPromptly) {
  auto store = std::make_shared<PairSessionMachine>();
  auto host = must(P2pPairHost::start(store));
  // The check is a lower bound because more than one thread may carry this name.
  EXPECT_GE(threads_named("pair-p2p-host"), 1);  // with its swarm's loop thread, which takes its name
  // The address has two components, the IP and the TCP port, with no peer id at the end; connect()
  // takes the id as a separate argument.
  ASSERT_EQ(host->address().components().size(), 2u);
  // A loopback-only namespace offers no LAN address, so the choice falls back to 127.0.0.1. rfind
  // with position 0 is a prefix test, since the port differs from run to run.
  EXPECT_EQ(host->address().to_string().rfind("/ip4/127.0.0.1/tcp/", 0), 0u) << host->address().to_string();

  P2pHostLocal local(store);
  std::array<std::uint8_t, 32> challenge{};
  // A non-zero byte makes the comparison further down fail if the challenge were lost and left at
  // zeros.
  challenge[0] = 1;
  const codec::Uuid vault = codec::Uuid::new_v4(), device = codec::Uuid::new_v4();
  const std::vector<std::uint8_t> spake{1, 2, 3};
  // The session is created through the local transport because the host refuses this operation
  // from the network.
  auto created = must(local.create_session(vault, device, spake, challenge, 300'000, ""));

  auto client = must(P2pPairJoinClient::connect(host->peer_id(), host->address()));
  EXPECT_GE(threads_named("pair-p2p-join"), 1);
  // Asked at once, before the connection is up: queued, then answered.
  auto info = must(client->get_join_info(created.session_id, created.join_token));
  EXPECT_EQ(info.vault_id, vault);
  EXPECT_EQ(info.host_device_id, device);
  EXPECT_EQ(info.host_spake_msg, spake);
  EXPECT_EQ(info.challenge, challenge);
  // The host's refusal arrives as an error frame, and the client builds its message from the
  // frame's code and text. The connection survives it: the following calls use the same client.
  auto wrong = client->get_join_info(codec::Uuid::new_v4(), created.join_token);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "serialization error: pair p2p not_found: pair session not found or expired");
  // A raw peer asking for the host's own operation is refused and the store is unchanged.
  auto raw = client->request(p2p::CreateSession{vault, device, "AQID", codec::base64url_encode(challenge), 300'000});
  EXPECT_EQ(must(std::move(raw)), p2p::PairFrameResponse(p2p::Error{"unauthorized", "unauthorized"}));
  auto poll = client->request(p2p::PollClientAuth{created.session_id, created.host_token});
  EXPECT_EQ(must(std::move(poll)), p2p::PairFrameResponse(p2p::Error{"unauthorized", "unauthorized"}));
  EXPECT_EQ(store->session_count(), 1u);
  must_ok(client->submit_confirmation(created.session_id, created.join_token, true));
  // Nothing has been uploaded, so the joiner's acceptance alone leaves the bundle waiting.
  auto status = must(client->consume_bundle(created.session_id, created.join_token));
  EXPECT_EQ(status.kind, pair_relay::PairRelayBundleStatus::Kind::Waiting);
  auto unexpected = client->submit_client_auth(codec::Uuid::new_v4(), "t", {});
  EXPECT_FALSE(unexpected.ok());

  client.reset();
  // The count is read right after the reset with no grace period, so the client's destructor must
  // not return before its threads have ended.
  EXPECT_EQ(threads_named("pair-p2p-join"), 0);
  const auto t0 = SteadyClock::now();
  host->shutdown();
  EXPECT_LT(SteadyClock::now() - t0, 20s);  // not held by an idle connection's minute
  EXPECT_EQ(threads_named("pair-p2p-host"), 0);
  host->shutdown();  // the second stop finds nothing to do
}

TEST_F(PairNodeNetns, ADeadAddressFailsTheFirstRequestWithinTheDialLimitAndLaterOnesAtOnce) {
  int port = 0;
  {
    SilentListener l;  // a port that was free a moment ago and is closed now
    port = l.port;
  }
  ::testing::internal::CaptureStderr();
  // connect() succeeds even though nothing listens at the address: it does not wait for the dial,
  // and the failure reaches the first request instead.
  auto client = must(P2pPairJoinClient::connect(new_peer(), addr("/ip4/127.0.0.1/tcp/" + std::to_string(port))));
  const auto t0 = SteadyClock::now();
  auto first = client->get_join_info(codec::Uuid::new_v4(), "t");
  EXPECT_LT(SteadyClock::now() - t0, 10s);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message().rfind("serialization error: pair p2p dial failed: ", 0), 0u)
      << first.error().message();
  for (int i = 0; i < 2; ++i) {
    const auto t1 = SteadyClock::now();
    auto again = client->consume_bundle(codec::Uuid::new_v4(), "t");
    EXPECT_LT(SteadyClock::now() - t1, 5s);  // no second dial (the log below), nowhere near its limit
    ASSERT_FALSE(again.ok());
    // Identical text shows that the later calls report the remembered error of the first dial.
    EXPECT_EQ(again.error().message(), first.error().message());
  }
  // The client is destroyed before the captured log is read, so its threads can no longer add to
  // it.
  client.reset();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_of(err, "[P2P join] pair p2p dial failed: "), 1u) << err;
}

TEST_F(PairNodeNetns, AHangingDialFailsItsWaitingRequestAtTheDialLimit) {
  SilentListener silent;
  auto client = must(P2pPairJoinClient::connect(new_peer(), addr("/ip4/127.0.0.1/tcp/" + std::to_string(silent.port))));
  // The dial started inside connect(), slightly before this reading, so the measured wait may come
  // out a little shorter than the limit. The lower bound allows one second for that, and the upper
  // bound two for scheduling.
  const auto t0 = SteadyClock::now();
  auto r = client->get_join_info(codec::Uuid::new_v4(), "t");
  const auto waited = SteadyClock::now() - t0;
  EXPECT_GT(waited, net::kDialTimeout - 1s);
  EXPECT_LT(waited, net::kDialTimeout + 2s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("serialization error: pair p2p dial failed: ", 0), 0u) << r.error().message();
}

TEST_F(PairNodeNetns, DestroyingTheClientEndsAWaitingCall) {
  SilentListener silent;
  auto client = must(P2pPairJoinClient::connect(new_peer(), addr("/ip4/127.0.0.1/tcp/" + std::to_string(silent.port))));
  P2pPairJoinClient* const raw = client.get();  // the waiting thread must not read `client` as it is reset
  // launch::async forces a thread of its own. A deferred call would not start until get(), after
  // the client is gone.
  auto waiting = std::async(std::launch::async, [raw] { return raw->get_join_info(codec::Uuid::new_v4(), "t"); });
  // A timeout here shows that the call is really blocked before the client is destroyed; otherwise
  // the test would prove nothing about ending it.
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  const auto t0 = SteadyClock::now();
  client.reset();
  // Ended by the reset, not by the request's own 30 s limit.
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  EXPECT_LT(SteadyClock::now() - t0, 20s);
  auto r = waiting.get();
  ASSERT_FALSE(r.ok());
  // The message speaks of receiving the reply, not of dialling: the call ended because its answer
  // can no longer come, not because the dial ran out of time.
  EXPECT_EQ(r.error().message().rfind("serialization error: pair p2p join recv: ", 0), 0u) << r.error().message();
}

// A pairing node that answers the n-th request with the n-th scripted response.
struct ScriptedHost {
  explicit ScriptedHost(std::vector<p2p::PairFrameResponse> s) : script(std::move(s)) {
    // Port 0 lets the system choose, and listen() returns the address with the real port, which
    // the joiner needs. The thread starts in the constructor's body, when all members, `stop`
    // included, are already initialised.
    address = must(swarm->listen(addr("/ip4/127.0.0.1/tcp/0")));
    loop = std::thread([this] {
      std::size_t next = 0;
      while (!stop) {
        // The wait is cut into 20 ms pieces so that the loop notices `stop` soon even when no
        // events arrive.
        auto e = swarm->next_event(20ms);
        if (!e) continue;
        // Requests beyond the end of the script get no answer. `next` advances with requests
        // alone, so connection events do not shift the script.
        if (auto* r = std::get_if<net::RequestReceived>(&*e); r != nullptr && next < script.size())
          (void)swarm->send_response(std::move(r->channel), p2p::encode_response(script[next++]));
      }
    });
  }
  ~ScriptedHost() {
    // The thread uses the swarm and the script, so it must be stopped and joined before the
    // members are destroyed; destroying a joinable std::thread would also end the process.
    stop = true;
    loop.join();
  }
  std::vector<p2p::PairFrameResponse> script;
  std::unique_ptr<net::Swarm> swarm = must(build_pair_swarm());
  net::Multiaddr address;
  std::atomic<bool> stop{false};
  std::thread loop;
};

TEST_F(PairNodeNetns, EachOperationReadsOnlyItsOwnAnswer) {
  using Op = std::function<std::string(P2pPairJoinClient&)>;
  const codec::Uuid id = codec::Uuid::new_v4();
  auto outcome = [](const auto& r) { return r.ok() ? std::string("ok") : r.error().message(); };
  const Op join_info = [&](P2pPairJoinClient& c) { return outcome(c.get_join_info(id, "t")); };
  const Op bundle = [&](P2pPairJoinClient& c) {
    // The consumed case sends bundle text along with the status. This lambda answers "consumed"
    // only if that text was dropped and the bundle is empty.
    auto r = c.consume_bundle(id, "t");
    if (!r.ok()) return r.error().message();
    return r->kind == pair_relay::PairRelayBundleStatus::Kind::Consumed && r->bundle.empty() ? std::string("consumed")
                                                                                              : std::string("other");
  };
  const Op confirm = [&](P2pPairJoinClient& c) { return outcome(c.submit_confirmation(id, "t", true)); };
  const Op auth = [&](P2pPairJoinClient& c) { return outcome(c.submit_client_auth(id, "t", {})); };
  // A challenge is 32 bytes long, so the second value, one byte short, has to fail on its length
  // although it is valid base64url.
  const std::string zero32 = codec::base64url_encode(std::vector<std::uint8_t>(32, 0));
  const std::string short31 = codec::base64url_encode(std::vector<std::uint8_t>(31, 7));
  const codec::Uuid v = codec::Uuid::new_v4();
  struct Case {
    p2p::PairFrameResponse answer;
    // Points at one of the lambdas above, which must outlive the table.
    const Op* op;
    std::string expected;  // a prefix of the outcome
  };
  // Each row pairs a scripted answer with the operation that receives it. Padding as in "AQI=" is
  // refused, status names are case-sensitive, and an answer of the wrong type is reported by its
  // name. The errors that end in a colon are prefixes; what follows depends on the decoder.
  const std::vector<Case> cases = {
      {p2p::JoinInfo{v, v, "AQI", zero32, 1}, &join_info, "ok"},  // an all-zero challenge passes here
      {p2p::JoinInfo{v, v, "AQI=", zero32, 1}, &join_info, "serialization error: pair p2p decode host_spake_msg: "},
      {p2p::JoinInfo{v, v, "AQI", short31, 1}, &join_info, "invalid key length: expected 32, got 31"},
      {p2p::BundleStatus{"ready", std::nullopt}, &bundle, "serialization error: pair p2p ready without bundle"},
      {p2p::BundleStatus{"READY", "AQI"}, &bundle, "serialization error: pair p2p unknown bundle status: READY"},
      {p2p::BundleStatus{"consumed", "AQI"}, &bundle, "consumed"},
      {p2p::Ack{}, &confirm, "serialization error: pair p2p unexpected response: Ack"},
      {p2p::Error{"not_found", "pair session not found or expired"}, &auth,
       "serialization error: pair p2p not_found: pair session not found or expired"},
      {p2p::ConfirmationRecorded{"host", false}, &confirm, "ok"},
  };
  std::vector<p2p::PairFrameResponse> script;
  for (const Case& c : cases) script.push_back(c.answer);
  // The script is built in table order and the calls below run one at a time in the same order, so
  // request n meets answer n. A row whose operation sent two requests, or none, would shift all
  // rows after it.
  ScriptedHost host(std::move(script));
  auto client = must(P2pPairJoinClient::connect(host.swarm->local_peer_id(), host.address));
  // One client serves all rows, so an answer that fails its operation must leave the connection
  // fit for the next request.
  for (const Case& c : cases) {
    SCOPED_TRACE(p2p::debug_text(c.answer));
    const std::string got = (*c.op)(*client);
    EXPECT_EQ(got.rfind(c.expected, 0), 0u) << got;
  }
}

// Host here, joiner in the peer namespace across a veth pair (tests/support/in_netns_pair.sh): the
// host advertises its veth address, not loopback, and the joiner reaches it there.
TEST(PairNodeVeth, AJoinerInAnotherNamespaceReachesTheAdvertisedLanAddress) {
  const char* peer_ns = std::getenv("QB_PEER_NETNS");
  if (peer_ns == nullptr) GTEST_SKIP() << "runs under tests/support/in_netns_pair.sh";
  // Checks the premise first: the veth address has to be the one chosen here, or the prefix check
  // on the advertised address below could not hold.
  EXPECT_EQ(lan_ipv4(), (Ipv4{10, 77, 0, 1}));
  auto store = std::make_shared<PairSessionMachine>();
  auto host = must(P2pPairHost::start(store));
  EXPECT_EQ(host->address().to_string().rfind("/ip4/10.77.0.1/tcp/", 0), 0u) << host->address().to_string();
  P2pHostLocal local(store);
  std::array<std::uint8_t, 32> challenge{7};
  const codec::Uuid vault = codec::Uuid::new_v4();
  auto created = must(local.create_session(vault, codec::Uuid::new_v4(), std::vector<std::uint8_t>{1}, challenge,
                                           300'000, ""));
  // Threads take the namespace of the thread that starts them: the client's all live over there.
  auto joined = std::async(std::launch::async, [&]() -> std::string {
    const int fd = ::open(peer_ns, O_RDONLY | O_CLOEXEC);
    // setns moves the calling thread alone, so the host and the main test thread stay in their own
    // namespace. It has to come before connect(), because the client's threads inherit the
    // namespace at their creation.
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return "setns failed";
    ::close(fd);
    // Confirms that the move took effect; without it, a joiner still in the host's namespace could
    // connect and the test would pass for the wrong reason.
    if (lan_ipv4() != Ipv4{10, 77, 0, 2}) return "not in the peer namespace";
    auto client = P2pPairJoinClient::connect(host->peer_id(), host->address());
    if (!client.ok()) return client.error().message();
    auto info = (*client)->get_join_info(created.session_id, created.join_token);
    if (!info.ok()) return info.error().message();
    return info->vault_id == vault ? "joined" : "wrong vault";
  });
  // The bound turns a hang into a failure. `joined` is declared last and so destroyed first, and
  // its destructor waits for the thread, which keeps the captured host and session alive while the
  // thread still uses them.
  ASSERT_EQ(joined.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(joined.get(), "joined");
}

}  // namespace
}  // namespace vault_core::pair
