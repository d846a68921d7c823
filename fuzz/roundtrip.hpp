#pragma once
// Shared body of the record targets: decode the input; when it decodes, its encoding must decode
// to an equal record and encode to the same bytes again.
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/fuzz_check.hpp"

template <class Decode, class Encode>
void check_roundtrip(std::span<const std::uint8_t> in, Decode&& decode, Encode&& encode) {
  auto rec = decode(in);
  if (!rec.ok()) return;
  const std::vector<std::uint8_t> bytes = encode(*rec);
  auto again = decode(std::span<const std::uint8_t>(bytes));
  QB_FUZZ_CHECK(again.ok());
  QB_FUZZ_CHECK(*again == *rec);
  QB_FUZZ_CHECK(encode(*again) == bytes);
}

inline std::vector<std::uint8_t> to_vector(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }
