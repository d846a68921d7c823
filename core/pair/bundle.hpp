#pragma once
// The pairing bundle (namespace vault_core::pairing): what the host hands the joining device once
// both users confirmed the words. One CBOR map; this system writes the five main keys and, after a
// key rotation, "vault_key_ring", and reads the four optional provisioning keys as the format
// allows. A reader that does not know "vault_key_ring" skips it.
// Decoding failures (DecodeError text): "invalid type: {}, expected {}", "duplicate field `{}`",
// "missing field `{}`", "UUID parsing failed: ...", the CBOR reader's texts for bad input.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/codec/decoded.hpp"
#include "core/codec/uuid.hpp"

namespace vault_core::pairing {

struct PairingBundle {
  codec::Uuid vault_id;
  codec::Uuid host_device_id;
  std::vector<std::uint8_t> encrypted_vault_key;  // 72 bytes: the sealed vault key
  std::vector<std::uint8_t> header_data;          // the vault.header file, unchanged
  std::vector<std::uint8_t> snapshot_data;        // one Snapshot record
  std::optional<codec::Uuid> provisioned_device_id{};
  std::optional<std::vector<std::uint8_t>> encrypted_provisioned_signing_key{};
  std::optional<std::vector<std::uint8_t>> encrypted_provisioned_exchange_key{};
  std::optional<std::vector<std::uint8_t>> provisioned_exchange_public_key{};
  // The host's earlier vault keys, sealed under the current one, as it stores them.
  std::optional<std::vector<std::uint8_t>> vault_key_ring{};

  // Main fields as byte strings, present optional ones after them (the three provisioning byte
  // fields as arrays of integers, the key ring as a byte string); shortest heads, definite lengths.
  std::vector<std::uint8_t> to_bytes() const;
  // Tags in front skipped; keys in any order, as text or bytes; unknown keys skipped; optional
  // fields may be null.
  static codec::Decoded<PairingBundle> from_bytes(std::span<const std::uint8_t> bytes);

  bool operator==(const PairingBundle&) const = default;
};

}  // namespace vault_core::pairing
