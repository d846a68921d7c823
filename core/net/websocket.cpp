// The one source that includes Beast: the WebSocket pipe under Noise (and the plain TCP one).
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "core/net/byte_stream.hpp"

namespace vault_core::net {

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(tcp::socket s) : s_(std::move(s)) {}
  tcp::socket& socket() override { return s_; }
  awaitable<void> handshake(bool, const std::string&, boost::system::error_code& ec) override {
    ec = {};
    co_return;
  }
  awaitable<std::size_t> read_some(asio::mutable_buffer into, boost::system::error_code& ec) override {
    co_return co_await s_.async_read_some(into, asio::redirect_error(use_awaitable, ec));
  }
  awaitable<void> write(asio::const_buffer bytes, boost::system::error_code& ec) override {
    co_await asio::async_write(s_, bytes, asio::redirect_error(use_awaitable, ec));
  }
  void shutdown_send() override {
    boost::system::error_code ignored;
    s_.shutdown(tcp::socket::shutdown_send, ignored);
  }
  bool raw_socket_writes() const override { return true; }

 private:
  tcp::socket s_;
};

// A peer's single message may be large, but it is read piece by piece and never held whole.
constexpr std::uint64_t kMaxMessage = 64ull * 1024 * 1024;

class WebSocketStream final : public ByteStream {
 public:
  explicit WebSocketStream(tcp::socket s) : ws_(std::move(s)) {
    ws_.binary(true);
    ws_.auto_fragment(false);
    ws_.read_message_max(kMaxMessage);
  }
  tcp::socket& socket() override { return ws_.next_layer(); }
  awaitable<void> handshake(bool client, const std::string& host, boost::system::error_code& ec) override {
    // Each write is a message of its own: with Nagle's algorithm a small one waits for the
    // peer's delayed acknowledgement of the one before (about 40 ms a request).
    boost::system::error_code ignored;
    ws_.next_layer().set_option(tcp::no_delay(true), ignored);
    if (client)
      co_await ws_.async_handshake(host, "/", asio::redirect_error(use_awaitable, ec));
    else
      co_await ws_.async_accept(asio::redirect_error(use_awaitable, ec));
  }
  awaitable<std::size_t> read_some(asio::mutable_buffer into, boost::system::error_code& ec) override {
    const std::size_t n = co_await ws_.async_read_some(into, asio::redirect_error(use_awaitable, ec));
    // The peer's close frame ends the stream as a TCP end of file would.
    if (ec == websocket::error::closed) ec = asio::error::eof;
    co_return n;
  }
  awaitable<void> write(asio::const_buffer bytes, boost::system::error_code& ec) override {
    co_await ws_.async_write(bytes, asio::redirect_error(use_awaitable, ec));
  }
  void shutdown_send() override {
    boost::system::error_code ignored;
    ws_.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
  }

 private:
  websocket::stream<tcp::socket> ws_;
};

}  // namespace

std::unique_ptr<ByteStream> make_tcp_stream(tcp::socket socket) {
  return std::make_unique<TcpStream>(std::move(socket));
}

std::unique_ptr<ByteStream> make_websocket_stream(tcp::socket socket) {
  return std::make_unique<WebSocketStream>(std::move(socket));
}

}  // namespace vault_core::net
