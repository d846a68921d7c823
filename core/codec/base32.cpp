/*
 * Converts bytes to base32 text and back by passing them through a small bit accumulator, 8 bits
 * in and 5 out or the reverse. The two strict decoders settle length and padding first and then
 * hand just the data symbols to decode_symbols, which rejects anything outside the alphabet, a
 * stray "=" included.
 */
#include "core/codec/base32.hpp"

namespace vault_core::codec {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

DecodeError failure(const char* kind, std::size_t offset) {
  return decode_error(std::string(kind) + " at " + std::to_string(offset));
}

// Symbols of a final partial group that whole bytes can give: 2, 4, 5 or 7.
bool valid_tail(std::size_t n) {
  // A lone symbol holds 5 bits, less than a byte. Three hold 15 and six hold 30, which leaves the
  // last symbol without any bit of a whole byte.
  const std::size_t r = n % 8;
  return r != 1 && r != 3 && r != 6;
}

Decoded<std::vector<std::uint8_t>> decode_symbols(std::string_view text, std::size_t n) {
  std::vector<std::uint8_t> out;
  out.reserve(n * 5 / 8);
  std::uint64_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int v = symbol_value(text[i]);
    if (v < 0) return failure("invalid symbol", i);
    // At most 7 bits wait before a symbol adds 5, so the 12 live bits fit the mask; bits already
    // output are cut off by the cast below.
    acc = (acc << 5 | static_cast<std::uint64_t>(v)) & 0xFFFF;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  // "MY" is 01100 11000: the byte 0x66 and two zero bits. "MZ" ends in 01 and fails at offset 1.
  if (bits && (acc & ((std::uint64_t{1} << bits) - 1))) return failure("non-zero trailing bits", n - 1);
  return out;
}

}  // namespace

std::string base32_encode(std::span<const std::uint8_t> b, bool pad) {
  std::string out;
  out.reserve((b.size() + 4) / 5 * 8);
  std::uint64_t acc = 0;
  int bits = 0;
  for (std::uint8_t byte : b) {
    acc = (acc << 8 | byte) & 0xFFFF;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[acc >> bits & 31]);
    }
  }
  // The leftover bits move to the top of a last symbol and zeros fill the rest, as the decoder
  // demands.
  if (bits) out.push_back(kAlphabet[acc << (5 - bits) & 31]);
  if (pad)
    while (out.size() % 8) out.push_back('=');
  return out;
}

Decoded<std::vector<std::uint8_t>> base32_decode_unpadded(std::string_view text) {
  if (!valid_tail(text.size())) return failure("invalid length", text.size() - text.size() % 8);
  return decode_symbols(text, text.size());
}

Decoded<std::vector<std::uint8_t>> base32_decode_padded(std::string_view text) {
  if (text.size() % 8) return failure("invalid length", text.size() - text.size() % 8);
  std::size_t pads = 0;
  while (pads < 8 && pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
  const std::size_t data = text.size() - pads;
  // Eight signs would be a whole group without data. Empty text passes and gives no bytes.
  if (pads == 8 || !valid_tail(data)) return failure("invalid padding length", data);
  return decode_symbols(text, data);
}

Decoded<std::vector<std::uint8_t>> base32_decode(std::string_view text) {
  auto unpadded = base32_decode_unpadded(text);
  if (unpadded.ok()) return unpadded;
  return base32_decode_padded(text);
}

}  // namespace vault_core::codec
