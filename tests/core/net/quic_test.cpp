/*
 * Runs real QUIC sessions between two identities over loopback, with both ends on one io_context
 * and one thread. Nothing moves until a test pumps the loop through run_until, and callbacks run
 * inside that call, so the recorders need no locks. The fixture's listener gives each accepted
 * session an echoing recorder, while a test dials with its own recorder and waits on what it
 * collects. Handlers are raw pointers, so the order of set-up and teardown matters.
 */
#include "core/net/quic.hpp"

#include <gtest/gtest.h>

#include <map>

#include "tests/support/must.hpp"

namespace vault_core::net::quic {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using crypto::keys::SigningKeyPair;
using test::must;

// Records what a session reports; echoes when asked to.
struct Recorder : SessionHandler {
  // Must be set before stream data arrives, because on_stream_data dereferences it. Dialling tests
  // assign it right after dial returns, before they run the loop.
  Session* session = nullptr;
  bool echo = false;
  bool established = false;
  std::optional<std::string> closed;
  std::vector<std::int64_t> opened;
  std::map<std::int64_t, std::string> data;
  std::map<std::int64_t, bool> fin;
  std::vector<std::int64_t> resets;

  void on_established() override { established = true; }
  void on_stream_open(std::int64_t id) override { opened.push_back(id); }
  // Copies the chunk and reports all of it as consumed at once. An echo passes the end flag along
  // with the bytes, so a stream the dialler ends comes back ended too.
  void on_stream_data(std::int64_t id, std::span<const std::uint8_t> d, bool f) override {
    data[id].append(d.begin(), d.end());
    if (f) fin[id] = true;
    session->consumed(id, d.size());
    if (echo) session->write(id, d, f);
  }
  void on_stream_reset(std::int64_t id) override { resets.push_back(id); }
  void on_writable() override {}
  void on_closed(const std::string& why) override { closed = why; }
};

struct Node {
  // Declared before `id`, which is built from it; members are initialised in declaration order.
  SigningKeyPair key = SigningKeyPair::generate();
  std::shared_ptr<Identity> id = must(Identity::make(key));
};

class QuicTest : public ::testing::Test {
 protected:
  // First member, so it is destroyed last, after the listener and sessions that run on it.
  asio::io_context io;
  Node server, client;
  std::shared_ptr<Endpoint> listener;
  std::vector<std::shared_ptr<Session>> accepted;
  std::vector<std::unique_ptr<Recorder>> server_side;

  void listen(Settings settings = {}) {
    // Port 0 lets the system pick a free port; tests read the real one from listener->local().
    listener = must(Endpoint::listen(io, udp::endpoint(asio::ip::address_v4::loopback(), 0), server.id, settings,
                                     [this](std::shared_ptr<Session> s) {
                                       auto r = std::make_unique<Recorder>();
                                       r->session = s.get();
                                       r->echo = true;
                                       // The session keeps a plain pointer to the recorder.
                                       // Holding recorders by unique_ptr keeps that address valid
                                       // when the vector grows.
                                       s->set_handler(r.get());
                                       server_side.push_back(std::move(r));
                                       accepted.push_back(std::move(s));
                                     }));
  }
  // Pumps the loop in slices of 5 ms until the condition holds or the limit passes. The condition
  // is tested once more at the end, so one met in the last slice still counts.
  template <class F>
  bool run_until(F done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) io.run_for(std::chrono::milliseconds(5));
    return done();
  }
  void TearDown() override {
    // The recorders are destroyed before the accepted sessions, so the sessions must let go of
    // them first. The short run afterwards gives the loop time to process the close.
    for (auto& s : accepted) s->set_handler(nullptr);
    if (listener) listener->close();
    io.run_for(std::chrono::milliseconds(20));
  }
};

TEST_F(QuicTest, DialAuthenticatesBothSidesAndStreamsCarryBytesBothWays) {
  listen();
  Recorder r;
  auto s = must(Endpoint::dial(io, listener->local(), client.id, server.id->peer(), {}, &r));
  r.session = s.get();
  // Waiting for either outcome makes a refused handshake fail at once, with its reason, instead of
  // after the full limit.
  ASSERT_TRUE(run_until([&] { return r.established || r.closed; }));
  ASSERT_TRUE(r.established) << *r.closed;
  EXPECT_EQ(s->peer(), server.id->peer());
  // The two ends finish separately, so the server's session may appear only after the dialler is
  // established.
  ASSERT_TRUE(run_until([&] { return !accepted.empty(); }));
  EXPECT_EQ(accepted[0]->peer(), client.id->peer());

  // A large message on one stream and a small one on another, both echoed and ended.
  std::string big(3 * 1024 * 1024 + 17, 'x');
  // Marks every 4096th byte with a letter from its offset, so misplaced blocks show up: offsets 0,
  // 4096 and 8192 get 'a', 'o' and 'c'.
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);
  const auto a = must(s->open_stream());
  const auto b = must(s->open_stream());
  s->write(a, {reinterpret_cast<const std::uint8_t*>(big.data()), big.size()}, true);
  s->write(b, {reinterpret_cast<const std::uint8_t*>("ping"), 4}, true);
  // Indexing `fin` adds a false entry for a stream that has not ended, so polling it early is
  // harmless.
  ASSERT_TRUE(run_until([&] { return r.fin[a] && r.fin[b]; }));
  EXPECT_EQ(r.data[b], "ping");
  EXPECT_EQ(r.data[a].size(), big.size());
  // Compared as a bool so that a failure does not print megabytes of text.
  EXPECT_TRUE(r.data[a] == big);

  s->close("done");
  ASSERT_TRUE(run_until([&] { return server_side[0]->closed.has_value(); }));
  EXPECT_EQ(r.closed, "done");
}

TEST_F(QuicTest, HandshakeRefusesAWrongOrOwnPeerId) {
  listen();
  struct Case {
    const char* name;
    std::shared_ptr<Identity> dialer;
    PeerId expected;
    std::string error_start;
  };
  Node third;
  // In the second case the expected id is the right one, so the refusal can only come from
  // dialling with the server's own identity.
  const Case cases[] = {
      {"another id expected", client.id, third.id->peer(), "peer id mismatch: expected " + third.id->peer().to_base58()},
      {"the server is us", server.id, server.id->peer(), "peer has our own identity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    auto s = must(Endpoint::dial(io, listener->local(), c.dialer, c.expected, {}, &r));
    r.session = s.get();
    ASSERT_TRUE(run_until([&] { return r.established || r.closed; }));
    EXPECT_FALSE(r.established);
    ASSERT_TRUE(r.closed);
    // rfind from position 0 is a prefix test; the message may go on after the expected id.
    EXPECT_EQ(r.closed->rfind(c.error_start, 0), 0u) << *r.closed;
  }
  EXPECT_TRUE(accepted.empty());
}

TEST_F(QuicTest, ADialToNobodyTimesOut) {
  // A bound socket that nobody reads: datagrams are taken in silently and no port-unreachable
  // error comes back, which leaves the timeout as the way out.
  udp::socket silent(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  Recorder r;
  Settings settings;
  settings.handshake_timeout = std::chrono::milliseconds(300);
  auto s = must(Endpoint::dial(io, silent.local_endpoint(), client.id, std::nullopt, settings, &r));
  r.session = s.get();
  ASSERT_TRUE(run_until([&] { return r.closed.has_value(); }));
  EXPECT_EQ(r.closed, "handshake timed out");
}

TEST(QuicAddress, OnlyIpUdpQuicV1AddressesHaveAnEndpoint) {
  const std::string id = "/p2p/12D3KooWM6CgA9iBFZmcYAHA6A2qvbAxqfkmrYiRQuz3XEsk4Ksv";
  // A trailing peer id does not affect the endpoint, and the IPv6 case below shows that it may be
  // absent.
  EXPECT_EQ(quic_endpoint(must(Multiaddr::parse("/ip4/127.0.0.1/udp/4001/quic-v1" + id))),
            udp::endpoint(asio::ip::make_address("127.0.0.1"), 4001));
  EXPECT_EQ(quic_endpoint(must(Multiaddr::parse("/ip6/::1/udp/9/quic-v1"))), udp::endpoint(asio::ip::make_address("::1"), 9));
  // All of these parse as multiaddresses, so the refusal is quic_endpoint's own: TCP, UDP without
  // quic-v1, a name instead of an IP, and an extra layer after quic-v1.
  for (const char* text : {"/ip4/127.0.0.1/tcp/4001", "/ip4/127.0.0.1/udp/4001", "/dns4/localhost/udp/1/quic-v1",
                           "/ip4/127.0.0.1/udp/1/quic-v1/ws"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(quic_endpoint(must(Multiaddr::parse(text))));
  }
}

}  // namespace
}  // namespace vault_core::net::quic
