/*
 * Converts a 32-byte key to a 24-word English mnemonic and back. Both directions go through a
 * 33-byte bit string, the key followed by one checksum byte, cut into 24 groups of 11 bits that
 * index the word list. word_list splits the embedded text on first use and keeps it in list order
 * for encoding and sorted for decoding. A mnemonic that fails the word count, the lookup or the
 * checksum is refused, and no key is returned.
 */
#include "core/crypto/bip39.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "core/codec/unicode.hpp"

namespace vault_core::embedded {
std::string_view bip39_english();
}

namespace vault_core::crypto::bip39 {

namespace {

constexpr std::size_t kBytes = 33;  // key and checksum: 264 bits, 24 x 11

// The views point into the embedded text, so that text must stay in place as long as the list is
// used. Each sorted entry pairs a word with its index in words.
struct WordList {
  std::array<std::string_view, kListWords> words;
  std::vector<std::pair<std::string_view, std::uint16_t>> sorted;  // for lookup by word
};

const WordList& word_list() {
  static const WordList list = [] {
    WordList l;
    std::string_view text = embedded::bip39_english();
    std::size_t n = 0;
    while (!text.empty()) {
      const std::size_t nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      if (line.ends_with('\r')) line.remove_suffix(1);
      // A final newline leaves text empty and ends the loop, so it adds no extra empty word.
      text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
      if (n == kListWords) std::abort();  // the embedded list is pinned by its hash
      l.words[n++] = line;
    }
    if (n != kListWords) std::abort();
    for (std::size_t i = 0; i < kListWords; ++i) l.sorted.emplace_back(l.words[i], static_cast<std::uint16_t>(i));
    std::sort(l.sorted.begin(), l.sorted.end());
    return l;
  }();
  return list;
}

std::uint8_t checksum_of(std::span<const std::uint8_t, 32> key) {
  platform::SecretArray<32> digest;
  unsigned int len = 0;
  if (EVP_Digest(key.data(), key.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 || len != 32) std::abort();
  return digest[0];
}

VaultError refuse(std::string text) { return VaultError::invalid_header(std::move(text)); }

}  // namespace

std::string_view english_word_list() { return embedded::bip39_english(); }

platform::SecureBytes bytes_to_mnemonic(std::span<const std::uint8_t, 32> key) {
  const WordList& list = word_list();
  platform::SecretArray<kBytes> bits;
  std::copy(key.begin(), key.end(), bits.data());
  bits[32] = checksum_of(key);
  std::array<std::string_view, kMnemonicWords> words;
  // Starts at 23, the number of separating spaces.
  std::size_t size = kMnemonicWords - 1;
  for (std::size_t w = 0; w < kMnemonicWords; ++w) {
    std::uint32_t index = 0;
    // Bits are taken from the most significant end. Counting from 0, word 2 covers bits 22 to 32:
    // the low two bits of byte 2, all of byte 3 and the top bit of byte 4.
    for (std::size_t b = w * 11; b < w * 11 + 11; ++b) index = index << 1 | ((bits[b / 8] >> (7 - b % 8)) & 1);
    words[w] = list.words[index];
    size += words[w].size();
  }
  std::vector<std::uint8_t> text;
  text.reserve(size);  // one buffer: no partial copy is left behind
  for (std::size_t w = 0; w < kMnemonicWords; ++w) {
    if (w) text.push_back(' ');
    text.insert(text.end(), words[w].begin(), words[w].end());
  }
  return platform::SecureBytes::from_vec(std::move(text));
}

Result<platform::Key32> mnemonic_to_bytes(std::string_view mnemonic) {
  namespace uc = codec::unicode;
  std::vector<std::string_view> words;
  std::size_t pos = 0, start = 0;
  bool in_word = false;
  while (pos < mnemonic.size()) {
    const std::size_t at = pos;
    if (uc::is_white_space(uc::next_code_point(mnemonic, pos))) {
      if (in_word) words.push_back(mnemonic.substr(start, at - start));
      in_word = false;
    } else if (!in_word) {
      start = at;
      in_word = true;
    }
  }
  if (in_word) words.push_back(mnemonic.substr(start));
  if (words.size() != kMnemonicWords) return refuse("mnemonic must be 24 words, got " + std::to_string(words.size()));

  const WordList& list = word_list();
  platform::SecretArray<kBytes> bits;
  for (std::size_t w = 0; w < kMnemonicWords; ++w) {
    const auto it = std::lower_bound(list.sorted.begin(), list.sorted.end(), words[w],
                                     [](const auto& entry, std::string_view word) { return entry.first < word; });
    // lower_bound gives the first entry not below the word, which may be a different word, so
    // equality is still tested. The comparison is byte for byte, with no case folding.
    if (it == list.sorted.end() || it->first != words[w])
      return refuse("unknown mnemonic word: '" + std::string(words[w]) + "'");
    for (std::size_t b = 0; b < 11; ++b) {
      const std::size_t at = w * 11 + b;
      // Reverses the packing in bytes_to_mnemonic. Only one bits are written, by OR, so the array
      // has to start as zeros.
      if ((it->second >> (10 - b)) & 1) bits[at / 8] = static_cast<std::uint8_t>(bits[at / 8] | (0x80 >> (at % 8)));
    }
  }
  platform::Key32 key(std::span<const std::uint8_t, 32>(bits.data(), 32));
  // The last word carries the key's final three bits and all eight checksum bits, so this
  // comparison has to wait until all 24 words are unpacked.
  if (checksum_of(key.bytes()) != bits[32]) return refuse("mnemonic checksum verification failed");
  return key;
}

}  // namespace vault_core::crypto::bip39
