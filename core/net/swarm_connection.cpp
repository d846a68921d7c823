// A connection before its streams: the raw bytes, the Noise channel's frames, and the upgrade
// (multistream-select, the Noise XX handshake, Yamux negotiated), for dials and accepted sockets;
// a QUIC dial, whose TLS handshake does that work.
#include "core/net/swarm_internal.hpp"

namespace vault_core::net {

namespace {

// A read asks the pipe for this much at a time.
constexpr std::size_t kReadChunk = 256 * 1024;

}  // namespace

// Appends one read to `in`, where `off` marks how much of it is already consumed. The buffer may
// move, so pointers into it do not survive the call. With 100 unread bytes and a read of 40, it
// grows to 262244 bytes and is trimmed to 140.
awaitable<void> Connection::fill(Buffer& in, std::size_t& off) {
  // Starting over once everything is consumed keeps the buffer from growing with the total
  // traffic.
  if (off > 0 && off == in.size()) {
    in.clear();
    off = 0;
  }
  const std::size_t have = in.size();
  in.resize(have + kReadChunk);
  boost::system::error_code ec;
  const std::size_t n = co_await pipe->read_some(asio::buffer(in.data() + have, kReadChunk), ec);
  // Trimmed before the error is looked at, so the unfilled tail never passes for received data.
  in.resize(have + n);
  if (ec) throw NetError(ec == asio::error::eof ? "connection closed by peer" : ec.message());
}

// Takes one handshake message, which has the same 2-byte big-endian length as later frames. A
// header of 0x01 0x20 means 288 bytes, so 290 must be there before the message is cut out. Bytes
// behind it stay in raw_in for the next reader.
awaitable<Bytes> Connection::read_noise_message() {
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
void Connection::seal_into(std::span<const std::uint8_t> plain, Buffer& out) {
  out.clear();
  seal_append(plain, out);
}

// Appends `plain` to `out` as Noise frames.
void Connection::seal_append(std::span<const std::uint8_t> plain, Buffer& out) {
  // Rounds up: kMaxPlaintext + 1 bytes make two frames, the second with a single byte, and empty
  // input makes none.
  const std::size_t frames = (plain.size() + noise::kMaxPlaintext - 1) / noise::kMaxPlaintext;
  std::size_t at = out.size();
  // Grown once to the final size, header and tag of each frame included, so encryption writes in
  // place.
  out.resize(at + plain.size() + frames * (2 + noise::kTagSize));
  while (!plain.empty()) {
    const std::size_t n = std::min(plain.size(), noise::kMaxPlaintext);
    const std::size_t len = n + noise::kTagSize;
    out[at] = static_cast<std::uint8_t>(len >> 8);
    out[at + 1] = static_cast<std::uint8_t>(len);
    // Each call uses up the next nonce, so frames must reach the peer in the order they were
    // sealed.
    const auto st = send->encrypt({}, plain.subspan(0, n), std::span<std::uint8_t>(out).subspan(at + 2, len));
    if (!st.ok()) throw NetError(st.error().text());
    at += 2 + len;
    plain = plain.subspan(n);
  }
}

// Moves whole Noise frames from raw_in into plain_in; false when none is complete yet.
bool Connection::open_frames() {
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
    // The plaintext is shorter than the frame by the tag, so this is its exact size.
    plain_in.resize(at + (n > noise::kTagSize ? n - noise::kTagSize : 0));  // short: decrypt refuses it
    const auto st = recv->decrypt({}, std::span<const std::uint8_t>(raw_in).subspan(raw_off + 2, n),
                                  std::span<std::uint8_t>(plain_in).subspan(at));
    if (!st.ok()) throw NetError(st.error().text());
    raw_off += 2 + n;
    any = true;
  }
  // The same housekeeping for raw_in, done once after the loop as only raw_off moves inside it.
  if (raw_off == raw_in.size()) {
    raw_in.clear();
    raw_off = 0;
  } else if (raw_off > kReadChunk) {
    raw_in.erase_front(raw_off);
    raw_off = 0;
  }
  return any;
}

// Frames already in raw_in are opened before anything is read. Reading first could wait for a peer
// that has sent all it has to say.
awaitable<void> Connection::fill_plain() {
  while (!open_frames()) co_await fill(raw_in, raw_off);
}

// `expected` goes in as the id the caller wants, if any, and comes out as the one the address
// names. `st` is written only on failure, so it must be OK on entry. Two equal /p2p parts pass;
// two different ones, or one that differs from the caller's id, are refused.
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
  // Also catches our own id when the caller passed it and the address names none.
  if (expected && *expected == core.local) st = VaultError::io_text("dialling oneself is refused");
}

// Runs the negotiation in three rounds: /noise in the clear, the Noise handshake, then Yamux
// inside the encrypted channel. On return peer, send and recv are set. Failures are thrown as
// NetError; the time limit and closing the socket are left to the caller.
awaitable<std::shared_ptr<Connection>> upgrade(std::shared_ptr<Connection> c, std::optional<PeerId> expected) {
  Core& core = c->core;
  auto raw_fill = [c]() -> awaitable<void> { co_await c->fill(c->raw_in, c->raw_off); };
  auto plain_fill = [c]() -> awaitable<void> { co_await c->fill_plain(); };
  if (c->outbound) {
    {
      // The dialer sends the header and its proposal together, without waiting for the answer to
      // the header, which saves a round trip.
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
      // Bounds how long a peer can keep proposing: kMaxProposals refusals are answered, and then
      // the upgrade fails without reading another.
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
  // Puts the length in front, not counting its own two bytes: a message of 300 bytes starts with
  // 0x01 0x2C.
  auto frame = [](Bytes m) {
    m.insert(m.begin(), {static_cast<std::uint8_t>(m.size() >> 8), static_cast<std::uint8_t>(m.size())});
    return m;
  };
  auto check = [](auto&& r) {
    if (!r.ok()) throw NetError(r.error().text());
  };
  // Only the dialer may have an id to insist on; the listener learns the peer's id from the
  // handshake.
  noise::Handshake hs = c->outbound ? noise::Handshake::initiator(core.identity, expected)
                                    : noise::Handshake::responder(core.identity);
  // The XX pattern has three messages: the dialer writes the first and third, the listener the
  // second. Both branches must mirror each other exactly, or each side waits for the other.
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
  // check_dial_target can refuse our own id only when the address or the caller names it; here it
  // is known from the handshake.
  if (*c->peer == core.local) throw NetError("peer has our own identity");
  auto keys = hs.split();
  c->send.emplace(std::move(keys.send));
  c->recv.emplace(std::move(keys.recv));
  // Each side's sending counter must equal the other's receiving counter, so both start from the
  // same setting.
  c->send->set_nonce(core.cfg.noise_nonce_start);
  c->recv->set_nonce(core.cfg.noise_nonce_start);
  c->open_frames();  // bytes that came with the last handshake message
  // From here on bytes must be sealed before they are written. Each write is awaited before the
  // next is sealed, which keeps the frames in nonce order.
  auto write_plain = [c](Bytes plain) -> awaitable<void> {
    Buffer cipher;
    c->seal_into(plain, cipher);
    co_await c->write_raw(std::move(cipher));
  };
  // The same exchange as for /noise, now read from plain_in through fill_plain.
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
  // Whatever arrived behind the negotiation stays in plain_in and raw_in at their offsets, and
  // reading has to go on from there.
  co_return c;
}

namespace {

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
    // The lookup asks for no family, so addresses of the other one are sorted out here.
    if ((ep.kind == Host::Dns4 && !e.address().is_v4()) || (ep.kind == Host::Dns6 && !e.address().is_v6())) continue;
    // A lookup can list an endpoint more than once. The resolver's order is kept, as the connect
    // tries the targets in that order.
    if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
  }
  if (out.empty()) throw NetError("resolving " + ep.host + ": no address of the asked family");
  co_return out;
}

}  // namespace

// Made on first use and then shared by listeners and dials. There is no lock, so it must be called
// on the loop thread. A failure is not remembered, so the next call tries again.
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

// Lets tcp_multiaddr encode host and port, then swaps the protocol of the port component and
// appends /quic-v1: /tcp/4001 becomes /udp/4001/quic-v1.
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

namespace {


// A QUIC dial: the TLS handshake authenticates the peer, and QUIC's streams stand in for Yamux.
awaitable<std::shared_ptr<Connection>> quic_connect(Core& core, const Multiaddr& addr, std::optional<PeerId> expected,
                                                    std::shared_ptr<Connection>* attempt) {
  auto id = quic_identity(core);
  // The TCP stream is never connected; it only fills the place of the pipe.
  auto c = std::make_shared<Connection>(core, make_tcp_stream(tcp::socket(core.io)), true);
  c->remote = addr.without_p2p();
  // Handed out before the session exists, so a race can already cancel this attempt.
  if (attempt) *attempt = c;
  auto link = std::make_unique<QuicLink>(*c);
  QuicLink* l = link.get();
  c->quic_handler = std::move(link);
  // The session gets a plain pointer to the link, which the connection owns. The time limit is the
  // session's own handshake timeout; upgrade_timer is not started on this path.
  auto s = quic::Endpoint::dial(core.io, *quic::quic_endpoint(addr), id, expected,
                                quic_settings(core.cfg.dial_timeout), l);
  if (!s) throw NetError(s.error().text());
  c->quic = *s;
  if (c->upgrade_timed_out) c->quic->close("dial cancelled");  // cancelled before the session existed
  core.upgrading.insert(c);
  while (!l->up && !l->failure) co_await l->ready.wait();
  // The loop above tests again after each wake, so at this point either `up` or `failure` is set.
  core.upgrading.erase(c);
  if (l->failure) throw NetError(*l->failure);
  c->peer = c->quic->peer();
  co_return c;
}

}  // namespace

// Returns a connection that is ready but not registered: the caller has to pass it to established.
// A failure is thrown as NetError after cleaning up. `attempt`, if given, receives the connection
// early so that it can be cancelled from outside.
awaitable<std::shared_ptr<Connection>> connect_and_upgrade(Core& core, Multiaddr addr, std::optional<PeerId> expected,
                                                           std::shared_ptr<Connection>* attempt) {
  if (quic::quic_endpoint(addr)) co_return co_await quic_connect(core, addr, expected, attempt);
  // Dereferenced without a test, so the address must have passed check_dial_target.
  const auto ep = *stream_endpoint(addr);
  tcp::socket socket(core.io);
  auto c = std::make_shared<Connection>(
      core, ep.websocket ? make_websocket_stream(std::move(socket)) : make_tcp_stream(std::move(socket)), true);
  c->remote = addr.without_p2p();
  if (attempt) *attempt = c;
  core.upgrading.insert(c);
  // One timer covers the lookup, the connect, the WebSocket handshake and the upgrade together,
  // not each of them.
  c->upgrade_timer.expires_after(core.cfg.dial_timeout);
  c->upgrade_timer.async_wait([w = c->weak_from_this()](const boost::system::error_code& ec) {
    auto cc = w.lock();
    if (!ec && cc) cc->abort_upgrade();
  });
  std::optional<std::string> failure;
  try {
    const auto targets = co_await resolve(*c, ep);
    // The timer or a cancel may strike during the lookup, before any socket is open. The connect
    // would open one afterwards and carry on, so the flag is checked first.
    if (c->upgrade_timed_out) throw NetError("dial timed out");
    boost::system::error_code ec;
    // Tries the targets in turn until one accepts; if none does, `ec` is the error of the last.
    co_await asio::async_connect(c->sock(), targets, asio::redirect_error(use_awaitable, ec));
    if (ec) throw NetError(ec.message());
    co_await c->pipe->handshake(true, http_host(ep), ec);
    if (ec) throw NetError("WebSocket upgrade: " + ec.message());
    co_await upgrade(c, expected);
  } catch (const NetError& e) {
    // An aborted step fails with some socket error, so the flag supplies the real reason. Losers
    // of a race get this text too, but it goes unreported.
    failure = c->upgrade_timed_out ? std::string("dial timed out") : std::string(e.what());
  }
  core.upgrading.erase(c);
  c->upgrade_timer.cancel();
  // The timer can also fire when the last step has just succeeded, leaving no failure text but an
  // aborted connection, which must not be returned.
  if (failure || c->upgrade_timed_out) {
    boost::system::error_code ignored;
    c->sock().close(ignored);
    throw NetError(failure ? *failure : "dial timed out");
  }
  co_return c;
}

}  // namespace vault_core::net
