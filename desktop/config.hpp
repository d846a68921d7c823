#pragma once
// The desktop configuration file: the last opened vault's directory, nothing else
// (namespace vault_desktop).
//
// Place: $XDG_CONFIG_HOME/quillborn/config.json when XDG_CONFIG_HOME is an absolute path, else
// ~/.config/quillborn/config.json; no place without either. Content, as written:
//   {\n  "last_vault_path": "<path>"\n}        (no line break after the brace)
// Reading never fails: anything unreadable or of another shape is the empty record. Writing is
// best effort and silent; the file holds no secret.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vault_desktop {

struct PersistedConfig {
  std::string last_vault_path;  // empty: none
};

// The file's place from the two variables (either may be null); no file access.
std::optional<std::filesystem::path> config_path_for(const char* xdg_config_home, const char* home);
// The same from this process's environment.
std::optional<std::filesystem::path> config_path();

// The record of one file's text; the empty record for anything that is not the written object
// form (other keys ignored; the key twice, a non-string value, trailing text: empty) or the
// array form ([] or ["path"]).
PersistedConfig parse_config(std::string_view text);
// The exact bytes written for a record; nothing when the path cannot be written as JSON text.
std::optional<std::string> render_config(const PersistedConfig& config);

PersistedConfig read_config(const std::optional<std::filesystem::path>& file);
PersistedConfig read_config();

// Reads the record, replaces the path, creates the missing directories and rewrites the whole file.
// Every failure is silent: an opening command never fails because of this file.
void persist_vault_path(const std::optional<std::filesystem::path>& file, std::string_view vault_path);
void persist_vault_path(std::string_view vault_path);

}  // namespace vault_desktop
