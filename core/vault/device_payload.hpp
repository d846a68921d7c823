#pragma once
// Device records: the rows of `devices` as the vault hands them out, and the payload of a
// DeviceAuth operation, which every peer reads.
//
// The payload is one compact JSON object, keys in this order:
//   {"device_id":"<hyphenated lower-case>","exchange_key":[32 ints],"signing_key":[32 ints],
//    "last_seen":<wall ms of the operation's stamp>}
// sealed under the vault key with empty associated data; the sealed box is the operation's delta.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/codec/uuid.hpp"
#include "core/error.hpp"

namespace vault_core {

// One row of `devices`.
struct DeviceInfo {
  codec::Uuid device_id;
  std::string signing_key;  // the stored key in lower-case hex, whatever its length
  std::optional<std::int64_t> last_seen;
  bool revoked = false;
  bool is_current = false;  // this vault's own device

  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// Signing keys of the devices that are not revoked.
using DeviceKeyMap = std::map<codec::Uuid, std::array<std::uint8_t, 32>>;

struct DeviceAuthOpPayload {
  codec::Uuid device_id;
  std::array<std::uint8_t, 32> exchange_key{};
  std::array<std::uint8_t, 32> signing_key{};
  std::uint64_t last_seen = 0;

  // The compact JSON text above. Serialization with the encoder's message on failure.
  Result<std::string> to_json() const;
  // Strict reader: the four keys required, a repeated one refused ("duplicate field `k`"), a
  // missing one too ("missing field `k`"); each key an array of exactly 32 integers 0..255;
  // unknown keys ignored. Serialization on any failure.
  static Result<DeviceAuthOpPayload> from_json(std::string_view text);

  friend bool operator==(const DeviceAuthOpPayload&, const DeviceAuthOpPayload&) = default;
};

}  // namespace vault_core
