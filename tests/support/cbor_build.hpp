/*
 * Builds CBOR bytes for tests as pieces that nest: an encoded item can become a value in a Fields
 * list, which turns into one map, or an element of an array. Fields is an ordered list, so key
 * order and repeats survive into the output. The helpers that edit it work on their own copy, so
 * one valid record can serve many altered cases.
 */
#pragma once
// Building CBOR inputs by hand in tests: hex with blanks, concatenation, maps of raw values
// that a case can reorder, repeat or drop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/codec/cbor.hpp"
#include "core/codec/hex.hpp"

namespace vault_core::testing {

using Bytes = std::vector<std::uint8_t>;

// Bad hex records a test failure and gives empty bytes; the test itself goes on.
inline Bytes hx(std::string_view text) {
  std::string compact;
  for (char c : text)
    if (c != ' ') compact.push_back(c);
  auto v = codec::hex_decode(compact);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Bytes{});
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A text string of fewer than 24 bytes: its one-byte head and its characters.
inline Bytes t(std::string_view s) {
  Bytes out(s.size() + 1);
  // The length sits in the head's low five bits, so "abc" becomes 63 61 62 63; from 24 up those
  // bits no longer hold a plain length.
  out[0] = static_cast<std::uint8_t>(0x60 + s.size());
  for (std::size_t i = 0; i < s.size(); ++i) out[i + 1] = static_cast<std::uint8_t>(s[i]);
  return out;
}

// An empty needle is found in any hay that is not empty.
inline bool contains(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

template <class F>
Bytes item(F&& write) {
  codec::CborWriter w;
  write(w);
  return w.take();
}

// One encoded unsigned integer, text string or byte string.
inline Bytes cbor_uint(std::uint64_t v) { return item([&](codec::CborWriter& w) { w.write_uint(v); }); }
inline Bytes cbor_text(std::string_view v) { return item([&](codec::CborWriter& w) { w.write_text(v); }); }
inline Bytes cbor_bin(const Bytes& v) { return item([&](codec::CborWriter& w) { w.write_bytes(v); }); }

// (key, value already encoded)
using Fields = std::vector<std::pair<std::string, Bytes>>;

inline Bytes map_of(const Fields& fields, bool byte_keys = false) {
  codec::CborWriter w;
  w.begin_map(fields.size());
  for (const auto& [k, v] : fields) {
    if (byte_keys)
      w.write_bytes({reinterpret_cast<const std::uint8_t*>(k.data()), k.size()});
    else
      w.write_text(k);
    // Must be exactly one encoded item, or the count in the map's head no longer matches what
    // follows.
    w.write_raw(v);
  }
  return w.take();
}

inline Bytes array_of(const std::vector<Bytes>& items) {
  codec::CborWriter w;
  w.begin_array(items.size());
  for (const auto& i : items) w.write_raw(i);
  return w.take();
}

// Drops every pair with a listed key, repeats included.
inline Fields without(Fields f, std::initializer_list<std::string_view> keys) {
  std::erase_if(f, [&](const auto& kv) { return std::find(keys.begin(), keys.end(), kv.first) != keys.end(); });
  return f;
}

// Replaces the first match where it stands, keeping the order; a key not present goes to the end.
inline Fields with(Fields f, const std::string& key, Bytes value) {
  for (auto& kv : f)
    if (kv.first == key) {
      kv.second = std::move(value);
      return f;
    }
  f.emplace_back(key, std::move(value));
  return f;
}

// Appends without looking, so a key already present becomes a duplicate.
inline Fields plus(Fields f, const std::string& key, Bytes value) {
  f.emplace_back(key, std::move(value));
  return f;
}

}  // namespace vault_core::testing
