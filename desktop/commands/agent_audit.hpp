#pragma once
// The agent audit commands' filter and window steps, for the commands and their tests
// (namespace vault_desktop::commands). The commands are in handlers.hpp.
#include <cstdint>
#include <optional>
#include <string>

#include "core/agent/anomaly.hpp"
#include "core/codec/uuid.hpp"
#include "core/vault/vault.hpp"
#include "desktop/outcome.hpp"

namespace vault_desktop::commands {

// now_ms minus max(hours, 1) hours; 0 when that is before the epoch or the span exceeds 64 bits.
std::uint64_t hours_to_ms_ago(std::uint64_t hours, std::uint64_t now_ms);

// Absent or blank (trimmed): no filter. A UUID text in any standard form: that id, unchecked.
// Otherwise the agent whose name equals the trimmed text ignoring case ("agent not found: {}",
// "resolve agent: {}").
Outcome<std::optional<vault_core::codec::Uuid>> resolve_agent_id(vault_core::Vault& vault, const std::string* filter);
// As above for entries, a title holding the trimmed text ignoring ASCII case: "entry not found: {}",
// "entry filter is ambiguous ({} matches). Please use entry UUID.", "list entries: {}".
Outcome<std::optional<vault_core::codec::Uuid>> resolve_entry_id(vault_core::Vault& vault, const std::string* filter);

// The alert window and limits: `last_hours` (absent 24, 0 counts as 1) back from `now`, at most
// `limit` alerts (absent 50, 0 counts as 1), scanning limit x 200 rows but at least 2,000.
vault_core::agent::anomaly::AnomalyThresholds alert_thresholds(std::uint64_t now, const std::uint64_t* last_hours,
                                                               const std::uint64_t* limit);

}  // namespace vault_desktop::commands
