#pragma once
// XDG_CONFIG_HOME pointed at a test's own directory for the object's life, then put back as it
// was (unset if it was unset). A fixture declares it as its last member, so that the variable is
// set once the other members exist and restored before they go.
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

namespace vault_core::testing {

class ScopedConfigHome {
 public:
  explicit ScopedConfigHome(const std::filesystem::path& dir) {
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) saved_ = old;
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  }
  ScopedConfigHome(const ScopedConfigHome&) = delete;
  ScopedConfigHome& operator=(const ScopedConfigHome&) = delete;
  ~ScopedConfigHome() {
    if (saved_)
      ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
  }

 private:
  std::optional<std::string> saved_;
};

}  // namespace vault_core::testing
