#pragma once
// Noise XX_25519_ChaChaPoly_SHA256 with the libp2p handshake payload: the identity key signs
// "noise-libp2p-static-key:" followed by the Noise static key. Pure state machines; the
// connection code moves their bytes (each message behind a 2-byte big-endian length).
// Namespace vault_core::net::noise.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/codec/decoded.hpp"
#include "core/crypto/keys.hpp"
#include "core/error.hpp"
#include "core/net/peer_id.hpp"
#include "core/platform.hpp"

namespace vault_core::net::noise {

inline constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
inline constexpr std::string_view kStaticKeyLabel = "noise-libp2p-static-key:";
static_assert(kProtocolName.size() == 32 && kStaticKeyLabel.size() == 24);
inline constexpr std::string_view kProtocolId = "/noise";
inline constexpr std::size_t kMaxMessage = 65535;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kMaxPlaintext = kMaxMessage - kTagSize;  // 65,519
inline constexpr std::uint64_t kNonceLimit = UINT64_MAX;                // reserved: never used

// ChaCha20-Poly1305 with a 64-bit counter nonce. Failures (io kind): "noise: nonce exhausted",
// "noise: decryption failed", "noise: message too large".
class CipherState {
 public:
  explicit CipherState(const platform::Key32& key);
  CipherState(CipherState&&) noexcept;
  CipherState& operator=(CipherState&&) noexcept;
  ~CipherState();

  // Appends ciphertext and tag of `plain` (at most kMaxPlaintext bytes) to `out`.
  Status encrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& out);
  // The same into the front of `out`, which holds at least plain.size() + kTagSize bytes.
  Status encrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plain, std::span<std::uint8_t> out);
  // Writes the plaintext of `cipher` into `out` (resized).
  Status decrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> cipher, std::vector<std::uint8_t>& out);
  // The same into the front of `out`, which holds at least cipher.size() - kTagSize bytes (may be
  // `cipher` itself: decryption in place).
  Status decrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> cipher, std::span<std::uint8_t> out);
  std::uint64_t nonce() const { return nonce_; }
  // Moves the counter (tests reach the nonce limit with it).
  void set_nonce(std::uint64_t n) { nonce_ = n; }

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
  std::uint64_t nonce_ = 0;
};

// The libp2p payload. Unknown fields are skipped; a field given twice keeps its last value.
struct HandshakePayload {
  std::vector<std::uint8_t> identity_key;
  std::vector<std::uint8_t> identity_sig;
};
std::vector<std::uint8_t> encode_payload(const HandshakePayload& p);
// Failures: "malformed handshake payload".
codec::Decoded<HandshakePayload> decode_payload(std::span<const std::uint8_t> bytes);
// The sender's peer id once its signature over the static key checks out; Ed25519 only.
// Failures: "bad identity key: {}", "bad identity signature".
codec::Decoded<PeerId> verify_payload(const HandshakePayload& p, std::span<const std::uint8_t, 32> remote_static);

// After the handshake: one cipher per direction.
struct TransportKeys {
  CipherState send;
  CipherState recv;
};

// The three XX messages. The initiator writes 1, reads 2, writes 3; the responder the mirror.
// A handshake that failed must be dropped. Failures are io-kind texts starting "noise: ".
class Handshake {
 public:
  // `expected`, when given, is the only identity the initiator accepts from the responder; the
  // check happens on message 2, before the initiator reveals anything of its own.
  static Handshake initiator(const crypto::keys::SigningKeyPair& identity, std::optional<PeerId> expected);
  static Handshake responder(const crypto::keys::SigningKeyPair& identity);
  Handshake(Handshake&&) noexcept;
  Handshake& operator=(Handshake&&) noexcept;
  ~Handshake();

  Result<std::vector<std::uint8_t>> write_message();
  Status read_message(std::span<const std::uint8_t> message);
  bool complete() const;
  // Valid once complete.
  const PeerId& remote_peer() const;
  TransportKeys split();

 private:
  struct State;
  explicit Handshake(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace vault_core::net::noise
