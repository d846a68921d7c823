#pragma once
// Password strength (namespace vault_core::audit): an entropy estimate, a four-step grade and
// the issues found, for one password or for every password of a vault with the ones that
// several entries share. Pure functions of plain values; nothing fails.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/codec/uuid.hpp"
#include "core/vault/entry.hpp"

namespace vault_core::audit {

enum class Strength : std::uint8_t { Weak, Fair, Good, Strong };

// "Weak", "Fair", "Good", "Strong".
std::string_view strength_name(Strength s);

// Issue texts, in the order the checks produce them.
inline constexpr std::string_view kEmptyPassword = "empty password";
inline constexpr std::string_view kShort = "shorter than 8 characters";
inline constexpr std::string_view kOneClass = "uses only one character class";
inline constexpr std::string_view kCommon = "matches a commonly breached password";
inline constexpr std::string_view kSequential = "contains sequential characters";
inline constexpr std::string_view kRepeated = "contains repeated characters";

struct PasswordAssessment {
  double entropy_bits = 0;  // UTF-8 byte length x log2 of the pool of the classes present
  Strength strength = Strength::Weak;
  std::vector<std::string> issues;
};

PasswordAssessment assess_password(std::string_view password);

struct AuditItem {
  codec::Uuid id;
  std::string title;                  // "(untitled)" is the caller's choice
  std::optional<FieldBytes> password;  // absent: the entry has no password field
};

struct PasswordAudit {
  codec::Uuid id;
  std::string title;
  double entropy_bits = 0;
  Strength strength = Strength::Weak;
  std::vector<std::string> issues;
};

struct VaultAudit {
  std::vector<PasswordAudit> entries;  // items with a password, in input order
  // Items whose passwords are byte-identical, two or more per group, members in input order;
  // the groups in no defined order.
  std::vector<std::vector<std::pair<codec::Uuid, std::string>>> reused_groups;
  std::uint64_t total_entries = 0;
  std::uint64_t weak_count = 0;
  std::uint64_t reused_count = 0;  // members of all groups
  std::uint64_t no_password_count = 0;
};

VaultAudit audit_entries(std::span<const AuditItem> items);

}  // namespace vault_core::audit
