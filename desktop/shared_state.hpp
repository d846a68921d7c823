#pragma once
// The objects that start-up creates once and the dispatcher hands to commands by the keys
// "state", "syncGate", "p2p" and "app" (namespace vault_desktop).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/crypto/kdf_params.hpp"
#include "desktop/session.hpp"

namespace vault_desktop {

namespace shell {
class Services;
}

// Admits one relay sync at a time; guards no data. Waiters are admitted in the order they asked;
// one that gives up (its stop requested) leaves the queue, and a holder releases the gate when its
// guard goes, however the holder ends.
class SyncGate {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        gate_ = std::exchange(o.gate_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    explicit operator bool() const { return gate_ != nullptr; }
    void release() {
      if (gate_ != nullptr) std::exchange(gate_, nullptr)->release();
    }

   private:
    friend class SyncGate;
    explicit Guard(SyncGate* gate) : gate_(gate) {}
    SyncGate* gate_ = nullptr;
  };

  // Admits at once when the gate is free and nobody waits; an empty guard otherwise.
  Guard try_acquire() {
    std::lock_guard<std::mutex> g(mutex_);
    if (held_ || !queue_.empty()) return Guard();
    held_ = true;
    return Guard(this);
  }
  // Waits for its turn; an empty guard when `stop` is requested before that.
  Guard acquire(std::stop_token stop = {}) {
    std::unique_lock<std::mutex> l(mutex_);
    if (!held_ && queue_.empty()) {
      held_ = true;
      return Guard(this);
    }
    const std::uint64_t ticket = next_ticket_++;
    queue_.push_back(ticket);
    const bool turn = changed_.wait(l, stop, [&] { return !held_ && queue_.front() == ticket; });
    if (!turn) {
      queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
      changed_.notify_all();  // the next in line may be first now
      return Guard();
    }
    queue_.pop_front();
    held_ = true;
    return Guard(this);
  }
  // Callers waiting now, for tests.
  std::size_t waiting() {
    std::lock_guard<std::mutex> g(mutex_);
    return queue_.size();
  }

 private:
  void release() {
    {
      std::lock_guard<std::mutex> g(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool held_ = false;
  std::uint64_t next_ticket_ = 0;
  std::deque<std::uint64_t> queue_;
};

struct P2pStatus {
  bool running = false;
  std::string local_peer_id;
  std::vector<std::string> listen_addrs;
  std::vector<std::string> connected_peers;
  std::string nat_status;
  std::uint64_t sync_count = 0;
};

// The P2P sync daemon's shared object: its status behind one lock, a stop flag, and the phase of
// the one daemon this process may run (idle, starting, running, stopping).
class P2pManager {
 public:
  enum class Phase { Idle, Starting, Running, Stopping };

  P2pStatus status() {
    std::lock_guard<std::mutex> g(mutex_);
    return status_;
  }
  // Runs `f` on the status under its lock; `f` must not block.
  template <class F>
  void update(F&& f) {
    std::lock_guard<std::mutex> g(mutex_);
    f(status_);
  }
  std::atomic<bool>& stop_flag() { return stop_; }

  // Waits while a daemon is starting or stopping (at most `limit`), then claims the start: true
  // and the phase is Starting with the stop flag down; false when a daemon is still running or did
  // not end in time. The flag goes down here, with the claim, so a stop asked at any moment after
  // it reaches the daemon this start posts.
  bool begin_start(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> g(phase_mutex_);
    phase_changed_.wait_for(g, limit, [&] { return phase_ == Phase::Idle || phase_ == Phase::Running; });
    if (phase_ != Phase::Idle) return false;
    phase_ = Phase::Starting;
    stop_ = false;
    return true;
  }
  // The daemon listens: Starting becomes Running (a stop asked meanwhile keeps Stopping).
  void mark_listening() { set_phase_if(Phase::Starting, Phase::Running); }
  // A stop: a starting or running daemon is now stopping.
  void mark_stopping() {
    std::lock_guard<std::mutex> g(phase_mutex_);
    if (phase_ == Phase::Starting || phase_ == Phase::Running) phase_ = Phase::Stopping;
    phase_changed_.notify_all();
  }
  // The daemon's run ended (or never began).
  void mark_ended() {
    std::lock_guard<std::mutex> g(phase_mutex_);
    phase_ = Phase::Idle;
    phase_changed_.notify_all();
  }
  Phase phase() {
    std::lock_guard<std::mutex> g(phase_mutex_);
    return phase_;
  }
  // Asks a daemon to stop and waits up to `limit` for its end; true when none runs any more.
  bool stop_and_wait(std::chrono::milliseconds limit) {
    stop_ = true;
    mark_stopping();
    std::unique_lock<std::mutex> g(phase_mutex_);
    return phase_changed_.wait_for(g, limit, [&] { return phase_ == Phase::Idle; });
  }

 private:
  void set_phase_if(Phase from, Phase to) {
    std::lock_guard<std::mutex> g(phase_mutex_);
    if (phase_ == from) phase_ = to;
    phase_changed_.notify_all();
  }

  std::mutex mutex_;
  P2pStatus status_;
  std::atomic<bool> stop_{false};
  std::mutex phase_mutex_;  // never held together with mutex_
  std::condition_variable phase_changed_;
  Phase phase_ = Phase::Idle;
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
  // Test hosts only: the P2P daemon's mDNS uses no interface, so a daemon that a UI test starts
  // outside a network namespace of its own sends nothing. The program never sets it.
  bool test_p2p_quiet = false;
};

}  // namespace vault_desktop
