#pragma once
// Relay client: the rules a relay base URL must pass before it is stored or used.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vault_core::sync {

// Environment override that admits plain http:// to a non-loopback relay.
inline constexpr const char* kAllowInsecureRelayEnv = "QUILLBORN_ALLOW_INSECURE_RELAY";

// The relay base URL as stored: the text trimmed of white space and of every
// trailing "/", letter case as typed. https:// needs a host; http:// needs a
// loopback host unless the override variable (read at every call) is
// "1", "on", "yes" or "true". Fails with InvalidHeader and one of four texts.
Result<std::string> normalize_relay_base_url(std::string_view url);

// The host of the text after "https://" or "http://": without user
// information, port or IPv6 brackets, ASCII lower-cased; none when empty.
std::optional<std::string> extract_relay_host(std::string_view after_scheme);

// A host as extract_relay_host gives it that plain http:// may reach without the override:
// "localhost", "::1", "0:0:0:0:0:0:0:1" or a dotted IPv4 address 127.x.y.z.
bool is_loopback_host(std::string_view host);

}  // namespace vault_core::sync
