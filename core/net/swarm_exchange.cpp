// The request-response exchanges: one request and one answer per stream, each a length-prefixed
// body read within the swarm's body budget and the connection's share of it; the response
// channel; requests waiting for a connection to their peer.
#include "core/net/swarm_internal.hpp"

namespace vault_core::net {

namespace {

// Room in the budget is taken this much at a time, before the bytes are read.
constexpr std::size_t kBodyChunk = 64 * 1024;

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

// Reads one length-prefixed body into room taken in `hold`; room for each chunk is taken before
// it is read, so a stalled or lying peer holds at most one chunk beyond what it sent. The room
// stays taken for as long as the caller keeps `hold`.
awaitable<Bytes> read_frame(BudgetHold& hold, const std::shared_ptr<Stream>& s, std::uint32_t limit) {
  std::uint8_t hdr[kFrameHeaderSize];
  co_await s->read_exact(hdr, sizeof hdr);
  const std::uint32_t len = decode_frame_length(std::span<const std::uint8_t, kFrameHeaderSize>(hdr, kFrameHeaderSize));
  if (len > limit) throw NetError(frame_too_large(len, limit));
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
    BudgetHold hold{*c, true};
    Bytes response = co_await read_frame(hold, s, rr.frame_limit);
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
  // A request keeps its room until it is answered or dropped: read requests waiting in the event
  // queue or with the application count against the peer's share like those being read.
  std::optional<BudgetHold> hold;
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
    hold.emplace(*c, false);
    Bytes request = co_await read_frame(*hold, s, rr.frame_limit);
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
    hold.reset();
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

}  // namespace vault_core::net
