/*
 * Narrows a string_view from both ends without copying, so the result points into the caller's
 * text. Each end has a quick ASCII test and falls back to ICU decoding for bytes from 0x80 up.
 */
#include "core/codec/white_space.hpp"

#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vault_core::codec {

namespace {

// ASCII is most of what is trimmed; ICU only for the rest.
bool ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto len = static_cast<std::int32_t>(s.size());
  std::int32_t begin = 0;
  while (begin < len) {
    if (p[begin] < 0x80) {
      if (!ascii_space(p[begin])) break;
      ++begin;
      continue;
    }
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(p, next, len, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = len;
  // A text of white space alone leaves begin at len, so this loop is skipped and the result is
  // empty.
  while (end > begin) {
    if (p[end - 1] < 0x80) {
      if (!ascii_space(p[end - 1])) break;
      --end;
      continue;
    }
    std::int32_t prev = end;
    UChar32 c;
    U8_PREV(p, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace vault_core::codec
