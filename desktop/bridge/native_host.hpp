#pragma once
// The browser bridge's entry points that start-up calls (namespace vault_desktop::bridge).
// This build has no bridge yet: registration, removal and the proxy fail with
// "not available in this build".
#include <string_view>

#include "desktop/outcome.hpp"

namespace vault_desktop::bridge {

inline constexpr std::string_view kNotAvailable = "not available in this build";

Outcome<bool> ensure_native_host_registration();
Outcome<bool> uninstall_native_host_registration();
// True when an argument is exactly "--native-messaging" or the executable's file stem,
// ASCII lower-cased, contains "native-host". `invoked` is the path the process was started by.
bool should_run_native_host_proxy(int argc, const char* const* argv);
// Relays the browser's messages until standard input ends.
Outcome<bool> run_native_messaging_proxy();

}  // namespace vault_desktop::bridge
