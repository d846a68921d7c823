#pragma once
// The pending pairings of this process, host and joining side (namespace vault_desktop::commands).
//
// One PairingTables object is held by the dispatcher: one per process, one per simulated device in
// tests. Each table has its own mutex, taken before the session slot and never held across a relay
// call. Entries are dropped (secrets wiped) outside their table's lock.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/codec/uuid.hpp"
#include "core/crypto/keys.hpp"
#include "core/pair/p2p_host.hpp"
#include "core/pair/p2p_join.hpp"
#include "core/pair/pairing.hpp"
#include "core/pair/transport.hpp"
#include "core/platform.hpp"
#include "core/sync/http_agent.hpp"

namespace vault_desktop::commands {

// The joining device once the host has verified it.
struct VerifiedPairClient {
  std::vector<std::string> sas_words;
  vault_core::codec::Uuid client_device_id;
  std::array<std::uint8_t, 32> exchange_key{};
  std::array<std::uint8_t, 32> signing_key{};
};

struct PendingRelayPairingSession {
  std::unique_ptr<vault_core::pairing::PairingHost> pairing_host;
  std::string relay_url;
  std::string host_token;
  std::optional<VerifiedPairClient> verified;
  vault_core::codec::Uuid vault_id;
  std::array<std::uint8_t, 32> challenge{};
  std::uint64_t expires_at_ms = 0;
  // Set once the device is authorised and the bundle built; a later confirm only retries the upload.
  std::optional<std::vector<std::uint8_t>> built_bundle;
  std::uint64_t session_serial = 0;  // the opening of the vault the pairing was started under
};

struct PendingRelayJoinSession {
  std::unique_ptr<vault_core::pairing::PairingClient> client;
  std::string relay_url;
  std::string join_token;
  vault_core::codec::Uuid session_id;
  vault_core::codec::Uuid vault_id;
  vault_core::codec::Uuid host_device_id;
  std::uint64_t expires_at_ms = 0;
  vault_core::codec::Uuid device_id;
  std::unique_ptr<vault_core::crypto::keys::SigningKeyPair> signing_key;
  std::array<std::uint8_t, 32> exchange_public_key{};
  vault_core::platform::Key32 exchange_secret_key;
};

// A direct pairing: its own session store, served to the joiner by `p2p_host` and reached by the
// host's commands through `transport`. Dropping the entry stops the host.
struct PendingP2pPairingSession {
  std::unique_ptr<vault_core::pairing::PairingHost> pairing_host;
  std::string host_token;
  std::optional<VerifiedPairClient> verified;
  std::unique_ptr<vault_core::pair::P2pHostLocal> transport;
  vault_core::codec::Uuid vault_id;
  std::array<std::uint8_t, 32> challenge{};
  std::uint64_t expires_at_ms = 0;
  std::uint64_t session_serial = 0;  // the opening of the vault the pairing was started under
  std::unique_ptr<vault_core::pair::P2pPairHost> p2p_host;  // last: stopped first
};

// A direct join: the keys and session of a relay join (relay_url empty) and the live client.
struct PendingP2pJoinSession {
  PendingRelayJoinSession join;
  std::uint64_t expires_at_ms = 0;  // join.expires_at_ms, where the sweep looks
  std::unique_ptr<vault_core::pair::P2pPairJoinClient> join_client;
};

inline constexpr std::size_t kMaxPendingPerTable = 64;
// A completed direct pairing keeps serving its store this long, so the joiner can fetch the bundle.
inline constexpr std::chrono::milliseconds kP2pHostLinger{30'000};
inline constexpr std::chrono::milliseconds kSweepInterval{60'000};
inline constexpr int kBundlePolls = 60;
inline constexpr std::chrono::milliseconds kBundlePollPause{2'000};

class PairingTables {
 public:
  PairingTables();
  ~PairingTables();  // ends the sweeper; the entries left are dropped
  PairingTables(const PairingTables&) = delete;
  PairingTables& operator=(const PairingTables&) = delete;

  std::mutex relay_hosts_mutex;
  std::map<vault_core::codec::Uuid, PendingRelayPairingSession> relay_hosts;
  std::mutex relay_joins_mutex;
  std::map<vault_core::codec::Uuid, PendingRelayJoinSession> relay_joins;
  std::mutex p2p_hosts_mutex;
  std::map<vault_core::codec::Uuid, PendingP2pPairingSession> p2p_hosts;
  std::mutex p2p_joins_mutex;
  std::map<vault_core::codec::Uuid, PendingP2pJoinSession> p2p_joins;

  // Removes the expired entries of all four tables, then drops them (secrets wiped, hosts and
  // join clients stopped) outside every lock. Runs at each start and prepare and every minute.
  void sweep_expired();
  // The sweeper's period (60 s); tests shorten it.
  void set_sweep_interval(std::chrono::milliseconds every);

  // The pause between bundle polls; tests inject their own.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Relay client options; tests shorten the timeouts.
  vault_core::sync::RelayAgentOptions relay_options;
  // The wait of a completed direct pairing's stop thread before it stops the host (kP2pHostLinger);
  // runs on that thread. Tests inject their own.
  std::function<void(std::chrono::milliseconds)> stop_delay;
  // Runs on the confirming thread just before the host takes the session to admit the joiner;
  // tests use it to act in that window. Empty in the program.
  std::function<void()> before_admission;

 private:
  std::mutex sweep_mu_;
  std::condition_variable sweep_cv_;
  bool sweep_stop_ = false;
  std::chrono::milliseconds sweep_every_ = kSweepInterval;
  std::thread sweeper_;  // last: started once the rest exists
};

}  // namespace vault_desktop::commands
