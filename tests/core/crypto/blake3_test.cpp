/*
 * Runs the BLAKE3 functions against the published vectors in the three modes: plain, keyed and key
 * derivation. vectors() loads the JSON file once, input_of rebuilds each input from its length,
 * and hasher_for and expected_for pair a mode with its hasher and its expected hex. The tests then
 * take the same inputs through the one-shot helpers, through one update, through many small
 * updates, and through a hasher that is finalized and copied halfway. Expected values are longer
 * than the default digest, and shorter outputs are compared with their prefixes.
 */
#include "core/crypto/blake3.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/codec/hex.hpp"

namespace vault_core::crypto::blake3 {
namespace {

using codec::hex_lower;

// The published BLAKE3 vectors, read from the shared reference directory.
struct Vectors {
  // Used as raw characters, not as hex: key_of views these bytes directly as the key.
  std::string key;
  std::string context;
  struct Case {
    std::size_t input_len;
    std::string hash, keyed_hash, derive_key;  // hex, extended length
  };
  std::vector<Case> cases;
};

// The static is filled on the first call and shared by the tests after it. EXPECT is used because
// ASSERT cannot return from a function that yields a value. If the file cannot be opened, cases
// stays empty and loops over it check nothing, which is why VectorsFile demands at least one case.
const Vectors& vectors() {
  static const Vectors v = [] {
    std::ifstream in(std::string(QB_REF_DIR) + "/blake3/test_vectors.json");
    EXPECT_TRUE(in.good()) << "cannot open " << QB_REF_DIR << "/blake3/test_vectors.json";
    Vectors out;
    if (!in.good()) return out;
    auto j = nlohmann::json::parse(in);
    out.key = j.at("key").get<std::string>();
    out.context = j.at("context_string").get<std::string>();
    for (const auto& c : j.at("cases")) {
      out.cases.push_back({c.at("input_len").get<std::size_t>(), c.at("hash").get<std::string>(),
                           c.at("keyed_hash").get<std::string>(), c.at("derive_key").get<std::string>()});
    }
    return out;
  }();
  return v;
}

std::vector<std::uint8_t> input_of(std::size_t len) {
  std::vector<std::uint8_t> in(len);
  // The vectors define their input as this repeating count. As 251 does not divide the block or
  // chunk size, successive chunks differ: byte 1024 is 1024 - 4 * 251 = 20, not 0.
  for (std::size_t i = 0; i < len; ++i) in[i] = static_cast<std::uint8_t>(i % 251);
  return in;
}

// The span points into v.key and owns nothing, so v must outlive it. The static from vectors()
// does.
std::span<const std::uint8_t, kKeyLen> key_of(const Vectors& v) {
  EXPECT_EQ(v.key.size(), kKeyLen);
  return std::span<const std::uint8_t, kKeyLen>(reinterpret_cast<const std::uint8_t*>(v.key.data()), kKeyLen);
}

enum class Mode { Hash, Keyed, Derive };

Hasher hasher_for(Mode mode, const Vectors& v) {
  switch (mode) {
    case Mode::Keyed:
      return Hasher::new_keyed(key_of(v));
    case Mode::Derive:
      return Hasher::new_derive_key(v.context);
    case Mode::Hash:
      break;
  }
  return Hasher();
}

const std::string& expected_for(Mode mode, const Vectors::Case& c) {
  return mode == Mode::Hash ? c.hash : mode == Mode::Keyed ? c.keyed_hash : c.derive_key;
}

const char* name_of(Mode mode) { return mode == Mode::Hash ? "hash" : mode == Mode::Keyed ? "keyed_hash" : "derive_key"; }

constexpr Mode kModes[] = {Mode::Hash, Mode::Keyed, Mode::Derive};

TEST(Blake3, VectorsFile) {
  const auto& v = vectors();
  ASSERT_FALSE(v.cases.empty());
}

TEST(Blake3, OneShotHelpersGiveTheDefaultLengthPrefix) {
  const auto& v = vectors();
  for (const auto& c : v.cases) {
    SCOPED_TRACE("input_len " + std::to_string(c.input_len));
    auto in = input_of(c.input_len);
    EXPECT_EQ(hex_lower(hash(in)), c.hash.substr(0, 2 * kOutLen));
    EXPECT_EQ(hex_lower(hash_public(in)), c.hash.substr(0, 2 * kOutLen));
    EXPECT_EQ(hex_lower(keyed_hash(key_of(v), in)), c.keyed_hash.substr(0, 2 * kOutLen));
    platform::Key32 dk = derive_key(v.context, in);
    EXPECT_EQ(hex_lower(dk.bytes()), c.derive_key.substr(0, 2 * kOutLen));
    // The span overload takes the output length from the buffer's size; two hex digits stand for
    // one byte.
    std::vector<std::uint8_t> dk_long(c.derive_key.size() / 2);
    derive_key(v.context, in, dk_long);
    EXPECT_EQ(hex_lower(dk_long), c.derive_key);
  }
}

// Many 64-byte pieces at once, eight to a pass with a remainder, give each piece's own digest.
TEST(Blake3, ManyPiecesOfSixtyFourBytesHashLikeEachAlone) {
  // Covers no piece, a remainder alone (1, 7), full passes (8, 16), and both together: 9 is one
  // pass and 1 left, 23 is two passes and 7 left.
  for (const std::size_t n : {0u, 1u, 7u, 8u, 9u, 16u, 23u}) {
    SCOPED_TRACE(n);
    std::vector<std::uint8_t> in(64 * n);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i * 131 + n);
    // One byte more than the digests need. Its 0xEE must survive, even for n = 0, where it is the
    // whole buffer.
    std::vector<std::uint8_t> out(32 * n + 1, 0xEE);
    hash_public_64_many(in, out);
    for (std::size_t k = 0; k < n; ++k) {
      const auto one = hash(std::span<const std::uint8_t>(in).subspan(64 * k, 64));
      EXPECT_TRUE(std::equal(one.begin(), one.end(), out.begin() + static_cast<std::ptrdiff_t>(32 * k))) << k;
    }
    EXPECT_EQ(out.back(), 0xEE);  // nothing past the last digest
  }
}

TEST(Blake3, ExtendedOutputMatchesEveryVector) {
  const auto& v = vectors();
  for (const auto& c : v.cases) {
    auto in = input_of(c.input_len);
    for (Mode mode : kModes) {
      SCOPED_TRACE(std::string(name_of(mode)) + " input_len " + std::to_string(c.input_len));
      const std::string& want = expected_for(mode, c);
      Hasher h = hasher_for(mode, v);
      h.update(in);
      EXPECT_EQ(hex_lower(h.finalize(want.size() / 2)), want);
      EXPECT_EQ(hex_lower(h.finalize()), want.substr(0, 2 * kOutLen));
      // Lengths that stop inside an output block are prefixes too.
      for (std::size_t n : {0u, 1u, 63u, 65u, 127u}) {
        EXPECT_EQ(hex_lower(h.finalize(n)), want.substr(0, 2 * n)) << "out_len " << n;
      }
    }
  }
}

TEST(Blake3, InputInPiecesHashesLikeOneUpdate) {
  const auto& v = vectors();
  for (const auto& c : v.cases) {
    auto in = input_of(c.input_len);
    for (Mode mode : kModes) {
      const std::string& want = expected_for(mode, c);
      // The sizes sit on and beside the 64-byte block and the 1024-byte chunk, so pieces drift
      // across both boundaries. An input of length 0 skips the loop and gets just the empty
      // update.
      for (std::size_t piece : {1u, 63u, 64u, 65u, 1023u, 1024u, 1025u}) {
        SCOPED_TRACE(std::string(name_of(mode)) + " input_len " + std::to_string(c.input_len) + " pieces of " +
                     std::to_string(piece));
        Hasher h = hasher_for(mode, v);
        std::span<const std::uint8_t> rest(in);
        while (!rest.empty()) {
          std::size_t take = std::min(piece, rest.size());
          h.update(rest.first(take));
          rest = rest.subspan(take);
        }
        h.update({});  // an empty update changes nothing
        EXPECT_EQ(hex_lower(h.finalize(want.size() / 2)), want);
      }
    }
  }
}

TEST(Blake3, FinalizeLeavesTheStateForMoreInputAndCopiesFork) {
  const auto& v = vectors();
  // Finalizing at every chunk and block boundary must not disturb the stacked state.
  for (std::size_t split : {0u, 64u, 1024u, 2048u, 3072u, 4097u}) {
    SCOPED_TRACE("split " + std::to_string(split));
    // The chosen case must be at least 4097 bytes long, since first(split) may not reach past the
    // input.
    const auto& c = v.cases.back();
    auto in = input_of(c.input_len);
    Hasher h;
    h.update(std::span<const std::uint8_t>(in).first(split));
    // Copied before h goes on and checked after h has finished, so state shared between the two
    // would show in the fork's digest.
    Hasher fork = h;
    (void)h.finalize();
    h.update(std::span<const std::uint8_t>(in).subspan(split));
    EXPECT_EQ(hex_lower(h.finalize()), c.hash.substr(0, 2 * kOutLen));
    // The fork still holds only the first part.
    EXPECT_EQ(fork.finalize(), hash(std::span<const std::uint8_t>(in).first(split)));
  }
}

}  // namespace
}  // namespace vault_core::crypto::blake3
