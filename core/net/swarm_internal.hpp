#pragma once
// The swarm's internals, shared by its sources, all on the loop's one thread: the connection with
// its Noise channel and upgrade (swarm_connection.cpp), the Yamux session with its flow control
// and QUIC's streams in its place (swarm_session.cpp), raw streams (swarm_raw.cpp), the
// request-response exchanges and their body budget (swarm_exchange.cpp), and the loop, dials,
// listeners and public face (swarm.cpp). Asio types: only the swarm's own sources include this.
#include "core/net/swarm.hpp"

// GCC 12 reports false positives inside Asio's coroutine frames (its own operator new/delete pair,
// and memcmp bounds in inlined string compares across suspension points).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif

// Asio 1.74 looks for clang's coroutines in <experimental/coroutine>; libstdc++ has <coroutine>.
#if defined(__clang__) && !defined(BOOST_ASIO_HAS_CO_AWAIT)
#include <cstdio>
#include <coroutine>
#define BOOST_ASIO_HAS_CO_AWAIT 1
#define BOOST_ASIO_HAS_STD_COROUTINE 1
#endif
#include <boost/asio.hpp>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "core/codec/text.hpp"
#include "core/net/byte_stream.hpp"
#include "core/net/multistream.hpp"
#include "core/net/noise.hpp"
#include "core/net/quic.hpp"
#include "core/net/yamux.hpp"

namespace vault_core::net {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

// The connection's byte buffers. Growing one leaves the new bytes unset: they are written over
// (a socket read, a decryption) before anything reads them. A vector with a do-nothing
// allocator would still visit every byte on each resize in an unoptimised build, a loop of
// 256 KiB per socket read that made a sanitizer build's WebSocket transfers crawl.
class Buffer {
 public:
  Buffer() = default;
  Buffer(Buffer&& o) noexcept
      : p_(std::move(o.p_)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}
  Buffer& operator=(Buffer&& o) noexcept {
    p_ = std::move(o.p_);
    size_ = std::exchange(o.size_, 0);
    cap_ = std::exchange(o.cap_, 0);
    return *this;
  }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return cap_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t* data() { return p_.get(); }
  const std::uint8_t* data() const { return p_.get(); }
  std::uint8_t* begin() { return p_.get(); }
  std::uint8_t* end() { return p_.get() + size_; }
  const std::uint8_t* begin() const { return p_.get(); }
  const std::uint8_t* end() const { return p_.get() + size_; }
  std::uint8_t& operator[](std::size_t i) { return p_[i]; }
  std::uint8_t operator[](std::size_t i) const { return p_[i]; }
  void clear() { size_ = 0; }
  void resize(std::size_t n) {
    if (n > cap_) {
      const std::size_t cap = std::max(n, cap_ * 2);
      auto q = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
      if (size_ > 0) std::memcpy(q.get(), p_.get(), size_);
      p_ = std::move(q);
      cap_ = cap;
    }
    size_ = n;
  }
  // Drops the first `n` bytes.
  void erase_front(std::size_t n) {
    if (n < size_) std::memmove(p_.get(), p_.get() + n, size_ - n);
    size_ = n < size_ ? size_ - n : 0;
  }

 private:
  std::unique_ptr<std::uint8_t[]> p_;
  std::size_t size_ = 0, cap_ = 0;
};

// Inside the loop, failures travel as this exception; exchanges turn them into event texts.
struct NetError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct NotSupported : NetError {
  NotSupported() : NetError("protocol not supported") {}
};
// The peer broke the Yamux rules: a go-away is queued and the write loop ends the connection.
struct GoingAway : NetError {
  using NetError::NetError;
};

// The largest Yamux data frame we send; a raw stream's reader joins frames smaller than this.
constexpr std::size_t kMaxDataFrame = 64 * 1024;

// Wakes every coroutine waiting on it. Single-threaded: a waiter checks its condition, then
// waits, with nothing in between, so no wake-up is lost.
class Notifier {
 public:
  explicit Notifier(const asio::any_io_executor& ex) : t_(ex) { t_.expires_at(asio::steady_timer::time_point::max()); }
  void notify() { t_.cancel(); }
  awaitable<void> wait() {
    boost::system::error_code ec;
    co_await t_.async_wait(asio::redirect_error(use_awaitable, ec));
  }

 private:
  asio::steady_timer t_;
};

struct Connection;
struct Stream;

// Every connection object alive, for Swarm::usage. Shared with the connections, since one
// handed out with a raw stream can outlive the swarm.
struct LiveConnections {
  std::mutex mu;
  std::set<const Connection*> all;
};

// Inbound connection slots, in all and per remote address. A slot is a token that gives itself
// back when the last holder drops it (a connection, or a QUIC handshake that never became one).
struct InboundScope {
  std::mutex mu;
  std::size_t total = 0;
  std::map<std::string, std::size_t> per_address;
};
using InboundSlot = std::shared_ptr<void>;

InboundSlot reserve_inbound(const std::shared_ptr<InboundScope>& scope, const SwarmLimits& limits,
                            const std::string& address);

struct DialRace;

struct Swarm::Core : std::enable_shared_from_this<Swarm::Core> {
  asio::io_context io;  // first: destroyed last
  crypto::keys::SigningKeyPair identity;
  PeerId local;
  SwarmConfig cfg;
  std::thread thread;
  std::mutex post_mu;
  bool stopped = false;
  std::mutex ev_mu;
  std::condition_variable ev_cv;
  std::deque<SwarmEvent> events;
  std::atomic<std::size_t> budget_used{0};
  std::atomic<std::size_t> conn_count{0};
  std::size_t inbound_body = 0;  // the part of budget_used held by peers' requests
  std::shared_ptr<LiveConnections> live = std::make_shared<LiveConnections>();
  std::shared_ptr<InboundScope> inbound = std::make_shared<InboundScope>();
  std::size_t inbound_reserved() const {
    std::lock_guard lk(inbound->mu);
    return inbound->total;
  }
  std::vector<std::shared_ptr<tcp::acceptor>> listeners;
  std::vector<std::shared_ptr<quic::Endpoint>> quic_listeners;
  std::shared_ptr<quic::Identity> quic_identity;  // made by the first QUIC listen or dial
  std::set<PeerId> dialing;
  std::map<PeerId, std::vector<std::shared_ptr<Connection>>> conns;
  std::set<std::shared_ptr<Connection>> upgrading;
  std::map<PeerId, std::vector<Multiaddr>> addresses;
  std::deque<PeerId> address_order;  // the peers of `addresses`, least recently told first
  // Keeps `address` for `peer`, newest last; a full book forgets its least recently told peer
  // (one we are not connected to, where there is one), a full list its oldest address.
  void remember(const PeerId& peer, const Multiaddr& address) {
    auto it = addresses.find(peer);
    if (it == addresses.end()) {
      if (addresses.size() >= cfg.limits.known_peers && !address_order.empty()) {
        auto victim = std::find_if(address_order.begin(), address_order.end(),
                                   [&](const PeerId& p) { return !conns.count(p) && !dialing.count(p); });
        if (victim == address_order.end()) victim = address_order.begin();
        addresses.erase(*victim);
        address_order.erase(victim);
      }
      it = addresses.emplace(peer, std::vector<Multiaddr>()).first;
    } else {
      address_order.erase(std::find(address_order.begin(), address_order.end(), peer));
    }
    address_order.push_back(peer);
    auto& list = it->second;
    if (std::find(list.begin(), list.end(), address) != list.end()) return;
    if (list.size() >= cfg.limits.known_addresses_per_peer && !list.empty()) list.erase(list.begin());
    list.push_back(address);
  }
  mutable std::mutex bound_mu;
  std::vector<Multiaddr> bound;  // every NewListenAddr so far
  std::function<std::vector<Multiaddr>(const PeerId&)> first_addresses;  // set before any dial
  struct Pending {
    RequestId id;
    Bytes body;
  };
  std::map<PeerId, std::deque<Pending>> pending;
  std::atomic<RequestId> next_request{1};

  Core(const crypto::keys::SigningKeyPair& id, SwarmConfig c)
      : identity(id), local(peer_id_of(id)), cfg(std::move(c)) {}

  void emit(SwarmEvent e) {
    {
      std::lock_guard lk(ev_mu);
      events.push_back(std::move(e));
    }
    ev_cv.notify_all();
  }

  // Runs `f` on the loop and waits for its result; nullopt once the swarm is stopping.
  template <class R, class F>
  std::optional<R> call(F&& f) {
    auto p = std::make_shared<std::promise<std::optional<R>>>();
    auto fut = p->get_future();
    {
      std::lock_guard lk(post_mu);
      if (stopped) return std::nullopt;
      asio::co_spawn(io, std::forward<F>(f), [p](std::exception_ptr e, R v) {
        if (e)
          p->set_value(std::nullopt);
        else
          p->set_value(std::move(v));
      });
    }
    return fut.get();
  }
  template <class F>
  void post(F&& f) {
    std::lock_guard lk(post_mu);
    if (!stopped) asio::post(io, std::forward<F>(f));
  }

  std::shared_ptr<Connection> connection_to(const PeerId& peer);
  void start_request(const PeerId& peer, RequestId id, Bytes body);
  void dial_peer(const PeerId& peer);
  boost::asio::awaitable<void> dial_attempt(PeerId peer, std::shared_ptr<DialRace> race, Multiaddr a, std::size_t slot);
  void dial_lost(const PeerId& peer, DialRace& race);
  void fail_pending(const PeerId& peer);
  void established(const std::shared_ptr<Connection>& c);
  void shutdown();
};

using Core = Swarm::Core;

// The received side of a stream handed out raw, shared with its reader off the loop: after each
// batch of frames the loop moves the stream's buffer here whole, with the stream's end, and the
// reader takes it under the mutex without a trip to the loop. The window of what was taken goes
// back in one post, once enough was taken for the loop to send an update.
struct RawInbox {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Bytes> frames;  // in arrival order
  std::size_t taken = 0;  // bytes read whose window the loop has not given back yet
  std::size_t give_back_at = yamux::kInitialWindow / 2;  // `taken` that makes a window update
  bool giving_back = false;  // a post giving `taken` back is on its way
  bool ended = false;        // the peer closed its side: the end, once the frames are read
  std::string error;         // "stream reset" or "connection closed"
  // Loop only, under mu: what the stream still needs read before it sends an update.
  void update_give_back_at(const Stream& s);
};

struct Stream : std::enable_shared_from_this<Stream> {
  Connection* conn;  // valid while conn_closed is false
  std::uint32_t id;
  Bytes buf;
  std::size_t off = 0;
  std::uint32_t recv_window = yamux::kInitialWindow;  // credit the peer has left
  std::uint32_t window = yamux::kInitialWindow;       // the size updates restore it to
  std::uint32_t consumed = 0;
  std::uint32_t send_window = yamux::kInitialWindow;
  bool local_closed = false, remote_closed = false, reset = false, conn_closed = false;
  bool inbound = false;  // opened by the peer: counted against the connection's stream limit
  Notifier changed;  // data, window, close, reset or an answer on the exchange
  std::shared_ptr<RawInbox> inbox;  // once handed out raw: buf goes there after each batch

  Stream(Connection* c, std::uint32_t i, const asio::any_io_executor& ex) : conn(c), id(i), changed(ex) {}

  std::size_t available() const { return buf.size() - off; }
  void check_alive() const {
    if (reset) throw NetError("stream reset");
    if (conn_closed) throw NetError("connection closed");
  }
  // Drops n bytes from the front of buf and gives their window back.
  void consume(std::size_t n);
  // Gives back the window of n bytes taken from buf.
  void give_back(std::size_t n);
  // Moves buf into the inbox, if any, and tells it whether the stream ended, was reset or lost
  // its connection.
  void tell_inbox();
  awaitable<void> wait_data() {
    check_alive();
    if (remote_closed) throw NetError("unexpected end of file");
    co_await changed.wait();
  }
  awaitable<void> read_exact(std::uint8_t* dst, std::size_t n) {
    while (n) {
      if (available() == 0) {
        co_await wait_data();
        continue;
      }
      const std::size_t k = std::min(n, available());
      std::memcpy(dst, buf.data() + off, k);
      consume(k);
      dst += k;
      n -= k;
    }
  }
  awaitable<void> write(std::span<const std::uint8_t> data);
  void close_write();
  void do_reset();
};

struct Connection : std::enable_shared_from_this<Connection> {
  Core& core;
  std::unique_ptr<ByteStream> pipe;
  tcp::resolver resolver;  // a dial's host name
  bool outbound;
  std::optional<PeerId> peer;
  Multiaddr remote;
  std::optional<noise::CipherState> send, recv;
  Buffer raw_in;
  std::size_t raw_off = 0;
  Buffer plain_in;
  std::size_t plain_off = 0;
  Bytes out_plain;
  std::size_t out_off = 0;  // bytes at the front of out_plain already sealed
  Notifier write_notify, drain_notify, slot_notify;
  asio::steady_timer idle_timer, upgrade_timer;
  bool closed = false, registered = false, upgrade_timed_out = false, writing = false;
  std::optional<std::string> going_away;  // why, once a go-away of ours is queued
  std::map<std::uint32_t, std::shared_ptr<Stream>> streams;
  std::uint32_t next_id;
  std::size_t inbound_streams = 0;  // streams the peer opened that are still in `streams`
  std::size_t outbound_exchanges = 0, waiting_exchanges = 0;
  std::size_t body_held[2] = {0, 0};  // bytes of bodies being read: the peer's requests, answers to ours
  InboundSlot slot;           // an inbound connection's place in the swarm's inbound scope
  std::size_t window_extra = 0;  // sum over streams of window - kInitialWindow
  std::vector<std::shared_ptr<Stream>> raw_ready;  // raw streams given data in this batch
  // A QUIC connection has its own streams in place of Yamux, and `pipe` is an unopened socket
  // that only lends its executor.
  std::shared_ptr<quic::Session> quic;
  std::unique_ptr<quic::SessionHandler> quic_handler;
  std::shared_ptr<LiveConnections> live;

  Connection(Core& c, std::unique_ptr<ByteStream> p, bool out)
      : core(c),
        pipe(std::move(p)),
        resolver(pipe->socket().get_executor()),
        outbound(out),
        write_notify(pipe->socket().get_executor()),
        drain_notify(pipe->socket().get_executor()),
        slot_notify(pipe->socket().get_executor()),
        idle_timer(pipe->socket().get_executor()),
        upgrade_timer(pipe->socket().get_executor()),
        next_id(out ? 1 : 2),
        live(c.live) {
    std::lock_guard lk(live->mu);
    live->all.insert(this);
  }
  std::size_t buffered_bytes() const;

  tcp::socket& sock() { return pipe->socket(); }
  // Ends a dial or an upgrade that is still under way.
  void abort_upgrade() {
    upgrade_timed_out = true;
    resolver.cancel();
    boost::system::error_code ignored;
    sock().close(ignored);
  }

  // ---- before Yamux: raw bytes, then Noise frames written and read directly (swarm_connection.cpp)
  awaitable<void> fill(Buffer& in, std::size_t& off);
  template <class B>
  awaitable<void> write_raw(B b) {
    boost::system::error_code ec;
    co_await pipe->write(asio::buffer(b.data(), b.size()), ec);
    if (ec) throw NetError(ec.message());
  }
  awaitable<Bytes> read_noise_message();
  void seal_into(std::span<const std::uint8_t> plain, Buffer& out);
  void seal_append(std::span<const std::uint8_t> plain, Buffer& out);
  bool open_frames();
  awaitable<void> fill_plain();

  // ---- multistream-select over a byte source
  template <class Fill>
  static awaitable<std::string> ms_read(Buffer& in, std::size_t& off, Fill fill_more) {
    for (;;) {
      multistream::Message m;
      const auto st = multistream::decode_message(std::span<const std::uint8_t>(in).subspan(off), m);
      if (st == multistream::Status::Ok) {
        off += m.consumed;
        co_return m.text;
      }
      if (st == multistream::Status::Invalid) throw NetError("invalid multistream message");
      co_await fill_more();
    }
  }

  // ---- Yamux session (swarm_session.cpp)
  void send_frame(yamux::Type t, std::uint16_t flags, std::uint32_t sid, std::uint32_t length,
                  std::span<const std::uint8_t> payload = {});
  std::size_t queued_plain() const { return out_plain.size() - out_off; }
  awaitable<void> socket_write_loop();
  awaitable<void> gather_turn();
  awaitable<void> write_loop();
  awaitable<void> framed_write_loop();
  awaitable<void> read_loop();
  [[noreturn]] void protocol_error(const std::string& why);
  void process_frames();
  std::shared_ptr<Stream> accept_stream(std::uint32_t id);
  std::shared_ptr<Stream> open_stream();
  void stream_done(Stream& s);
  void forget(Stream& s);
  void check_idle();
  void close(const std::string& why);
  ~Connection() {
    {
      std::lock_guard lk(live->mu);
      live->all.erase(this);
    }
    if (!quic) return;
    quic->set_handler(nullptr);
    quic->close("connection dropped");
  }
};

// A QUIC session's events on its connection: the Yamux session's work, done by QUIC itself
// (swarm_session.cpp).
struct QuicLink final : quic::SessionHandler {
  Connection& c;
  Notifier ready;  // the handshake's outcome
  bool up = false;
  std::optional<std::string> failure;

  explicit QuicLink(Connection& conn) : c(conn), ready(conn.sock().get_executor()) {}
  std::shared_ptr<Stream> find(std::int64_t id);
  void on_established() override;
  void on_stream_open(std::int64_t id) override;
  void on_stream_data(std::int64_t id, std::span<const std::uint8_t> data, bool fin) override;
  void on_stream_reset(std::int64_t id) override;
  void on_writable() override;
  void on_closed(const std::string& why) override;
};

// ---- shared between the sources

template <class... T>
Bytes ms_messages(const T&... texts) {
  Bytes out;
  (multistream::encode_message(std::string_view(texts), out), ...);
  return out;
}

VaultError stopped_error();

// multistream-select on a stream (swarm_session.cpp).
awaitable<void> select_outbound(const std::shared_ptr<Stream>& s, const std::string& protocol);
awaitable<std::string> select_inbound(const std::shared_ptr<Stream>& s, const std::vector<std::string>& offered);

// A stream handed out raw from here on (swarm_raw.cpp).
std::shared_ptr<RawStreamState> make_raw_state(std::weak_ptr<Core> core, std::shared_ptr<Stream> stream,
                                               std::shared_ptr<Connection> conn);

// The two sides of an exchange (swarm_exchange.cpp).
awaitable<void> outbound_exchange(std::shared_ptr<Connection> c, RequestId id, Bytes body);
awaitable<void> inbound_stream(std::shared_ptr<Connection> c, std::shared_ptr<Stream> s);

// Dialling and upgrading (swarm_connection.cpp).
void check_dial_target(const Core& core, const Multiaddr& addr, std::optional<PeerId>& expected, Status& st);
awaitable<std::shared_ptr<Connection>> upgrade(std::shared_ptr<Connection> c, std::optional<PeerId> expected);
std::shared_ptr<quic::Identity> quic_identity(Core& core);
quic::Settings quic_settings(std::chrono::milliseconds handshake_timeout);
Multiaddr quic_multiaddr(const std::string& host, std::uint16_t port, bool ip6);
// `attempt`, when given, is set to the connection being made, so that the caller can cancel it.
awaitable<std::shared_ptr<Connection>> connect_and_upgrade(Core& core, Multiaddr addr, std::optional<PeerId> expected,
                                                           std::shared_ptr<Connection>* attempt = nullptr);

}  // namespace vault_core::net
