#pragma once
// The objects that start-up creates once and the dispatcher hands to commands by the keys
// "state", "syncGate", "p2p" and "app" (namespace vault_desktop).
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/crypto/kdf_params.hpp"
#include "desktop/session.hpp"

namespace vault_desktop {

namespace shell {
class Services;
}

// Admits one relay sync at a time; guards no data.
class SyncGate {
 public:
  std::unique_lock<std::mutex> acquire() { return std::unique_lock<std::mutex>(mutex_); }
  std::unique_lock<std::mutex> try_acquire() { return std::unique_lock<std::mutex>(mutex_, std::try_to_lock); }

 private:
  std::mutex mutex_;
};

struct P2pStatus {
  bool running = false;
  std::string local_peer_id;
  std::vector<std::string> listen_addrs;
  std::vector<std::string> connected_peers;
  std::string nat_status;
  std::uint64_t sync_count = 0;
};

// The P2P sync daemon's shared object: its status behind one lock, and a stop flag.
class P2pManager {
 public:
  P2pStatus status() {
    std::lock_guard<std::mutex> g(mutex_);
    return status_;
  }
  std::atomic<bool>& stop_flag() { return stop_; }

 private:
  std::mutex mutex_;
  P2pStatus status_;
  std::atomic<bool> stop_{false};
};

// Borrowed references; all outlive every call.
struct SharedState {
  SessionSlot& state;
  SyncGate& sync_gate;
  P2pManager& p2p;
  shell::Services* app = nullptr;  // the shell's dialogs, clipboard and opener; null in tests
  // Test hosts only: the Argon2 cost of vaults and backups the commands create. The program never
  // sets it, so it always uses the full cost.
  const vault_core::crypto::KdfParams* test_kdf = nullptr;
  // Test hosts only: the breach range service's base URL (a local server); the program never sets
  // it and asks the public service.
  const std::string* test_breach_base_url = nullptr;
};

}  // namespace vault_desktop
