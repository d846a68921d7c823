/*
 * Opens a guarded command by taking the slot lock and then running the idle guard under it, and
 * turns id text into a UUID or a description of its fault.
 */
#include "desktop/commands/guarded.hpp"

#include "core/codec/json.hpp"

namespace vault_desktop::commands {

Opened open_guarded(CommandCall& call) {
  Opened out;
  auto holding = call.shared.state.lock();
  if (!holding.ok()) {
    out.error = "lock: " + holding.error();
    return out;
  }
  // The lock moves into out before the guard runs, so session points into a slot that stays locked
  // while the caller keeps out.
  out.holding.emplace(std::move(holding).value());
  auto active = ensure_active(*out.holding, call.activity);
  if (!active.ok()) {
    out.error = active.error();
    return out;
  }
  out.session = active.value();
  return out;
}

Outcome<vault_core::codec::Uuid> parse_uuid_text(std::string_view text) {
  if (auto id = vault_core::codec::Uuid::parse_any(text)) return *id;
  const std::size_t n = text.size();
  // 36 is the hyphenated form, 38 adds braces and 45 the nine characters of "urn:uuid:".
  if (n != 32 && n != 36 && n != 38 && n != 45)
    return Failure{"invalid length: expected 32, 36, 38 or 45 characters, found " + std::to_string(n)};
  return Failure{"invalid character or group layout"};
}

}  // namespace vault_desktop::commands
