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
#include "tests/support/argon2_cli.hpp"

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

using vault_core::testing::CliRun;
inline CliRun run_cli(const KdfParams& p) { return vault_core::testing::run_cli(kPassword, kSalt, p); }

}  // namespace bench_support
