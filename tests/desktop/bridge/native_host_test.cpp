/*
 * Installs and removes the browser registration inside a temporary home directory and checks the
 * files left on disk. Each test starts from an environment without the variables that steer the
 * installer, then runs ensure_native_host_registration, often twice, to tell a first install from
 * a repeat. Inode numbers show whether a file was left alone or replaced, and a separate file with
 * known content shows that links are not written through. The tests change process-wide variables,
 * so they must not run in parallel threads of one process.
 */
#include "desktop/bridge/native_host.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "support/temp_dir.hpp"

namespace vault_desktop::native_host_install {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison. Links are followed.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class NativeHostTest : public ::testing::Test {
 protected:
  // Saves and clears each variable first, then points HOME at the temporary directory, so that
  // paths derived from it cannot land in the real home.
  NativeHostTest() {
    for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "APPIMAGE", "QUILLBORN_DISABLE_NATIVE_HOST_INSTALL",
                          "APP_SANDBOX_CONTAINER_ID"}) {
      if (const char* old = std::getenv(v)) saved_.emplace_back(v, old);
      ::unsetenv(v);
    }
    ::setenv("HOME", tmp_.path().c_str(), 1);
  }
  // Unsetting comes before restoring, so a variable that was absent at the start is absent again.
  // The two switch variables are unset by the test that sets them.
  ~NativeHostTest() override {
    for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "APPIMAGE"}) ::unsetenv(v);
    for (auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  vault_core::testing::TempDir tmp_{"qb-host"};
  std::vector<std::pair<std::string, std::string>> saved_;
  // Each id repeats a different letter, which makes their order in a manifest visible: the b id is
  // expected ahead of the a id.
  HostIds ids_{"org.example.test", std::string(32, 'a'), std::string(32, 'b'), std::string(32, 'c'), "t@example.org"};
};

TEST_F(NativeHostTest, WritesByteExactFilesOnceAndRewritesOnlyAnEditedManifest) {
  // The space and the apostrophe are there to exercise the shell quoting of the helper script.
  const fs::path app = tmp_ / "My App's";
  fs::create_directories(app);
  std::ofstream(app / "q.AppImage") << "x";
  ::setenv("APPIMAGE", (app / "q.AppImage").c_str(), 1);
  ASSERT_TRUE(ensure_native_host_registration(ids_).ok());
  const fs::path helper = tmp_ / ".local/share/Quillborn/native-host/bin/quillborn-native-host";
  // Inside single quotes an apostrophe is written by closing the quote, adding an escaped one and
  // opening it again, so App's becomes App'\''s. The quoted "$@" passes the browser's arguments on
  // unsplit.
  EXPECT_EQ(slurp(helper), "#!/usr/bin/env sh\nexec '" + tmp_.path().string() + "/My App'\\''s/q.AppImage' --native-messaging \"$@\"\n");
  const fs::path chrome = tmp_ / ".config/google-chrome/NativeMessagingHosts/org.example.test.json";
  // The text is compared to the last byte, including the sorted keys and the absence of a final
  // newline.
  EXPECT_EQ(slurp(chrome), "{\n  \"allowed_origins\": [\n    \"chrome-extension://" + std::string(32, 'b') +
                               "/\",\n    \"chrome-extension://" + std::string(32, 'a') +
                               "/\"\n  ],\n  \"description\": \"Quillborn Desktop - Password Manager Native Messaging Host\",\n"
                               "  \"name\": \"org.example.test\",\n  \"path\": \"" + helper.string() +
                               "\",\n  \"type\": \"stdio\"\n}");
  const fs::path chromium = tmp_ / ".config/chromium/NativeMessagingHosts/org.example.test.json";
  const fs::path firefox = tmp_ / ".mozilla/native-messaging-hosts/org.example.test.json";
  EXPECT_NE(slurp(firefox).find("\"allowed_extensions\": [\n    \"t@example.org\"\n  ]"), std::string::npos);

  struct stat before_chrome{}, before_chromium{}, before_helper{};
  ::stat(chrome.c_str(), &before_chrome);
  ::stat(chromium.c_str(), &before_chromium);
  ::stat(helper.c_str(), &before_helper);
  // Writing in place keeps the inode, so the number recorded next belongs to the edited file. A
  // different one after the second run means a new file took its place.
  std::ofstream(chromium) << "edited";
  struct stat edited{};
  ::stat(chromium.c_str(), &edited);
  ASSERT_TRUE(ensure_native_host_registration(ids_).ok());
  struct stat after{};
  ::stat(chrome.c_str(), &after);
  EXPECT_EQ(after.st_ino, before_chrome.st_ino);  // untouched
  ::stat(helper.c_str(), &after);
  EXPECT_EQ(after.st_ino, before_helper.st_ino);
  ::stat(chromium.c_str(), &after);
  EXPECT_NE(after.st_ino, edited.st_ino);  // renamed over
  EXPECT_EQ(slurp(chromium).substr(0, 24), "{\n  \"allowed_origins\": [");

  ::setenv("APPIMAGE", "q.AppImage", 1);
  // A relative path is refused with an error, not resolved against the current directory.
  EXPECT_EQ(ensure_native_host_registration(ids_).error(), "APPIMAGE path must be absolute");
}

// Without an AppImage the helper is a link to the running program. Whatever else sits at its path
// is replaced by renaming a new link over it, never opened, so a file it points at stays as it was.
TEST_F(NativeHostTest, TheHelperIsALinkToTheProgramMadeOnlyWhenItDiffers) {
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  const fs::path helper = tmp_ / ".local/share/Quillborn/native-host/bin/quillborn-native-host";
  ASSERT_TRUE(ensure_native_host_registration(ids_).ok());
  ASSERT_TRUE(fs::is_symlink(helper));
  EXPECT_EQ(fs::read_symlink(helper), exe);
  struct stat first{}, again{};
  // lstat describes the link itself. stat would follow it to the program, whose inode is the same
  // even if the link had been made anew.
  ASSERT_EQ(::lstat(helper.c_str(), &first), 0);
  ASSERT_TRUE(ensure_native_host_registration(ids_).ok());
  ASSERT_EQ(::lstat(helper.c_str(), &again), 0);
  EXPECT_EQ(again.st_ino, first.st_ino);
  EXPECT_EQ(again.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
  EXPECT_EQ(again.st_mtim.tv_sec, first.st_mtim.tv_sec);

  const fs::path foreign = tmp_ / "foreign";
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const std::string old_copy(1 << 16, 'q');
  // Each row plants something that must not pass for the right link. The relative one carries the
  // program's name but resolves inside the helper's own directory. In the last row the leftover
  // temporary is a link, so opening it for writing would overwrite the foreign file.
  for (const Case& c : std::vector<Case>{
           {"an old copy of the program", [&] { std::ofstream(helper, std::ios::binary) << old_copy; }},
           {"a link to another file", [&] { fs::create_symlink(foreign, helper); }},
           {"a link to a missing file", [&] { fs::create_symlink(tmp_ / "gone", helper); }},
           {"a relative link to the program's name", [&] { fs::create_symlink(exe.filename(), helper); }},
           {"a stale temporary beside a copy",
            [&] {
              fs::create_symlink(foreign, helper.string() + ".tmp");
              std::ofstream(helper) << "x";
            }},
       }) {
    SCOPED_TRACE(c.name);
    // The previous round left a link to the running program here. Without the removal, a row that
    // opens the helper for writing would go through that link.
    fs::remove(helper);
    { std::ofstream(foreign) << "keep"; }
    c.plant();
    ASSERT_TRUE(ensure_native_host_registration(ids_).ok());
    ASSERT_TRUE(fs::is_symlink(helper));
    EXPECT_EQ(fs::read_symlink(helper), exe);
    EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(helper.string() + ".tmp"))));
    EXPECT_EQ(slurp(foreign), "keep");
  }

  // A program started as the helper itself keeps it: a link there would point at itself.
  fs::remove(helper);
  { std::ofstream(helper) << "program"; }
  ASSERT_TRUE(ensure_native_host_helper(helper, helper).ok());
  EXPECT_FALSE(fs::is_symlink(helper));
  EXPECT_EQ(slurp(helper), "program");
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // system's own error text open.
  EXPECT_EQ(ensure_native_host_helper(tmp_ / "missing", helper).error().rfind("source metadata: ", 0), 0u);

  // The AppImage script replaces a link without reading or writing what it points at.
  fs::remove(helper);
  fs::create_symlink(foreign, helper);
  ::setenv("APPIMAGE", foreign.c_str(), 1);
  ASSERT_TRUE(ensure_native_host_registration(ids_).ok());
  EXPECT_FALSE(fs::is_symlink(helper));
  EXPECT_EQ(slurp(helper), helper_script(foreign.string()));
  EXPECT_EQ(slurp(foreign), "keep");
}

// A manifest path holding a link is replaced by the file, and the file it pointed at is left alone.
TEST_F(NativeHostTest, AManifestThatIsALinkIsReplacedNotFollowed) {
  ASSERT_TRUE(ensure_native_host_registration(ids_).ok());
  const fs::path chrome = tmp_ / ".config/google-chrome/NativeMessagingHosts/org.example.test.json";
  const std::string text = slurp(chrome);
  const fs::path foreign = tmp_ / "foreign.json";
  { std::ofstream(foreign) << text; }  // even the same text is not trusted through a link
  fs::remove(chrome);
  fs::create_symlink(foreign, chrome);
  // Following the link would show exactly the expected text, so a check of content alone would
  // call the manifest current and leave the link in place.
  ASSERT_TRUE(ensure_native_host_registration(ids_).ok());
  EXPECT_FALSE(fs::is_symlink(chrome));
  EXPECT_EQ(slurp(chrome), text);
  EXPECT_TRUE(fs::exists(foreign));
}

TEST_F(NativeHostTest, UninstallWalksUpOnlyThroughEmptiedDirectories) {
  // Nothing is installed yet, and uninstalling still succeeds.
  EXPECT_TRUE(uninstall_native_host_registration(ids_).ok());
  ASSERT_TRUE(ensure_native_host_registration(ids_).ok());  // the link variant
  const fs::path base = tmp_ / ".local/share/Quillborn/native-host";
  // The extra file keeps this directory from being empty, so the upward removal takes bin and
  // stops here.
  std::ofstream(base / "keep") << "x";
  ASSERT_TRUE(uninstall_native_host_registration(ids_).ok());
  EXPECT_FALSE(fs::exists(base / "bin"));
  EXPECT_TRUE(fs::exists(base / "keep"));
  EXPECT_FALSE(fs::exists(tmp_ / ".config/chromium/NativeMessagingHosts/org.example.test.json"));
  fs::remove(base / "keep");
  ASSERT_TRUE(ensure_native_host_registration(ids_).ok());
  ASSERT_TRUE(uninstall_native_host_registration(ids_).ok());
  // With the extra file gone, removal climbs through Quillborn but stops below .local/share, a
  // directory it does not own even when it is empty.
  EXPECT_FALSE(fs::exists(tmp_ / ".local/share/Quillborn"));
  EXPECT_TRUE(fs::exists(tmp_ / ".local/share"));
}

TEST_F(NativeHostTest, DisableSwitches) {
  struct Case {
    const char* var;
    const char* value;
    bool disabled;
  };
  // A padded, capitalised yes disables the install, while 0, off and an empty value do not. For
  // the container id a blank value counts as unset.
  for (const Case& c : {Case{"QUILLBORN_DISABLE_NATIVE_HOST_INSTALL", " Yes ", true},
                        Case{"QUILLBORN_DISABLE_NATIVE_HOST_INSTALL", "0", false},
                        Case{"QUILLBORN_DISABLE_NATIVE_HOST_INSTALL", "off", false},
                        Case{"QUILLBORN_DISABLE_NATIVE_HOST_INSTALL", "", false},
                        Case{"APP_SANDBOX_CONTAINER_ID", "   ", false}, Case{"APP_SANDBOX_CONTAINER_ID", "x", true}}) {
    SCOPED_TRACE(std::string(c.var) + "=" + c.value);
    ::setenv(c.var, c.value, 1);
    EXPECT_EQ(native_host_install_disabled(), c.disabled);
    if (c.disabled) {
      // A disabled install reports success and writes nothing. The directory check holds in every
      // round because the other rows only ask and never install.
      EXPECT_TRUE(ensure_native_host_registration(ids_).ok());
      EXPECT_FALSE(fs::exists(tmp_ / ".config"));
    }
    ::unsetenv(c.var);
  }
}

}  // namespace
}  // namespace vault_desktop::native_host_install
