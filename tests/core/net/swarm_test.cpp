#include "core/net/swarm.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "support/wait.hpp"
#include "tests/core/net/swarm_fixture.hpp"

namespace vault_core::net::test {
namespace {

using crypto::keys::SigningKeyPair;
using vault_core::test::must;
using vault_core::test::must_ok;
using vault_core::testing::wait_until;

// Answers every request on another thread with `prefix` + request.
void answer_one(Node& n, std::string_view prefix) {
  auto req = wait_for<RequestReceived>(*n.swarm);
  ASSERT_TRUE(req.has_value());
  auto body = bytes(prefix);
  body.insert(body.end(), req->request.begin(), req->request.end());
  EXPECT_EQ(n.swarm->send_response(std::move(req->channel), body), std::nullopt);
}

TEST(Swarm, RequestAndResponseBetweenTwoSwarms) {
  Node a, b(test_config(), false);
  b.swarm->add_address(a.id(), a.addr);
  const RequestId id = b.swarm->send_request(a.id(), bytes("hello"));
  auto req = wait_for<RequestReceived>(*a.swarm);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->peer, b.id());
  EXPECT_EQ(req->request, bytes("hello"));
  EXPECT_EQ(a.swarm->send_response(std::move(req->channel), bytes("world")), std::nullopt);
  auto resp = wait_for<ResponseReceived>(*b.swarm);
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->id, id);
  EXPECT_EQ(resp->peer, a.id());
  EXPECT_EQ(resp->response, bytes("world"));
  EXPECT_TRUE(wait_for<ResponseSent>(*a.swarm).has_value());
  EXPECT_EQ(a.swarm->connection_count(), 1u);
}

TEST(Swarm, DialRefusesAnyOtherIdentityAndOneself) {
  Node a, b(test_config(), false);
  const auto stranger = peer_id_of(SigningKeyPair::generate());
  // By address with a wrong /p2p id, and a request to that id at a's address.
  must_ok(b.swarm->dial(with_peer(a.addr.without_p2p(), stranger)));
  auto err = wait_for<OutgoingConnectionError>(*b.swarm);
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->error.find("peer id mismatch"), std::string::npos) << err->error;
  b.swarm->add_address(stranger, a.addr.without_p2p());
  b.swarm->send_request(stranger, bytes("x"));
  auto failed = wait_for<RequestFailed>(*b.swarm);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->error, kDialFailure);
  EXPECT_FALSE(wait_for<RequestReceived>(*a.swarm, std::chrono::milliseconds(300)).has_value());
  EXPECT_EQ(b.swarm->connection_count(), 0u);

  struct Case {
    Multiaddr addr;
    const char* error;
  };
  auto two_ids = with_peer(a.addr, stranger);
  const Case refused[] = {
      {with_peer(a.addr.without_p2p(), b.id()), "dialling oneself is refused"},
      {two_ids, "conflicting /p2p ids in "},
      {must(Multiaddr::parse("/ip4/127.0.0.1/udp/1")), "unsupported address "},
      {must(Multiaddr::parse("/dns4/localhost/tcp/1/ws/ws")), "unsupported address "},
      {must(Multiaddr::parse(a.addr.to_string() + "/wss")), "WebSocket over TLS (/wss) is not available in this build"},
      {must(Multiaddr::parse("/ip4/127.0.0.1/udp/1/quic-v1/ws")), "unsupported address "},
  };
  for (const auto& c : refused) {
    auto d = b.swarm->dial(c.addr);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().text().rfind(c.error, 0), 0u) << d.error().text();
  }
}

TEST(Swarm, FailureTextsOfOutboundRequests) {
  auto short_timeout = test_config();
  short_timeout.request_response.request_timeout = std::chrono::milliseconds(300);
  Node a, b(test_config(), false), t(short_timeout, false);
  b.swarm->add_address(a.id(), a.addr);
  t.swarm->add_address(a.id(), a.addr);

  // Silence past the timeout. The timer runs from the send, dial included, so on a loaded machine
  // the request can time out before it reaches a: it goes again until a holds one.
  std::optional<RequestReceived> held;
  std::optional<RequestFailed> f;
  for (int tries = 0; tries < 20 && !held; ++tries) {
    t.swarm->send_request(a.id(), bytes("wait"));
    f = wait_for<RequestFailed>(*t.swarm);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->error, kTimeout);
    held = wait_for<RequestReceived>(*a.swarm, std::chrono::seconds(5));
  }
  ASSERT_TRUE(held.has_value());
  // Once the requester's reset has reached this side the stream is gone: the answer comes back.
  ASSERT_TRUE(wait_until([&] { return a.swarm->usage().streams == 0; }));
  EXPECT_EQ(a.swarm->send_response(std::move(held->channel), bytes("late")), bytes("late"));

  // A response over the limit.
  b.swarm->send_request(a.id(), bytes("big"));
  auto req = wait_for<RequestReceived>(*a.swarm);
  ASSERT_TRUE(req.has_value());
  std::thread answer([&] { a.swarm->send_response(std::move(req->channel), std::vector<std::uint8_t>(kSyncFrameLimit + 1)); });
  f = wait_for<RequestFailed>(*b.swarm);
  answer.join();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->error, "IO error on outbound stream: message too large: 67108865 > 67108864");

  // A response channel dropped unanswered.
  b.swarm->send_request(a.id(), bytes("drop"));
  { auto dropped = wait_for<RequestReceived>(*a.swarm); }
  f = wait_for<RequestFailed>(*b.swarm);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->error, "IO error on outbound stream: stream reset");

  // The connection closes while waiting.
  b.swarm->send_request(a.id(), bytes("close"));
  // Held, so that dropping the channel cannot reset the stream before the connection closes.
  auto held_close = wait_for<RequestReceived>(*a.swarm);
  ASSERT_TRUE(held_close.has_value());
  a.swarm->close_connections(b.id());
  f = wait_for<RequestFailed>(*b.swarm);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->error, kConnectionClosed);

  // A protocol the remote does not speak.
  auto pair = pair_swarm_config();
  Node c(pair, false);
  c.swarm->add_address(a.id(), a.addr);
  c.swarm->send_request(a.id(), bytes("x"));
  f = wait_for<RequestFailed>(*c.swarm);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->error, kUnsupportedProtocols);

  // A closed port.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  const auto ghost = peer_id_of(SigningKeyPair::generate());
  c.swarm->add_address(ghost, tcp_multiaddr("127.0.0.1", ntohs(sa.sin_port), false));
  c.swarm->send_request(ghost, bytes("x"));
  f = wait_for<RequestFailed>(*c.swarm);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->error, kDialFailure);
  EXPECT_EQ(f->peer, ghost);
}

// A peer that asks for a protocol we do not speak (js-libp2p pings every connection every 10 s)
// and gives up has made no exchange: it must not show as a failed inbound request.
TEST(Swarm, AStreamForAnotherProtocolIsNoInboundFailure) {
  Node a, b(test_config(), false);
  Node prober(pair_swarm_config(), false);
  prober.swarm->add_address(a.id(), a.addr);
  prober.swarm->send_request(a.id(), bytes("ping?"));
  auto f = wait_for<RequestFailed>(*prober.swarm);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->error, kUnsupportedProtocols);

  b.swarm->add_address(a.id(), a.addr);
  b.swarm->send_request(a.id(), bytes("real"));
  std::vector<std::string> failures;
  std::optional<RequestReceived> received;  // held: a dropped channel is an inbound failure of its own
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Until the real request is in, and half a second more for a late failure.
  auto settle = end;
  while (std::chrono::steady_clock::now() < settle) {
    auto e = a.swarm->next_event(std::chrono::duration_cast<std::chrono::milliseconds>(settle - std::chrono::steady_clock::now()));
    if (!e) break;
    if (auto* i = std::get_if<InboundFailure>(&*e)) failures.push_back(i->error);
    if (auto* r = std::get_if<RequestReceived>(&*e)) {
      received = std::move(*r);
      settle = std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
    }
  }
  EXPECT_TRUE(received.has_value());
  EXPECT_TRUE(failures.empty()) << failures.front();
}

TEST(Swarm, HundredExchangesAtOnceAndTheHundredFirstStreamIsReset) {
  Node a, b(test_config(), false);
  b.swarm->add_address(a.id(), a.addr);
  auto [ids, held] = send_and_hold(*b.swarm, *a.swarm, a.id(), 100);
  ASSERT_EQ(held.size(), 100u);
  auto raw = b.swarm->open_raw_stream(a.id(), std::string(kSyncProtocol));
  ASSERT_FALSE(raw.ok());
  EXPECT_EQ(raw.error().text(), "stream reset");
  // A 101st request waits for a free exchange instead of failing.
  const RequestId extra = b.swarm->send_request(a.id(), bytes("extra"));
  EXPECT_FALSE(wait_for<RequestReceived>(*a.swarm, std::chrono::milliseconds(200)).has_value());
  answer_held(*a.swarm, held);
  std::thread answer([&] { answer_one(a, ""); });
  const std::set<RequestId> got = response_ids(*b.swarm, 101);
  answer.join();
  ids.insert(extra);
  EXPECT_EQ(got, ids);
  EXPECT_EQ(b.swarm->connection_count(), 1u);
}

TEST(Swarm, RequestsFromSeveralThreadsAtOnceShareOneDialAndEachGetsItsOwnAnswer) {
  // The first requests arrive while the dial is still under way, from threads that race each
  // other into the swarm's queues.
  constexpr int kSenders = 4, kEach = 6, kAll = kSenders * kEach;
  Node a, b(test_config(), false);
  b.swarm->add_address(a.id(), a.addr);
  std::thread echo([&] {
    for (int i = 0; i < kAll; ++i) {
      auto r = wait_for<RequestReceived>(*a.swarm);
      if (!r) return;
      auto body = r->request;
      EXPECT_EQ(a.swarm->send_response(std::move(r->channel), body), std::nullopt);
    }
  });
  std::mutex mu;
  std::map<RequestId, std::vector<std::uint8_t>> sent;
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto body = bytes("s" + std::to_string(t) + "-" + std::to_string(i));
        const RequestId id = b.swarm->send_request(a.id(), body);
        std::lock_guard lock(mu);
        sent.emplace(id, std::move(body));
      }
    });
  }
  for (auto& s : senders) s.join();
  std::map<RequestId, std::vector<std::uint8_t>> got;
  for (int i = 0; i < kAll; ++i) {
    auto r = wait_for<ResponseReceived>(*b.swarm);
    if (!r) break;
    got.emplace(r->id, std::move(r->response));
  }
  echo.join();
  EXPECT_EQ(sent.size(), std::size_t{kAll});
  EXPECT_EQ(got, sent);
  EXPECT_EQ(b.swarm->connection_count(), 1u);
}

TEST(Swarm, IdleConnectionCloses) {
  auto quick = test_config();
  quick.idle_timeout = std::chrono::milliseconds(300);
  // Only b is quick: a listener as quick could close the connection before b's first stream
  // reaches it on a loaded machine.
  Node a, b(quick, false);
  b.swarm->add_address(a.id(), a.addr);
  // Before the exchange: the connection is idle only after it, however late this thread runs.
  const auto t0 = Clock::now();
  b.swarm->send_request(a.id(), bytes("once"));
  std::thread answer([&] { answer_one(a, "re:"); });
  ASSERT_TRUE(wait_for<ResponseReceived>(*b.swarm).has_value());
  answer.join();
  auto closed = wait_for<ConnectionClosed>(*b.swarm);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->peer, a.id());
  EXPECT_GE(Clock::now() - t0, quick.idle_timeout);
  EXPECT_EQ(b.swarm->connection_count(), 0u);
}

TEST(Swarm, StalledAnnouncedBodyCostsOnlyWhatArrived) {
  Node a, b;
  must_ok(b.swarm->dial(a.addr));
  ASSERT_TRUE(wait_for<ConnectionEstablished>(*b.swarm).has_value());
  auto raw = must(b.swarm->open_raw_stream(a.id(), std::string(kSyncProtocol)));
  const auto hdr = encode_frame_length(kSyncFrameLimit);
  must_ok(raw.write(hdr));
  // Write until the window stops us (a 256 KiB window); the writer gives up after a while.
  std::thread writer([&] {
    std::vector<std::uint8_t> chunk(64 * 1024, 7);
    for (int i = 0; i < 6; ++i) (void)raw.write(chunk);
  });
  // Half a window arrives however slow the machine; a pause more only lets more bytes in.
  EXPECT_TRUE(wait_until([&] { return a.swarm->buffered_body_bytes() >= 128u * 1024; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::size_t held = a.swarm->buffered_body_bytes();
  EXPECT_LT(held, std::size_t{1} << 20);
  b.swarm->close_connections(a.id());
  writer.join();
  EXPECT_TRUE(wait_until([&] { return a.swarm->buffered_body_bytes() == 0; }));
}

// Raw writes return before their bytes are on the stream: they must still arrive in order and
// whole by the end of the stream, and a failure must reach the writer on a later call.
TEST(Swarm, RawWritesArriveInOrderAndAFailureReachesALaterCall) {
  SwarmConfig cfg = test_config();
  cfg.raw_protocol = "/quillborn/test-raw/1.0.0";
  Node a(cfg), b(cfg);
  must_ok(b.swarm->dial(a.addr));
  ASSERT_TRUE(wait_for<ConnectionEstablished>(*b.swarm).has_value());
  auto out = must(b.swarm->open_raw_stream(a.id(), cfg.raw_protocol));
  auto in = wait_for<InboundRawStream>(*a.swarm);
  ASSERT_TRUE(in.has_value());
  // 48 chunks of 64 KiB, each filled with its own number: more than the queue and the window.
  // Then writes over half the 1 MiB queue and over all of it, between small ones: a writer that
  // waits for room must still be let through when its chunk is that large.
  std::vector<std::size_t> sizes(48, 64 * 1024);
  for (std::size_t n : {700u << 10, 1536u << 10, 1u, 300u << 10, 700u << 10, 2u}) sizes.push_back(n);
  std::thread writer([&] {
    for (std::size_t i = 0; i < sizes.size(); ++i)
      must_ok(out.write(std::vector<std::uint8_t>(sizes[i], static_cast<std::uint8_t>(i))));
    must_ok(out.close_write());
  });
  std::vector<std::uint8_t> got;
  for (;;) {
    auto r = in->stream.read_some(std::chrono::seconds(10));
    ASSERT_TRUE(r.ok()) << r.error().text();
    if (r->empty()) break;
    got.insert(got.end(), r->begin(), r->end());
  }
  writer.join();
  std::size_t at = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_LE(at + sizes[i], got.size());
    EXPECT_EQ(got[at], i);
    EXPECT_EQ(got[at + sizes[i] - 1], i);
    at += sizes[i];
  }
  EXPECT_EQ(at, got.size());

  // The reader resets a second stream; the writer learns of it within a bounded number of calls.
  auto out2 = must(b.swarm->open_raw_stream(a.id(), cfg.raw_protocol));
  auto in2 = wait_for<InboundRawStream>(*a.swarm);
  ASSERT_TRUE(in2.has_value());
  in2->stream.reset();
  std::string failure;
  (void)wait_until([&] {
    auto st = out2.write(std::vector<std::uint8_t>(1024, 1));
    if (!st.ok()) failure = st.error().text();
    return !failure.empty();
  });
  EXPECT_EQ(failure, "stream reset");
  EXPECT_FALSE(out2.close_write().ok());
}

TEST(Swarm, ListenOnAllInterfacesAnnouncesEachAddress) {
  Node a(test_config(), false);
  const auto bound = must(a.swarm->listen(must(Multiaddr::parse("/ip4/0.0.0.0/tcp/0"))));
  const auto port = tcp_endpoint(bound)->port;
  bool saw_loopback = false;
  for (int i = 0; i < 16; ++i) {
    auto e = wait_for<NewListenAddr>(*a.swarm, std::chrono::milliseconds(200));
    if (!e) break;
    EXPECT_NE(tcp_endpoint(e->address)->host, "0.0.0.0");
    EXPECT_EQ(tcp_endpoint(e->address)->port, port);
    saw_loopback |= e->address == tcp_multiaddr("127.0.0.1", port, false);
  }
  EXPECT_TRUE(saw_loopback);
}

TEST(Swarm, ConfigurationsOfTheTwoProtocols) {
  const auto s = sync_swarm_config();
  EXPECT_EQ(s.request_response.protocol, "/quillborn/sync/3.0.0");
  EXPECT_EQ(s.request_response.request_timeout, std::chrono::seconds(60));
  EXPECT_EQ(s.request_response.max_streams, 100u);
  EXPECT_EQ(s.idle_timeout, std::chrono::seconds(30));
  const auto p = pair_swarm_config();
  EXPECT_EQ(p.request_response.protocol, "/quillborn/pair/2.0.0");
  EXPECT_EQ(p.request_response.request_timeout, std::chrono::seconds(30));
  EXPECT_EQ(p.request_response.max_streams, 100u);
  EXPECT_EQ(p.idle_timeout, std::chrono::seconds(60));
  EXPECT_GE(kBodyBudget, 2 * std::size_t{kPairFrameLimit});
  for (const auto& c : {s, p}) {
    EXPECT_EQ(c.dial_timeout, std::chrono::seconds(10));
    EXPECT_EQ(c.inbound_upgrade_timeout, std::chrono::seconds(10));
    EXPECT_EQ(c.noise_nonce_start, 0u);
  }
}

}  // namespace
}  // namespace vault_core::net::test
