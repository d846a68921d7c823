#pragma once
// Registration of the browser's native-messaging host (namespace vault_desktop::native_host_install):
// the helper (a link to this executable, or a script that starts the AppImage) and one manifest
// each for Chrome, Chromium, Microsoft Edge and Firefox. Unchanged files are left alone; every
// file is written beside its target and renamed over it, and nothing found at a target is followed.
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/outcome.hpp"

namespace vault_desktop::native_host_install {

// The deployment's identifiers; the build's values come from CMake options.
struct HostIds {
  std::string app_id;
  std::string extension_a, extension_b, extension_c;  // Chromium-family, 32 letters a..p
  std::string firefox_extension;
};
const HostIds& build_host_ids();

// QUILLBORN_DISABLE_NATIVE_HOST_INSTALL trimmed and lower-cased is 1/on/yes/true, or
// APP_SANDBOX_CONTAINER_ID is not blank.
bool native_host_install_disabled();
// $XDG_DATA_HOME (absolute) or ~/.local/share, then Quillborn/native-host; "data_local_dir unavailable".
Outcome<std::filesystem::path> native_host_base_dir();
Outcome<std::filesystem::path> native_host_helper_path();
nlohmann::ordered_json chromium_manifest(std::string_view helper, std::string_view first, std::string_view second,
                                         std::string_view app_id);
// Two-space indented, members in name order, no final newline.
std::string manifest_text(const nlohmann::ordered_json& manifest);
// The AppImage script for `appimage`.
std::string helper_script(std::string_view appimage);
// `exe` is the program's resolved absolute path; the helper becomes a link to it unless it already is.
Outcome<bool> ensure_native_host_helper(const std::filesystem::path& exe, const std::filesystem::path& helper);

Outcome<bool> ensure_native_host_registration(const HostIds& ids = build_host_ids());
Outcome<bool> uninstall_native_host_registration(const HostIds& ids = build_host_ids());
// An argument is exactly "--native-messaging", or the executable's stem contains "native-host".
bool should_run_native_host_proxy(int argc, const char* const* argv);

}  // namespace vault_desktop::native_host_install
