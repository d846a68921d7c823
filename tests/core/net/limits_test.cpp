// The swarm's resource limits seen from outside: streams a peer opens, the bodies it sends, the
// connections it makes, and what the swarm still holds once they are gone. Peers are hand-driven
// (raw_peer.hpp) or real swarms on 127.0.0.x.
#include "core/net/limits.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/net/multistream.hpp"
#include "core/net/swarm.hpp"
#include "core/net/yamux.hpp"
#include "tests/core/net/raw_peer.hpp"
#include "tests/core/net/swarm_fixture.hpp"

namespace vault_core::net::test {
namespace {

using namespace std::chrono_literals;
using vault_core::test::must;
using vault_core::test::must_ok;
using yamux::Header;
using yamux::Type;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kBodyChunk = 64 * kKiB;  // the swarm reserves a body's room this much at a time

// Waits (bounded) until `done` holds.
template <class F>
bool eventually(F done, std::chrono::milliseconds bound = 60s) {
  const auto end = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A sync stream's opening: the protocol proposal, then a body header announcing a full body.
std::vector<std::uint8_t> announce_full_body() {
  std::vector<std::uint8_t> out;
  multistream::encode_message(multistream::kProtocolId, out);
  multistream::encode_message(kSyncProtocol, out);
  const auto hdr = encode_frame_length(kSyncFrameLimit);
  out.insert(out.end(), hdr.begin(), hdr.end());
  out.resize(out.size() + kKiB, 0x5a);
  return out;
}

TEST(SwarmLimits, AThousandStreamsInOneWriteOpenAtMostTheConnectionsLimit) {
  constexpr std::uint32_t kStreams = 1000;
  Node a;
  RawPeer p(a.port());
  p.upgrade();
  ASSERT_TRUE(wait_for<ConnectionEstablished>(*a.swarm, 5s).has_value());
  const auto opening = announce_full_body();
  std::vector<std::pair<Header, std::vector<std::uint8_t>>> frames;
  for (std::uint32_t i = 0; i < kStreams; ++i) {
    const std::uint32_t id = 2 * i + 1;
    frames.push_back({{Type::WindowUpdate, yamux::kSyn, id, 0}, {}});
    frames.push_back({{Type::Data, 0, id, static_cast<std::uint32_t>(opening.size())}, opening});
  }
  p.send_batch(frames);
  // Each stream is answered by an ACK or a reset.
  std::set<std::uint32_t> acked, reset;
  while (acked.size() + reset.size() < kStreams) {
    auto f = p.read_frame();
    if (!f) break;
    if (f->header.flags & yamux::kAck) acked.insert(f->header.stream_id);
    if (f->header.flags & yamux::kRst) reset.insert(f->header.stream_id);
  }
  EXPECT_EQ(acked.size() + reset.size(), std::size_t{kStreams});
  EXPECT_LE(acked.size(), kMaxStreamsPerConnection);
  // The exchanges that were opened each hold one chunk of room for their body, no more.
  ASSERT_TRUE(eventually([&] { return a.swarm->buffered_body_bytes() >= acked.size() * kBodyChunk; }));
  EXPECT_LE(a.swarm->buffered_body_bytes(), kMaxStreamsPerConnection * kBodyChunk);
  const auto held = a.swarm->usage();
  EXPECT_LE(held.streams, kMaxStreamsPerConnection);
  EXPECT_LT(held.buffered_bytes, std::size_t{8} << 20);
}

// A request is one frame: what a peer sends behind it while the answer is pending would sit
// unread in every held exchange, so the exchange ends instead.
TEST(SwarmLimits, BytesBehindARequestEndItsExchange) {
  Node a;
  RawPeer p(a.port());
  p.upgrade();
  std::vector<std::uint8_t> opening;
  multistream::encode_message(multistream::kProtocolId, opening);
  multistream::encode_message(kSyncProtocol, opening);
  const auto hdr = encode_frame_length(2);
  opening.insert(opening.end(), hdr.begin(), hdr.end());
  opening.insert(opening.end(), {'h', 'i'});
  opening.resize(opening.size() + 200 * kKiB, 0x77);  // behind the request, within the window
  p.send_batch({{{Type::WindowUpdate, yamux::kSyn, 1, 0}, {}},
                {{Type::Data, 0, 1, static_cast<std::uint32_t>(opening.size())}, opening}});
  auto req = wait_for<RequestReceived>(*a.swarm, 5s);
  ASSERT_TRUE(req.has_value());  // held unanswered
  auto failure = wait_for<InboundFailure>(*a.swarm, 5s);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->error, kBytesAfterRequest);
  bool reset = false;
  while (auto f = p.read_frame()) {
    if (f->header.stream_id == 1 && (f->header.flags & yamux::kRst)) {
      reset = true;
      break;
    }
  }
  EXPECT_TRUE(reset);
  EXPECT_EQ(a.swarm->usage().streams, 0u);
}

// Our answers to a peer's frames (pings here; stream resets alike) are queued for it: a peer that
// sends them and never reads must stop being read, not grow the queue.
TEST(SwarmLimits, APeerThatNeverReadsStopsBeingRead) {
  Node a;
  RawPeer p(a.port());
  p.upgrade();
  p.set_send_timeout(500ms);
  const std::vector<std::pair<Header, std::vector<std::uint8_t>>> pings(
      10'000, {Header{Type::Ping, yamux::kSyn, 0, 1}, {}});
  std::size_t sent = 0;
  try {
    for (int i = 0; i < 400; ++i) {  // 48 MB of pings at most, far past what the kernel buffers hold
      p.send_batch(pings);
      sent += pings.size();
    }
  } catch (const std::runtime_error&) {
    // The send timed out: nothing reads it any more.
  }
  EXPECT_LT(sent, std::size_t{4'000'000});
  EXPECT_LT(a.swarm->usage().buffered_bytes, std::size_t{16} << 20);
}

// One connection holds its share of the body budget with unfinished bodies; a body past the
// share is refused at once, and other peers are served meanwhile, both ways, with our answer
// never waiting on what peers' requests hold.
TEST(SwarmLimits, AConnectionPastItsShareOfBodiesIsRefusedAtOnceAndOthersAreServed) {
  SwarmConfig cfg = test_config();
  cfg.limits.body_budget = 3 * 1024 * kKiB;
  cfg.limits.answer_body_reserve = 1024 * kKiB;
  cfg.limits.connection_body_share = 1024 * kKiB;
  Node a(cfg), hog, other;
  must_ok(hog.swarm->dial(a.addr));
  ASSERT_TRUE(wait_for<ConnectionEstablished>(*hog.swarm).has_value());
  const auto hdr = encode_frame_length(kSyncFrameLimit);
  auto first = must(hog.swarm->open_raw_stream(a.id(), std::string(kSyncProtocol)));
  must_ok(first.write(hdr));
  must_ok(first.write(std::vector<std::uint8_t>(768 * kKiB, 1)));
  ASSERT_TRUE(eventually([&] { return a.swarm->buffered_body_bytes() >= 768 * kKiB; }));
  auto second = must(hog.swarm->open_raw_stream(a.id(), std::string(kSyncProtocol)));
  must_ok(second.write(hdr));
  must_ok(second.write(std::vector<std::uint8_t>(512 * kKiB, 2)));
  auto refused = wait_for<InboundFailure>(*a.swarm);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->peer, hog.id());
  EXPECT_EQ(refused->error, kBodyBudgetSpent);
  EXPECT_GE(a.swarm->buffered_body_bytes(), 768 * kKiB);  // the first body is still held

  // Another peer's request, and our own request's answer, while the first body stays held.
  other.swarm->add_address(a.id(), a.addr);
  const RequestId theirs = other.swarm->send_request(a.id(), bytes("small"));
  auto req = wait_for<RequestReceived>(*a.swarm);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(a.swarm->send_response(std::move(req->channel), bytes("answer")), std::nullopt);
  auto resp = wait_for<ResponseReceived>(*other.swarm);
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->id, theirs);
  // The other peer's own unfinished request, while our request to it is answered over the same
  // connection: each direction has a share of its own.
  auto partial = must(other.swarm->open_raw_stream(a.id(), std::string(kSyncProtocol)));
  must_ok(partial.write(hdr));
  must_ok(partial.write(std::vector<std::uint8_t>(512 * kKiB, 4)));
  ASSERT_TRUE(eventually([&] { return a.swarm->buffered_body_bytes() >= (768 + 512) * kKiB; }));
  a.swarm->add_address(other.id(), other.addr);
  const RequestId ours = a.swarm->send_request(other.id(), bytes("big"));
  auto q = wait_for<RequestReceived>(*other.swarm);
  ASSERT_TRUE(q.has_value());
  const std::vector<std::uint8_t> big(768 * kKiB, 3);
  EXPECT_EQ(other.swarm->send_response(std::move(q->channel), big), std::nullopt);
  auto answer = wait_for<ResponseReceived>(*a.swarm);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->id, ours);
  EXPECT_EQ(answer->response, big);
  EXPECT_GE(a.swarm->buffered_body_bytes(), (768 + 512) * kKiB);
}

// A request read whole keeps its room until it is answered or its channel dropped: a peer that
// sends requests one after another faster than they are answered cannot queue more of them than
// its share holds.
TEST(SwarmLimits, RequestsWaitingForTheirAnswersKeepTheirRoom) {
  SwarmConfig cfg = test_config();
  cfg.limits.body_budget = 3 * 1024 * kKiB;
  cfg.limits.answer_body_reserve = 1024 * kKiB;
  cfg.limits.connection_body_share = 1024 * kKiB;
  Node a(cfg), hog;
  hog.swarm->add_address(a.id(), a.addr);
  const std::vector<std::uint8_t> body(400 * kKiB, 7);
  std::vector<RequestReceived> held;
  for (int i = 0; i < 2; ++i) {
    hog.swarm->send_request(a.id(), body);
    auto r = wait_for<RequestReceived>(*a.swarm);
    ASSERT_TRUE(r.has_value()) << "request " << i;
    held.push_back(std::move(*r));
  }
  EXPECT_GE(a.swarm->buffered_body_bytes(), 800 * kKiB);

  // A third, with two waiting: past the share, refused at once.
  const RequestId third = hog.swarm->send_request(a.id(), body);
  auto refused = wait_for<InboundFailure>(*a.swarm);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->error, kBodyBudgetSpent);
  auto failed = wait_for<RequestFailed>(*hog.swarm);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->id, third);

  // An answer and a dropped channel each give their room back.
  EXPECT_EQ(a.swarm->send_response(std::move(held[0].channel), bytes("ok")), std::nullopt);
  held.erase(held.begin());
  ASSERT_TRUE(eventually([&] { return a.swarm->buffered_body_bytes() < 800 * kKiB; }));
  const RequestId fourth = hog.swarm->send_request(a.id(), body);
  auto r = wait_for<RequestReceived>(*a.swarm);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(a.swarm->send_response(std::move(r->channel), bytes("ok")), std::nullopt);
  std::set<RequestId> answered;
  for (int i = 0; i < 2; ++i) {
    auto resp = wait_for<ResponseReceived>(*hog.swarm);
    ASSERT_TRUE(resp.has_value());
    answered.insert(resp->id);
  }
  EXPECT_TRUE(answered.count(fourth));
  held.clear();
  EXPECT_TRUE(eventually([&] { return a.swarm->buffered_body_bytes() == 0; }));
}

TEST(SwarmLimits, InboundConnectionsPastTheirLimitsAreRefused) {
  SwarmConfig cfg = test_config();
  cfg.limits.inbound_connections = 5;
  cfg.limits.inbound_connections_per_address = 3;
  Node a(cfg);
  struct Case {
    std::uint8_t source;  // 127.0.0.x
    bool admitted;
  };
  const Case cases[] = {{1, true}, {1, true}, {1, true}, {1, false},  // the fourth from one address
                        {2, true}, {2, true}, {3, false}};            // the sixth in all
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "127.0.0." << int{c.source} << " after " << peers.size());
    auto p = std::make_unique<RawPeer>(a.port(), c.source);
    bool upgraded = true;
    try {
      p->upgrade();
    } catch (const std::runtime_error&) {
      upgraded = false;
    }
    EXPECT_EQ(upgraded, c.admitted);
    if (upgraded) peers.push_back(std::move(p));
  }
  EXPECT_TRUE(eventually([&] { return a.swarm->connection_count() == 5; }));
  // A slot comes back when its connection goes.
  peers.erase(peers.begin());
  ASSERT_TRUE(eventually([&] { return a.swarm->usage().inbound_reserved == 4; }));
  RawPeer again(a.port(), 1);
  EXPECT_NO_THROW(again.upgrade());
}

TEST(SwarmLimits, QuicHandshakesPastTheLimitAreRefused) {
  SwarmConfig cfg = test_config();
  cfg.limits.inbound_connections_per_address = 2;
  // The two that must connect have all the time a loaded machine needs; the refused one gives up
  // sooner.
  auto quick = test_config();
  quick.dial_timeout = 3s;
  Node a(cfg, false);
  const auto addr = with_peer(must(a.swarm->listen(must(Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1")))), a.id());
  std::vector<std::unique_ptr<Node>> dialers;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto& d = dialers.emplace_back(std::make_unique<Node>(i < 2 ? test_config() : quick, false));
    must_ok(d->swarm->dial(addr));
    if (i < 2) {
      EXPECT_TRUE(wait_for<ConnectionEstablished>(*d->swarm).has_value());
    } else {
      EXPECT_TRUE(wait_for<OutgoingConnectionError>(*d->swarm).has_value());
    }
  }
  EXPECT_EQ(a.swarm->connection_count(), 2u);
}

// Discovery tells the swarm of every peer it hears, and a flood of them is no reason to grow:
// the book keeps the peers told most recently, each with its newest addresses, and a request to
// the last one told still finds it.
TEST(SwarmLimits, TheAddressBookKeepsTheMostRecentPeersAndAddresses) {
  Node a;
  Node b(test_config(), false);
  const std::size_t flood = kMaxKnownPeers + 500;
  for (std::size_t i = 0; i < flood; ++i) {
    const auto fake = peer_id_of(crypto::keys::SigningKeyPair::generate());
    for (std::size_t k = 0; k < kMaxKnownAddressesPerPeer + 4; ++k)
      b.swarm->add_address(fake, tcp_multiaddr("10.7." + std::to_string(k) + ".1", 4001, false));
  }
  b.swarm->add_address(a.id(), a.addr);
  const auto u = b.swarm->usage();
  EXPECT_EQ(u.known_peers, kMaxKnownPeers);
  EXPECT_EQ(u.known_addresses, (kMaxKnownPeers - 1) * kMaxKnownAddressesPerPeer + 1);
  const RequestId id = b.swarm->send_request(a.id(), bytes("still there"));
  auto req = wait_for<RequestReceived>(*a.swarm);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(a.swarm->send_response(std::move(req->channel), bytes("yes")), std::nullopt);
  auto resp = wait_for<ResponseReceived>(*b.swarm);
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->id, id);
}

// Many connections come and go, over TCP (hand-driven, each with an exchange left half-read)
// and over QUIC: what the swarm holds returns to where it started.
TEST(SwarmLimits, ClosedConnectionsGiveTheirMemoryBack) {
  Node a;
  const auto quic = with_peer(must(a.swarm->listen(must(Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1")))), a.id());
  const auto start = a.swarm->usage();
  const auto opening = announce_full_body();
  // Slots go back as the swarm sees each close; the next peer waits for room on this address.
  const auto room = [&] { return a.swarm->usage().inbound_reserved < kMaxInboundConnectionsPerAddress / 2; };
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(eventually(room));
    RawPeer p(a.port());
    p.upgrade();
    p.send_batch({{{Type::WindowUpdate, yamux::kSyn, 1, 0}, {}},
                  {{Type::Data, 0, 1, static_cast<std::uint32_t>(opening.size())}, opening}});
    ASSERT_TRUE(p.read_frame().has_value());  // the ACK: the stream is open
  }
  Node b(test_config(), false);
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(eventually(room));
    must_ok(b.swarm->dial(quic));
    ASSERT_TRUE(wait_for<ConnectionEstablished>(*b.swarm).has_value());
    b.swarm->close_connections(a.id());
    ASSERT_TRUE(wait_for<ConnectionClosed>(*b.swarm).has_value());
  }
  ASSERT_TRUE(eventually([&] {
    const auto u = a.swarm->usage();
    return u.connections == start.connections && u.inbound_reserved == 0 && a.swarm->buffered_body_bytes() == 0;
  })) << "connections " << a.swarm->usage().connections << ", inbound slots " << a.swarm->usage().inbound_reserved;
  const auto end = a.swarm->usage();
  EXPECT_EQ(end.streams, 0u);
  EXPECT_LE(end.buffered_bytes, start.buffered_bytes);
}

}  // namespace
}  // namespace vault_core::net::test
