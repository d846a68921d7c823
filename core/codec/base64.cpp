/*
 * Encodes three bytes at a time into four symbols and decodes symbol by symbol through a bit
 * accumulator, for the alphabet and padding the caller picks. Decoding first uses the length and
 * padding rules to settle how many leading characters are data, then reads just those. The first
 * failure ends the call, so a partly decoded result is not handed out.
 */
#include "core/codec/base64.hpp"

namespace vault_core::codec {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Gives -1 for symbols of the other alphabet and for "=", so padding inside the data, or in the
// unpadded form, fails as an invalid symbol.
int base64_value(char c, Base64Alphabet alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (alphabet == Base64Alphabet::Standard) {
    if (c == '+') return 62;
    if (c == '/') return 63;
  } else {
    if (c == '-') return 62;
    if (c == '_') return 63;
  }
  return -1;
}

DecodeError base64_failure(const char* kind, std::size_t offset) {
  return decode_error(std::string(kind) + " at " + std::to_string(offset));
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> b, Base64Alphabet alphabet, Base64Padding padding) {
  const char* table = alphabet == Base64Alphabet::Standard ? kStandard : kUrlSafe;
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    const std::uint32_t v = std::uint32_t{b[i]} << 16 | std::uint32_t{b[i + 1]} << 8 | b[i + 2];
    out.push_back(table[v >> 18 & 63]);
    out.push_back(table[v >> 12 & 63]);
    out.push_back(table[v >> 6 & 63]);
    out.push_back(table[v & 63]);
  }
  const std::size_t rest = b.size() - i;
  if (rest) {
    // The missing bytes count as zero, which keeps the unused low bits of the last symbol zero.
    // The single byte 0x66 gives 25 and 32, so "Zg==" or "Zg"; two bytes give three symbols and
    // one "=".
    std::uint32_t v = std::uint32_t{b[i]} << 16;
    if (rest == 2) v |= std::uint32_t{b[i + 1]} << 8;
    out.push_back(table[v >> 18 & 63]);
    out.push_back(table[v >> 12 & 63]);
    if (rest == 2) out.push_back(table[v >> 6 & 63]);
    if (padding == Base64Padding::Padded) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

Decoded<std::vector<std::uint8_t>> base64_decode(std::string_view text, Base64Alphabet alphabet,
                                                 Base64Padding padding) {
  std::size_t data_len = text.size();
  if (padding == Base64Padding::Padded) {
    if (text.size() % 4) return base64_failure("invalid length", text.size() - text.size() % 4);
    std::size_t pads = 0;
    while (pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
    // Three signs would leave one symbol of 6 bits, too few for a byte: "Z===" fails at offset 1.
    // With at most two, the data length modulo 4 is 0, 2 or 3.
    if (pads > 2) return base64_failure("invalid padding length", text.size() - pads);
    data_len -= pads;
  } else if (text.size() % 4 == 1) {
    // The last symbol stands alone in its group and cannot complete a byte.
    return base64_failure("invalid length", text.size() - 1);
  }

  std::vector<std::uint8_t> out;
  // The 2 covers the tail of a partial group: 7 symbols give 3 + 2 = 5 bytes.
  out.reserve(data_len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    const int v = base64_value(text[i], alphabet);
    if (v < 0) return base64_failure("invalid symbol", i);
    // At most 6 bits wait before a symbol adds 6, so the live bits fit well inside the mask.
    acc = (acc << 6 | static_cast<std::uint32_t>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  // 2 or 4 bits left over from the last symbol must be zero.
  if (bits && (acc & ((1u << bits) - 1))) return base64_failure("non-zero trailing bits", data_len - 1);
  return out;
}

}  // namespace vault_core::codec
