#pragma once
// Agent access policies: the record stored sealed in `policies.config_enc`, its access scope, and
// their JSON forms. The system reads, completes, writes and seals policies; it never applies one.
//
// Reading accepts every form older writers used (objects with keys in any order and unknown keys
// ignored, arrays in field order, modes as one-key objects, scopes tagged by name or index or
// untagged) and writing gives one canonical compact text, so what is stored is always that text.
//
// Reader messages (serde's wording): "invalid type: {found}, expected {what}",
// "invalid value: {found}, expected {what}", "invalid length {n}, expected fewer elements in
// array", "unknown variant `{name}`, expected one of `auto`, ...", "duplicate field `{key}`",
// and for a scope no form accepts "data did not match any variant of untagged enum
// AccessScopeSerde".
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/codec/decoded.hpp"
#include "core/codec/json.hpp"
#include "core/error.hpp"

namespace vault_core::agent::policy {

struct ScopeRule {
  std::optional<std::string> category;
  std::vector<std::string> tags;
  std::vector<std::string> entry_ids;  // also read under the key "ids"

  bool operator==(const ScopeRule&) const = default;
};

struct AccessScope {
  struct All {
    bool operator==(const All&) const = default;
  };
  struct Whitelist {
    std::vector<std::string> patterns;
    bool operator==(const Whitelist&) const = default;
  };
  struct EntryIds {
    std::vector<std::string> ids;
    bool operator==(const EntryIds&) const = default;
  };
  struct Scoped {
    std::vector<ScopeRule> allow;
    std::vector<ScopeRule> deny;
    bool operator==(const Scoped&) const = default;
  };
  std::variant<All, Whitelist, EntryIds, Scoped> value;

  bool operator==(const AccessScope&) const = default;
};

// Declaration order is the order of the names in the unknown-variant message.
enum class ApprovalMode : std::uint8_t { Auto, Notify, Prompt, PromptSession, AutoTrusted, Deny };

// JSON key order: search, read_metadata, read_sensitive, inject, create, update, delete, rotate.
struct Permissions {
  bool search = false;
  bool read_metadata = false;
  bool read_sensitive = false;
  bool inject = false;
  bool create = false;
  bool update = false;
  bool delete_ = false;  // key "delete"
  bool rotate = false;

  bool operator==(const Permissions&) const = default;
};

// The same eight keys; only those holding a mode are written.
struct ApprovalRules {
  std::optional<ApprovalMode> search;
  std::optional<ApprovalMode> read_metadata;
  std::optional<ApprovalMode> read_sensitive;
  std::optional<ApprovalMode> inject;
  std::optional<ApprovalMode> create;
  std::optional<ApprovalMode> update;
  std::optional<ApprovalMode> delete_;  // key "delete"
  std::optional<ApprovalMode> rotate;

  bool operator==(const ApprovalRules&) const = default;
};

struct RateLimits {
  std::uint32_t max_reads_per_minute = 0;
  std::uint32_t max_reads_per_session = 0;
  std::uint32_t max_creates_per_session = 0;

  bool operator==(const RateLimits&) const = default;
};

// Fields in written order (also the order of the array form); defaults are the values of an
// absent key. An absent companion is kept apart from a present one with default values.
struct PolicyConfig {
  AccessScope access_scope;
  std::vector<std::string> allowed_fields;
  std::vector<std::string> denied_fields;
  std::vector<std::string> allowed_injection_targets;
  std::vector<std::string> denied_injection_targets;
  std::optional<Permissions> permissions;
  std::optional<ApprovalRules> approval;
  std::optional<RateLimits> rate_limits;
  ApprovalMode read_mode = ApprovalMode::Auto;
  ApprovalMode create_mode = ApprovalMode::Auto;
  ApprovalMode update_mode = ApprovalMode::Prompt;
  ApprovalMode delete_mode = ApprovalMode::Prompt;
  std::uint32_t rate_limit_per_hour = 0;
  std::uint64_t max_session_secs = 3600;
  std::uint64_t idle_timeout_secs = 600;
  std::uint64_t access_limit_per_session = 100;

  bool operator==(const PolicyConfig&) const = default;
};

std::string_view approval_mode_name(ApprovalMode m);

// Object members given twice reduced to the last occurrence (at the first one's place), at every
// level: how a generic JSON parser hands a document to the readers below.
codec::JsonValue last_members_win(const codec::JsonValue& value);

// Readers of parsed JSON. The first failing member ends the read.
codec::Decoded<AccessScope> access_scope_from_json(const codec::JsonValue& value);
codec::Decoded<PolicyConfig> policy_config_from_json(const codec::JsonValue& value);
// Parses the text (a parse error gives the parser's message), applies last_members_win, reads.
codec::Decoded<PolicyConfig> policy_config_from_json(std::string_view text);

// Canonical compact JSON. Failure (text that is not UTF-8): Serialization with the writer's message.
Result<std::string> access_scope_to_json(const AccessScope& scope);
Result<std::string> policy_config_to_json(const PolicyConfig& policy);

// The canonical JSON sealed under the vault key with empty associated data: its length plus 40
// bytes, a fresh nonce per call. Writer failure: Serialization; sealing failure: Encryption.
Result<std::vector<std::uint8_t>> encrypt_policy_config(std::span<const std::uint8_t, 32> vault_key,
                                                        const PolicyConfig& policy);

}  // namespace vault_core::agent::policy
