// The swarm over WebSocket, and dials by host name, between two swarms on 127.0.0.1.
#include <gtest/gtest.h>

#include "core/net/swarm.hpp"
#include "tests/core/net/swarm_fixture.hpp"

namespace vault_core::net::test {
namespace {

using crypto::keys::SigningKeyPair;
using vault_core::test::must;
using vault_core::test::must_ok;

Multiaddr parse(const std::string& text) { return must(Multiaddr::parse(text)); }

// A swarm listening by WebSocket on 127.0.0.1 and by TCP; `ws` ends in /ws, without its id.
struct WsNode : Node {
  Multiaddr ws;
  // Port 0 lets the system pick a free port, and ws keeps the address that listen returned, with
  // the real port in it. The Node base is constructed first, so swarm already exists here.
  WsNode() : ws(must(swarm->listen(parse("/ip4/127.0.0.1/tcp/0/ws")))) {}
  std::uint16_t ws_port() const { return stream_endpoint(ws)->port; }
};

bool ends_with_ws(const Multiaddr& a) {
  return !a.components().empty() && a.components().back().protocol == Protocol::Ws;
}

TEST(WebSocket, ListenAnnouncesWsAndCarriesExchangesBothWays) {
  WsNode a;
  EXPECT_TRUE(ends_with_ws(a.ws)) << a.ws.to_string();
  EXPECT_NE(a.ws_port(), 0);
  const auto listening = a.swarm->listen_addresses();
  EXPECT_NE(std::find(listening.begin(), listening.end(), a.ws), listening.end());

  Node b(test_config(), false);
  // The dialled address carries the id to prove; the remote reported below is the same address
  // without it.
  must_ok(b.swarm->dial(with_peer(a.ws, a.id())));
  auto est = wait_for<ConnectionEstablished>(*b.swarm);
  ASSERT_TRUE(est.has_value());
  EXPECT_EQ(est->peer, a.id());
  EXPECT_EQ(est->remote, a.ws);
  auto in = wait_for<ConnectionEstablished>(*a.swarm);
  ASSERT_TRUE(in.has_value());
  // Only the ending is checked, because the dialler's own port is picked by the system and not
  // known in advance.
  EXPECT_TRUE(ends_with_ws(in->remote)) << in->remote.to_string();

  // Bodies of several Noise frames and WebSocket messages, each way over the one connection.
  std::vector<std::uint8_t> big(300 * 1024);
  // Multiplying by the odd 7 passes through all 256 byte values before repeating; i = 37 gives
  // 259, stored as 3. A piece lost or shifted by anything but a multiple of 256 bytes therefore
  // shows in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  b.swarm->send_request(a.id(), big);
  auto req = wait_for<RequestReceived>(*a.swarm);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->peer, b.id());
  EXPECT_EQ(req->request, big);
  EXPECT_EQ(a.swarm->send_response(std::move(req->channel), bytes("ok")), std::nullopt);
  auto resp = wait_for<ResponseReceived>(*b.swarm);
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->response, bytes("ok"));

  // The listening side now asks. It was never given an address for b, so the request has to travel
  // over the connection b opened.
  a.swarm->send_request(b.id(), bytes("back"));
  auto back = wait_for<RequestReceived>(*b.swarm);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(b.swarm->send_response(std::move(back->channel), big), std::nullopt);
  auto back_resp = wait_for<ResponseReceived>(*a.swarm);
  ASSERT_TRUE(back_resp.has_value());
  EXPECT_EQ(back_resp->response, big);
  // Still one connection after both exchanges: the second request did not open another.
  EXPECT_EQ(a.swarm->connection_count(), 1u);
}

TEST(WebSocket, APeerIdBeforeWsNamesThePeerToProve) {
  WsNode a;
  const std::string port = std::to_string(a.ws_port());
  const auto stranger = peer_id_of(SigningKeyPair::generate());
  const std::string wrong = "/ip4/127.0.0.1/tcp/" + port + "/p2p/" + stranger.to_base58() + "/ws";
  Node b(test_config(), false);
  must_ok(b.swarm->dial(parse(wrong)));
  auto err = wait_for<OutgoingConnectionError>(*b.swarm);
  ASSERT_TRUE(err.has_value());
  // The error names the peer that was asked for, not the one that answered.
  EXPECT_EQ(err->peer, stranger);
  EXPECT_NE(err->error.find("peer id mismatch"), std::string::npos) << err->error;

  // Same port, right id: this shows that the id caused the failure above and that b can still dial
  // after it.
  must_ok(b.swarm->dial(parse("/ip4/127.0.0.1/tcp/" + port + "/p2p/" + a.id().to_base58() + "/ws")));
  auto est = wait_for<ConnectionEstablished>(*b.swarm);
  ASSERT_TRUE(est.has_value());
  EXPECT_EQ(est->peer, a.id());
}

TEST(WebSocket, TransportsDoNotMixOnOnePort) {
  WsNode a;
  const std::string ws_port = std::to_string(a.ws_port()), tcp_port = std::to_string(a.port());
  Node b(test_config(), false);
  // Bare TCP at the WebSocket listener: its upgrade fails on both sides.
  must_ok(b.swarm->dial(parse("/ip4/127.0.0.1/tcp/" + ws_port)));
  // A successful return from dial only means the attempt began; the failure arrives later as an
  // event.
  EXPECT_TRUE(wait_for<OutgoingConnectionError>(*b.swarm).has_value());
  auto in = wait_for<IncomingConnectionError>(*a.swarm);
  ASSERT_TRUE(in.has_value());
  // rfind with position 0 tests for a prefix. The rest of the message depends on how the upgrade
  // broke, so it is left open.
  EXPECT_EQ(in->error.rfind("WebSocket upgrade: ", 0), 0u) << in->error;
  // WebSocket at the TCP listener.
  must_ok(b.swarm->dial(parse("/ip4/127.0.0.1/tcp/" + tcp_port + "/ws")));
  auto out = wait_for<OutgoingConnectionError>(*b.swarm);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->error.rfind("WebSocket upgrade: ", 0), 0u) << out->error;
  EXPECT_EQ(b.swarm->connection_count(), 0u);
}

TEST(WebSocket, ListenRefusesWhatItCannotServe) {
  Node a(test_config(), false);
  // All of these addresses parse, so each refusal comes from listen itself. The second member is
  // only the start of the expected text.
  const std::pair<const char*, const char*> refused[] = {
      {"/ip4/127.0.0.1/tcp/0/wss", "WebSocket over TLS (/wss) is not available in this build"},
      {"/dns4/localhost/tcp/0/ws", "unsupported listen address "},
      {"/ip4/127.0.0.1/tcp/0/ws/ws", "unsupported listen address "},
  };
  for (const auto& [addr, text] : refused) {
    auto r = a.swarm->listen(parse(addr));
    ASSERT_FALSE(r.ok()) << addr;
    EXPECT_EQ(r.error().text().rfind(text, 0), 0u) << r.error().text();
  }
}

TEST(DnsDial, LocalhostNamesReachTheListener) {
  WsNode a;
  const std::string tcp = std::to_string(a.port()), ws = std::to_string(a.ws_port());
  const std::string id = "/p2p/" + a.id().to_base58();
  for (const std::string& text : {"/dns4/localhost/tcp/" + tcp + id, "/dns/localhost/tcp/" + tcp + id,
                                  "/dns4/localhost/tcp/" + ws + "/ws" + id}) {
    SCOPED_TRACE(text);
    // A new dialler for each name, so every pass has to resolve and connect afresh instead of
    // reusing an open connection.
    Node b(test_config(), false);
    must_ok(b.swarm->dial(parse(text)));
    auto est = wait_for<ConnectionEstablished>(*b.swarm);
    ASSERT_TRUE(est.has_value());
    EXPECT_EQ(est->peer, a.id());
    // The remote stays the name as dialled, less the id, and is not replaced by the resolved IP
    // address.
    EXPECT_EQ(est->remote, parse(text).without_p2p());
    b.swarm->send_request(a.id(), bytes("by name"));
    auto req = wait_for<RequestReceived>(*a.swarm);
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(a.swarm->send_response(std::move(req->channel), bytes("ok")), std::nullopt);
    EXPECT_TRUE(wait_for<ResponseReceived>(*b.swarm).has_value());
  }
}

TEST(DnsDial, Dns6KeepsToIpv6) {
  Node a;  // on 127.0.0.1 only: an IPv4 answer for localhost must not be used
  Node b(test_config(), false);
  must_ok(b.swarm->dial(parse("/dns6/localhost/tcp/" + std::to_string(a.port()) + "/p2p/" + a.id().to_base58())));
  // The dial fails whether localhost has no IPv6 address or has one with nothing listening on it,
  // so the error text is not checked.
  auto err = wait_for<OutgoingConnectionError>(*b.swarm);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(b.swarm->connection_count(), 0u);
}

TEST(DnsDial, ARememberedNameIsDialledForARequest) {
  Node a, b(test_config(), false);
  // The address has no /p2p part; the peer it belongs to is given by the first argument.
  b.swarm->add_address(a.id(), parse("/dns4/localhost/tcp/" + std::to_string(a.port())));
  // There is no dial call in this test: the request itself has to open the connection and then be
  // sent over it.
  b.swarm->send_request(a.id(), bytes("x"));
  auto req = wait_for<RequestReceived>(*a.swarm);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->peer, b.id());
}

}  // namespace
}  // namespace vault_core::net::test
