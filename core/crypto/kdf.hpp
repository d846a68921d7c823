#pragma once
// The master key (or a backup key) from a password with Argon2id.
#include <cstdint>
#include <span>

#include "core/crypto/kdf_params.hpp"
#include "core/error.hpp"
#include "core/platform.hpp"

namespace vault_core::crypto::kdf {

// Upper bounds, checked before any memory is taken: a header or backup file from outside must
// not be able to make the process allocate or spin without limit.
inline constexpr std::uint32_t kMaxMemoryCostKiB = 4'194'304;  // 4 GiB
inline constexpr std::uint32_t kMaxTimeCost = 64;
inline constexpr std::uint32_t kMaxParallelism = 16;

// Argon2id v0x13, 32-byte output. Bad parameters and hash failures: Encryption.
Result<platform::Key32> derive_master_key(std::span<const std::uint8_t> password,
                                          std::span<const std::uint8_t, 32> salt, const KdfParams& params);

}  // namespace vault_core::crypto::kdf
