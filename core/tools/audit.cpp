/*
 * Grades passwords by a rough entropy estimate and a few pattern checks. assess_password walks the
 * code points once to see which character classes occur, turns them and the byte length into bits,
 * collects issues, and derives the grade from both. audit_entries runs it on each item that has a
 * password and, in the same loop, groups the items by password bytes, so sharing can be reported
 * once all are seen.
 */
#include "core/tools/audit.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>

#include "core/codec/text.hpp"
#include "core/codec/unicode.hpp"

namespace vault_core::audit {

namespace {

namespace uc = codec::unicode;

// Searched with the lower-cased password as a whole, so an entry containing a capital could never
// match.
constexpr std::array<std::string_view, 29> kCommonPasswords = {
    "password", "123456",   "12345678",  "qwerty",    "abc123",     "monkey",    "1234567",  "letmein",
    "trustno1", "dragon",   "baseball",  "iloveyou",  "master",     "sunshine",  "ashley",   "bailey",
    "shadow",   "123456789", "1234567890", "password1", "password123", "admin",   "welcome",  "login",
    "princess", "qwerty123", "solo",     "passw0rd",  "starwars"};

// The lower-cased password is as secret as the password.
using Lowered = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// Counts adjacent bytes for which step holds, restarts at 1 on a break and stops at four. With
// neighbours, "abcd" reaches 4, while "abcxyz" restarts at x and peaks at 3.
bool has_run(std::string_view s, bool (*step)(unsigned char, unsigned char)) {
  std::size_t run = 1;
  for (std::size_t i = 1; i < s.size(); ++i) {
    run = step(static_cast<unsigned char>(s[i - 1]), static_cast<unsigned char>(s[i])) ? run + 1 : 1;
    if (run >= 4) return true;
  }
  return false;
}

// Either direction counts at each step, so "1212" is a run just as "4321" is.
bool neighbours(unsigned char a, unsigned char b) { return a + 1 == b || b + 1 == a; }
bool equal(unsigned char a, unsigned char b) { return a == b; }

}  // namespace

std::string_view strength_name(Strength s) {
  switch (s) {
    case Strength::Weak:
      return "Weak";
    case Strength::Fair:
      return "Fair";
    case Strength::Good:
      return "Good";
    case Strength::Strong:
      return "Strong";
  }
  return "Weak";
}

PasswordAssessment assess_password(std::string_view password) {
  PasswordAssessment a;
  if (password.empty()) {
    a.issues.emplace_back(kEmptyPassword);
    return a;
  }
  bool lower = false, upper = false, digit = false, other = false;
  for (std::size_t pos = 0; pos < password.size();) {
    // The call has to advance pos, since the loop has no step of its own.
    const std::int32_t c = uc::next_code_point(password, pos);
    lower |= c >= 'a' && c <= 'z';
    upper |= c >= 'A' && c <= 'Z';
    digit |= c >= '0' && c <= '9';
    // Letters and digits beyond ASCII count in no class.
    other |= !uc::is_alphabetic(c) && !uc::is_numeric(c);
  }
  const int pool = (lower ? 26 : 0) + (upper ? 26 : 0) + (digit ? 10 : 0) + (other ? 32 : 0);
  const std::size_t len = password.size();
  // Eight bytes of lower case and digits give 8 x log2(36), about 41.4 bits. With no class present
  // the floor of 1 yields 0 bits instead of minus infinity.
  a.entropy_bits = static_cast<double>(len) * std::log2(static_cast<double>(std::max(pool, 1)));

  const Lowered lowered = uc::to_lower<Lowered>(password);
  const std::string_view l(lowered);
  const bool common = std::find(kCommonPasswords.begin(), kCommonPasswords.end(), l) != kCommonPasswords.end();
  if (len < 8) a.issues.emplace_back(kShort);
  if (int(lower) + int(upper) + int(digit) + int(other) < 2) a.issues.emplace_back(kOneClass);
  if (common) a.issues.emplace_back(kCommon);
  if (l.size() >= 4) {
    if (has_run(l, neighbours)) a.issues.emplace_back(kSequential);
    if (has_run(l, equal)) a.issues.emplace_back(kRepeated);
  }

  // These three override the rest: eight digits give about 26.6 bits and stay Weak, while nine
  // uncommon ones give 29.9 and reach Fair.
  if (common || len < 8 || a.entropy_bits < 28) {
    a.strength = Strength::Weak;
  } else if (a.entropy_bits < 36 || a.issues.size() > 1) {
    a.strength = Strength::Fair;
  } else if (a.entropy_bits < 60) {
    a.strength = Strength::Good;
  } else {
    a.strength = Strength::Strong;
  }
  return a;
}

VaultAudit audit_entries(std::span<const AuditItem> items) {
  VaultAudit out;
  out.total_entries = items.size();
  // Keyed by views of the callers' passwords: no copy of any password is made.
  std::unordered_map<std::string_view, std::vector<std::pair<codec::Uuid, std::string>>> by_password;
  std::vector<std::string_view> order;  // first appearance, so groups come out deterministically
  for (const AuditItem& item : items) {
    if (!item.password) {
      ++out.no_password_count;
      continue;
    }
    const std::string_view pw = codec::text_of(*item.password);
    PasswordAssessment a = assess_password(pw);
    if (a.strength == Strength::Weak) ++out.weak_count;
    out.entries.push_back(PasswordAudit{item.id, item.title, a.entropy_bits, a.strength, std::move(a.issues)});
    auto [it, fresh] = by_password.try_emplace(pw);
    if (fresh) order.push_back(pw);
    it->second.emplace_back(item.id, item.title);
  }
  for (std::string_view pw : order) {
    auto& group = by_password[pw];
    if (group.size() < 2) continue;
    // Added before the move empties the group. Passwords A, B, A, A, B make groups of 3 and 2,
    // hence 5.
    out.reused_count += group.size();
    out.reused_groups.push_back(std::move(group));
  }
  return out;
}

}  // namespace vault_core::audit
