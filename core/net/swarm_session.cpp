// The Yamux session of a connection: frames queued, sealed and written; frames read and
// dispatched to their streams; the streams' windows (flow control) and closes; and QUIC's own
// streams standing in for it. multistream-select on each stream.
#include "core/net/swarm_internal.hpp"

namespace vault_core::net {

namespace {

// Plaintext queued on a connection before its writers wait: the write loop seals and sends it in
// one batch, and at 1 MiB the batches were too small to keep the socket busy.
constexpr std::size_t kWriteHighWater = 4 * 1024 * 1024;
// Over plain TCP the queue is sealed this much at a time, and at most kSealAhead of sealed
// bytes wait for the socket.
constexpr std::size_t kSealSlice = 4 * noise::kMaxPlaintext;
constexpr std::size_t kSealAhead = 1024 * 1024;
// A QUIC stream's writer waits while this much of its data is still unsent, and hands the
// session at most kQuicWriteSlice at a time (each piece is copied until acknowledged).
constexpr std::size_t kQuicWriteHighWater = 1024 * 1024;
constexpr std::size_t kQuicWriteSlice = 256 * 1024;
constexpr auto kGoAwayGrace = std::chrono::seconds(1);

}  // namespace

void Connection::send_frame(yamux::Type t, std::uint16_t flags, std::uint32_t sid, std::uint32_t length,
                            std::span<const std::uint8_t> payload) {
  if (closed || going_away) return;
  const auto h = yamux::encode_header({t, flags, sid, length});
  out_plain.insert(out_plain.end(), h.begin(), h.end());
  out_plain.insert(out_plain.end(), payload.begin(), payload.end());
  write_notify.notify();
}

// Over plain TCP: seals a slice of the queue at a time and writes without blocking, so the
// loop seals the next slice while the kernel drains the socket instead of one batch being
// sealed whole and then written whole (the socket idles during the first, the AEAD during the
// second).
awaitable<void> Connection::socket_write_loop() {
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
awaitable<void> Connection::gather_turn() {
  for (int i = 0; i < 4 && !closed; ++i) {
    const std::size_t before = queued_plain();
    co_await asio::post(sock().get_executor(), use_awaitable);
    if (queued_plain() == before) break;
  }
}

awaitable<void> Connection::write_loop() {
  if (pipe->raw_socket_writes()) return socket_write_loop();
  return framed_write_loop();
}

awaitable<void> Connection::framed_write_loop() {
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

awaitable<void> Connection::read_loop() {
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
void Connection::protocol_error(const std::string& why) {
  send_frame(yamux::Type::GoAway, 0, 0, yamux::kGoAwayProtocolError);
  going_away = why;
  upgrade_timer.expires_after(kGoAwayGrace);
  upgrade_timer.async_wait([w = weak_from_this()](const boost::system::error_code& ec) {
    auto c = w.lock();
    if (!ec && c) c->close(*c->going_away);
  });
  throw GoingAway(why);
}

// A stream the peer opens, counted at once: null past the limit (the caller resets it).
std::shared_ptr<Stream> Connection::accept_stream(std::uint32_t id) {
  if (inbound_streams >= core.cfg.request_response.max_streams) return nullptr;
  auto s = std::make_shared<Stream>(this, id, sock().get_executor());
  s->inbound = true;
  inbound_streams++;
  streams[id] = s;
  idle_timer.cancel();
  return s;
}

std::shared_ptr<Stream> Connection::open_stream() {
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

void Connection::stream_done(Stream& s) {
  if (closed) return;
  forget(s);
  check_idle();
}

void Connection::forget(Stream& s) {
  if (streams.erase(s.id) && s.inbound) inbound_streams--;
  window_extra -= s.window - yamux::kInitialWindow;
  s.window = yamux::kInitialWindow;
}

void Connection::check_idle() {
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

void Stream::consume(std::size_t n) {
  off += n;
  if (off == buf.size()) {
    buf.clear();
    off = 0;
  }
  give_back(n);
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

// A stream that is read as fast as it arrives doubles its receive window at each update, up to
// kMaxStreamWindow (core/net/limits.hpp): 256 KiB over the loop's round trip would cap one
// stream far below the link.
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

std::shared_ptr<Stream> QuicLink::find(std::int64_t id) {
  auto it = c.streams.find(static_cast<std::uint32_t>(id));
  return it == c.streams.end() ? nullptr : it->second;
}

void QuicLink::on_established() {
  up = true;
  ready.notify();
}

void QuicLink::on_stream_open(std::int64_t id) {
  if (c.closed) return;
  auto s = c.accept_stream(static_cast<std::uint32_t>(id));
  if (!s) {
    c.quic->reset_stream(id);
    return;
  }
  asio::co_spawn(c.sock().get_executor(), inbound_stream(c.shared_from_this(), s), asio::detached);
}

void QuicLink::on_stream_data(std::int64_t id, std::span<const std::uint8_t> data, bool fin) {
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

void QuicLink::on_stream_reset(std::int64_t id) {
  auto s = find(id);
  if (!s) return;
  s->reset = true;
  c.forget(*s);
  c.check_idle();
  s->tell_inbox();
  s->changed.notify();
}

void QuicLink::on_writable() {
  for (auto& [id, s] : c.streams) s->changed.notify();
}

void QuicLink::on_closed(const std::string& why) {
  failure = why;
  ready.notify();
  c.close(why);
}

// ---- multistream-select on a stream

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

}  // namespace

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

}  // namespace vault_core::net
