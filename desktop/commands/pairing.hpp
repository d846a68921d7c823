#pragma once
// The pending pairings of this process, host and joining side (namespace vault_desktop::commands).
//
// One PairingTables object is held by the dispatcher: one per process, one per simulated device in
// tests. Each table has its own mutex, taken before the session slot and never held across a relay
// call. Entries are dropped (secrets wiped) outside their table's lock.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/uuid.hpp"
#include "core/crypto/keys.hpp"
#include "core/pair/pairing.hpp"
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

inline constexpr std::size_t kMaxPendingPerTable = 64;
inline constexpr int kBundlePolls = 60;
inline constexpr std::chrono::milliseconds kBundlePollPause{2'000};

class PairingTables {
 public:
  PairingTables();

  std::mutex relay_hosts_mutex;
  std::map<vault_core::codec::Uuid, PendingRelayPairingSession> relay_hosts;
  std::mutex relay_joins_mutex;
  std::map<vault_core::codec::Uuid, PendingRelayJoinSession> relay_joins;

  // The pause between bundle polls; tests inject their own.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Relay client options; tests shorten the timeouts.
  vault_core::sync::RelayAgentOptions relay_options;
};

}  // namespace vault_desktop::commands
