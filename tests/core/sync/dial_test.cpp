/*
 * Checks how one address becomes an ordered list of dial attempts and how one port becomes a set
 * of listeners. The candidate table is pure text, while the other tests run swarms on local
 * sockets. Order matters in the expected strings: dialling goes TCP, WebSocket, QUIC, but
 * listening goes TCP, QUIC, WebSocket. Either call succeeds once something has started; if nothing
 * does, its error joins every attempt's address and reason with "; ".
 */
#include "core/sync/transport.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/core/net/swarm_fixture.hpp"

namespace vault_core::sync {
namespace {

using net::Multiaddr;
using net::test::Node;
using vault_core::test::must;
using vault_core::test::must_ok;

std::vector<std::string> texts(const std::vector<Multiaddr>& as) {
  std::vector<std::string> out;
  for (const auto& a : as) out.push_back(a.to_string());
  return out;
}

// Only a /tcp address gains alternatives, and the input itself stays first. The QUIC twin swaps
// the middle in place, so /tcp/4001 becomes /udp/4001/quic-v1 and whatever followed it stays
// behind it. A /udp address, QUIC or not, is its own sole candidate.
TEST(SyncTransport, DialCandidates) {
  const std::string id = "/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";
  struct Case {
    std::string address;
    std::vector<std::string> candidates;
  };
  const Case cases[] = {
      {"/ip4/10.0.0.5/tcp/4001",
       {"/ip4/10.0.0.5/tcp/4001", "/ip4/10.0.0.5/tcp/4001/ws", "/ip4/10.0.0.5/udp/4001/quic-v1"}},
      // The peer id stays where it was; /ws goes after it.
      {"/ip4/192.168.1.20/tcp/4001" + id,
       {"/ip4/192.168.1.20/tcp/4001" + id, "/ip4/192.168.1.20/tcp/4001" + id + "/ws",
        "/ip4/192.168.1.20/udp/4001/quic-v1" + id}},
      {"/ip4/10.0.0.5/udp/4001/quic-v1", {"/ip4/10.0.0.5/udp/4001/quic-v1"}},
      // Already WebSocket: only its QUIC twin, with the tail kept.
      {"/ip4/10.0.0.5/tcp/4001/ws", {"/ip4/10.0.0.5/tcp/4001/ws", "/ip4/10.0.0.5/udp/4001/quic-v1/ws"}},
      {"/ip6/::1/tcp/9", {"/ip6/::1/tcp/9", "/ip6/::1/tcp/9/ws", "/ip6/::1/udp/9/quic-v1"}},
      {"/dns4/localhost/tcp/80", {"/dns4/localhost/tcp/80", "/dns4/localhost/tcp/80/ws", "/dns4/localhost/udp/80/quic-v1"}},
      {"/ip4/10.0.0.5/udp/53", {"/ip4/10.0.0.5/udp/53"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(texts(dial_candidates(must(Multiaddr::parse(c.address)))), c.candidates) << c.address;
  }
}

TEST(SyncTransport, ConnectToPeerStartsTheFirstDialTheSwarmAccepts) {
  Node a, b(net::test::test_config(), false);
  must_ok(connect_to_peer(*b.swarm, a.addr));
  // Success above means only that a dial was started; the connection itself shows up later as an
  // event.
  auto est = net::test::wait_for<net::ConnectionEstablished>(*b.swarm);
  ASSERT_TRUE(est.has_value());
  EXPECT_EQ(est->peer, a.id());
  EXPECT_EQ(est->remote, a.addr.without_p2p());

  // Every candidate refused: oneself by TCP, by WebSocket and by QUIC.
  const std::string self = "/ip4/127.0.0.1/tcp/1/p2p/" + b.id().to_base58();
  // Spelled out in full because the QUIC form changes the part before the peer id, whereas the
  // WebSocket form is just self with /ws appended.
  const std::string quic = "/ip4/127.0.0.1/udp/1/quic-v1/p2p/" + b.id().to_base58();
  auto st = connect_to_peer(*b.swarm, must(Multiaddr::parse(self)));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), ErrorKind::Io);
  EXPECT_EQ(st.error().text(), "dial failed across TCP/QUIC/WebSocket candidates: " + self +
                                   ": dialling oneself is refused; " + self +
                                   "/ws: dialling oneself is refused; " + quic +
                                   ": dialling oneself is refused");
}

TEST(SyncTransport, StartListeningKeepsWhatStartedAndJoinsTheFailures) {
  Node a(net::test::test_config(), false);
  // With port 0 each listener gets its own port from the kernel, so TCP and WebSocket do not
  // collide. The result lists the addresses as requested, still with 0, not the ports bound.
  EXPECT_EQ(texts(must(start_listening(*a.swarm, 0))),
            (std::vector<std::string>{"/ip4/0.0.0.0/tcp/0", "/ip4/0.0.0.0/udp/0/quic-v1", "/ip4/0.0.0.0/tcp/0/ws"}));

  // The TCP port already taken: only QUIC starts.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed fields mean the wildcard address and port 0, so bind picks a free port and getsockname
  // then writes it back into sa.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string port = std::to_string(ntohs(sa.sin_port));
  const std::string tcp = "/ip4/0.0.0.0/tcp/" + port, quic = "/ip4/0.0.0.0/udp/" + port + "/quic-v1";
  {
    // The inner scope destroys this node, releasing its UDP port before the test binds that same
    // port below.
    Node q(net::test::test_config(), false);
    // TCP and UDP port numbers are separate spaces, so QUIC can still bind; WebSocket runs over
    // TCP and fails along with it.
    EXPECT_EQ(texts(must(start_listening(*q.swarm, ntohs(sa.sin_port)))), std::vector<std::string>{quic});
  }

  // And the UDP port too: nothing starts.
  const int ufd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(::bind(ufd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  Node b(net::test::test_config(), false);
  // Both sockets must still be open during this call; they are closed before the assertions so
  // that a failed one leaks no descriptor.
  auto r = start_listening(*b.swarm, ntohs(sa.sin_port));
  ::close(fd);
  ::close(ufd);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "failed to listen on TCP/QUIC/WebSocket: " + tcp + ": listen on " + tcp +
                                  ": Address already in use; " + quic + ": listen on " + quic +
                                  ": Address already in use; " + tcp + "/ws: listen on " + tcp +
                                  "/ws: Address already in use");
}

TEST(SyncTransport, AFixedPortGoesToTcpAndQuicAndTheWebSocketListenIsDropped) {
  // A port that was free a moment ago; TCP takes it, and WebSocket cannot share it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  const std::uint16_t port = ntohs(sa.sin_port);
  Node a(net::test::test_config(), false);
  const std::string p = std::to_string(port);
  EXPECT_EQ(texts(must(start_listening(*a.swarm, port))),
            (std::vector<std::string>{"/ip4/0.0.0.0/tcp/" + p, "/ip4/0.0.0.0/udp/" + p + "/quic-v1"}));
  // Asks the swarm itself, since the returned list alone would not reveal a WebSocket listener
  // left running.
  for (const auto& bound : a.swarm->listen_addresses())
    EXPECT_NE(bound.components().back().protocol, net::Protocol::Ws) << bound.to_string();
}

}  // namespace
}  // namespace vault_core::sync
