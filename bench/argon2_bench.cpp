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

namespace {

using vault_core::crypto::KdfParams;

const std::string kSalt = "saltsaltsaltsaltsaltsaltsaltsalt";  // 32 bytes
const std::string kPassword = "correct horse battery staple";

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return 0;
}

// Resets VmHWM to the current resident size, so the next reading is this derivation's peak.
void reset_peak() {
  int fd = open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0) return;
  if (write(fd, "5", 1) != 1) {
  }
  close(fd);
}

struct CliRun {
  bool ok = false;
  double seconds = 0;
  long peak_kib = 0;
  std::string hex;
};

CliRun run_cli(const KdfParams& p) {
  CliRun r;
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return r;
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    const std::string m = std::to_string(p.m_cost), t = std::to_string(p.t_cost), par = std::to_string(p.p_cost);
    execlp("argon2", "argon2", kSalt.c_str(), "-id", "-v", "13", "-k", m.c_str(), "-t", t.c_str(), "-p", par.c_str(),
           "-l", "32", "-r", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  const bool wrote = write(in[1], kPassword.data(), kPassword.size()) == static_cast<ssize_t>(kPassword.size());
  close(in[1]);
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) r.hex.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.peak_kib = ru.ru_maxrss;
  while (!r.hex.empty() && (r.hex.back() == '\n' || r.hex.back() == ' ')) r.hex.pop_back();
  r.ok = wrote && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

void BM_DeriveMasterKeyDefaultCost(benchmark::State& state) {
  const KdfParams params = KdfParams::defaults();
  const std::span<const std::uint8_t> password(reinterpret_cast<const std::uint8_t*>(kPassword.data()), kPassword.size());
  const std::span<const std::uint8_t, 32> salt(reinterpret_cast<const std::uint8_t*>(kSalt.data()), 32);
  double ours_s = 0, cli_s = 0;
  long ours_peak = 0, cli_peak = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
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
    if (!cli.ok || cli.hex != vault_core::codec::hex_lower(key->bytes())) {
      state.SkipWithError("the argon2 program failed or disagrees");
      return;
    }
    cli_s += cli.seconds;
    cli_peak = std::max(cli_peak, cli.peak_kib);
    ++runs;
  }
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
