#pragma once
// Byte-vector helpers shared by the crdt, entry and op_log tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/decoded.hpp"
#include "core/codec/hex.hpp"
#include "core/codec/uuid.hpp"

namespace vault_core::test {

// Hex with blanks allowed, for byte vectors copied from a listing.
inline std::vector<std::uint8_t> hx(std::string_view text) {
  std::string compact;
  for (char c : text)
    if (c != ' ') compact.push_back(c);
  auto v = codec::hex_decode(compact);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(std::vector<std::uint8_t>{});
}

inline std::vector<std::uint8_t> repeat(std::uint8_t b, std::size_t n) { return std::vector<std::uint8_t>(n, b); }

inline std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline std::vector<std::uint8_t> text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

inline codec::Uuid uuid_of(std::uint8_t b) {
  codec::Uuid u;
  u.bytes.fill(b);
  return u;
}

// A CBOR value nested `levels` arrays deep (81 81 ... 80).
inline std::vector<std::uint8_t> nested_arrays(std::size_t levels) {
  std::vector<std::uint8_t> v(levels - 1, 0x81);
  v.push_back(0x80);
  return v;
}

template <class T>
std::string error_of(const codec::Decoded<T>& d) {
  return d.ok() ? "ok" : d.error().message;
}

}  // namespace vault_core::test
