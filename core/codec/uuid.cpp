/*
 * Creates, parses and prints 16-byte UUIDs. parse_any tells the forms apart by length first,
 * strips a brace pair or URN prefix and leaves the hyphenated rest to parse, while 32 plain digits
 * are decoded in place. Both parsers return nothing at the first wrong character, so no
 * half-filled value gets out.
 */
#include "core/codec/uuid.hpp"

#include <sodium.h>

namespace vault_core::codec {

Uuid Uuid::new_v4() {
  Uuid u;
  randombytes_buf(u.bytes.data(), u.bytes.size());
  // The high nibble of byte 6 becomes 4 for the version, and the top two bits of byte 8 become 10
  // for the variant: a random 0xE7 turns into 0x47 in byte 6 and into 0xA7 in byte 8.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

std::optional<Uuid> Uuid::from_bytes(std::span<const std::uint8_t> b) {
  if (b.size() != 16) return std::nullopt;
  Uuid u;
  for (std::size_t i = 0; i < 16; ++i) u.bytes[i] = b[i];
  return u;
}

namespace {
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view t) {
  if (t.size() != 36) return std::nullopt;
  Uuid u;
  std::size_t bi = 0;
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (t[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    // The groups have 8, 4, 4, 4 and 12 digits, all even, so a pair never straddles a hyphen
    // position and i + 1 stays at most 35.
    int hi = hexval(t[i]), lo = hexval(t[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[bi++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return u;
}

std::optional<Uuid> Uuid::parse_any(std::string_view t) {
  if (t.size() == 36) return parse(t);
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') return parse(t.substr(1, 36));
  if (t.size() == 45 && t.substr(0, 9) == "urn:uuid:") return parse(t.substr(9));
  if (t.size() != 32) return std::nullopt;
  Uuid u;
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = hexval(t[2 * i]), lo = hexval(t[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return u;
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[bytes[i] >> 4]);
    s.push_back(kHex[bytes[i] & 0xF]);
  }
  return s;
}

bool Uuid::is_nil() const {
  for (auto b : bytes)
    if (b) return false;
  return true;
}

}  // namespace vault_core::codec
