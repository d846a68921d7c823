#pragma once
// The process-wide session slot and its idle auto-lock guard (namespace vault_desktop).
//
// At most one vault is open. It lives in a VaultSession inside the one SessionSlot; an empty slot
// means locked. The window's commands and (later) the browser bridge share the slot, so a lock
// seen by one is seen by all. There is no timer: idleness is judged when the next guarded
// command arrives, on the injected clock's monotonic time (suspend does not count).
//
// Threading: the slot's mutex is a blocking lock taken by the GUI thread, the task pool and the
// bridge's threads. A holder that unwinds by an exception while holding it poisons the slot for
// the rest of the process: every later lock() fails.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/tools/search.hpp"
#include "core/vault/vault.hpp"
#include "desktop/outcome.hpp"

namespace vault_desktop {

inline constexpr std::chrono::milliseconds kIdleTimeout{300'000};
inline constexpr std::string_view kVaultLocked = "Vault is locked";
inline constexpr std::string_view kAutoLocked = "VAULT_AUTO_LOCKED: vault auto-locked due to inactivity";

// Member order is release order: the vault (closed, keys wiped) goes first.
struct VaultSession {
  // Takes the opened vault and its path; last activity is now, the idle timeout 300 s. The vault's
  // own timeout is already 300 s from its opening; its own activity time is left alone.
  static VaultSession create(vault_core::Vault vault, std::string vault_path, const vault_core::Clock& clock);

  vault_core::Vault vault;
  std::string vault_path;
  std::chrono::steady_clock::time_point last_activity;
  std::chrono::milliseconds idle_timeout = kIdleTimeout;
  vault_core::search::SearchIndex index;  // released first: it holds entry texts
  // Unique to this opening within the process: a step that began under one opening can tell, at
  // the moment it commits, that the vault was locked and opened again (or another one opened).
  std::uint64_t serial = 0;
};

class SessionSlot {
 public:
  // `clock` must outlive the slot.
  explicit SessionSlot(const vault_core::Clock& clock = vault_core::system_clock()) : clock_(&clock) {}
  SessionSlot(const SessionSlot&) = delete;
  SessionSlot& operator=(const SessionSlot&) = delete;

  // Exclusive access to the optional session while it lives.
  class Holding {
   public:
    Holding(Holding&&) noexcept = default;
    Holding& operator=(Holding&&) = delete;
    ~Holding();
    std::optional<VaultSession>& session() { return slot_->session_; }
    const vault_core::Clock& clock() const { return *slot_->clock_; }

   private:
    friend class SessionSlot;
    explicit Holding(SessionSlot& slot);
    SessionSlot* slot_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_start_;
  };

  // Blocks until the slot is free. Fails with the poisoning's description once a holder unwound.
  Outcome<Holding> lock();
  // The clock the slot judges idleness by; the opening commands give it to the vaults they open.
  const vault_core::Clock& clock() const { return *clock_; }

 private:
  const vault_core::Clock* clock_;
  std::mutex mutex_;
  bool poisoned_ = false;  // written and read only under mutex_
  std::optional<VaultSession> session_;
};

// Whether passing the guard restarts the session's idle clock. Background calls and the
// polling commands keep it: only a person's commands keep the vault open.
enum class Activity { Renew, Keep };

// The guard, under the caller's holding: "Vault is locked" for an empty slot; with 300 s or more
// since the last activity, or when the vault's own idle check fails, the session is released and
// the auto-lock text returned. Otherwise the session, its clock restarted when `activity` says so.
Outcome<VaultSession*> ensure_active(SessionSlot::Holding& holding, Activity activity = Activity::Renew);

}  // namespace vault_desktop
