#include "core/clock.hpp"

#include <ctime>

namespace vault_core {
namespace {
class SystemClock final : public Clock {
 public:
  std::uint64_t wall_ms() const override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec < 0) return 0;  // before the epoch: stamps cannot be made from it
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000ULL + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000ULL;
  }
  std::chrono::steady_clock::time_point monotonic() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

const Clock& system_clock() {
  static const SystemClock c;
  return c;
}

}  // namespace vault_core
