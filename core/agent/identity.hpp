#pragma once
// Agent identities: the rows of the `agents` table with their names opened.
//
// A name is stored sealed under the vault key with associated data kAgentNameLabel followed by
// the agent's 16 UUID bytes. Older writers stored plain UTF-8; listing seals such a name in place
// (no operation log entry, so the conversion stays on this device). A value that cannot be told
// apart from a sealed one is never overwritten.
//
// Both calls use the caller's connection, which nothing else may use meanwhile. Errors:
// Database ("database error: ...").
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/uuid.hpp"
#include "core/error.hpp"
#include "core/store/db.hpp"

namespace vault_core::agent::identity {

using codec::Uuid;

enum class AgentType : std::uint8_t { Mcp, Cli, Socket, Http };
enum class AgentStatus : std::uint8_t { Active, Suspended, Revoked };

struct AgentIdentity {
  Uuid agent_id;  // nil when the stored text is no UUID
  std::string name;
  AgentType agent_type = AgentType::Mcp;  // "cli", "socket", "http"; anything else is mcp
  Uuid policy_id;
  Uuid created_by;
  std::int64_t created_at = 0;
  AgentStatus status = AgentStatus::Active;  // "suspended", "revoked"; anything else is active

  bool operator==(const AgentIdentity&) const = default;
};

// The 39 bytes a name of this agent is sealed with.
std::vector<std::uint8_t> agent_name_associated_data(const Uuid& agent_id);

// Every agent, newest created_at first. How name_enc lists:
//   - opens under this row's associated data: the name (bytes that are not UTF-8 show U+FFFD);
//   - NULL: an empty name;
//   - does not open, and is valid UTF-8 or shorter than a sealed box: a plain name of an older
//     writer, listed and sealed in place (a failed conversion is retried at the next listing);
//   - anything else (sealed for another row or key): an empty name, the value left as it is.
// A column of the wrong storage class in any row fails the whole listing.
Result<std::vector<AgentIdentity>> list_agents(store::VaultDb& db, std::span<const std::uint8_t, 32> vault_key);

// The newest agent whose name equals `name` under the full Unicode lower-case mapping (no
// trimming), whatever its status; none when no name matches.
Result<std::optional<AgentIdentity>> get_agent_by_name(store::VaultDb& db, std::span<const std::uint8_t, 32> vault_key,
                                                       std::string_view name);

}  // namespace vault_core::agent::identity
