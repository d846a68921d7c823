#pragma once
// Base32 (RFC 4648 alphabet A-Z, 2-7), as TOTP secrets are written.
// Decoders take upper-case symbols only (callers upper-case user input first) and reject a last
// symbol whose unused low bits are not zero.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/decoded.hpp"

namespace vault_core::codec {

std::string base32_encode(std::span<const std::uint8_t> bytes, bool pad = true);

// Failures read "{kind} at {offset}", kinds "invalid length", "invalid symbol",
// "non-zero trailing bits", "invalid padding length".

// No "=" at all; any length that whole bytes can give (not 1, 3 or 6 modulo 8).
Decoded<std::vector<std::uint8_t>> base32_decode_unpadded(std::string_view text);
// A multiple of 8 symbols, the last group padded with "=" to full length.
Decoded<std::vector<std::uint8_t>> base32_decode_padded(std::string_view text);
// Either form: the unpadded reading first, then the padded one, whose failure is reported.
Decoded<std::vector<std::uint8_t>> base32_decode(std::string_view text);

}  // namespace vault_core::codec
