#pragma once
// Signed operations: the replicated record of every change a device makes.
//
// The signature covers every field except tracking_id and the signature itself. The signed bytes
// are kOpSigningLabel followed by a 9-entry CBOR map (see canonical_encode); the label is
// permanent, since every device must keep verifying operations signed before.
//
// Sequence numbers and wall times above INT64_MAX are refused when an operation is read from
// CBOR ("invalid value: integer `{n}`, expected i64"): the operation log stores them as signed
// 64-bit integers and could not give them back.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/cbor.hpp"
#include "core/codec/uuid.hpp"
#include "core/crdt/hlc.hpp"
#include "core/crypto/keys.hpp"
#include "core/error.hpp"

namespace vault_core::crdt {

// 15 ASCII characters and a zero byte, which belongs to the label.
inline constexpr std::string_view kOpSigningLabel{"quillborn-op-v1\0", 16};
static_assert(kOpSigningLabel.size() == 16 && kOpSigningLabel[15] == '\0');

// The index is what is signed and stored in the log; the name is what CBOR carries.
enum class OpType : std::uint8_t {
  Create = 0,
  Update = 1,
  Delete = 2,
  DeviceAuth = 3,
  DeviceRevoke = 4,
  AgentRegister = 5,
  AgentRevoke = 6,
  PolicyUpdate = 7,
  RekeyComplete = 8,
  DeleteReview = 9,
};
inline constexpr std::size_t kOpTypeCount = 10;

constexpr std::uint8_t op_type_index(OpType t) { return static_cast<std::uint8_t>(t); }
std::optional<OpType> op_type_from_index(std::uint64_t index);
std::string_view op_type_name(OpType t);
// Exact names only, case included.
std::optional<OpType> op_type_from_name(std::string_view name);

struct Operation {
  codec::Uuid device_id;
  std::uint64_t seq = 0;
  codec::Uuid tracking_id;
  HLC hlc;  // its device is always device_id
  OpType op_type = OpType::Create;
  std::optional<codec::Uuid> entry_id;
  std::optional<std::string> field_key;
  std::vector<std::uint8_t> encrypted_delta;
  std::vector<std::uint8_t> signature;  // 64 bytes for every operation this system makes

  // Draws a random tracking id and signs. Encoding the signing input cannot fail; a failing
  // signature primitive ends the process ("signature operation failed", see SigningKeyPair).
  static Result<Operation> new_signed(const codec::Uuid& device_id, std::uint64_t seq, const HLC& hlc, OpType op_type,
                                      std::optional<codec::Uuid> entry_id, std::optional<std::string> field_key,
                                      std::vector<std::uint8_t> encrypted_delta,
                                      const crypto::keys::SigningKeyPair& signing_key);

  // Checks the signature under the signing device's 32-byte public key. Every failure (key or
  // signature of the wrong length, a key that is no point, a mismatch) is InvalidSignature.
  // Does not compare hlc's device with device_id, nor check seq or the stamp.
  Status verify(std::span<const std::uint8_t> public_key) const;

  friend bool operator==(const Operation&, const Operation&) = default;
};

// The signed bytes: kOpSigningLabel, then {"device_id", "seq", "hlc_wall", "hlc_logical",
// "hlc_device", "op_type" (index), "entry_id" (or null), "field_key" (or null),
// "encrypted_delta"}. tracking_id and signature are not part of it.
std::vector<std::uint8_t> canonical_encode(const Operation& op);

// Wire form: {"device_id", "seq", "tracking_id", "hlc", "op_type" (name), "entry_id" (or null),
// "field_key" (or null), "encrypted_delta", "signature"}.
void write_operation(codec::CborWriter& w, const Operation& op);
std::vector<std::uint8_t> encode_operation(const Operation& op);
// entry_id and field_key may be missing, null or undefined; the signature may have any length.
codec::Decoded<Operation> read_operation(codec::CborReader& r);
codec::Decoded<Operation> decode_operation(std::span<const std::uint8_t> bytes);

// A list of operations: a CBOR array of the wire form (any length when read).
void write_operations(codec::CborWriter& w, std::span<const Operation> ops);
codec::Decoded<std::vector<Operation>> read_operations(codec::CborReader& r);

}  // namespace vault_core::crdt
