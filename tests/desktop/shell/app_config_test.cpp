// The program's fixed configuration: its package information and the bundle icon files that the
// window and the installed desktop entry take.
#include "desktop/shell/app_config.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vault_desktop::shell {
namespace {

static_assert(parse_semver("1.1.9") == SemVer{1, 1, 9});
static_assert(parse_semver("0.10.200") == SemVer{0, 10, 200});

std::vector<std::uint8_t> read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

TEST(AppConfig, PackageInformationNamesTheProductItsVersionAndItsPackage) {
  EXPECT_EQ(kPackageInfo.name, "Quillborn");
  EXPECT_EQ(kPackageInfo.version, (SemVer{1, 1, 9}));
  EXPECT_EQ(kPackageInfo.package_name, "rirud-oredidu");
  EXPECT_EQ(kPackageInfo.authors, "");
  EXPECT_EQ(kPackageInfo.description, "");
  EXPECT_EQ(kVersion, "1.1.9");
}

// Each file is what its name says: PNGs of their size with 8-bit RGBA, an ICNS container whose
// length is its own, an ICO directory of several images.
TEST(AppConfig, TheFiveBundleIconsAreThereInOrderAndOfTheirKind) {
  EXPECT_EQ(kBundleIcons, (std::array<std::string_view, 5>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                             "icons/icon.icns", "icons/icon.ico"}));
  const std::filesystem::path dir = std::filesystem::path(QB_SOURCE_DIR) / "desktop";
  struct Png {
    std::string_view name;
    std::uint32_t size;
  };
  for (const Png& p : {Png{kBundleIcons[0], 32}, Png{kBundleIcons[1], 128}, Png{kBundleIcons[2], 256}}) {
    SCOPED_TRACE(std::string(p.name));
    const auto b = read_all(dir / p.name);
    ASSERT_GE(b.size(), 33u);
    EXPECT_EQ(std::vector<std::uint8_t>(b.begin(), b.begin() + 8),
              (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}));
    EXPECT_EQ(std::string(b.begin() + 12, b.begin() + 16), "IHDR");
    EXPECT_EQ(be32(b, 16), p.size);
    EXPECT_EQ(be32(b, 20), p.size);
    EXPECT_EQ(b[24], 8);  // bits per sample
    EXPECT_EQ(b[25], 6);  // RGBA
  }
  const auto icns = read_all(dir / kBundleIcons[3]);
  ASSERT_GE(icns.size(), 16u);
  EXPECT_EQ(std::string(icns.begin(), icns.begin() + 4), "icns");
  EXPECT_EQ(be32(icns, 4), icns.size());
  const auto ico = read_all(dir / kBundleIcons[4]);
  ASSERT_GE(ico.size(), 6u);
  EXPECT_EQ(std::vector<std::uint8_t>(ico.begin(), ico.begin() + 4), (std::vector<std::uint8_t>{0, 0, 1, 0}));
  EXPECT_GE(ico[4], 2);  // images in the directory
}

}  // namespace
}  // namespace vault_desktop::shell
