#pragma once
// Base58btc (the Bitcoin alphabet), as peer ids are written. Leading zero bytes are written as
// leading "1" symbols and read back the same way.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/decoded.hpp"

namespace vault_core::codec {

// Inputs longer than this are refused by the decoder; the work grows with the square of the length.
inline constexpr std::size_t kBase58MaxText = 256;

std::string base58_encode(std::span<const std::uint8_t> bytes);

// Failures: "invalid symbol at {offset}", "text too long", "empty text".
Decoded<std::vector<std::uint8_t>> base58_decode(std::string_view text);

}  // namespace vault_core::codec
