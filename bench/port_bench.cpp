// CSV import on real vault files, each figure beside a floor measured in the same run.
//
// Parse: the generic dialect over 20k rows (quoted notes with line breaks and doubled quotes) in
// MB/s, beside a pass that only splits the text into records (quote-aware, nothing copied).
// Import: 10k rows parsed and created with create_entry_fields, beside creating the same entries
// from ready field lists in a second vault.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/text.hpp"
#include "core/tools/port/port.hpp"
#include "core/vault/vault.hpp"
#include "bench/csv_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using vault_core::Vault;
using vault_core::codec::Uuid;

template <class F>
double seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

using vault_bench::sample_csv;

// Counts records the way the reader splits them, touching each byte once and copying nothing.
std::size_t split_records(std::string_view t) {
  std::size_t records = 0;
  bool quoted = false, in_record = false;
  for (char c : t) {
    if (c == '"') quoted = !quoted;
    if (!quoted && (c == '\n' || c == '\r')) {
      records += in_record;
      in_record = false;
    } else {
      in_record = true;
    }
  }
  return records + in_record;
}

void BM_ParseGeneric(benchmark::State& state) {
  const std::string text = sample_csv(20'000);
  double parse_s = 0, split_s = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    std::size_t entries = 0, records = 0;
    const double t = seconds([&] {
      auto o = vault_core::port::generic::parse(text);
      entries = o.ok() ? o->entries.size() : 0;
    });
    state.SetIterationTime(t);
    split_s += seconds([&] { records = split_records(text); });
    benchmark::DoNotOptimize(records);
    if (entries != 20'000 || records != 20'001) {
      state.SkipWithError("parse or split miscounted");
      return;
    }
    parse_s += t;
    ++runs;
  }
  if (runs == 0) return;
  const double mb = static_cast<double>(text.size()) * static_cast<double>(runs) / 1e6;
  state.counters["parse_mb_per_s"] = mb / parse_s;
  state.counters["split_mb_per_s"] = mb / split_s;
  state.counters["ratio_to_split"] = parse_s / split_s;
}
BENCHMARK(BM_ParseGeneric)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

Vault new_vault(const vault_core::testing::TempDir& dir, const std::string& name) {
  auto created = Vault::create(dir / name, vault_core::codec::bytes_of("correct horse battery staple"),
                               vault_core::crypto::KdfParams{8, 1, 1});
  if (!created.ok()) throw std::runtime_error(created.error().message());
  return std::move(created->vault);
}

void BM_Import10k(benchmark::State& state) {
  constexpr std::size_t kRows = 10'000;
  const std::string text = sample_csv(kRows);
  double import_s = 0, direct_s = 0;
  for (auto _ : state) {
    vault_core::testing::TempDir dir("qb-bench-port");
    Vault imported = new_vault(dir, "a");
    Vault direct = new_vault(dir, "b");
    // The same entries, ready before the clock starts.
    auto ready = vault_core::port::generic::parse(text);
    if (!ready.ok() || ready->entries.size() != kRows) {
      state.SkipWithError("parse failed");
      return;
    }
    bool ok = true;
    const double t = seconds([&] {
      auto o = vault_core::port::generic::parse(text);
      ok = o.ok();
      if (!ok) return;
      for (const auto& e : o->entries) ok = ok && imported.create_entry_fields(Uuid::new_v4(), e.fields).ok();
    });
    state.SetIterationTime(t);
    direct_s += seconds([&] {
      for (const auto& e : ready->entries) ok = ok && direct.create_entry_fields(Uuid::new_v4(), e.fields).ok();
    });
    if (!ok) {
      state.SkipWithError("create failed");
      return;
    }
    import_s += t;
  }
  state.counters["rows"] = kRows;
  state.counters["import_rows_per_s"] = kRows / import_s;
  state.counters["direct_rows_per_s"] = kRows / direct_s;
  state.counters["ratio_to_direct"] = import_s / direct_s;
}
BENCHMARK(BM_Import10k)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
