// The secret-region registry: registering 100k regions and releasing them again, oldest first
// and newest first, beside registering them alone in the same iterations.
//
// Each iteration registers N one-byte regions at distinct addresses (the registry only, no
// mlock/madvise: those are per-call system calls whatever the registry does), then releases them.
// The reported time is register + release; `register_ms` is the register phase alone and
// `ratio_to_register` is (register + release) / register. Target: ratio within 3.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/platform.hpp"

namespace {

using vault_core::platform::register_sensitive_region;
using vault_core::platform::SensitiveRegionGuard;

template <class F>
double seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

enum class Order { OldestFirst, NewestFirst };

void measure(benchmark::State& state, Order order) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> mem(n);
  std::vector<std::optional<SensitiveRegionGuard>> guards(n);
  double register_s = 0, total_s = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    const double reg = seconds([&] {
      for (std::size_t i = 0; i < n; ++i) guards[i].emplace(register_sensitive_region(&mem[i], 1));
    });
    const double rel = seconds([&] {
      if (order == Order::OldestFirst) {
        for (std::size_t i = 0; i < n; ++i) guards[i].reset();
      } else {
        for (std::size_t i = n; i-- > 0;) guards[i].reset();
      }
    });
    state.SetIterationTime(reg + rel);
    register_s += reg;
    total_s += reg + rel;
    ++runs;
  }
  if (runs == 0) return;
  state.counters["register_ms"] = register_s * 1000 / static_cast<double>(runs);
  state.counters["ratio_to_register"] = register_s > 0 ? total_s / register_s : 0;
}

void BM_RegisterReleaseOldestFirst(benchmark::State& state) { measure(state, Order::OldestFirst); }
void BM_RegisterReleaseNewestFirst(benchmark::State& state) { measure(state, Order::NewestFirst); }

BENCHMARK(BM_RegisterReleaseOldestFirst)->Arg(100'000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegisterReleaseNewestFirst)->Arg(100'000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
