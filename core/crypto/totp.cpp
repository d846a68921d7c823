/*
 * Parses otpauth URIs into TotpParams and computes time-based codes from them. The parser splits
 * the label from the query, then applies the query's parameters from left to right, stopping at
 * the first bad one. Code generation checks period and digits again, because its params need not
 * come from the parser. Then it turns the time into a step counter, takes the counter's HMAC under
 * the secret and cuts the decimal code out of the result.
 */
#include "core/crypto/totp.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <charconv>
#include <limits>

#include "core/codec/base32.hpp"
#include "core/codec/text.hpp"
#include "core/codec/unicode.hpp"
#include "core/codec/utf8.hpp"

namespace vault_core::crypto::totp {

namespace {

namespace uc = codec::unicode;

constexpr std::string_view kPrefix = "otpauth://totp/";
constexpr std::string_view kBadPrefix = "not a valid otpauth://totp/ URI";
constexpr std::string_view kMissingSecret = "missing secret parameter";
constexpr std::string_view kBadDigits = "invalid digits";
constexpr std::string_view kDigitsRange = "digits must be between 6 and 8";
constexpr std::string_view kBadPeriod = "invalid period";

VaultError refuse(std::string_view text) { return VaultError::invalid_header(std::string(text)); }

// Returns -1 for a character that is not a hex digit; percent_decode relies on that to leave a
// malformed escape as it is.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An optional "+" and at least one ASCII digit, within the type's range.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing text, so "30s" fails instead of giving 30.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The upper-cased secret is as secret as the value; wiped however the parse ends.
struct WipedString {
  std::string s;
  ~WipedString() { platform::secure_wipe(s.data(), s.size()); }
};

// Tries unpadded base32 first and padded second, so an error text describes the padded attempt.
// The output is assigned only on success.
Status read_secret(std::string_view value, platform::SecureBytes& secret) {
  WipedString upper;
  uc::map_case_into(uc::CaseMapping::Upper, value, upper.s);
  auto bytes = codec::base32_decode_unpadded(upper.s);
  if (!bytes.ok()) bytes = codec::base32_decode_padded(upper.s);
  if (!bytes.ok()) return refuse("invalid base32 secret: " + bytes.error().message);
  secret = platform::SecureBytes::from_vec(std::move(bytes).value());
  return {};
}

const EVP_MD* digest_of(TotpAlgorithm a) {
  switch (a) {
    case TotpAlgorithm::Sha256:
      return EVP_sha256();
    case TotpAlgorithm::Sha512:
      return EVP_sha512();
    case TotpAlgorithm::Sha1:
      break;
  }
  // Serves Sha1 and also a value outside the enum, so the result is never left unset.
  return EVP_sha1();
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "%41" becomes "A", but a final "%4" is copied
    // unchanged. Decoding runs once, so "%2541" gives "%41".
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) << 4 | hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  std::string out;
  // UTF-8 is checked only after all escapes are decoded, since one character can span several of
  // them, as in "%C3%A9".
  std::string_view rest(bytes);
  while (!rest.empty()) {
    const std::size_t good = codec::utf8_valid_up_to(codec::bytes_of(rest));
    out.append(rest.substr(0, good));
    if (good == rest.size()) break;
    out.append("\xEF\xBF\xBD");
    // Drops just the one bad byte and rescans from the next. Here good is below the size, so good
    // + 1 stays in range.
    rest.remove_prefix(good + 1);
  }
  return out;
}

Result<TotpParams> parse_otpauth_uri(std::string_view uri) {
  if (!uri.starts_with(kPrefix)) return refuse(kBadPrefix);
  const std::string_view rest = uri.substr(kPrefix.size());
  const std::size_t q = rest.find('?');
  const std::string_view label = rest.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);

  TotpParams p;
  // Decoding comes before the split, so an escaped colon separates too: "Shop%3Aann" gives issuer
  // "Shop" and account "ann". Only the first colon counts; without one the issuer stays unset.
  const std::string decoded = percent_decode(label);
  if (const std::size_t colon = decoded.find(':'); colon != std::string::npos) {
    p.issuer = decoded.substr(0, colon);
    p.account = decoded.substr(colon + 1);
  } else {
    p.account = decoded;
  }

  std::size_t start = 0;
  // The last piece sets start to size + 1, which ends the loop. An empty query makes one pass with
  // an empty piece.
  while (start <= query.size()) {
    const std::size_t amp = query.find('&', start);
    const std::string_view piece = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
    start = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    // Without "=" the whole piece is the key and the value is empty. Keys are not percent-decoded.
    const std::string key = uc::to_lower<std::string>(piece.substr(0, eq));
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    if (key == "algorithm") {
      const std::string upper = uc::to_upper<std::string>(value);
      if (upper == "SHA1") {
        p.algorithm = TotpAlgorithm::Sha1;
      } else if (upper == "SHA256") {
        p.algorithm = TotpAlgorithm::Sha256;
      } else if (upper == "SHA512") {
        p.algorithm = TotpAlgorithm::Sha512;
      } else {
        return refuse("unsupported algorithm: " + std::string(value));
      }
    } else if (key == "secret") {
      // A bad secret ends the parse at once, even if a good one follows.
      QB_TRY(read_secret(value, p.secret));
    } else if (key == "digits") {
      const auto d = parse_unsigned<std::uint32_t>(value);
      if (!d) return refuse(kBadDigits);
      if (*d < 6 || *d > 8) return refuse(kDigitsRange);
      p.digits = *d;
    } else if (key == "period") {
      const auto s = parse_unsigned<std::uint64_t>(value);
      // A zero step would divide by zero in every later code.
      if (!s || *s == 0 || *s > kMaxPeriodSeconds) return refuse(kBadPeriod);
      p.period = *s;
    } else if (key == "issuer") {
      // Runs after the label was read, so this issuer replaces the label's.
      p.issuer = percent_decode(value);
    }
  }
  // Covers both an absent secret and one that decoded to no bytes.
  if (p.secret.empty()) return refuse(kMissingSecret);
  return p;
}

Result<std::string> generate_totp_at(const TotpParams& params, std::uint64_t unix_seconds) {
  if (params.period == 0 || params.period > kMaxPeriodSeconds) return refuse(kBadPeriod);
  if (params.digits < 6 || params.digits > 8) return refuse(kDigitsRange);
  // Whole steps since the epoch: second 59 with period 30 gives 1, second 60 gives 2.
  std::uint64_t counter = unix_seconds / params.period;
  std::array<std::uint8_t, 8> message{};
  // Fills the message from its last byte backwards, making the counter big-endian as HOTP
  // requires; counter 1 becomes seven zero bytes and a 1.
  for (int i = 7; i >= 0; --i) {
    message[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(counter);
    counter >>= 8;
  }
  platform::SecretArray<EVP_MAX_MD_SIZE> mac;
  unsigned int mac_len = 0;
  // HMAC refuses a null key pointer even for length 0.
  static const std::uint8_t kNoKey = 0;
  const std::uint8_t* key = params.secret.empty() ? &kNoKey : params.secret.data();
  if (HMAC(digest_of(params.algorithm), key, static_cast<int>(params.secret.size()), message.data(), message.size(),
           mac.data(), &mac_len) == nullptr ||
      mac_len < 20) {
    return VaultError::encryption("totp hmac failed");
  }
  // The low four bits of the last MAC byte choose where to read: 0x5A gives offset 10, so bytes 10
  // to 13 are used. Clearing the top bit leaves a 31-bit number.
  const std::size_t offset = mac[mac_len - 1] & 0x0F;
  const std::uint32_t bin = (static_cast<std::uint32_t>(mac[offset] & 0x7F) << 24) |
                            (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                            (static_cast<std::uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
  std::uint32_t modulus = 1;
  // At most 10^8 with 8 digits, which fits 32 bits.
  for (std::uint32_t i = 0; i < params.digits; ++i) modulus *= 10;
  std::string code = std::to_string(bin % modulus);
  // The remainder never has more than `digits` digits, so the subtraction cannot wrap. With 6
  // digits, 2000001234 leaves 1234 and the code is "001234".
  code.insert(0, params.digits - code.size(), '0');
  return code;
}

Result<std::string> generate_totp(const TotpParams& params, const Clock& time) {
  return generate_totp_at(params, time.wall_ms() / 1000);
}

std::uint64_t seconds_remaining(std::uint64_t period, const Clock& time) {
  if (period == 0) return 0;
  // Uses the same whole-second division as the code itself, so both change together: with period
  // 30, second 59 leaves 1 and second 60 leaves 30.
  return period - (time.wall_ms() / 1000) % period;
}

}  // namespace vault_core::crypto::totp
