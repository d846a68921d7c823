#pragma once
// Lower-case hexadecimal, two digits per byte.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vault_core::codec {

std::string hex_lower(std::span<const std::uint8_t> bytes);
// Strict: even length, digits of either case only.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace vault_core::codec
