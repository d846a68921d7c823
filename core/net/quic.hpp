#pragma once
// QUIC v1 (ngtcp2 with GnuTLS) for libp2p: ALPN "libp2p", TLS 1.3 only, both sides present the
// libp2p certificate (core/net/tls_cert.hpp) and check the other's in the TLS verify callback.
// Streams are plain byte streams; the caller runs multistream-select on each.
// Asio types: only the swarm's own sources and tests include this header. Everything here runs
// on the io_context's one thread. Namespace vault_core::net::quic.
#include <utility>  // Asio's awaitable header uses std::exchange without it

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/crypto/keys.hpp"
#include "core/error.hpp"
#include "core/net/multiaddr.hpp"
#include "core/net/peer_id.hpp"

namespace vault_core::net::quic {

struct Settings {
  std::chrono::milliseconds handshake_timeout{10'000};
  // QUIC's own idle timeout (no packets at all); keep-alives go out at a third of it.
  std::chrono::milliseconds idle_timeout{30'000};
  std::uint64_t max_streams = 100;                 // streams the peer may open at once
  std::uint64_t stream_window = 4 * 1024 * 1024;   // bytes a stream may have unread
  std::uint64_t connection_window = 16 * 1024 * 1024;
  // A listener asks this before it keeps any state for a new peer's first packet: a token held
  // until the session ends, or null to drop the packet.
  std::function<std::shared_ptr<void>(const boost::asio::ip::udp::endpoint&)> admit;
};

// Our certificate and GnuTLS credentials, made once from the identity and shared by sessions.
class Identity {
 public:
  // Failures (io kind): "tls: cannot make certificate: {}".
  static Result<std::shared_ptr<Identity>> make(const crypto::keys::SigningKeyPair& key);
  ~Identity();
  const PeerId& peer() const { return peer_; }
  void* credentials() const { return cred_; }  // gnutls_certificate_credentials_t

 private:
  Identity() = default;
  PeerId peer_ = PeerId::from_public_key({});
  void* cred_ = nullptr;
};

// What a session tells its owner; called on the loop, never from inside ngtcp2.
class SessionHandler {
 public:
  virtual ~SessionHandler() = default;
  virtual void on_established() = 0;
  virtual void on_stream_open(std::int64_t id) = 0;  // opened by the peer
  virtual void on_stream_data(std::int64_t id, std::span<const std::uint8_t> data, bool fin) = 0;
  virtual void on_stream_reset(std::int64_t id) = 0;  // reset, or asked to stop, by the peer
  virtual void on_writable() = 0;  // queued bytes went out, or send or stream credit grew
  virtual void on_closed(const std::string& why) = 0;   // once; no call follows it
};

class Endpoint;

class Session : public std::enable_shared_from_this<Session> {
 public:
  struct State;
  explicit Session(std::unique_ptr<State> s);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void set_handler(SessionHandler* h);  // must outlive the session, or be cleared
  const std::optional<PeerId>& peer() const;
  bool closed() const;
  const boost::asio::ip::udp::endpoint& remote() const;

  // A new stream of ours. Failures (io kind): "stream limit reached", "connection closed".
  Result<std::int64_t> open_stream();
  // Queues a copy of the bytes behind the earlier ones; `fin` ends our direction after them.
  void write(std::int64_t id, std::span<const std::uint8_t> data, bool fin);
  // Bytes queued on the stream and not yet sent.
  std::size_t unsent(std::int64_t id) const;
  // The owner took n bytes of the stream's data: the peer may send that much more.
  void consumed(std::int64_t id, std::size_t n);
  // Abandons the stream both ways: what is still unsent or unacknowledged is dropped.
  void reset_stream(std::int64_t id);
  // Stops the peer's direction only (STOP_SENDING); ours still delivers what was written.
  void stop_reading(std::int64_t id);
  // Closes the connection (a CONNECTION_CLOSE goes out) and reports on_closed.
  void close(const std::string& why);

  State& state() { return *s_; }

 private:
  std::unique_ptr<State> s_;
};

// One UDP socket. A listening endpoint accepts sessions; a dialling one carries one session.
class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  struct State;
  using Accept = std::function<void(std::shared_ptr<Session>)>;
  // Binds `local`; each peer that completes the handshake is handed to `accept`, which runs inside
  // the packet's processing: it may set the handler and queue writes, not open streams.
  // Failures (io kind): the socket's error text.
  static Result<std::shared_ptr<Endpoint>> listen(boost::asio::io_context& io, const boost::asio::ip::udp::endpoint& local,
                                                  std::shared_ptr<Identity> identity, Settings settings, Accept accept);
  // Starts a handshake with `remote` from a fresh socket. The peer must prove `expected` when
  // given, and never our own id. The outcome is on_established or on_closed.
  static Result<std::shared_ptr<Session>> dial(boost::asio::io_context& io, const boost::asio::ip::udp::endpoint& remote,
                                               std::shared_ptr<Identity> identity, std::optional<PeerId> expected,
                                               Settings settings, SessionHandler* handler);
  explicit Endpoint(std::unique_ptr<State> s);
  ~Endpoint();
  boost::asio::ip::udp::endpoint local() const;
  // Stops receiving and closes every session on this socket.
  void close();
  State& state() { return *s_; }

 private:
  std::unique_ptr<State> s_;
};

// The UDP endpoint of /ip4|ip6/…/udp/P/quic-v1 (anything after it is left to the caller).
std::optional<boost::asio::ip::udp::endpoint> quic_endpoint(const Multiaddr& address);
bool is_quic(const Multiaddr& address);

}  // namespace vault_core::net::quic
