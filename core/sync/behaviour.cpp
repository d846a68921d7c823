/*
 * Joins mDNS discovery and the request-response swarm into one stream of events, and translates
 * these into the smaller set that the sync daemon handles. build_swarm starts both members and
 * wires each to the other's addresses; SyncBehaviour::next_event then polls them in turn, and
 * map_swarm_event turns one raw event into zero or more P2pEvents. Outgoing requests and responses
 * are encoded here and passed to the swarm.
 */
#include "core/sync/behaviour.hpp"

#include <algorithm>
#include <map>
#include <thread>

namespace vault_core::sync {

namespace {

// Merges several lambdas into one visitor by inheriting their call operators; std::visit then
// picks the handler by the type of the alternative.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// The generic handler at the end takes the alternatives that no other lambda names, because an
// exact non-template match wins over it. A new kind of swarm event is therefore dropped silently
// until it gets a handler here.
std::vector<P2pEvent> from_swarm(net::SwarmEvent e) {
  std::vector<P2pEvent> out;
  std::visit(Overload{
                 [&](net::RequestReceived& r) {
                   auto req = decode_sync_request(r.request);
                   if (req) out.push_back(RequestReceived{r.peer, std::move(*req), std::move(r.channel)});
                 },
                 [&](net::ResponseReceived& r) {
                   auto resp = decode_sync_response(r.response);
                   if (resp)
                     out.push_back(ResponseReceived{r.peer, std::move(*resp)});
                   else
                     out.push_back(RequestFailed{r.peer, std::string(net::kIoFailurePrefix) + resp.error().message});
                 },
                 [&](net::RequestFailed& r) { out.push_back(RequestFailed{r.peer, std::move(r.error)}); },
                 [](auto&) {},
             },
             e);
  return out;
}

}  // namespace

// There is no catch-all handler here, so a new alternative in SyncSwarmEvent fails to compile
// until it is handled. The event is taken by value, which lets the handlers move its parts out.
std::vector<P2pEvent> map_swarm_event(SyncSwarmEvent event) {
  std::vector<P2pEvent> out;
  std::visit(Overload{
                 [&](net::MdnsDiscovered& d) {
                   std::vector<DiscoveredPeer> peers;
                   for (auto& pair : d.peers) {
                     const net::PeerId& peer = pair.first;
                     // A linear search keeps the peers in the order first seen, which a map would
                     // not. The pairs (A, a1), (B, b1), (A, a2) become A with a1 and a2, then B
                     // with b1.
                     auto it = std::find_if(peers.begin(), peers.end(), [&](const DiscoveredPeer& p) { return p.peer == peer; });
                     if (it == peers.end()) {
                       peers.push_back({peer, {}});
                       it = peers.end() - 1;
                     }
                     it->addresses.push_back(std::move(pair.second));
                   }
                   for (auto& p : peers) out.push_back(PeerDiscovered{std::move(p)});
                 },
                 [&](net::MdnsExpired& x) {
                   for (auto& pair : x.peers) out.push_back(PeerExpired{pair.first});
                 },
                 [&](net::SwarmEvent& s) { out = from_swarm(std::move(s)); },
             },
             event);
  return out;
}

std::vector<net::Multiaddr> dial_by_id_candidates(const std::vector<net::Multiaddr>& from_mdns,
                                                  const std::vector<net::Multiaddr>& registered) {
  std::vector<net::Multiaddr> out;
  // The mDNS list goes first, so an address found in both lists keeps its earlier place. From {x,
  // y} and {y, z} comes x, y, z.
  for (const auto* list : {&from_mdns, &registered})
    for (const auto& a : *list)
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  return out;
}

std::optional<SyncSwarmEvent> SyncBehaviour::next_event(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  constexpr auto kSlice = std::chrono::milliseconds(10);
  // Polls without waiting and moves the event into the wider variant. It also sets mdns_last_,
  // which gives the swarm the next turn.
  auto from_mdns = [&]() -> std::optional<SyncSwarmEvent> {
    auto m = mdns_->next_event(std::chrono::milliseconds(0));
    if (!m) return std::nullopt;
    mdns_last_ = true;
    if (auto* d = std::get_if<net::MdnsDiscovered>(&*m)) return SyncSwarmEvent(std::move(*d));
    return SyncSwarmEvent(std::get<net::MdnsExpired>(std::move(*m)));
  };
  for (;;) {
    // Discovery and the swarm take turns, so a burst of either never holds the other back.
    if (mdns_last_) {
      // The flag is cleared before the poll, so the swarm gets one turn and discovery is asked
      // first again, whether or not the swarm had an event.
      mdns_last_ = false;
      if (auto s = swarm_.next_event(std::chrono::milliseconds(0))) return SyncSwarmEvent(std::move(*s));
    }
    if (auto m = from_mdns()) return m;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Only the swarm is waited on, and for at most 10 ms at a time, so that an mDNS event is
    // noticed soon. A timeout of 25 ms waits about 10, 10 and 5 ms; the clamp turns a deadline
    // already passed into a plain poll.
    if (auto s = swarm_.next_event(std::clamp(left, std::chrono::milliseconds(0), kSlice)))
      return SyncSwarmEvent(std::move(*s));
    // Tested after both members were polled, so a timeout of 0 still looks at each of them once.
    if (Clock::now() >= deadline) return std::nullopt;
  }
}

Result<SyncSwarm> build_swarm(const crypto::keys::SigningKeyPair& identity, net::MdnsConfig mdns_config) {
  SyncSwarm out;
  out.swarm = net::Swarm::start(identity, net::sync_swarm_config());
  // The raw pointers captured below stay good when the owners are moved, since moving a unique_ptr
  // leaves the object where it is.
  net::Swarm* swarm = out.swarm.get();
  auto mdns = net::Mdns::start(swarm->local_peer_id(), std::move(mdns_config), [swarm] { return swarm->listen_addresses(); });
  // Returning here destroys `out` and with it the swarm already started.
  if (!mdns) return std::move(mdns).error();
  net::Mdns* m = mdns->get();
  // The swarm's own remembered addresses follow these.
  swarm->set_first_dial_addresses([m](const net::PeerId& peer) { return m->addresses_of(peer); });
  out.behaviour = std::make_unique<SyncBehaviour>(*swarm, std::move(*mdns));
  return out;
}

void register_peer_addrs(SyncBehaviour& behaviour, const net::PeerId& peer, const std::vector<net::Multiaddr>& addresses) {
  for (const auto& a : addresses) behaviour.swarm().add_address(peer, a);
}

net::RequestId send_sync_request(SyncBehaviour& behaviour, const net::PeerId& peer, const SyncRequest& request) {
  return behaviour.swarm().send_request(peer, encode_sync_request(request));
}

std::optional<SyncResponse> send_sync_response(SyncBehaviour& behaviour, net::ResponseChannel channel, SyncResponse response) {
  // The channel is used up by the move whatever the outcome, while the response is only encoded
  // and so can still be returned.
  if (!behaviour.swarm().send_response(std::move(channel), encode_sync_response(response))) return std::nullopt;
  return response;
}

}  // namespace vault_core::sync
