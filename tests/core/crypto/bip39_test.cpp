/*
 * Checks the conversion between 32-byte keys and 24-word mnemonics from several sides: the
 * embedded word list against a fixed digest, the words against those of Python's mnemonic package,
 * and the decoder against odd white space and bad input. words_of gives the encoder's text as a
 * plain string, which the later tests feed to mnemonic_to_bytes, whole or altered. The comparison
 * with Python runs a shell command, so it needs /usr/bin/python3 with that package installed.
 */
#include "core/crypto/bip39.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/codec/hex.hpp"
#include "core/codec/text.hpp"
#include "support/must.hpp"
#include "support/temp_dir.hpp"

namespace vault_core::crypto::bip39 {
namespace {

using test::must;

std::string words_of(std::span<const std::uint8_t, 32> key) {
  return std::string(codec::text_of(bytes_to_mnemonic(key).bytes()));
}

TEST(Bip39, EmbeddedListIsDebiansEnglishList) {
  const std::string_view list = english_word_list();
  EXPECT_EQ(list.size(), 13116u);
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  // EVP_Digest returns 1 on success. Stopping here otherwise keeps an unfilled buffer out of the
  // comparison.
  ASSERT_EQ(EVP_Digest(list.data(), list.size(), digest.data(), &len, EVP_sha256(), nullptr), 1);
  EXPECT_EQ(codec::hex_lower(digest), "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
  EXPECT_TRUE(list.starts_with("abandon\nability\n"));
  EXPECT_TRUE(list.ends_with("zone\nzoo\n"));
}

// python3-mnemonic (Debian's, in /usr/bin/python3) gives the reference words for each key.
TEST(Bip39, WordsAgreeWithPythonMnemonicAndDecodeBack) {
  // The fixed seed gives the same keys on each run, so a failing index can be reproduced.
  std::mt19937_64 rng(20240613);
  std::vector<std::array<std::uint8_t, 32>> keys(1000);
  keys[0].fill(0x00);
  keys[1].fill(0xFF);
  for (std::size_t i = 2; i < keys.size(); ++i)
    for (auto& b : keys[i]) b = static_cast<std::uint8_t>(rng());

  testing::TempDir dir("qb-bip39");
  {
    // The inner block closes the stream, and so flushes it, before the shell opens the same path
    // for reading.
    std::ofstream in(dir / "keys.txt");
    for (const auto& k : keys) in << codec::hex_lower(k) << "\n";
  }
  const std::string cmd =
      "/usr/bin/python3 -c 'import sys, mnemonic\n"
      "m = mnemonic.Mnemonic(\"english\")\n"
      "for line in sys.stdin: print(m.to_mnemonic(bytes.fromhex(line.strip())))' < " +
      (dir / "keys.txt").string();
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::vector<std::string> expected;
  char buf[512];
  // Reads up to one line more than there are keys, so surplus output shows in the size check
  // below. A line is at most 24 words of 8 letters, 23 blanks and a newline, 216 characters, and
  // fits buf.
  while (expected.size() <= keys.size() && std::fgets(buf, sizeof buf, p)) {
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    expected.push_back(line);
  }
  // popen succeeds once a shell starts, so a missing interpreter or package shows only in the exit
  // status that pclose returns.
  ASSERT_EQ(pclose(p), 0) << "python3-mnemonic is missing (scripts/setup installs it)";
  ASSERT_EQ(expected.size(), keys.size());
  EXPECT_EQ(expected[0],
            "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
            "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon art");

  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string words = words_of(keys[i]);
    ASSERT_EQ(words, expected[i]);
    const platform::Key32 back = must(mnemonic_to_bytes(words));
    ASSERT_TRUE(std::equal(keys[i].begin(), keys[i].end(), back.bytes().begin()));
  }
}

TEST(Bip39, WhiteSpaceRunsSeparateWords) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  std::string words = words_of(key);
  std::string spaced = "\n\t " + words + " \u3000\r\n";
  // Starting at 5 passes the blank at index 2 of the prefix. Either replacement is 3 bytes long
  // (U+00A0 takes two in UTF-8), so the next word begins at at + 3 and the search resumes just
  // inside it. Resuming at at would find an inserted blank again and never end.
  for (std::size_t at = spaced.find(' ', 5); at != std::string::npos; at = spaced.find(' ', at + 4))
    spaced.replace(at, 1, at % 2 ? "  \t" : "\n\u00a0");
  const platform::Key32 back = must(mnemonic_to_bytes(spaced));
  EXPECT_TRUE(std::equal(key.begin(), key.end(), back.bytes().begin()));
}

TEST(Bip39, RefusalsComeInOrder) {
  std::array<std::uint8_t, 32> key{};
  key.fill(0x5A);
  const std::string good = words_of(key);
  std::vector<std::string> w;
  for (std::size_t s = 0, e; s < good.size(); s = e + 1) {
    e = good.find(' ', s);
    if (e == std::string::npos) e = good.size();
    w.push_back(good.substr(s, e - s));
  }
  ASSERT_EQ(w.size(), 24u);
  auto join = [](std::vector<std::string> v) {
    std::string out;
    for (const auto& x : v) out += (out.empty() ? "" : " ") + x;
    return out;
  };
  // Alters a copy, so w stays the valid sentence for the cases that follow.
  auto with = [&](std::size_t i, std::string word) {
    auto v = w;
    v[i] = std::move(word);
    return join(v);
  };
  // A word of the list that breaks the checksum in place of the last one.
  std::string breaking;
  // The last word holds 3 key bits and 8 checksum bits. These four close the list at indexes 2044
  // to 2047, share their top three bits and so stand for the same key, which means that at most
  // one of them can carry the right checksum.
  for (std::string_view cand : {"zoo", "zone", "zero", "zebra"}) {
    if (cand == w[23]) continue;
    if (!mnemonic_to_bytes(with(23, std::string(cand))).ok()) {
      breaking = std::string(cand);
      break;
    }
  }
  ASSERT_FALSE(breaking.empty());
  std::vector<std::string> twelve(w.begin(), w.begin() + 12);
  std::string capital = w[3];
  capital[0] = static_cast<char>(capital[0] - 'a' + 'A');
  // A word longer than four letters, shortened to its first four (unique in the list, yet refused).
  std::size_t long_at = 0;
  while (w[long_at].size() <= 4) ++long_at;

  const std::pair<std::string, std::string> cases[] = {
      {"", "mnemonic must be 24 words, got 0"},
      {" \t\n ", "mnemonic must be 24 words, got 0"},
      {join(twelve), "mnemonic must be 24 words, got 12"},
      {good + " bogus", "mnemonic must be 24 words, got 25"},  // count before any word
      {with(3, capital), "unknown mnemonic word: '" + capital + "'"},
      {with(long_at, w[long_at].substr(0, 4)), "unknown mnemonic word: '" + w[long_at].substr(0, 4) + "'"},
      {with(23, breaking), "mnemonic checksum verification failed"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto r = mnemonic_to_bytes(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidHeader);
    EXPECT_EQ(r.error().message(), "invalid header: " + message);
  }
  // Two unknown words: only the first is named, ahead of any checksum question.
  auto v = w;
  v[4] = "nope";
  v[9] = "never";
  EXPECT_EQ(mnemonic_to_bytes(join(v)).error().message(), "invalid header: unknown mnemonic word: 'nope'");
}

}  // namespace
}  // namespace vault_core::crypto::bip39
