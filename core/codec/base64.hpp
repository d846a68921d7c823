#pragma once
// Base64 (RFC 4648): the standard and the URL-safe alphabet, each with or without "=" padding.
// Decoding is strict: the chosen alphabet only, padding exactly as the form requires, and the
// unused low bits of the last symbol zero, so every byte string has one accepted text.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/decoded.hpp"

namespace vault_core::codec {

enum class Base64Alphabet : std::uint8_t { Standard, UrlSafe };
enum class Base64Padding : std::uint8_t { Padded, Unpadded };

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet = Base64Alphabet::Standard,
                          Base64Padding padding = Base64Padding::Padded);

// Failures read "{kind} at {offset}", kinds "invalid length", "invalid symbol",
// "non-zero trailing bits", "invalid padding length".
Decoded<std::vector<std::uint8_t>> base64_decode(std::string_view text,
                                                 Base64Alphabet alphabet = Base64Alphabet::Standard,
                                                 Base64Padding padding = Base64Padding::Padded);

// The form used for byte values inside texts: URL-safe alphabet without padding.
inline std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  return base64_encode(bytes, Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
}
inline Decoded<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  return base64_decode(text, Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
}

}  // namespace vault_core::codec
