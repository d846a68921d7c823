/*
 * Turns a request path into the bytes and policy of a page: find_asset picks the table entry,
 * decompress expands it, and content_security_policy joins the fixed policy with the script
 * hashes.
 */
#include "desktop/shell/bundle.hpp"

#include <brotli/decode.h>

#include "desktop/shell/app_config.hpp"

namespace vault_desktop::shell {

const Asset* find_asset(const Bundle& bundle, std::string_view path) {
  if (path == "/" || path.empty()) path = "/index.html";
  for (const Asset& a : bundle.assets) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

std::optional<std::string> decompress(const Asset& asset) {
  std::string out(asset.size, '\0');
  std::size_t n = out.size();
  // n goes in as the buffer's capacity and comes back as the number of bytes written, so output
  // shorter than asset.size is refused too.
  if (BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &n,
                              reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      n != asset.size) {
    return std::nullopt;
  }
  return out;
}

std::string content_security_policy(const Bundle& bundle) {
  std::string csp(kContentSecurityPolicy);
  csp += "; script-src 'self'";
  for (std::string_view h : bundle.script_hashes) {
    csp += ' ';
    csp += h;
  }
  return csp;
}

}  // namespace vault_desktop::shell
