#pragma once
// libp2p peer ids: the multihash of a protobuf-encoded public key, written in base58btc or as a
// CIDv1 with the libp2p-key codec. Only Ed25519 keys are made and read back into keys here.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/decoded.hpp"
#include "core/crypto/keys.hpp"

namespace vault_core::net {

// The PublicKey protobuf of an Ed25519 key: field 1 (KeyType) = 1, field 2 (Data) = 32 bytes.
inline constexpr std::array<std::uint8_t, 4> kEd25519PublicKeyPrefix = {0x08, 0x01, 0x12, 0x20};
inline constexpr std::size_t kEd25519PublicKeyProtoSize = 36;
inline constexpr std::uint64_t kMultihashIdentity = 0x00;
inline constexpr std::uint64_t kMultihashSha256 = 0x12;
inline constexpr std::uint64_t kCidLibp2pKey = 0x72;
// Keys up to this protobuf length are inlined in an identity multihash.
inline constexpr std::size_t kMaxInlineKeyLength = 42;

using Ed25519PublicKey = std::array<std::uint8_t, 32>;

std::array<std::uint8_t, kEd25519PublicKeyProtoSize> encode_public_key(const Ed25519PublicKey& key);
// The PublicKey protobuf, fields in any order; refuses every type but Ed25519.
// Failures: "malformed public key", "unsupported key type {n}", "invalid Ed25519 key length {n}".
codec::Decoded<Ed25519PublicKey> decode_public_key(std::span<const std::uint8_t> proto);

class PeerId {
 public:
  static PeerId from_public_key(const Ed25519PublicKey& key);
  // A multihash: identity (at most 42 bytes of digest) or sha2-256 (32 bytes), nothing after it.
  // Failures: "empty peer id", "malformed multihash", "unsupported multihash code {n}",
  // "invalid digest length {n}".
  static codec::Decoded<PeerId> from_bytes(std::span<const std::uint8_t> multihash);
  // Base58btc multihash ("12D3KooW…", "Qm…") or a base32 CIDv1 ("b…") of codec libp2p-key.
  static codec::Decoded<PeerId> parse(std::string_view text);

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::string to_base58() const;
  std::string to_cid() const;
  // The Ed25519 key inlined in an identity multihash, if that is what this id holds.
  std::optional<Ed25519PublicKey> ed25519_key() const;

  bool operator==(const PeerId&) const = default;
  auto operator<=>(const PeerId&) const = default;

 private:
  explicit PeerId(std::vector<std::uint8_t> b) : bytes_(std::move(b)) {}
  std::vector<std::uint8_t> bytes_;
};

inline PeerId peer_id_of(const crypto::keys::SigningKeyPair& identity) {
  return PeerId::from_public_key(identity.public_key());
}

}  // namespace vault_core::net
