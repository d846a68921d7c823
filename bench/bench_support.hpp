#pragma once
// What the vault and sync benches share: a scratch directory, on tmpfs where there is one, and
// the unwrapping of results that cannot fail in a benchmark (a failure aborts with its message).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace bench_support {

// A new directory "{prefix}-XXXXXX" under /dev/shm, else under the temporary directory.
inline std::filesystem::path scratch_dir(std::string_view prefix) {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm"
                                                                                   : std::filesystem::temp_directory_path();
  std::string tmpl = (base / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// The value of a Result (nothing for a Status).
template <class R>
auto must(R r) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    std::abort();
  }
  return std::move(r).value();
}

}  // namespace bench_support
