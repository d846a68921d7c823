// The health and trash screens' commands on a real vault: run_audit and run_security_checks (the
// stale check only, no breach requests) at 10k entries, and list_deleted_entries with 1k entries
// in the trash; each beside list_entries at the same vault size, measured in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/desktop/command_bench.hpp"

namespace {

using namespace vault_desktop;
using namespace vault_desktop::bench;

struct Fixture : CommandBench {
  explicit Fixture(int n) : CommandBench("qb-tools-bench") {
    create_vault();
    for (int i = 0; i < n; ++i) {
      // Every tenth password repeats, so the audit has reused groups to build.
      nlohmann::json entry = {{"title", "site" + std::to_string(i) + " account"},
                              {"username", "user" + std::to_string(i) + "@example.org"},
                              {"password", i % 10 == 0 ? "shared-pw-" + std::to_string(i % 100)
                                                       : "Pw!" + std::to_string(i * 7919) + "-xq"}};
      ids.push_back(nlohmann::json::parse(run("create_entry", nlohmann::json{{"entry", entry}})).get<std::string>());
    }
  }
  std::vector<std::string> ids;
};

// Samples of one command and of list_entries in the same loop.
void measure(benchmark::State& state, Fixture& f, int samples, std::string_view cmd, const nlohmann::json& args) {
  std::vector<double> cmd_ms, base_ms;
  for (auto _ : state) {
    for (int i = 0; i < samples; ++i) {
      base_ms.push_back(millis([&] { benchmark::DoNotOptimize(f.run("list_entries", nlohmann::json::object()).size()); }));
      cmd_ms.push_back(millis([&] { benchmark::DoNotOptimize(f.run(cmd, args).size()); }));
    }
    state.SetIterationTime(percentile(cmd_ms, 0.5) / 1e3);
  }
  state.counters["p50_ms"] = percentile(cmd_ms, 0.5);
  state.counters["p99_ms"] = percentile(cmd_ms, 0.99);
  state.counters["list_entries_p50_ms"] = percentile(base_ms, 0.5);
  state.counters["ratio"] = percentile(cmd_ms, 0.5) / percentile(base_ms, 0.5);
}

void BM_RunAudit(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  measure(state, f, 10, "run_audit", nlohmann::json::object());
}
BENCHMARK(BM_RunAudit)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_RunSecurityChecksNoBreach(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  measure(state, f, 10, "run_security_checks", {{"thresholdDays", 90}, {"includeBreach", false}});
}
BENCHMARK(BM_RunSecurityChecksNoBreach)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// 1k entries live and 1k in the trash: the baseline lists the live ones.
void BM_ListDeletedEntries(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Fixture f(2 * n);
  for (int i = 0; i < n; ++i) f.run("delete_entry", {{"entryId", f.ids[static_cast<std::size_t>(i)]}});
  measure(state, f, 50, "list_deleted_entries", {{"advanced", true}});
}
BENCHMARK(BM_ListDeletedEntries)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
