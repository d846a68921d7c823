// The main window's authority over the shell's own commands, with services a test can watch.
#include <gtest/gtest.h>

#include "desktop/shell/capability.hpp"

namespace vault_desktop::shell {
namespace {

// Checks which plugin commands run_shell_command lets through and how it turns their JSON
// arguments into service calls, without a real desktop. FakeServices replays a preset dialog
// answer and records what it is handed, so a test sees both the reply and whether the service was
// reached. Each test has its own instance, so the clipboard and the recorded calls carry over only
// between calls of the same test.
class FakeServices final : public Services {
 public:
  std::vector<std::string> choose(const FileDialog& d) override {
    last = d;
    return answer;
  }
  std::optional<std::string> read_clipboard_text() override { return clipboard; }
  void write_clipboard_text(const std::string& t) override { clipboard = t; }
  bool open_url(const std::string& url) override {
    opened.push_back(url);
    return true;
  }
  FileDialog last;
  std::vector<std::string> answer;
  std::optional<std::string> clipboard;
  std::vector<std::string> opened;
};

// String bodies come back without JSON quotes, others as their JSON text.
std::string text(const commands::Reply& r) { return r.body.is_string() ? r.body.get<std::string>() : r.body.dump(); }

TEST(Capability, RefusesWhatTheMainWindowIsNotGranted) {
  FakeServices s;
  // Besides real but ungranted commands, the list has near misses: a missing command part, an
  // empty plugin name and a capital letter in Version.
  for (std::string_view name : {"plugin:fs|read_file", "plugin:window|close", "plugin:window|set_title",
                                "plugin:clipboard-manager|write_html", "plugin:clipboard-manager|clear",
                                "plugin:dialog", "plugin:app|Version", "plugin:|version"}) {
    SCOPED_TRACE(name);
    const auto r = run_shell_command(name, "{}", s);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(text(r), "Command " + std::string(name) + " not allowed by ACL");
  }
  // This name passes the permission check and fails later, which the different message shows.
  const auto r = run_shell_command("plugin:window|title", "{}", s);
  EXPECT_EQ(text(r), "not implemented: plugin:window|title");
}

TEST(Capability, AppNameAndVersion) {
  FakeServices s;
  EXPECT_EQ(text(run_shell_command("plugin:app|version", "{}", s)), "1.1.9");
  EXPECT_EQ(text(run_shell_command("plugin:app|name", "{}", s)), "Quillborn");
}

TEST(Capability, OpenerOpensOnlyMailTelAndWebUrls) {
  FakeServices s;
  for (std::string_view url : {"https://example.org/a", "http://x", "mailto:a@b", "tel:+1"}) {
    EXPECT_TRUE(run_shell_command("plugin:opener|open_url", R"({"url":")" + std::string(url) + "\"}", s).ok) << url;
  }
  for (std::string_view url : {"file:///etc/passwd", "quillborn://pair?x=1", "javascript:alert(1)", "HTTPS:x", ""}) {
    const auto r = run_shell_command("plugin:opener|open_url", R"({"url":")" + std::string(url) + "\"}", s);
    EXPECT_FALSE(r.ok) << url;
  }
  // Only the four accepted URLs reached the service; the refused ones were stopped before it.
  EXPECT_EQ(s.opened.size(), 4u);
}

TEST(Capability, DialogsAndClipboardGoThroughTheServices) {
  FakeServices s;
  // The fake's answer is still empty here, which stands for a cancelled dialog and yields null.
  EXPECT_TRUE(run_shell_command("plugin:dialog|open", "{}", s).body.is_null());  // cancelled
  s.answer = {"/a", "/b"};
  EXPECT_EQ(run_shell_command("plugin:dialog|open", R"({"options":{"multiple":true,"title":"Pick"}})", s).body.dump(),
            R"(["/a","/b"])");
  EXPECT_EQ(s.last.title, "Pick");
  // The same two paths are still set, but save gives back a single string, the first.
  EXPECT_EQ(text(run_shell_command("plugin:dialog|save", R"({"options":{"defaultPath":"x.csv"}})", s)), "/a");
  EXPECT_TRUE(s.last.save);
  EXPECT_EQ(s.last.default_path, "x.csv");

  EXPECT_TRUE(run_shell_command("plugin:clipboard-manager|write_text", R"({"text":"hi"})", s).ok);
  EXPECT_EQ(text(run_shell_command("plugin:clipboard-manager|read_text", "{}", s)), "hi");
}

}  // namespace
}  // namespace vault_desktop::shell
