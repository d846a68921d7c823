#pragma once
// The fixed configuration the window is built from; nothing here is read at run time
// (namespace vault_desktop::shell).
#include <string_view>

namespace vault_desktop::shell {

inline constexpr std::string_view kProductName = "Quillborn";
inline constexpr std::string_view kVersion = "1.1.9";
inline constexpr std::string_view kIdentifier = "org.quillborn.Quillborn";
inline constexpr std::string_view kWindowLabel = "main";
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:";
inline constexpr int kWindowWidth = 1024;
inline constexpr int kWindowHeight = 700;
inline constexpr int kWindowMinWidth = 800;
inline constexpr int kWindowMinHeight = 500;

// The bundle's own scheme and origin; pages elsewhere get no IPC and no navigation.
inline constexpr std::string_view kScheme = "quillborn-ui";
inline constexpr std::string_view kOrigin = "quillborn-ui://localhost";
inline constexpr std::string_view kStartPage = "quillborn-ui://localhost/index.html";

}  // namespace vault_desktop::shell
