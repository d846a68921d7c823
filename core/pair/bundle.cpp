/*
 * Writes a PairingBundle as one CBOR map and reads it back. to_bytes emits the five main entries
 * and then the optional ones that are set; from_bytes hands the key table to codec::read_record,
 * which calls back with a field index for each value to read. The key names appear both in the
 * table and in to_bytes and must stay the same in both.
 */
#include "core/pair/bundle.hpp"

#include "core/codec/cbor.hpp"

namespace vault_core::pairing {

namespace {

using codec::CborReader;
using codec::DecodeStatus;

// The position of an entry is the index that from_bytes switches on, so reordering the table would
// send values to the wrong members. The entries marked false are the ones to_bytes may leave out.
constexpr codec::RecordField kFields[] = {{"vault_id"},
                                          {"host_device_id"},
                                          {"encrypted_vault_key"},
                                          {"header_data"},
                                          {"snapshot_data"},
                                          {"provisioned_device_id", false},
                                          {"encrypted_provisioned_signing_key", false},
                                          {"encrypted_provisioned_exchange_key", false},
                                          {"provisioned_exchange_public_key", false},
                                          {"vault_key_ring", false}};

}  // namespace

std::vector<std::uint8_t> PairingBundle::to_bytes() const {
  codec::CborWriter w;
  // The count must equal the number of pairs written below. Each has_value() adds 0 or 1, so a
  // bundle whose only optional field is vault_key_ring announces 6.
  w.begin_map(5 + provisioned_device_id.has_value() + encrypted_provisioned_signing_key.has_value() +
              encrypted_provisioned_exchange_key.has_value() + provisioned_exchange_public_key.has_value() +
              vault_key_ring.has_value());
  w.write_text("vault_id");
  w.write_uuid(vault_id);
  w.write_text("host_device_id");
  w.write_uuid(host_device_id);
  w.write_text("encrypted_vault_key");
  w.write_bytes(encrypted_vault_key);
  w.write_text("header_data");
  w.write_bytes(header_data);
  w.write_text("snapshot_data");
  w.write_bytes(snapshot_data);
  if (provisioned_device_id) {
    w.write_text("provisioned_device_id");
    w.write_uuid(*provisioned_device_id);
  }
  // Pointers to the members avoid copying the vectors.
  const std::pair<const char*, const std::optional<std::vector<std::uint8_t>>*> arrays[] = {
      {"encrypted_provisioned_signing_key", &encrypted_provisioned_signing_key},
      {"encrypted_provisioned_exchange_key", &encrypted_provisioned_exchange_key},
      {"provisioned_exchange_public_key", &provisioned_exchange_public_key}};
  for (const auto& [key, value] : arrays) {
    // Tests whether the optional is set, not whether its vector is empty: an empty vector is still
    // written, in step with the count above.
    if (!*value) continue;
    w.write_text(key);
    w.write_byte_array(**value);
  }
  // Kept out of the loop because it is written as a byte string, not as an integer array.
  if (vault_key_ring) {
    w.write_text("vault_key_ring");
    w.write_bytes(*vault_key_ring);
  }
  return w.take();
}

codec::Decoded<PairingBundle> PairingBundle::from_bytes(std::span<const std::uint8_t> bytes) {
  CborReader r(bytes);
  PairingBundle b;
  QB_TRY(codec::read_record(r, kFields, [&](std::size_t field) -> DecodeStatus {
    switch (field) {
      case 0: { QB_ASSIGN_OR_RETURN(b.vault_id, r.read_uuid()); return {}; }
      case 1: { QB_ASSIGN_OR_RETURN(b.host_device_id, r.read_uuid()); return {}; }
      case 2: { QB_ASSIGN_OR_RETURN(b.encrypted_vault_key, r.read_byte_string()); return {}; }
      case 3: { QB_ASSIGN_OR_RETURN(b.header_data, r.read_byte_string()); return {}; }
      case 4: { QB_ASSIGN_OR_RETURN(b.snapshot_data, r.read_byte_string()); return {}; }
      case 5: { QB_ASSIGN_OR_RETURN(b.provisioned_device_id, r.read_optional([&] { return r.read_uuid(); })); return {}; }
      case 6: { QB_ASSIGN_OR_RETURN(b.encrypted_provisioned_signing_key, r.read_optional([&] { return r.read_bytes(); })); return {}; }
      case 7: { QB_ASSIGN_OR_RETURN(b.encrypted_provisioned_exchange_key, r.read_optional([&] { return r.read_bytes(); })); return {}; }
      case 8: { QB_ASSIGN_OR_RETURN(b.provisioned_exchange_public_key, r.read_optional([&] { return r.read_bytes(); })); return {}; }
      // Stands for index 9, the last entry of the table. A field added to the table needs its own
      // case, or its value would land in vault_key_ring.
      default: { QB_ASSIGN_OR_RETURN(b.vault_key_ring, r.read_optional([&] { return r.read_bytes(); })); return {}; }
    }
  }));
  return b;
}

}  // namespace vault_core::pairing
