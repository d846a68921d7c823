/*
 * Checks one-time codes against the RFC 6238 table, the countdown to the next code, and the
 * parsing of otpauth URIs into TotpParams. Codes are computed either for a given second or from a
 * ManualClock, so results do not depend on the real time. Limits on period and digits are tested
 * twice, once on hand-built parameters and once through the parser, because both paths must refuse
 * the same values.
 */
#include "core/crypto/totp.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>

#include "core/codec/base32.hpp"
#include "core/codec/text.hpp"
#include "support/must.hpp"

namespace vault_core::crypto::totp {
namespace {

using test::must;

// The default is 8 digits because the RFC table prints eight. The period is left at the struct's
// own default, and the table rows match only if that is 30 seconds.
TotpParams params_of(std::string_view seed, TotpAlgorithm a, std::uint32_t digits = 8) {
  TotpParams p;
  p.secret = platform::SecureBytes::copy_of(codec::bytes_of(seed));
  p.algorithm = a;
  p.digits = digits;
  return p;
}

TEST(Totp, MatchesTheRfc6238Table) {
  // The seeds are 20, 32 and 64 bytes long, the digest length of each hash; using one seed for all
  // three would not give the table's SHA-256 and SHA-512 columns.
  const std::string sha1_seed = "12345678901234567890";
  const std::string sha256_seed = "12345678901234567890123456789012";
  const std::string sha512_seed = "1234567890123456789012345678901234567890123456789012345678901234";
  struct Row {
    std::uint64_t t;
    const char* sha1;
    const char* sha256;
    const char* sha512;
  };
  // The time is divided by 30 and rounded down: 59 gives step 1. 1111111109 and 1111111111 are two
  // seconds apart but fall in steps 37037036 and 37037037, so their codes differ.
  const Row rows[] = {
      {59, "94287082", "46119246", "90693936"},
      {1111111109, "07081804", "68084774", "25091201"},
      {1111111111, "14050471", "67062674", "99943326"},
      {1234567890, "89005924", "91819424", "93441116"},
      {2000000000, "69279037", "90698825", "38618901"},
      {20000000000, "65353130", "77737706", "47863826"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.t);
    EXPECT_EQ(must(generate_totp_at(params_of(sha1_seed, TotpAlgorithm::Sha1), r.t)), r.sha1);
    EXPECT_EQ(must(generate_totp_at(params_of(sha256_seed, TotpAlgorithm::Sha256), r.t)), r.sha256);
    EXPECT_EQ(must(generate_totp_at(params_of(sha512_seed, TotpAlgorithm::Sha512), r.t)), r.sha512);
  }
  // Six digits are the low six of the eight, leading zero kept (RFC 4226's truncation).
  EXPECT_EQ(must(generate_totp_at(params_of(sha1_seed, TotpAlgorithm::Sha1, 6), 1111111109)), "081804");
  // Seven digits of 07081804 drop just its leading zero.
  EXPECT_EQ(must(generate_totp_at(params_of(sha1_seed, TotpAlgorithm::Sha1, 7), 1111111109)), "7081804");
  // Keys longer than the block are hashed first; one-byte keys work.
  EXPECT_EQ(must(generate_totp_at(params_of(std::string(200, 'k'), TotpAlgorithm::Sha1), 59)).size(), 8u);
  EXPECT_EQ(must(generate_totp_at(params_of("k", TotpAlgorithm::Sha512), 59)).size(), 8u);
}

TEST(Totp, RecordsOutsideTheLimitsAreRefusedNotDivided) {
  TotpParams p = params_of("12345678901234567890", TotpAlgorithm::Sha1);
  // Zero would be a division by zero, and the next value is one past the cap; the cap itself is
  // accepted below.
  for (std::uint64_t period : {std::uint64_t{0}, kMaxPeriodSeconds + 1, std::numeric_limits<std::uint64_t>::max()}) {
    p.period = period;
    EXPECT_EQ(generate_totp_at(p, 59).error().message(), "invalid header: invalid period") << period;
  }
  p.period = kMaxPeriodSeconds;
  EXPECT_EQ(must(generate_totp_at(p, 1'700'000'000)).size(), 8u);
  // 5 and 9 are the nearest values outside the range.
  for (std::uint32_t d : {0u, 5u, 9u, 4'000'000'000u}) {
    p.period = 30;
    p.digits = d;
    EXPECT_EQ(generate_totp_at(p, 59).error().message(), "invalid header: digits must be between 6 and 8") << d;
  }
  ManualClock clock(1'700'000'000'999);
  // The countdown returns a plain number with no room for an error, so a zero period answers 0
  // instead of dividing.
  EXPECT_EQ(seconds_remaining(0, clock), 0u);
}

// The countdown is the period minus the whole seconds already spent in it, so it runs from 30 to 1
// and does not reach 0 for a valid period.
TEST(Totp, SecondsRemainingRunsFromPeriodDownToOne) {
  ManualClock clock(1'200'000'000'000);  // 1,200,000,000 s: a multiple of 30
  EXPECT_EQ(seconds_remaining(30, clock), 30u);
  clock.set_wall_ms(1'200'000'029'999);
  // Milliseconds are cut off, not rounded: 29.999 s into the period counts as 29, leaving 1.
  EXPECT_EQ(seconds_remaining(30, clock), 1u);
  clock.set_wall_ms(1'200'000'001'500);
  EXPECT_EQ(seconds_remaining(30, clock), 29u);
  EXPECT_EQ(seconds_remaining(1, clock), 1u);
  TotpParams p = params_of("12345678901234567890", TotpAlgorithm::Sha1);
  // 59,999 ms is second 59, still step 1, so the code is the table's first one; rounding up to 60
  // would give step 2.
  clock.set_wall_ms(59'999);
  EXPECT_EQ(must(generate_totp(p, clock)), "94287082");
}

TEST(OtpauthUri, ParsesLabelParametersAndDefaults) {
  // The issuer parameter wins over the label's "Bank" prefix, and a lower-case secret decodes.
  const TotpParams p = must(parse_otpauth_uri("otpauth://totp/Bank:alice?issuer=Bank%20Ltd&secret=jbakq3syrdoz7pza"));
  EXPECT_EQ(p.issuer, "Bank Ltd");
  EXPECT_EQ(p.account, "alice");
  EXPECT_EQ(p.period, 30u);
  EXPECT_EQ(p.digits, 6u);
  EXPECT_EQ(p.algorithm, TotpAlgorithm::Sha1);
  EXPECT_EQ(codec::text_of(p.secret.bytes()), "Hello!\xDE\xAD\xBE\xEF");

  struct Case {
    const char* uri;
    std::optional<std::string> issuer, account;
    std::uint64_t period;
    std::uint32_t digits;
    TotpAlgorithm algorithm;
  };
  // A label is split at its colon even when that is written %3A, and a space after the colon is
  // kept. Parameter names and algorithm values ignore case. When a parameter repeats, the last one
  // counts: period 5 then 90 gives 90. An absent issuer is nullopt, but an empty one is an empty
  // string.
  const Case cases[] = {
      {"otpauth://totp/Bank: alice?secret=GE", "Bank", " alice", 30, 6, TotpAlgorithm::Sha1},
      {"otpauth://totp/Bank%3Aalice?secret=GE", "Bank", "alice", 30, 6, TotpAlgorithm::Sha1},
      {"otpauth://totp/solo?SECRET=GE&Algorithm=sha256&digits=+7&period=60", std::nullopt, "solo", 60, 7,
       TotpAlgorithm::Sha256},
      {"otpauth://totp/?secret=GE&&algorithm=SHA512&period=5&period=90&digits=8&issuer=", "", "", 90, 8,
       TotpAlgorithm::Sha512},
      {"otpauth://totp/x?secret=GEZDGNBV&x=1&secret=GE======", std::nullopt, "x", 30, 6, TotpAlgorithm::Sha1},
      // The longest period whose countdown a JavaScript number still holds exactly.
      {"otpauth://totp/x?secret=GE&period=9007199254740991", std::nullopt, "x", 9007199254740991, 6,
       TotpAlgorithm::Sha1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    const TotpParams q = must(parse_otpauth_uri(c.uri));
    EXPECT_EQ(q.issuer, c.issuer);
    EXPECT_EQ(q.account, c.account);
    EXPECT_EQ(q.period, c.period);
    EXPECT_EQ(q.digits, c.digits);
    EXPECT_EQ(q.algorithm, c.algorithm);
    // G is 00110 and E is 00100; the first eight of those ten bits are 0x31, the character "1",
    // and the two left over are zero.
    EXPECT_EQ(codec::text_of(q.secret.bytes()), "1");
  }
}

TEST(OtpauthUri, RefusalsCarryTheirTexts) {
  // A secret that repeats with an empty value counts as missing, as the last one is used. GF
  // leaves the bits 01 after its one byte, hence the trailing-bits error. 4294967296 does not fit
  // 32 bits, and 18446744073709551616 does not fit 64; 18446744073709551615 does fit, but is over
  // the cap, as is 2^53.
  const std::pair<const char*, const char*> cases[] = {
      {"otpauth://hotp/x?secret=GE", "not a valid otpauth://totp/ URI"},
      {"OTPAUTH://TOTP/x?secret=GE", "not a valid otpauth://totp/ URI"},
      {"", "not a valid otpauth://totp/ URI"},
      {"otpauth://totp/x", "missing secret parameter"},
      {"otpauth://totp/x?secret=", "missing secret parameter"},
      {"otpauth://totp/x?secret=GE&secret=", "missing secret parameter"},
      {"otpauth://totp/x?secret=GE&algorithm=SHA-256", "unsupported algorithm: SHA-256"},
      {"otpauth://totp/x?algorithm=md5&secret=GE", "unsupported algorithm: md5"},
      {"otpauth://totp/x?secret=JBSW Y3DP", "invalid base32 secret: invalid length at 8"},
      {"otpauth://totp/x?secret=JBSW-Y3D", "invalid base32 secret: invalid symbol at 4"},
      {"otpauth://totp/x?secret=GF======", "invalid base32 secret: non-zero trailing bits at 1"},
      {"otpauth://totp/x?secret=G=======", "invalid base32 secret: invalid padding length at 1"},
      {"otpauth://totp/x?secret=GE&digits=9", "digits must be between 6 and 8"},
      {"otpauth://totp/x?secret=GE&digits=", "invalid digits"},
      {"otpauth://totp/x?secret=GE&digits=-6", "invalid digits"},
      {"otpauth://totp/x?secret=GE&digits=4294967296", "invalid digits"},
      {"otpauth://totp/x?secret=GE&period=0", "invalid period"},
      {"otpauth://totp/x?secret=GE&period=+", "invalid period"},
      {"otpauth://totp/x?secret=GE&period=18446744073709551616", "invalid period"},
      {"otpauth://totp/x?secret=GE&period=18446744073709551615", "invalid period"},
      {"otpauth://totp/x?secret=GE&period=9007199254740992", "invalid period"},
      {"otpauth://totp/x?digits=9&secret=!", "digits must be between 6 and 8"},  // the first failure ends it
  };
  for (const auto& [uri, text] : cases) {
    SCOPED_TRACE(uri);
    auto r = parse_otpauth_uri(uri);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidHeader);
    EXPECT_EQ(r.error().message(), "invalid header: " + std::string(text));
  }
}

TEST(OtpauthUri, PercentDecoding) {
  EXPECT_EQ(percent_decode("a%20b%3a%3Ac"), "a b::c");
  EXPECT_EQ(percent_decode("100%"), "100%");
  // An escape without two hex digits stays as written, and the decoder does not fail.
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  // Valid UTF-8 is kept, while the lone byte 0xFF becomes U+FFFD, so the result is valid text.
  EXPECT_EQ(percent_decode("%C3%A9%FFx"), "\xC3\xA9\xEF\xBF\xBDx");
}

}  // namespace
}  // namespace vault_core::crypto::totp
