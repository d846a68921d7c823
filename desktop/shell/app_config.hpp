#pragma once
// The fixed configuration the window is built from; nothing here is read at run time
// (namespace vault_desktop::shell).
#include <array>
#include <string_view>

namespace vault_desktop::shell {

inline constexpr std::string_view kProductName = "Quillborn";
inline constexpr std::string_view kVersion = "1.1.9";
inline constexpr std::string_view kIdentifier = "org.quillborn.Quillborn";
inline constexpr std::string_view kWindowLabel = "main";
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:";

// A version text's three numbers; a text that is not MAJOR.MINOR.PATCH (digits only, no leading
// zero) does not compile where it is a constant.
struct SemVer {
  unsigned major = 0, minor = 0, patch = 0;
  friend constexpr bool operator==(const SemVer&, const SemVer&) = default;
};
consteval SemVer parse_semver(std::string_view text) {
  unsigned parts[3] = {0, 0, 0};
  std::size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') parts[i] = parts[i] * 10 + unsigned(text[at++] - '0');
    if (at == start || (at - start > 1 && text[start] == '0')) throw "version: a number is missing or has a leading zero";
    if (i < 2 && (at >= text.size() || text[at++] != '.')) throw "version: three numbers separated by dots";
  }
  if (at != text.size()) throw "version: trailing text";
  return {parts[0], parts[1], parts[2]};
}
inline constexpr SemVer kSemVer = parse_semver(kVersion);

// The package information record: what the program says about itself as a package.
struct PackageInfo {
  std::string_view name;
  SemVer version;
  std::string_view package_name;
  std::string_view authors;
  std::string_view description;
};
inline constexpr PackageInfo kPackageInfo{kProductName, kSemVer, "rirud-oredidu", "", ""};

// The bundle icons, in this order, relative to desktop/ (rendered from desktop/icons/icon.svg).
// The first is also the window's icon; the desktop entry installs the PNGs under its identifier.
inline constexpr std::array<std::string_view, 5> kBundleIcons = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
inline constexpr int kWindowIconSize = 32;  // 8-bit RGBA, rows from the top, fully opaque

inline constexpr int kWindowWidth = 1024;
inline constexpr int kWindowHeight = 700;
inline constexpr int kWindowMinWidth = 800;
inline constexpr int kWindowMinHeight = 500;

// The bundle's own scheme and origin; pages elsewhere get no IPC and no navigation.
inline constexpr std::string_view kScheme = "quillborn-ui";
inline constexpr std::string_view kOrigin = "quillborn-ui://localhost";
inline constexpr std::string_view kStartPage = "quillborn-ui://localhost/index.html";

}  // namespace vault_desktop::shell
