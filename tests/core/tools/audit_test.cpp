#include "core/tools/audit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vault_core::audit {
namespace {

TEST(AssessPassword, GradesAndIssuesAsDocumented) {
  struct Case {
    const char* password;
    double bits;
    Strength strength;
    std::vector<std::string_view> issues;
  };
  const Case cases[] = {
      {"", 0.0, Strength::Weak, {kEmptyPassword}},
      {"password", 37.60, Strength::Weak, {kOneClass, kCommon}},
      {"Password1", 53.59, Strength::Weak, {kCommon}},
      {"PASSWORD", 37.60, Strength::Weak, {kOneClass, kCommon}},
      {"abcdefgh", 37.60, Strength::Fair, {kOneClass, kSequential}},
      {"hgfedcba", 37.60, Strength::Fair, {kOneClass, kSequential}},
      {"ababxqzt", 37.60, Strength::Fair, {kOneClass, kSequential}},  // neighbours alternating
      {"aaaaaaaa", 37.60, Strength::Fair, {kOneClass, kRepeated}},
      {"AbCdEfGh1!", 65.55, Strength::Strong, {kSequential}},  // found on the lower-cased form
      {"AaAaQzxw", 45.60, Strength::Good, {kRepeated}},
      {"01234567890", 36.54, Strength::Fair, {kOneClass, kSequential}},
      {"qzmxkwrpvt", 47.00, Strength::Good, {kOneClass}},
      {"aB3$xY7!", 52.44, Strength::Good, {}},
      {"aB3$xY7!kQ2", 72.10, Strength::Strong, {}},
      {"aB3$", 26.22, Strength::Weak, {kShort}},
      {"\xC3\xA9\xC3\xA8\xC3\xAA\xC3\xAB", 0.0, Strength::Weak, {kOneClass}},  // four accented letters, 8 bytes
      {"abcQxxx1", 47.63, Strength::Good, {}},                                  // runs of three are fine
      {"ab", 9.40, Strength::Weak, {kShort, kOneClass}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    const PasswordAssessment a = assess_password(c.password);
    EXPECT_NEAR(a.entropy_bits, c.bits, 0.005);
    EXPECT_EQ(strength_name(a.strength), strength_name(c.strength));
    EXPECT_EQ(a.issues, std::vector<std::string>(c.issues.begin(), c.issues.end()));
  }
}

codec::Uuid id_of(std::uint8_t n) {
  codec::Uuid u;
  u.bytes[0] = n;
  return u;
}

TEST(AuditEntries, GroupsByteIdenticalPasswordsAndCounts) {
  std::vector<AuditItem> items = {
      {id_of(1), "A", field_bytes(std::string_view("Secret1!x"))},
      {id_of(2), "B", field_bytes(std::string_view("Secret1!x"))},
      {id_of(3), "C", field_bytes(std::string_view("secret1!x"))},  // differs in case only
      {id_of(4), "D", std::nullopt},
      {id_of(5), "E", field_bytes(std::string_view(""))},
      {id_of(6), "F", field_bytes(std::string_view(""))},
  };
  const VaultAudit v = audit_entries(items);
  ASSERT_EQ(v.entries.size(), 5u);
  std::vector<std::string> titles;
  for (const auto& e : v.entries) titles.push_back(e.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"A", "B", "C", "E", "F"}));
  EXPECT_EQ(v.entries[3].issues, std::vector<std::string>{std::string(kEmptyPassword)});
  EXPECT_EQ(v.total_entries, 6u);
  EXPECT_EQ(v.no_password_count, 1u);
  EXPECT_EQ(v.weak_count, 2u);
  EXPECT_EQ(v.reused_count, 4u);
  auto groups = v.reused_groups;
  std::sort(groups.begin(), groups.end());
  using G = std::vector<std::pair<codec::Uuid, std::string>>;
  EXPECT_EQ(groups, (std::vector<G>{{{id_of(1), "A"}, {id_of(2), "B"}}, {{id_of(5), "E"}, {id_of(6), "F"}}}));

  const VaultAudit none = audit_entries({});
  EXPECT_TRUE(none.entries.empty() && none.reused_groups.empty());
  EXPECT_EQ(none.total_entries + none.weak_count + none.reused_count + none.no_password_count, 0u);
}

}  // namespace
}  // namespace vault_core::audit
