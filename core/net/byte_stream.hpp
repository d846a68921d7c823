#pragma once
// The byte pipe under a connection's Noise session: plain TCP, or binary WebSocket messages over
// TCP. Asio types: only the swarm's own sources include this header. Every call runs on the
// swarm's loop; one read and one write may be outstanding at a time.
#include <utility>  // Asio's awaitable header uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

namespace vault_core::net {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // The TCP socket beneath: connect it before the handshake; closing it aborts everything.
  virtual boost::asio::ip::tcp::socket& socket() = 0;
  // The WebSocket upgrade (the client asks for path "/" with `host` as Host); nothing for TCP.
  virtual boost::asio::awaitable<void> handshake(bool client, const std::string& host,
                                                 boost::system::error_code& ec) = 0;
  virtual boost::asio::awaitable<std::size_t> read_some(boost::asio::mutable_buffer into,
                                                        boost::system::error_code& ec) = 0;
  virtual boost::asio::awaitable<void> write(boost::asio::const_buffer bytes, boost::system::error_code& ec) = 0;
  // Ends our direction once everything written is on its way.
  virtual void shutdown_send() = 0;
  // True when bytes may go straight to socket() in pieces of any size (no framing of its own), so
  // the caller can seal more while the socket is full instead of waiting on one whole write.
  virtual bool raw_socket_writes() const { return false; }
};

std::unique_ptr<ByteStream> make_tcp_stream(boost::asio::ip::tcp::socket socket);
// Each write is one binary message; reads hand out message bytes as they come.
std::unique_ptr<ByteStream> make_websocket_stream(boost::asio::ip::tcp::socket socket);

}  // namespace vault_core::net
