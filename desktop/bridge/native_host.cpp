#include "desktop/bridge/native_host.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>

namespace vault_desktop::bridge {

namespace {

bool stem_names_native_host(const std::filesystem::path& p) {
  std::string stem = p.stem().string();
  std::transform(stem.begin(), stem.end(), stem.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c); });
  return stem.find("native-host") != std::string::npos;
}

}  // namespace

Outcome<bool> ensure_native_host_registration() { return Failure{std::string(kNotAvailable)}; }

Outcome<bool> uninstall_native_host_registration() { return Failure{std::string(kNotAvailable)}; }

bool should_run_native_host_proxy(int argc, const char* const* argv) {
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--native-messaging") return true;
  }
  // The path the process was started by: a helper installed as a link to this executable keeps
  // its own name there, while /proc/self/exe would name the target.
  if (argc > 0 && argv[0][0] != '\0') return stem_names_native_host(argv[0]);
  std::array<char, 4096> buf{};
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return false;
  return stem_names_native_host(std::string(buf.data(), static_cast<std::size_t>(n)));
}

Outcome<bool> run_native_messaging_proxy() { return Failure{std::string(kNotAvailable)}; }

}  // namespace vault_desktop::bridge
