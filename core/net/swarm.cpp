// The swarm's event loop on Boost.Asio, its connections by peer, dials by peer id racing their
// candidates, the TCP, WebSocket and QUIC listeners with their inbound limits, and the public
// face; the rest of the swarm is in the sources named in swarm_internal.hpp.
#include "core/net/swarm_internal.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace vault_core::net {

// The braces fill RequestResponseConfig by position: protocol, frame limit, check_on_write,
// request timeout, max_streams. Reordering the fields of that struct changes the meaning here
// without an error where the types still convert.
SwarmConfig sync_swarm_config() {
  SwarmConfig c;
  c.request_response = {std::string(kSyncProtocol), kSyncFrameLimit, false, 60s, 100};
  c.idle_timeout = 30s;
  return c;
}

// Unlike the sync settings, check_on_write is true, so the frame limit applies to bodies we write
// as well as to those we read. A connection may also stay idle longer (60 s) than one request may
// take (30 s).
SwarmConfig pair_swarm_config() {
  SwarmConfig c;
  c.request_response = {std::string(kPairProtocol), kPairFrameLimit, true, 30s, 100};
  c.idle_timeout = 60s;
  return c;
}

namespace {

// A dial by peer id starts its next candidate this long after the one before.
constexpr auto kDialStagger = std::chrono::milliseconds(250);

}  // namespace

// Takes one inbound place for `address`, or returns null when the total or the address's own count
// is at its limit. The place is given back by the slot's deleter, so whoever holds the slot holds
// the place. With a limit of 2 per address, a third connection gets null; once one of the first
// two drops its slot the count is 1 and the next call succeeds.
InboundSlot reserve_inbound(const std::shared_ptr<InboundScope>& scope, const SwarmLimits& limits,
                            const std::string& address) {
  std::lock_guard lk(scope->mu);
  auto& here = scope->per_address[address];
  if (scope->total >= limits.inbound_connections || here >= limits.inbound_connections_per_address) {
    // operator[] has just inserted a zero for an address without connections. It is taken out
    // again, or every refused address would leave an entry behind. `here` dangles after this, so
    // nothing may use it.
    if (here == 0) scope->per_address.erase(address);
    return nullptr;
  }
  scope->total++;
  here++;
  // The pointer only has to be non-null, since callers test the slot; the deleter ignores it. The
  // deleter owns a reference to the scope, so a slot may outlive the core that issued it.
  return InboundSlot(static_cast<void*>(scope.get()), [scope, address](void*) {
    std::lock_guard g(scope->mu);
    scope->total--;
    auto it = scope->per_address.find(address);
    // Entries exist only for addresses with at least one place taken, which is why the find above
    // cannot miss.
    if (--it->second == 0) scope->per_address.erase(it);
  });
}

// The candidates of one dial by peer id, racing.
struct DialRace {
  // `started` counts attempts launched and `running` those not finished yet. While started is
  // below attempts.size(), the stagger loop still has candidates to launch.
  std::size_t started = 0, running = 0;
  bool won = false;
  // Reported as it stands when there was no candidate to try; otherwise the latest failure
  // overwrites it.
  std::string last = "no known address";
  std::vector<std::shared_ptr<Connection>> attempts;  // the ones under way, by candidate
};

// Makes an upgraded connection usable; c->peer must be set. It is listed in conns and counted
// before its loops start and before the event goes out, so whatever reacts to the event finds it
// there. Requests that waited for this peer follow after the event. A QUIC connection gets no read
// or write loop, as its session reports to the QuicLink instead.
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
    // The list leaves the map before any exchange starts, so each waiting request is handed out
    // once.
    auto reqs = std::move(it->second);
    pending.erase(it);
    for (auto& r : reqs) asio::co_spawn(io, outbound_exchange(c, r.id, std::move(r.body)), asio::detached);
  }
  c->check_idle();
}

// Closing connections can still be listed in conns, so they are passed over. Among the usable ones
// the earliest established wins; null means that a new dial is needed.
std::shared_ptr<Connection> Core::connection_to(const PeerId& peer) {
  auto it = conns.find(peer);
  if (it == conns.end()) return nullptr;
  for (auto& c : it->second)
    if (!c->closed && !c->going_away) return c;
  return nullptr;
}

void Core::dial_peer(const PeerId& peer) {
  // A peer stays in `dialing` from here until its race is won or lost, so there is one race per
  // peer at a time.
  if (dialing.count(peer)) return;
  dialing.insert(peer);
  std::vector<Multiaddr> candidates = first_addresses ? first_addresses(peer) : std::vector<Multiaddr>();
  if (auto known = addresses.find(peer); known != addresses.end())
    for (const auto& a : known->second)
      if (std::find(candidates.begin(), candidates.end(), a) == candidates.end()) candidates.push_back(a);
  // Each candidate gets a fresh copy of the expected id because check_dial_target writes to it. An
  // address whose /p2p part names another peer is dropped here, and for our own id every candidate
  // is.
  std::erase_if(candidates, [&](const Multiaddr& a) {
    std::optional<PeerId> expected = peer;
    Status st;
    check_dial_target(*this, a, expected, st);
    return !st.ok() || *expected != peer;
  });
  // Cutting comes after filtering, so unusable addresses take no place. Candidates from
  // first_addresses stand in front and are the last to be cut.
  if (candidates.size() > kMaxDialCandidates) candidates.resize(kMaxDialCandidates);
  // The candidates race, each started kDialStagger after the one before unless that one already
  // failed: the first to complete wins and the others are cancelled, so addresses that never
  // answer (stale or spoofed) cost one stagger each instead of a whole dial timeout.
  auto race = std::make_shared<DialRace>();
  // Sized once, before any attempt starts: each attempt is given a pointer into this vector, so it
  // must not grow later. dial_lost also reads the number of candidates from its size.
  race->attempts.resize(candidates.size());
  if (candidates.empty()) {
    // With nothing started and nothing to start, this counts as lost at once and reports "no known
    // address".
    dial_lost(peer, *race);
    return;
  }
  // No shared reference to the core here: the loop ends before the core goes.
  asio::co_spawn(io, [this, peer, race, candidates = std::move(candidates)]() -> awaitable<void> {
    // Three candidates that never answer are started at 0, 250 and 500 ms.
    asio::steady_timer stagger(io);
    for (std::size_t i = 0; i < candidates.size() && !race->won; ++i) {
      if (i > 0 && race->running > 0) {
        stagger.expires_after(kDialStagger);
        boost::system::error_code ec;
        co_await stagger.async_wait(asio::redirect_error(use_awaitable, ec));
        // A winner may have appeared during the wait. It has already cancelled the others, so an
        // attempt started now would be missed by that sweep.
        if (race->won) break;
      }
      // Counted here and not inside the attempt, so the race cannot look finished between the
      // spawn and the attempt's first step.
      race->running++;
      race->started++;
      asio::co_spawn(io, dial_attempt(peer, race, candidates[i], i), asio::detached);
    }
  }, asio::detached);
}

// Runs one candidate of the race. The arguments are taken by value because the coroutine outlives
// the loop that spawned it, and its reference to the race keeps the slot that connect_and_upgrade
// writes to alive.
awaitable<void> Core::dial_attempt(PeerId peer, std::shared_ptr<DialRace> race, Multiaddr a, std::size_t slot) {
  try {
    auto c = co_await connect_and_upgrade(*this, std::move(a), peer, &race->attempts[slot]);
    race->running--;
    // The own slot is emptied before the sweep below, or the winner would cancel itself.
    race->attempts[slot].reset();
    if (race->won) co_return;  // a second finisher in the same turn: dropped
    race->won = true;
    for (auto& other : race->attempts) {
      if (!other) continue;
      // A QUIC attempt without a session yet takes the other branch; quic_connect looks at
      // upgrade_timed_out once the session exists.
      if (other->quic)
        other->quic->close("dial cancelled");
      else
        other->abort_upgrade();
    }
    dialing.erase(peer);
    established(c);
  } catch (const NetError& e) {
    // Losers cancelled by the winner end up here too. dial_lost returns at once for them because
    // `won` is set, so they cause no event.
    race->running--;
    race->attempts[slot].reset();
    race->last = e.what();
    dial_lost(peer, *race);
  }
}

// Called after every failed attempt, but acts only for the last one, so a dial gives at most one
// error event. With three candidates, a first failure while started is 1 returns here; the failure
// that leaves started at 3 and running at 0 reports its own text.
void Core::dial_lost(const PeerId& peer, DialRace& race) {
  if (race.won || race.running > 0 || race.started < race.attempts.size()) return;
  dialing.erase(peer);
  emit(OutgoingConnectionError{peer, race.last});
  // Another connection to the peer, such as an inbound one, may have come up during the race; then
  // the requests are not failed.
  if (!connection_to(peer)) fail_pending(peer);
}

// Runs on the loop thread, posted by the destructor. Listeners go first so that nothing new
// arrives while the connections are closed.
void Core::shutdown() {
  for (auto& l : listeners) {
    boost::system::error_code ec;
    l->close(ec);
  }
  listeners.clear();
  for (auto& q : quic_listeners) q->close();
  quic_listeners.clear();
  // Works on a copy that holds references, so the set may change while its connections are closed.
  for (auto& c : std::vector<std::shared_ptr<Connection>>(upgrading.begin(), upgrading.end())) {
    if (c->quic) c->quic->close("swarm stopped");
    boost::system::error_code ec;
    c->sock().close(ec);
  }
  // Copied for the same reason: closing a connection may alter conns.
  auto all = conns;
  for (auto& [p, list] : all)
    for (auto& c : list) c->close("swarm stopped");
  // Makes run() return in spite of the work guard, which ends the thread. Handlers still queued
  // are not run.
  io.stop();
}

// ---- public face

namespace {
Multiaddr with_websocket(Multiaddr tcp_address, bool websocket) {
  if (websocket) tcp_address.push(Component{Protocol::Ws, {}});
  return tcp_address;
}
}  // namespace

VaultError stopped_error() { return VaultError::io_text("swarm stopped"); }

Swarm::Swarm(std::shared_ptr<Core> core) : core_(std::move(core)) {}

std::unique_ptr<Swarm> Swarm::start(const crypto::keys::SigningKeyPair& identity, SwarmConfig config) {
  auto core = std::make_shared<Core>(identity, std::move(config));
  // The thread holds a plain pointer to the core. That holds because the destructor joins the
  // thread before core_ is released.
  core->thread = std::thread([c = core.get()] {
    // Keeps run() from returning when there is nothing to do, so only stop() ends the loop.
    auto guard = asio::make_work_guard(c->io);
    // A handler that throws must not end the process: the loop goes on with the next one.
    for (;;) {
      try {
        // After an exception run() may be called again without a restart; a normal return means
        // the loop was stopped.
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
    // Setting the flag and posting the shutdown under one lock means that a poster taking post_mu
    // either queues ahead of the shutdown or sees `stopped`.
    std::lock_guard lk(core_->post_mu);
    core_->stopped = true;
    asio::post(core_->io, [c = core_.get()] { c->shutdown(); });
  }
  // Joined with the lock released, as a handler might be waiting for it. The swarm must not be
  // destroyed on its own loop thread, which would be joining itself.
  core_->thread.join();
}

const PeerId& Swarm::local_peer_id() const { return core_->local; }

std::vector<Multiaddr> Swarm::listen_addresses() const {
  // The loop thread appends to `bound`, so callers get a copy made under the lock.
  std::lock_guard lk(core_->bound_mu);
  return core_->bound;
}

void Swarm::set_first_dial_addresses(std::function<std::vector<Multiaddr>(const PeerId&)> f) {
  // Assigned on the loop thread, where dial_peer reads it, so it needs no lock.
  core_->call<bool>([c = core_.get(), f = std::move(f)]() mutable -> awaitable<bool> {
    c->first_addresses = std::move(f);
    co_return true;
  });
}

// Finds /wss at any place in the address. listen and dial ask this first, so the caller gets this
// specific text and not a general refusal.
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
      // The connection is built around a TCP stream that is never connected; its traffic runs over
      // the session. Handler, session and peer must all be set before established, which reads the
      // peer and tells QUIC apart by the session.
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
    // Counts against the same scope as the TCP listener, so the limits cover both transports
    // together. The hook captures the scope and a copy of the limits, not the core.
    settings.admit = [scope = c->inbound, limits = c->cfg.limits](const asio::ip::udp::endpoint& from) {
      return reserve_inbound(scope, limits, from.address().to_string());
    };
    auto ep = quic::Endpoint::listen(c->io, local, id, settings, accept);
    if (!ep) co_return Out{ep.error().text(), 0};
    c->quic_listeners.push_back(*ep);
    // Asked from the endpoint, because a requested port 0 is replaced by one the system picks.
    const std::uint16_t port = (*ep)->local().port();
    const bool ip6 = local.address().is_v6();
    // expand_unspecified reads stream addresses only, so the address goes through it as TCP and
    // each result is turned back into a QUIC one.
    for (auto& a : expand_unspecified(tcp_multiaddr(local.address().to_string(), port, ip6))) {
      const auto t = tcp_endpoint(a);
      const Multiaddr q = quic_multiaddr(t->host, port, t->ip6);
      {
        // Recorded before the event is emitted, so a caller that takes the event finds the address
        // in listen_addresses.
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

// Binds on the loop thread and starts the accept loop there. Hosts must be numeric; names are
// refused. The result keeps the host as asked, even an unspecified one, but carries the real port.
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
    // Each step runs only if the one before succeeded, so `ec` keeps the first failure.
    if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
    // Must come before bind. It leaves IPv4 on the same port to a listener of its own.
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
          // shutdown closes the acceptor, which ends this loop; after other errors accepting goes
          // on.
          if (!acc->is_open()) co_return;
          continue;
        }
        boost::system::error_code rec;
        const auto rep = sock.remote_endpoint(rec);
        // A peer that is already gone has no remote endpoint and is treated like a refused one.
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
        // Each upgrade has its own coroutine, so a slow peer does not hold up accepting.
        asio::co_spawn(c->io, [c, conn]() -> awaitable<void> {
          c->upgrading.insert(conn);
          conn->upgrade_timer.expires_after(c->cfg.inbound_upgrade_timeout);
          // The weak reference keeps the timer from prolonging the connection's life. `tec` is set
          // when the timer was cancelled.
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
          // The timer can fire just as the upgrade finishes, without any exception, so the flag is
          // tested as well. It also picks the text, since `failure` may be empty then.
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

// Address faults are returned at once on the caller's thread; an OK status only says that the dial
// was queued.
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
        // Waiting requests are left alone while another connection is open or a race by peer id is
        // running, since that race settles them itself.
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

void Swarm::close_connections(const PeerId& peer) {
  core_->post([c = core_.get(), peer] {
    auto it = c->conns.find(peer);
    if (it == c->conns.end()) return;
    // A copy, because closing may change the list in conns.
    auto list = it->second;
    for (auto& conn : list) conn->close("closed by us");
  });
}

std::optional<SwarmEvent> Swarm::next_event(std::chrono::milliseconds timeout) {
  std::unique_lock lk(core_->ev_mu);
  // The predicate guards against spurious wakeups; a zero timeout just polls.
  if (!core_->ev_cv.wait_for(lk, timeout, [&] { return !core_->events.empty(); })) return std::nullopt;
  // Moved out, as some events carry move-only channels or streams.
  SwarmEvent e = std::move(core_->events.front());
  core_->events.pop_front();
  return e;
}

std::size_t Swarm::connection_count() const { return core_->conn_count.load(); }
std::size_t Swarm::buffered_body_bytes() const { return core_->budget_used.load(); }

// Sums capacity, not size, because the memory held is what counts. It reads buffers that the loop
// changes, so it belongs on the loop thread.
std::size_t Connection::buffered_bytes() const {
  std::size_t n = raw_in.capacity() + plain_in.capacity() + out_plain.capacity();
  for (const auto& [id, s] : streams) n += s->buf.capacity();
  return n;
}

// Counts connection objects that are alive, including ones not yet established, so it can exceed
// connection_count. A stopped swarm gives zeros.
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
    // An interface may have no address at all, which leaves ifa_addr null.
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
