/*
 * Decides which "plugin:" commands the page may call and runs the ones that are built. A call
 * enters at run_shell_command, which checks the name against the grant table, parses the arguments
 * and then branches on the name without its prefix. Work on the desktop goes through the Services
 * passed in, so no toolkit is touched here. Failures come back as error replies with a text. The
 * URL scope check stands alone, so that other callers can use it too.
 */
#include "desktop/shell/capability.hpp"

#include <array>
#include <string>

#include "core/codec/json.hpp"
#include "desktop/shell/app_config.hpp"

namespace vault_desktop::shell {

namespace {

using vault_core::codec::JsonValue;

// The command list does not own its names: it refers to an array that lives as long as the static
// table it is written in. A grant must not be filled from a list that ends sooner.
struct ModuleGrant {
  std::string_view module;
  std::initializer_list<std::string_view> commands;
};

// The shell version's command of the app module is "app_version".
const std::array<ModuleGrant, 12>& allowed() {
  // The size in the type must follow the number of rows: one row more does not compile, one row
  // less leaves an empty grant that matches no command.
  static const std::array<ModuleGrant, 12> grants{{
      {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version", "app_version"}},
      {"clipboard-manager", {"read_text", "write_text"}},
      {"dialog", {"message", "open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position",
        "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled",
        "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
        "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
        "scale_factor", "theme", "title"}},
  }};
  return grants;
}

constexpr std::array<std::string_view, 4> kOpenerScope{"mailto:", "tel:", "http://", "https://"};

// Text that does not parse and JSON that is not an object both give nothing. The caller goes on
// without arguments, so a command that needs none still runs.
std::optional<JsonValue> parse_object(std::string_view args_json) {
  auto doc = vault_core::codec::parse_json(args_json);
  if (!doc.ok() || doc->get_object() == nullptr) return std::nullopt;
  return std::move(doc).value();
}

// A missing object, a missing key and a value of another type all read as the empty string, so
// callers cannot tell them apart. bool_member does the same with false.
std::string text_member(const JsonValue* obj, std::string_view key) {
  if (obj == nullptr) return {};
  const JsonValue* v = obj->find(key);
  const std::string* s = v != nullptr ? v->get_string() : nullptr;
  return s != nullptr ? *s : std::string();
}

bool bool_member(const JsonValue* obj, std::string_view key) {
  if (obj == nullptr) return false;
  const JsonValue* v = obj->find(key);
  return v != nullptr && v->get_bool().value_or(false);
}

// Without options the dialog runs on defaults. For a save dialog, directory and multiple are not
// read and stay false, so its answer is one path or null.
commands::Reply choose(const JsonValue* options, bool save, Services& services) {
  FileDialog d;
  d.save = save;
  d.title = text_member(options, "title");
  d.default_path = text_member(options, "defaultPath");
  if (!save) {
    d.directory = bool_member(options, "directory");
    d.multiple = bool_member(options, "multiple");
  }
  std::vector<std::string> paths = services.choose(d);
  if (paths.empty()) return commands::Reply::value(nullptr);
  // The shape follows the request, not the number of paths: one file "/a" picked with multiple set
  // gives ["/a"], without it "/a".
  if (d.multiple) return commands::Reply::value(paths);
  return commands::Reply::value(paths.front());
}

}  // namespace

// "plugin:dialog|open" leaves "dialog|open"; the bar at index 6 splits it into "dialog" and
// "open". Only the first bar splits, so a second one stays in the command and matches no entry.
bool shell_command_allowed(std::string_view name) {
  if (!name.starts_with(kPluginPrefix)) return false;
  const std::string_view rest = name.substr(kPluginPrefix.size());
  const auto bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  const std::string_view module = rest.substr(0, bar);
  const std::string_view command = rest.substr(bar + 1);
  for (const ModuleGrant& g : allowed()) {
    if (g.module != module) continue;
    for (std::string_view c : g.commands) {
      if (c == command) return true;
    }
  }
  return false;
}

bool url_in_opener_scope(std::string_view url) {
  for (std::string_view prefix : kOpenerScope) {
    if (url.starts_with(prefix)) return true;
  }
  return false;
}

commands::Reply run_shell_command(std::string_view name, std::string_view args_json, Services& services) {
  using commands::Reply;
  if (!shell_command_allowed(name)) return Reply::error("Command " + std::string(name) + " not allowed by ACL");
  // The check above has proved the prefix is there, so this cut cannot run past the end.
  const std::string_view cmd = name.substr(kPluginPrefix.size());
  const auto args = parse_object(args_json);
  // obj points into args, so args must stay alive until the command has its answer.
  const JsonValue* obj = args ? &*args : nullptr;
  if (cmd == "app|version") return Reply::value(std::string(kVersion));
  if (cmd == "app|name") return Reply::value(std::string(kProductName));
  if (cmd == "opener|open_url") {
    // A missing url becomes the empty string, which the scope check then refuses.
    const std::string url = text_member(obj, "url");
    if (!url_in_opener_scope(url)) return Reply::error("Not allowed to open url " + url);
    if (!services.open_url(url)) return Reply::error("Failed to open url " + url);
    return Reply::value(nullptr);
  }
  if (cmd == "dialog|open" || cmd == "dialog|save") {
    const JsonValue* options = obj != nullptr ? obj->find("options") : nullptr;
    // Options that are not an object count as absent rather than as an error.
    return choose(options != nullptr && options->get_object() != nullptr ? options : nullptr, cmd == "dialog|save",
                  services);
  }
  if (cmd == "clipboard-manager|read_text") {
    auto text = services.read_clipboard_text();
    if (!text) return Reply::error("clipboard holds no text");
    return Reply::value(*text);
  }
  if (cmd == "clipboard-manager|write_text") {
    // Read by hand, not with text_member, to keep a missing text apart from an empty one: the
    // first is an error, the second is written.
    const JsonValue* v = obj != nullptr ? obj->find("text") : nullptr;
    if (v == nullptr || v->get_string() == nullptr) return Reply::error("invalid args `text` for command `write_text`");
    services.write_clipboard_text(*v->get_string());
    return Reply::value(nullptr);
  }
  // Reached by names that are on the allowed list but have no branch above.
  return Reply::error("not implemented: " + std::string(name));
}

}  // namespace vault_desktop::shell
