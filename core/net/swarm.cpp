// The swarm's event loop: TCP on Boost.Asio, the connection upgrade (multistream-select, Noise,
// Yamux), the Yamux session and the request-response exchanges, all on the loop's one thread.
#include "core/net/swarm.hpp"

// GCC 12 reports false positives inside Asio's coroutine frames (its own operator new/delete pair,
// and memcmp bounds in inlined string compares across suspension points).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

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

SwarmConfig sync_swarm_config() {
  SwarmConfig c;
  c.request_response = {std::string(kSyncProtocol), kSyncFrameLimit, false, 60s, 100};
  c.idle_timeout = 30s;
  return c;
}

SwarmConfig pair_swarm_config() {
  SwarmConfig c;
  c.request_response = {std::string(kPairProtocol), kPairFrameLimit, true, 30s, 100};
  c.idle_timeout = 60s;
  return c;
}

namespace {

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

constexpr std::size_t kReadChunk = 256 * 1024;
constexpr std::size_t kMaxDataFrame = 64 * 1024;
constexpr std::size_t kBodyChunk = 64 * 1024;
// Plaintext queued on a connection before its writers wait: the write loop seals and sends it in
// one batch, and at 1 MiB the batches were too small to keep the socket busy.
constexpr std::size_t kWriteHighWater = 4 * 1024 * 1024;
// Over plain TCP the queue is sealed this much at a time, and at most kSealAhead of sealed
// bytes wait for the socket.
constexpr std::size_t kSealSlice = 4 * noise::kMaxPlaintext;
constexpr std::size_t kSealAhead = 1024 * 1024;
// A stream that is read as fast as it arrives doubles its receive window at each update, up to
// kMaxStreamWindow (core/net/limits.hpp): 256 KiB over the loop's round trip would cap one
// stream far below the link.
constexpr std::size_t kRawReadMax = 1024 * 1024;
constexpr std::size_t kRawWriteBehind = 1024 * 1024;
// A QUIC stream's writer waits while this much of its data is still unsent, and hands the
// session at most kQuicWriteSlice at a time (each piece is copied until acknowledged).
constexpr std::size_t kQuicWriteHighWater = 1024 * 1024;
constexpr std::size_t kQuicWriteSlice = 256 * 1024;
constexpr auto kGoAwayGrace = std::chrono::seconds(1);
// A dial by peer id starts its next candidate this long after the one before.
constexpr auto kDialStagger = std::chrono::milliseconds(250);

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

}  // namespace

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
                            const std::string& address) {
  std::lock_guard lk(scope->mu);
  auto& here = scope->per_address[address];
  if (scope->total >= limits.inbound_connections || here >= limits.inbound_connections_per_address) {
    if (here == 0) scope->per_address.erase(address);
    return nullptr;
  }
  scope->total++;
  here++;
  return InboundSlot(static_cast<void*>(scope.get()), [scope, address](void*) {
    std::lock_guard g(scope->mu);
    scope->total--;
    auto it = scope->per_address.find(address);
    if (--it->second == 0) scope->per_address.erase(it);
  });
}

// The candidates of one dial by peer id, racing.
struct DialRace {
  std::size_t started = 0, running = 0;
  bool won = false;
  std::string last = "no known address";
  std::vector<std::shared_ptr<Connection>> attempts;  // the ones under way, by candidate
};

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

  // ---- before Yamux: raw bytes, then Noise frames written and read directly
  awaitable<void> fill(Buffer& in, std::size_t& off) {
    if (off > 0 && off == in.size()) {
      in.clear();
      off = 0;
    }
    const std::size_t have = in.size();
    in.resize(have + kReadChunk);
    boost::system::error_code ec;
    const std::size_t n = co_await pipe->read_some(asio::buffer(in.data() + have, kReadChunk), ec);
    in.resize(have + n);
    if (ec) throw NetError(ec == asio::error::eof ? "connection closed by peer" : ec.message());
  }
  template <class B>
  awaitable<void> write_raw(B b) {
    boost::system::error_code ec;
    co_await pipe->write(asio::buffer(b.data(), b.size()), ec);
    if (ec) throw NetError(ec.message());
  }
  awaitable<Bytes> read_noise_message() {
    for (;;) {
      const std::size_t have = raw_in.size() - raw_off;
      if (have >= 2) {
        const std::size_t n = raw_in[raw_off] << 8 | raw_in[raw_off + 1];
        if (have >= 2 + n) {
          Bytes m(raw_in.begin() + raw_off + 2, raw_in.begin() + raw_off + 2 + n);
          raw_off += 2 + n;
          co_return m;
        }
      }
      co_await fill(raw_in, raw_off);
    }
  }
  // Replaces `out` with `plain` as Noise frames (2-byte length, then ciphertext and tag).
  void seal_into(std::span<const std::uint8_t> plain, Buffer& out) {
    out.clear();
    seal_append(plain, out);
  }
  // Appends `plain` to `out` as Noise frames.
  void seal_append(std::span<const std::uint8_t> plain, Buffer& out) {
    const std::size_t frames = (plain.size() + noise::kMaxPlaintext - 1) / noise::kMaxPlaintext;
    std::size_t at = out.size();
    out.resize(at + plain.size() + frames * (2 + noise::kTagSize));
    while (!plain.empty()) {
      const std::size_t n = std::min(plain.size(), noise::kMaxPlaintext);
      const std::size_t len = n + noise::kTagSize;
      out[at] = static_cast<std::uint8_t>(len >> 8);
      out[at + 1] = static_cast<std::uint8_t>(len);
      const auto st = send->encrypt({}, plain.subspan(0, n), std::span<std::uint8_t>(out).subspan(at + 2, len));
      if (!st.ok()) throw NetError(st.error().text());
      at += 2 + len;
      plain = plain.subspan(n);
    }
  }
  // Moves whole Noise frames from raw_in into plain_in; false when none is complete yet.
  bool open_frames() {
    bool any = false;
    for (;;) {
      const std::size_t have = raw_in.size() - raw_off;
      if (have < 2) break;
      const std::size_t n = raw_in[raw_off] << 8 | raw_in[raw_off + 1];
      if (have < 2 + n) break;
      if (plain_off > 0 && plain_off == plain_in.size()) {
        plain_in.clear();
        plain_off = 0;
      } else if (plain_off > kReadChunk) {
        plain_in.erase_front(plain_off);
        plain_off = 0;
      }
      // Straight into the plaintext buffer: no scratch copy per frame.
      const std::size_t at = plain_in.size();
      plain_in.resize(at + (n > noise::kTagSize ? n - noise::kTagSize : 0));  // short: decrypt refuses it
      const auto st = recv->decrypt({}, std::span<const std::uint8_t>(raw_in).subspan(raw_off + 2, n),
                                    std::span<std::uint8_t>(plain_in).subspan(at));
      if (!st.ok()) throw NetError(st.error().text());
      raw_off += 2 + n;
      any = true;
    }
    if (raw_off == raw_in.size()) {
      raw_in.clear();
      raw_off = 0;
    } else if (raw_off > kReadChunk) {
      raw_in.erase_front(raw_off);
      raw_off = 0;
    }
    return any;
  }
  awaitable<void> fill_plain() {
    while (!open_frames()) co_await fill(raw_in, raw_off);
  }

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

  // ---- Yamux session
  void send_frame(yamux::Type t, std::uint16_t flags, std::uint32_t sid, std::uint32_t length,
                  std::span<const std::uint8_t> payload = {}) {
    if (closed || going_away) return;
    const auto h = yamux::encode_header({t, flags, sid, length});
    out_plain.insert(out_plain.end(), h.begin(), h.end());
    out_plain.insert(out_plain.end(), payload.begin(), payload.end());
    write_notify.notify();
  }
  std::size_t queued_plain() const { return out_plain.size() - out_off; }
  // Over plain TCP: seals a slice of the queue at a time and writes without blocking, so the
  // loop seals the next slice while the kernel drains the socket instead of one batch being
  // sealed whole and then written whole (the socket idles during the first, the AEAD during the
  // second).
  awaitable<void> socket_write_loop() {
    auto self = shared_from_this();
    Buffer cipher;
    std::size_t sent = 0;
    boost::system::error_code ec;
    sock().non_blocking(true, ec);
    if (ec) {
      close(ec.message());
      co_return;
    }
    while (!closed) {
      const bool can_seal = queued_plain() > 0 && cipher.size() - sent < kSealAhead;
      if (can_seal) {
        if (sent == cipher.size()) {
          cipher.clear();
          sent = 0;
        }
        const std::size_t n = std::min(queued_plain(), kSealSlice);
        try {
          seal_append(std::span<const std::uint8_t>(out_plain).subspan(out_off, n), cipher);
        } catch (const NetError& e) {
          close(e.what());
          co_return;
        }
        out_off += n;
        if (out_off == out_plain.size()) {
          out_plain.clear();
          out_off = 0;
        } else if (out_off >= kWriteHighWater) {
          out_plain.erase(out_plain.begin(), out_plain.begin() + static_cast<std::ptrdiff_t>(out_off));
          out_off = 0;
        }
        drain_notify.notify();
      }
      if (sent < cipher.size()) {
        const std::size_t n = sock().write_some(asio::buffer(cipher.data() + sent, cipher.size() - sent), ec);
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
          close(ec.message());
          co_return;
        }
        sent += n;
        if (n > 0 || can_seal) continue;
        // Full, and nothing more may be sealed ahead: wait for room.
        co_await sock().async_wait(tcp::socket::wait_write, asio::redirect_error(use_awaitable, ec));
        if (ec) {
          close(ec.message());
          co_return;
        }
        continue;
      }
      if (queued_plain() > 0) continue;
      if (going_away) {
        pipe->shutdown_send();
        co_return;
      }
      co_await write_notify.wait();
      co_await gather_turn();
    }
  }
  // Nagle stays on over TCP: a second small write while the first is unacknowledged waits for
  // the peer's delayed ACK (~40 ms). So the handlers already queued (a stream's ACK is queued
  // before the coroutine that answers on it has run) add their frames first and go out in the
  // same write. Bounded: a few trips round the loop at most.
  awaitable<void> gather_turn() {
    for (int i = 0; i < 4 && !closed; ++i) {
      const std::size_t before = queued_plain();
      co_await asio::post(sock().get_executor(), use_awaitable);
      if (queued_plain() == before) break;
    }
  }
  awaitable<void> write_loop() {
    if (pipe->raw_socket_writes()) return socket_write_loop();
    return framed_write_loop();
  }
  awaitable<void> framed_write_loop() {
    auto self = shared_from_this();
    Bytes plain;
    Buffer cipher;
    while (!closed) {
      if (out_plain.empty()) {
        if (going_away) {
          // Everything up to the go-away is on the wire: end our side, and let the grace
          // timer close the socket once the peer has had time to read it.
          pipe->shutdown_send();
          co_return;
        }
        co_await write_notify.wait();
        continue;
      }
      plain.clear();
      plain.swap(out_plain);
      cipher.clear();
      try {
        seal_into(plain, cipher);
      } catch (const NetError& e) {
        close(e.what());
        co_return;
      }
      drain_notify.notify();
      boost::system::error_code ec;
      co_await pipe->write(asio::buffer(cipher.data(), cipher.size()), ec);
      if (ec) {
        close(ec.message());
        co_return;
      }
    }
  }
  awaitable<void> read_loop() {
    auto self = shared_from_this();
    try {
      for (;;) {
        process_frames();
        for (auto& s : raw_ready) s->tell_inbox();
        raw_ready.clear();
        // What we send in answer to the peer's frames (pongs, acks, resets) is not held back by
        // writers' waits; a peer that sends them and never reads is no longer read either.
        while (!closed && queued_plain() >= kWriteHighWater + kAnswerBacklog) co_await drain_notify.wait();
        if (closed) co_return;
        co_await fill_plain();
      }
    } catch (const GoingAway&) {
      // The write loop sends the go-away; nothing more is read.
    } catch (const NetError& e) {
      close(e.what());
    }
  }
  // Queues a go-away (protocol error) behind what is already queued and stops reading. The
  // connection closes once the write loop has sent it, or after a short grace if the peer reads
  // nothing.
  [[noreturn]] void protocol_error(const std::string& why) {
    send_frame(yamux::Type::GoAway, 0, 0, yamux::kGoAwayProtocolError);
    going_away = why;
    upgrade_timer.expires_after(kGoAwayGrace);
    upgrade_timer.async_wait([w = weak_from_this()](const boost::system::error_code& ec) {
      auto c = w.lock();
      if (!ec && c) c->close(*c->going_away);
    });
    throw GoingAway(why);
  }
  void process_frames();
  // A stream the peer opens, counted at once: null past the limit (the caller resets it).
  std::shared_ptr<Stream> accept_stream(std::uint32_t id) {
    if (inbound_streams >= core.cfg.request_response.max_streams) return nullptr;
    auto s = std::make_shared<Stream>(this, id, sock().get_executor());
    s->inbound = true;
    inbound_streams++;
    streams[id] = s;
    idle_timer.cancel();
    return s;
  }
  std::shared_ptr<Stream> open_stream() {
    if (closed || going_away) throw NetError("connection closed");
    if (quic) {
      auto qid = quic->open_stream();
      if (!qid) throw NetError(qid.error().text());
      auto s = std::make_shared<Stream>(this, static_cast<std::uint32_t>(*qid), sock().get_executor());
      streams[s->id] = s;
      idle_timer.cancel();
      return s;
    }
    const std::uint32_t sid = next_id;
    next_id += 2;
    auto s = std::make_shared<Stream>(this, sid, sock().get_executor());
    streams[sid] = s;
    idle_timer.cancel();
    send_frame(yamux::Type::WindowUpdate, yamux::kSyn, sid, 0);
    return s;
  }
  void stream_done(Stream& s) {
    if (closed) return;
    forget(s);
    check_idle();
  }
  void forget(Stream& s) {
    if (streams.erase(s.id) && s.inbound) inbound_streams--;
    window_extra -= s.window - yamux::kInitialWindow;
    s.window = yamux::kInitialWindow;
  }
  void check_idle() {
    if (closed || !registered) return;
    if (!streams.empty() || outbound_exchanges || waiting_exchanges) {
      idle_timer.cancel();
      return;
    }
    idle_timer.expires_after(core.cfg.idle_timeout);
    idle_timer.async_wait([w = weak_from_this()](const boost::system::error_code& ec) {
      auto c = w.lock();
      if (!ec && c && c->streams.empty() && !c->outbound_exchanges && !c->waiting_exchanges) c->close("idle");
    });
  }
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

void Stream::consume(std::size_t n) {
  off += n;
  if (off == buf.size()) {
    buf.clear();
    off = 0;
  }
  give_back(n);
}

void RawInbox::update_give_back_at(const Stream& s) {
  give_back_at = s.consumed < s.window / 2 ? s.window / 2 - s.consumed : 1;
}

void Stream::tell_inbox() {
  if (!inbox) return;
  std::lock_guard lk(inbox->mu);
  if (!buf.empty()) {
    inbox->frames.push_back(std::move(buf));
    buf = Bytes();
    off = 0;
  }
  inbox->ended = remote_closed;
  if (reset)
    inbox->error = "stream reset";
  else if (conn_closed)
    inbox->error = "connection closed";
  inbox->cv.notify_all();
}

void Stream::give_back(std::size_t n) {
  if (!conn_closed && conn->quic) {
    if (!reset) conn->quic->consumed(id, n);
    return;
  }
  consumed += static_cast<std::uint32_t>(n);
  // The window is given back once half of it has been read, grown while there is room.
  if (!remote_closed && !reset && !conn_closed && consumed >= window / 2) {
    const std::size_t grow = std::min<std::size_t>(
        {window, kMaxStreamWindow - window, kConnectionWindowExtra - conn->window_extra});
    window += static_cast<std::uint32_t>(grow);
    conn->window_extra += grow;
    const std::uint32_t delta = consumed + static_cast<std::uint32_t>(grow);
    recv_window += delta;
    conn->send_frame(yamux::Type::WindowUpdate, 0, id, delta);
    consumed = 0;
  }
}

awaitable<void> Stream::write(std::span<const std::uint8_t> data) {
  auto self = shared_from_this();
  while (!data.empty()) {
    check_alive();
    if (local_closed) throw NetError("stream closed");
    if (conn->quic) {
      if (conn->quic->unsent(id) >= kQuicWriteHighWater) {
        co_await changed.wait();
        continue;
      }
      const std::size_t n = std::min(data.size(), kQuicWriteSlice);
      conn->quic->write(id, data.subspan(0, n), false);
      data = data.subspan(n);
      continue;
    }
    if (send_window == 0) {
      co_await changed.wait();
      continue;
    }
    if (conn->queued_plain() >= kWriteHighWater) {
      co_await conn->drain_notify.wait();
      continue;
    }
    const std::size_t n = std::min<std::size_t>({data.size(), send_window, kMaxDataFrame});
    conn->send_frame(yamux::Type::Data, 0, id, static_cast<std::uint32_t>(n), data.subspan(0, n));
    send_window -= static_cast<std::uint32_t>(n);
    data = data.subspan(n);
  }
}

void Stream::close_write() {
  if (local_closed || reset || conn_closed) return;
  local_closed = true;
  if (conn->quic)
    conn->quic->write(id, {}, true);
  else
    conn->send_frame(yamux::Type::Data, yamux::kFin, id, 0);
  if (remote_closed) conn->stream_done(*this);
}

void Stream::do_reset() {
  if (reset || conn_closed) return;
  const bool both_closed = local_closed && remote_closed;
  reset = true;
  changed.notify();
  tell_inbox();
  // Over QUIC a reset would drop what our finished side still has in flight: only stop the
  // peer's side then.
  if (!both_closed && conn->quic && local_closed)
    conn->quic->stop_reading(id);
  else if (!both_closed && conn->quic)
    conn->quic->reset_stream(id);
  else if (!both_closed)
    conn->send_frame(yamux::Type::WindowUpdate, yamux::kRst, id, 0);
  conn->stream_done(*this);
}

void Connection::close(const std::string& why) {
  if (closed) return;
  closed = true;
  // A QUIC connection has no loop of its own holding it: the list below may hold the last reference.
  auto self = shared_from_this();
  if (quic) quic->close(why);
  boost::system::error_code ec;
  sock().shutdown(tcp::socket::shutdown_both, ec);
  sock().close(ec);
  for (auto& [id, s] : streams) {
    s->conn_closed = true;
    s->changed.notify();
    s->tell_inbox();
  }
  streams.clear();
  inbound_streams = 0;
  write_notify.notify();
  drain_notify.notify();
  slot_notify.notify();
  idle_timer.cancel();
  upgrade_timer.cancel();
  if (registered) {
    auto& list = core.conns[*peer];
    list.erase(std::remove(list.begin(), list.end(), shared_from_this()), list.end());
    if (list.empty()) core.conns.erase(*peer);
    core.conn_count--;
    core.emit(ConnectionClosed{*peer});
  }
  (void)why;
}

// ---- exchanges

namespace {

awaitable<std::string> stream_ms_read(const std::shared_ptr<Stream>& s) {
  for (;;) {
    multistream::Message m;
    const auto st =
        multistream::decode_message(std::span<const std::uint8_t>(s->buf).subspan(s->off), m);
    if (st == multistream::Status::Ok) {
      s->consume(m.consumed);
      co_return m.text;
    }
    if (st == multistream::Status::Invalid) throw NetError("invalid multistream message");
    co_await s->wait_data();
  }
}

template <class... T>
Bytes ms_messages(const T&... texts) {
  Bytes out;
  (multistream::encode_message(std::string_view(texts), out), ...);
  return out;
}

// Dialer side of a stream: header and proposal in one write, then the two answers.
awaitable<void> select_outbound(const std::shared_ptr<Stream>& s, const std::string& protocol) {
  {
    const Bytes msg = ms_messages(multistream::kProtocolId, protocol);
    co_await s->write(msg);
  }
  if (co_await stream_ms_read(s) != multistream::kProtocolId) throw NetError("bad multistream header");
  if (co_await stream_ms_read(s) != protocol) throw NotSupported();
}

// Listener side: "na" to everything but the protocols offered.
awaitable<std::string> select_inbound(const std::shared_ptr<Stream>& s, const std::vector<std::string>& offered) {
  if (co_await stream_ms_read(s) != multistream::kProtocolId) throw NetError("bad multistream header");
  {
    const Bytes msg = ms_messages(multistream::kProtocolId);
    co_await s->write(msg);
  }
  for (int i = 0; i < kMaxProposals; ++i) {
    const std::string p = co_await stream_ms_read(s);
    if (!p.empty() && std::find(offered.begin(), offered.end(), p) != offered.end()) {
      {
        const Bytes msg = ms_messages(p);
        co_await s->write(msg);
      }
      co_return p;
    }
    {
      const Bytes msg = ms_messages(multistream::kNotAvailable);
      co_await s->write(msg);
    }
  }
  throw NetError("too many protocol proposals");
}

// Room for a body being read, in the swarm's budget and the connection's share.
struct BudgetHold {
  Connection& conn;
  bool answer;  // an answer to our own request: the reserve is open to it
  std::size_t n = 0;
  // Takes room for `want` more bytes; refused at once when the share or the budget is spent.
  void take(std::size_t want) {
    Core& core = conn.core;
    const SwarmLimits& l = core.cfg.limits;
    const bool share_spent = conn.body_held[answer] + want > l.connection_body_share;
    const bool budget_spent = core.budget_used + want > l.body_budget;
    const bool requests_spent =
        !answer && core.inbound_body + want + std::min(l.answer_body_reserve, l.body_budget) > l.body_budget;
    if (share_spent || budget_spent || requests_spent) throw NetError(kBodyBudgetSpent);
    core.budget_used += want;
    if (!answer) core.inbound_body += want;
    conn.body_held[answer] += want;
    n += want;
  }
  ~BudgetHold() {
    conn.core.budget_used -= n;
    if (!answer) conn.core.inbound_body -= n;
    conn.body_held[answer] -= n;
  }
};

// Reads one length-prefixed body; room for each chunk is taken before it is read, so a stalled
// or lying peer holds at most one chunk beyond what it sent.
awaitable<Bytes> read_frame(Connection& c, const std::shared_ptr<Stream>& s, std::uint32_t limit, bool answer) {
  std::uint8_t hdr[kFrameHeaderSize];
  co_await s->read_exact(hdr, sizeof hdr);
  const std::uint32_t len = decode_frame_length(std::span<const std::uint8_t, kFrameHeaderSize>(hdr, kFrameHeaderSize));
  if (len > limit) throw NetError(frame_too_large(len, limit));
  BudgetHold hold{c, answer};
  Bytes body;
  while (body.size() < len) {
    const std::size_t want = std::min<std::size_t>(len - body.size(), kBodyChunk);
    hold.take(want);
    const std::size_t at = body.size();
    body.resize(at + want);
    co_await s->read_exact(body.data() + at, want);
  }
  co_return body;
}

awaitable<void> write_frame(const std::shared_ptr<Stream>& s, const Bytes& body) {
  const auto hdr = encode_frame_length(static_cast<std::uint32_t>(body.size()));
  co_await s->write(hdr);
  co_await s->write(body);
}

}  // namespace

struct ChannelState {
  std::weak_ptr<Core> core;
  std::shared_ptr<Stream> stream;
  std::optional<Bytes> response;
  bool dropped = false;
  bool gone = false;
};

struct RawStreamState {
  std::weak_ptr<Core> core;
  std::shared_ptr<Stream> stream;
  std::shared_ptr<Connection> conn;
  std::shared_ptr<RawInbox> inbox = std::make_shared<RawInbox>();
  // Writes behind: the caller's bytes are queued here and one loop task feeds them to the
  // stream in order, so a caller waits only while kRawWriteBehind bytes are still queued.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Bytes> queue;
  std::size_t queued = 0;
  bool draining = false;
  std::string error;  // the first write failure, reported by the calls after it
};

namespace {

std::shared_ptr<RawStreamState> make_raw_state(std::weak_ptr<Core> core, std::shared_ptr<Stream> stream,
                                               std::shared_ptr<Connection> conn) {
  auto st = std::make_shared<RawStreamState>();
  st->core = std::move(core);
  st->stream = std::move(stream);
  st->conn = std::move(conn);
  // Bytes that came after the protocol's answer; their window goes back once they are read.
  Stream& s = *st->stream;
  if (s.available()) st->inbox->frames.emplace_back(s.buf.begin() + static_cast<std::ptrdiff_t>(s.off), s.buf.end());
  Bytes().swap(s.buf);
  s.off = 0;
  s.inbox = st->inbox;
  {
    std::lock_guard lk(s.inbox->mu);
    s.inbox->update_give_back_at(s);
  }
  s.tell_inbox();
  return st;
}

awaitable<void> outbound_exchange(std::shared_ptr<Connection> c, RequestId id, Bytes body) {
  Core& core = c->core;
  const auto& rr = core.cfg.request_response;
  const PeerId peer = *c->peer;
  c->waiting_exchanges++;
  while (!c->closed && c->outbound_exchanges >= rr.max_streams) co_await c->slot_notify.wait();
  c->waiting_exchanges--;
  if (c->closed) {
    core.emit(RequestFailed{peer, id, std::string(kConnectionClosed)});
    co_return;
  }
  c->outbound_exchanges++;
  std::shared_ptr<Stream> s = c->open_stream();
  auto timed_out = std::make_shared<bool>(false);
  asio::steady_timer timer(c->sock().get_executor());
  timer.expires_after(rr.request_timeout);
  timer.async_wait([s, timed_out](const boost::system::error_code& ec) {
    if (ec) return;
    *timed_out = true;
    s->do_reset();
  });
  std::optional<std::string> failure;
  try {
    if (rr.check_on_write && body.size() > rr.frame_limit)
      throw NetError(frame_too_large(body.size(), rr.frame_limit));
    co_await select_outbound(s, rr.protocol);
    co_await write_frame(s, body);
    Bytes().swap(body);
    s->close_write();
    Bytes response = co_await read_frame(*c, s, rr.frame_limit, true);
    core.emit(ResponseReceived{peer, id, std::move(response)});
  } catch (const NotSupported&) {
    failure = std::string(kUnsupportedProtocols);
  } catch (const NetError& e) {
    if (*timed_out)
      failure = std::string(kTimeout);
    else if (s->conn_closed)
      failure = std::string(kConnectionClosed);
    else
      failure = std::string(kIoFailurePrefix) + e.what();
  }
  timer.cancel();
  if (failure) core.emit(RequestFailed{peer, id, *failure});
  if (!s->remote_closed || !s->local_closed) s->do_reset();
  if (!c->closed) {
    c->outbound_exchanges--;
    c->slot_notify.notify();
    c->check_idle();
  }
}

awaitable<void> inbound_stream(std::shared_ptr<Connection> c, std::shared_ptr<Stream> s) {
  Core& core = c->core;
  const auto& rr = core.cfg.request_response;
  const PeerId peer = *c->peer;
  asio::steady_timer timer(c->sock().get_executor());
  timer.expires_after(rr.request_timeout);
  timer.async_wait([s](const boost::system::error_code& ec) {
    if (!ec) s->do_reset();
  });
  std::shared_ptr<ChannelState> ch;
  bool negotiated = false;
  try {
    std::vector<std::string> offered{rr.protocol};
    if (!core.cfg.raw_protocol.empty()) offered.push_back(core.cfg.raw_protocol);
    const std::string proto = co_await select_inbound(s, offered);
    negotiated = true;
    if (proto != rr.protocol) {
      timer.cancel();
      auto st = make_raw_state(core.weak_from_this(), s, c);
      core.emit(InboundRawStream{peer, RawStream(st)});
      co_return;
    }
    Bytes request = co_await read_frame(*c, s, rr.frame_limit, false);
    ch = std::make_shared<ChannelState>();
    ch->core = core.weak_from_this();
    ch->stream = s;
    core.emit(RequestReceived{peer, std::move(request), ResponseChannel(ch)});
    while (!ch->response && !ch->dropped) {
      s->check_alive();
      // One request per stream: bytes behind it would sit unread for as long as the answer takes.
      if (s->available() > 0) throw NetError(kBytesAfterRequest);
      co_await s->changed.wait();
    }
    if (!ch->response) throw NetError("response channel dropped");
    Bytes response = std::move(*ch->response);
    ch->response.reset();
    if (rr.check_on_write && response.size() > rr.frame_limit)
      throw NetError(frame_too_large(response.size(), rr.frame_limit));
    co_await write_frame(s, response);
    s->close_write();
    core.emit(ResponseSent{peer});
    if (!s->remote_closed) s->do_reset();
  } catch (const NetError& e) {
    if (ch) ch->gone = true;
    // A stream that never agreed on one of our protocols (a peer probing for ping or identify,
    // then giving up) was no exchange, so it is no inbound failure either.
    if (negotiated) core.emit(InboundFailure{peer, e.what()});
    s->do_reset();
  }
  if (ch) ch->gone = true;
  timer.cancel();
}

// A QUIC session's events on its connection: the Yamux session's work, done by QUIC itself.
struct QuicLink final : quic::SessionHandler {
  Connection& c;
  Notifier ready;  // the handshake's outcome
  bool up = false;
  std::optional<std::string> failure;

  explicit QuicLink(Connection& conn) : c(conn), ready(conn.sock().get_executor()) {}
  std::shared_ptr<Stream> find(std::int64_t id) {
    auto it = c.streams.find(static_cast<std::uint32_t>(id));
    return it == c.streams.end() ? nullptr : it->second;
  }
  void on_established() override {
    up = true;
    ready.notify();
  }
  void on_stream_open(std::int64_t id) override {
    if (c.closed) return;
    auto s = c.accept_stream(static_cast<std::uint32_t>(id));
    if (!s) {
      c.quic->reset_stream(id);
      return;
    }
    asio::co_spawn(c.sock().get_executor(), inbound_stream(c.shared_from_this(), s), asio::detached);
  }
  void on_stream_data(std::int64_t id, std::span<const std::uint8_t> data, bool fin) override {
    auto s = find(id);
    if (!s) {
      c.quic->consumed(id, data.size());  // a stream already gone: its late bytes are dropped
      return;
    }
    s->buf.insert(s->buf.end(), data.begin(), data.end());
    if (fin) s->remote_closed = true;
    s->tell_inbox();
    if (fin && s->local_closed) c.stream_done(*s);
    s->changed.notify();
  }
  void on_stream_reset(std::int64_t id) override {
    auto s = find(id);
    if (!s) return;
    s->reset = true;
    c.forget(*s);
    c.check_idle();
    s->tell_inbox();
    s->changed.notify();
  }
  void on_writable() override {
    for (auto& [id, s] : c.streams) s->changed.notify();
  }
  void on_closed(const std::string& why) override {
    failure = why;
    ready.notify();
    c.close(why);
  }
};

}  // namespace

void Connection::process_frames() {
  for (;;) {
    const std::size_t have = plain_in.size() - plain_off;
    if (have < yamux::kHeaderSize) return;
    const auto h = yamux::decode_header(
        std::span<const std::uint8_t, yamux::kHeaderSize>(plain_in.data() + plain_off, yamux::kHeaderSize));
    if (!h) protocol_error(h.error().message);
    std::shared_ptr<Stream> s;
    if (h->type == yamux::Type::Data || h->type == yamux::Type::WindowUpdate) {
      auto it = streams.find(h->stream_id);
      if (it != streams.end()) s = it->second;
      if (h->type == yamux::Type::Data) {
        const std::uint32_t window = s ? s->recv_window : yamux::kInitialWindow;
        if (h->length > window) protocol_error("yamux data beyond the window");
        if (have < yamux::kHeaderSize + h->length) return;
      }
    }
    const std::uint8_t* payload = plain_in.data() + plain_off + yamux::kHeaderSize;
    plain_off += yamux::kHeaderSize + (h->type == yamux::Type::Data ? h->length : 0);
    switch (h->type) {
      case yamux::Type::Ping:
        if (h->flags & yamux::kSyn) send_frame(yamux::Type::Ping, yamux::kAck, 0, h->length);
        continue;
      case yamux::Type::GoAway:
        close("remote sent go-away");
        return;
      default:
        break;
    }
    if (h->flags & yamux::kSyn) {
      if (s || h->stream_id == 0 || (h->stream_id % 2) == (next_id % 2)) protocol_error("yamux bad stream open");
      s = accept_stream(h->stream_id);
      if (!s) {
        send_frame(yamux::Type::WindowUpdate, yamux::kRst, h->stream_id, 0);
        continue;
      }
      send_frame(yamux::Type::WindowUpdate, yamux::kAck, h->stream_id, 0);
      asio::co_spawn(sock().get_executor(), inbound_stream(shared_from_this(), s), asio::detached);
    }
    if (!s) continue;  // a stream already gone: its late frames are dropped
    if (h->type == yamux::Type::Data && h->length) {
      if (s->remote_closed) protocol_error("yamux data after close");
      if (s->inbox && s->buf.empty()) {
        // Room for the rest of this batch at once: the buffer changes hands whole, so it
        // should not be copied while it grows.
        s->buf.reserve(have);
        raw_ready.push_back(s);
      }
      s->buf.insert(s->buf.end(), payload, payload + h->length);
      s->recv_window -= h->length;
    } else if (h->type == yamux::Type::WindowUpdate) {
      if (std::uint64_t{s->send_window} + h->length > UINT32_MAX) protocol_error("yamux window overflow");
      s->send_window += h->length;
    }
    if (h->flags & yamux::kRst) {
      s->reset = true;
      forget(*s);
      check_idle();
      s->tell_inbox();
    } else if (h->flags & yamux::kFin) {
      s->remote_closed = true;
      s->tell_inbox();
      if (s->local_closed) stream_done(*s);
    }
    s->changed.notify();
  }
}

// ---- connections

namespace {

void check_dial_target(const Core& core, const Multiaddr& addr, std::optional<PeerId>& expected, Status& st) {
  if (!stream_endpoint(addr) && !quic::quic_endpoint(addr)) {
    st = VaultError::io_text("unsupported address " + addr.to_string());
    return;
  }
  for (auto& id : addr.peer_ids()) {
    if (expected && *expected != id) {
      st = VaultError::io_text("conflicting /p2p ids in " + addr.to_string());
      return;
    }
    expected = id;
  }
  if (expected && *expected == core.local) st = VaultError::io_text("dialling oneself is refused");
}

awaitable<std::shared_ptr<Connection>> upgrade(std::shared_ptr<Connection> c, std::optional<PeerId> expected) {
  Core& core = c->core;
  auto raw_fill = [c]() -> awaitable<void> { co_await c->fill(c->raw_in, c->raw_off); };
  auto plain_fill = [c]() -> awaitable<void> { co_await c->fill_plain(); };
  if (c->outbound) {
    {
      const Bytes msg = ms_messages(multistream::kProtocolId, noise::kProtocolId);
      co_await c->write_raw(msg);
    }
    if (co_await Connection::ms_read(c->raw_in, c->raw_off, raw_fill) != multistream::kProtocolId)
      throw NetError("bad multistream header");
    if (co_await Connection::ms_read(c->raw_in, c->raw_off, raw_fill) != noise::kProtocolId)
      throw NetError("peer refused /noise");
  } else {
    if (co_await Connection::ms_read(c->raw_in, c->raw_off, raw_fill) != multistream::kProtocolId)
      throw NetError("bad multistream header");
    {
      const Bytes msg = ms_messages(multistream::kProtocolId);
      co_await c->write_raw(msg);
    }
    for (int i = 0;; ++i) {
      if (i == kMaxProposals) throw NetError("too many protocol proposals");
      const std::string p = co_await Connection::ms_read(c->raw_in, c->raw_off, raw_fill);
      if (p == noise::kProtocolId) break;
      {
        const Bytes msg = ms_messages(multistream::kNotAvailable);
        co_await c->write_raw(msg);
      }
    }
    {
      const Bytes msg = ms_messages(noise::kProtocolId);
      co_await c->write_raw(msg);
    }
  }
  auto frame = [](Bytes m) {
    m.insert(m.begin(), {static_cast<std::uint8_t>(m.size() >> 8), static_cast<std::uint8_t>(m.size())});
    return m;
  };
  auto check = [](auto&& r) {
    if (!r.ok()) throw NetError(r.error().text());
  };
  noise::Handshake hs = c->outbound ? noise::Handshake::initiator(core.identity, expected)
                                    : noise::Handshake::responder(core.identity);
  if (c->outbound) {
    auto m1 = hs.write_message();
    check(m1);
    co_await c->write_raw(frame(std::move(*m1)));
    check(hs.read_message(co_await c->read_noise_message()));
    auto m3 = hs.write_message();
    check(m3);
    co_await c->write_raw(frame(std::move(*m3)));
  } else {
    check(hs.read_message(co_await c->read_noise_message()));
    auto m2 = hs.write_message();
    check(m2);
    co_await c->write_raw(frame(std::move(*m2)));
    check(hs.read_message(co_await c->read_noise_message()));
  }
  c->peer = hs.remote_peer();
  if (*c->peer == core.local) throw NetError("peer has our own identity");
  auto keys = hs.split();
  c->send.emplace(std::move(keys.send));
  c->recv.emplace(std::move(keys.recv));
  c->send->set_nonce(core.cfg.noise_nonce_start);
  c->recv->set_nonce(core.cfg.noise_nonce_start);
  c->open_frames();  // bytes that came with the last handshake message
  auto write_plain = [c](Bytes plain) -> awaitable<void> {
    Buffer cipher;
    c->seal_into(plain, cipher);
    co_await c->write_raw(std::move(cipher));
  };
  if (c->outbound) {
    {
      const Bytes msg = ms_messages(multistream::kProtocolId, yamux::kProtocolId);
      co_await write_plain(msg);
    }
    if (co_await Connection::ms_read(c->plain_in, c->plain_off, plain_fill) != multistream::kProtocolId)
      throw NetError("bad multistream header");
    if (co_await Connection::ms_read(c->plain_in, c->plain_off, plain_fill) != yamux::kProtocolId)
      throw NetError("peer refused /yamux/1.0.0");
  } else {
    if (co_await Connection::ms_read(c->plain_in, c->plain_off, plain_fill) != multistream::kProtocolId)
      throw NetError("bad multistream header");
    {
      const Bytes msg = ms_messages(multistream::kProtocolId);
      co_await write_plain(msg);
    }
    for (int i = 0;; ++i) {
      if (i == kMaxProposals) throw NetError("too many protocol proposals");
      const std::string p = co_await Connection::ms_read(c->plain_in, c->plain_off, plain_fill);
      if (p == yamux::kProtocolId) break;
      {
        const Bytes msg = ms_messages(multistream::kNotAvailable);
        co_await write_plain(msg);
      }
    }
    {
      const Bytes msg = ms_messages(yamux::kProtocolId);
      co_await write_plain(msg);
    }
  }
  co_return c;
}

// The Host header of a WebSocket upgrade.
std::string http_host(const StreamEndpoint& ep) {
  const std::string port = std::to_string(ep.port);
  return ep.kind == StreamEndpoint::Host::Ip6 ? "[" + ep.host + "]:" + port : ep.host + ":" + port;
}

// Numeric hosts as they are; names through the resolver, which runs getaddrinfo on a thread of
// its own, so a slow lookup never holds the loop. dns4 and dns6 keep their family only.
awaitable<std::vector<tcp::endpoint>> resolve(Connection& c, const StreamEndpoint& ep) {
  using Host = StreamEndpoint::Host;
  boost::system::error_code ec;
  std::vector<tcp::endpoint> out;
  if (ep.kind == Host::Ip4 || ep.kind == Host::Ip6) {
    const auto ip = asio::ip::make_address(ep.host, ec);
    if (ec) throw NetError(ec.message());
    out.emplace_back(ip, ep.port);
    co_return out;
  }
  const auto found =
      co_await c.resolver.async_resolve(ep.host, std::to_string(ep.port), asio::redirect_error(use_awaitable, ec));
  if (ec) throw NetError("resolving " + ep.host + ": " + ec.message());
  for (const auto& r : found) {
    const auto& e = r.endpoint();
    if ((ep.kind == Host::Dns4 && !e.address().is_v4()) || (ep.kind == Host::Dns6 && !e.address().is_v6())) continue;
    if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
  }
  if (out.empty()) throw NetError("resolving " + ep.host + ": no address of the asked family");
  co_return out;
}

std::shared_ptr<quic::Identity> quic_identity(Core& core) {
  if (!core.quic_identity) {
    auto id = quic::Identity::make(core.identity);
    if (!id) throw NetError(id.error().text());
    core.quic_identity = *id;
  }
  return core.quic_identity;
}

quic::Settings quic_settings(std::chrono::milliseconds handshake_timeout) {
  quic::Settings s;
  s.handshake_timeout = handshake_timeout;
  s.max_streams = kQuicMaxStreams;
  return s;
}

Multiaddr quic_multiaddr(const std::string& host, std::uint16_t port, bool ip6) {
  Multiaddr a = tcp_multiaddr(host, port, ip6);
  Multiaddr out;
  for (const auto& c : a.components()) {
    if (c.protocol == Protocol::Tcp)
      out.push(Component{Protocol::Udp, c.value});
    else
      out.push(c);
  }
  out.push(Component{Protocol::QuicV1, {}});
  return out;
}

// A QUIC dial: the TLS handshake authenticates the peer, and QUIC's streams stand in for Yamux.
awaitable<std::shared_ptr<Connection>> quic_connect(Core& core, const Multiaddr& addr, std::optional<PeerId> expected,
                                                    std::shared_ptr<Connection>* attempt) {
  auto id = quic_identity(core);
  auto c = std::make_shared<Connection>(core, make_tcp_stream(tcp::socket(core.io)), true);
  c->remote = addr.without_p2p();
  if (attempt) *attempt = c;
  auto link = std::make_unique<QuicLink>(*c);
  QuicLink* l = link.get();
  c->quic_handler = std::move(link);
  auto s = quic::Endpoint::dial(core.io, *quic::quic_endpoint(addr), id, expected,
                                quic_settings(core.cfg.dial_timeout), l);
  if (!s) throw NetError(s.error().text());
  c->quic = *s;
  if (c->upgrade_timed_out) c->quic->close("dial cancelled");  // cancelled before the session existed
  core.upgrading.insert(c);
  while (!l->up && !l->failure) co_await l->ready.wait();
  core.upgrading.erase(c);
  if (l->failure) throw NetError(*l->failure);
  c->peer = c->quic->peer();
  co_return c;
}

// `attempt`, when given, is set to the connection being made, so that the caller can cancel it.
awaitable<std::shared_ptr<Connection>> connect_and_upgrade(Core& core, Multiaddr addr, std::optional<PeerId> expected,
                                                           std::shared_ptr<Connection>* attempt = nullptr) {
  if (quic::quic_endpoint(addr)) co_return co_await quic_connect(core, addr, expected, attempt);
  const auto ep = *stream_endpoint(addr);
  tcp::socket socket(core.io);
  auto c = std::make_shared<Connection>(
      core, ep.websocket ? make_websocket_stream(std::move(socket)) : make_tcp_stream(std::move(socket)), true);
  c->remote = addr.without_p2p();
  if (attempt) *attempt = c;
  core.upgrading.insert(c);
  c->upgrade_timer.expires_after(core.cfg.dial_timeout);
  c->upgrade_timer.async_wait([w = c->weak_from_this()](const boost::system::error_code& ec) {
    auto cc = w.lock();
    if (!ec && cc) cc->abort_upgrade();
  });
  std::optional<std::string> failure;
  try {
    const auto targets = co_await resolve(*c, ep);
    if (c->upgrade_timed_out) throw NetError("dial timed out");
    boost::system::error_code ec;
    co_await asio::async_connect(c->sock(), targets, asio::redirect_error(use_awaitable, ec));
    if (ec) throw NetError(ec.message());
    co_await c->pipe->handshake(true, http_host(ep), ec);
    if (ec) throw NetError("WebSocket upgrade: " + ec.message());
    co_await upgrade(c, expected);
  } catch (const NetError& e) {
    failure = c->upgrade_timed_out ? std::string("dial timed out") : std::string(e.what());
  }
  core.upgrading.erase(c);
  c->upgrade_timer.cancel();
  if (failure || c->upgrade_timed_out) {
    boost::system::error_code ignored;
    c->sock().close(ignored);
    throw NetError(failure ? *failure : "dial timed out");
  }
  co_return c;
}

}  // namespace

void Core::established(const std::shared_ptr<Connection>& c) {
  c->registered = true;
  conns[*c->peer].push_back(c);
  conn_count++;
  if (!c->quic) {
    asio::co_spawn(io, c->read_loop(), asio::detached);
    asio::co_spawn(io, c->write_loop(), asio::detached);
  }
  emit(ConnectionEstablished{*c->peer, c->remote, c->outbound});
  auto it = pending.find(*c->peer);
  if (it != pending.end()) {
    auto reqs = std::move(it->second);
    pending.erase(it);
    for (auto& r : reqs) asio::co_spawn(io, outbound_exchange(c, r.id, std::move(r.body)), asio::detached);
  }
  c->check_idle();
}

std::shared_ptr<Connection> Core::connection_to(const PeerId& peer) {
  auto it = conns.find(peer);
  if (it == conns.end()) return nullptr;
  for (auto& c : it->second)
    if (!c->closed && !c->going_away) return c;
  return nullptr;
}

void Core::start_request(const PeerId& peer, RequestId id, Bytes body) {
  if (peer == local) {
    emit(RequestFailed{peer, id, std::string(kDialFailure)});
    return;
  }
  if (auto c = connection_to(peer)) {
    asio::co_spawn(io, outbound_exchange(c, id, std::move(body)), asio::detached);
    return;
  }
  pending[peer].push_back({id, std::move(body)});
  dial_peer(peer);
}

void Core::fail_pending(const PeerId& peer) {
  auto it = pending.find(peer);
  if (it == pending.end()) return;
  auto reqs = std::move(it->second);
  pending.erase(it);
  for (auto& r : reqs) emit(RequestFailed{peer, r.id, std::string(kDialFailure)});
}

void Core::dial_peer(const PeerId& peer) {
  if (dialing.count(peer)) return;
  dialing.insert(peer);
  std::vector<Multiaddr> candidates = first_addresses ? first_addresses(peer) : std::vector<Multiaddr>();
  if (auto known = addresses.find(peer); known != addresses.end())
    for (const auto& a : known->second)
      if (std::find(candidates.begin(), candidates.end(), a) == candidates.end()) candidates.push_back(a);
  std::erase_if(candidates, [&](const Multiaddr& a) {
    std::optional<PeerId> expected = peer;
    Status st;
    check_dial_target(*this, a, expected, st);
    return !st.ok() || *expected != peer;
  });
  if (candidates.size() > kMaxDialCandidates) candidates.resize(kMaxDialCandidates);
  // The candidates race, each started kDialStagger after the one before unless that one already
  // failed: the first to complete wins and the others are cancelled, so addresses that never
  // answer (stale or spoofed) cost one stagger each instead of a whole dial timeout.
  auto race = std::make_shared<DialRace>();
  race->attempts.resize(candidates.size());
  if (candidates.empty()) {
    dial_lost(peer, *race);
    return;
  }
  // No shared reference to the core here: the loop ends before the core goes.
  asio::co_spawn(io, [this, peer, race, candidates = std::move(candidates)]() -> awaitable<void> {
    asio::steady_timer stagger(io);
    for (std::size_t i = 0; i < candidates.size() && !race->won; ++i) {
      if (i > 0 && race->running > 0) {
        stagger.expires_after(kDialStagger);
        boost::system::error_code ec;
        co_await stagger.async_wait(asio::redirect_error(use_awaitable, ec));
        if (race->won) break;
      }
      race->running++;
      race->started++;
      asio::co_spawn(io, dial_attempt(peer, race, candidates[i], i), asio::detached);
    }
  }, asio::detached);
}

awaitable<void> Core::dial_attempt(PeerId peer, std::shared_ptr<DialRace> race, Multiaddr a, std::size_t slot) {
  try {
    auto c = co_await connect_and_upgrade(*this, std::move(a), peer, &race->attempts[slot]);
    race->running--;
    race->attempts[slot].reset();
    if (race->won) co_return;  // a second finisher in the same turn: dropped
    race->won = true;
    for (auto& other : race->attempts) {
      if (!other) continue;
      if (other->quic)
        other->quic->close("dial cancelled");
      else
        other->abort_upgrade();
    }
    dialing.erase(peer);
    established(c);
  } catch (const NetError& e) {
    race->running--;
    race->attempts[slot].reset();
    race->last = e.what();
    dial_lost(peer, *race);
  }
}

void Core::dial_lost(const PeerId& peer, DialRace& race) {
  if (race.won || race.running > 0 || race.started < race.attempts.size()) return;
  dialing.erase(peer);
  emit(OutgoingConnectionError{peer, race.last});
  if (!connection_to(peer)) fail_pending(peer);
}

void Core::shutdown() {
  for (auto& l : listeners) {
    boost::system::error_code ec;
    l->close(ec);
  }
  listeners.clear();
  for (auto& q : quic_listeners) q->close();
  quic_listeners.clear();
  for (auto& c : std::vector<std::shared_ptr<Connection>>(upgrading.begin(), upgrading.end())) {
    if (c->quic) c->quic->close("swarm stopped");
    boost::system::error_code ec;
    c->sock().close(ec);
  }
  auto all = conns;
  for (auto& [p, list] : all)
    for (auto& c : list) c->close("swarm stopped");
  io.stop();
}

// ---- public face

namespace {
Multiaddr with_websocket(Multiaddr tcp_address, bool websocket) {
  if (websocket) tcp_address.push(Component{Protocol::Ws, {}});
  return tcp_address;
}
}  // namespace

ResponseChannel::ResponseChannel(std::shared_ptr<ChannelState> s) : s_(std::move(s)) {}
ResponseChannel::ResponseChannel(ResponseChannel&&) noexcept = default;
ResponseChannel& ResponseChannel::operator=(ResponseChannel&& o) noexcept {
  if (this != &o) {
    ResponseChannel dropped(std::move(*this));
    s_ = std::move(o.s_);
  }
  return *this;
}
ResponseChannel::~ResponseChannel() {
  if (!s_) return;
  auto core = s_->core.lock();
  if (!core) return;
  // The state is released on the loop, where its stream lives.
  core->post([s = std::move(s_)] {
    if (!s->response && !s->gone) {
      s->dropped = true;
      s->stream->changed.notify();
    }
  });
}

RawStream::RawStream(std::shared_ptr<RawStreamState> s) : s_(std::move(s)) {}
RawStream::RawStream(RawStream&&) noexcept = default;
RawStream& RawStream::operator=(RawStream&&) noexcept = default;
RawStream::~RawStream() {
  if (!s_) return;
  auto core = s_->core.lock();
  if (!core) return;
  core->post([s = std::move(s_)] {
    if (!(s->stream->local_closed && s->stream->remote_closed)) s->stream->do_reset();
  });
}

namespace {
VaultError stopped_error() { return VaultError::io_text("swarm stopped"); }
}  // namespace

namespace {

// Feeds the queued writes to the stream, oldest first, until the queue is empty.
awaitable<void> drain_raw_writes(std::shared_ptr<RawStreamState> st) {
  for (;;) {
    Bytes next;
    {
      std::lock_guard lk(st->mu);
      if (st->queue.empty() || !st->error.empty()) {
        st->queue.clear();
        st->queued = 0;
        st->draining = false;
        st->cv.notify_all();
        co_return;
      }
      next = std::move(st->queue.front());
      st->queue.pop_front();
    }
    std::string failure;
    try {
      co_await st->stream->write(next);
    } catch (const NetError& e) {
      failure = e.what();
    }
    std::lock_guard lk(st->mu);
    st->queued -= next.size();
    if (!failure.empty() && st->error.empty()) st->error = failure;
    if (!failure.empty() || st->queued <= kRawWriteBehind / 2) st->cv.notify_all();
  }
}

}  // namespace

namespace {

// Waits on the state's condition until `done` holds; false once the swarm stops meanwhile (its
// loop would never finish the queue).
template <class Done>
bool wait_raw(Core& core, RawStreamState& st, std::unique_lock<std::mutex>& lk, Done done) {
  while (!done()) {
    st.cv.wait_for(lk, std::chrono::milliseconds(50));
    std::lock_guard g(core.post_mu);
    if (core.stopped) return false;
  }
  return true;
}

}  // namespace

Status RawStream::write(std::span<const std::uint8_t> bytes) {
  auto core = s_->core.lock();
  if (!core) return stopped_error();
  auto& st = *s_;
  std::unique_lock lk(st.mu);
  const auto room = [&] {
    return !st.error.empty() || st.queued == 0 || st.queued + bytes.size() <= kRawWriteBehind;
  };
  // Once the queue is full, a writer waits until half of it has gone: one wake-up per batch.
  if (!room() && !wait_raw(*core, st, lk, [&] {
        return !st.error.empty() || st.queued == 0 || (st.queued <= kRawWriteBehind / 2 && room());
      }))
    return stopped_error();
  if (!st.error.empty()) return VaultError::io_text(st.error);
  st.queue.emplace_back(bytes.begin(), bytes.end());
  st.queued += bytes.size();
  if (!st.draining) {
    st.draining = true;
    lk.unlock();
    core->post([s = s_, c = core.get()] { asio::co_spawn(c->io, drain_raw_writes(s), asio::detached); });
  }
  return {};
}

Status RawStream::close_write() {
  auto core = s_->core.lock();
  if (!core) return stopped_error();
  {
    // Everything written goes out before the end of the stream.
    std::unique_lock lk(s_->mu);
    if (!wait_raw(*core, *s_, lk, [&] { return !s_->draining; })) return stopped_error();
    if (!s_->error.empty()) return VaultError::io_text(s_->error);
  }
  auto r = core->call<int>([s = s_]() -> awaitable<int> {
    s->stream->close_write();
    co_return 0;
  });
  if (!r) return stopped_error();
  return {};
}

Result<std::vector<std::uint8_t>> RawStream::read_some(std::chrono::milliseconds timeout) {
  auto core = s_->core.lock();
  if (!core) return stopped_error();
  auto& in = *s_->inbox;
  const auto end = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lk(in.mu);
  while (in.frames.empty() && !in.ended) {
    if (!in.error.empty()) return VaultError::io_text(in.error);
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return VaultError::io_text("timed out");
    // In slices, like wait_raw: a stopped swarm's loop tells nobody.
    in.cv.wait_for(lk, std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(50)));
    std::lock_guard g(core->post_mu);
    if (core->stopped) return stopped_error();
  }
  if (in.frames.empty()) return Bytes{};  // the end of the stream
  // Whole frames change hands; small ones are joined so that a peer's tiny frames cost no
  // call each.
  Bytes out = std::move(in.frames.front());
  in.frames.pop_front();
  while (!in.frames.empty() && out.size() < kMaxDataFrame && out.size() + in.frames.front().size() <= kRawReadMax) {
    out.insert(out.end(), in.frames.front().begin(), in.frames.front().end());
    in.frames.pop_front();
  }
  in.taken += out.size();
  // Less would not make an update, and the window still left covers the bytes on their way.
  // One give-back on its way at a time: reads meanwhile add to it.
  const bool post = !in.giving_back && in.taken >= in.give_back_at;
  if (post) in.giving_back = true;
  lk.unlock();
  if (post)
    core->post([s = s_] {
      auto& box = *s->inbox;
      std::unique_lock g(box.mu);
      while (box.taken >= box.give_back_at) {
        const std::size_t n = std::exchange(box.taken, 0);
        g.unlock();
        s->stream->give_back(n);
        g.lock();
        box.update_give_back_at(*s->stream);
      }
      box.giving_back = false;
    });
  return out;
}

void RawStream::reset() {
  auto core = s_->core.lock();
  if (!core) return;
  core->post([s = s_] { s->stream->do_reset(); });
}

Swarm::Swarm(std::shared_ptr<Core> core) : core_(std::move(core)) {}

std::unique_ptr<Swarm> Swarm::start(const crypto::keys::SigningKeyPair& identity, SwarmConfig config) {
  auto core = std::make_shared<Core>(identity, std::move(config));
  core->thread = std::thread([c = core.get()] {
    auto guard = asio::make_work_guard(c->io);
    // A handler that throws must not end the process: the loop goes on with the next one.
    for (;;) {
      try {
        c->io.run();
        return;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[Quillborn] network handler failed: %s\n", e.what());
      } catch (...) {
        std::fputs("[Quillborn] network handler failed\n", stderr);
      }
    }
  });
  return std::unique_ptr<Swarm>(new Swarm(std::move(core)));
}

Swarm::~Swarm() {
  {
    std::lock_guard lk(core_->post_mu);
    core_->stopped = true;
    asio::post(core_->io, [c = core_.get()] { c->shutdown(); });
  }
  core_->thread.join();
}

const PeerId& Swarm::local_peer_id() const { return core_->local; }

std::vector<Multiaddr> Swarm::listen_addresses() const {
  std::lock_guard lk(core_->bound_mu);
  return core_->bound;
}

void Swarm::set_first_dial_addresses(std::function<std::vector<Multiaddr>(const PeerId&)> f) {
  core_->call<bool>([c = core_.get(), f = std::move(f)]() mutable -> awaitable<bool> {
    c->first_addresses = std::move(f);
    co_return true;
  });
}

std::optional<std::string> unavailable_transport(const Multiaddr& address) {
  for (const auto& c : address.components()) {
    if (c.protocol == Protocol::Wss) return std::string(kSecureWebSocketUnavailable);
  }
  return std::nullopt;
}

namespace {

// One UDP socket; each peer that completes the handshake becomes a connection at once, so
// streams in the same datagram as its last handshake message find it.
Result<Multiaddr> listen_quic(Core& core, const Multiaddr& address, const asio::ip::udp::endpoint& local) {
  using Out = std::pair<std::string, std::uint16_t>;
  auto r = core.call<Out>([c = &core, local]() -> awaitable<Out> {
    std::shared_ptr<quic::Identity> id;
    try {
      id = quic_identity(*c);
    } catch (const NetError& e) {
      co_return Out{e.what(), 0};
    }
    auto accept = [c](std::shared_ptr<quic::Session> s) {
      auto conn = std::make_shared<Connection>(*c, make_tcp_stream(tcp::socket(c->io)), false);
      auto link = std::make_unique<QuicLink>(*conn);
      s->set_handler(link.get());
      conn->quic_handler = std::move(link);
      conn->quic = s;
      conn->peer = s->peer();
      conn->remote = quic_multiaddr(s->remote().address().to_string(), s->remote().port(), s->remote().address().is_v6());
      c->established(conn);
    };
    auto settings = quic_settings(c->cfg.inbound_upgrade_timeout);
    settings.admit = [scope = c->inbound, limits = c->cfg.limits](const asio::ip::udp::endpoint& from) {
      return reserve_inbound(scope, limits, from.address().to_string());
    };
    auto ep = quic::Endpoint::listen(c->io, local, id, settings, accept);
    if (!ep) co_return Out{ep.error().text(), 0};
    c->quic_listeners.push_back(*ep);
    const std::uint16_t port = (*ep)->local().port();
    const bool ip6 = local.address().is_v6();
    for (auto& a : expand_unspecified(tcp_multiaddr(local.address().to_string(), port, ip6))) {
      const auto t = tcp_endpoint(a);
      const Multiaddr q = quic_multiaddr(t->host, port, t->ip6);
      {
        std::lock_guard lk(c->bound_mu);
        c->bound.push_back(q);
      }
      c->emit(NewListenAddr{q});
    }
    co_return Out{std::string(), port};
  });
  if (!r) return stopped_error();
  if (!r->first.empty()) return VaultError::io_text("listen on " + address.to_string() + ": " + r->first);
  return quic_multiaddr(local.address().to_string(), r->second, local.address().is_v6());
}

}  // namespace

Result<Multiaddr> Swarm::listen(const Multiaddr& address) {
  if (auto refused = unavailable_transport(address)) return VaultError::io_text(*refused);
  if (const auto udp = quic::quic_endpoint(address)) return listen_quic(*core_, address, *udp);
  const auto ep = stream_endpoint(address);
  if (!ep || (ep->kind != StreamEndpoint::Host::Ip4 && ep->kind != StreamEndpoint::Host::Ip6))
    return VaultError::io_text("unsupported listen address " + address.to_string());
  const bool ip6 = ep->kind == StreamEndpoint::Host::Ip6;
  using Out = std::pair<std::string, std::uint16_t>;
  auto r = core_->call<Out>([c = core_.get(), ep = *ep, ip6]() -> awaitable<Out> {
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(ep.host, ec);
    if (ec) co_return Out{ec.message(), 0};
    auto acc = std::make_shared<tcp::acceptor>(c->io);
    const tcp::endpoint endpoint(ip, ep.port);
    acc->open(endpoint.protocol(), ec);
    if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && ip6) acc->set_option(asio::ip::v6_only(true), ec);
    if (!ec) acc->bind(endpoint, ec);
    if (!ec) acc->listen(kListenBacklog, ec);
    if (ec) co_return Out{ec.message(), 0};
    const std::uint16_t port = acc->local_endpoint().port();
    c->listeners.push_back(acc);
    for (auto& a : expand_unspecified(with_websocket(tcp_multiaddr(ep.host, port, ip6), ep.websocket))) {
      {
        std::lock_guard lk(c->bound_mu);
        c->bound.push_back(a);
      }
      c->emit(NewListenAddr{a});
    }
    asio::co_spawn(c->io, [c, acc, websocket = ep.websocket]() -> awaitable<void> {
      for (;;) {
        boost::system::error_code aec;
        tcp::socket sock = co_await acc->async_accept(asio::redirect_error(use_awaitable, aec));
        if (aec) {
          if (!acc->is_open()) co_return;
          continue;
        }
        boost::system::error_code rec;
        const auto rep = sock.remote_endpoint(rec);
        InboundSlot slot = rec ? nullptr : reserve_inbound(c->inbound, c->cfg.limits, rep.address().to_string());
        if (!slot) {
          // Closed unread, with no event: a flood of them must cost nothing that grows.
          sock.close(rec);
          continue;
        }
        auto conn = std::make_shared<Connection>(
            *c, websocket ? make_websocket_stream(std::move(sock)) : make_tcp_stream(std::move(sock)), false);
        conn->slot = std::move(slot);
        conn->remote =
            with_websocket(tcp_multiaddr(rep.address().to_string(), rep.port(), rep.address().is_v6()), websocket);
        asio::co_spawn(c->io, [c, conn]() -> awaitable<void> {
          c->upgrading.insert(conn);
          conn->upgrade_timer.expires_after(c->cfg.inbound_upgrade_timeout);
          conn->upgrade_timer.async_wait([w = conn->weak_from_this()](const boost::system::error_code& tec) {
            auto cc = w.lock();
            if (!tec && cc) cc->abort_upgrade();
          });
          std::optional<std::string> failure;
          try {
            boost::system::error_code hec;
            co_await conn->pipe->handshake(false, std::string(), hec);
            if (hec) throw NetError("WebSocket upgrade: " + hec.message());
            co_await upgrade(conn, std::nullopt);
          } catch (const NetError& e) {
            failure = e.what();
          }
          c->upgrading.erase(conn);
          conn->upgrade_timer.cancel();
          if (failure || conn->upgrade_timed_out) {
            boost::system::error_code ignored;
            conn->sock().close(ignored);
            c->emit(IncomingConnectionError{conn->upgrade_timed_out ? "upgrade timed out" : *failure});
            co_return;
          }
          c->established(conn);
        }, asio::detached);
      }
    }, asio::detached);
    co_return Out{std::string(), port};
  });
  if (!r) return stopped_error();
  if (!r->first.empty()) return VaultError::io_text("listen on " + address.to_string() + ": " + r->first);
  return with_websocket(tcp_multiaddr(ep->host, r->second, ip6), ep->websocket);
}

Status Swarm::dial(const Multiaddr& address) {
  if (auto refused = unavailable_transport(address)) return VaultError::io_text(*refused);
  std::optional<PeerId> expected;
  Status st;
  check_dial_target(*core_, address, expected, st);
  if (!st.ok()) return st;
  core_->post([c = core_.get(), address, expected] {
    asio::co_spawn(c->io, [c, address, expected]() -> awaitable<void> {

      try {
        auto conn = co_await connect_and_upgrade(*c, address, expected);
        c->established(conn);
      } catch (const NetError& e) {
        c->emit(OutgoingConnectionError{expected, e.what()});
        if (expected && !c->connection_to(*expected) && !c->dialing.count(*expected)) c->fail_pending(*expected);
      }
    }, asio::detached);
  });
  return {};
}

void Swarm::add_address(const PeerId& peer, const Multiaddr& address) {
  core_->post([c = core_.get(), peer, address] {
    c->remember(peer, address);
  });
}

RequestId Swarm::send_request(const PeerId& peer, std::vector<std::uint8_t> body) {
  const RequestId id = core_->next_request++;
  core_->post([c = core_.get(), peer, id, body = std::move(body)]() mutable {
    c->start_request(peer, id, std::move(body));
  });
  return id;
}

std::optional<std::vector<std::uint8_t>> Swarm::send_response(ResponseChannel channel, std::vector<std::uint8_t> body) {
  auto st = std::move(channel.s_);
  if (!st) return body;
  auto shared = std::make_shared<Bytes>(std::move(body));
  auto r = core_->call<bool>([st, shared]() -> awaitable<bool> {
    if (st->gone || st->dropped || st->stream->reset || st->stream->conn_closed) co_return false;
    st->response = std::move(*shared);
    st->stream->changed.notify();
    co_return true;
  });
  if (r && *r) return std::nullopt;
  return std::move(*shared);
}

Result<RawStream> Swarm::open_raw_stream(const PeerId& peer, const std::string& protocol) {
  using Out = std::pair<std::string, std::shared_ptr<RawStreamState>>;
  auto r = core_->call<Out>([c = core_.get(), peer, protocol]() -> awaitable<Out> {
    auto conn = c->connection_to(peer);
    if (!conn) co_return Out{"no connection to " + peer.to_base58(), nullptr};
    std::shared_ptr<Stream> s;
    try {
      s = conn->open_stream();
      co_await select_outbound(s, protocol);
    } catch (const NotSupported&) {
      if (s) s->do_reset();
      co_return Out{std::string(kUnsupportedProtocols), nullptr};
    } catch (const NetError& e) {
      if (s) s->do_reset();
      co_return Out{e.what(), nullptr};
    }
    co_return Out{std::string(), make_raw_state(c->weak_from_this(), s, conn)};
  });
  if (!r) return stopped_error();
  if (!r->second) return VaultError::io_text(r->first);
  return RawStream(r->second);
}

void Swarm::close_connections(const PeerId& peer) {
  core_->post([c = core_.get(), peer] {
    auto it = c->conns.find(peer);
    if (it == c->conns.end()) return;
    auto list = it->second;
    for (auto& conn : list) conn->close("closed by us");
  });
}

std::optional<SwarmEvent> Swarm::next_event(std::chrono::milliseconds timeout) {
  std::unique_lock lk(core_->ev_mu);
  if (!core_->ev_cv.wait_for(lk, timeout, [&] { return !core_->events.empty(); })) return std::nullopt;
  SwarmEvent e = std::move(core_->events.front());
  core_->events.pop_front();
  return e;
}

std::size_t Swarm::connection_count() const { return core_->conn_count.load(); }
std::size_t Swarm::buffered_body_bytes() const { return core_->budget_used.load(); }

std::size_t Connection::buffered_bytes() const {
  std::size_t n = raw_in.capacity() + plain_in.capacity() + out_plain.capacity();
  for (const auto& [id, s] : streams) n += s->buf.capacity();
  return n;
}

Swarm::Usage Swarm::usage() const {
  auto r = core_->call<Usage>([c = core_.get()]() -> awaitable<Usage> {
    Usage u;
    std::lock_guard lk(c->live->mu);
    u.connections = c->live->all.size();
    for (const Connection* conn : c->live->all) {
      u.streams += conn->streams.size();
      u.buffered_bytes += conn->buffered_bytes();
    }
    u.inbound_reserved = c->inbound_reserved();
    u.known_peers = c->addresses.size();
    for (const auto& [peer, list] : c->addresses) u.known_addresses += list.size();
    co_return u;
  });
  return r.value_or(Usage{});
}

std::vector<Multiaddr> expand_unspecified(const Multiaddr& bound) {
  const auto ep = stream_endpoint(bound);
  if (!ep || (ep->kind != StreamEndpoint::Host::Ip4 && ep->kind != StreamEndpoint::Host::Ip6) ||
      (ep->host != "0.0.0.0" && ep->host != "::"))
    return {bound};
  const bool ip6 = ep->kind == StreamEndpoint::Host::Ip6;
  std::vector<Multiaddr> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {bound};
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    char host[INET6_ADDRSTRLEN] = {};
    if (!ip6 && i->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, host, sizeof host);
    } else if (ip6 && i->ifa_addr->sa_family == AF_INET6) {
      const auto* a6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      if (IN6_IS_ADDR_LINKLOCAL(&a6->sin6_addr)) continue;  // needs a zone, which is not carried
      inet_ntop(AF_INET6, &a6->sin6_addr, host, sizeof host);
    } else {
      continue;
    }
    Multiaddr a = with_websocket(tcp_multiaddr(host, ep->port, ip6), ep->websocket);
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace vault_core::net
