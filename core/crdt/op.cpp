/*
 * Builds, signs, checks and serialises operations. An operation has two encodings:
 * canonical_encode gives the bytes that new_signed signs and verify rebuilds, and write_operation
 * gives the CBOR that read_operation takes back. They share write_payload_fields but differ
 * elsewhere: the signed form flattens the stamp and uses the type's index, while the wire form
 * nests the stamp and uses the type's name. Reading does not check the signature, so a decoded
 * operation still needs verify before its content is relied on.
 */
#include "core/crdt/op.hpp"
#include "core/codec/text.hpp"

#include <limits>

namespace vault_core::crdt {

namespace {

// The position is the OpType value, so the order must match the enum. If kOpTypeCount grows
// without a name being added here, the new slot is an empty string.
constexpr std::array<std::string_view, kOpTypeCount> kOpTypeNames = {
    "Create", "Update", "Delete", "DeviceAuth", "DeviceRevoke", "AgentRegister", "AgentRevoke", "PolicyUpdate",
    "RekeyComplete", "DeleteReview",
};

constexpr std::uint64_t kMaxStored = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// A field's position is the number that read_operation switches on, so the two must change
// together. Only entry_id and field_key are marked as not required.
constexpr codec::RecordField kOpFields[] = {
    {"device_id"}, {"seq"},       {"tracking_id"},     {"hlc"},       {"op_type"},
    {"entry_id", false}, {"field_key", false}, {"encrypted_delta"}, {"signature"},
};

std::string unknown_variant(std::string_view name) {
  std::string s = "unknown variant `" + std::string(name) + "`, expected one of ";
  for (std::size_t i = 0; i < kOpTypeNames.size(); ++i) {
    if (i) s += ", ";
    s += "`" + std::string(kOpTypeNames[i]) + "`";
  }
  return s;
}

}  // namespace

std::optional<OpType> op_type_from_index(std::uint64_t index) {
  // The bound is tested before the cast, so an index of 10 or above yields nothing instead of a
  // value that op_type_name would look up past the end of its table.
  if (index >= kOpTypeCount) return std::nullopt;
  return static_cast<OpType>(index);
}

std::string_view op_type_name(OpType t) { return kOpTypeNames[op_type_index(t)]; }

std::optional<OpType> op_type_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kOpTypeNames.size(); ++i)
    if (kOpTypeNames[i] == name) return static_cast<OpType>(i);
  return std::nullopt;
}

namespace {
// "entry_id", "field_key" and "encrypted_delta": the same in the signing input and the wire form.
void write_payload_fields(codec::CborWriter& w, const Operation& op) {
  w.write_text("entry_id");
  // An absent value is written as null and not left out, so both maps keep the nine entries that
  // their begin_map(9) announces.
  if (op.entry_id)
    w.write_uuid(*op.entry_id);
  else
    w.write_null();
  w.write_text("field_key");
  if (op.field_key)
    w.write_text(*op.field_key);
  else
    w.write_null();
  w.write_text("encrypted_delta");
  w.write_bytes(op.encrypted_delta);
}
}  // namespace

// Key names, their order and the number forms are all part of what is signed: changing one makes
// verify rebuild different bytes and refuse operations that were signed before.
std::vector<std::uint8_t> canonical_encode(const Operation& op) {
  codec::CborWriter w;
  w.write_raw(codec::bytes_of(kOpSigningLabel));
  w.begin_map(9);
  w.write_text("device_id");
  w.write_uuid(op.device_id);
  w.write_text("seq");
  w.write_uint(op.seq);
  w.write_text("hlc_wall");
  w.write_uint(op.hlc.wall_time);
  w.write_text("hlc_logical");
  w.write_uint(op.hlc.logical);
  w.write_text("hlc_device");
  w.write_uuid(op.hlc.device_id);
  w.write_text("op_type");
  w.write_uint(op_type_index(op.op_type));
  write_payload_fields(w, op);
  return w.take();
}

Result<Operation> Operation::new_signed(const codec::Uuid& device_id, std::uint64_t seq, const HLC& hlc, OpType op_type,
                                        std::optional<codec::Uuid> entry_id, std::optional<std::string> field_key,
                                        std::vector<std::uint8_t> encrypted_delta,
                                        const crypto::keys::SigningKeyPair& signing_key) {
  Operation op;
  op.device_id = device_id;
  op.seq = seq;
  op.tracking_id = codec::Uuid::new_v4();
  op.hlc = hlc;
  op.op_type = op_type;
  op.entry_id = entry_id;
  op.field_key = std::move(field_key);
  op.encrypted_delta = std::move(encrypted_delta);
  // Signing comes last because it reads the fields set above; changing a field of the signed map
  // after this point makes verify fail.
  const auto sig = signing_key.sign(canonical_encode(op));
  op.signature.assign(sig.begin(), sig.end());
  return op;
}

Status Operation::verify(std::span<const std::uint8_t> public_key) const {
  const std::vector<std::uint8_t> input = canonical_encode(*this);
  // The fixed-size spans below need exactly 64 and 32 bytes, and building them over shorter data
  // would read past its end, so the lengths are tested first.
  if (signature.size() != 64 || public_key.size() != 32) return VaultError::invalid_signature();
  return crypto::keys::verify_signature(std::span<const std::uint8_t, 32>(public_key.data(), 32), input,
                                        std::span<const std::uint8_t, 64>(signature.data(), 64));
}

void write_operation(codec::CborWriter& w, const Operation& op) {
  w.begin_map(9);
  w.write_text("device_id");
  w.write_uuid(op.device_id);
  w.write_text("seq");
  w.write_uint(op.seq);
  w.write_text("tracking_id");
  w.write_uuid(op.tracking_id);
  w.write_text("hlc");
  write_hlc(w, op.hlc);
  w.write_text("op_type");
  w.write_text(op_type_name(op.op_type));
  write_payload_fields(w, op);
  w.write_text("signature");
  w.write_bytes(op.signature);
}

std::vector<std::uint8_t> encode_operation(const Operation& op) {
  codec::CborWriter w;
  write_operation(w, op);
  return w.take();
}

codec::Decoded<Operation> read_operation(codec::CborReader& r) {
  Operation op;
  QB_TRY(codec::read_record(r, kOpFields, [&](std::size_t field) -> codec::DecodeStatus {
    switch (field) {
      case 0: {
        QB_ASSIGN_OR_RETURN(op.device_id, r.read_uuid());
        break;
      }
      case 1: {
        QB_ASSIGN_OR_RETURN(op.seq, r.read_uint_max(kMaxStored, "i64"));
        break;
      }
      case 2: {
        QB_ASSIGN_OR_RETURN(op.tracking_id, r.read_uuid());
        break;
      }
      case 3: {
        QB_ASSIGN_OR_RETURN(op.hlc, read_hlc(r));
        // The stamp's own reader accepts the full unsigned 64-bit range, so the limit is applied
        // here. A wall time of 9,223,372,036,854,775,807 passes and one more is refused.
        if (op.hlc.wall_time > kMaxStored) return codec::invalid_integer_value(op.hlc.wall_time, "i64");
        break;
      }
      case 4: {
        QB_ASSIGN_OR_RETURN(std::string name, r.read_text());
        const auto t = op_type_from_name(name);
        if (!t) return codec::decode_error(unknown_variant(name));
        op.op_type = *t;
        break;
      }
      case 5: {
        QB_ASSIGN_OR_RETURN(op.entry_id, r.read_optional([&] { return r.read_uuid(); }));
        break;
      }
      case 6: {
        QB_ASSIGN_OR_RETURN(op.field_key, r.read_optional([&] { return r.read_text(); }));
        break;
      }
      case 7: {
        QB_ASSIGN_OR_RETURN(op.encrypted_delta, r.read_bytes());
        break;
      }
      default: {
        QB_ASSIGN_OR_RETURN(op.signature, r.read_bytes());
        break;
      }
    }
    return {};
  }));
  return op;
}

codec::Decoded<Operation> decode_operation(std::span<const std::uint8_t> bytes) {
  codec::CborReader r(bytes);
  return read_operation(r);
}

void write_operations(codec::CborWriter& w, std::span<const Operation> ops) {
  w.begin_array(ops.size());
  for (const Operation& op : ops) write_operation(w, op);
}

codec::Decoded<std::vector<Operation>> read_operations(codec::CborReader& r) {
  std::vector<Operation> ops;
  QB_ASSIGN_OR_RETURN(codec::CborReader::Container list, r.enter_array());
  // The loop runs until next reports no further element, so an empty array gives an empty list.
  // One operation that fails to decode fails the whole list, and those already read are dropped.
  for (;;) {
    QB_ASSIGN_OR_RETURN(bool more, r.next(list));
    if (!more) return ops;
    QB_ASSIGN_OR_RETURN(Operation op, read_operation(r));
    ops.push_back(std::move(op));
  }
}

}  // namespace vault_core::crdt
