#pragma once
// Unicode properties and case mappings of UTF-8 text, through ICU's tables and its root locale
// (never the process locale). Ill-formed bytes are no character of any class and pass through
// the case mappings unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vault_core::codec::unicode {

// The code point at text[pos], pos moved past it; -1 (pos moved past the ill-formed bytes) for an
// ill-formed sequence. pos must be below text.size().
std::int32_t next_code_point(std::string_view text, std::size_t& pos);

bool is_white_space(std::int32_t c);  // the White_Space property
bool is_alphabetic(std::int32_t c);   // the Alphabetic property
bool is_numeric(std::int32_t c);      // general category Nd, Nl or No

enum class CaseMapping : std::uint8_t { Lower, Upper };

// The full default mapping into dest; returns the length the mapping needs, which may exceed
// capacity (then dest holds nothing useful). Texts of 2 GiB or more are returned unmapped.
std::size_t map_case(CaseMapping m, std::string_view text, char* dest, std::size_t capacity);

// The mapping into `out`, which is resized once to the exact length, so no stale partial copy of
// the text is left in a freed buffer (`out` may be a self-wiping string).
template <class S>
void map_case_into(CaseMapping m, std::string_view text, S& out) {
  const std::size_t n = map_case(m, text, nullptr, 0);
  out.resize(n);
  if (n) map_case(m, text, out.data(), n);
}

template <class S>
S to_lower(std::string_view text) {
  S out;
  map_case_into(CaseMapping::Lower, text, out);
  return out;
}

template <class S>
S to_upper(std::string_view text) {
  S out;
  map_case_into(CaseMapping::Upper, text, out);
  return out;
}

}  // namespace vault_core::codec::unicode
