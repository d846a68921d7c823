#pragma once
// Hybrid logical clock stamps: the one total order that decides which concurrent write wins.
//
// Order: wall_time, then logical, then device_id as 16 unsigned bytes (first byte most
// significant). Equal only when all three are.
//
// The logical part is 32 bits wide. When next or merge would have to count past
// 4,294,967,295, they move on to (wall_time + 1, 0) instead, so every stamp a device issues stays
// strictly later than the ones before it (and than the remote stamp for merge). Such a stamp runs
// at most one millisecond ahead of the stamps it follows.
//
// A system clock that reads before the Unix epoch reads as 0 (see core/clock.hpp): now then gives
// wall_time 0, and next and merge keep counting from the stamps they are given.
#include <compare>
#include <cstdint>
#include <optional>

#include "core/clock.hpp"
#include "core/codec/cbor.hpp"
#include "core/codec/uuid.hpp"

namespace vault_core::crdt {

// How far ahead of this device's clock a remote stamp may be and still be merged.
inline constexpr std::uint64_t kMaxClockDriftMs = 300'000;

struct HLC {
  std::uint64_t wall_time = 0;  // ms since the Unix epoch (UTC)
  std::uint32_t logical = 0;
  codec::Uuid device_id{};

  // (current wall time, 0, device).
  static HLC now(const codec::Uuid& device, const Clock& clock = system_clock());
  // A local event after prev: (t, 0, device) when the clock moved past prev, else prev's wall
  // time with the next logical count.
  static HLC next(const HLC& prev, const codec::Uuid& device, const Clock& clock = system_clock());
  // A stamp later than both local and remote, for device; nothing when remote's wall time is
  // more than kMaxClockDriftMs ahead of the current time.
  static std::optional<HLC> merge(const HLC& local, const HLC& remote, const codec::Uuid& device,
                                  const Clock& clock = system_clock());

  // Members are declared in comparison order, so the defaulted order is the stamp order.
  friend auto operator<=>(const HLC&, const HLC&) = default;
  friend bool operator==(const HLC&, const HLC&) = default;
};

// {"wall_time": uint, "logical": uint, "device_id": 16-byte bytes}, in that order.
void write_hlc(codec::CborWriter& w, const HLC& h);
// All three fields required; keys in any order; logical above u32 refused.
codec::Decoded<HLC> read_hlc(codec::CborReader& r);

}  // namespace vault_core::crdt
