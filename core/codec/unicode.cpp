/*
 * Classifies code points and maps the case of UTF-8 text by calling ICU. Callers walk a text with
 * next_code_point and can hand its result straight to the predicates, which answer false for the
 * -1 of an ill-formed sequence. map_case uses one lazily opened case map and doubles as its own
 * length query, which map_case_into makes before it fills a buffer.
 */
#include "core/codec/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <cstdlib>
#include <cstring>
#include <limits>

namespace vault_core::codec::unicode {

namespace {

// One root-locale case map for the process; ICU's mapping calls only read it.
const UCaseMap* root_case_map() {
  static const UCaseMap* map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);
    if (U_FAILURE(status)) std::abort();  // ICU's data is missing: no text can be compared
    return m;
  }();
  return map;
}

}  // namespace

std::int32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  // Longer texts are walked in windows; a code point never spans more than 4 bytes.
  const std::size_t window = std::min<std::size_t>(text.size() - pos, 4);
  std::int32_t i = 0;
  UChar32 c;
  // U8_NEXT counts in 32-bit offsets from p + pos, so the small window keeps the cast exact
  // however long the text is. For a two-byte character at pos 7, i ends at 2 and pos becomes 9.
  U8_NEXT(p + pos, i, static_cast<std::int32_t>(window), c);
  pos += static_cast<std::size_t>(i);
  return c;
}

bool is_white_space(std::int32_t c) { return c >= 0 && u_isUWhiteSpace(c); }

bool is_alphabetic(std::int32_t c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_ALPHABETIC); }

bool is_numeric(std::int32_t c) {
  if (c < 0) return false;
  const auto t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

std::size_t map_case(CaseMapping m, std::string_view text, char* dest, std::size_t capacity) {
  constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  if (text.size() >= kMax) {
    if (capacity >= text.size()) std::memcpy(dest, text.data(), text.size());
    return text.size();
  }
  UErrorCode status = U_ZERO_ERROR;
  const auto cap = static_cast<std::int32_t>(std::min(capacity, kMax));
  const auto len = static_cast<std::int32_t>(text.size());
  const std::int32_t n = m == CaseMapping::Lower
                             ? ucasemap_utf8ToLower(root_case_map(), dest, cap, text.data(), len, &status)
                             : ucasemap_utf8ToUpper(root_case_map(), dest, cap, text.data(), len, &status);
  // A length query with capacity 0 leaves ICU's buffer overflow status behind but still yields the
  // full length, so n is used without looking at status.
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

}  // namespace vault_core::codec::unicode
