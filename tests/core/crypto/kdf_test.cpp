/*
 * Checks derive_master_key in three ways: its keys must equal those of the reference argon2
 * program, they must change with the salt and the password, and its cost limits must hold at their
 * exact edges. One shared salt is viewed as bytes for the library and passed as text to the
 * program, so both hash the same input.
 */
#include "core/crypto/kdf.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/codec/hex.hpp"
#include "core/codec/text.hpp"
#include "tests/support/argon2_cli.hpp"

namespace vault_core::crypto::kdf {
namespace {

const std::string kSalt = "saltsaltsaltsaltsaltsaltsaltsalt";  // 32 bytes, usable as the CLI's argument

// The extent is fixed at 32, so a shorter kSalt would make this span read past its end.
std::span<const std::uint8_t, 32> salt_bytes() {
  return std::span<const std::uint8_t, 32>(reinterpret_cast<const std::uint8_t*>(kSalt.data()), 32);
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return codec::bytes_of(s);
}

// The reference `argon2` program's raw hex for the same inputs.
std::string argon2_cli(const std::string& password, const KdfParams& p) {
  const testing::CliRun r = testing::run_cli(password, kSalt, p);
  // A failed run returns words that no hex digest can equal, so the comparison fails instead of
  // passing unseen.
  return r.ok ? r.hex : "argon2 failed";
}

TEST(DeriveMasterKey, MatchesTheArgon2ReferenceProgram) {
  struct Case {
    std::string password;
    int log2_m;
    std::uint32_t t, p;
  };
  const Case cases[] = {
      {"password", 10, 2, 2},
      {"correct horse battery staple", 12, 3, 1},
      {"p\xC3\xA4ssw\xC3\xB6rd \xF0\x9F\x94\x91", 8, 1, 4},
  };
  for (const auto& c : cases) {
    // An exponent of 10 gives a memory cost of 1024; the last case's 256 stays above the 8 * 4 =
    // 32 that its four threads need.
    const KdfParams params{1u << c.log2_m, c.t, c.p};
    auto key = derive_master_key(bytes_of(c.password), salt_bytes(), params);
    ASSERT_TRUE(key.ok()) << key.error().message();
    EXPECT_EQ(codec::hex_lower(key->bytes()), argon2_cli(c.password, params)) << c.password;
  }
}

TEST(DeriveMasterKey, SaltAndPasswordChangeTheKey) {
  const KdfParams params{64, 1, 1};
  const std::string other_salt(32, 'x');
  auto a = derive_master_key(bytes_of("pw"), salt_bytes(), params);
  auto b = derive_master_key(bytes_of("pw"),
                             std::span<const std::uint8_t, 32>(reinterpret_cast<const std::uint8_t*>(other_salt.data()), 32),
                             params);
  auto c = derive_master_key(bytes_of("pW"), salt_bytes(), params);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_FALSE(*a == *b);
  EXPECT_FALSE(*a == *c);
}

TEST(DeriveMasterKey, RefusesBadOrExcessiveParameters) {
  struct Case {
    KdfParams params;
    const char* message;
  };
  // The basic ranges are checked before the tighter caps: 16'777'216 threads are refused although
  // the memory cost is huge too, while 4'194'305 of memory is reported ahead of 65 passes and 17
  // threads.
  const Case cases[] = {
      {{7, 1, 1}, "memory cost is too small"},
      {{8, 2, 2}, "memory cost is too small"},  // 8 < 8 * 2
      {{4, 0, 1}, "memory cost is too small"},  // the memory check comes first
      {{64, 0, 1}, "time cost is too small"},
      {{64, 1, 0}, "not enough threads"},
      {{0xFFFF'FFFF, 1, 16'777'216}, "too many threads"},
      {{4'194'305, 1, 1}, "memory cost is too large"},
      {{0xFFFF'FFFF, 4, 2}, "memory cost is too large"},
      {{64, 65, 1}, "time cost is too large"},
      {{1024, 1, 17}, "too many threads"},
      {{4'194'305, 65, 17}, "memory cost is too large"},
  };
  for (const auto& c : cases) {
    auto r = derive_master_key(bytes_of("password"), salt_bytes(), c.params);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().kind(), ErrorKind::Encryption);
    EXPECT_EQ(r.error().text(), std::string("argon2 params: ") + c.message)
        << c.params.m_cost << "/" << c.params.t_cost << "/" << c.params.p_cost;
  }
}

TEST(DeriveMasterKey, AcceptsTheBoundaryValues) {
  // The memory costs are exactly 8 times the thread counts (8, 16, 128), and 64 passes with 16
  // threads sit one below the values refused above. The empty password is accepted too.
  for (const KdfParams& p : {KdfParams{8, 1, 1}, KdfParams{16, 1, 2}, KdfParams{128, 64, 16}}) {
    auto r = derive_master_key(bytes_of(""), salt_bytes(), p);
    EXPECT_TRUE(r.ok()) << p.m_cost << "/" << p.t_cost << "/" << p.p_cost << ": " << r.error().message();
  }
}

}  // namespace
}  // namespace vault_core::crypto::kdf
