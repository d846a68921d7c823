#include "core/sync/client.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>

#include <unicode/utf8.h>

#include "core/codec/white_space.hpp"
#include "core/crypto/blake3.hpp"

namespace vault_core::sync {

namespace {

constexpr std::string_view kEmpty = "relay URL cannot be empty";
constexpr std::string_view kNoHost = "relay URL must include a valid host";
constexpr std::string_view kInsecure = "insecure relay URL rejected; use https:// (or localhost over http:// for local dev)";
constexpr std::string_view kBadScheme = "relay URL must start with https:// (or localhost http:// for local dev)";

using codec::trim_white_space;

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto len = static_cast<std::int32_t>(s.size());
  for (std::int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0) return false;
  }
  return true;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool starts_with_ignore_case(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (ascii_lower(s[i]) != prefix[i]) return false;
  return true;
}

// Four dot-separated decimal numbers 0..255 without leading zeros, the first 127.
bool is_ipv4_loopback(std::string_view host) {
  std::array<int, 4> parts{};
  std::size_t i = 0;
  for (int n = 0; n < 4; ++n) {
    if (n > 0) {
      if (i >= host.size() || host[i] != '.') return false;
      ++i;
    }
    const std::size_t start = i;
    int value = 0;
    while (i < host.size() && host[i] >= '0' && host[i] <= '9' && i - start < 3) value = value * 10 + (host[i++] - '0');
    const std::size_t digits = i - start;
    if (digits == 0 || (digits > 1 && host[start] == '0') || value > 255) return false;
    parts[static_cast<std::size_t>(n)] = value;
  }
  return i == host.size() && parts[0] == 127;
}

bool insecure_override_enabled() {
  const char* raw = std::getenv(kAllowInsecureRelayEnv);
  if (!raw) return false;
  const std::string_view value(raw);
  if (!valid_utf8(value)) return false;
  const std::string v = ascii_lower(trim_white_space(value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "::1" || host == "0:0:0:0:0:0:0:1" || is_ipv4_loopback(host);
}

std::optional<std::string> extract_relay_host(std::string_view rest) {
  std::string_view authority = trim_white_space(rest.substr(0, rest.find_first_of("/?#")));
  if (authority.empty()) return std::nullopt;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = trim_white_space(authority.substr(1, close - 1));
  } else {
    host = trim_white_space(authority.substr(0, authority.find(':')));
  }
  if (host.empty()) return std::nullopt;
  return ascii_lower(host);
}

Result<std::string> normalize_relay_base_url(std::string_view url) {
  std::string_view t = trim_white_space(url);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  if (t.empty()) return VaultError::invalid_header(std::string(kEmpty));

  constexpr std::string_view kHttps = "https://";
  constexpr std::string_view kHttp = "http://";
  if (starts_with_ignore_case(t, kHttps)) {
    if (!extract_relay_host(t.substr(kHttps.size()))) return VaultError::invalid_header(std::string(kNoHost));
    return std::string(t);
  }
  if (starts_with_ignore_case(t, kHttp)) {
    auto host = extract_relay_host(t.substr(kHttp.size()));
    if (!host) return VaultError::invalid_header(std::string(kNoHost));
    if (is_loopback_host(*host) || insecure_override_enabled()) return std::string(t);
    return VaultError::invalid_header(std::string(kInsecure));
  }
  return VaultError::invalid_header(std::string(kBadScheme));
}

// ---- Relay auth token ----

platform::SecureBytes derive_relay_auth_token(const codec::Uuid& vault_id, std::span<const std::uint8_t, 32> vault_key) {
  platform::SecretArray<48> material;
  std::copy(vault_id.bytes.begin(), vault_id.bytes.end(), material.data());
  std::copy(vault_key.begin(), vault_key.end(), material.data() + 16);
  const platform::Key32 derived = crypto::blake3::derive_key(kRelayAuthTokenLabel, material.bytes());
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<std::uint8_t> hex(kRelayAuthTokenLength);
  for (std::size_t i = 0; i < 32; ++i) {
    hex[2 * i] = static_cast<std::uint8_t>(kHex[derived[i] >> 4]);
    hex[2 * i + 1] = static_cast<std::uint8_t>(kHex[derived[i] & 0xF]);
  }
  return platform::SecureBytes::from_vec(std::move(hex));
}

// ---- Error texts ----

VaultError map_relay_http_error(std::string_view context, const HttpOutcome& failure, bool vault_auth) {
  std::string text(context);
  if (failure.kind == HttpOutcome::Kind::ErrorStatus) {
    if (failure.status == 401 && vault_auth) return VaultError::serialization(text + ": " + std::string(kUntrustedRelayText));
    return VaultError::serialization(text + ": http " + std::to_string(failure.status) + ": " + failure.body);
  }
  return VaultError::serialization(text + ": " + failure.description);
}

VaultError relay_health_error(std::string_view code, std::string_view message) {
  return VaultError::serialization("[" + std::string(code) + "] " + std::string(message));
}

std::optional<std::string_view> relay_health_error_code(std::string_view message) {
  for (std::string_view code :
       {kRelayHealthUnreachable, kRelayHealthInvalidResponse, kRelayHealthBadStatus, kRelayHealthProtocolMismatch}) {
    if (message.find("[" + std::string(code) + "]") != std::string_view::npos) return code;
  }
  return std::nullopt;
}

bool is_relay_untrusted_node_error(std::string_view message) {
  if (message.find("该relay节点不可信") != std::string_view::npos) return true;
  const std::string lower = ascii_lower(message);
  return lower.find("relay node is untrusted") != std::string::npos ||
         lower.find("relay_untrusted_node") != std::string::npos;
}

}  // namespace vault_core::sync
