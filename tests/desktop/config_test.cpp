// The desktop configuration file: its place, the reader's table of shapes and the written bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "desktop/config.hpp"
#include "support/temp_dir.hpp"

namespace vault_desktop {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates missing parent directories and replaces earlier content. The temporary stream closes at
// the end of the statement, so the text is on disk when the function returns.
void spit(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A relative, null or empty first argument is passed over in favour of the home directory; without
// that too there is no path.
TEST(ConfigPath, AbsoluteXdgWinsElseHomeDotConfigElseNone) {
  EXPECT_EQ(config_path_for("/x/cfg", "/home/u"), std::filesystem::path("/x/cfg/quillborn/config.json"));
  EXPECT_EQ(config_path_for("rel/cfg", "/home/u"), std::filesystem::path("/home/u/.config/quillborn/config.json"));
  EXPECT_EQ(config_path_for(nullptr, "/home/u"), std::filesystem::path("/home/u/.config/quillborn/config.json"));
  EXPECT_EQ(config_path_for("", nullptr), std::nullopt);
}

TEST(ConfigReader, ShapesOtherThanTheRecordGiveTheEmptyPath) {
  struct Case {
    std::string_view text;
    std::string_view path;
  };
  // Accepted are an object with one string under the key, other keys ignored, and an array of
  // exactly one string. A repeated key, trailing text, a byte order mark or invalid UTF-8 makes
  // the whole text count as empty.
  for (const Case& c : {
           Case{R"({"last_vault_path": "/v"})", "/v"},
           Case{R"({"other": 1, "last_vault_path": "/v"})", "/v"},
           Case{R"(["/v"])", "/v"},
           Case{"[]", ""},
           Case{R"(["/v", "/w"])", ""},
           Case{"[1]", ""},
           Case{"{}", ""},
           Case{R"({"last_vault_path": null})", ""},
           Case{R"({"last_vault_path": 5})", ""},
           Case{R"({"last_vault_path": "/v", "last_vault_path": "/w"})", ""},
           Case{R"({"last_vault_path": "/v"} x)", ""},
           Case{"{\"last_vault_path\": \"/v\"}\n  ", "/v"},
           Case{"7", ""},
           Case{"\"/v\"", ""},
           Case{"", ""},
           Case{"{\"last_vault_path\": \"\xff\"}", ""},
           Case{"\xef\xbb\xbf{\"last_vault_path\": \"/v\"}", ""},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_config(c.text).last_vault_path, c.path);
  }
}

TEST(ConfigWriter, WritesTheOneKeyPrettyPrintedAndCreatesMissingDirectories) {
  vault_core::testing::TempDir dir;
  const auto file = dir.path() / "a" / "b" / "quillborn" / "config.json";
  // The old file has a second key, "theme", which the write drops.
  spit(file, R"({"theme": "dark", "last_vault_path": "/old"})");
  // Quote, backslash and the control byte 0x01 must be escaped, while the two UTF-8 bytes of the
  // accented letter stay as they are.
  const std::string path = "/v\"a\\u\xc3\xa9\x01";
  persist_vault_path(file, path);
  EXPECT_EQ(slurp(file), "{\n  \"last_vault_path\": \"/v\\\"a\\\\u\xc3\xa9\\u0001\"\n}");
  EXPECT_EQ(read_config(file).last_vault_path, path);

  // Now the directories are missing too, so the writer has to create them.
  std::filesystem::remove_all(dir.path() / "a");
  persist_vault_path(file, "/new");
  EXPECT_EQ(slurp(file), "{\n  \"last_vault_path\": \"/new\"\n}");
}

TEST(ConfigWriter, FailuresAreSilent) {
  vault_core::testing::TempDir dir;
  // A plain file takes the directory's place, so neither writing nor reading below it can work.
  // The calls must return without throwing, and the read gives the empty path.
  spit(dir.path() / "blocker", "a file where a directory must go");
  persist_vault_path(dir.path() / "blocker" / "config.json", "/v");
  persist_vault_path(std::nullopt, "/v");
  EXPECT_EQ(read_config(dir.path() / "blocker" / "config.json").last_vault_path, "");
}

}  // namespace
}  // namespace vault_desktop
