#include "core/crdt/hlc.hpp"

#include <algorithm>
#include <limits>

namespace vault_core::crdt {

namespace {

constexpr std::uint32_t kMaxLogical = std::numeric_limits<std::uint32_t>::max();

// The stamp after (wall, logical) on the same wall time, or the first one of the next
// millisecond when the logical counter is exhausted.
HLC after(std::uint64_t wall, std::uint32_t logical, const codec::Uuid& device) {
  if (logical == kMaxLogical) return HLC{wall + 1, 0, device};
  return HLC{wall, logical + 1, device};
}

constexpr codec::RecordField kFields[] = {{"wall_time"}, {"logical"}, {"device_id"}};

}  // namespace

HLC HLC::now(const codec::Uuid& device, const Clock& clock) { return HLC{clock.wall_ms(), 0, device}; }

HLC HLC::next(const HLC& prev, const codec::Uuid& device, const Clock& clock) {
  const std::uint64_t t = clock.wall_ms();
  if (t > prev.wall_time) return HLC{t, 0, device};
  return after(prev.wall_time, prev.logical, device);
}

std::optional<HLC> HLC::merge(const HLC& local, const HLC& remote, const codec::Uuid& device, const Clock& clock) {
  const std::uint64_t t = clock.wall_ms();
  // Written as a difference so that a clock near the top of the range cannot wrap.
  if (remote.wall_time > t && remote.wall_time - t > kMaxClockDriftMs) return std::nullopt;
  const std::uint64_t w = std::max({local.wall_time, t, remote.wall_time});
  if (w == local.wall_time) {
    const std::uint32_t base = remote.wall_time == w ? std::max(local.logical, remote.logical) : local.logical;
    return after(w, base, device);
  }
  if (w == remote.wall_time) return after(w, remote.logical, device);
  return HLC{w, 0, device};
}

void write_hlc(codec::CborWriter& w, const HLC& h) {
  w.begin_map(3);
  w.write_text("wall_time");
  w.write_uint(h.wall_time);
  w.write_text("logical");
  w.write_uint(h.logical);
  w.write_text("device_id");
  w.write_uuid(h.device_id);
}

codec::Decoded<HLC> read_hlc(codec::CborReader& r) {
  HLC h;
  QB_TRY(codec::read_record(r, kFields, [&](std::size_t field) -> codec::DecodeStatus {
    switch (field) {
      case 0: {
        QB_ASSIGN_OR_RETURN(h.wall_time, r.read_u64());
        return {};
      }
      case 1: {
        QB_ASSIGN_OR_RETURN(h.logical, r.read_u32());
        return {};
      }
      default: {
        QB_ASSIGN_OR_RETURN(h.device_id, r.read_uuid());
        return {};
      }
    }
  }));
  return h;
}

}  // namespace vault_core::crdt
