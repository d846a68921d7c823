#pragma once
// The swarm's resource limits in one table: each scope (the whole swarm, inbound connections, a
// remote address, a connection, a stream) with its counts and bytes. What a peer asks for is
// reserved in its scope when it is created, before memory is spent on it, and a refused
// reservation fails that peer's connection or exchange alone, at once: nothing waits for room.
// (Our own requests past the stream limit wait for a free stream of their connection.)
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "core/net/frame.hpp"

namespace vault_core::net {

// Bodies of requests and answers being read, all connections together.
inline constexpr std::size_t kBodyBudget = 2 * std::size_t{kPairFrameLimit};
// Part of the budget that peers' requests can never take: our own answers always find room.
inline constexpr std::size_t kAnswerBodyReserve = kSyncFrameLimit;
// What the bodies being read on one connection may hold at once, in each direction (the peer's
// requests; answers to ours): one full body of either protocol, so one peer never holds the room
// of another.
inline constexpr std::size_t kConnectionBodyShare = kPairFrameLimit;
// Streams the peer may have open on one connection (a stream counts from its opening frame).
inline constexpr std::size_t kMaxStreamsPerConnection = 100;
// Streams a QUIC peer may have open at once, as QUIC itself counts them: room above the
// stream limit for streams whose close is still on its way.
inline constexpr std::uint64_t kQuicMaxStreams = 256;
// Protocols a listener hears on one stream or connection before giving up.
inline constexpr int kMaxProposals = 16;
// A Yamux stream's receive window grows up to this while it is read as fast as it arrives; what
// the streams of one connection hold above their initial windows together is bounded by
// kConnectionWindowExtra, so readers that stop on many streams at once hold little.
inline constexpr std::uint32_t kMaxStreamWindow = 16 * 1024 * 1024;
inline constexpr std::size_t kConnectionWindowExtra = 16 * 1024 * 1024;
// Our own frames queued on a connection beyond what its writers may queue (answers to the peer's
// pings and stream opens): past this the connection stops reading until the queue drains.
inline constexpr std::size_t kAnswerBacklog = 1024 * 1024;
// Inbound connections, from the first packet or accept until they are gone: all together, and
// from one remote address.
inline constexpr std::size_t kMaxInboundConnections = 256;
inline constexpr std::size_t kMaxInboundConnectionsPerAddress = 16;
// The address book that add_address fills (from discovery, among others): peers, and addresses
// per peer, least recently told forgotten first.
inline constexpr std::size_t kMaxKnownPeers = 1024;
inline constexpr std::size_t kMaxKnownAddressesPerPeer = 16;
// Addresses tried for one dial by peer id (mDNS's and the remembered ones).
inline constexpr std::size_t kMaxDialCandidates = 32;

struct SwarmLimits {
  std::size_t body_budget = kBodyBudget;
  std::size_t answer_body_reserve = kAnswerBodyReserve;
  std::size_t connection_body_share = kConnectionBodyShare;
  std::size_t inbound_connections = kMaxInboundConnections;
  std::size_t inbound_connections_per_address = kMaxInboundConnectionsPerAddress;
  std::size_t known_peers = kMaxKnownPeers;
  std::size_t known_addresses_per_peer = kMaxKnownAddressesPerPeer;
};

// mDNS: peers and addresses per peer kept (the stalest give way to newcomers), the longest a
// record is believed whatever TTL it was sent with, and the least time between two of our
// answers on one interface.
inline constexpr std::size_t kMdnsMaxPeers = 256;
inline constexpr std::size_t kMdnsMaxAddresses = 16;
inline constexpr std::chrono::seconds kMdnsMaxRecordTtl{120};
inline constexpr std::chrono::milliseconds kMdnsAnswerSpacing{1000};
// Reports waiting for the reader: past this the socket is left unread (and drops what it cannot
// hold) until the reader catches up.
inline constexpr std::size_t kMdnsMaxQueuedEvents = 4 * kMdnsMaxPeers;

// The text of an exchange refused because its connection's share, or the swarm's budget, is spent.
inline constexpr const char* kBodyBudgetSpent = "body budget spent";
// The text of an exchange whose peer sent more after its one request.
inline constexpr const char* kBytesAfterRequest = "bytes after the request";

}  // namespace vault_core::net
