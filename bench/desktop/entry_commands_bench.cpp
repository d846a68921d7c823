// list_entries and search_entries at 1k and 10k entries of a real vault: p50/p99 of the command
// through the dispatcher with its JSON text, beside the core calls alone (Vault::list_entries
// with the index lookups; SearchIndex::search_with_options) measured in the same run, and the
// size of the JSON the page receives.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/desktop/command_bench.hpp"

namespace {

using namespace vault_desktop;
using namespace vault_desktop::bench;

// With a single iteration, a run gathers exactly 200 times per series. percentile() then picks
// sorted index 99 for p50 (0.5 * 199 = 99.5, truncated) and 197 for p99, the third slowest, so two
// outliers don't move it.
constexpr int kSamples = 200;

// Fills the vault through create_entry, the dispatcher's own path, so create_vault() has to come
// first. The fields depend only on i, which makes runs repeatable: with n = 1000, 334 entries are
// "Work" and 100 carry tag3. A create that fails is told on stderr by run() and the loop goes on.
struct Fixture : CommandBench {
  explicit Fixture(int n) : CommandBench("qb-entry-bench") {
    create_vault();
    for (int i = 0; i < n; ++i) {
      nlohmann::json entry = {{"title", "site" + std::to_string(i) + " account"},
                              {"username", "user" + std::to_string(i) + "@example.org"},
                              {"password", "pw-" + std::to_string(i)},
                              {"url", "https://site" + std::to_string(i) + ".example.org/login"},
                              {"category", i % 3 == 0 ? "Work" : "Home"},
                              {"tags", "tag" + std::to_string(i % 10)}};
      run("create_entry", nlohmann::json{{"entry", entry}});
    }
  }
};

// Varied on purpose: "acount" misspells the "account" of the titles, "site4 work" spans title and
// category, and "example" occurs in every username and URL.
const char* const kQueries[] = {"site12", "user7", "acount", "site4 work", "example", "tag3"};

void BM_ListEntries(benchmark::State& state) {
  // Built before the timed loop, so filling the vault counts in no sample.
  Fixture f(static_cast<int>(state.range(0)));
  std::vector<double> core_us, cmd_us;
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < kSamples; ++i) {
      // Core and command samples alternate, so a change in machine load falls on both series.
      core_us.push_back(micros([&] {
        VaultSession& s = f.session();
        auto ids = s.vault.list_entries();
        std::size_t found = 0;
        for (const auto& id : ids.value()) found += s.index.get(id) != nullptr;
        // Keeps the lookups from being optimised away, as nothing else reads the count.
        benchmark::DoNotOptimize(found);
      }));
      cmd_us.push_back(micros([&] { bytes = f.run("list_entries", nlohmann::json::object()).size(); }));
    }
    // SetIterationTime takes seconds: a median of 2500 us is passed as 0.0025.
    state.SetIterationTime(percentile(cmd_us, 0.5) / 1e6);
  }
  state.counters["p50_us"] = percentile(cmd_us, 0.5);
  state.counters["p99_us"] = percentile(cmd_us, 0.99);
  state.counters["core_p50_us"] = percentile(core_us, 0.5);
  state.counters["core_p99_us"] = percentile(core_us, 0.99);
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
// One iteration is enough, since its body already takes kSamples samples.
BENCHMARK(BM_ListEntries)->Arg(1000)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_SearchEntries(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  std::vector<double> core_us, cmd_us;
  std::size_t max_bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < kSamples; ++i) {
      // Copied outside both timers. The six queries take turns, so in 200 samples the first two
      // run 34 times and the others 33.
      const std::string q = kQueries[i % std::size(kQueries)];
      core_us.push_back(micros([&] {
        VaultSession& s = f.session();
        vault_core::search::SearchOptions o;
        o.query = q;
        benchmark::DoNotOptimize(s.index.search_with_options(o).size());
      }));
      // Reply size varies with the query, so the largest is kept.
      cmd_us.push_back(micros([&] { max_bytes = std::max(max_bytes, f.run("search_entries", {{"query", q}}).size()); }));
    }
    state.SetIterationTime(percentile(cmd_us, 0.5) / 1e6);
  }
  state.counters["p50_us"] = percentile(cmd_us, 0.5);
  state.counters["p99_us"] = percentile(cmd_us, 0.99);
  state.counters["core_p50_us"] = percentile(core_us, 0.5);
  state.counters["core_p99_us"] = percentile(core_us, 0.99);
  state.counters["max_json_bytes"] = static_cast<double>(max_bytes);
}
BENCHMARK(BM_SearchEntries)->Arg(1000)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
