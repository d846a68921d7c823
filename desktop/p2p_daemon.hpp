#pragma once
// The P2P sync daemon (namespace vault_desktop): one long task that owns a sync swarm, asks each
// known peer for an exchange every 3 s tick at most once per 10 s, answers its peers' requests,
// applies their answers and publishes its state in the P2pManager.
//
// The daemon talks only to the vault's own devices. Its swarm identity is this device's Ed25519
// signing key, so a peer id names a device: a peer whose key is not an authorised, unrevoked
// device of the open vault is never asked, and a request from it, or one whose device id is not
// the peer key's device, is dropped without an answer.
//
// Threading: the swarm and the peer table belong to the daemon's own thread. Every vault step
// (building a request; answering one; applying an answer) is handed to a BlockingRunner, which
// runs it where blocking on the session slot is allowed and returns when it is done, so events
// stay one at a time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/codec/uuid.hpp"
#include "core/crdt/vv.hpp"
#include "core/crypto/keys.hpp"
#include "core/error.hpp"
#include "core/sync/behaviour.hpp"
#include "desktop/session.hpp"
#include "desktop/shared_state.hpp"

namespace vault_desktop {

inline constexpr std::chrono::milliseconds kP2pTick{3'000};
inline constexpr std::chrono::milliseconds kP2pPacing{10'000};
inline constexpr std::string_view kNotADevice = "peer is not an authorised device of this vault";

// Runs the step to its end, possibly on another thread, and returns after it.
using BlockingRunner = std::function<void(const std::function<void()>&)>;
BlockingRunner inline_runner();

// What the daemon needs of its swarm. The real one wraps SyncSwarm; tests give a fake.
class P2pSwarm {
 public:
  virtual ~P2pSwarm() = default;
  virtual std::string local_peer_id() const = 0;
  // The listeners of the three addresses of `port`; those that started, as asked.
  virtual vault_core::Result<std::vector<std::string>> start_listening(std::uint16_t port) = 0;
  // Starts a dial of the address; failures are the caller's to ignore.
  virtual vault_core::Status connect(const std::string& address) = 0;
  // The events of the next swarm event (possibly none), or nothing when `timeout` passed first.
  virtual std::optional<std::vector<vault_core::sync::P2pEvent>> next_events(std::chrono::milliseconds timeout) = 0;
  virtual void register_peer_addrs(const vault_core::net::PeerId& peer,
                                   const std::vector<vault_core::net::Multiaddr>& addresses) = 0;
  virtual void send_request(const vault_core::net::PeerId& peer, const vault_core::sync::SyncRequest& request) = 0;
  virtual void send_response(vault_core::net::ResponseChannel channel, vault_core::sync::SyncResponse response) = 0;
};

// The sync swarm under `identity`. Fails as build_swarm does.
vault_core::Result<std::unique_ptr<P2pSwarm>> build_p2p_swarm(const vault_core::crypto::keys::SigningKeyPair& identity,
                                                               vault_core::net::MdnsConfig mdns = {});

// Peer ids by their bytes (shorter first), for the peer table.
struct PeerIdLess {
  bool operator()(const vault_core::net::PeerId& a, const vault_core::net::PeerId& b) const;
};

struct PeerSyncState {
  std::optional<std::uint64_t> checkpoint_cursor;
  std::optional<vault_core::codec::Uuid> device_id;
  // The vector `device_id` declared under this key in the last message of it that applied; our
  // next request carries only what lies above it. Replaced at each such message (so a peer that
  // went back gets the gap), dropped when one fails, and held in memory only: a restart, or a
  // new key, starts again from the whole log.
  std::optional<vault_core::crdt::VersionVector> declared_vv;
  std::optional<std::chrono::steady_clock::time_point> last_attempt;
  bool in_flight = false;
};

// The daemon's handling of ticks and events, without a loop: the loop below drives it, and tests
// drive it with a fake swarm and a manual clock.
class P2pDaemon {
 public:
  // All references must outlive the daemon.
  P2pDaemon(vault_core::codec::Uuid vault_id, vault_core::codec::Uuid device_id, SessionSlot& slot,
            P2pManager& manager, P2pSwarm& swarm, const vault_core::Clock& clock, BlockingRunner runner);

  // The paced pass: every idle peer never tried, or tried 10 s ago or more, is asked.
  void tick();
  void handle(vault_core::sync::P2pEvent event);

  const std::map<vault_core::net::PeerId, PeerSyncState, PeerIdLess>& peers() const { return peers_; }

 private:
  struct Built;
  Built build_request(const vault_core::net::PeerId& peer, const PeerSyncState& state);
  void ask(const vault_core::net::PeerId& peer, PeerSyncState& state, bool at_discovery);
  void on_request(vault_core::sync::RequestReceived r);
  void on_response(vault_core::sync::ResponseReceived r);
  vault_core::sync::SyncResponse refusal(std::string error) const;
  // The peer's record, made with what its key told us before an expiry removed the last one.
  PeerSyncState& record(const vault_core::net::PeerId& peer);

  vault_core::codec::Uuid vault_id_;
  vault_core::codec::Uuid device_id_;
  SessionSlot& slot_;
  P2pManager& manager_;
  P2pSwarm& swarm_;
  const vault_core::Clock& clock_;
  BlockingRunner runner_;
  std::map<vault_core::net::PeerId, PeerSyncState, PeerIdLess> peers_;
  // What a device's key declared in a verified exchange (device, cursor, vector), kept across an
  // mDNS expiry of its record: anyone on the link can make a record expire and come back, and
  // its return must not cost the whole log. Only devices' keys get here.
  struct Learned {
    std::optional<std::uint64_t> checkpoint_cursor;
    vault_core::codec::Uuid device_id;
    std::optional<vault_core::crdt::VersionVector> declared_vv;
  };
  std::map<vault_core::net::PeerId, Learned, PeerIdLess> learned_;
};

struct P2pDaemonInputs {
  std::uint16_t port = 0;
  std::optional<std::string> peer;  // a multiaddress dialled once at start
  vault_core::codec::Uuid vault_id;
  vault_core::codec::Uuid device_id;
  std::optional<vault_core::platform::Key32> identity_seed;  // this device's signing key seed
};

// Builds the swarm, listens, publishes the status and loops until the manager's stop flag is set.
// Fails only before it listens. `make_swarm` defaults to build_p2p_swarm.
using SwarmFactory = std::function<vault_core::Result<std::unique_ptr<P2pSwarm>>(
    const vault_core::crypto::keys::SigningKeyPair&)>;
vault_core::Status run_p2p_daemon(const P2pDaemonInputs& inputs, SessionSlot& slot, P2pManager& manager,
                                  const vault_core::Clock& clock, BlockingRunner runner, SwarmFactory make_swarm = {});

// run_p2p_daemon, then on failure "P2P daemon error: {}" and running false; the manager's phase
// is Idle when it returns.
void run_p2p_daemon_task(const P2pDaemonInputs& inputs, SessionSlot& slot, P2pManager& manager,
                         const vault_core::Clock& clock, BlockingRunner runner, SwarmFactory make_swarm = {});

// Appends the id unless an equal text is already there.
void note_connected_peer(std::vector<std::string>& connected, const std::string& peer);

// The compact JSON object of the six fields in their order.
std::string p2p_status_json(const P2pStatus& status);

}  // namespace vault_desktop
