/*
 * Finds, reads and rewrites the small JSON file that remembers the last vault path. Reading runs
 * from the place of the file through its text to a record, and a failure at any stage ends in the
 * empty record. Writing starts from such a read, swaps the path and renders the text before the
 * file is opened. The overloads without a file argument look the place up in the process
 * environment and hand over to the others.
 */
#include "desktop/config.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/codec/json.hpp"

namespace vault_desktop {

namespace {

constexpr std::string_view kKey = "last_vault_path";

std::optional<PersistedConfig> from_value(const vault_core::codec::JsonValue& v) {
  using vault_core::codec::JsonValue;
  if (const JsonValue::Object* obj = v.get_object()) {
    PersistedConfig out;
    bool seen = false;
    for (const auto& m : *obj) {
      if (m.key != kKey) continue;
      const std::string* s = m.value.get_string();
      // A second occurrence of the key rejects the whole object, even if the first one was a good
      // string; parse_config then turns the null result into the empty record.
      if (seen || s == nullptr) return std::nullopt;
      out.last_vault_path = *s;
      seen = true;
    }
    return out;
  }
  if (const JsonValue::Array* arr = v.get_array()) {
    if (arr->empty()) return PersistedConfig{};
    if (arr->size() == 1 && (*arr)[0].get_string() != nullptr) return PersistedConfig{*(*arr)[0].get_string()};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> config_path_for(const char* xdg_config_home, const char* home) {
  std::filesystem::path base;
  if (xdg_config_home != nullptr && std::filesystem::path(xdg_config_home).is_absolute()) {
    base = xdg_config_home;
  } else if (home != nullptr && *home != '\0') {
    base = std::filesystem::path(home) / ".config";
  } else {
    return std::nullopt;
  }
  return base / "quillborn" / "config.json";
}

std::optional<std::filesystem::path> config_path() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    // The account database stands in for a missing or empty HOME, by effective user. The pointer
    // refers to storage owned by the C library, so it is used at once and not kept.
    const passwd* pw = ::getpwuid(::geteuid());
    home = pw != nullptr ? pw->pw_dir : nullptr;
  }
  return config_path_for(std::getenv("XDG_CONFIG_HOME"), home);
}

PersistedConfig parse_config(std::string_view text) {
  auto doc = vault_core::codec::parse_json(text);
  if (!doc.ok()) return {};
  return from_value(*doc).value_or(PersistedConfig{});
}

std::optional<std::string> render_config(const PersistedConfig& config) {
  try {
    // Only the value goes through the JSON library, which escapes quotes and backslashes and
    // throws on bytes that are not UTF-8.
    return "{\n  \"" + std::string(kKey) + "\": " + nlohmann::json(config.last_vault_path).dump() + "\n}";
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // not UTF-8
  }
}

PersistedConfig read_config(const std::optional<std::filesystem::path>& file) {
  if (!file) return {};
  std::ifstream in(*file, std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {};
  return parse_config(text);
}

PersistedConfig read_config() { return read_config(config_path()); }

void persist_vault_path(const std::optional<std::filesystem::path>& file, std::string_view vault_path) {
  PersistedConfig config = read_config(file);
  config.last_vault_path = std::string(vault_path);
  if (!file) return;
  std::error_code ec;
  if (file->has_parent_path()) std::filesystem::create_directories(file->parent_path(), ec);
  const auto text = render_config(config);
  // Leaves before the stream below truncates the file, so a path that cannot be rendered keeps the
  // old content.
  if (!text) return;
  std::ofstream out(*file, std::ios::binary | std::ios::trunc);
  out.write(text->data(), static_cast<std::streamsize>(text->size()));
}

void persist_vault_path(std::string_view vault_path) { persist_vault_path(config_path(), vault_path); }

}  // namespace vault_desktop
