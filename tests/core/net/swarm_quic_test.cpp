// The swarm's exchanges over QUIC v1 between two swarms on 127.0.0.1.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/net/swarm.hpp"
#include "tests/core/net/swarm_fixture.hpp"

namespace vault_core::net::test {
namespace {

using crypto::keys::SigningKeyPair;
using vault_core::test::must;
using vault_core::test::must_ok;

// Port 0 lets the system pick a free UDP port, so runs side by side do not collide. The port
// really bound is known only from what listen() returns.
Multiaddr quic_loopback() { return must(Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1")); }

// A swarm listening on QUIC only (`addr` ends in its /p2p id).
struct QuicNode {
  // Stays above `swarm`: members are initialised in declaration order, and the swarm is started
  // from this key.
  SigningKeyPair key = SigningKeyPair::generate();
  std::unique_ptr<Swarm> swarm;
  Multiaddr addr;
  explicit QuicNode(SwarmConfig c = test_config(), bool listen = true) : swarm(Swarm::start(key, std::move(c))) {
    // Without `listen`, `addr` stays default-made and the node can only dial out.
    if (listen) addr = with_peer(must(swarm->listen(quic_loopback())), swarm->local_peer_id());
  }
  const PeerId& id() const { return swarm->local_peer_id(); }
};

// Answers `n` requests with the request itself, reversed.
std::thread echo_reversed(QuicNode& node, int n) {
  // The thread keeps a reference to `node`, so the caller joins it before the node goes out of
  // scope.
  return std::thread([&node, n] {
    for (int i = 0; i < n; ++i) {
      auto r = wait_for<RequestReceived>(*node.swarm);
      // Gives up after the 60 s default wait, so join() still returns when a request never comes.
      if (!r) return;
      std::vector<std::uint8_t> body(r->request.rbegin(), r->request.rend());
      EXPECT_EQ(node.swarm->send_response(std::move(r->channel), body), std::nullopt);
    }
  });
}

TEST(SwarmQuic, ListenGivesTheBoundQuicAddressAndExchangesCarryLargeBodies) {
  QuicNode a, b(test_config(), false);
  // Printing and parsing again checks that the address survives its text form before it is
  // compared with the listener's own list.
  const auto udp = must(Multiaddr::parse(a.addr.without_p2p().to_string()));
  // rfind from position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(udp.to_string().rfind("/ip4/127.0.0.1/udp/", 0), 0u);
  EXPECT_NE(udp.to_string().find("/quic-v1"), std::string::npos);
  EXPECT_EQ(udp.to_string().find("/udp/0/"), std::string::npos);
  EXPECT_EQ(a.swarm->listen_addresses(), std::vector<Multiaddr>{udp});

  b.swarm->add_address(a.id(), a.addr);
  std::vector<std::uint8_t> big(5 * 1024 * 1024 + 3);
  // The low byte of i * 31 repeats every 256 bytes; i / 4096 shifts the pattern by one per 4 KiB
  // block, so byte 0 is 0 and byte 4096 is 1. A block that lands in its neighbour's place is
  // noticed.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31 + i / 4096);
  auto echo = echo_reversed(a, 2);
  const RequestId small = b.swarm->send_request(a.id(), bytes("abc"));
  const RequestId large = b.swarm->send_request(a.id(), big);
  // Keyed by request id, because the two answers may arrive in either order.
  std::map<RequestId, std::vector<std::uint8_t>> got;
  for (int i = 0; i < 2; ++i) {
    auto r = wait_for<ResponseReceived>(*b.swarm);
    ASSERT_TRUE(r.has_value()) << i;
    EXPECT_EQ(r->peer, a.id());
    got[r->id] = std::move(r->response);
  }
  echo.join();
  EXPECT_EQ(got[small], bytes("cba"));
  EXPECT_TRUE(got[large] == std::vector<std::uint8_t>(big.rbegin(), big.rend()));
  EXPECT_EQ(b.swarm->connection_count(), 1u);
  EXPECT_EQ(a.swarm->buffered_body_bytes(), 0u);
}

TEST(SwarmQuic, DialChecksThePeerIdAndReportsTheConnection) {
  QuicNode a, b(test_config(), false);
  const auto stranger = peer_id_of(SigningKeyPair::generate());
  // The dial itself is accepted; the mismatch shows only once the remote has proved its key, so it
  // arrives as an event.
  must_ok(b.swarm->dial(with_peer(a.addr.without_p2p(), stranger)));
  auto err = wait_for<OutgoingConnectionError>(*b.swarm);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->error.rfind("peer id mismatch: expected " + stranger.to_base58(), 0), 0u) << err->error;
  EXPECT_FALSE(wait_for<ConnectionEstablished>(*a.swarm, std::chrono::milliseconds(300)).has_value());

  // The node's own id is refused at once, in the return value and not as an event.
  auto d = b.swarm->dial(with_peer(a.addr.without_p2p(), b.id()));
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().text(), "dialling oneself is refused");

  must_ok(b.swarm->dial(a.addr));
  auto up = wait_for<ConnectionEstablished>(*b.swarm);
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(up->peer, a.id());
  EXPECT_TRUE(up->outbound);
  EXPECT_EQ(up->remote, a.addr.without_p2p());
  auto in = wait_for<ConnectionEstablished>(*a.swarm);
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->peer, b.id());
  EXPECT_FALSE(in->outbound);
  // The dialler's port is not known in advance, so only the transport part is checked.
  EXPECT_NE(in->remote.to_string().find("/quic-v1"), std::string::npos);
}

TEST(SwarmQuic, HundredExchangesAtOnceThenTheHundredFirst) {
  QuicNode a, b(test_config(), false);
  b.swarm->add_address(a.id(), a.addr);
  // Holding the received requests keeps their channels, and so all 100 exchanges, open until
  // answer_held.
  auto [ids, held] = send_and_hold(*b.swarm, *a.swarm, a.id(), 100);
  ASSERT_EQ(held.size(), 100u);
  // The 101st waits for a free exchange instead of failing.
  ids.insert(b.swarm->send_request(a.id(), bytes("extra")));
  EXPECT_FALSE(wait_for<RequestReceived>(*a.swarm, std::chrono::milliseconds(200)).has_value());
  answer_held(*a.swarm, held);
  // Serves only the extra request, which can reach a once an answer has freed an exchange: 100 + 1
  // = 101 responses.
  auto echo = echo_reversed(a, 1);
  const std::set<RequestId> got = response_ids(*b.swarm, 101);
  echo.join();
  EXPECT_EQ(got, ids);
  EXPECT_EQ(b.swarm->connection_count(), 1u);
}

TEST(SwarmQuic, IdleConnectionCloses) {
  auto quick = test_config();
  quick.idle_timeout = std::chrono::milliseconds(300);
  // Only b is quick: a listener as quick could close the connection before b's first stream
  // reaches it on a loaded machine.
  QuicNode a(test_config()), b(quick, false);
  b.swarm->add_address(a.id(), a.addr);
  // Before the exchange: the connection is idle only after it, however late this thread runs.
  const auto t0 = Clock::now();
  b.swarm->send_request(a.id(), bytes("once"));
  auto echo = echo_reversed(a, 1);
  ASSERT_TRUE(wait_for<ResponseReceived>(*b.swarm).has_value());
  echo.join();
  ASSERT_TRUE(wait_for<ConnectionClosed>(*b.swarm).has_value());
  EXPECT_GE(Clock::now() - t0, quick.idle_timeout);
  EXPECT_EQ(b.swarm->connection_count(), 0u);
  // The peer hears of it too.
  ASSERT_TRUE(wait_for<ConnectionClosed>(*a.swarm).has_value());
}

// Raw streams read what arrived without the loop: over QUIC the stream's data, its end and a
// reset must reach the reader as they do over Yamux.
TEST(SwarmQuic, RawStreamDeliversItsBytesInOrderThenTheEndOrTheReset) {
  SwarmConfig cfg = test_config();
  // Both nodes take this same config, so a accepts the streams b opens under the name.
  cfg.raw_protocol = "/quillborn/test-raw/1.0.0";
  QuicNode a(cfg), b(cfg, false);
  must_ok(b.swarm->dial(a.addr));
  ASSERT_TRUE(wait_for<ConnectionEstablished>(*b.swarm).has_value());
  auto out = must(b.swarm->open_raw_stream(a.id(), cfg.raw_protocol));
  auto in = wait_for<InboundRawStream>(*a.swarm);
  ASSERT_TRUE(in.has_value());
  // More than the 128 KiB the reader takes before it gives credit back.
  constexpr std::size_t kChunks = 40, kChunk = 16 * 1024;
  // Writes on its own thread, since a write may have to wait for credit that only the reading loop
  // below gives back.
  std::thread writer([&] {
    for (std::size_t i = 0; i < kChunks; ++i) must_ok(out.write(std::vector<std::uint8_t>(kChunk, static_cast<std::uint8_t>(i))));
    must_ok(out.close_write());
  });
  std::vector<std::uint8_t> got;
  for (;;) {
    auto r = in->stream.read_some(std::chrono::seconds(10));
    ASSERT_TRUE(r.ok()) << r.error().text();
    // A successful but empty read marks the end of the stream; a timeout would be an error and
    // fail the assertion above.
    if (r->empty()) break;
    got.insert(got.end(), r->begin(), r->end());
  }
  writer.join();
  ASSERT_EQ(got.size(), kChunks * kChunk);
  // Each chunk is filled with its index, so byte 3 * 16384 must be 3; a lost or swapped chunk
  // breaks the match.
  for (std::size_t i = 0; i < kChunks; ++i) EXPECT_EQ(got[i * kChunk], i) << i;

  auto out2 = must(b.swarm->open_raw_stream(a.id(), cfg.raw_protocol));
  must_ok(out2.write(bytes("x")));
  auto in2 = wait_for<InboundRawStream>(*a.swarm);
  ASSERT_TRUE(in2.has_value());
  out2.reset();
  std::string failure;
  // Reading the "x" or timing out just leads to another try, up to 100 of 100 ms, about 10 s. Any
  // other error ends the loop and is compared below.
  for (int i = 0; i < 100 && failure.empty(); ++i) {
    auto r = in2->stream.read_some(std::chrono::milliseconds(100));
    if (!r.ok() && r.error().text() != "timed out") failure = r.error().text();
  }
  EXPECT_EQ(failure, "stream reset");
}

}  // namespace
}  // namespace vault_core::net::test
