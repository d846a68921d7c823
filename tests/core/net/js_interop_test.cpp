// Our swarm against a js-libp2p 2.x peer (tests/fixtures/libp2p_peer.mjs) on 127.0.0.1.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include <thread>

#include "core/codec/hex.hpp"
#include "core/net/swarm.hpp"
#include "tests/core/net/swarm_fixture.hpp"
#include "tests/support/child_process.hpp"

namespace vault_core::net::test {
namespace {

using crypto::keys::SigningKeyPair;
using vault_core::test::ChildProcess;
using vault_core::test::must;
using vault_core::test::must_ok;
using Json = nlohmann::json;

// The largest frame the sync protocol takes, 67108864 bytes by the error texts below. One byte
// more must be refused.
constexpr std::size_t kBig = kSyncFrameLimit;
std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::string kScript = std::string(QB_SOURCE_DIR) + "/tests/fixtures/libp2p_peer.mjs";
// The first four bytes are not valid UTF-8 and include a zero, so an exchange that treated the
// payload as text or as a C string would damage it. The value has to match what the fixture script
// answers.
const std::vector<std::uint8_t> kFixtureAnswer = concat(*codec::hex_decode("00ff7f80"), bytes("fixture-answer\n"));

// Large bodies are compared by digest, which keeps failure output short and matches the "sha256"
// field the js peer reports.
std::string sha256_hex(const std::vector<std::uint8_t>& b) {
  std::uint8_t d[32];
  SHA256(b.data(), b.size(), d);
  return codec::hex_lower(d);
}

// 251 is prime, so the pattern does not line up with power-of-two chunk sizes: byte 0 is 0 but
// byte 256 is 5. Swapped or repeated chunks therefore change the digest. The js side has to build
// the same bytes.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i % 251);
  return b;
}

// Scans all components, because /ws can be followed by /p2p/<id> and so need not come last.
bool has_ws(const Multiaddr& a) {
  for (const auto& c : a.components())
    if (c.protocol == Protocol::Ws) return true;
  return false;
}

bool has_quic(const Multiaddr& a) {
  for (const auto& c : a.components())
    if (c.protocol == Protocol::QuicV1) return true;
  return false;
}

// A js-libp2p node in a child process, driven by one JSON object per line. The constructor waits
// for the line that announces its id and addresses; after that, request() and direct writes to the
// child send commands, and next() reads events in the order the peer reports them. An unread event
// stays in the queue and would be taken for the answer to a later step.
struct JsPeer {
  ChildProcess child;
  PeerId id = must(PeerId::parse("12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq"));
  Multiaddr addr;       // TCP, ending in /p2p/<id>
  Multiaddr ws_addr;    // with "ws" only
  Multiaddr quic_addr;  // with "quic" only
  // `extra`: "", "ws" or "quic", the fixture's listen modes.
  explicit JsPeer(const std::string& extra = "")
      : child(!extra.empty() ? std::vector<std::string>{"node", kScript, "serve", std::string(kSyncProtocol), extra}
                             : std::vector<std::string>{"node", kScript, "serve", std::string(kSyncProtocol)}) {
    // Blocks until the peer listens, so its addresses can be dialled as soon as the constructor
    // returns. It throws on silence because a gtest ASSERT cannot be used in a constructor.
    const auto line = child.read_line(std::chrono::seconds(30));
    if (!line) throw std::runtime_error("js peer did not start");
    const auto j = Json::parse(*line);
    id = must(PeerId::parse(j.at("id").get<std::string>()));
    // Sorts the addresses by transport, and a later one of the same kind replaces the earlier. A
    // transport the peer was not asked for leaves its member unset, which is why the tests check
    // the address first.
    for (const auto& text : j.at("addrs")) {
      auto a = must(Multiaddr::parse(text.get<std::string>()));
      (has_quic(a) ? quic_addr : has_ws(a) ? ws_addr : addr) = a;
    }
  }
  // Returns a null Json when no line arrives in time. Tests that expect silence check is_null();
  // elsewhere, value() throws on null, so a missing event still fails the test.
  Json next(std::chrono::milliseconds timeout = std::chrono::seconds(180)) {
    const auto line = child.read_line(timeout);
    return line ? Json::parse(*line) : Json();
  }
  // Just sends the command and does not wait; the outcome comes later through next().
  void request(const Multiaddr& to, const std::string& text) {
    child.write_line(Json{{"cmd", "request"}, {"addr", to.to_string()}, {"text", text}}.dump());
  }
};

// The sync swarm's settings with a generous bound on each exchange: a 64 MiB one on a loaded
// machine outlasts the program's minute.
SwarmConfig roomy_config() {
  SwarmConfig c = sync_swarm_config();
  c.request_response.request_timeout = std::chrono::seconds(180);
  return c;
}

// One of our swarms with a fresh key, listening on loopback, with an address that carries its own
// peer id. The key is declared before the swarm because members are initialised in that order and
// Swarm::start needs it.
struct Ours {
  SigningKeyPair key = SigningKeyPair::generate();
  std::unique_ptr<Swarm> swarm;
  Multiaddr addr;
  explicit Ours(SwarmConfig c = roomy_config()) : swarm(Swarm::start(key, std::move(c))) {
    addr = with_peer(must(swarm->listen(loopback())), swarm->local_peer_id());
  }
};

TEST(JsInterop, PeerIdVectorAgreesWithJsCrypto) {
  ChildProcess js({"node", kScript, "peer-id", "7e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d"});
  const auto seed = *codec::hex_decode("7e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d");
  const auto id = peer_id_of(SigningKeyPair::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32)));
  // The script prints the base58 form first and the CID second. A timeout gives an empty optional,
  // which equals neither string.
  EXPECT_EQ(js.read_line(std::chrono::seconds(30)), id.to_base58());
  EXPECT_EQ(js.read_line(std::chrono::seconds(30)), id.to_cid());
}

TEST(JsInterop, ExchangesInBothDirections) {
  JsPeer js;
  Ours us;
  // js asks, we answer.
  js.request(us.addr, "fixture");
  auto req = wait_for<RequestReceived>(*us.swarm);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->peer, js.id);
  EXPECT_EQ(req->request, bytes("fixture"));
  // Starts with bytes that are not text, so this direction is tested for binary content as well.
  const auto answer = concat(*codec::hex_decode("0001feff"), bytes("our answer"));
  // The channel belongs to this one request and is moved away, so req cannot be used to answer
  // again. An empty result means that no error was reported.
  EXPECT_EQ(us.swarm->send_response(std::move(req->channel), answer), std::nullopt);
  auto got = js.next();
  EXPECT_EQ(got.value("event", ""), "response") << got.dump();
  EXPECT_EQ(got.value("hex", ""), codec::hex_lower(answer));

  // We ask js at /p2p/<id>.
  must_ok(us.swarm->dial(js.addr));
  auto est = wait_for<ConnectionEstablished>(*us.swarm);
  ASSERT_TRUE(est.has_value());
  EXPECT_EQ(est->peer, js.id);
  // Names just the peer; the connection set up above is what the request can travel on.
  us.swarm->send_request(js.id, bytes("fixture"));
  auto resp = wait_for<ResponseReceived>(*us.swarm);
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->peer, js.id);
  EXPECT_EQ(resp->response, kFixtureAnswer);
  // js reports the id it saw for the sender, which shows that both ends agree on our identity.
  // Reading the line also clears it from the queue.
  EXPECT_EQ(js.next().value("from", ""), us.swarm->local_peer_id().to_base58());
}

TEST(JsInterop, WebSocketExchangesBothWaysAndByName) {
  JsPeer js("ws");
  ASSERT_TRUE(has_ws(js.ws_addr)) << js.ws_addr.to_string();
  Ours us;
  // Port 0 lets the system pick a free port, and listen returns the address with the real one.
  const Multiaddr our_ws = with_peer(must(us.swarm->listen(must(Multiaddr::parse("/ip4/127.0.0.1/tcp/0/ws")))),
                                     us.swarm->local_peer_id());
  // js dials our /ws and asks.
  js.request(our_ws, "fixture");
  auto in = wait_for<ConnectionEstablished>(*us.swarm);
  ASSERT_TRUE(in.has_value());
  // Ours also listens on plain TCP, so this shows that js really came in through the WebSocket
  // listener.
  EXPECT_TRUE(has_ws(in->remote)) << in->remote.to_string();
  auto req = wait_for<RequestReceived>(*us.swarm);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->peer, js.id);
  EXPECT_EQ(us.swarm->send_response(std::move(req->channel), bytes("our answer")), std::nullopt);
  auto got = js.next();
  EXPECT_EQ(got.value("hex", ""), codec::hex_lower(bytes("our answer"))) << got.dump();

  // We dial js's /ws, first naming the wrong peer before /ws, then the right one by name.
  const auto ep = *stream_endpoint(js.ws_addr);
  const std::string port = std::to_string(ep.port);
  // The id of a fresh key that no listener holds, so a dial that names it must fail when js proves
  // its own id.
  const auto stranger = peer_id_of(SigningKeyPair::generate());
  Ours other;
  // The id stands before /ws here, so the dialer has to find it in the middle of the address and
  // not just at the end.
  const std::string wrong = "/ip4/127.0.0.1/tcp/" + port + "/p2p/" + stranger.to_base58() + "/ws";
  must_ok(other.swarm->dial(must(Multiaddr::parse(wrong))));
  auto err = wait_for<OutgoingConnectionError>(*other.swarm);
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->error.find("peer id mismatch"), std::string::npos) << err->error;
  // Null means that js printed nothing for 300 ms, so the refused dial did not turn into a
  // request.
  EXPECT_TRUE(js.next(std::chrono::milliseconds(300)).is_null());

  // The same peer is reached by IP address and by the name localhost, which must be resolved
  // first.
  for (const auto& text : {js.ws_addr.to_string(), "/dns4/localhost/tcp/" + port + "/ws/p2p/" + js.id.to_base58()}) {
    SCOPED_TRACE(text);
    // A new swarm per address has no earlier connection to reuse, so each round has to dial.
    Ours fresh;
    must_ok(fresh.swarm->dial(must(Multiaddr::parse(text))));
    auto est = wait_for<ConnectionEstablished>(*fresh.swarm);
    ASSERT_TRUE(est.has_value());
    EXPECT_EQ(est->peer, js.id);
    fresh.swarm->send_request(js.id, bytes("fixture"));
    auto resp = wait_for<ResponseReceived>(*fresh.swarm);
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->response, kFixtureAnswer);
    EXPECT_EQ(js.next().value("from", ""), fresh.swarm->local_peer_id().to_base58());
  }

  // The largest answer, in js's many WebSocket messages, arrives whole.
  Ours big;
  // No dial call here: the address is stored under the id, and sending the request opens the
  // connection.
  big.swarm->add_address(js.id, js.ws_addr);
  big.swarm->send_request(js.id, bytes("big"));
  auto resp = wait_for<ResponseReceived>(*big.swarm, std::chrono::seconds(180));
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->response.size(), kBig);
  EXPECT_EQ(sha256_hex(resp->response), sha256_hex(pattern(kBig)));
  // And the largest request, in our messages of up to a write batch each.
  EXPECT_EQ(js.next().value("len", 0u), 3u);  // js's note of the "big" request
  big.swarm->send_request(js.id, pattern(kBig));
  // js reports a request when it has received it, so this line shows our 64 MiB body arriving; the
  // answer to it is awaited afterwards.
  auto seen = js.next();
  EXPECT_EQ(seen.value("len", 0u), kBig) << seen.dump();
  EXPECT_EQ(seen.value("sha256", ""), sha256_hex(pattern(kBig)));
  EXPECT_TRUE(wait_for<ResponseReceived>(*big.swarm, std::chrono::seconds(180)).has_value());
}

TEST(JsInterop, QuicExchangesBothWaysAndRefusesAWrongPeerId) {
  JsPeer js("quic");
  ASSERT_TRUE(has_quic(js.quic_addr)) << js.quic_addr.to_string();
  Ours us;
  // Same pattern over UDP, with port 0 again standing for any free port.
  const Multiaddr our_quic = with_peer(must(us.swarm->listen(must(Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1")))),
                                       us.swarm->local_peer_id());
  // js dials our QUIC address and asks.
  js.request(our_quic, "fixture");
  auto in = wait_for<ConnectionEstablished>(*us.swarm);
  ASSERT_TRUE(in.has_value());
  // The swarm also has a TCP listener, so the remote address is what proves the transport.
  EXPECT_TRUE(has_quic(in->remote)) << in->remote.to_string();
  EXPECT_EQ(in->peer, js.id);
  auto req = wait_for<RequestReceived>(*us.swarm);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->peer, js.id);
  EXPECT_EQ(req->request, bytes("fixture"));
  EXPECT_EQ(us.swarm->send_response(std::move(req->channel), bytes("our answer")), std::nullopt);
  auto got = js.next();
  EXPECT_EQ(got.value("hex", ""), codec::hex_lower(bytes("our answer"))) << got.dump();

  // We dial js's QUIC address naming another peer: the handshake is refused, js hears nothing.
  const auto stranger = peer_id_of(SigningKeyPair::generate());
  Ours other;
  // The true id is removed before the wrong one is appended, so the address carries a single id.
  must_ok(other.swarm->dial(with_peer(js.quic_addr.without_p2p(), stranger)));
  auto err = wait_for<OutgoingConnectionError>(*other.swarm);
  ASSERT_TRUE(err.has_value());
  // rfind with position 0 matches just at the start, so this is a prefix test; the details after
  // the prefix are left open.
  EXPECT_EQ(err->error.rfind("peer id mismatch", 0), 0u) << err->error;
  EXPECT_TRUE(js.next(std::chrono::milliseconds(300)).is_null());

  // By its id at its QUIC address: a sync-style exchange, then the largest answer whole.
  Ours fresh;
  fresh.swarm->add_address(js.id, js.quic_addr);
  fresh.swarm->send_request(js.id, bytes("fixture"));
  auto resp = wait_for<ResponseReceived>(*fresh.swarm);
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->peer, js.id);
  EXPECT_EQ(resp->response, kFixtureAnswer);
  EXPECT_EQ(js.next().value("from", ""), fresh.swarm->local_peer_id().to_base58());
  fresh.swarm->send_request(js.id, bytes("big"));
  resp = wait_for<ResponseReceived>(*fresh.swarm, std::chrono::seconds(180));
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->response.size(), kBig);
  EXPECT_EQ(sha256_hex(resp->response), sha256_hex(pattern(kBig)));
  // Both requests shared one connection, so the second, 64 MiB exchange did not cause another
  // dial.
  EXPECT_EQ(fresh.swarm->connection_count(), 1u);
}

TEST(JsInterop, OurDialRefusesAWrongPeerId) {
  JsPeer js;
  Ours us;
  const auto stranger = peer_id_of(SigningKeyPair::generate());
  // Only our direction: js-libp2p 2.10 dials an address whose /p2p id is not the listener's
  // anyway (js to js as well), so the other direction is js's own check.

  must_ok(us.swarm->dial(with_peer(js.addr.without_p2p(), stranger)));
  auto err = wait_for<OutgoingConnectionError>(*us.swarm);
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->error.find("peer id mismatch"), std::string::npos) << err->error;
  // Stores js's address under the wrong id with no /p2p part, so nothing in the address itself
  // contradicts the id and the mismatch appears just when js proves who it is.
  us.swarm->add_address(stranger, js.addr.without_p2p());
  us.swarm->send_request(stranger, bytes("fixture"));
  auto failed = wait_for<RequestFailed>(*us.swarm);
  ASSERT_TRUE(failed.has_value());
  // A request reports the general dial failure, while the direct dial above gave the mismatch in
  // its text.
  EXPECT_EQ(failed->error, kDialFailure);
  EXPECT_TRUE(js.next(std::chrono::milliseconds(300)).is_null());  // js saw no request
}

TEST(JsInterop, LargestAnswersArriveWholeBothWays) {
  JsPeer js;
  Ours us;
  const auto big = pattern(kBig);
  const std::string digest = sha256_hex(big);
  // "big" is plain request text here; we choose to answer it with the full pattern, and js reports
  // the length and digest it received.
  js.request(us.addr, "big");
  auto req = wait_for<RequestReceived>(*us.swarm);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(us.swarm->send_response(std::move(req->channel), big), std::nullopt);
  auto got = js.next();
  EXPECT_EQ(got.value("len", 0u), kBig) << got.dump();
  EXPECT_EQ(got.value("sha256", ""), digest);

  us.swarm->add_address(js.id, js.addr);
  us.swarm->send_request(js.id, bytes("big"));
  auto resp = wait_for<ResponseReceived>(*us.swarm, std::chrono::seconds(180));
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->response.size(), kBig);
  EXPECT_EQ(sha256_hex(resp->response), digest);

  us.swarm->send_request(js.id, bytes("too-big"));
  auto failed = wait_for<RequestFailed>(*us.swarm, std::chrono::seconds(180));
  ASSERT_TRUE(failed.has_value());
  // js answers with one byte over the limit, 67108864 + 1, and the request fails with both numbers
  // in the text. The prefix tells that the fault was met on the stream we opened.
  EXPECT_EQ(failed->error, "IO error on outbound stream: message too large: 67108865 > 67108864");
}

TEST(JsInterop, LargestRequestsArriveWholeBothWays) {
  JsPeer js;
  Ours us;
  const auto big = pattern(kBig);
  const std::string digest = sha256_hex(big);
  // Sends a size, not the body: js builds the 64 MiB itself, so they do not pass through the pipe.
  js.child.write_line(Json{{"cmd", "request"}, {"addr", us.addr.to_string()}, {"big", kBig}}.dump());
  auto req = wait_for<RequestReceived>(*us.swarm, std::chrono::seconds(180));
  ASSERT_TRUE(req.has_value());
  // Size first, then digest, so a short body is told apart from a corrupted one.
  EXPECT_EQ(req->request.size(), kBig);
  EXPECT_EQ(sha256_hex(req->request), digest);
  EXPECT_EQ(us.swarm->send_response(std::move(req->channel), bytes("got it")), std::nullopt);
  auto got = js.next();
  EXPECT_EQ(got.value("hex", ""), codec::hex_lower(bytes("got it"))) << got.dump();

  us.swarm->add_address(js.id, js.addr);
  us.swarm->send_request(js.id, big);
  // js reports the incoming request, and our own swarm then reports the answer; both must be read
  // to finish the exchange.
  auto seen = js.next();
  EXPECT_EQ(seen.value("event", ""), "request") << seen.dump();
  EXPECT_EQ(seen.value("len", 0u), kBig);
  EXPECT_EQ(seen.value("sha256", ""), digest);
  auto resp = wait_for<ResponseReceived>(*us.swarm, std::chrono::seconds(180));
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->response, kFixtureAnswer);

  // One byte more from js is refused on reading, before any of the body is kept.
  js.child.write_line(Json{{"cmd", "request"}, {"addr", us.addr.to_string()}, {"big", kBig + 1}}.dump());
  auto refused = wait_for<InboundFailure>(*us.swarm, std::chrono::seconds(180));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->peer, js.id);
  EXPECT_EQ(refused->error, "message too large: 67108865 > 67108864");
  // js learns of the refusal as an error event, not as an empty answer.
  EXPECT_EQ(js.next().value("event", ""), "error");
}

// Provokes the failures a request can end in and checks the text of each: no answer, a closed
// connection, no common protocol and a peer that is gone. Each step uses its own swarm, so an
// earlier connection or timeout setting cannot change the result.
TEST(JsInterop, FailureTexts) {
  JsPeer js;
  auto quick = sync_swarm_config();
  // js does not answer "silent", so this timeout sets how long the step takes.
  quick.request_response.request_timeout = std::chrono::milliseconds(300);
  Ours us(quick);
  us.swarm->add_address(js.id, js.addr);

  us.swarm->send_request(js.id, bytes("silent"));
  auto f = wait_for<RequestFailed>(*us.swarm);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->error, kTimeout);

  // Uses the default of 180 seconds, so the request ends because js closes the connection and not
  // because time runs out.
  Ours patient;
  patient.swarm->add_address(js.id, js.addr);
  patient.swarm->send_request(js.id, bytes("close"));
  f = wait_for<RequestFailed>(*patient.swarm);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->error, kConnectionClosed);

  // js serves the sync protocol alone, while this swarm is set up for pairing: the connection
  // succeeds, but the two find no protocol in common.
  Ours pairing(pair_swarm_config());
  pairing.swarm->add_address(js.id, js.addr);
  pairing.swarm->send_request(js.id, bytes("fixture"));
  f = wait_for<RequestFailed>(*pairing.swarm);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->error, kUnsupportedProtocols);

  js.child.write_line(R"({"cmd":"quit"})");
  // Waits for the process to exit, since its port must be closed before the next dial; otherwise
  // the request could still be answered.
  ASSERT_TRUE(js.child.wait_exit(std::chrono::minutes(1)));
  Ours late;
  late.swarm->add_address(js.id, js.addr);
  late.swarm->send_request(js.id, bytes("fixture"));
  f = wait_for<RequestFailed>(*late.swarm);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->error, kDialFailure);
}

}  // namespace
}  // namespace vault_core::net::test
