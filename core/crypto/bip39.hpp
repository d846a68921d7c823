#pragma once
// The recovery key as 24 BIP39 English words: 256 key bits and the first 8 bits of their SHA-256,
// 11 bits a word. Only the mapping between bytes and words; no seed derivation.
// Decoding failures are InvalidHeader, tested in this order:
//   "mnemonic must be 24 words, got {count}", "unknown mnemonic word: '{word as given}'",
//   "mnemonic checksum verification failed".
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/error.hpp"
#include "core/platform.hpp"

namespace vault_core::crypto::bip39 {

inline constexpr std::size_t kMnemonicWords = 24;
inline constexpr std::size_t kListWords = 2048;

// The built-in English list as embedded: every word followed by one line feed.
std::string_view english_word_list();

// The 24 words joined by single blanks (locked memory: the words are the key).
platform::SecureBytes bytes_to_mnemonic(std::span<const std::uint8_t, 32> key);

// Words split at runs of Unicode white space, each matched exactly (no case folding).
Result<platform::Key32> mnemonic_to_bytes(std::string_view mnemonic);

}  // namespace vault_core::crypto::bip39
