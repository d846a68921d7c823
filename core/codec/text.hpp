#pragma once
// Views between text and bytes: the same memory, no copy, no check. Whether the bytes are UTF-8
// is the caller's question (codec/utf8.hpp).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vault_core::codec {

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string_view text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A copy with A-Z turned into a-z and every other byte kept.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace vault_core::codec
