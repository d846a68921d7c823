/*
 * Derives a 32-byte key from a password and a salt with Argon2id. The costs are range-checked
 * first, so refused ones never reach the hash call, and a failure of that call is turned into text
 * and returned the same way.
 */
#include "core/crypto/kdf.hpp"

#include <argon2.h>

#include <string>

namespace vault_core::crypto::kdf {
namespace {

static_assert(ARGON2_VERSION_NUMBER == 0x13, "argon2id_hash_raw must hash with version 0x13");

VaultError params_error(const char* reason) { return VaultError::encryption(std::string("argon2 params: ") + reason); }

std::string hash_failure_text(int code) {
  switch (code) {
    case ARGON2_PWD_TOO_LONG: return "password is too long";
    default: return argon2_error_message(code);
  }
}

}  // namespace

Result<platform::Key32> derive_master_key(std::span<const std::uint8_t> password,
                                          std::span<const std::uint8_t, 32> salt, const KdfParams& params) {
  // Widened to 64 bits so that 8 * p cannot wrap: p = 536870912 gives 4294967296, which would be 0
  // in 32 bits.
  const std::uint64_t m = params.m_cost, t = params.t_cost, p = params.p_cost;
  // Two lanes need m of at least 16. A p of 0 can pass here and is caught two checks on.
  if (m < 8 || m < 8 * p) return params_error("memory cost is too small");
  if (t == 0) return params_error("time cost is too small");
  if (p == 0) return params_error("not enough threads");
  if (p > 16'777'215) return params_error("too many threads");
  if (m > kMaxMemoryCostKiB) return params_error("memory cost is too large");
  if (t > kMaxTimeCost) return params_error("time cost is too large");
  if (p > kMaxParallelism) return params_error("too many threads");

  platform::Key32 out;
  const int rc = argon2id_hash_raw(params.t_cost, params.m_cost, params.p_cost, password.data(), password.size(),
                                   salt.data(), salt.size(), out.data(), out.size());
  if (rc != ARGON2_OK) {
    // Whatever the hash call left in the key buffer is overwritten before the error is returned.
    platform::secure_wipe(out.data(), out.size());
    return VaultError::encryption("argon2 hash: " + hash_failure_text(rc));
  }
  return out;
}

}  // namespace vault_core::crypto::kdf
