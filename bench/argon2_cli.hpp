#pragma once
// The `argon2` reference program as a baseline: run it as a child process on given parameters,
// time it and read its peak memory.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "core/crypto/kdf_params.hpp"

namespace bench_support {

using vault_core::crypto::KdfParams;

inline const std::string kSalt = "saltsaltsaltsaltsaltsaltsaltsalt";  // 32 bytes
inline const std::string kPassword = "correct horse battery staple";

inline long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return 0;
}

// Resets VmHWM to the current resident size, so the next reading is this derivation's peak.
inline void reset_peak() {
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

inline CliRun run_cli(const KdfParams& p) {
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

}  // namespace bench_support
