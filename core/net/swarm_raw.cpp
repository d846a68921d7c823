// Streams handed out raw: their received bytes go to an inbox that the reader takes from off the
// loop, their writes queue behind and one loop task feeds them to the stream.
#include "core/net/swarm_internal.hpp"

namespace vault_core::net {

namespace {

// A read hands out at most this much, joining small frames.
constexpr std::size_t kRawReadMax = 1024 * 1024;
// A writer waits while this much of what it wrote is still queued.
constexpr std::size_t kRawWriteBehind = 1024 * 1024;

}  // namespace

void RawInbox::update_give_back_at(const Stream& s) {
  give_back_at = s.consumed < s.window / 2 ? s.window / 2 - s.consumed : 1;
}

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

}  // namespace vault_core::net
