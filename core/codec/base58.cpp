/*
 * Converts between bytes and base58 text by treating the input as one big number held as digits of
 * the target base, least significant first. Each input digit multiplies that number by the old
 * base and adds itself, with the carry running up the list. Leading zeros do not change a number's
 * value, so both directions count them beforehand and put them back at the end.
 */
#include "core/codec/base58.hpp"

namespace vault_core::codec {

namespace {

constexpr char kBase58Alphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

int base58_value(char c) {
  for (int i = 0; i < 58; ++i)
    if (kBase58Alphabet[i] == c) return i;
  return -1;
}

}  // namespace

std::string base58_encode(std::span<const std::uint8_t> bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // Base-58 digits, least significant first; log(256)/log(58) < 1.37.
  std::vector<std::uint8_t> digits;
  digits.reserve((bytes.size() - zeros) * 137 / 100 + 1);
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    unsigned carry = bytes[i];
    // For the bytes 1, 0 the list is first {1}; then 1 * 256 = 256 leaves 24 and carries 4, giving
    // {24, 4}, written "5R".
    for (auto& d : digits) {
      carry += static_cast<unsigned>(d) << 8;
      d = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    // Pushing stops at a zero carry, so the top digit is nonzero and no extra "1" appears in the
    // text.
    while (carry) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kBase58Alphabet[*it]);
  return out;
}

Decoded<std::vector<std::uint8_t>> base58_decode(std::string_view text) {
  if (text.empty()) return decode_error("empty text");
  if (text.size() > kBase58MaxText) return decode_error("text too long");
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  std::vector<std::uint8_t> bytes;  // least significant first
  for (std::size_t i = ones; i < text.size(); ++i) {
    const int v = base58_value(text[i]);
    if (v < 0) return decode_error("invalid symbol at " + std::to_string(i));
    unsigned carry = static_cast<unsigned>(v);
    // The reverse step: "5R" gives 4, then 4 * 58 + 24 = 256, stored as {0, 1} and turned round
    // below.
    for (auto& b : bytes) {
      carry += static_cast<unsigned>(b) * 58;
      b = static_cast<std::uint8_t>(carry & 0xFF);
      carry >>= 8;
    }
    while (carry) {
      bytes.push_back(static_cast<std::uint8_t>(carry & 0xFF));
      carry >>= 8;
    }
  }
  // Text made up of "1" symbols alone yields that many zero bytes.
  std::vector<std::uint8_t> out(ones, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

}  // namespace vault_core::codec
