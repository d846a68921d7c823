#pragma once
// A libp2p node over TCP and WebSocket (multistream-select, Noise, Yamux) and QUIC v1 (TLS and
// QUIC's own streams, multistream-select on each) with one request-response protocol.
// The swarm runs its own thread with one event loop; every method here may be called from any
// other thread (never from inside the loop). Events queue up until next_event takes them.
// Request and response bodies are opaque bytes framed by length (core/net/frame.hpp); the record
// codecs above this layer decode them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/crypto/keys.hpp"
#include "core/error.hpp"
#include "core/net/frame.hpp"
#include "core/net/limits.hpp"
#include "core/net/multiaddr.hpp"
#include "core/net/peer_id.hpp"

namespace vault_core::net {

using namespace std::chrono_literals;

// A dial (connect, Noise and Yamux) gives up after this long; so does an inbound upgrade.
inline constexpr std::chrono::milliseconds kDialTimeout = 10s;
inline constexpr std::chrono::milliseconds kInboundUpgradeTimeout = 10s;
inline constexpr int kListenBacklog = 1024;

struct RequestResponseConfig {
  std::string protocol;
  std::uint32_t frame_limit = kSyncFrameLimit;  // bodies read (and, with check_on_write, written)
  bool check_on_write = false;
  std::chrono::milliseconds request_timeout = 60s;
  std::size_t max_streams = kMaxStreamsPerConnection;  // streams the peer opens; our exchanges wait
};

struct SwarmConfig {
  RequestResponseConfig request_response;
  std::chrono::milliseconds idle_timeout = 30s;  // a connection without streams is closed after it
  // Inbound streams of this protocol are handed out raw (InboundRawStream), for tools and tests.
  std::string raw_protocol;
  std::chrono::milliseconds dial_timeout = kDialTimeout;
  std::chrono::milliseconds inbound_upgrade_timeout = kInboundUpgradeTimeout;
  SwarmLimits limits;  // core/net/limits.hpp
  // Test hook: both Noise counters of every connection start here, so a test reaches the nonce
  // limit on a live connection. Both ends must use the same value.
  std::uint64_t noise_nonce_start = 0;
};

inline constexpr std::string_view kSyncProtocol = "/quillborn/sync/3.0.0";
inline constexpr std::string_view kPairProtocol = "/quillborn/pair/2.0.0";
SwarmConfig sync_swarm_config();  // 60 s requests, 100 streams, 30 s idle
SwarmConfig pair_swarm_config();  // 30 s requests, 100 streams, 60 s idle, limit checked on write

// The failure texts of an outbound request.
inline constexpr std::string_view kDialFailure = "Failed to dial the requested peer";
inline constexpr std::string_view kTimeout = "Timeout while waiting for a response";
inline constexpr std::string_view kConnectionClosed = "Connection was closed before a response was received";
inline constexpr std::string_view kUnsupportedProtocols = "The remote supports none of the requested protocols";
inline constexpr std::string_view kIoFailurePrefix = "IO error on outbound stream: ";

using RequestId = std::uint64_t;
struct ChannelState;
struct RawStreamState;

// The one way back to the peer that sent a request. Dropping it unused resets the stream.
class ResponseChannel {
 public:
  explicit ResponseChannel(std::shared_ptr<ChannelState> s);
  ResponseChannel(ResponseChannel&&) noexcept;
  ResponseChannel& operator=(ResponseChannel&&) noexcept;
  ~ResponseChannel();

 private:
  friend class Swarm;
  std::shared_ptr<ChannelState> s_;
};

// A negotiated stream driven by blocking calls from outside the loop.
class RawStream {
 public:
  explicit RawStream(std::shared_ptr<RawStreamState> s);
  RawStream(RawStream&&) noexcept;
  RawStream& operator=(RawStream&&) noexcept;
  ~RawStream();  // resets the stream unless both sides closed it

  // Queues the bytes behind the earlier ones and returns; waits only while 1 MiB is still queued
  // (the peer's window being full). A failure ("stream reset", "connection closed") is returned
  // by the calls after it.
  Status write(std::span<const std::uint8_t> bytes);
  // Sends what is queued, then ends our side; a queued write's failure is returned here.
  Status close_write();
  // What has arrived (waiting up to `timeout` for something), empty at the end of the stream.
  // Failures: "stream reset", "connection closed", "timed out".
  Result<std::vector<std::uint8_t>> read_some(std::chrono::milliseconds timeout);
  void reset();

 private:
  std::shared_ptr<RawStreamState> s_;
};

struct NewListenAddr {
  Multiaddr address;
};
struct ConnectionEstablished {
  PeerId peer;
  Multiaddr remote;
  bool outbound;
};
struct ConnectionClosed {
  PeerId peer;
};
struct OutgoingConnectionError {
  std::optional<PeerId> peer;
  std::string error;
};
struct IncomingConnectionError {
  std::string error;
};
struct RequestReceived {
  PeerId peer;
  std::vector<std::uint8_t> request;
  ResponseChannel channel;
};
struct ResponseReceived {
  PeerId peer;
  RequestId id;
  std::vector<std::uint8_t> response;
};
struct RequestFailed {
  PeerId peer;
  RequestId id;
  std::string error;  // one of the texts above
};
struct InboundFailure {
  PeerId peer;
  std::string error;
};
struct ResponseSent {
  PeerId peer;
};
struct InboundRawStream {
  PeerId peer;
  RawStream stream;
};
using SwarmEvent = std::variant<NewListenAddr, ConnectionEstablished, ConnectionClosed, OutgoingConnectionError,
                                IncomingConnectionError, RequestReceived, ResponseReceived, RequestFailed,
                                InboundFailure, ResponseSent, InboundRawStream>;

class Swarm {
 public:
  // Starts the loop thread. The identity is copied and kept for the swarm's life.
  static std::unique_ptr<Swarm> start(const crypto::keys::SigningKeyPair& identity, SwarmConfig config);
  ~Swarm();  // closes listeners and connections, ends the thread
  Swarm(const Swarm&) = delete;
  Swarm& operator=(const Swarm&) = delete;

  const PeerId& local_peer_id() const;
  // Every bound address announced so far as NewListenAddr, in that order.
  std::vector<Multiaddr> listen_addresses() const;
  // When a peer is dialled by its id (for a request), the addresses `f` gives come first, then
  // the remembered ones. `f` runs on the loop thread and must not call back into the swarm.
  void set_first_dial_addresses(std::function<std::vector<Multiaddr>(const PeerId&)> f);

  // /ip4|ip6/…/tcp/…, with /ws after the port for WebSocket, or /ip4|ip6/…/udp/…/quic-v1; the
  // bound addresses arrive as NewListenAddr (0.0.0.0 and :: one per interface address). Returns
  // the bound address as asked (unspecified host kept).
  Result<Multiaddr> listen(const Multiaddr& address);
  // Starts a dial of /ip4|ip6|dns|dns4|dns6/…/tcp/…, optionally /ws, or /ip4|ip6/…/udp/…/quic-v1;
  // names are resolved off the loop thread. The outcome arrives as ConnectionEstablished or
  // OutgoingConnectionError. Every /p2p component, wherever it sits, must name the same id, which
  // the peer must prove; our own id is refused.
  Status dial(const Multiaddr& address);
  // Remembers an address at which a peer can be dialled for requests (a bounded book: the least
  // recently told peers, and a peer's oldest addresses, give way).
  void add_address(const PeerId& peer, const Multiaddr& address);
  // Sends over an open connection, or dials the peer at its remembered addresses first.
  RequestId send_request(const PeerId& peer, std::vector<std::uint8_t> body);
  // Gives the body back when the requester's stream is gone.
  std::optional<std::vector<std::uint8_t>> send_response(ResponseChannel channel, std::vector<std::uint8_t> body);
  // Opens a stream on an open connection and negotiates `protocol` on it.
  Result<RawStream> open_raw_stream(const PeerId& peer, const std::string& protocol);
  void close_connections(const PeerId& peer);

  std::optional<SwarmEvent> next_event(std::chrono::milliseconds timeout);

  std::size_t connection_count() const;
  // Body bytes held by exchanges being read right now (the budget in use).
  std::size_t buffered_body_bytes() const;
  // What the swarm holds right now, counted on its loop.
  struct Usage {
    std::size_t connections = 0;          // connection objects alive: upgrading, open or closing
    std::size_t inbound_reserved = 0;     // inbound connection slots taken (QUIC handshakes too)
    std::size_t streams = 0;              // streams of every connection
    std::size_t buffered_bytes = 0;       // bytes the connections' and streams' buffers hold
    std::size_t known_peers = 0;          // peers with addresses remembered by add_address
    std::size_t known_addresses = 0;
  };
  Usage usage() const;

  struct Core;

 private:
  explicit Swarm(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

// Transports this build does not carry: their listens and dials are refused with these texts.
inline constexpr std::string_view kSecureWebSocketUnavailable =
    "WebSocket over TLS (/wss) is not available in this build";
std::optional<std::string> unavailable_transport(const Multiaddr& address);

// Listen addresses for an unspecified host: one per interface address of that family.
std::vector<Multiaddr> expand_unspecified(const Multiaddr& bound);

}  // namespace vault_core::net
