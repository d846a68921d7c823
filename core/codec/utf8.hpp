#pragma once
// Strict UTF-8: shortest forms only, no surrogates (U+D800..U+DFFF), nothing above U+10FFFF.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vault_core::codec {

// Length of the longest prefix that is valid UTF-8 (the whole size when all of it is).
std::size_t utf8_valid_up_to(std::span<const std::uint8_t> bytes);

bool is_valid_utf8(std::span<const std::uint8_t> bytes);
bool is_valid_utf8(std::string_view text);

}  // namespace vault_core::codec
