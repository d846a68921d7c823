// Vault creation and opening with the master password at the cost new vaults use, each beside
// the bare Argon2id derivation of that cost measured in the same iterations. Both should cost
// little more than the one derivation they contain.
#include <benchmark/benchmark.h>

#include <chrono>
#include <span>
#include <string_view>

#include "core/crypto/kdf.hpp"
#include "core/crypto/keys.hpp"
#include "core/vault/vault.hpp"
#include "core/codec/text.hpp"
#include "bench/argon2_cli.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using vault_core::Vault;
using vault_core::crypto::KdfParams;

constexpr std::string_view kPassword = "correct horse battery staple";

std::span<const std::uint8_t> password() {
  return vault_core::codec::bytes_of(kPassword);
}

// Runs f once and returns its wall-clock seconds. Callers carry the outcome out through a captured
// flag.
template <class F>
double seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One bare derivation at the default cost; false when it failed.
bool derive_once(double& total) {
  // The salt is drawn before the clock starts, so the total holds the derivation alone.
  const auto salt = vault_core::crypto::keys::generate_salt();
  bool ok = false;
  total += seconds([&] { ok = vault_core::crypto::kdf::derive_master_key(password(), salt, KdfParams::defaults()).ok(); });
  return ok;
}

// Both sums must cover the same runs, as the ratio divides one by the other directly. With 3.3 s
// measured and 3.0 s derived over 3 runs, derive_ms is 1000 and the ratio 1.1.
void report(benchmark::State& state, double measured, double derive, std::int64_t runs) {
  if (runs == 0) return;
  state.counters["derive_ms"] = derive / static_cast<double>(runs) * 1000.0;
  state.counters["ratio_to_derive"] = derive > 0 ? measured / derive : 0;
}

void BM_DeriveMasterKey(benchmark::State& state) {
  for (auto _ : state) {
    // Starts from zero each time because derive_once adds to its argument.
    double t = 0;
    if (!derive_once(t)) {
      state.SkipWithError("derivation failed");
      return;
    }
    state.SetIterationTime(t);
  }
}
BENCHMARK(BM_DeriveMasterKey)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_CreateVault(benchmark::State& state) {
  double measured = 0, derive = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    // A new directory for each iteration, so every creation starts without an existing vault. It
    // is set up outside the timed call.
    vault_core::testing::TempDir dir("qb-bench");
    bool ok = false;
    const double t = seconds([&] { ok = Vault::create(dir / "v", password(), KdfParams::defaults()).ok(); });
    state.SetIterationTime(t);
    // The comparison derivation runs after the manual time is set and is not part of it. A failure
    // returns before report, so no counters come from a partial run.
    if (!ok || !derive_once(derive)) {
      state.SkipWithError("create or derivation failed");
      return;
    }
    measured += t;
    ++runs;
  }
  report(state, measured, derive, runs);
}
BENCHMARK(BM_CreateVault)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_OpenVault(benchmark::State& state) {
  // One vault is created untimed and then opened again in each iteration.
  vault_core::testing::TempDir dir("qb-bench");
  if (!Vault::create(dir / "v", password(), KdfParams::defaults()).ok()) {
    state.SkipWithError("create failed");
    return;
  }
  double measured = 0, derive = 0, cli = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    bool ok = false;
    // The opened vault is a temporary inside the lambda, so the time includes closing it.
    const double t = seconds([&] { ok = Vault::open(dir / "v", password()).ok(); });
    state.SetIterationTime(t);
    // The external program runs at the same cost settings, outside the timed open, as a second
    // yardstick.
    const bench_support::CliRun c = bench_support::run_cli(KdfParams::defaults());
    if (!ok || !derive_once(derive) || !c.ok) {
      state.SkipWithError("open, derivation or the argon2 program failed");
      return;
    }
    cli += c.seconds;
    measured += t;
    ++runs;
  }
  report(state, measured, derive, runs);
  // Guards the division when no iteration was completed.
  if (runs) {
    state.counters["argon2_cli_ms"] = cli / static_cast<double>(runs) * 1000.0;
    state.counters["ratio_to_cli"] = cli > 0 ? measured / cli : 0;
  }
}
BENCHMARK(BM_OpenVault)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
