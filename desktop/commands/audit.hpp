#pragma once
// The password audit's own arithmetic and its security-check step, for the audit commands and
// their tests (namespace vault_desktop::commands). The commands are in handlers.hpp.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/vault/vault.hpp"
#include "desktop/outcome.hpp"

namespace vault_desktop::commands {

// 100 when no entry has a password; else the share of graded passwords that are neither weak nor
// reused (an entry both weak and reused counts twice, floor 0), in percent, halves away from zero.
std::uint32_t audit_score(std::uint64_t total, std::uint64_t no_password, std::uint64_t weak, std::uint64_t reused);

// The AuditSecurityResult of `vault`: stale passwords (at least `threshold_days` old) and, when
// asked, every distinct password looked up at `range_base_url`. Lookup failures and the time
// limit are reported inside the result; "stale check failed: {}", "list entries failed: {}" or a
// breach check that cannot start fail it.
Outcome<nlohmann::ordered_json> collect_security_checks(vault_core::Vault& vault, std::uint64_t threshold_days,
                                                        bool include_breach, const std::string& range_base_url);

}  // namespace vault_desktop::commands
