#pragma once
// Injectable time: wall-clock milliseconds and monotonic time.
#include <chrono>
#include <cstdint>

namespace vault_core {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since the Unix epoch (UTC), read afresh on every call.
  virtual std::uint64_t wall_ms() const = 0;
  virtual std::chrono::steady_clock::time_point monotonic() const = 0;
};

// The production clock (system real time and steady clock).
const Clock& system_clock();

// A clock that moves only when told to; for boundaries in tests and benchmarks.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::uint64_t wall_ms = 1'700'000'000'000ULL) : wall_(wall_ms) {}
  std::uint64_t wall_ms() const override { return wall_; }
  std::chrono::steady_clock::time_point monotonic() const override { return mono_; }
  void set_wall_ms(std::uint64_t ms) { wall_ = ms; }
  void advance(std::chrono::milliseconds d) {
    wall_ += static_cast<std::uint64_t>(d.count());
    mono_ += d;
  }

 private:
  std::uint64_t wall_;
  std::chrono::steady_clock::time_point mono_{};
};

}  // namespace vault_core
