#pragma once
// XDG_CONFIG_HOME (or XDG_STATE_HOME) pointed at a test's own directory for the object's life,
// then put back as it was (unset if it was unset). A fixture declares it as its last member, so
// that the variable is set once the other members exist and restored before they go.
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

namespace vault_core::testing {

class ScopedXdgDir {
 public:
  ScopedXdgDir(const char* name, const std::filesystem::path& dir) : name_(name) {
    if (const char* old = std::getenv(name_)) saved_ = old;
    ::setenv(name_, dir.c_str(), 1);
  }
  ScopedXdgDir(const ScopedXdgDir&) = delete;
  ScopedXdgDir& operator=(const ScopedXdgDir&) = delete;
  ~ScopedXdgDir() {
    if (saved_)
      ::setenv(name_, saved_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

class ScopedConfigHome : public ScopedXdgDir {
 public:
  explicit ScopedConfigHome(const std::filesystem::path& dir) : ScopedXdgDir("XDG_CONFIG_HOME", dir) {}
};

// Where the own-history marks of the vaults a test opens are kept.
class ScopedStateHome : public ScopedXdgDir {
 public:
  explicit ScopedStateHome(const std::filesystem::path& dir) : ScopedXdgDir("XDG_STATE_HOME", dir) {}
};

}  // namespace vault_core::testing
