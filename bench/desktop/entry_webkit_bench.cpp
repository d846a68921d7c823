// list_entries and search_entries at 1k and 10k entries as the page sees them: p50/p99 from the
// page's invoke() to the parsed answer in the page, in the real WebKitGTK window, beside the same
// command through the same dispatcher from C++ (its JSON text included) in the same run, and the
// size of that JSON. On a display of its own (xvfb-run -a, started by scripts/bench).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/runtime.hpp"
#include "desktop/session.hpp"
#include "desktop/shared_state.hpp"
#include "desktop/shell/window.hpp"

const vault_desktop::shell::Bundle& quillborn_bundle();

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
namespace shell = vault_desktop::shell;

constexpr vault_core::crypto::KdfParams kCheapKdf{8, 1, 1};
constexpr int kSamples = 100;
const char* const kQueries[] = {"site12", "user7", "acount", "site4 work", "example", "tag3"};

class NoServices final : public shell::Services {
 public:
  std::vector<std::string> choose(const shell::FileDialog&) override { return {}; }
  std::optional<std::string> read_clipboard_text() override { return std::nullopt; }
  void write_clipboard_text(const std::string&) override {}
  bool open_url(const std::string&) override { return true; }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// One window over one vault that grows to the size each benchmark asks for.
class Run {
 public:
  Run() : base_(std::filesystem::temp_directory_path() / ("qb-entry-webkit-bench-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(base_);
    std::filesystem::create_directories(base_);
    ::setenv("XDG_CONFIG_HOME", (base_ / "config").c_str(), 1);
    window_.show();
    window_.wait_loaded(20s);
    command("create_vault", {{"path", (base_ / "v").string()}, {"password", "bench password"}});
  }
  void remove_files() { std::filesystem::remove_all(base_); }

  // The command as the shell answers it: the reply's JSON text.
  std::string command(std::string_view name, const nlohmann::json& args) {
    std::promise<std::string> out;
    auto answer = out.get_future();
    dispatcher_.dispatch_command({name, args.dump(), false},
                                 [&](vault_desktop::commands::Reply r) { out.set_value(r.body.dump()); });
    return answer.get();  // the opening commands answer from the pool
  }
  void grow_to(int n) {
    for (; count_ < n; ++count_) {
      const std::string i = std::to_string(count_);
      command("create_entry", {{"entry",
                                {{"title", "site" + i + " account"},
                                 {"username", "user" + i + "@example.org"},
                                 {"password", "pw-" + i},
                                 {"url", "https://site" + i + ".example.org/login"},
                                 {"category", count_ % 3 == 0 ? "Work" : "Home"},
                                 {"tags", "tag" + std::to_string(count_ % 10)}}}});
    }
  }
  // Times each call in the page; the milliseconds of each, or the failure.
  std::vector<double> page_times(const std::string& calls, std::string& failure) {
    auto r = window_.run_js(
        "const out = []; const calls = " + calls +
            "; for (const [cmd, args] of calls) { const t = performance.now(); await invoke(cmd, args);"
            " out.push(performance.now() - t); } return out;",
        300s);
    if (!r.ok()) {
      failure = r.error();
      return {};
    }
    return nlohmann::json::parse(r.value()).get<std::vector<double>>();
  }

 private:
  std::filesystem::path base_;
  int count_ = 0;
  vault_core::ManualClock clock_;  // never advances: the session stays open for the whole run
  vault_desktop::SessionSlot slot_{clock_};
  vault_desktop::SyncGate gate_;
  vault_desktop::P2pManager p2p_;
  vault_desktop::SharedState shared_{slot_, gate_, p2p_, nullptr, &kCheapKdf};
  vault_desktop::TaskPool pool_{1};
  vault_desktop::commands::Dispatcher dispatcher_{shared_, pool_};
  NoServices services_;
  shell::MainWindow window_{{&quillborn_bundle(), base_ / "data", &dispatcher_, &services_, false}};
};

// Never destroyed: the window goes with the process, after the GTK loop has stopped.
Run& run() {
  static Run* r = new Run;
  return *r;
}

template <class F>
double micros(F&& f) {
  const auto t0 = Steady::now();
  f();
  return std::chrono::duration<double, std::micro>(Steady::now() - t0).count();
}

// calls: the page's list of [cmd, args]; the same calls through the dispatcher alone, interleaved
// in batches so both see the same vault and the same machine load.
void measure(benchmark::State& state, const std::vector<std::pair<std::string, nlohmann::json>>& calls) {
  Run& r = run();
  r.grow_to(static_cast<int>(state.range(0)));
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [cmd, args] : calls) list.push_back({cmd, args});
  std::vector<double> page_us, cmd_us;
  std::size_t max_bytes = 0;
  for (auto _ : state) {
    std::string failure;
    for (double ms : r.page_times(list.dump(), failure)) page_us.push_back(ms * 1000.0);
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      return;
    }
    for (const auto& [cmd, args] : calls) {
      cmd_us.push_back(micros([&] { max_bytes = std::max(max_bytes, r.command(cmd, args).size()); }));
    }
    state.SetIterationTime(percentile(page_us, 0.5) / 1e6);
  }
  state.counters["page_p50_us"] = percentile(page_us, 0.5);
  state.counters["page_p99_us"] = percentile(page_us, 0.99);
  state.counters["cmd_p50_us"] = percentile(cmd_us, 0.5);
  state.counters["cmd_p99_us"] = percentile(cmd_us, 0.99);
  state.counters["ratio_p50_to_cmd"] = percentile(cmd_us, 0.5) > 0 ? percentile(page_us, 0.5) / percentile(cmd_us, 0.5) : 0;
  state.counters["max_json_bytes"] = static_cast<double>(max_bytes);
}

void BM_PageListEntries(benchmark::State& state) {
  measure(state, std::vector<std::pair<std::string, nlohmann::json>>(kSamples, {"list_entries", nlohmann::json::object()}));
}

void BM_PageSearchEntries(benchmark::State& state) {
  std::vector<std::pair<std::string, nlohmann::json>> calls;
  for (int i = 0; i < kSamples; ++i) calls.push_back({"search_entries", {{"query", kQueries[i % std::size(kQueries)]}}});
  measure(state, calls);
}

// The vault only grows: both commands at 1k before either at 10k.
BENCHMARK(BM_PageListEntries)->Arg(1000)->Iterations(2)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageSearchEntries)->Arg(1000)->Iterations(2)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageListEntries)->Arg(10000)->Iterations(2)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageSearchEntries)->Arg(10000)->Iterations(2)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (!shell::init_display(nullptr, nullptr)) {
    std::fputs("entry_webkit_bench: no display (run under xvfb-run -a)\n", stderr);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  run().remove_files();
  std::fflush(nullptr);
  std::_Exit(0);
}
