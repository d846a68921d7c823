// The sync swarm's events and operations. Host-namespace swarms get no mDNS interfaces (and port 0),
// so nothing here multicasts; the MdnsNetns tests run inside a namespace of their own (ctest
// mdns_netns) and are skipped elsewhere.
#include "core/sync/behaviour.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "tests/support/must.hpp"

namespace vault_core::sync {
namespace {

using namespace std::chrono_literals;
using net::Multiaddr;
using net::PeerId;
using test::must;
using SteadyClock = std::chrono::steady_clock;

Multiaddr addr(const char* t) { return must(Multiaddr::parse(t)); }
PeerId peer_of_seed(std::uint8_t b) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(b);
  return net::peer_id_of(crypto::keys::SigningKeyPair::from_seed(seed));
}

net::MdnsConfig silent_mdns() {
  net::MdnsConfig c;
  c.interfaces = [] { return std::vector<net::Ipv4Interface>(); };
  c.port = 0;
  return c;
}

SyncRequest request_of(std::uint8_t b) {
  SyncRequest r;
  r.version_vector = {b, b};
  r.ops = {{1, 2, 3}};
  return r;
}

// The next P2pEvent of type T from the behaviour within `timeout`; others are dropped.
template <class T>
std::optional<T> next(SyncBehaviour& b, std::chrono::milliseconds timeout = 60s) {
  const auto end = SteadyClock::now() + timeout;
  while (SteadyClock::now() < end) {
    auto e = b.next_event(std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now()));
    if (!e) break;
    for (auto& p : map_swarm_event(std::move(*e)))
      if (auto* t = std::get_if<T>(&p)) return std::move(*t);
  }
  return std::nullopt;
}

TEST(SyncBehaviour, MapsDiscoveryAndExpiryReports) {
  const PeerId a = peer_of_seed(1), b = peer_of_seed(2);
  const Multiaddr a1 = addr("/ip4/10.0.0.5/tcp/4001"), a2 = addr("/ip4/10.0.0.5/udp/4001/quic-v1"),
                  b1 = addr("/ip4/192.168.1.20/tcp/4001");
  auto found = map_swarm_event(net::MdnsDiscovered{{{a, a1}, {b, b1}, {a, a2}}});
  ASSERT_EQ(found.size(), 2u);
  std::vector<DiscoveredPeer> peers;
  for (auto& e : found) peers.push_back(std::get<PeerDiscovered>(e).peer);
  if (peers[0].peer == b) std::swap(peers[0], peers[1]);
  EXPECT_EQ(peers[0], (DiscoveredPeer{a, {a1, a2}}));
  EXPECT_EQ(peers[1], (DiscoveredPeer{b, {b1}}));

  auto gone = map_swarm_event(net::MdnsExpired{{{a, a1}, {a, a2}}});
  ASSERT_EQ(gone.size(), 2u);
  for (auto& e : gone) EXPECT_EQ(std::get<PeerExpired>(e).peer, a);
}

TEST(SyncBehaviour, MapsRequestResponseEvents) {
  const PeerId a = peer_of_seed(1);
  // The five failure texts pass through unchanged.
  for (std::string text : {std::string(net::kDialFailure), std::string(net::kTimeout), std::string(net::kConnectionClosed),
                           std::string(net::kUnsupportedProtocols), std::string(net::kIoFailurePrefix) + "early eof"}) {
    auto out = map_swarm_event(net::SwarmEvent(net::RequestFailed{a, 7, text}));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::get<RequestFailed>(out[0]).peer, a);
    EXPECT_EQ(std::get<RequestFailed>(out[0]).error, text);
  }
  SyncResponse resp;
  resp.accepted = true;
  auto ok = map_swarm_event(net::SwarmEvent(net::ResponseReceived{a, 3, encode_sync_response(resp)}));
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(std::get<ResponseReceived>(ok[0]).response, resp);
  // A response that does not decode fails the request with the decoder's text.
  auto bad = map_swarm_event(net::SwarmEvent(net::ResponseReceived{a, 3, {0xA0}}));
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(std::get<RequestFailed>(bad[0]).error.rfind(net::kIoFailurePrefix, 0), 0u);
  EXPECT_GT(std::get<RequestFailed>(bad[0]).error.size(), net::kIoFailurePrefix.size());

  // Silent: inbound failures, sent responses, connection and listen events, undecodable requests.
  std::vector<net::SwarmEvent> silent;
  silent.emplace_back(net::InboundFailure{a, "stream reset"});
  silent.emplace_back(net::ResponseSent{a});
  silent.emplace_back(net::ConnectionEstablished{a, addr("/ip4/127.0.0.1/tcp/1"), true});
  silent.emplace_back(net::ConnectionClosed{a});
  silent.emplace_back(net::NewListenAddr{addr("/ip4/127.0.0.1/tcp/1")});
  silent.emplace_back(net::OutgoingConnectionError{a, "refused"});
  silent.emplace_back(net::RequestReceived{a, {0xFF}, net::ResponseChannel(nullptr)});
  for (auto& e : silent) EXPECT_TRUE(map_swarm_event(std::move(e)).empty()) << e.index();
}

TEST(SyncBehaviour, DialByIdOffersMdnsAddressesFirst) {
  const Multiaddr m1 = addr("/ip4/10.0.0.5/tcp/4001"), m2 = addr("/ip4/127.0.0.1/tcp/4001"),
                  r1 = addr("/ip4/192.168.1.20/tcp/4001");
  EXPECT_EQ(dial_by_id_candidates({m1, m2}, {r1, m1}), (std::vector<Multiaddr>{m1, m2, r1}));
  EXPECT_EQ(dial_by_id_candidates({}, {r1}), (std::vector<Multiaddr>{r1}));
  EXPECT_TRUE(dial_by_id_candidates({}, {}).empty());
}

struct MdnsNode {
  crypto::keys::SigningKeyPair key = crypto::keys::SigningKeyPair::generate();
  SyncSwarm s;
  explicit MdnsNode(net::MdnsConfig c = silent_mdns()) : s(must(build_swarm(key, std::move(c)))) {}
  SyncBehaviour& b() { return *s.behaviour; }
  const PeerId& id() { return s.swarm->local_peer_id(); }
  Multiaddr listen_loopback() { return must(s.swarm->listen(addr("/ip4/127.0.0.1/tcp/0"))); }
};

TEST(SyncBehaviour, RequestToARegisteredPeerAndALateResponse) {
  MdnsNode a, b;
  const Multiaddr at = b.listen_loopback();
  register_peer_addrs(a.b(), b.id(), {});  // nothing to remember, nothing dialled
  register_peer_addrs(a.b(), b.id(), {at});
  send_sync_request(a.b(), b.id(), request_of(9));
  auto in = next<RequestReceived>(b.b());
  ASSERT_TRUE(in);
  EXPECT_EQ(in->peer, a.id());
  EXPECT_EQ(in->request, request_of(9));
  SyncResponse resp;
  resp.accepted = true;
  EXPECT_FALSE(send_sync_response(b.b(), std::move(in->channel), resp));
  auto back = next<ResponseReceived>(a.b());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->peer, b.id());
  EXPECT_EQ(back->response, resp);

  // The requester goes away before the answer: the response comes back unsent.
  send_sync_request(a.b(), b.id(), request_of(10));
  auto second = next<RequestReceived>(b.b());
  ASSERT_TRUE(second);
  a.s = SyncSwarm();
  const auto end = SteadyClock::now() + 60s;
  while (SteadyClock::now() < end && b.s.swarm->connection_count() > 0) std::this_thread::sleep_for(20ms);
  auto kept = send_sync_response(b.b(), std::move(second->channel), resp);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, resp);
}

// ---- Inside a network namespace ----

bool in_netns() { return std::getenv("QB_NETNS") != nullptr; }

TEST(MdnsNetns, TwoSwarmsFindEachOtherExchangeAndExpire) {
  if (!in_netns()) GTEST_SKIP() << "runs under tests/support/in_netns.sh";
  MdnsNode a(net::MdnsConfig{}), b(net::MdnsConfig{});
  must(start_listening(*a.s.swarm, 0));
  must(start_listening(*b.s.swarm, 0));
  // An answer sent while b was still opening its listeners carries only some of its addresses;
  // the answer to a's next query (every 5 s) brings the rest, and each event names only new ones.
  const auto t0 = SteadyClock::now();
  const auto all = b.s.swarm->listen_addresses();
  std::vector<net::Multiaddr> heard;
  const auto heard_all = [&] {
    return heard.size() == all.size() &&
           std::all_of(all.begin(), all.end(), [&](const auto& x) { return std::find(heard.begin(), heard.end(), x) != heard.end(); });
  };
  while (!heard_all() && SteadyClock::now() - t0 < 60s) {
    auto d = next<PeerDiscovered>(
        a.b(), std::chrono::duration_cast<std::chrono::milliseconds>(60s - (SteadyClock::now() - t0)));
    if (d && d->peer.peer == b.id()) heard.insert(heard.end(), d->peer.addresses.begin(), d->peer.addresses.end());
  }
  ASSERT_TRUE(heard_all()) << "not discovered with all of its addresses within 60 s";

  // No connect first: the request dials the peer at the address mDNS found.
  send_sync_request(a.b(), b.id(), request_of(1));
  auto in = next<RequestReceived>(b.b());
  ASSERT_TRUE(in);
  EXPECT_EQ(in->peer, a.id());
  EXPECT_FALSE(send_sync_response(b.b(), std::move(in->channel), SyncResponse{}));
  auto back = next<ResponseReceived>(a.b());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->peer, b.id());

  // B's last answer lives 15 s and came about one query interval (5 s) before it stops; a loaded
  // machine only spaces the queries further, so the bounds leave it room on both sides while
  // still telling an answer kept for its lifetime from one dropped at once or kept for good.
  const PeerId b_id = b.id();
  const auto stopped = SteadyClock::now();
  b.s = SyncSwarm();
  std::optional<PeerExpired> gone;
  while (!gone && SteadyClock::now() - stopped < 60s) {
    auto e = next<PeerExpired>(a.b(), 60s);
    if (e && e->peer == b_id) gone = e;
  }
  ASSERT_TRUE(gone);
  const auto after = SteadyClock::now() - stopped;
  EXPECT_GE(after, 5s);
  EXPECT_LE(after, 45s);
}

// A peer of our own making: raw packets to the group, as a misbehaving or crowded network sends.
void send_to_group(const std::vector<std::uint8_t>& packet) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5353);
  to.sin_addr.s_addr = inet_addr("224.0.0.251");
  ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
}

// A listener of the group on lo, as any host on the link; -1 when that fails.
int group_listener() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(5353);
  ip_mreqn req{};
  req.imr_multiaddr.s_addr = inet_addr("224.0.0.251");
  req.imr_ifindex = static_cast<int>(if_nametoindex("lo"));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(MdnsNetns, SurvivesBadPacketsAndKeepsSixteenAddressesPerPeer) {
  if (!in_netns()) GTEST_SKIP() << "runs under tests/support/in_netns.sh";
  MdnsNode a(net::MdnsConfig{});
  const PeerId x = peer_of_seed(7);
  std::vector<Multiaddr> many;
  for (int i = 1; i <= 20; ++i) many.push_back(must(Multiaddr::parse("/ip4/10.1.0." + std::to_string(i) + "/tcp/4001")));
  auto resp = net::peer_response("zyxwvutsrqponmlkjihgfedcbazyxwvu", x, many, 120s);
  // The TXT records in the answers, as js puts them.
  for (auto& r : resp.additionals) resp.answers.push_back(r);
  resp.additionals.clear();
  // The service joins the group on its own thread: a packet sent before that is lost, as on a
  // real network, so the loop and the announcement go out again until one is heard (bounded).
  const auto t0 = SteadyClock::now();
  std::optional<PeerDiscovered> d;
  while (!d && SteadyClock::now() - t0 < 60s) {
    send_to_group({0, 0, 0x84, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 12, 0, 1});  // a pointer loop
    send_to_group(net::dns::encode(resp));
    auto e = next<PeerDiscovered>(a.b(), 500ms);
    if (e && e->peer.peer == x) d = e;
  }
  ASSERT_TRUE(d);
  EXPECT_EQ(d->peer.addresses, std::vector<Multiaddr>(many.begin(), many.begin() + 16));
  EXPECT_EQ(a.b().mdns().addresses_of(x).size(), 16u);
}


// A flood of peers, each announced once with a TTL that never runs out, fills the table; a real
// peer that starts afterwards is still found at the next query or the one after.
TEST(MdnsNetns, AFloodOfPeersStillLetsARealOneBeFound) {
  if (!in_netns()) GTEST_SKIP() << "runs under tests/support/in_netns.sh";
  MdnsNode a(net::MdnsConfig{});
  const auto where = std::vector<Multiaddr>{addr("/ip4/10.9.0.1/tcp/4001")};
  std::size_t fakes = 0;
  // The group's socket drops what it cannot buffer: rounds of a thousand, until the fakes heard
  // fill the table (10,000 at most).
  for (int round = 0; round < 10 && fakes < net::kMdnsMaxPeers; ++round) {
    for (int i = 0; i < 1000; ++i) {
      const auto fake = net::peer_id_of(crypto::keys::SigningKeyPair::generate());
      send_to_group(net::dns::encode(net::peer_response("fake", fake, where, std::chrono::seconds(0xffffffffu))));
    }
    while (auto d = next<PeerDiscovered>(a.b(), 300ms)) fakes++;
  }
  ASSERT_GE(fakes, net::kMdnsMaxPeers);
  MdnsNode b(net::MdnsConfig{});
  must(start_listening(*b.s.swarm, 0));
  std::optional<PeerDiscovered> found;
  const auto t0 = SteadyClock::now();
  while (!found && SteadyClock::now() - t0 < 60s) {  // a queries every 5 s; a loaded machine is slower
    auto d = next<PeerDiscovered>(a.b(), 60s);
    if (d && d->peer.peer == b.id()) found = d;
  }
  EXPECT_TRUE(found) << "the real peer was never found";
}

// While the reader does not keep up, a flood of peers waits in a bounded queue (the rest stays
// unread, for the socket to drop), and a sync request that came first is served before the flood.
TEST(MdnsNetns, AFloodUnreadWaitsInABoundedQueueAndDelaysNoRequest) {
  if (!in_netns()) GTEST_SKIP() << "runs under tests/support/in_netns.sh";
  MdnsNode a(net::MdnsConfig{}), b;
  const Multiaddr at = a.listen_loopback();
  register_peer_addrs(b.b(), a.id(), {at});
  SyncRequest big = request_of(4);
  big.ops = {std::vector<std::uint8_t>(4096, 4)};
  send_sync_request(b.b(), a.id(), big);
  // Its body's room is taken as it is read and kept until an answer: once taken, the request is
  // read or nearly so, and waits in the swarm's queue well before the flood below is queued.
  const auto read_by = SteadyClock::now() + 60s;
  while (a.s.swarm->buffered_body_bytes() < 4096 && SteadyClock::now() < read_by) std::this_thread::sleep_for(10ms);
  ASSERT_GE(a.s.swarm->buffered_body_bytes(), 4096u);

  const auto where = std::vector<Multiaddr>{addr("/ip4/10.9.0.1/tcp/4001")};
  for (int round = 0; round < 8; ++round) {
    for (int i = 0; i < 1000; ++i) {
      const auto fake = net::peer_id_of(crypto::keys::SigningKeyPair::generate());
      send_to_group(net::dns::encode(net::peer_response("fake", fake, where, std::chrono::seconds(120))));
    }
    std::this_thread::sleep_for(50ms);  // the thread reads what the socket holds
  }
  // The queue stops growing once what could be read is read.
  std::size_t queued = a.b().mdns().queued_events();
  for (const auto settle = SteadyClock::now() + 30s; SteadyClock::now() < settle;) {
    std::this_thread::sleep_for(300ms);
    const std::size_t now = a.b().mdns().queued_events();
    if (now == queued) break;
    queued = now;
  }
  EXPECT_GE(queued, 100u);
  EXPECT_LE(queued, net::kMdnsMaxQueuedEvents);

  // The swarm's own reports of the connection come first; the flood's may not.
  std::size_t flood_before = 0;
  std::optional<RequestReceived> served;
  for (std::size_t i = 0; !served && i < queued + 100; ++i) {
    auto e = a.b().next_event(5s);
    ASSERT_TRUE(e);
    const bool from_mdns = std::holds_alternative<net::MdnsDiscovered>(*e) || std::holds_alternative<net::MdnsExpired>(*e);
    for (auto& p : map_swarm_event(std::move(*e)))
      if (auto* r = std::get_if<RequestReceived>(&p)) served = std::move(*r);
    flood_before += from_mdns;
  }
  ASSERT_TRUE(served);
  EXPECT_EQ(served->request, big);
  EXPECT_LT(flood_before, 20u) << "the request waited behind the flood";
}

// A record's TTL is believed up to a bound only, whatever was sent.
TEST(MdnsNetns, ATtlPastTheBoundExpiresAtTheBound) {
  if (!in_netns()) GTEST_SKIP() << "runs under tests/support/in_netns.sh";
  net::MdnsConfig cfg;
  cfg.max_record_ttl = 1s;
  MdnsNode a(cfg);
  const PeerId x = peer_of_seed(9);
  const auto resp = net::peer_response("forever", x, {addr("/ip4/10.9.0.2/tcp/4001")}, std::chrono::seconds(0xffffffffu));
  std::optional<PeerDiscovered> d;
  for (int i = 0; i < 120 && !d; ++i) {  // sent again until the service has joined the group
    send_to_group(net::dns::encode(resp));
    auto e = next<PeerDiscovered>(a.b(), 500ms);
    if (e && e->peer.peer == x) d = e;
  }
  ASSERT_TRUE(d);
  std::optional<PeerExpired> gone;
  while (!gone) {
    auto e = next<PeerExpired>(a.b(), 20s);
    if (!e) break;
    if (e->peer == x) gone = e;
  }
  EXPECT_TRUE(gone) << "a record sent with TTL 2^32-1 never expired";
}

// On a link other than the loopback one, our loopback addresses are not announced and a peer's
// are not taken: there they would name the reader's own host. The namespace's lo stands in for
// such a link by the address the service is given for it.
TEST(MdnsNetns, OnALanLinkNoLoopbackAddressIsToldOrTaken) {
  if (!in_netns()) GTEST_SKIP() << "runs under tests/support/in_netns.sh";
  ASSERT_EQ(std::system("ip addr replace 10.9.0.1/32 dev lo"), 0);
  net::MdnsConfig cfg;
  cfg.interfaces = [] { return std::vector<net::Ipv4Interface>{{if_nametoindex("lo"), {10, 9, 0, 1}}}; };
  MdnsNode a(cfg);
  must(start_listening(*a.s.swarm, 0));
  const int fd = group_listener();
  ASSERT_GE(fd, 0);
  timeval tv{0, 500'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const PeerId listener = peer_of_seed(4);
  std::vector<Multiaddr> told;
  const auto lan = [](const Multiaddr& m) { return m.to_string().starts_with("/ip4/10.9.0.1/"); };
  const auto t0 = SteadyClock::now();
  while (std::none_of(told.begin(), told.end(), lan) && SteadyClock::now() - t0 < 60s) {
    send_to_group(net::dns::encode(net::peer_query()));
    std::vector<std::uint8_t> buf(9000);
    for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) {
      auto m = net::dns::parse({buf.data(), static_cast<std::size_t>(n)});
      if (!m) continue;
      for (const auto& f : net::read_announcements(*m, listener))
        if (f.peer == a.id()) told.push_back(f.address);
    }
  }
  ::close(fd);
  EXPECT_TRUE(std::any_of(told.begin(), told.end(), lan)) << "no answer carried the LAN address";
  for (const auto& m : told) EXPECT_FALSE(net::is_loopback_address(m)) << m.to_string();

  const PeerId x = peer_of_seed(10);
  const auto resp = net::peer_response(
      "spoof", x, {addr("/ip4/127.0.0.1/tcp/4001"), addr("/ip6/::1/tcp/4001"), addr("/ip4/10.9.0.2/tcp/4001")}, 120s);
  std::optional<PeerDiscovered> d;
  for (int i = 0; i < 120 && !d; ++i) {
    send_to_group(net::dns::encode(resp));
    auto e = next<PeerDiscovered>(a.b(), 500ms);
    if (e && e->peer.peer == x) d = e;
  }
  ASSERT_TRUE(d);
  EXPECT_EQ(d->peer.addresses, std::vector<Multiaddr>{addr("/ip4/10.9.0.2/tcp/4001")});
  EXPECT_EQ(a.b().mdns().addresses_of(x), std::vector<Multiaddr>{addr("/ip4/10.9.0.2/tcp/4001")});
}

// Queries arriving faster than the answer spacing get one answer per spacing, not one each.
TEST(MdnsNetns, AnswersKeepTheirSpacingUnderAStormOfQueries) {
  if (!in_netns()) GTEST_SKIP() << "runs under tests/support/in_netns.sh";
  MdnsNode a(net::MdnsConfig{});
  must(start_listening(*a.s.swarm, 0));
  const int fd = group_listener();
  ASSERT_GE(fd, 0);
  const auto query = net::dns::encode(net::peer_query());
  const PeerId listener = peer_of_seed(3);
  int answers = 0;
  const auto count_answers = [&](int flags) {
    std::vector<std::uint8_t> buf(9000);
    for (;;) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), flags);
      if (n <= 0) return;
      auto m = net::dns::parse({buf.data(), static_cast<std::size_t>(n)});
      if (!m) continue;
      const auto found = net::read_announcements(*m, listener);
      if (std::any_of(found.begin(), found.end(), [&](const auto& f) { return f.peer == a.id(); })) answers++;
    }
  };
  // 40 queries 50 ms apart, then what is still owed.
  const auto t0 = SteadyClock::now();
  for (int i = 0; i < 40; ++i) {
    send_to_group(query);
    count_answers(MSG_DONTWAIT);
    std::this_thread::sleep_for(50ms);
  }
  timeval tv{1, 500'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  count_answers(0);
  // One at most per second and the first at once, over however long a loaded machine took.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - t0).count();
  ::close(fd);
  EXPECT_GE(answers, 1);
  EXPECT_LE(answers, 3 + seconds);
}

}  // namespace
}  // namespace vault_core::sync
