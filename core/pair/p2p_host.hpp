#pragma once
// The direct pairing node (namespace vault_core::pair): the swarm both sides build, the address
// rules, the mapping of request frames onto the host's session store, and P2pPairHost, which
// serves one store from a thread of its own ("pair-p2p-host").
//
// P2pPairHost::start errors (serialization kind): "pair p2p host thread: {}", "pair p2p build
// swarm: {}", "pair p2p listen: {}", "pair p2p host ready: {}". Diagnostics go to standard error
// with the prefix "[P2P host] ".
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/net/multiaddr.hpp"
#include "core/net/peer_id.hpp"
#include "core/pair/machine.hpp"
#include "core/pair/p2p.hpp"

namespace vault_core::net {
class Swarm;
}

namespace vault_core::pair {

using Ipv4 = std::array<std::uint8_t, 4>;

// TCP, Noise, Yamux and the pairing protocol only; a fresh identity every time.
Result<std::unique_ptr<net::Swarm>> build_pair_swarm();

// The address preferred on a local network among `addresses` (in the system's order): no
// loopback or link-local; 192.168/16 before 10/8 before 172.16/12 before the rest; ties keep
// their order. 127.0.0.1 when none is left.
Ipv4 choose_lan_ipv4(const std::vector<Ipv4>& addresses);
// The same over this machine's interfaces that are up; 127.0.0.1 when they cannot be listed.
Ipv4 lan_ipv4();
// "/ip4/{lan}/tcp/{port}" with the first TCP port of `listen`; `listen` itself without one.
net::Multiaddr to_advertise_addr(const net::Multiaddr& listen, const Ipv4& lan);
// `address` ending in /p2p/{peer}, unless one of its components already names that peer.
net::Multiaddr with_peer_id(const net::Multiaddr& address, const net::PeerId& peer);

// The response to one frame from the network. The host's own operations (create_session,
// poll_client_auth, upload_bundle) are answered "unauthorized": only P2pHostLocal may call them,
// so no peer on the network can fill or read the store. Never fails.
p2p::PairFrameResponse handle_frame(PairSessionMachine& store, p2p::PairFrame frame);

struct HostShared;

class P2pPairHost {
 public:
  // Blocks until the thread listens and has reported its address, or has failed.
  static Result<std::unique_ptr<P2pPairHost>> start(std::shared_ptr<PairSessionMachine> store);
  ~P2pPairHost();  // shutdown()
  P2pPairHost(const P2pPairHost&) = delete;
  P2pPairHost& operator=(const P2pPairHost&) = delete;

  // Ends the host loop and waits for its thread; a second call returns at once. Never from the
  // host thread itself.
  void shutdown();

  const net::PeerId& peer_id() const { return peer_id_; }
  // LAN address and listening port, without the peer id.
  const net::Multiaddr& address() const { return address_; }

 private:
  P2pPairHost(std::shared_ptr<HostShared> shared, std::thread thread, net::PeerId peer, net::Multiaddr address);
  std::shared_ptr<HostShared> shared_;
  std::thread thread_;
  net::PeerId peer_id_;
  net::Multiaddr address_;
};

}  // namespace vault_core::pair
