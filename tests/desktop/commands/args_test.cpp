// Path arguments through the real dispatcher: a NUL would cut the path short at the system call
// (".../abc\0def" names ".../abc"), so it is refused while the arguments are decoded.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>

#include "desktop/commands/table.hpp"
#include "tests/desktop/commands/vault_commands_fixture.hpp"

namespace vault_desktop::commands {
namespace {

using nlohmann::json;
using testing::VaultCommandsTest;

// A value the decoder accepts for each required kind (optional kinds are left out), chosen so
// that the command itself would get as far as its files.
json valid_value(std::string_view command, const Param& p, const std::string& path, const std::string& words) {
  switch (p.kind) {
    case Kind::Text:
      if (p.key == "password" || p.key == "newPassword" || p.key == "currentPassword") return "password1";
      if (p.key == "backupPassphrase") return "pass phrase";
      if (p.key == "recoveryKeyInput") return words;
      if (p.key == "format") return command == "export_agent_audit" ? "json" : "generic_csv";
      if (p.key == "mode") return "relay";
      return "x";
    case Kind::Path: return path;
    case Kind::Bool: return true;
    case Kind::U16:
    case Kind::U32: return 1;
    case Kind::TextList: return json::array();
    case Kind::NewEntry: return {{"title", "t"}};
    case Kind::UpdateEntry: return json::object();
    case Kind::PwgenOptions: return {{"length", 8}};
    default: return nullptr;
  }
}

TEST_F(VaultCommandsTest, APathWithANulIsRefusedBeforeAnyFileIsTouched) {
  // Every file or folder argument of the table, and only those, is a path.
  const std::set<std::pair<std::string, std::string>> expected = {
      {"remember_vault_path_access", "path"}, {"create_vault", "path"},
      {"unlock", "path"},                     {"unlock_with_recovery_key", "path"},
      {"restore_vault", "path"},              {"restore_vault", "backupFilePath"},
      {"biometric_status", "vaultPath"},      {"unlock_with_biometric", "path"},
      {"export_backup", "outputFilePath"},    {"export_entries_to_file", "path"},
      {"import_entries_from_file", "path"},   {"export_agent_audit", "outputPath"},
      {"complete_join_vault_via_relay", "path"}, {"complete_pairing_join", "path"},
      {"join_vault_via_relay", "path"},
  };
  const std::string words = create(path("open"))["mnemonic"];  // commands on the open vault get past their guard if they are reached
  const std::string cut = path("abc");
  const std::string with_nul = cut + std::string("\0def", 4);
  for (const auto& [name, key] : expected) {
    SCOPED_TRACE(name + " " + key);
    const CommandRow* row = find_command(name);
    ASSERT_NE(row, nullptr);
    json args = json::object();
    for (const Param& p : row->params) {
      if (json v = valid_value(name, p, path("elsewhere"), words); !v.is_null()) args[std::string(p.key)] = v;
    }
    args[key] = with_nul;
    EXPECT_EQ(error(name, args), "invalid args `" + key + "` for command `" + name + "`: path contains a NUL character");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(cut)));
    EXPECT_FALSE(std::filesystem::exists(path("elsewhere")));
    std::filesystem::remove_all(cut);
  }
  std::set<std::pair<std::string, std::string>> paths;
  for (const CommandRow& row : command_table()) {
    for (const Param& p : row.params) {
      if (p.kind == Kind::Path) paths.emplace(row.name, p.key);
    }
  }
  EXPECT_EQ(paths, expected);
  EXPECT_TRUE(unlocked());
  // A path without a NUL still reaches its command.
  ok("export_entries_to_file", {{"path", cut}, {"format", "generic_csv"}});
  EXPECT_TRUE(std::filesystem::exists(cut));
}

}  // namespace
}  // namespace vault_desktop::commands
