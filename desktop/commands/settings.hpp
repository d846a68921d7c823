#pragma once
// The relay URL check that runs before a relay URL is stored or used (namespace
// vault_desktop::commands).
#include <string>
#include <string_view>

#include "core/sync/http_agent.hpp"
#include "desktop/outcome.hpp"

namespace vault_desktop::commands {

// The relay URL rules, then one strict GET of "{base}/health" without a token; the normalised base
// URL on success. Blocking (bounded by the agent's timeouts); touches no vault and no session.
// Failures are the core errors' display texts: "invalid header: {rule}" for the URL rules,
// "serialization error: [RELAY_HEALTH_...] ..." for the health check. `options` other than the
// defaults are for tests (a test CA, shorter timeouts).
Outcome<std::string> validate_relay_url_health(std::string_view url,
                                               const vault_core::sync::RelayAgentOptions& options = {});

}  // namespace vault_desktop::commands
