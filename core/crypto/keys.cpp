#include "core/crypto/keys.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vault_core::crypto::keys {
namespace {

void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

static_assert(crypto_sign_SEEDBYTES == 32 && crypto_sign_PUBLICKEYBYTES == 32 && crypto_sign_BYTES == 64);
static_assert(crypto_sign_SECRETKEYBYTES == 64);
static_assert(crypto_scalarmult_BYTES == 32 && crypto_scalarmult_SCALARBYTES == 32);

}  // namespace

std::array<std::uint8_t, 32> generate_salt() {
  ensure_sodium();
  std::array<std::uint8_t, 32> salt;
  randombytes_buf(salt.data(), salt.size());
  return salt;
}

platform::Key32 generate_random_key() {
  ensure_sodium();
  platform::Key32 k;
  randombytes_buf(k.data(), k.size());
  return k;
}

SigningKeyPair SigningKeyPair::generate() {
  platform::Key32 seed = generate_random_key();
  return from_seed(seed.bytes());
}

SigningKeyPair SigningKeyPair::from_seed(std::span<const std::uint8_t, 32> seed) {
  ensure_sodium();
  SigningKeyPair kp;
  crypto_sign_seed_keypair(kp.public_key_.data(), kp.secret_.data(), seed.data());
  return kp;
}

std::array<std::uint8_t, 64> SigningKeyPair::sign(std::span<const std::uint8_t> message) const {
  std::array<std::uint8_t, 64> sig;
  if (crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data()) != 0) {
    std::fputs("signature operation failed\n", stderr);
    std::abort();
  }
  return sig;
}

platform::Key32 SigningKeyPair::seed() const {
  return platform::Key32(std::span<const std::uint8_t, 32>(secret_.data(), 32));
}

// OpenSSL's Ed25519 verification is the plain cofactorless check: it decodes the key, refuses a
// non-canonical S, and accepts small-order keys and R values. libsodium's verifier refuses the
// latter, which would turn valid signatures from other implementations into failures.
Status verify_signature_openssl(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                                std::span<const std::uint8_t, 64> signature) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size());
  if (!pkey) return VaultError::invalid_signature();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  if (!ok) return VaultError::invalid_signature();
  return {};
}

// libsodium accepts a subset of what OpenSSL accepts (the same cofactorless equation, with
// small-order and non-canonical points refused) and is several times faster, so it answers the
// common case and OpenSSL only the signatures it refuses.
Status verify_signature(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                        std::span<const std::uint8_t, 64> signature) {
  ensure_sodium();
  if (crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0) return {};
  return verify_signature_openssl(public_key, message, signature);
}

std::pair<platform::Key32, std::array<std::uint8_t, 32>> generate_x25519_identity_keypair() {
  platform::Key32 secret = generate_random_key();
  std::array<std::uint8_t, 32> pub;
  if (crypto_scalarmult_base(pub.data(), secret.data()) != 0) std::abort();
  return {secret, pub};
}

}  // namespace vault_core::crypto::keys
