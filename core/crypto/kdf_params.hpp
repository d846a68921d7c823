#pragma once
// Argon2id cost parameters and their CBOR form (embedded in the header and backup files).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/decoded.hpp"
#include "core/error.hpp"

namespace vault_core::codec {
class CborWriter;
class CborReader;
}  // namespace vault_core::codec

namespace vault_core::crypto {

struct KdfParams {
  std::uint32_t m_cost = 262'144;  // KiB
  std::uint32_t t_cost = 4;
  std::uint32_t p_cost = 2;

  static KdfParams defaults() { return {}; }
  bool operator==(const KdfParams&) const = default;
};

// The most Argon2id work a file made elsewhere (a backup, a vault header) may ask for before any
// password is tried: four times the costs this program writes itself (defaults()) in memory, in
// passes, in lanes and in memory over all passes, so that a crafted file cannot make it take
// gigabytes or minutes.
inline constexpr std::uint32_t kMaxFileMemoryCostKiB = 4 * KdfParams{}.m_cost;  // 1 GiB
inline constexpr std::uint32_t kMaxFileTimeCost = 4 * KdfParams{}.t_cost;
inline constexpr std::uint32_t kMaxFileParallelism = 4 * KdfParams{}.p_cost;
inline constexpr std::uint64_t kMaxFileWorkKiB = 4 * std::uint64_t{KdfParams{}.m_cost} * KdfParams{}.t_cost;
static_assert(kMaxFileMemoryCostKiB == 1'048'576 && kMaxFileTimeCost == 16 && kMaxFileParallelism == 8 &&
              kMaxFileWorkKiB == 4'194'304);

// Encryption "argon2 params: {source} asks for m_cost {}, t_cost {}, p_cost {}; this program
// accepts at most m_cost 1048576 (KiB), t_cost 16, p_cost 8 and m_cost times t_cost 4194304"
// when any limit above is passed. Checks only; derive_master_key keeps its own rules.
Status check_file_kdf_params(const KdfParams& p, std::string_view source);

// A map of 3 entries, "m_cost", "t_cost", "p_cost" in that order, each an unsigned integer.
void write_kdf_params(codec::CborWriter& w, const KdfParams& p);
std::vector<std::uint8_t> encode_kdf_params(const KdfParams& p);

// Reads the map that comes next: keys in any order (text or byte strings), unknown keys skipped,
// each value an unsigned integer (or positive bignum) that fits 32 bits. The costs are not
// checked for sanity here; derive_master_key does that.
codec::Decoded<KdfParams> read_kdf_params(codec::CborReader& r);
// The same over a whole buffer; bytes after the map are ignored.
codec::Decoded<KdfParams> decode_kdf_params(std::span<const std::uint8_t> bytes);

}  // namespace vault_core::crypto
