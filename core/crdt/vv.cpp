/*
 * Keeps per-device counters and works out what one replica has that another lacks. merge,
 * dominates and missing_from each walk one map and look the device up in the other, with absence
 * read as 0. write and read carry the single-field record inside larger ones, and to_bytes and
 * from_bytes wrap them for a standalone buffer.
 */
#include "core/crdt/vv.hpp"

namespace vault_core::crdt {

namespace {

constexpr codec::RecordField kVvFields[] = {{"entries"}};

std::uint64_t value_in(const std::map<codec::Uuid, std::uint64_t>& m, const codec::Uuid& device) {
  const auto it = m.find(device);
  return it == m.end() ? 0 : it->second;
}

}  // namespace

void VersionVector::write(codec::CborWriter& w) const {
  w.begin_map(1);
  w.write_text("entries");
  w.begin_map(entries.size());
  for (const auto& [device, seq] : entries) {
    w.write_uuid(device);
    w.write_uint(seq);
  }
}

std::vector<std::uint8_t> VersionVector::to_bytes() const {
  codec::CborWriter w;
  write(w);
  return w.take();
}

codec::Decoded<VersionVector> VersionVector::read(codec::CborReader& r) {
  VersionVector vv;
  QB_TRY(codec::read_record(r, kVvFields, [&](std::size_t) -> codec::DecodeStatus {
    // Seen once only (the record reader refuses a second "entries"), so this starts empty.
    QB_ASSIGN_OR_RETURN(codec::CborReader::Container map, r.enter_map());
    for (;;) {
      QB_ASSIGN_OR_RETURN(bool more, r.next(map));
      if (!more) return {};
      QB_ASSIGN_OR_RETURN(codec::Uuid device, r.read_uuid());
      QB_ASSIGN_OR_RETURN(std::uint64_t seq, r.read_u64());
      vv.entries.insert_or_assign(device, seq);
    }
  }));
  return vv;
}

codec::Decoded<VersionVector> VersionVector::from_bytes(std::span<const std::uint8_t> bytes) {
  codec::CborReader r(bytes);
  auto vv = read(r);
  if (!vv.ok()) return codec::decode_error("VV deserialization: " + vv.error().message);
  return vv;
}

void VersionVector::merge(const VersionVector& other) {
  for (const auto& [device, seq] : other.entries) {
    // try_emplace inserts 0 only when the device is absent, which is how a device at 0 in other
    // still gains an entry. Merging {A: 3, C: 0} into {A: 5} gives {A: 5, C: 0}.
    auto& mine = entries.try_emplace(device, 0).first->second;
    if (seq > mine) mine = seq;
  }
}

bool VersionVector::dominates(const VersionVector& other) const {
  for (const auto& [device, seq] : other.entries)
    if (value_in(entries, device) < seq) return false;
  return true;
}

std::vector<std::pair<codec::Uuid, std::uint64_t>> VersionVector::missing_from(const VersionVector& other) const {
  std::vector<std::pair<codec::Uuid, std::uint64_t>> out;
  for (const auto& [device, seq] : entries) {
    const std::uint64_t theirs = value_in(other.entries, device);
    // With {A: 5, B: 2} here and {A: 3} in other, the result is (A, 3) and (B, 0).
    if (seq > theirs) out.emplace_back(device, theirs);
  }
  return out;
}

}  // namespace vault_core::crdt
