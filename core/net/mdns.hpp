#pragma once
// Peer discovery by multicast DNS, IPv4 only: a PTR query for "_p2p._udp.local" on 224.0.0.251:5353
// at start and every query interval on every IPv4 interface the source gives; every such query
// (our own included) is answered with a PTR to a random peer name and one TXT
// "dnsaddr=<addr>/p2p/<id>" per listen address, at most once per answer spacing on each
// interface (a query inside it is answered once it has passed). TXT records of other peers, from
// answers or additionals, are kept until their TTL, clamped to max_record_ttl, runs out; a full
// table gives the peer (or address) heard least recently to a newcomer, reported as expired. The service runs its own thread; events
// queue until next_event takes them.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/net/dns.hpp"
#include "core/net/limits.hpp"
#include "core/net/multiaddr.hpp"
#include "core/net/peer_id.hpp"

namespace vault_core::net {

using namespace std::chrono_literals;

inline constexpr std::string_view kMdnsService = "_p2p._udp.local";

struct Ipv4Interface {
  unsigned index = 0;
  std::array<std::uint8_t, 4> address{};
};
using InterfaceSource = std::function<std::vector<Ipv4Interface>()>;
// Interfaces that are up and multicast-capable, with their IPv4 addresses.
std::vector<Ipv4Interface> system_ipv4_interfaces();

struct MdnsConfig {
  std::chrono::seconds ttl = 15s;                       // of the records we send
  std::chrono::milliseconds query_interval = 5s;
  InterfaceSource interfaces = system_ipv4_interfaces;  // asked again at every query
  std::uint16_t port = 5353;
  std::size_t max_peers = kMdnsMaxPeers;
  std::size_t max_addresses = kMdnsMaxAddresses;
  std::chrono::seconds max_record_ttl = kMdnsMaxRecordTtl;
  std::chrono::milliseconds answer_spacing = kMdnsAnswerSpacing;
};

using PeerAddress = std::pair<PeerId, Multiaddr>;  // the address without its /p2p part
struct MdnsDiscovered {
  std::vector<PeerAddress> peers;
};
struct MdnsExpired {
  std::vector<PeerAddress> peers;
};
using MdnsEvent = std::variant<MdnsDiscovered, MdnsExpired>;

// What one response packet tells: the (peer, address, ttl) triples of its dnsaddr TXT records,
// in packet order (answers, then additionals). Records of `self` and bad addresses are skipped.
struct MdnsAnnouncement {
  PeerId peer;
  Multiaddr address;
  std::chrono::seconds ttl;
};
std::vector<MdnsAnnouncement> read_announcements(const dns::Message& response, const PeerId& self);
// Whether the address starts with this host's loopback (127.0.0.0/8 or ::1). On a link that is not
// the loopback one, such addresses are neither announced nor taken from answers.
bool is_loopback_address(const Multiaddr& address);
// Whether the message asks for the peers of the service.
bool is_peer_query(const dns::Message& m);
dns::Message peer_query();
// The answer to a query: one PTR, one TXT per address (each with our /p2p part appended).
dns::Message peer_response(const std::string& peer_name, const PeerId& self,
                           const std::vector<Multiaddr>& addresses, std::chrono::seconds ttl);

class Mdns {
 public:
  using ListenAddresses = std::function<std::vector<Multiaddr>()>;
  // Fails when the socket cannot be opened or bound.
  static Result<std::unique_ptr<Mdns>> start(PeerId self, MdnsConfig config, ListenAddresses listen_addresses);
  ~Mdns();
  Mdns(const Mdns&) = delete;
  Mdns& operator=(const Mdns&) = delete;

  std::optional<MdnsEvent> next_event(std::chrono::milliseconds timeout);
  // Reports waiting for next_event (at most kMdnsMaxQueuedEvents).
  std::size_t queued_events() const;
  // The addresses found for `peer`, in the order they were discovered.
  std::vector<Multiaddr> addresses_of(const PeerId& peer) const;
  const std::string& peer_name() const;

  struct State;

 private:
  explicit Mdns(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace vault_core::net
