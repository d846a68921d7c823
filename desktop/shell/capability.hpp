#pragma once
// The main window's command authority and the shell's own "plugin:" commands
// (namespace vault_desktop::shell).
//
// Names without the "plugin:" prefix are the program's own and pass unchecked (the dispatcher
// decides what exists). A shell command is "plugin:{module}|{command}"; one not on the allowed
// list is refused with "Command {name} not allowed by ACL". Built: app|version, app|name,
// opener|open_url (only mailto:, tel:, http://, https:// URLs), dialog|open, dialog|save,
// clipboard-manager|read_text, clipboard-manager|write_text; the other allowed ones answer
// "not implemented: {name}". The caller has already checked that the page is the bundle's.
#include <string_view>

#include "desktop/commands/reply.hpp"
#include "desktop/shell/services.hpp"

namespace vault_desktop::shell {

inline constexpr std::string_view kPluginPrefix = "plugin:";

// Whether the main window may call this shell command (full name with the prefix).
bool shell_command_allowed(std::string_view name);
// Whether the URL opener's scope admits this URL.
bool url_in_opener_scope(std::string_view url);

// Runs one shell command, the ACL first.
commands::Reply run_shell_command(std::string_view name, std::string_view args_json, Services& services);

}  // namespace vault_desktop::shell
