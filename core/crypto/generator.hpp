#pragma once
// Password and passphrase generator (namespace vault_core::crypto::pwgen) and its entropy
// estimate. Every character and every word is one uniform draw from a random source; the
// production source reads the operating system's generator afresh for every draw. Nothing fails.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/platform.hpp"

namespace vault_core::crypto::pwgen {

enum class Charset : std::uint8_t { Alphanumeric, Full, Passphrase };

struct PasswordOptions {
  std::size_t length = 0;  // characters, or words for a passphrase
  Charset charset = Charset::Full;
  bool exclude_ambiguous = false;  // no "0", "1", "I", "O", "l" (character sets only)
  std::string separator;           // between passphrase words
};

// A source of uniformly random 64-bit values.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual std::uint64_t next_u64() = 0;
};

// The operating system's generator, read for every value; usable from any thread.
RandomSource& os_random();

// Index below n (n >= 1), exactly uniform: r x n is kept when its low 64 bits are within the
// zone, else another r is drawn.
std::size_t uniform_index(std::size_t n, RandomSource& random);

// A passphrase for Passphrase, else generate_chars. The text lives in locked memory.
platform::SecureBytes generate(const PasswordOptions& options, RandomSource& random = os_random());
// `length` characters from the pool; from 4 characters on, drawn again until every class of the
// set (lower, upper, digit, and symbol for Full) occurs.
platform::SecureBytes generate_chars(const PasswordOptions& options, RandomSource& random = os_random());

// length x log2(pool size): 62, 57, 88, 83 or 199.
double entropy_bits(const PasswordOptions& options);

inline constexpr std::size_t kPassphraseWords = 199;
// The passphrase word at index (0..198), in list order; empty beyond the list.
std::string_view passphrase_word(std::size_t index);

}  // namespace vault_core::crypto::pwgen
