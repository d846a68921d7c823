/*
 * Generates random passwords and passphrases and estimates their strength. Every choice goes
 * through uniform_index, which turns 64-bit draws from a RandomSource into unbiased indices;
 * os_random supplies the libsodium-backed source. Character passwords are drawn whole and redrawn
 * until each required class occurs, while passphrases pick words first and are assembled
 * afterwards in one buffer. Options are shared by both, so length means characters in one case and
 * words in the other.
 */
#include "core/crypto/generator.hpp"

#include <sodium.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace vault_core::crypto::pwgen {

namespace {

// Holds 199 words, a number that entropy_bits repeats as a literal and that must change with the
// list. Too few entries for the array size would still compile and leave empty words at the end.
constexpr std::array<std::string_view, kPassphraseWords> kWords = {
    "about", "acid", "acorn", "acre", "acts", "afar", "aged", "agent", "ajar", "alarm", "alike", "alive", "aloe",
    "also", "alter", "amber", "amuse", "angel", "angry", "anvil", "apes", "arena", "army", "ashen", "atlas", "atom",
    "attic", "audit", "aunt", "avoid", "awake", "axis", "bacon", "badge", "bagel", "baker", "balm", "band", "bank",
    "baron", "basin", "batch", "beach", "beast", "begin", "being", "below", "bench", "bike", "bind", "birch",
    "birth", "blade", "blank", "blast", "blaze", "bleed", "blend", "bless", "blimp", "blind", "block", "bloom",
    "blown", "board", "boats", "bogey", "bolt", "bonus", "books", "booth", "bound", "boxer", "brain", "brave",
    "bread", "brief", "bring", "brisk", "broad", "broke", "brook", "brush", "budge", "build", "bunch", "cabin",
    "cable", "camel", "camp", "candy", "cargo", "carry", "catch", "cause", "cedar", "chain", "chair", "chalk",
    "charm", "chase", "cheap", "chess", "chief", "child", "chill", "chunk", "civic", "claim", "clamp", "clash",
    "clasp", "clean", "clerk", "cliff", "climb", "cling", "clock", "clone", "cloth", "cloud", "coach", "cobra",
    "coil", "comic", "coral", "costs", "couch", "cover", "crack", "craft", "crane", "crash", "crazy", "creek",
    "crest", "crisp", "cross", "crowd", "crush", "curve", "cycle", "daily", "dance", "dealt", "decay", "decoy",
    "delta", "demon", "dense", "depth", "derby", "desk", "digit", "ditch", "dodge", "doing", "doubt", "dough",
    "draft", "drain", "drama", "drawn", "dream", "drift", "drink", "drive", "drone", "drops", "drown", "drums",
    "dryer", "dusty", "dwelt", "dying", "eagle", "early", "earth", "easel", "eaten", "edges", "edict", "eight",
    "elder", "elect", "elfin", "elite", "ember", "empty", "ended", "envoy", "equal", "error", "erupt", "essay",
    "ethic", "evade", "event", "every",
};

constexpr std::string_view kLower = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kSymbols = "!@#$%^&*()-_=+[]{}|;:,.<>?";
constexpr std::string_view kAmbiguous = "01IOl";
// entropy_bits counts on 26 symbols for its pool of 88.
static_assert(kSymbols.size() == 26);

class OsRandom final : public RandomSource {
 public:
  std::uint64_t next_u64() override {
    std::uint64_t v = 0;
    randombytes_buf(&v, sizeof v);
    return v;
  }
};

// Even without the ambiguous characters each class keeps members, so the pool is not empty and
// generate_chars can still satisfy its class check.
std::string pool_of(const PasswordOptions& o) {
  std::string pool;
  for (std::string_view part : {kLower, kUpper, kDigits}) pool.append(part);
  if (o.charset == Charset::Full) pool.append(kSymbols);
  if (o.exclude_ambiguous) std::erase_if(pool, [](char c) { return kAmbiguous.find(c) != std::string_view::npos; });
  return pool;
}

// Symbols are required just for the full set; the other sets cannot produce them.
bool has_every_class(const std::vector<std::uint8_t>& text, Charset charset) {
  auto any_of = [&](std::string_view cls) {
    for (std::uint8_t c : text)
      if (cls.find(static_cast<char>(c)) != std::string_view::npos) return true;
    return false;
  };
  return any_of(kLower) && any_of(kUpper) && any_of(kDigits) && (charset != Charset::Full || any_of(kSymbols));
}

}  // namespace

RandomSource& os_random() {
  // The static initialiser runs once, before any caller gets the source, so libsodium is ready at
  // the first draw.
  static OsRandom source = [] {
    if (sodium_init() < 0) std::abort();  // no random source: nothing may be generated
    return OsRandom{};
  }();
  return source;
}

// Multiplies a 64-bit draw by n and takes the upper half as index, redrawing when the lower half
// lies beyond the zone. A plain remainder would favour small indices.
std::size_t uniform_index(std::size_t n, RandomSource& random) {
  // Also guards the next lines: counting the leading zeros of 0 is undefined.
  if (n == 0) return 0;
  const auto n64 = static_cast<std::uint64_t>(n);
  // Shifts n until its top bit is set. For n = 62 the shift is 58, so 62/64 of all lower halves
  // are accepted, and each index is reached by exactly 2^58 draws; about one draw in 32 is
  // repeated.
  const std::uint64_t zone = (n64 << __builtin_clzll(n64)) - 1;
  for (;;) {
    const unsigned __int128 product = static_cast<unsigned __int128>(random.next_u64()) * n64;
    if (static_cast<std::uint64_t>(product) <= zone) return static_cast<std::size_t>(product >> 64);
  }
}

// Redraws the whole text instead of patching in a missing class, which would make some positions
// predictable.
platform::SecureBytes generate_chars(const PasswordOptions& options, RandomSource& random) {
  const std::string pool = pool_of(options);
  for (;;) {
    std::vector<std::uint8_t> text;
    text.reserve(options.length);
    for (std::size_t i = 0; i < options.length; ++i)
      text.push_back(static_cast<std::uint8_t>(pool[uniform_index(pool.size(), random)]));
    // Four classes do not fit into three characters, so without this exemption a short password
    // from the full set would loop forever. At length 4 the full set needs exactly one of each.
    if (options.length <= 3 || has_every_class(text, options.charset))
      return platform::SecureBytes::from_vec(std::move(text));
    platform::secure_wipe(text.data(), text.size());
  }
}

platform::SecureBytes generate(const PasswordOptions& options, RandomSource& random) {
  // For passphrases exclude_ambiguous has no effect.
  if (options.charset != Charset::Passphrase) return generate_chars(options, random);
  std::vector<std::size_t> picks;
  picks.reserve(options.length);
  std::size_t size = 0;
  for (std::size_t i = 0; i < options.length; ++i) {
    picks.push_back(uniform_index(kWords.size(), random));
    // Separators stand between words, so the first adds none: acid, acorn and acre with a one-byte
    // separator need 4 + 5 + 4 + 2 = 15 bytes.
    size += kWords[picks.back()].size() + (i ? options.separator.size() : 0);
  }
  std::vector<std::uint8_t> text;
  text.reserve(size);  // one buffer: no partial copy is left behind
  for (std::size_t i = 0; i < picks.size(); ++i) {
    if (i) text.insert(text.end(), options.separator.begin(), options.separator.end());
    text.insert(text.end(), kWords[picks[i]].begin(), kWords[picks[i]].end());
  }
  // The indices reveal the passphrase as surely as the text does.
  platform::secure_wipe(picks.data(), picks.size() * sizeof(std::size_t));
  return platform::SecureBytes::from_vec(std::move(text));
}

double entropy_bits(const PasswordOptions& options) {
  double pool = 199;
  if (options.charset != Charset::Passphrase) {
    // 62 is 26 + 26 + 10, and the symbols bring it to 88. The five ambiguous characters are all
    // letters or digits, so the deduction is the same for both sets.
    pool = options.charset == Charset::Full ? 88 : 62;
    if (options.exclude_ambiguous) pool -= 5;
  }
  // Bits per pick times picks: 20 characters from 88 give about 129 bits, six words from 199 about
  // 46.
  return static_cast<double>(options.length) * std::log2(pool);
}

// An index past the end gives an empty view, which lets a caller walk the list without knowing its
// size.
std::string_view passphrase_word(std::size_t index) { return index < kWords.size() ? kWords[index] : ""; }

}  // namespace vault_core::crypto::pwgen
