// The real quillborn executable: its window on the xvfb display, closing it, and the start-up
// switch table with standard output, standard error and exit status.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/shell/window.hpp"
#include "process.hpp"
#include "support/wait.hpp"

namespace vault_desktop::test {

// What a person's click on the close button sends (x11_close.cpp keeps Xlib's macros away).
bool close_window(unsigned long window);

namespace {

using namespace std::chrono_literals;
using vault_core::testing::wait_until;

// A fresh home for each run, so nothing of the machine's user is read or written.
std::vector<std::string> environment(const vault_core::testing::TempDir& home, bool display) {
  std::vector<std::string> env{"HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                               "XDG_DATA_HOME=" + (home / "data").string(),
                               "XDG_CACHE_HOME=" + (home / "cache").string(), "PATH=/usr/bin:/bin"};
  if (display) {
    for (const char* v : {"DISPLAY", "XAUTHORITY"}) {
      if (const char* val = std::getenv(v)) env.push_back(std::string(v) + "=" + val);
    }
  }
  return env;
}

// The window id of the top-level window named Quillborn, or 0 after the deadline.
unsigned long find_window(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::regex id(R"(Window id: (0x[0-9a-f]+) \"Quillborn\")");
  while (std::chrono::steady_clock::now() < deadline) {
    std::smatch m;
    const std::string info = shell_out("xwininfo -name Quillborn 2>/dev/null");
    if (std::regex_search(info, m, id)) return std::stoul(m[1].str(), nullptr, 16);
    std::this_thread::sleep_for(200ms);
  }
  return 0;
}

int field(const std::string& text, const std::string& label) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(label + R"(:\s+(-?\d+))"))) return -1;
  return std::stoi(m[1].str());
}

TEST(Quillborn, OpensItsCentredWindowAndEndsWithZeroWhenClosed) {
  vault_core::testing::TempDir home("qb-home");
  Child app(QB_QUILLBORN, {}, environment(home, true));
  const unsigned long w = find_window(60s);
  ASSERT_NE(w, 0u) << "no window named Quillborn";
  // The window has its name before it is shown and placed: on a loaded machine it was seen at
  // 0,0 first. So the geometry is read once it is shown centred, or when patience runs out.
  const std::string root = shell_out("xwininfo -root");
  const int centre_x = (field(root, "Width") - 1024) / 2;
  const int centre_y = (field(root, "Height") - 700) / 2;
  std::string info;
  wait_until(
      [&] {
        info = shell_out("xwininfo -id " + std::to_string(w));
        return info.find("Map State: IsViewable") != std::string::npos &&
               field(info, "Absolute upper-left X") == centre_x && field(info, "Absolute upper-left Y") == centre_y;
      },
      vault_core::testing::kPatience, 200ms);
  EXPECT_NE(info.find("Map State: IsViewable"), std::string::npos) << info;
  EXPECT_EQ(field(info, "Width"), 1024);
  EXPECT_EQ(field(info, "Height"), 700);
  EXPECT_EQ(field(info, "Absolute upper-left X"), centre_x);
  EXPECT_EQ(field(info, "Absolute upper-left Y"), centre_y);
  const std::string props = shell_out("xprop -id " + std::to_string(w) + " WM_NAME WM_NORMAL_HINTS");
  EXPECT_NE(props.find("WM_NAME(STRING) = \"Quillborn\""), std::string::npos) << props;
  EXPECT_NE(props.find("program specified minimum size: 800 by 500"), std::string::npos) << props;
  EXPECT_EQ(props.find("maximum size"), std::string::npos) << props;

  // The window carries the bundle's 32 px icon, opaque and pixel for pixel as the file holds it
  // (ImageMagick decodes the file; _NET_WM_ICON holds the width, the height, then ARGB words).
  const std::vector<std::uint8_t> icon = shell::window_icon_rgba();
  ASSERT_EQ(icon.size(), 32u * 32u * 4u);
  for (std::size_t i = 3; i < icon.size(); i += 4) ASSERT_EQ(icon[i], 0xFF) << "pixel " << i / 4 << " is not opaque";
  const std::string file_pixels =
      shell_out("convert " + std::string(QB_SOURCE_DIR) + "/desktop/icons/32x32.png -depth 8 rgba:- 2>/dev/null");
  EXPECT_EQ(file_pixels, std::string(icon.begin(), icon.end()));
  const std::string words = shell_out("xprop -id " + std::to_string(w) + " -notype -f _NET_WM_ICON 32c ' = $0+' _NET_WM_ICON");
  std::vector<unsigned long> argb;
  const std::regex number(R"(\d+)");
  for (std::sregex_iterator it(words.begin(), words.end(), number), end; it != end; ++it)
    argb.push_back(std::stoul(it->str()));
  ASSERT_GE(argb.size(), 2u + 32u * 32u) << words.substr(0, 200);
  EXPECT_EQ(argb[0], 32u);
  EXPECT_EQ(argb[1], 32u);
  for (std::size_t px = 0; px < 32u * 32u; ++px) {
    const std::uint8_t* p = icon.data() + px * 4;
    const unsigned long want = (unsigned long)p[3] << 24 | (unsigned long)p[0] << 16 | (unsigned long)p[1] << 8 | p[2];
    ASSERT_EQ(argb[2 + px], want) << "pixel " << px;
  }

  // A first start shows the welcome tour: its dark page, and the accent "Next" button at the
  // bottom right of its footer.
  const auto pixel = [&](int x, int y) {
    return shell_out("import -window " + std::to_string(w) + " -crop 1x1+" + std::to_string(x) + "+" +
                     std::to_string(y) + " txt:- 2>/dev/null");
  };
  const bool painted = wait_until(
      [&] {
        return pixel(20, 20).find("srgb(15,15,18)") != std::string::npos &&
               pixel(985, 645).find("srgb(124,138,255)") != std::string::npos;
      },
      vault_core::testing::kPatience, 200ms);
  EXPECT_TRUE(painted) << "the welcome tour was not drawn: " << pixel(20, 20) << pixel(985, 645);
  std::filesystem::create_directories(QB_SHOT_DIR);
  shell_out("import -window root " + std::string(QB_SHOT_DIR) + "/quillborn.png 2>&1");

  // After the first screen, the browser helper is installed as a link to the program itself.
  const std::filesystem::path helper = home / "data/Quillborn/native-host/bin/quillborn-native-host";
  ASSERT_TRUE(wait_until([&] { return std::filesystem::is_symlink(helper); }));
  EXPECT_EQ(std::filesystem::read_symlink(helper), std::filesystem::canonical(QB_QUILLBORN));

  ASSERT_TRUE(close_window(w));
  const Finished f = app.wait(30s);
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(f.out, "");
}

struct SwitchCase {
  std::vector<std::string> args;
  std::string err;
  int status;
  std::string out;
};

TEST(Quillborn, SwitchTable) {
  const std::string no_display = "error: failed to build the application: cannot open display\n";
  const std::string installed = "native host registration updated\n";
  const std::vector<SwitchCase> cases{
      {{"--install-native-host"}, "", 0, installed},
      {{"--uninstall-native-host"}, "", 0, "native host registration removed\n"},
      {{"--uninstall-native-host", "--install-native-host"}, "", 0, installed},
      {{"--native-messaging", "--install-native-host"}, "", 0, installed},
      // The proxy ends quietly when its input is empty.
      {{"--native-messaging"}, "", 0, ""},
      {{"x", "--native-messaging", "y"}, "", 0, ""},
      // Near misses start the GUI, which finds no display.
      {{"--Install-Native-Host"}, no_display, 101, ""},
      {{"--install-native-host=1"}, no_display, 101, ""},
      {{"-install-native-host"}, no_display, 101, ""},
      {{"--native-messaging "}, no_display, 101, ""},
      {{"--NATIVE-MESSAGING"}, no_display, 101, ""},
      {{}, no_display, 101, ""},
  };
  for (const SwitchCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    vault_core::testing::TempDir home("qb-home");
    Child app(QB_QUILLBORN, c.args, environment(home, false));
    const Finished f = app.wait(30s);
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.out, c.out);
    EXPECT_EQ(f.err, c.err);
  }
}

TEST(Quillborn, AnExecutableNamedNativeHostRunsAsTheProxy) {
  vault_core::testing::TempDir dir("qb-link");
  for (const std::string name : {"Quillborn-Native-Host", "NATIVE-HOST.bin", "quillborn-native-hosts"}) {
    SCOPED_TRACE(name);
    std::filesystem::create_symlink(QB_QUILLBORN, dir / name);
    vault_core::testing::TempDir home("qb-home");
    Child app((dir / name).string(), {}, environment(home, false));
    const Finished f = app.wait(30s);
    EXPECT_EQ(f.status, 0);
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(f.err, "");
  }
  // A name that only comes close is the GUI.
  std::filesystem::create_symlink(QB_QUILLBORN, dir / "native_host");
  vault_core::testing::TempDir home("qb-home");
  Child app((dir / "native_host").string(), {}, environment(home, false));
  EXPECT_EQ(app.wait(30s).status, 101);
}

}  // namespace
}  // namespace vault_desktop::test
