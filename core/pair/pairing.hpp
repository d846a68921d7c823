#pragma once
// The pairing exchange (namespace vault_core::pairing): a PIN-keyed SPAKE2 over the Ed25519 group,
// four confirmation words, the joining device's proof of possession and the wrapped vault key.
//
// The host draws an 8-digit PIN; each side sends one 33-byte message (a side letter, 0x41 from
// the host and 0x42 from the joining device, then a compressed point). The proof of possession is
// bound to the exchange: the joining device signs an HMAC, keyed from the shared key, over the
// challenge, both messages, its device id and both public keys. The host keeps the shared key
// only when that proof verifies, so a wrong PIN or a swapped key fails at the host's check.
//
// Failures are VaultError values: InvalidHeader with the texts below, InvalidSignature for a
// proof that does not verify, the sealed box's errors for the vault key.
//   "pairing PIN expired", "pairing attempts exhausted", "SPAKE2 not started",
//   "SPAKE2 key exchange failed" (host), "SPAKE2 key exchange failed (wrong PIN?)" (joining side),
//   "SPAKE2 not completed", "pairing transfer HKDF expand failed".
// Neither type is shared between threads.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/codec/uuid.hpp"
#include "core/crypto/keys.hpp"
#include "core/error.hpp"
#include "core/platform.hpp"

namespace vault_core::pairing {

inline constexpr std::size_t kMessageBytes = 33;
inline constexpr std::size_t kChallengeBytes = 32;
inline constexpr std::size_t kProofBytes = 64;
inline constexpr std::size_t kWrappedKeyBytes = 72;
inline constexpr std::size_t kPinDigits = 8;
inline constexpr std::uint8_t kHostSide = 0x41;
inline constexpr std::uint8_t kClientSide = 0x42;
inline constexpr std::uint8_t kMaxAttempts = 3;
inline constexpr std::chrono::seconds kPinLifetime{120};

using Message = std::array<std::uint8_t, kMessageBytes>;
using Proof = std::array<std::uint8_t, kProofBytes>;
using Words = std::array<std::string_view, 4>;

// Where the exchange draws its randomness; the production source is the OS generator.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual void fill(std::span<std::uint8_t> out) = 0;
};
ByteSource& os_bytes();

// The 2,048 BIP39 English words, built once from the embedded list (any thread may trigger it).
std::span<const std::string_view> word_list();

// What the joining device submits beside its SPAKE2 message, as bytes.
struct ClientAuthProof {
  std::span<const std::uint8_t> client_message;
  codec::Uuid device_id;
  std::span<const std::uint8_t, 32> exchange_public_key;
  std::span<const std::uint8_t, 32> signing_public_key;
  std::span<const std::uint8_t> signature;
};

class PairingHost {
 public:
  // Draws the PIN from `random`; the clock and the source must outlive the host.
  explicit PairingHost(const codec::Uuid& host_device_id, const Clock& clock = system_clock(),
                       ByteSource& random = os_bytes());

  std::string_view pin() const { return {reinterpret_cast<const char*>(pin_.data()), pin_.size()}; }
  const codec::Uuid& host_device_id() const { return host_device_id_; }
  std::uint8_t attempts() const { return attempts_; }

  // At most 120 s after creation (exactly 120 s passes), at most 3 times; age is checked first.
  // Each call starts a fresh run and replaces an unfinished one.
  Result<Message> start_spake();

  // Finishes the run started last and verifies the proof over `challenge`. The run is consumed in
  // every case; the shared key is kept only when everything verifies. Checks in order: a run
  // exists; the message is 33 bytes from side B holding a point of the group; the signature has
  // 64 bytes and verifies under the signing key.
  Status finish_spake(const ClientAuthProof& auth, std::span<const std::uint8_t, kChallengeBytes> challenge);

  Result<Words> sas_words() const;
  // The 32-byte vault key sealed under the transfer key; a fresh nonce per call (72 bytes).
  Result<std::vector<std::uint8_t>> encrypt_vault_key(std::span<const std::uint8_t, 32> vault_key) const;
  // The same box, its associated data also binding `header_data` (the bundle's header bytes), so
  // that whoever carries the bundle cannot change the header without the open failing.
  Result<std::vector<std::uint8_t>> encrypt_vault_key(std::span<const std::uint8_t, 32> vault_key,
                                                      std::span<const std::uint8_t> header_data) const;

 private:
  struct Run {
    platform::Key32 scalar;
    Message message;
  };
  platform::SecretArray<kPinDigits> pin_;
  platform::Key32 password_scalar_;
  codec::Uuid host_device_id_;
  const Clock* clock_;
  ByteSource* random_;
  std::chrono::steady_clock::time_point created_;
  std::uint8_t attempts_ = 0;
  std::optional<Run> run_;
  std::optional<platform::Key32> shared_key_;
};

class PairingClient {
 public:
  // Starts side B from the PIN as typed (the caller trims it); the message is ready at once.
  explicit PairingClient(std::string_view pin, ByteSource& random = os_bytes());

  const Message& client_message() const { return message_; }

  // Consumes the run in every case. A wrong PIN is not detected here: the words differ and the
  // host refuses the proof.
  Status finish_spake(std::span<const std::uint8_t> host_message);

  Result<Words> sas_words() const;
  // Signs the proof message with the new device's key. Needs the shared key.
  Result<Proof> prove_possession(const crypto::keys::SigningKeyPair& signing_key,
                                 std::span<const std::uint8_t, kChallengeBytes> challenge, const codec::Uuid& device_id,
                                 std::span<const std::uint8_t, 32> exchange_public_key) const;
  // Opens the wrapped vault key; an opened value of another length than 32: InvalidKeyLength.
  Result<platform::Key32> decrypt_vault_key(std::span<const std::uint8_t> wrapped) const;
  // Opens a box sealed bound to `header_data`; any other header bytes fail the open.
  Result<platform::Key32> decrypt_vault_key(std::span<const std::uint8_t> wrapped,
                                            std::span<const std::uint8_t> header_data) const;

 private:
  platform::SecureBytes password_;
  platform::Key32 password_scalar_;
  std::optional<platform::Key32> scalar_;
  Message message_{};
  Message host_message_{};
  std::optional<platform::Key32> shared_key_;
};

}  // namespace vault_core::pairing
