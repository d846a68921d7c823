// The clipboard through Debian's xclip and xsel on a private Xvfb display (this program runs
// under xvfb-run -a; when it ends, so do the xclip and xsel processes left serving the selection).
#include "core/tools/clipboard.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "support/clipboard_stubs.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace vault_core::clipboard {
namespace {

using namespace std::chrono_literals;

std::string read_clipboard() {
  std::string out;
  FILE* p = ::popen("/usr/bin/xclip -o -selection clipboard 2>/dev/null", "r");
  if (!p) return "<popen failed>";
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(ClipboardDisplay, RoundTripThroughXclipAndClear) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr);
  const std::string text = "s3cret \xC3\xBC\n line two";
  ASSERT_TRUE(copy_linux(text).ok());
  EXPECT_EQ(read_clipboard(), text);
  ASSERT_TRUE(clear_clipboard().ok());
  EXPECT_EQ(read_clipboard(), "");
}

TEST(ClipboardDisplay, XselServesWhenItIsTheOnlyProgram) {
  testing::TempDir bin("qb-clip-bin");
  std::filesystem::create_symlink("/usr/bin/xsel", bin / "xsel");
  {
    testing::PathOverride path(bin.path().string());
    ASSERT_TRUE(copy_linux("via xsel").ok());
  }
  // xsel's parent exits before its detached child owns the selection: give the child a moment.
  std::string now;
  EXPECT_TRUE(testing::wait_until([&] { return (now = read_clipboard()) == "via xsel"; })) << now;
}

TEST(ClipboardDisplay, CopyAndClearEmptiesTheClipboardAfterTheDelay) {
  // Long enough that the read below comes before the clear on a loaded machine.
  ASSERT_TRUE(copy_and_clear("short lived", 5s).ok());
  EXPECT_EQ(read_clipboard(), "short lived");
  std::string now;
  EXPECT_TRUE(testing::wait_until([&] { return (now = read_clipboard()).empty(); })) << now;
}

}  // namespace
}  // namespace vault_core::clipboard
