#pragma once
// TOTP codes (RFC 6238 over HMAC-SHA-1/-256/-512) from otpauth://totp/ URIs.
// Parse failures are InvalidHeader with one of:
//   "not a valid otpauth://totp/ URI", "missing secret parameter", "unsupported algorithm: {}",
//   "invalid base32 secret: {kind} at {offset}", "invalid digits",
//   "digits must be between 6 and 8", "invalid period".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/platform.hpp"

namespace vault_core::crypto::totp {

enum class TotpAlgorithm : std::uint8_t { Sha1, Sha256, Sha512 };

// The longest time step accepted: the program and the browser extension count a code's period
// and remaining seconds down as JavaScript numbers, which are exact only up to 2^53 - 1.
inline constexpr std::uint64_t kMaxPeriodSeconds = (std::uint64_t{1} << 53) - 1;

struct TotpParams {
  platform::SecureBytes secret;  // never empty after parsing
  std::optional<std::string> issuer;
  std::optional<std::string> account;
  std::uint64_t period = 30;  // seconds, 1 to kMaxPeriodSeconds
  std::uint32_t digits = 6;   // 6 to 8
  TotpAlgorithm algorithm = TotpAlgorithm::Sha1;
};

// Label and issuer are percent-decoded; a later parameter overrides an earlier one of the same
// (case-insensitive) key; unknown keys are ignored. A period of 0 or above kMaxPeriodSeconds is
// refused ("invalid period").
Result<TotpParams> parse_otpauth_uri(std::string_view uri);

// The code of the time step holding `unix_seconds`, zero-padded to `digits`. A period outside
// 1..kMaxPeriodSeconds or digits outside 6..8 (records not made by parsing) fail with the parse
// texts.
Result<std::string> generate_totp_at(const TotpParams& params, std::uint64_t unix_seconds);
// The same at the clock's current whole second.
Result<std::string> generate_totp(const TotpParams& params, const Clock& time = system_clock());

// Seconds until the current step ends, 1..period; 0 for a period of 0.
std::uint64_t seconds_remaining(std::uint64_t period, const Clock& time = system_clock());

// "%" and two hex digits become that byte; anything else is copied. Bytes that are not UTF-8
// become U+FFFD, one per byte.
std::string percent_decode(std::string_view text);

}  // namespace vault_core::crypto::totp
