/*
 * Opens vault sessions and guards access to them. A caller takes a Holding from lock(), passes it
 * to ensure_active, and may use the returned pointer only while that Holding lives and the slot is
 * not reset.
 */
#include "desktop/session.hpp"

#include <atomic>
#include <exception>
#include <utility>

namespace vault_desktop {

VaultSession VaultSession::create(vault_core::Vault vault, std::string vault_path, const vault_core::Clock& clock) {
  // Pre-increment gives the first opening serial 1, so 0, the field's default, never comes from
  // here.
  static std::atomic<std::uint64_t> openings{0};
  return VaultSession{std::move(vault), std::move(vault_path), clock.monotonic(), kIdleTimeout, {}, ++openings};
}

SessionSlot::Holding::Holding(SessionSlot& slot)
    : slot_(&slot), lock_(slot.mutex_), exceptions_at_start_(std::uncaught_exceptions()) {}

// A moved-from Holding owns no lock and so cannot poison. The flag is written before lock_ is
// destroyed, hence still under the mutex.
SessionSlot::Holding::~Holding() {
  // A holder that ends abnormally may have left the session half changed.
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_start_) slot_->poisoned_ = true;
}

Outcome<SessionSlot::Holding> SessionSlot::lock() {
  Holding h(*this);
  if (poisoned_) return Failure{"poisoned lock: another task failed inside"};
  return h;
}

Outcome<VaultSession*> ensure_active(SessionSlot::Holding& holding, Activity activity) {
  std::optional<VaultSession>& slot = holding.session();
  if (!slot) return Failure{std::string(kVaultLocked)};
  const auto now = holding.clock().monotonic();
  // A reading not later than the last activity counts as zero idle time, not a negative span.
  const auto elapsed = now > slot->last_activity ? now - slot->last_activity : std::chrono::steady_clock::duration{};
  if (elapsed < slot->idle_timeout && slot->vault.check_unlocked().ok()) {
    if (activity == Activity::Renew) slot->last_activity = now;
    return &*slot;
  }
  // Emptying the slot means the auto-lock text is returned once; the next call finds no session
  // and gets kVaultLocked.
  slot.reset();
  return Failure{std::string(kAutoLocked)};
}

}  // namespace vault_desktop
