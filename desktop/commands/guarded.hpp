#pragma once
// Steps shared by the guarded commands of the trash, audit and approval files: the common opening
// (slot lock, idle guard) and the reading of id arguments (namespace vault_desktop::commands).
#include <optional>
#include <string>
#include <string_view>

#include "core/codec/uuid.hpp"
#include "desktop/commands/table.hpp"

namespace vault_desktop::commands {

// The slot's lock ("lock: {}" when poisoned), then ensure_active (its text unchanged). The holding
// stays with the caller until its result is ready.
struct Opened {
  std::optional<SessionSlot::Holding> holding;
  VaultSession* session = nullptr;
  std::string error;  // set when session is null
};
Opened open_guarded(CommandCall& call);

// A UUID in the hyphenated, 32-digit, braced or "urn:uuid:" form, either letter case, taken as
// given (no trimming); otherwise a short description of what is wrong with the text, which
// never repeats the text itself.
Outcome<vault_core::codec::Uuid> parse_uuid_text(std::string_view text);

}  // namespace vault_desktop::commands
