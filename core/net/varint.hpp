#pragma once
// Unsigned LEB128 varints as multiformats use them: at most 9 bytes, minimal encoding only.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vault_core::net {

inline void put_uvarint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

struct UvarintRead {
  std::uint64_t value;
  std::size_t length;  // bytes consumed
};

enum class UvarintStatus : std::uint8_t { Ok, Incomplete, Invalid };

// Reads one varint from the front of `in`. Incomplete when `in` ends inside it (and it could
// still be valid); Invalid when longer than 9 bytes or not minimal.
inline UvarintStatus get_uvarint(std::span<const std::uint8_t> in, UvarintRead& out) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < in.size() && i < 9; ++i) {
    v |= static_cast<std::uint64_t>(in[i] & 0x7F) << (7 * i);
    if (!(in[i] & 0x80)) {
      if (i > 0 && in[i] == 0) return UvarintStatus::Invalid;
      out = {v, i + 1};
      return UvarintStatus::Ok;
    }
  }
  return in.size() >= 9 ? UvarintStatus::Invalid : UvarintStatus::Incomplete;
}

}  // namespace vault_core::net
