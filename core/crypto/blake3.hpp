#pragma once
// BLAKE3: plain hash, keyed hash and key derivation, with output of any length.
// Portable scalar code, no threads; many 64-byte public inputs are hashed eight at a time in
// vector lanes (AVX2 where the processor has it).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/platform.hpp"

namespace vault_core::crypto::blake3 {

inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kOutLen = 32;
inline constexpr std::size_t kBlockLen = 64;
inline constexpr std::size_t kChunkLen = 1024;

// Incremental hasher. Copyable (a copy forks the state); wipes its state when released.
class Hasher {
 public:
  Hasher();  // plain hashing
  static Hasher new_keyed(std::span<const std::uint8_t, kKeyLen> key);
  static Hasher new_derive_key(std::string_view context);

  Hasher(const Hasher&) = default;
  Hasher& operator=(const Hasher&) = default;
  ~Hasher();

  Hasher& update(std::span<const std::uint8_t> data);

  // Fills all of `out`; shorter outputs are prefixes of longer ones.
  // Leaves the state as it was, so more input may follow.
  void finalize(std::span<std::uint8_t> out) const;
  std::array<std::uint8_t, kOutLen> finalize() const;
  std::vector<std::uint8_t> finalize(std::size_t out_len) const;

 private:
  using Words8 = std::array<std::uint32_t, 8>;

  struct ChunkState {
    Words8 cv{};
    std::uint64_t chunk_counter = 0;
    std::array<std::uint8_t, kBlockLen> block{};
    std::uint8_t block_len = 0;
    std::uint8_t blocks_compressed = 0;
    std::uint32_t flags = 0;

    std::size_t len() const { return kBlockLen * blocks_compressed + block_len; }
    void update(std::span<const std::uint8_t> data);
  };

  // 2^64 bytes of input is 2^54 chunks: one stacked subtree per bit.
  static constexpr std::size_t kMaxDepth = 54;

  Hasher(const Words8& key, std::uint32_t flags);
  void reset_chunk(std::uint64_t counter);
  void add_chunk_chaining_value(Words8 cv, std::uint64_t total_chunks);

  Words8 key_;
  std::uint32_t flags_;
  ChunkState chunk_;
  std::array<Words8, kMaxDepth> cv_stack_{};
  std::size_t cv_stack_len_ = 0;
};

std::array<std::uint8_t, kOutLen> hash(std::span<const std::uint8_t> data);
// The same digest as hash(), for data that is no secret (digests, sealed bytes): its working
// state is not wiped, which makes short inputs several times faster.
std::array<std::uint8_t, kOutLen> hash_public(std::span<const std::uint8_t> data);
// hash_public of each 64-byte piece of `in`, written one after another into `out` (as many as
// both hold), eight at a time where the processor has the lanes for it: for trees over digests.
void hash_public_64_many(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
std::array<std::uint8_t, kOutLen> keyed_hash(std::span<const std::uint8_t, kKeyLen> key,
                                             std::span<const std::uint8_t> data);
// The context is a fixed, program-wide label; the key material is the secret.
platform::Key32 derive_key(std::string_view context, std::span<const std::uint8_t> key_material);
// Any output length: fills all of `out`, which the caller keeps in secret storage.
void derive_key(std::string_view context, std::span<const std::uint8_t> key_material, std::span<std::uint8_t> out);

}  // namespace vault_core::crypto::blake3
