/*
 * Hashes input as a tree of 1024-byte chunks, each a chain of 64-byte blocks, with one compression
 * function for blocks and parent nodes. Hasher::update fills the current chunk, and a finished
 * chunk's chaining value goes onto a stack where subtrees of equal size merge. finalize folds the
 * open chunk with that stack on copies, then marks the last node as root and expands it to the
 * requested length. Keyed hashing and derivation differ from plain hashing just in the starting
 * key words and flags. The public-data functions bypass this state for single-chunk inputs and,
 * for many 64-byte messages, run eight compressions in parallel lanes.
 */
#include "core/crypto/blake3.hpp"
#include "core/codec/text.hpp"

#include <algorithm>
#include <cstring>

namespace vault_core::crypto::blake3 {

namespace {

using Words8 = std::array<std::uint32_t, 8>;
using Words16 = std::array<std::uint32_t, 16>;

// Serves twice: as the key words of unkeyed hashing, and, by its first four words, as a fixed part
// of every compression state.
constexpr Words8 kIv = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Word i of the next round's message is word kMsgPermutation[i] of this round's. The lane code
// derives its whole schedule from this table, so both paths follow a change here.
constexpr std::array<std::size_t, 16> kMsgPermutation = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

// Flags are ORed into the last state word so that equal bytes in different roles hash differently.
// A plain message of one block carries start, end and root together: 1 + 2 + 8 = 11.
constexpr std::uint32_t kChunkStart = 1u << 0;
constexpr std::uint32_t kChunkEnd = 1u << 1;
constexpr std::uint32_t kParent = 1u << 2;
constexpr std::uint32_t kRoot = 1u << 3;
constexpr std::uint32_t kKeyedHash = 1u << 4;
constexpr std::uint32_t kDeriveKeyContext = 1u << 5;
constexpr std::uint32_t kDeriveKeyMaterial = 1u << 6;

// n must be 1 to 31: with 0 the left shift would be by 32, which is undefined.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Assembling by shifts makes the result independent of host byte order and pointer alignment:
// bytes 01 02 03 04 give 0x04030201. Each byte is widened first so that the shift by 24 cannot
// overflow a signed int.
std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

void store_le32(std::uint8_t* p, std::uint32_t w) {
  p[0] = static_cast<std::uint8_t>(w);
  p[1] = static_cast<std::uint8_t>(w >> 8);
  p[2] = static_cast<std::uint8_t>(w >> 16);
  p[3] = static_cast<std::uint8_t>(w >> 24);
}

// Reads exactly 64 bytes, so a shorter final block has to be zero-padded by the caller.
Words16 block_words(const std::uint8_t* block) {
  Words16 m;
  for (std::size_t i = 0; i < 16; ++i) m[i] = load_le32(block + 4 * i);
  return m;
}

// Additions wrap modulo 2^32 by design. Each statement uses the result of the one before it, so
// their order is part of the algorithm.
void g(Words16& v, std::size_t a, std::size_t b, std::size_t c, std::size_t d, std::uint32_t mx,
       std::uint32_t my) {
  v[a] = v[a] + v[b] + mx;
  v[d] = rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + my;
  v[d] = rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 7);
}

void round_fn(Words16& v, const Words16& m) {
  // The first four calls mix the columns of the 4 by 4 state.
  g(v, 0, 4, 8, 12, m[0], m[1]);
  g(v, 1, 5, 9, 13, m[2], m[3]);
  g(v, 2, 6, 10, 14, m[4], m[5]);
  g(v, 3, 7, 11, 15, m[6], m[7]);
  // These four mix the diagonals, so changes made within one column spread to the others.
  g(v, 0, 5, 10, 15, m[8], m[9]);
  g(v, 1, 6, 11, 12, m[10], m[11]);
  g(v, 2, 7, 8, 13, m[12], m[13]);
  g(v, 3, 4, 9, 14, m[14], m[15]);
}

// Full 16-word output; the first 8 words are the chaining value. Wipe clears the working
// copies of the message (public inputs skip it).
template <bool Wipe = true>
Words16 compress(const Words8& cv, const Words16& block, std::uint64_t counter, std::uint32_t block_len,
                 std::uint32_t flags) {
  Words16 v = {cv[0],  cv[1],  cv[2],  cv[3],
               cv[4],  cv[5],  cv[6],  cv[7],
               kIv[0], kIv[1], kIv[2], kIv[3],
               static_cast<std::uint32_t>(counter), static_cast<std::uint32_t>(counter >> 32), block_len, flags};
  Words16 m = block;
  for (int r = 0; r < 7; ++r) {
    round_fn(v, m);
    // Seven rounds need six permutations; the message is not used again after the last round.
    if (r == 6) break;
    Words16 permuted;
    // A second array is needed because permuting in place would read words already overwritten.
    for (std::size_t i = 0; i < 16; ++i) permuted[i] = m[kMsgPermutation[i]];
    m = permuted;
    if constexpr (Wipe) platform::secure_wipe(permuted.data(), sizeof permuted);
  }
  for (std::size_t i = 0; i < 8; ++i) {
    // This line must come first, as it needs v[i + 8] before the next one changes it. The upper
    // half matters just for root output, where all 64 bytes are used.
    v[i] ^= v[i + 8];
    v[i + 8] ^= cv[i];
  }
  if constexpr (Wipe) platform::secure_wipe(m.data(), sizeof m);
  return v;
}

Words8 first8(const Words16& w) {
  Words8 out;
  std::copy_n(w.begin(), 8, out.begin());
  return out;
}

// The inputs of one compression whose ROOT status is not yet known: the last block of a
// chunk, or a parent node.
struct Output {
  Words8 input_cv;
  Words16 block;
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  // The wipe covers temporaries too, so callers can chain calls on a returned node. A destructor
  // leaves the struct an aggregate, which keeps the brace initialisation below working.
  ~Output() {
    platform::secure_wipe(input_cv.data(), sizeof input_cv);
    platform::secure_wipe(block.data(), sizeof block);
  }

  // Compresses as an inner node, without the root flag, and keeps half of the result.
  Words8 chaining_value() const {
    Words16 w = compress(input_cv, block, counter, block_len, flags);
    Words8 cv = first8(w);
    platform::secure_wipe(w.data(), sizeof w);
    return cv;
  }

  // Repeats the root compression with counters 0, 1, 2, ... until `out` is full.
  void root_bytes(std::span<std::uint8_t> out) const {
    // Replaces the stored counter. A root is either chunk 0 or a parent, whose counter is 0 as
    // well, so the first output block agrees with the node's own counter. For 100 bytes the loop
    // runs twice and takes 64, then 36; for an empty span it does not run.
    std::uint64_t output_counter = 0;
    std::size_t pos = 0;
    std::array<std::uint8_t, kBlockLen> bytes;
    while (pos < out.size()) {
      Words16 w = compress(input_cv, block, output_counter, block_len, flags | kRoot);
      for (std::size_t i = 0; i < 16; ++i) store_le32(bytes.data() + 4 * i, w[i]);
      std::size_t take = std::min(kBlockLen, out.size() - pos);
      std::memcpy(out.data() + pos, bytes.data(), take);
      pos += take;
      ++output_counter;
      platform::secure_wipe(w.data(), sizeof w);
    }
    platform::secure_wipe(bytes.data(), sizeof bytes);
  }
};

Output parent_output(const Words8& left, const Words8& right, const Words8& key, std::uint32_t flags) {
  Words16 block;
  std::copy(left.begin(), left.end(), block.begin());
  std::copy(right.begin(), right.end(), block.begin() + 8);
  // The key stands where a chunk has its chaining value, the counter is 0 and the block is always
  // full: two values of 32 bytes, left child first.
  Output o{key, block, 0, static_cast<std::uint32_t>(kBlockLen), flags | kParent};
  platform::secure_wipe(block.data(), sizeof block);
  return o;
}

Words8 key_words(std::span<const std::uint8_t, kKeyLen> key) {
  Words8 k;
  for (std::size_t i = 0; i < 8; ++i) k[i] = load_le32(key.data() + 4 * i);
  return k;
}

}  // namespace

// The caller must not push the chunk past 1024 bytes; Hasher::update cuts its input accordingly.
// After 64 bytes the block is still only buffered, and the 65th byte triggers its compression.
void Hasher::ChunkState::update(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    // A full block is compressed only once more input arrives: until then it may be the last.
    if (block_len == kBlockLen) {
      Words16 m = block_words(block.data());
      // Just the first block of a chunk carries the start flag.
      Words16 w = compress(cv, m, chunk_counter, static_cast<std::uint32_t>(kBlockLen), flags | (blocks_compressed == 0 ? kChunkStart : 0u));
      cv = first8(w);
      platform::secure_wipe(m.data(), sizeof m);
      platform::secure_wipe(w.data(), sizeof w);
      // Reaches 15 at most, because the sixteenth block stays buffered until the chunk is closed.
      ++blocks_compressed;
      // Zeroing here provides the padding when the next block stays partial.
      block.fill(0);
      block_len = 0;
    }
    std::size_t take = std::min(kBlockLen - block_len, data.size());
    std::memcpy(block.data() + block_len, data.data(), take);
    block_len = static_cast<std::uint8_t>(block_len + take);
    data = data.subspan(take);
  }
}

Hasher::Hasher() : Hasher(kIv, 0) {}

// The key words seed every chunk and every parent node, and the mode flags go into each
// compression.
Hasher::Hasher(const Words8& key, std::uint32_t flags) : key_(key), flags_(flags) { reset_chunk(0); }

Hasher Hasher::new_keyed(std::span<const std::uint8_t, kKeyLen> key) {
  Words8 k = key_words(key);
  Hasher h(k, kKeyedHash);
  platform::secure_wipe(k.data(), sizeof k);
  return h;
}

// Two stages: the context is hashed to 32 bytes under one flag, and those bytes key a second
// hasher under another. The returned hasher expects the key material as its input.
Hasher Hasher::new_derive_key(std::string_view context) {
  Hasher context_hasher(kIv, kDeriveKeyContext);
  context_hasher.update(codec::bytes_of(context));
  std::array<std::uint8_t, kKeyLen> context_key = context_hasher.finalize();
  return Hasher(key_words(context_key), kDeriveKeyMaterial);
}

Hasher::~Hasher() {
  platform::secure_wipe(key_.data(), sizeof key_);
  platform::secure_wipe(&chunk_, sizeof chunk_);
  platform::secure_wipe(cv_stack_.data(), sizeof cv_stack_);
}

void Hasher::reset_chunk(std::uint64_t counter) {
  // The wipe has to precede the assignments, which then set up a chunk that starts from the key
  // words. The counter ties the chunk to its position in the input.
  platform::secure_wipe(&chunk_, sizeof chunk_);
  chunk_ = ChunkState{};
  chunk_.cv = key_;
  chunk_.chunk_counter = counter;
  chunk_.flags = flags_;
}

// total_chunks includes the new chunk and must not be 0, or the loop would not end. Afterwards the
// stack holds one entry per 1-bit of the count: at 3 chunks (binary 11) there are two, and the
// fourth (binary 100) merges twice and leaves one.
void Hasher::add_chunk_chaining_value(Words8 cv, std::uint64_t total_chunks) {
  // Each trailing 0-bit of the new chunk count closes one subtree: merge it with its left
  // sibling on top of the stack.
  while ((total_chunks & 1) == 0) {
    --cv_stack_len_;
    cv = parent_output(cv_stack_[cv_stack_len_], cv, key_, flags_).chaining_value();
    total_chunks >>= 1;
  }
  cv_stack_[cv_stack_len_++] = cv;
  platform::secure_wipe(cv.data(), sizeof cv);
}

Hasher& Hasher::update(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    // Likewise a full chunk joins the tree only once the next one has a byte.
    if (chunk_.len() == kChunkLen) {
      Words16 m = block_words(chunk_.block.data());
      // No start flag is needed here: a full chunk has already compressed 15 blocks. finalize has
      // to test for it, since its chunk may consist of a single block.
      Output last{chunk_.cv, m, chunk_.chunk_counter, chunk_.block_len, chunk_.flags | kChunkEnd};
      platform::secure_wipe(m.data(), sizeof m);
      std::uint64_t total_chunks = chunk_.chunk_counter + 1;
      add_chunk_chaining_value(last.chaining_value(), total_chunks);
      reset_chunk(total_chunks);
    }
    // Stops at the chunk boundary so that the check above sees a length of exactly 1024.
    std::size_t take = std::min(kChunkLen - chunk_.len(), data.size());
    chunk_.update(data.first(take));
    data = data.subspan(take);
  }
  return *this;
}

void Hasher::finalize(std::span<std::uint8_t> out) const {
  // The current chunk (possibly partial or empty) merged with every stacked subtree, right
  // to left; whichever node comes last is the root.
  std::uint32_t chunk_flags = chunk_.flags | kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0u);
  Words16 m = block_words(chunk_.block.data());
  Output node{chunk_.cv, m, chunk_.chunk_counter, chunk_.block_len, chunk_flags};
  platform::secure_wipe(m.data(), sizeof m);
  // With three full chunks the stack holds one entry, the parent of the first two, and the third
  // chunk becomes its right sibling. With up to 1024 bytes the stack is empty and the chunk itself
  // is the root.
  for (std::size_t i = cv_stack_len_; i > 0; --i) {
    Words8 right = node.chaining_value();
    // The right child's value must be taken before this assignment replaces the node it comes
    // from.
    node = parent_output(cv_stack_[i - 1], right, key_, flags_);
    platform::secure_wipe(right.data(), sizeof right);
  }
  node.root_bytes(out);
}

std::array<std::uint8_t, kOutLen> Hasher::finalize() const {
  std::array<std::uint8_t, kOutLen> out;
  finalize(std::span<std::uint8_t>(out));
  return out;
}

std::vector<std::uint8_t> Hasher::finalize(std::size_t out_len) const {
  std::vector<std::uint8_t> out(out_len);
  finalize(std::span<std::uint8_t>(out));
  return out;
}

std::array<std::uint8_t, kOutLen> hash(std::span<const std::uint8_t> data) {
  return Hasher().update(data).finalize();
}

// Longer input needs the tree and goes through hash(), which does wipe.
std::array<std::uint8_t, kOutLen> hash_public(std::span<const std::uint8_t> data) {
  if (data.size() > kChunkLen) return hash(data);
  // One chunk: its blocks chain, the last (possibly partial or empty) one is the root.
  Words8 cv = kIv;
  std::uint32_t start = kChunkStart;
  // Strictly greater keeps the final block back for the end and root flags: 64 bytes skip the
  // loop, 128 bytes pass through it once.
  while (data.size() > kBlockLen) {
    cv = first8(compress<false>(cv, block_words(data.data()), 0, kBlockLen, start));
    start = 0;
    data = data.subspan(kBlockLen);
  }
  std::array<std::uint8_t, kBlockLen> last{};
  if (!data.empty()) std::memcpy(last.data(), data.data(), data.size());  // an empty span may hold no pointer
  // The real length goes in, not 64, so a short block differs from the same bytes followed by
  // explicit zeros.
  const Words16 w = compress<false>(cv, block_words(last.data()), 0, static_cast<std::uint32_t>(data.size()),
                                    start | kChunkEnd | kRoot);
  std::array<std::uint8_t, kOutLen> out;
  for (std::size_t i = 0; i < 8; ++i) store_le32(out.data() + 4 * i, w[i]);
  return out;
}

namespace {

// Eight one-block messages at once, one per lane: the message schedule of the seven rounds is
// the permutation applied 0 to 6 times.
using Lanes = std::uint32_t __attribute__((vector_size(32)));

// Lets each round pick message words by index instead of moving vectors. Row 1 is the permutation
// itself; row 2 begins with s[1][2] = 3.
constexpr std::array<std::array<std::uint8_t, 16>, 7> kSchedule = [] {
  std::array<std::array<std::uint8_t, 16>, 7> s{};
  for (std::uint8_t i = 0; i < 16; ++i) s[0][i] = i;
  for (std::size_t r = 1; r < 7; ++r)
    for (std::size_t i = 0; i < 16; ++i) s[r][i] = s[r - 1][kMsgPermutation[i]];
  return s;
}();

// Macros, not functions: a 32-byte vector passed by value changes the ABI between the clones.
#define QB_ROTR_LANES(x, n) (((x) >> (n)) | ((x) << (32 - (n))))
// Works on the array v of the enclosing function. The index arguments are evaluated several times,
// so they must be free of side effects.
#define QB_G_LANES(a, b, c, d, mx, my)         \
  do {                                         \
    v[a] = v[a] + v[b] + (mx);                 \
    v[d] = QB_ROTR_LANES(v[d] ^ v[a], 16);     \
    v[c] = v[c] + v[d];                        \
    v[b] = QB_ROTR_LANES(v[b] ^ v[c], 12);     \
    v[a] = v[a] + v[b] + (my);                 \
    v[d] = QB_ROTR_LANES(v[d] ^ v[a], 8);      \
    v[c] = v[c] + v[d];                        \
    v[b] = QB_ROTR_LANES(v[b] ^ v[c], 7);      \
  } while (0)

// Reads 512 bytes and writes 256. Forced inlining compiles the body once inside each wrapper, with
// that wrapper's instruction set.
__attribute__((always_inline)) inline void hash_64_x8_body(const std::uint8_t* in, std::uint8_t* out) {
  Lanes m[16];
  // Transposes the input: m[w] gathers word w of all eight messages, so message 3 is read from
  // byte 192 on.
  for (int w = 0; w < 16; ++w)
    for (int lane = 0; lane < 8; ++lane) m[w][lane] = load_le32(in + 64 * lane + 4 * w);
  Lanes v[16];
  // Adding a scalar to a zero vector copies it into every lane.
  for (int i = 0; i < 8; ++i) v[i] = Lanes{} + kIv[i];
  for (int i = 0; i < 4; ++i) v[8 + i] = Lanes{} + kIv[i];
  // Both counter halves are 0, as each message is the first chunk of its own hash.
  v[12] = Lanes{};
  v[13] = Lanes{};
  v[14] = Lanes{} + static_cast<std::uint32_t>(kBlockLen);
  v[15] = Lanes{} + (kChunkStart | kChunkEnd | kRoot);
  for (const auto& s : kSchedule) {
    QB_G_LANES(0, 4, 8, 12, m[s[0]], m[s[1]]);
    QB_G_LANES(1, 5, 9, 13, m[s[2]], m[s[3]]);
    QB_G_LANES(2, 6, 10, 14, m[s[4]], m[s[5]]);
    QB_G_LANES(3, 7, 11, 15, m[s[6]], m[s[7]]);
    QB_G_LANES(0, 5, 10, 15, m[s[8]], m[s[9]]);
    QB_G_LANES(1, 6, 11, 12, m[s[10]], m[s[11]]);
    QB_G_LANES(2, 7, 8, 13, m[s[12]], m[s[13]]);
    QB_G_LANES(3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  // A 32-byte digest needs just the lower half of the output, so the upper half is not computed.
  // Lane 3 writes from byte 96 on.
  for (int w = 0; w < 8; ++w) {
    const Lanes h = v[w] ^ v[w + 8];
    for (int lane = 0; lane < 8; ++lane) store_le32(out + 32 * lane + 4 * w, h[lane]);
  }
}
#undef QB_G_LANES
#undef QB_ROTR_LANES

// Chosen at the first call, not by an ifunc: a resolver runs before the sanitizers' runtimes
// are up, and ThreadSanitizer's crashes in it.
__attribute__((target("avx2"))) void hash_64_x8_avx2(const std::uint8_t* in, std::uint8_t* out) {
  hash_64_x8_body(in, out);
}
void hash_64_x8_default(const std::uint8_t* in, std::uint8_t* out) { hash_64_x8_body(in, out); }

// The processor is tested once and the answer kept; both variants produce the same bytes.
void hash_64_x8(const std::uint8_t* in, std::uint8_t* out) {
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  if (avx2)
    hash_64_x8_avx2(in, out);
  else
    hash_64_x8_default(in, out);
}

}  // namespace

void hash_public_64_many(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  // Incomplete pieces are ignored: 1000 input bytes and enough room give 15 digests, eight from
  // the lanes and seven from the loop below.
  const std::size_t n = std::min(in.size() / kBlockLen, out.size() / kOutLen);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) hash_64_x8(in.data() + kBlockLen * i, out.data() + kOutLen * i);
  for (; i < n; ++i) {
    const auto h = hash_public(in.subspan(kBlockLen * i, kBlockLen));
    std::memcpy(out.data() + kOutLen * i, h.data(), kOutLen);
  }
}

std::array<std::uint8_t, kOutLen> keyed_hash(std::span<const std::uint8_t, kKeyLen> key,
                                             std::span<const std::uint8_t> data) {
  return Hasher::new_keyed(key).update(data).finalize();
}

// The result is written straight into the key object, with no intermediate array.
platform::Key32 derive_key(std::string_view context, std::span<const std::uint8_t> key_material) {
  platform::Key32 key;
  Hasher::new_derive_key(context).update(key_material).finalize(key.mut_bytes());
  return key;
}

// For one context and key material, outputs of different lengths share their leading bytes;
// independent keys need different contexts.
void derive_key(std::string_view context, std::span<const std::uint8_t> key_material, std::span<std::uint8_t> out) {
  Hasher::new_derive_key(context).update(key_material).finalize(out);
}

}  // namespace vault_core::crypto::blake3
