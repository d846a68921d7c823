#pragma once
// Fixed associated-data labels of the agent records. Permanent: every device of a vault seals and
// opens the same values with them.
#include <string_view>

namespace vault_core::agent {

// agents.name_enc is sealed with this label followed by the 16 bytes of the row's agent_id.
inline constexpr std::string_view kAgentNameLabel = "quillborn-agent-name-v1";
static_assert(kAgentNameLabel.size() == 23);

}  // namespace vault_core::agent
