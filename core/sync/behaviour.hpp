#pragma once
// The P2P sync swarm: mDNS discovery plus request-response on "/quillborn/sync/3.0.0", the events
// it reports to the sync daemon, and the operations the daemon drives it with (listening and
// dialling are in transport.hpp).
//
// Events name only the peer that the connection authenticated; a message's own device id is
// never taken as its sender.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/crypto/keys.hpp"
#include "core/error.hpp"
#include "core/net/mdns.hpp"
#include "core/net/swarm.hpp"
#include "core/sync/transport.hpp"

namespace vault_core::sync {

struct DiscoveredPeer {
  net::PeerId peer;
  std::vector<net::Multiaddr> addresses;  // in report order
  bool operator==(const DiscoveredPeer&) const = default;
};

struct PeerDiscovered {
  DiscoveredPeer peer;
};
struct PeerExpired {
  net::PeerId peer;
};
struct RequestReceived {
  net::PeerId peer;
  SyncRequest request;
  net::ResponseChannel channel;  // one use: moved into send_sync_response
};
struct ResponseReceived {
  net::PeerId peer;
  SyncResponse response;
};
struct RequestFailed {
  net::PeerId peer;
  std::string error;
};
using P2pEvent = std::variant<PeerDiscovered, PeerExpired, RequestReceived, ResponseReceived, RequestFailed>;

// One event of the sync swarm: the mDNS member's, or the swarm's own (which carries the
// request-response member's).
using SyncSwarmEvent = std::variant<net::MdnsDiscovered, net::MdnsExpired, net::SwarmEvent>;

// Discovery: one PeerDiscovered per distinct peer, its addresses in report order. Expiry: one
// PeerExpired per pair. A request that does not decode gives nothing (its channel is dropped, so
// the requester sees the stream reset); a response that does not decode is RequestFailed
// "IO error on outbound stream: {decoder's text}". Inbound failures, sent responses and the
// swarm's connection and listen events give nothing.
std::vector<P2pEvent> map_swarm_event(SyncSwarmEvent event);

// Addresses offered when a peer is dialled by id: mDNS's in discovery order, then the registered
// ones, each once.
std::vector<net::Multiaddr> dial_by_id_candidates(const std::vector<net::Multiaddr>& from_mdns,
                                                  const std::vector<net::Multiaddr>& registered);

// The mDNS member and the request-response member (inside the swarm), polled in that order, except
// that an mDNS event gives the swarm the next turn.
class SyncBehaviour {
 public:
  SyncBehaviour(net::Swarm& swarm, std::unique_ptr<net::Mdns> mdns) : swarm_(swarm), mdns_(std::move(mdns)) {}
  net::Swarm& swarm() { return swarm_; }
  net::Mdns& mdns() { return *mdns_; }
  // mDNS events first, the swarm's after each one; waits up to `timeout` for either member.
  std::optional<SyncSwarmEvent> next_event(std::chrono::milliseconds timeout);

 private:
  net::Swarm& swarm_;
  std::unique_ptr<net::Mdns> mdns_;
  bool mdns_last_ = false;  // the last event came from mDNS
};

struct SyncSwarm {
  std::unique_ptr<net::Swarm> swarm;  // outlives the behaviour, which refers to it
  std::unique_ptr<SyncBehaviour> behaviour;

  SyncSwarm() = default;
  SyncSwarm(SyncSwarm&&) = default;
  SyncSwarm& operator=(SyncSwarm&& o) noexcept {
    behaviour.reset();  // mDNS asks the swarm for its addresses until it stops
    swarm = std::move(o.swarm);
    behaviour = std::move(o.behaviour);
    return *this;
  }
  ~SyncSwarm() { behaviour.reset(); }
};

// TCP and WebSocket with Noise and Yamux, /dns names resolved when dialling, 60 s requests, 100
// streams per connection, 30 s idle connections, and mDNS with a 15 s TTL, a 5 s query and IPv4
// only. QUIC v1 addresses are refused by this build. Fails when mDNS cannot start; then no swarm
// is left running.
Result<SyncSwarm> build_swarm(const crypto::keys::SigningKeyPair& identity, net::MdnsConfig mdns = {});

// Each address in order is remembered for requests to `peer`; nothing is dialled.
void register_peer_addrs(SyncBehaviour& behaviour, const net::PeerId& peer, const std::vector<net::Multiaddr>& addresses);
// Dials the peer by id first when no connection is open. The outcome comes later as
// ResponseReceived or RequestFailed.
net::RequestId send_sync_request(SyncBehaviour& behaviour, const net::PeerId& peer, const SyncRequest& request);
// Gives the response back unchanged when the requester's stream is gone.
std::optional<SyncResponse> send_sync_response(SyncBehaviour& behaviour, net::ResponseChannel channel, SyncResponse response);

}  // namespace vault_core::sync
