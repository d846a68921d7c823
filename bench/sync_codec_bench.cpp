// Coding a sync request of 10,000 operations and a 32 MiB snapshot: writing the frame, then
// reading it back through the incremental frame reader in 64 KiB pieces. Throughput and the
// process's peak RSS, beside a plain copy of the same frame bytes in the same run. The frame is
// larger than the protocol's 64 MiB read limit (over_sync_limit).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <variant>

#include "core/sync/transport.hpp"

namespace {

template <class F>
double seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void BM_SyncRequest10kOps32MiBSnapshot(benchmark::State& state) {
  const double rss_before = peak_rss_mb();
  vault_core::sync::SyncRequest req;
  req.vault_id = vault_core::codec::Uuid::new_v4();
  req.device_id = vault_core::codec::Uuid::new_v4();
  req.version_vector.assign(40, 7);
  for (std::size_t i = 0; i < 10'000; ++i) req.ops.emplace_back(330, static_cast<std::uint8_t>(i));
  req.snapshot = std::vector<std::uint8_t>(32u << 20);
  for (std::size_t i = 0; i < req.snapshot->size(); ++i) (*req.snapshot)[i] = static_cast<std::uint8_t>(i * 131);
  const double rss_input = peak_rss_mb();
  std::size_t frame_size = 0;
  double copy_s = 0, write_s = 0;
  for (auto _ : state) {
    bool ok = false;
    state.SetIterationTime(seconds([&] {
      const auto w0 = std::chrono::steady_clock::now();
      auto frame = vault_core::sync::write_sync_frame(req);
      write_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
      const auto& bytes = std::get<0>(frame);
      frame_size = bytes.size();
      // Random-looking snapshot bytes cost about two bytes each as integers: the frame passes the
      // 64 MiB read limit of the protocol, so it is read back here under the 32-bit field's limit.
      vault_core::sync::SyncFrameReader<vault_core::sync::SyncRequest> reader(0xFFFFFFFFu);
      vault_core::sync::SyncFrameReader<vault_core::sync::SyncRequest>::Step step;
      for (std::size_t off = 0; off < bytes.size(); off += 65536) {
        step = reader.feed(std::span(bytes).subspan(off, std::min<std::size_t>(65536, bytes.size() - off)));
        if (!std::holds_alternative<std::monostate>(step)) break;
      }
      ok = std::holds_alternative<vault_core::sync::SyncRequest>(step) &&
           std::get<vault_core::sync::SyncRequest>(step).ops.size() == req.ops.size();
    }));
    if (!ok) state.SkipWithError("round trip failed");
    std::vector<std::uint8_t> src(frame_size, 1), dst(frame_size);
    copy_s += seconds([&] { std::memcpy(dst.data(), src.data(), frame_size); });
    benchmark::DoNotOptimize(dst.data());
  }
  const double n = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(frame_size) * state.iterations());
  state.counters["frame_mb"] = static_cast<double>(frame_size) / 1e6;
  state.counters["memcpy_ms"] = copy_s / n * 1e3;
  state.counters["write_ms"] = write_s / n * 1e3;
  state.counters["over_sync_limit"] = frame_size - 4 > vault_core::net::kSyncFrameLimit ? 1 : 0;
  state.counters["peak_rss_mb"] = peak_rss_mb();
  state.counters["rss_before_input_mb"] = rss_before;
  state.counters["rss_with_input_mb"] = rss_input;
}
BENCHMARK(BM_SyncRequest10kOps32MiBSnapshot)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
