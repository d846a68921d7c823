#include "core/codec/utf8.hpp"
#include "core/codec/text.hpp"

namespace vault_core::codec {

std::size_t utf8_valid_up_to(std::span<const std::uint8_t> b) {
  const std::size_t n = b.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The second byte's range depends on the lead byte: that is what rules out overlong
    // forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return i;  // continuation byte, C0/C1 or F5..FF as a lead byte
    }
    if (n - i < len) return i;
    if (b[i + 1] < lo || b[i + 1] > hi) return i;
    for (std::size_t k = 2; k < len; ++k)
      if ((b[i + k] & 0xC0) != 0x80) return i;
    i += len;
  }
  return n;
}

bool is_valid_utf8(std::span<const std::uint8_t> bytes) { return utf8_valid_up_to(bytes) == bytes.size(); }

bool is_valid_utf8(std::string_view text) {
  return is_valid_utf8(codec::bytes_of(text));
}

}  // namespace vault_core::codec
