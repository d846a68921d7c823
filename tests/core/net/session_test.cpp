// The connection's own rules, seen from the wire: time limits of dials and inbound upgrades, the
// Noise nonce limit on a live connection, and Yamux pings, go-aways and window violations sent
// by a hand-driven peer (raw_peer.hpp).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/net/multistream.hpp"
#include "core/net/noise.hpp"
#include "core/net/swarm.hpp"
#include "core/net/yamux.hpp"
#include "tests/core/net/raw_peer.hpp"
#include "support/wait.hpp"
#include "tests/core/net/swarm_fixture.hpp"

namespace vault_core::net::test {
namespace {

using namespace std::chrono_literals;
using crypto::keys::SigningKeyPair;
using vault_core::test::must_ok;
using yamux::Header;
using yamux::Type;

// A swarm that takes raw streams of one test protocol, and a peer's proposal of it.
constexpr const char* kRawProtocol = "/quillborn/test-raw/1.0.0";
SwarmConfig raw_config() {
  SwarmConfig cfg = test_config();
  cfg.raw_protocol = kRawProtocol;
  return cfg;
}
std::vector<std::uint8_t> raw_proposal() {
  std::vector<std::uint8_t> hello;
  multistream::encode_message(multistream::kProtocolId, hello);
  multistream::encode_message(kRawProtocol, hello);
  return hello;
}

// A port whose kernel completes TCP handshakes that nobody ever reads or answers.
struct SilentListener {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  std::uint16_t port = 0;
  SilentListener() {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      throw std::runtime_error("listen failed");
    port = ntohs(sa.sin_port);
  }
  ~SilentListener() { ::close(fd); }
};

TEST(SwarmLimits, DialGivesUpOnAPeerThatNeverAnswers) {
  SilentListener silent;
  auto cfg = test_config();
  cfg.dial_timeout = 300ms;
  Node b(cfg, false);
  const auto addr = tcp_multiaddr("127.0.0.1", silent.port, false);
  const auto t0 = Clock::now();
  must_ok(b.swarm->dial(addr));
  auto err = wait_for<OutgoingConnectionError>(*b.swarm);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->error, "dial timed out");
  EXPECT_GE(Clock::now() - t0, 250ms);

  // Dialled for a request, the same stall is a dial failure of that request.
  const auto ghost = peer_id_of(SigningKeyPair::generate());
  b.swarm->add_address(ghost, addr);
  b.swarm->send_request(ghost, bytes("x"));
  auto failed = wait_for<RequestFailed>(*b.swarm);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->error, kDialFailure);
  EXPECT_EQ(b.swarm->connection_count(), 0u);
}

// Addresses that never answer (stale, or spoofed under a real peer's id) come first; the request
// still reaches the peer at its real address long before one of those dials could time out, and
// the losing dials are cancelled.
TEST(SwarmLimits, ADialByIdRacesItsAddressesAndTheFirstToCompleteWins) {
  SilentListener silent[4];
  Node a;
  auto cfg = test_config();
  cfg.dial_timeout = 60s;
  Node b(cfg, false);
  for (const auto& s : silent) b.swarm->add_address(a.id(), tcp_multiaddr("127.0.0.1", s.port, false));
  b.swarm->add_address(a.id(), a.addr);
  const RequestId id = b.swarm->send_request(a.id(), bytes("hello"));
  auto req = wait_for<RequestReceived>(*a.swarm, 30s);  // half of one silent dial's time limit
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(a.swarm->send_response(std::move(req->channel), bytes("hi")), std::nullopt);
  auto resp = wait_for<ResponseReceived>(*b.swarm, 30s);
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->id, id);
  EXPECT_EQ(b.swarm->connection_count(), 1u);
  EXPECT_TRUE(vault_core::testing::wait_until([&] { return b.swarm->usage().connections == 1; }));
}

TEST(SwarmLimits, InboundUpgradeStillRunningAfterTheLimitIsClosed) {
  auto cfg = test_config();
  cfg.inbound_upgrade_timeout = 300ms;
  Node a(cfg);
  for (const bool after_noise_start : {false, true}) {
    SCOPED_TRACE(after_noise_start ? "stalled inside the Noise handshake" : "silent after connect");
    const auto t0 = Clock::now();
    RawPeer p(a.port());
    if (after_noise_start) p.start_noise();
    auto err = wait_for<IncomingConnectionError>(*a.swarm);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->error, "upgrade timed out");
    EXPECT_GE(Clock::now() - t0, 250ms);
    EXPECT_TRUE(p.closed_by_remote());
  }
  // A peer that finishes in time keeps its connection past the limit: a limit a loaded machine
  // still meets, and a ping only once it has passed.
  auto patient_cfg = cfg;
  patient_cfg.inbound_upgrade_timeout = 3s;
  Node patient(patient_cfg);
  const auto connected = Clock::now();
  RawPeer p(patient.port());
  p.upgrade();
  auto est = wait_for<ConnectionEstablished>(*patient.swarm);
  ASSERT_TRUE(est.has_value());
  EXPECT_EQ(est->peer, p.id());
  std::this_thread::sleep_until(connected + patient_cfg.inbound_upgrade_timeout + 300ms);
  p.send_frame({Type::Ping, yamux::kSyn, 0, 1});
  auto pong = p.read_frame();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->header, (Header{Type::Ping, yamux::kAck, 0, 1}));
  EXPECT_EQ(patient.swarm->connection_count(), 1u);
}

// Echoes requests on its own thread until stopped.
struct Echo {
  Swarm& swarm;
  std::atomic<bool> stop{false};
  std::thread t{[this] {
    while (!stop) {
      auto e = swarm.next_event(50ms);
      if (!e) continue;
      if (auto* r = std::get_if<RequestReceived>(&*e)) swarm.send_response(std::move(r->channel), r->request);
    }
  }};
  ~Echo() {
    stop = true;
    t.join();
  }
};

TEST(SwarmLimits, NoiseNonceLimitClosesALiveConnection) {
  // 32 nonces from the limit, in both directions of every connection on both ends: each exchange
  // uses at least one of each, so 60 exchanges cannot fit into one connection.
  auto cfg = test_config();
  cfg.noise_nonce_start = noise::kNonceLimit - 32;
  Node a(cfg), b(cfg, false);
  Echo echo{*a.swarm};
  b.swarm->add_address(a.id(), a.addr);
  int answered = 0, closed = 0, established = 0;
  for (int i = 0; i < 60; ++i) {
    const auto body = bytes("exchange " + std::to_string(i));
    const RequestId id = b.swarm->send_request(a.id(), body);
    bool done = false;
    while (!done) {
      auto e = b.swarm->next_event(10s);
      ASSERT_TRUE(e.has_value()) << "exchange " << i << " got no outcome";
      if (std::holds_alternative<ConnectionEstablished>(*e)) ++established;
      if (std::holds_alternative<ConnectionClosed>(*e)) ++closed;
      if (auto* r = std::get_if<ResponseReceived>(&*e)) {
        EXPECT_EQ(r->id, id);
        EXPECT_EQ(r->response, body);
        ++answered;
        done = true;
      }
      if (auto* f = std::get_if<RequestFailed>(&*e)) {
        EXPECT_EQ(f->error, kConnectionClosed);  // never a decryption failure or a wrapped nonce
        done = true;
      }
    }
  }
  EXPECT_GE(closed, 1);
  EXPECT_GE(established, 2);  // later requests went over fresh connections
  EXPECT_GE(answered, 30);
}

TEST(YamuxSession, PingsAreAnsweredWithTheirValue) {
  Node a;
  RawPeer p(a.port());
  p.upgrade();
  EXPECT_EQ(p.remote(), a.id());
  p.send_frame({Type::Ping, yamux::kAck, 0, 7});  // an answer: not answered again
  p.send_frame({Type::Ping, yamux::kSyn, 0, 0xdeadbeef});
  auto pong = p.read_frame();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->header, (Header{Type::Ping, yamux::kAck, 0, 0xdeadbeef}));
}

// Nagle stays on: a second small write behind an unacknowledged first one would wait for the
// peer's delayed ACK. A stream's ACK and the multistream answers on it leave in one message.
TEST(YamuxSession, AStreamsAckAndItsAnswersLeaveTogether) {
  Node a;
  RawPeer p(a.port());
  p.upgrade();
  std::vector<std::uint8_t> hello;
  multistream::encode_message(multistream::kProtocolId, hello);
  multistream::encode_message(test_config().request_response.protocol, hello);
  p.send_batch({{{Type::WindowUpdate, yamux::kSyn, 1, 0}, {}},
                {{Type::Data, 0, 1, static_cast<std::uint32_t>(hello.size())}, hello}});
  const auto frames = p.read_message();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].header, (Header{Type::WindowUpdate, yamux::kAck, 1, 0}));
  std::vector<std::uint8_t> answers;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].header.type, Type::Data);
    answers.insert(answers.end(), frames[i].payload.begin(), frames[i].payload.end());
  }
  EXPECT_EQ(answers, hello);
}

TEST(YamuxSession, GoAwayFromThePeerEndsTheConnectionAndItsExchanges) {
  Node a;
  RawPeer p(a.port());
  p.upgrade();
  ASSERT_TRUE(wait_for<ConnectionEstablished>(*a.swarm).has_value());
  const RequestId id = a.swarm->send_request(p.id(), bytes("question"));
  // Our stream opens; the peer leaves instead of answering.
  auto syn = p.read_frame();
  ASSERT_TRUE(syn.has_value());
  EXPECT_TRUE(syn->header.flags & yamux::kSyn);
  EXPECT_EQ(syn->header.stream_id % 2, 0u);  // the listener's streams are even
  p.send_frame({Type::GoAway, 0, 0, yamux::kGoAwayNormal});
  auto failed = wait_for<RequestFailed>(*a.swarm);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->id, id);
  EXPECT_EQ(failed->error, kConnectionClosed);
  EXPECT_EQ(a.swarm->connection_count(), 0u);
  EXPECT_TRUE(p.closed_by_remote());
}

TEST(YamuxSession, WindowViolationsEndInGoAwayProtocolError) {
  struct Case {
    const char* name;
    std::vector<Header> frames;
  };
  const std::uint32_t over = yamux::kInitialWindow + 1;
  const Case cases[] = {
      {"data beyond an open stream's window", {{Type::WindowUpdate, yamux::kSyn, 1, 0}, {Type::Data, 0, 1, over}}},
      {"data beyond the window of an unknown stream", {{Type::Data, 0, 5, over}}},
      {"window grown past 2^32-1", {{Type::WindowUpdate, yamux::kSyn, 1, 0}, {Type::WindowUpdate, 0, 1, 0xffffffffu}}},
  };
  Node a;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer p(a.port());
    p.upgrade();
    // Only headers: the announced length alone must be refused, before any payload arrives.
    for (const auto& h : c.frames) p.send_frame(h);
    std::optional<Header> go_away;
    while (auto f = p.read_frame()) {
      if (f->header.type != Type::GoAway) continue;
      go_away = f->header;
      break;
    }
    ASSERT_TRUE(go_away.has_value()) << "no go-away";
    EXPECT_EQ(*go_away, (Header{Type::GoAway, 0, 0, yamux::kGoAwayProtocolError}));
    EXPECT_TRUE(p.closed_by_remote());
  }
  EXPECT_TRUE(vault_core::testing::wait_until([&] { return a.swarm->connection_count() == 0; }));
}

// A reader that keeps up earns a larger window than the initial one; the grown window is still
// a hard limit: a frame past what was granted ends the connection.
TEST(YamuxSession, AWindowThatIsReadGrowsAndStillBinds) {
  Node a(raw_config());
  RawPeer p(a.port());
  p.upgrade();
  const std::vector<std::uint8_t> hello = raw_proposal();
  p.send_frame({Type::WindowUpdate, yamux::kSyn, 1, 0});
  p.send_frame({Type::Data, 0, 1, static_cast<std::uint32_t>(hello.size())}, hello);
  auto in = wait_for<InboundRawStream>(*a.swarm);
  ASSERT_TRUE(in.has_value());

  // Credit left on stream 1, as the peer counts it.
  std::uint64_t credit = yamux::kInitialWindow - hello.size();
  auto take_updates = [&](std::uint64_t want) {
    while (credit < want) {
      auto f = p.read_frame();
      if (!f) return false;
      if (f->header.type == Type::WindowUpdate && f->header.stream_id == 1) credit += f->header.length;
    }
    return true;
  };
  const std::vector<std::uint8_t> chunk(64 * 1024, 0x33);
  std::size_t sent = 0, read = 0;
  for (int round = 0; round < 64; ++round) {
    ASSERT_TRUE(take_updates(chunk.size())) << "no window after " << sent << " bytes";
    if (credit >= 4 * yamux::kInitialWindow) break;
    p.send_frame({Type::Data, 0, 1, static_cast<std::uint32_t>(chunk.size())}, chunk);
    credit -= chunk.size();
    sent += chunk.size();
    while (read < sent) {
      auto got = in->stream.read_some(30s);
      ASSERT_TRUE(got.ok());
      read += got->size();
    }
  }
  ASSERT_GE(credit, 4 * yamux::kInitialWindow) << "the window never grew";

  // One byte more than the grant, in a single frame header.
  p.send_frame({Type::Data, 0, 1, static_cast<std::uint32_t>(credit + 1)});
  std::optional<Header> go_away;
  while (auto f = p.read_frame()) {
    if (f->header.type != Type::GoAway) continue;
    go_away = f->header;
    break;
  }
  ASSERT_TRUE(go_away.has_value());
  EXPECT_EQ(*go_away, (Header{Type::GoAway, 0, 0, yamux::kGoAwayProtocolError}));
}

// A raw stream's reader takes what arrived without the loop: the bytes that came with the
// protocol proposal first, then the frames in order; their window goes back only once they are
// read; a stream's end and a reset each come after the data sent before them.
TEST(YamuxSession, RawReadsKeepOrderAndTheWindowWaitsForTheReader) {
  Node a(raw_config());
  RawPeer p(a.port());
  p.upgrade();
  const std::vector<std::uint8_t> hello = raw_proposal();
  auto open = [&](std::uint32_t sid, std::span<const std::uint8_t> early) {
    std::vector<std::uint8_t> first = hello;
    first.insert(first.end(), early.begin(), early.end());
    p.send_frame({Type::WindowUpdate, yamux::kSyn, sid, 0});
    p.send_frame({Type::Data, 0, sid, static_cast<std::uint32_t>(first.size())}, first);
    return wait_for<InboundRawStream>(*a.swarm);
  };
  auto read_all = [](RawStream& s, std::size_t n) {
    std::vector<std::uint8_t> got;
    while (got.size() < n) {
      auto r = s.read_some(30s);
      if (!r.ok() || r->empty()) break;
      got.insert(got.end(), r->begin(), r->end());
    }
    return got;
  };

  // The rest of the window, unread, in frames of 64 KiB and less, each filled with its number.
  const std::vector<std::uint8_t> early{'e', 'a', 'r', 'l', 'y'};
  auto in = open(1, early);
  ASSERT_TRUE(in.has_value());
  std::vector<std::uint8_t> sent = early;
  for (std::uint8_t i = 1; sent.size() + hello.size() < yamux::kInitialWindow; ++i) {
    const std::size_t n = std::min<std::size_t>(64 * 1024 - i, yamux::kInitialWindow - hello.size() - sent.size());
    const std::vector<std::uint8_t> chunk(n, i);
    p.send_frame({Type::Data, 0, 1, static_cast<std::uint32_t>(n)}, chunk);
    sent.insert(sent.end(), chunk.begin(), chunk.end());
  }
  // A ping behind them is answered after any window update they caused: there must be none.
  p.send_frame({Type::Ping, yamux::kSyn, 0, 77});
  for (;;) {
    auto f = p.read_frame();
    ASSERT_TRUE(f.has_value()) << "no answer to the ping";
    if (f->header.type == Type::Ping) break;
    ASSERT_FALSE(f->header.type == Type::WindowUpdate && f->header.length > 0) << "window given back before a read";
  }
  EXPECT_EQ(read_all(in->stream, sent.size()), sent);
  std::uint64_t credit = 0;
  while (credit < yamux::kInitialWindow / 2) {
    auto f = p.read_frame();
    ASSERT_TRUE(f.has_value()) << "the window read never came back";
    if (f->header.type == Type::WindowUpdate && f->header.stream_id == 1) credit += f->header.length;
  }

  // Data and the end in one frame: the data, then the end, which stays the end.
  const std::vector<std::uint8_t> tail{'t', 'a', 'i', 'l'};
  p.send_frame({Type::Data, yamux::kFin, 1, static_cast<std::uint32_t>(tail.size())}, tail);
  EXPECT_EQ(read_all(in->stream, tail.size()), tail);
  for (int i = 0; i < 2; ++i) {
    auto r = in->stream.read_some(30s);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE(r->empty());
  }

  // Nothing yet: a timeout; then data and a reset in one frame: the data, then the reset.
  auto in3 = open(3, {});
  ASSERT_TRUE(in3.has_value());
  auto quiet = in3->stream.read_some(50ms);
  ASSERT_FALSE(quiet.ok());
  EXPECT_EQ(quiet.error().text(), "timed out");
  p.send_frame({Type::Data, yamux::kRst, 3, static_cast<std::uint32_t>(tail.size())}, tail);
  EXPECT_EQ(read_all(in3->stream, tail.size()), tail);
  auto after = in3->stream.read_some(30s);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().text(), "stream reset");
}

}  // namespace
}  // namespace vault_core::net::test
