/*
 * Seals and opens byte strings with libsodium's XChaCha20-Poly1305, keeping nonce, ciphertext and
 * tag in one buffer. encrypt draws the nonce into the front of its output and seals behind it; the
 * decrypt functions read it back from there, so callers store nothing but the box. Associated data
 * is authenticated but not included, so opening needs the same bytes again. The two ways of
 * opening differ in where the plaintext goes: a new secure buffer or the caller's reusable
 * scratch.
 */
#include "core/crypto/cipher.hpp"

#include <sodium.h>

#include <cstdlib>

namespace vault_core::crypto::cipher {
namespace {

// The box layout is built from the header's constants while libsodium uses its own, so a mismatch
// must stop the build.
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kNonceBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kTagBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == 32);

void ensure_sodium() {
  // sodium_init returns 1 when the library is already initialised, so just negative values are
  // failures. The static runs it once, even with concurrent first calls.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

VaultError seal_error() { return VaultError::encryption("xchacha20: aead::Error"); }

}  // namespace

Result<std::vector<std::uint8_t>> encrypt(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> plaintext,
                                          std::span<const std::uint8_t> associated_data) {
  ensure_sodium();
  // libsodium aborts the process past its limit; report it as a sealing failure instead.
  if (plaintext.size() > crypto_aead_xchacha20poly1305_ietf_messagebytes_max()) return seal_error();
  const platform::Key32 k(key);  // wiped when it goes out of scope
  // 100 bytes of plaintext make a box of 140; an empty plaintext still makes one of 40.
  std::vector<std::uint8_t> out(plaintext.size() + kOverheadBytes);
  // Must come before the encryption call, which reads the nonce from this place.
  randombytes_buf(out.data(), kNonceBytes);
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kNonceBytes, &written, plaintext.data(),
                                                 plaintext.size(), associated_data.data(), associated_data.size(),
                                                 nullptr, out.data(), k.data()) != 0 ||
      written != plaintext.size() + kTagBytes) {
    return seal_error();
  }
  return out;
}

Result<platform::SecureBytes> decrypt(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> sealed,
                                      std::span<const std::uint8_t> associated_data) {
  // Comes before the subtraction below, which would wrap around for a short box. Exactly 40 bytes
  // pass: that is a sealed empty message.
  if (sealed.size() < kOverheadBytes) return VaultError::invalid_password();
  ensure_sodium();
  const platform::Key32 k(key);
  std::vector<std::uint8_t> plain(sealed.size() - kOverheadBytes);
  unsigned long long written = 0;
  // On a tag mismatch libsodium zeroes the output before returning.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &written, nullptr, sealed.data() + kNonceBytes,
                                                 sealed.size() - kNonceBytes, associated_data.data(),
                                                 associated_data.size(), sealed.data(), k.data()) != 0) {
    platform::secure_wipe(plain.data(), plain.size());
    return VaultError::invalid_password();
  }
  return platform::SecureBytes::from_vec(std::move(plain));
}

Status decrypt_into(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> sealed,
                    std::span<const std::uint8_t> associated_data, platform::SecureScratch& out) {
  if (sealed.size() < kOverheadBytes) {
    // Clearing here as well keeps the plaintext of an earlier box from being taken for the result
    // of this call.
    out.clear();
    return VaultError::invalid_password();
  }
  ensure_sodium();
  const platform::Key32 k(key);
  // Decrypts directly into the caller's scratch, so each call reuses that object instead of
  // building a new vector.
  const std::span<std::uint8_t> plain = out.take(sealed.size() - kOverheadBytes);
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &written, nullptr, sealed.data() + kNonceBytes,
                                                 sealed.size() - kNonceBytes, associated_data.data(),
                                                 associated_data.size(), sealed.data(), k.data()) != 0) {
    out.clear();
    return VaultError::invalid_password();
  }
  return {};
}

}  // namespace vault_core::crypto::cipher
