#pragma once
// The one sealing format: nonce (24) || XChaCha20 ciphertext || Poly1305 tag (16).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/platform.hpp"

namespace vault_core::crypto::cipher {

inline constexpr std::size_t kNonceBytes = 24;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kOverheadBytes = kNonceBytes + kTagBytes;

// A fresh random nonce per call. Failure: Encryption "xchacha20: aead::Error".
Result<std::vector<std::uint8_t>> encrypt(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> plaintext,
                                          std::span<const std::uint8_t> associated_data);
// Every failure (short box, wrong key, altered bytes, other associated data): InvalidPassword.
Result<platform::SecureBytes> decrypt(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> sealed,
                                      std::span<const std::uint8_t> associated_data);
// As decrypt, into `out` (for passes that open many boxes); on failure `out` holds nothing.
Status decrypt_into(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> sealed,
                    std::span<const std::uint8_t> associated_data, platform::SecureScratch& out);

inline Result<std::vector<std::uint8_t>> encrypt(const platform::Key32& key, std::span<const std::uint8_t> plaintext,
                                                 std::span<const std::uint8_t> associated_data) {
  return encrypt(key.bytes(), plaintext, associated_data);
}
inline Result<platform::SecureBytes> decrypt(const platform::Key32& key, std::span<const std::uint8_t> sealed,
                                             std::span<const std::uint8_t> associated_data) {
  return decrypt(key.bytes(), sealed, associated_data);
}
inline Status decrypt_into(const platform::Key32& key, std::span<const std::uint8_t> sealed,
                           std::span<const std::uint8_t> associated_data, platform::SecureScratch& out) {
  return decrypt_into(key.bytes(), sealed, associated_data, out);
}

}  // namespace vault_core::crypto::cipher
