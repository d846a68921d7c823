#pragma once
// Web origins and host matching for the browser bridge (namespace
// vault_desktop::commands::native_messaging). URLs are read by the WHATWG URL rules as far as
// hosts need them: special-scheme authorities, IPv4 number forms, IPv6, IDNA through ICU's UTS #46
// and default ports. Pure functions; they never fail otherwise and keep no state.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vault_desktop::commands::native_messaging {

// What an absolute URL parse yields: the lower-case scheme, the serialized host (empty when the
// URL has none) and the port when one is written and is not the scheme's default.
struct ParsedUrl {
  std::string scheme;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
};

// Nothing when the text is not an absolute URL by the WHATWG rules.
std::optional<ParsedUrl> parse_absolute_url(std::string_view text);

// "scheme://host[:port]" for http and https only; tries "https://" + text when the text is not a URL.
std::optional<std::string> normalize_origin(std::string_view text);
// The host of normalize_origin's result.
std::optional<std::string> extract_hostname(std::string_view url);
// The page host equals the entry's host or ends with "." and it. An entry host that is a public
// suffix matches only itself; an entry whose URL names https is never offered to an http page
// (`page_scheme`, when known).
bool entry_matches_hostname(std::string_view entry_url, std::string_view page_host,
                            std::optional<std::string_view> page_scheme = std::nullopt);

}  // namespace vault_desktop::commands::native_messaging
