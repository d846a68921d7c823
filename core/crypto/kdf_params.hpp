#pragma once
// Argon2id cost parameters and their CBOR form (embedded in the header and backup files).
#include <cstdint>
#include <span>
#include <string>
#include <vector>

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

}  // namespace vault_core::crypto
