#pragma once
// Listening and dialling of the P2P sync swarm: the three listeners of one port and the dial
// candidates of one address (the address itself, then WebSocket, then QUIC v1). A transport the
// swarm lacks refuses its addresses, and these operations carry on with the others.
#include <cstdint>
#include <vector>

#include "core/error.hpp"
#include "core/net/multiaddr.hpp"
#include "core/net/swarm.hpp"

namespace vault_core::sync {

// "/ip4/0.0.0.0/tcp/{port}", "/ip4/0.0.0.0/udp/{port}/quic-v1", "/ip4/0.0.0.0/tcp/{port}/ws".
std::vector<net::Multiaddr> listen_addresses(std::uint16_t port);

// Listens on each of listen_addresses(port); returns those that started, as asked (a port of 0
// stays 0). Fails only when none started: "failed to listen on TCP/QUIC/WebSocket: " and the
// "{address}: {error}" texts joined by "; ".
Result<std::vector<net::Multiaddr>> start_listening(net::Swarm& swarm, std::uint16_t port);

// The address, then "{text}/ws" unless it already names /ws or /wss, then the QUIC v1 twin of a
// /tcp/ address unless it names QUIC; candidates that do not parse are left out. Tests on the
// text are plain substring tests.
std::vector<net::Multiaddr> dial_candidates(const net::Multiaddr& address);

// Starts a dial of the first candidate the swarm accepts. Fails when it refuses all:
// "dial failed across TCP/QUIC/WebSocket candidates: " and the "{candidate}: {error}" texts
// joined by "; ".
Status connect_to_peer(net::Swarm& swarm, const net::Multiaddr& address);

}  // namespace vault_core::sync
