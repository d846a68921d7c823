/*
 * Checks the password and passphrase generator by replacing its randomness with chosen values.
 * Scripted feeds prepared 64-bit draws through the RandomSource interface, and draw_for works out
 * which draw makes uniform_index return a wanted index. With both, a test can spell out the exact
 * text and count how many draws it took, which shows when a draw or a whole text was thrown away.
 * Other tests use real randomness and check properties instead: character classes, list membership
 * and entropy.
 */
#include "core/crypto/generator.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <string>
#include <string_view>

#include "core/codec/text.hpp"

namespace vault_core::crypto::pwgen {
namespace {

// Hands out the given values in order, then the OS generator's; counts what it handed out.
class Scripted final : public RandomSource {
 public:
  explicit Scripted(std::deque<std::uint64_t> values) : values_(std::move(values)) {}
  std::uint64_t next_u64() override {
    // Counted before the fallback, so draws beyond the script show in the total as well.
    ++draws;
    if (values_.empty()) return os_random().next_u64();
    const std::uint64_t v = values_.front();
    values_.pop_front();
    return v;
  }
  std::size_t left() const { return values_.size(); }
  std::size_t draws = 0;

 private:
  std::deque<std::uint64_t> values_;
};

// The smallest draw that gives index i below n (its low half is small, never rejected).
std::uint64_t draw_for(std::size_t i, std::size_t n) {
  // The index is the high half of r * n, and adding 1 lifts the rounded-down quotient past i *
  // 2^64. For i = 1, n = 2 the draw is 2^63 + 1 and the product 2^64 + 2: high half 1, low half 2.
  // The cast comes first because a 64-bit i cannot be shifted by 64.
  return static_cast<std::uint64_t>((static_cast<unsigned __int128>(i) << 64) / n + 1);
}

std::string text(const platform::SecureBytes& b) { return std::string(codec::text_of(b.bytes())); }

PasswordOptions opts(std::size_t length, Charset c, bool exclude = false, std::string sep = "-") {
  return PasswordOptions{length, c, exclude, std::move(sep)};
}

TEST(Pwgen, DrawsWhoseLowHalfPassesTheZoneAreRedrawn) {
  // n = 199: zone = 199 * 2^56 - 1. r = 2^64 - 1 gives low half 2^64 - 199: above the zone.
  Scripted s({~0ULL, draw_for(198, 199)});
  EXPECT_EQ(uniform_index(199, s), 198u);
  // The refused draw has 198 as its high half too, so only this count tells that it was passed
  // over.
  EXPECT_EQ(s.draws, 2u);
  // The boundary: a low half equal to the zone is kept, one above it is not. 199 is odd, so
  // r = low x 199^-1 (mod 2^64) has exactly that low half.
  std::uint64_t inv = 199;
  // Newton's step doubles the number of correct low bits, with wraparound modulo 2^64 intended. An
  // odd number is its own inverse modulo 8, so 3 bits are right at the start, then 6, 12, 24, 48
  // and 96, and six rounds are enough.
  for (int i = 0; i < 6; ++i) inv *= 2 - 199 * inv;
  const std::uint64_t zone = (199ULL << 56) - 1;
  Scripted edge({zone * inv});
  uniform_index(199, edge);
  EXPECT_EQ(edge.draws, 1u);
  Scripted over({(zone + 1) * inv, 0});
  EXPECT_EQ(uniform_index(199, over), 0u);
  EXPECT_EQ(over.draws, 2u);
}

TEST(Pwgen, MissingClassesStartTheWholeTextAgain) {
  // 88 characters: "aaaa" lacks three classes; then a, A, 0, ! is accepted.
  Scripted s({draw_for(0, 88), draw_for(0, 88), draw_for(0, 88), draw_for(0, 88), draw_for(0, 88),
              draw_for(26, 88), draw_for(52, 88), draw_for(62, 88)});
  EXPECT_EQ(text(generate(opts(4, Charset::Full), s)), "aA0!");
  EXPECT_EQ(s.left(), 0u);
  // Four draws for the discarded "aaaa" and four for the new text. Replacing only the missing
  // classes would have taken fewer.
  EXPECT_EQ(s.draws, 8u);
  // Three characters are never checked.
  Scripted three({draw_for(0, 62), draw_for(0, 62), draw_for(0, 62)});
  EXPECT_EQ(text(generate(opts(3, Charset::Alphanumeric), three)), "aaa");
  EXPECT_EQ(three.draws, 3u);
}

TEST(Pwgen, CharacterSetsHoldTheirClasses) {
  const std::string symbols = "!@#$%^&*()-_=+[]{}|;:,.<>?";
  for (int i = 0; i < 200; ++i) {
    const std::string full = text(generate(opts(4, Charset::Full)));
    ASSERT_EQ(full.size(), 4u);
    int lower = 0, upper = 0, digit = 0, symbol = 0;
    for (char c : full) {
      lower += c >= 'a' && c <= 'z';
      upper += c >= 'A' && c <= 'Z';
      digit += c >= '0' && c <= '9';
      symbol += symbols.find(c) != std::string::npos;
    }
    // Each count is at most 4, so the decimal digits cannot carry into each other, and 1111 means
    // one character of each class.
    ASSERT_EQ(lower * 1000 + upper * 100 + digit * 10 + symbol, 1111) << full;

    for (Charset c : {Charset::Alphanumeric, Charset::Full}) {
      const std::string s = text(generate(opts(4 + static_cast<std::size_t>(i % 20), c, true)));
      ASSERT_EQ(s.find_first_of("01IOl"), std::string::npos) << s;
      // With 0 and 1 excluded, the required digit has to come from 2 to 9.
      ASSERT_NE(s.find_first_of("23456789"), std::string::npos) << s;
    }
  }
}

TEST(Pwgen, PassphrasesJoinListWords) {
  std::set<std::string_view> list;
  for (std::size_t i = 0; i < kPassphraseWords; ++i) list.insert(passphrase_word(i));
  // A repeated word would make the set smaller than 199.
  ASSERT_EQ(list.size(), 199u);
  EXPECT_EQ(passphrase_word(0), "about");
  EXPECT_EQ(passphrase_word(198), "every");

  const std::string p = text(generate(opts(4, Charset::Passphrase, true)));
  std::size_t start = 0, words = 0;
  // The loop has no condition because the last word has no dash after it: dash is then npos,
  // substr takes the rest, and the break follows the check.
  for (std::size_t dash = p.find('-'); ; dash = p.find('-', start)) {
    EXPECT_TRUE(list.contains(std::string_view(p).substr(start, dash - start))) << p;
    ++words;
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  EXPECT_EQ(words, 4u);
  Scripted s({draw_for(0, 199), draw_for(198, 199)});
  EXPECT_EQ(text(generate(opts(2, Charset::Passphrase, false, ""), s)), "aboutevery");
  Scripted t({draw_for(5, 199), draw_for(5, 199)});
  EXPECT_EQ(text(generate(opts(2, Charset::Passphrase, false, " + "), t)), "afar + afar");
  // Length 0 must end with empty text, without waiting for classes that can never appear.
  for (Charset c : {Charset::Alphanumeric, Charset::Full, Charset::Passphrase})
    EXPECT_TRUE(generate(opts(0, c)).empty());
}

// The pools are 199 words, 88 characters (83 without the five look-alikes) and 62 (57 without
// them). Exclusion leaves the word pool unchanged. EXPECT_EQ compares the doubles exactly, so even
// a different rounding fails.
TEST(Pwgen, EntropyIsLengthTimesLog2OfThePool) {
  EXPECT_EQ(entropy_bits(opts(6, Charset::Passphrase, true)), 6 * 7.636624620543649);
  EXPECT_EQ(entropy_bits(opts(20, Charset::Full, true)), 20 * 6.3750394313469245);
  EXPECT_EQ(entropy_bits(opts(1, Charset::Full)), 6.459431618637297);
  EXPECT_EQ(entropy_bits(opts(1, Charset::Alphanumeric)), 5.954196310386875);
  EXPECT_EQ(entropy_bits(opts(1, Charset::Alphanumeric, true)), 5.832890014164741);
  EXPECT_EQ(entropy_bits(opts(0, Charset::Full)), 0.0);
}

}  // namespace
}  // namespace vault_core::crypto::pwgen
