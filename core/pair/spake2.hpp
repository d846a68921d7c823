#pragma once
// The steps of the pairing exchange one by one (namespace vault_core::pairing), shared by both
// sides and open to tests that reproduce them byte by byte. Points are 32-byte compressed
// Edwards25519 encodings; scalars are 32-byte little-endian values below the group order.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/codec/uuid.hpp"
#include "core/pair/pairing.hpp"
#include "core/platform.hpp"

namespace vault_core::pairing::spake2 {

using Point = std::array<std::uint8_t, 32>;

// Blinding points of side A and side B.
extern const Point kM;
extern const Point kN;

// Digit draw: v x 10 is kept unless its low 32 bits exceed 2^32 - 7; the digit is the high half.
std::optional<std::uint8_t> pin_digit(std::uint32_t v);

// HKDF-SHA256 (empty salt, info "SPAKE2 pw", 48 bytes) read big-endian and reduced mod l.
platform::Key32 password_scalar(std::span<const std::uint8_t> password);
// 64 bytes read little-endian, reduced mod l.
platform::Key32 reduce_scalar(std::span<const std::uint8_t, 64> wide);

// scalar.B + w.blind; nothing when the result is not a usable point.
std::optional<Point> element(const platform::Key32& scalar, const platform::Key32& w, const Point& blind);
// scalar.(peer - w.peer_blind); nothing for a point outside the prime-order group (torsion,
// identity, not on the curve).
std::optional<platform::Key32> shared_point(const platform::Key32& scalar, const platform::Key32& w,
                                            const Point& peer_blind, std::span<const std::uint8_t, 32> peer);

// SHA-256 of SHA-256(password) | SHA-256(host id) | SHA-256(client id) | X | Y | K.
platform::Key32 transcript_key(std::span<const std::uint8_t> password, std::span<const std::uint8_t, 32> x,
                               std::span<const std::uint8_t, 32> y, const platform::Key32& k);

// Indexes into the word list from the first 8 bytes of BLAKE3(shared key).
std::array<std::uint16_t, 4> word_indexes(const platform::Key32& shared_key);
std::array<std::uint16_t, 4> word_indexes_of_hash(std::span<const std::uint8_t, 32> hash);

// HKDF-SHA256 with the all-zero salt over the shared key, 32 bytes.
Result<platform::Key32> transfer_key(const platform::Key32& shared_key);
Result<platform::Key32> proof_key(const platform::Key32& shared_key);

// kProofSigningLabel | HMAC-SHA256(proof key, challenge | host message | client message | device id
// | exchange key | signing key): the bytes that the joining device signs.
Result<std::vector<std::uint8_t>> proof_message(const platform::Key32& shared_key,
                                                std::span<const std::uint8_t, kChallengeBytes> challenge,
                                                const Message& host_message, const Message& client_message,
                                                const codec::Uuid& device_id,
                                                std::span<const std::uint8_t, 32> exchange_public_key,
                                                std::span<const std::uint8_t, 32> signing_public_key);

}  // namespace vault_core::pairing::spake2
