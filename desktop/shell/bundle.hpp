#pragma once
// The web UI's files, compiled into the executable Brotli-compressed, and the policy they are
// served with (namespace vault_desktop::shell). The tables are generated at build time by
// desktop/embed/embed_bundle.cpp from a bundle directory.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vault_desktop::shell {

struct Asset {
  std::string_view path;  // request path, "/index.html"
  std::string_view mime;
  std::span<const std::uint8_t> brotli;
  std::size_t size;  // decompressed
};

struct Bundle {
  std::span<const Asset> assets;           // ordered by path
  std::span<const std::string_view> script_hashes;  // "'sha256-…'" of every script asset, by path
};

// The asset of a request path ("/" is "/index.html"); null when there is none.
const Asset* find_asset(const Bundle& bundle, std::string_view path);
// The asset's bytes; nothing when the compressed data does not decode to its size.
std::optional<std::string> decompress(const Asset& asset);
// The policy an HTML page is served with: the fixed policy with the script hashes as script
// sources. No style nonce: a nonce would cancel 'unsafe-inline', which the UI's style attributes need.
std::string content_security_policy(const Bundle& bundle);

}  // namespace vault_desktop::shell
