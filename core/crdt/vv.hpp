#pragma once
// Version vectors: for each device, the highest operation sequence number known.
// A device missing from the map counts as 0; an entry holding 0 is still an entry (it is
// encoded and merged like any other).
#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "core/codec/cbor.hpp"
#include "core/codec/uuid.hpp"

namespace vault_core::crdt {

struct VersionVector {
  std::map<codec::Uuid, std::uint64_t> entries;  // ascending device id (byte order)

  // {"entries": {16-byte device id: uint, ...}} in ascending device order.
  std::vector<std::uint8_t> to_bytes() const;
  // Failure text: "VV deserialization: " and the decoder's description.
  static codec::Decoded<VersionVector> from_bytes(std::span<const std::uint8_t> bytes);
  // The same form inside a larger record.
  void write(codec::CborWriter& w) const;
  // "entries" required; a device id given twice keeps the later value.
  static codec::Decoded<VersionVector> read(codec::CborReader& r);

  // Raises every device of other to the maximum of both; afterwards every device of other is
  // present, also one at 0.
  void merge(const VersionVector& other);
  // True when this vector is at least other for every device of other.
  bool dominates(const VersionVector& other) const;
  // For every device on which this side is ahead, (device, other's value or 0): the other side
  // lacks that device's operations after that number. Ascending device order.
  std::vector<std::pair<codec::Uuid, std::uint64_t>> missing_from(const VersionVector& other) const;

  friend bool operator==(const VersionVector&, const VersionVector&) = default;
};

}  // namespace vault_core::crdt
