// The import_entries command on 10k generic CSV rows through the dispatcher (records written in
// batches, a savepoint each), beside the same rows parsed and written one transaction each by
// create_entry_fields in a second vault in the same run. The command runs on the pool; its whole
// time is how long the page waits for the report.
#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "core/codec/text.hpp"
#include "core/tools/port/port.hpp"
#include "desktop/commands/dispatch.hpp"
#include "bench/csv_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using vault_desktop::commands::Reply;

// Both vaults get these parameters, so key derivation costs the same on each side. SharedState
// takes their address, which stays valid because the constant has static storage.
constexpr vault_core::crypto::KdfParams kSmallKdf{8, 1, 1};

template <class F>
double seconds(F&& f) {
  // A steady clock, so a change of the system time during a run cannot distort the result.
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

using vault_bench::sample_csv;

// Turns the callback dispatch into a blocking call: get() waits until the callback has set the
// reply, so a command that never replies would hang here.
Reply call(vault_desktop::commands::Dispatcher& d, std::string_view name, const std::string& args) {
  std::promise<Reply> p;
  auto f = p.get_future();
  d.dispatch_command({name, args, false}, [&p](Reply r) { p.set_value(std::move(r)); });
  return f.get();
}

void BM_ImportCommand10k(benchmark::State& state) {
  constexpr std::size_t kRows = 10'000;
  const std::string csv = sample_csv(kRows);
  // Built before the loop, so escaping the CSV into JSON is not part of the measured time.
  const std::string args = nlohmann::json{{"format", "generic_csv"}, {"content", csv}}.dump();
  double command_s = 0, core_s = 0;
  for (auto _ : state) {
    vault_core::testing::TempDir dir("qb-bench-import");
    ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
    // Order matters: locals are destroyed in reverse, so the dispatcher and the pool go before the
    // state they were built on.
    vault_desktop::SessionSlot slot;
    vault_desktop::SyncGate gate;
    vault_desktop::P2pManager p2p;
    vault_desktop::SharedState shared{slot, gate, p2p, nullptr, &kSmallKdf};
    vault_desktop::TaskPool pool(1);
    vault_desktop::commands::Dispatcher dispatcher(shared, pool);
    const std::string create = nlohmann::json{{"path", (dir.path() / "a").string()}, {"password", "password1"}}.dump();
    if (!call(dispatcher, "create_vault", create).ok) {
      state.SkipWithError("create_vault failed");
      return;
    }
    Reply report;
    const double t = seconds([&] { report = call(dispatcher, "import_entries", args); });
    // A partial import also ends the run, since fewer rows would look like a faster command.
    if (!report.ok || report.body["imported"] != kRows) {
      state.SkipWithError("import failed");
      return;
    }
    state.SetIterationTime(t);
    command_s += t;

    auto created = vault_core::Vault::create(dir.path() / "b", vault_core::codec::bytes_of("password1"), kSmallKdf);
    if (!created.ok()) throw std::runtime_error(created.error().message());
    bool ok = true;
    // Parsing is timed too, because the command also starts from raw CSV. After the first failed
    // row, && skips the remaining writes.
    core_s += seconds([&] {
      auto o = vault_core::port::generic::parse(csv);
      ok = o.ok();
      if (!ok) return;
      for (const auto& e : o->entries)
        ok = ok && created->vault.create_entry_fields(vault_core::codec::Uuid::new_v4(), e.fields).ok();
    });
    if (!ok) {
      state.SkipWithError("core import failed");
      return;
    }
  }
  // The sums are not divided by an iteration count, which fits the single iteration registered
  // below. With command_s 0.5 and core_s 2, this gives 20,000 and 5,000 rows per second, a 500 ms
  // wait and a ratio of 0.25; below 1 the command is faster.
  state.counters["rows"] = kRows;
  state.counters["command_rows_per_s"] = kRows / command_s;
  state.counters["core_rows_per_s"] = kRows / core_s;
  state.counters["window_wait_ms"] = 1000 * command_s;
  state.counters["ratio_to_core"] = command_s / core_s;
}
BENCHMARK(BM_ImportCommand10k)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
