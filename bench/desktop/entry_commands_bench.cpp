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

#include "desktop/commands/dispatch.hpp"
#include "desktop/runtime.hpp"
#include "desktop/session.hpp"
#include "desktop/shared_state.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace vault_desktop;
using Steady = std::chrono::steady_clock;

constexpr vault_core::crypto::KdfParams kCheapKdf{8, 1, 1};
constexpr int kSamples = 200;

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

template <class F>
double micros(F&& f) {
  const auto t0 = Steady::now();
  f();
  return std::chrono::duration<double, std::micro>(Steady::now() - t0).count();
}

struct Fixture {
  explicit Fixture(int n) {
    ::setenv("XDG_CONFIG_HOME", (tmp.path() / "config").c_str(), 1);
    run("create_vault", nlohmann::json{{"path", (tmp.path() / "v").string()}, {"password", "bench password"}});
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
  // The reply as the shell sends it: the serialised JSON text.
  std::string run(std::string_view name, const nlohmann::json& args) {
    std::promise<std::string> out;
    auto answer = out.get_future();
    const std::string text = args.dump();
    dispatcher.dispatch_command({name, text, false}, [&](commands::Reply r) { out.set_value(r.body.dump()); });
    return answer.get();  // the opening commands answer from the pool
  }
  VaultSession& session() {
    auto h = slot.lock();
    return *h.value().session();
  }

  vault_core::testing::TempDir tmp{"qb-entry-bench"};
  vault_core::ManualClock clock;  // never advances: the session stays open for the whole run
  SessionSlot slot{clock};
  SyncGate gate;
  P2pManager p2p;
  SharedState shared{slot, gate, p2p, nullptr, &kCheapKdf};
  TaskPool pool{1};
  commands::Dispatcher dispatcher{shared, pool};
};

const char* const kQueries[] = {"site12", "user7", "acount", "site4 work", "example", "tag3"};

void BM_ListEntries(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  std::vector<double> core_us, cmd_us;
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < kSamples; ++i) {
      core_us.push_back(micros([&] {
        VaultSession& s = f.session();
        auto ids = s.vault.list_entries();
        std::size_t found = 0;
        for (const auto& id : ids.value()) found += s.index.get(id) != nullptr;
        benchmark::DoNotOptimize(found);
      }));
      cmd_us.push_back(micros([&] { bytes = f.run("list_entries", nlohmann::json::object()).size(); }));
    }
    state.SetIterationTime(percentile(cmd_us, 0.5) / 1e6);
  }
  state.counters["p50_us"] = percentile(cmd_us, 0.5);
  state.counters["p99_us"] = percentile(cmd_us, 0.99);
  state.counters["core_p50_us"] = percentile(core_us, 0.5);
  state.counters["core_p99_us"] = percentile(core_us, 0.99);
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListEntries)->Arg(1000)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_SearchEntries(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  std::vector<double> core_us, cmd_us;
  std::size_t max_bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < kSamples; ++i) {
      const std::string q = kQueries[i % std::size(kQueries)];
      core_us.push_back(micros([&] {
        VaultSession& s = f.session();
        vault_core::search::SearchOptions o;
        o.query = q;
        benchmark::DoNotOptimize(s.index.search_with_options(o).size());
      }));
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
