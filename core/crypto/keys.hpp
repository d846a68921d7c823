#pragma once
// Random salts and keys, the device's Ed25519 signing pair and its X25519 exchange pair.
#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include "core/error.hpp"
#include "core/platform.hpp"

namespace vault_core::crypto::keys {

// 32 bytes from the operating system's random source.
std::array<std::uint8_t, 32> generate_salt();
platform::Key32 generate_random_key();

// Ed25519 (RFC 8032). The seed is the secret; the public key is derived from it.
class SigningKeyPair {
 public:
  static SigningKeyPair generate();
  static SigningKeyPair from_seed(std::span<const std::uint8_t, 32> seed);

  // Deterministic 64-byte signature. Cannot fail; a failing primitive ends the process.
  std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const;
  const std::array<std::uint8_t, 32>& public_key() const { return public_key_; }
  platform::Key32 seed() const;

 private:
  SigningKeyPair() = default;
  platform::SecretArray<64> secret_;  // seed followed by the public key
  std::array<std::uint8_t, 32> public_key_{};
};

// Cofactorless RFC 8032 check; small-order keys are not refused. Any failure: InvalidSignature.
Status verify_signature(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                        std::span<const std::uint8_t, 64> signature);
// The same check by OpenSSL alone; verify_signature must accept exactly what this accepts.
Status verify_signature_openssl(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                        std::span<const std::uint8_t, 64> signature);

// X25519 (RFC 7748): (secret, public key). The secret is clamped when used.
std::pair<platform::Key32, std::array<std::uint8_t, 32>> generate_x25519_identity_keypair();

}  // namespace vault_core::crypto::keys
