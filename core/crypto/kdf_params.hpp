#pragma once
// Argon2id cost parameters and their CBOR form (embedded in the header and backup files).
#include <cstdint>
#include <span>
#include <string>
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
