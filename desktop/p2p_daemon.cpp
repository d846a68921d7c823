/*
 * Runs the peer-to-peer sync of one vault: a loop alternates timed ticks, which send requests to
 * peers that are due, with network events, which update peer records and answer or apply sync
 * messages. Vault work goes through the blocking runner, and each step locks the session slot anew
 * and checks the peer's key against the known devices before using the vault. The steps only fill
 * local results; peer records, status and replies are changed after the runner returns. Records of
 * expired peers move to a side map and come back when the peer does.
 */
#include "desktop/p2p_daemon.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/sync/session.hpp"
#include "core/sync/transport.hpp"

namespace vault_desktop {

namespace net = vault_core::net;
namespace sync = vault_core::sync;
using vault_core::codec::Uuid;

namespace {

// Joins several lambdas into one visitor, so std::visit picks the one whose parameter matches the
// event held.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// One whole line, so lines of several threads never interleave.
void say(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The unrevoked device whose signing key the peer id carries; none for any other peer.
vault_core::Result<std::optional<Uuid>> device_of(vault_core::Vault& vault, const net::PeerId& peer) {
  const std::optional<net::Ed25519PublicKey> key = peer.ed25519_key();
  if (!key) return std::optional<Uuid>();
  QB_ASSIGN_OR_RETURN(const vault_core::DeviceKeyMap devices, vault.load_device_keys());
  // This device's own id is passed over, so a peer that carries our own signing key counts as no
  // device.
  for (const auto& [id, signing] : devices)
    if (signing == *key && id != vault.device_id()) return std::optional<Uuid>(id);
  return std::optional<Uuid>();
}

// On failure the session keeps the index it had, and the failure is only logged: the sync that
// came before still stands.
void rebuild_index(VaultSession& session, std::string_view failure_prefix) {
  auto index = session.vault.build_search_index();
  if (index.ok())
    session.index = std::move(index).value();
  else
    say(std::string(failure_prefix) + index.error().message());
}

bool due(const PeerSyncState& s, std::chrono::steady_clock::time_point now) {
  // A peer with a request under way is never due, however long ago it was sent. A response, a
  // failure or a handled request from that peer clears the flag.
  if (s.in_flight) return false;
  // No recorded attempt means due at once; other code resets the stamp on purpose to skip the
  // pacing.
  if (!s.last_attempt) return true;
  // A clock that went backwards counts as no time at all.
  const auto since = now > *s.last_attempt ? now - *s.last_attempt : std::chrono::steady_clock::duration::zero();
  return since >= kP2pPacing;
}

// Adapts the network stack to the interface the daemon uses and owns the swarm behind it.
// Addresses cross the interface as text, so parsing and its error are dealt with here.
class RealSwarm final : public P2pSwarm {
 public:
  explicit RealSwarm(sync::SyncSwarm s) : s_(std::move(s)) {}

  std::string local_peer_id() const override { return s_.swarm->local_peer_id().to_base58(); }
  vault_core::Result<std::vector<std::string>> start_listening(std::uint16_t port) override {
    QB_ASSIGN_OR_RETURN(const std::vector<net::Multiaddr> started, sync::start_listening(*s_.swarm, port));
    std::vector<std::string> out;
    for (const auto& a : started) out.push_back(a.to_string());
    return out;
  }
  vault_core::Status connect(const std::string& address) override {
    auto parsed = net::Multiaddr::parse(address);
    if (!parsed) return vault_core::VaultError::io_text(parsed.error().message);
    return sync::connect_to_peer(*s_.swarm, *parsed);
  }
  std::optional<std::vector<sync::P2pEvent>> next_events(std::chrono::milliseconds timeout) override {
    auto e = s_.behaviour->next_event(timeout);
    if (!e) return std::nullopt;
    // One network event may map to several daemon events, hence the vector; null is kept for a
    // wait that brought no event.
    return sync::map_swarm_event(std::move(*e));
  }
  void register_peer_addrs(const net::PeerId& peer, const std::vector<net::Multiaddr>& addresses) override {
    sync::register_peer_addrs(*s_.behaviour, peer, addresses);
  }
  void send_request(const net::PeerId& peer, const sync::SyncRequest& request) override {
    (void)sync::send_sync_request(*s_.behaviour, peer, request);
  }
  void send_response(net::ResponseChannel channel, sync::SyncResponse response) override {
    (void)sync::send_sync_response(*s_.behaviour, std::move(channel), std::move(response));
  }

 private:
  sync::SyncSwarm s_;
};

}  // namespace

// Orders by length first and by bytes only between equal lengths: the one-byte id {2} sorts before
// the two-byte id {1, 1}. Two empty ids are equal, and memcmp is not called for them.
bool PeerIdLess::operator()(const net::PeerId& a, const net::PeerId& b) const {
  const auto& x = a.bytes();
  const auto& y = b.bytes();
  if (x.size() != y.size()) return x.size() < y.size();
  return x.empty() ? false : std::memcmp(x.data(), y.data(), x.size()) < 0;
}

// Runs the step on the calling thread. Any other runner must likewise finish the step before it
// returns, because the daemon's steps capture locals by reference and their results are read
// straight afterwards.
BlockingRunner inline_runner() {
  return [](const std::function<void()>& step) { step(); };
}

vault_core::Result<std::unique_ptr<P2pSwarm>> build_p2p_swarm(const vault_core::crypto::keys::SigningKeyPair& identity,
                                                               net::MdnsConfig mdns) {
  QB_ASSIGN_OR_RETURN(sync::SyncSwarm s, sync::build_swarm(identity, std::move(mdns)));
  return std::unique_ptr<P2pSwarm>(std::make_unique<RealSwarm>(std::move(s)));
}

// Keeps the order in which peers were first seen and adds each one once, so repeated syncs do not
// lengthen the list.
void note_connected_peer(std::vector<std::string>& connected, const std::string& peer) {
  if (std::find(connected.begin(), connected.end(), peer) == connected.end()) connected.push_back(peer);
}

std::string p2p_status_json(const P2pStatus& s) {
  // The ordered type writes the keys in the order they are set here.
  nlohmann::ordered_json j;
  j["running"] = s.running;
  j["local_peer_id"] = s.local_peer_id;
  j["listen_addrs"] = s.listen_addrs;
  j["connected_peers"] = s.connected_peers;
  j["nat_status"] = s.nat_status;
  j["sync_count"] = s.sync_count;
  return j.dump();
}

// ---- The daemon's handling ----

struct P2pDaemon::Built {
  // Set on success only; when it is empty, `error` says why.
  std::optional<sync::SyncRequest> request;
  std::string error;
};

// The slot, manager, swarm and clock are held by reference and must outlive the daemon; only the
// runner is moved in.
P2pDaemon::P2pDaemon(Uuid vault_id, Uuid device_id, SessionSlot& slot, P2pManager& manager, P2pSwarm& swarm,
                     const vault_core::Clock& clock, BlockingRunner runner)
    : vault_id_(vault_id),
      device_id_(device_id),
      slot_(slot),
      manager_(manager),
      swarm_(swarm),
      clock_(clock),
      runner_(std::move(runner)) {}

P2pDaemon::Built P2pDaemon::build_request(const net::PeerId& peer, const PeerSyncState& state) {
  Built out;
  runner_([&] {
    // The holding lasts to the end of the step, so the session found below is the one used for
    // both the device lookup and the request.
    auto holding = slot_.lock();
    if (!holding.ok()) {
      out.error = "lock: " + holding.error();
      return;
    }
    auto& session = holding.value().session();
    if (!session) {
      out.error = std::string(kVaultLocked);
      return;
    }
    auto device = device_of(session->vault, peer);
    if (!device.ok()) {
      out.error = device.error().message();
      return;
    }
    // A peer whose key belongs to no known device is sent nothing, not even a request.
    if (!device.value()) {
      out.error = std::string(kNotADevice);
      return;
    }
    // The key's device, never what the peer said of itself; and only what that device declared
    // under this key bounds what it is sent.
    const std::optional<vault_core::crdt::VersionVector> declared =
        state.device_id == device.value() ? state.declared_vv : std::nullopt;
    auto r = sync::build_sync_request_for_peer(session->vault, session->vault_path, device.value(),
                                               state.checkpoint_cursor, declared);
    if (!r.ok()) {
      out.error = r.error().message();
      return;
    }
    out.request = std::move(r).value();
  });
  return out;
}

// Builds and sends one request, then marks the peer as in flight so that ticks leave it alone
// until an event clears the flag. A failed build during a tick records the attempt, which holds
// the next try back by the pacing interval.
void P2pDaemon::ask(const net::PeerId& peer, PeerSyncState& state, bool at_discovery) {
  const auto now = clock_.monotonic();
  Built b = build_request(peer, state);
  if (!b.request) {
    say("P2P: build request for " + peer.to_base58() + ": " + b.error);
    // At discovery the record stays untouched, so the next tick tries again.
    if (!at_discovery) {
      state.last_attempt = now;
      state.in_flight = false;
    }
    return;
  }
  swarm_.send_request(peer, *b.request);
  // After a tick the pacing runs from the moment before the request was built; at discovery it
  // runs from the moment after sending.
  state.last_attempt = at_discovery ? clock_.monotonic() : now;
  state.in_flight = true;
}

void P2pDaemon::tick() {
  // One reading of the clock judges every peer in this pass. The loop may call ask because ask
  // changes a record but never adds or removes one.
  const auto now = clock_.monotonic();
  for (auto& [peer, state] : peers_)
    if (due(state, now)) ask(peer, state, false);
}

void P2pDaemon::handle(sync::P2pEvent event) {
  std::visit(Overload{
                 [&](sync::PeerDiscovered& d) {
                   // Registers the addresses before any request, so that the send below has
                   // somewhere to go.
                   swarm_.register_peer_addrs(d.peer.peer, d.peer.addresses);
                   PeerSyncState& state = record(d.peer.peer);
                   // Asks only on first contact. Seeing the same peer again brings no second
                   // request, as either the flag or the stamp is set by then; later requests come
                   // from ticks.
                   if (!state.in_flight && !state.last_attempt) ask(d.peer.peer, state, true);
                 },
                 [&](sync::PeerExpired& x) {
                   if (auto it = peers_.find(x.peer); it != peers_.end()) {
                     // Only records tied to a device are worth keeping: the cursor, the device and
                     // its declared vector survive. The attempt stamp and the in-flight flag do
                     // not, so a peer that returns is asked at once.
                     if (it->second.device_id)
                       learned_[x.peer] = {it->second.checkpoint_cursor, *it->second.device_id,
                                           std::move(it->second.declared_vv)};
                     peers_.erase(it);
                   }
                   const std::string id = x.peer.to_base58();
                   manager_.update([&](P2pStatus& s) {
                     std::erase(s.connected_peers, id);
                   });
                 },
                 [&](sync::RequestReceived& r) { on_request(std::move(r)); },
                 [&](sync::ResponseReceived& r) { on_response(std::move(r)); },
                 [&](sync::RequestFailed& f) {
                   // The attempt stamp stays, so the next request to this peer still waits out the
                   // pacing interval.
                   if (auto it = peers_.find(f.peer); it != peers_.end()) it->second.in_flight = false;
                   say("P2P: sync with " + f.peer.to_base58() + " failed: " + f.error);
                 },
             },
             event);
}

// Gives the peer's record, creating it on first use. A new record takes over what was learned
// before the peer expired, and the kept copy is erased, so a peer sits in one of the two maps at
// most.
PeerSyncState& P2pDaemon::record(const net::PeerId& peer) {
  auto [it, fresh] = peers_.try_emplace(peer);
  if (fresh) {
    if (auto kept = learned_.find(peer); kept != learned_.end()) {
      it->second.checkpoint_cursor = kept->second.checkpoint_cursor;
      it->second.device_id = kept->second.device_id;
      it->second.declared_vv = std::move(kept->second.declared_vv);
      learned_.erase(kept);
    }
  }
  return it->second;
}

sync::SyncResponse P2pDaemon::refusal(std::string error) const {
  sync::SyncResponse r;
  r.device_id = device_id_;
  r.accepted = false;
  r.error = std::move(error);
  return r;
}

// Handles a peer's request in two parts. The step on the runner checks the peer, takes in its data
// and builds the answer, leaving its outcome in `kind`; the switch after it then updates the
// record and replies.
void P2pDaemon::on_request(sync::RequestReceived r) {
  const std::string id = r.peer.to_base58();
  // Unchecked: the vault is locked, so the peer's key could not be looked up.
  enum class Kind { Unchecked, NotADevice, OtherVault, Failed, Answered } kind = Kind::Unchecked;
  std::string error;
  std::optional<sync::SyncResponse> response;
  runner_([&] {
    auto holding = slot_.lock();
    if (!holding.ok()) {
      error = "lock: " + holding.error();
      return;
    }
    auto& session = holding.value().session();
    if (!session) {
      error = std::string(kVaultLocked);
      return;
    }
    auto device = device_of(session->vault, r.peer);
    if (!device.ok()) {
      error = device.error().message();
      return;
    }
    // The device named in the request must be the one the peer's key belongs to. This comes before
    // the vault check, so a stranger does not even learn that the vault id is wrong.
    if (!device.value() || *device.value() != r.request.device_id) {
      kind = Kind::NotADevice;
      return;
    }
    if (r.request.vault_id != vault_id_) {
      kind = Kind::OtherVault;
      return;
    }
    // From here on the peer is verified, so an error below still updates its record, unlike one
    // above.
    kind = Kind::Failed;
    auto in = sync::handle_incoming(session->vault, session->vault_path, r.request);
    if (!in.ok()) {
      error = in.error().message();
      return;
    }
    // Built after the incoming data has been handled, since it needs the decision that came out of
    // that.
    auto built = sync::build_sync_response_for_peer(session->vault, session->vault_path, r.request.version_vector,
                                                    in->decision, r.request.device_id, r.request.checkpoint_cursor);
    if (!built.ok()) {
      error = built.error().message();
      return;
    }
    rebuild_index(*session, "P2P: search index rebuild failed after incoming sync: ");
    response = std::move(built).value();
    kind = Kind::Answered;
  });

  switch (kind) {
    case Kind::NotADevice:
      // Drops the declared vector, so it no longer bounds what a later request to this peer
      // contains.
      if (auto it = peers_.find(r.peer); it != peers_.end()) it->second.declared_vv.reset();
      return;  // the channel closes unanswered
    case Kind::OtherVault:
      swarm_.send_response(std::move(r.channel), refusal("vault ID mismatch"));
      return;
    // Leaves the peer's record alone, as nothing about the peer was verified, and goes on to the
    // refusal below.
    case Kind::Unchecked:
      break;
    case Kind::Failed:
    case Kind::Answered: {
      PeerSyncState& state = record(r.peer);
      state.device_id = r.request.device_id;
      state.checkpoint_cursor = r.request.checkpoint_cursor;
      // The vector is kept only when the exchange went through; after a failure the next request
      // is built without one.
      state.declared_vv = kind == Kind::Answered ? sync::declared_vector(r.request.version_vector) : std::nullopt;
      state.in_flight = false;
      // The peer has more checkpoints to send, so clearing the stamp makes it due at the next
      // tick, without the pacing wait.
      if (r.request.checkpoints_has_more) state.last_attempt.reset();
      manager_.update([&](P2pStatus& s) { note_connected_peer(s.connected_peers, id); });
      break;
    }
  }
  if (kind == Kind::Answered) {
    swarm_.send_response(std::move(r.channel), std::move(*response));
    manager_.update([](P2pStatus& s) { ++s.sync_count; });
    return;
  }
  say("P2P: error handling sync from " + id + ": " + error);
  // Sends the error text to the peer as well, so its side can log the reason.
  swarm_.send_response(std::move(r.channel), refusal(error));
}

// Applies what a peer answered. The in-flight flag is cleared on every path, first of all, so that
// a locked vault or a failed apply cannot block later requests to this peer.
void P2pDaemon::on_response(sync::ResponseReceived r) {
  const std::string id = r.peer.to_base58();
  if (!r.response.accepted) {
    say("P2P: sync rejected by " + id + ": " + r.response.error.value_or(""));
    if (auto it = peers_.find(r.peer); it != peers_.end()) it->second.in_flight = false;
    return;
  }
  {
    PeerSyncState& state = record(r.peer);
    state.in_flight = false;
    // Restarts the pacing from the arrival of the response; if more checkpoints wait, the next
    // line clears the stamp and the peer is due at the next tick.
    state.last_attempt = clock_.monotonic();
    if (r.response.checkpoints_has_more) state.last_attempt.reset();
  }

  enum class Kind { Locked, NotTheDevice, Failed, Applied } kind = Kind::Locked;
  std::string error;
  std::uint64_t applied = 0;
  runner_([&] {
    auto holding = slot_.lock();
    if (!holding.ok()) {
      kind = Kind::Failed;
      error = "lock: " + holding.error();
      return;
    }
    auto& session = holding.value().session();
    // Leaves `kind` at Locked, which ends the handling below without a log line or a status
    // change.
    if (!session) return;
    auto device = device_of(session->vault, r.peer);
    // The same test as for requests: a device id in the response counts only if the peer's key
    // belongs to that device.
    if (!device.ok() || !device.value() || *device.value() != r.response.device_id) {
      kind = Kind::NotTheDevice;
      error = device.ok() ? std::string(kNotADevice) : device.error().message();
      return;
    }
    auto counts = sync::apply_incoming_response(session->vault, session->vault_path, r.response);
    // Runs before the result is examined, so the index is rebuilt from the vault after a failed
    // apply too.
    rebuild_index(*session, "P2P: search index rebuild failed after response apply: ");
    if (!counts.ok()) {
      kind = Kind::Failed;
      error = counts.error().message();
      return;
    }
    kind = Kind::Applied;
    applied = counts->applied;
  });

  if (kind == Kind::Locked) return;
  if (kind == Kind::NotTheDevice) {
    if (auto it = peers_.find(r.peer); it != peers_.end()) it->second.declared_vv.reset();
    say("P2P: error applying response from " + id + ": " + error);
    return;
  }
  // Reached for Applied and Failed alike: the cursor and device are taken over in both cases, the
  // declared vector only after a successful apply.
  if (auto it = peers_.find(r.peer); it != peers_.end()) {
    it->second.device_id = r.response.device_id;
    it->second.checkpoint_cursor = r.response.checkpoint_cursor;
    it->second.declared_vv =
        kind == Kind::Applied ? sync::declared_vector(r.response.version_vector) : std::nullopt;
  }
  manager_.update([&](P2pStatus& s) {
    note_connected_peer(s.connected_peers, id);
    // A response that changed nothing lists the peer as connected but does not raise the count; a
    // request answered by on_request always raises it.
    if (kind == Kind::Applied && applied != 0) ++s.sync_count;
  });
  if (kind == Kind::Failed) say("P2P: error applying response from " + id + ": " + error);
}

// ---- The run ----

vault_core::Status run_p2p_daemon(const P2pDaemonInputs& inputs, SessionSlot& slot, P2pManager& manager,
                                  const vault_core::Clock& clock, BlockingRunner runner, SwarmFactory make_swarm) {
  using vault_core::crypto::keys::SigningKeyPair;
  // Without a seed a new key pair is generated for this run, so the peer id differs from run to
  // run.
  const SigningKeyPair identity =
      inputs.identity_seed ? SigningKeyPair::from_seed(inputs.identity_seed->bytes()) : SigningKeyPair::generate();
  if (!make_swarm) make_swarm = [](const SigningKeyPair& id) { return build_p2p_swarm(id); };
  QB_ASSIGN_OR_RETURN(std::unique_ptr<P2pSwarm> swarm, make_swarm(identity));
  // A failure up to this point returns before the status says running and before the manager is
  // told of listening.
  QB_ASSIGN_OR_RETURN(std::vector<std::string> listening, swarm->start_listening(inputs.port));

  std::atomic<bool>& stop = manager.stop_flag();
  // A stop requested during start-up skips the announcement, and the loop below then does not run
  // either.
  if (!stop) {
    manager.update([&](P2pStatus& s) {
      s.running = true;
      s.local_peer_id = swarm->local_peer_id();
      s.listen_addrs = listening;
      s.nat_status = "lan";
    });
    manager.mark_listening();
    // The result is dropped: an unreachable first peer does not end the daemon, which can still
    // find others.
    if (inputs.peer) (void)swarm->connect(*inputs.peer);
  }

  {
    // The inner scope ends the daemon before the swarm it refers to is closed.
    P2pDaemon daemon(inputs.vault_id, inputs.device_id, slot, manager, *swarm, clock, std::move(runner));
    auto next_tick = clock.monotonic();  // the first tick fires at once
    // Short waits only make the stop flag seen sooner; they handle nothing.
    constexpr std::chrono::milliseconds kLongestWait{250};
    while (!stop) {
      const auto now = clock.monotonic();
      if (now >= next_tick) {
        daemon.tick();
        // Ticks missed while busy are skipped, not replayed.
        while (next_tick <= clock.monotonic()) next_tick += kP2pTick;
        continue;
      }
      // The cast cuts off fractions, so 0.4 ms left would become a wait of 0 and the loop would
      // spin; the added millisecond makes it 1. With 300.7 ms left the sum is 301, which the cap
      // lowers to 250.
      const auto wait = std::min(kLongestWait, std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - now) +
                                                   std::chrono::milliseconds(1));
      if (auto events = swarm->next_events(wait))
        for (auto& e : *events) daemon.handle(std::move(e));
    }
  }
  manager.update([](P2pStatus& s) {
    s.running = false;
    s.connected_peers.clear();
  });
  swarm.reset();  // listeners and connections close
  return {};
}

// Wraps the run for a task thread: errors and exceptions become one log line instead of leaving
// the function, and the manager hears of the end on every path.
void run_p2p_daemon_task(const P2pDaemonInputs& inputs, SessionSlot& slot, P2pManager& manager,
                         const vault_core::Clock& clock, BlockingRunner runner, SwarmFactory make_swarm) {
  std::string failure;
  try {
    auto st = run_p2p_daemon(inputs, slot, manager, clock, std::move(runner), std::move(make_swarm));
    // The network's own failures read as their description alone, as the stack writes them.
    if (!st.ok())
      failure = st.error().kind() == vault_core::ErrorKind::Io && !st.error().text().empty() ? st.error().text()
                                                                                            : st.error().message();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (!failure.empty()) {
    say("P2P daemon error: " + failure);
    // Needed because an early return or an exception skips the closing status update in
    // run_p2p_daemon.
    manager.update([](P2pStatus& s) { s.running = false; });
  }
  // Comes last, after the final status is written, so whoever waits for the end does not see a run
  // still marked as running.
  manager.mark_ended();
}

}  // namespace vault_desktop
