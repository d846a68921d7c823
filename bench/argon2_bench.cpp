// Argon2id at the cost new vaults use, through derive_master_key, beside the reference
// `argon2` program run on the same parameters in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>

#include "core/codec/hex.hpp"
#include "core/crypto/kdf.hpp"
#include "core/codec/text.hpp"
#include "bench/argon2_cli.hpp"

namespace {

using namespace bench_support;

// Each iteration derives the key in this process, then has the reference program do the same
// derivation, and compares time, peak memory and output.
void BM_DeriveMasterKeyDefaultCost(benchmark::State& state) {
  const KdfParams params = KdfParams::defaults();
  const std::span<const std::uint8_t> password = vault_core::codec::bytes_of(kPassword);
  // The fixed-extent span requires the salt to be exactly 32 bytes long; a salt constant of
  // another length would break this.
  const std::span<const std::uint8_t, 32> salt(reinterpret_cast<const std::uint8_t*>(kSalt.data()), 32);
  double ours_s = 0, cli_s = 0;
  long ours_peak = 0, cli_peak = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    // The peak is reset before the base is read, so the later VmHWM minus this base is what the
    // derivation itself added.
    reset_peak();
    const long base = status_kib("VmRSS");
    const auto t0 = std::chrono::steady_clock::now();
    auto key = vault_core::crypto::kdf::derive_master_key(password, salt, params);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(secs);
    if (!key.ok()) {
      state.SkipWithError(key.error().message().c_str());
      return;
    }
    ours_s += secs;
    ours_peak = std::max(ours_peak, status_kib("VmHWM") - base);

    const CliRun cli = run_cli(params);
    // Differing output would mean that the two sides did different work, so the comparison is
    // dropped instead of reported.
    if (!cli.ok || cli.hex != vault_core::codec::hex_lower(key->bytes())) {
      state.SkipWithError("the argon2 program failed or disagrees");
      return;
    }
    cli_s += cli.seconds;
    cli_peak = std::max(cli_peak, cli.peak_kib);
    ++runs;
  }
  // Guards the divisions by `runs` below, which counts only iterations where both sides succeeded.
  if (runs == 0) return;
  state.counters["peak_MiB"] = static_cast<double>(ours_peak) / 1024.0;
  state.counters["cli_ms"] = cli_s / static_cast<double>(runs) * 1000.0;
  state.counters["cli_peak_MiB"] = static_cast<double>(cli_peak) / 1024.0;
  state.counters["time_ratio"] = cli_s > 0 ? ours_s / cli_s : 0;
  state.counters["mem_ratio"] = cli_peak > 0 ? static_cast<double>(ours_peak) / static_cast<double>(cli_peak) : 0;
}
BENCHMARK(BM_DeriveMasterKeyDefaultCost)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
