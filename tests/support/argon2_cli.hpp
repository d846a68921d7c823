#pragma once
// The `argon2` reference program as a child process: its raw output, time and peak memory.
// Tests compare our derivation with it; benchmarks use it as a baseline.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "core/crypto/kdf_params.hpp"

namespace vault_core::testing {

using crypto::KdfParams;

struct CliRun {
  bool ok = false;
  double seconds = 0;
  long peak_kib = 0;
  std::string hex;
};

// Runs `argon2 SALT -id -v 13 -k M -t T -p P -l 32 -r` with the password on standard input.
inline CliRun run_cli(const std::string& password, const std::string& salt, const KdfParams& p) {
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
    execlp("argon2", "argon2", salt.c_str(), "-id", "-v", "13", "-k", m.c_str(), "-t", t.c_str(), "-p", par.c_str(),
           "-l", "32", "-r", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  const bool wrote = write(in[1], password.data(), password.size()) == static_cast<ssize_t>(password.size());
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

}  // namespace vault_core::testing
