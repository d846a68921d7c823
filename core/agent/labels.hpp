#pragma once
// Domain-separation labels of the agent records. Permanent: every device of a vault and every
// writer of agent names must use these exact bytes, so a value here is never changed, only a
// new label added beside it.
#include <string_view>

namespace vault_core::agent {

// Associated data of a sealed agent name: this label, then the agent's 16 UUID bytes.
inline constexpr std::string_view kAgentNameLabel = "quillborn-agent-name-v1";
static_assert(kAgentNameLabel.size() == 23);

// Signing inputs of the replication envelopes: the label, directly followed by a CBOR map.
inline constexpr std::string_view kAuditEnvelopeLabel = "quillborn-audit-sync-v1";
static_assert(kAuditEnvelopeLabel.size() == 23);
inline constexpr std::string_view kApprovalEnvelopeLabel = "quillborn-approval-sync-v1";
static_assert(kApprovalEnvelopeLabel.size() == 26);

static_assert(kAgentNameLabel != kAuditEnvelopeLabel);

}  // namespace vault_core::agent
