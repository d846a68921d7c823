/*
 * Builds deterministic inputs for relay tests in two layers. Fixed identifiers and filler bytes
 * feed small builders, which return either an in-memory operation, encoded CBOR bytes or JSON
 * text. The envelope builder wraps JSON such as the approval and audit payloads, so a payload is
 * made first and then passed in. Signatures are constant filler of 64 bytes and are not computed
 * from the content around them.
 */
#pragma once
// Records the relay clients carry, made small and fixed: an operation, a checkpoint whose vector
// lacks its own device, a snapshot record, approval and audit envelopes.
#include <cstdint>
#include <string>
#include <vector>

#include "core/agent/audit_log.hpp"
#include "core/codec/cbor.hpp"
#include "core/codec/text.hpp"
#include "core/crdt/op.hpp"
#include "core/sync/checkpoint.hpp"
#include "support/must.hpp"

namespace vault_core::test {

// Dereferences the parse result unchecked, so the text must be a well-formed UUID literal.
inline codec::Uuid uuid(const char* text) { return *codec::Uuid::parse(text); }

inline const codec::Uuid kVaultId = uuid("0f5d2a7e-8c1b-4c3d-9e2f-1a2b3c4d5e6f");
inline const codec::Uuid kDeviceA = uuid("11111111-2222-4333-8444-555555555555");
inline const codec::Uuid kDeviceB = uuid("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");

// Fills the key with consecutive bytes that wrap past 255: key_of(0xF0) runs 0xF0 to 0xFF, then
// 0x00 to 0x0F.
inline std::array<std::uint8_t, 32> key_of(std::uint8_t first) {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
  return k;
}

// Only device and seq vary; tracking and entry ids are the same in every operation. The clock
// rises with seq, so seq 5 gets time 1'700'000'000'005.
inline crdt::Operation make_op(const codec::Uuid& device, std::uint64_t seq) {
  crdt::Operation op;
  op.device_id = device;
  op.seq = seq;
  op.tracking_id = uuid("99999999-8888-4777-8666-555555555555");
  op.hlc = crdt::HLC{1'700'000'000'000 + seq, 0, device};
  op.op_type = crdt::OpType::Create;
  op.entry_id = uuid("12345678-1234-4234-8234-123456789abc");
  op.encrypted_delta = {1, 2, 3, 200};
  op.signature.assign(64, 7);
  return op;
}

// A checkpoint of kDeviceA whose version vector names only kDeviceB.
inline std::vector<std::uint8_t> checkpoint_record(std::uint64_t timestamp) {
  sync::Checkpoint cp;
  cp.device_id = kDeviceA;
  cp.version_vector.entries[kDeviceB] = 4;
  cp.timestamp = timestamp;
  cp.signature.assign(64, 9);
  return sync::encode_checkpoint(cp);
}

inline std::vector<std::uint8_t> snapshot_record(std::uint64_t created_at, std::size_t data_size = 3) {
  codec::CborWriter w;
  // The count must equal the key/value pairs written below; adding a field means raising it.
  w.begin_map(6);
  w.write_text("device_id");
  w.write_uuid(kDeviceB);
  w.write_text("version_vector");
  crdt::VersionVector vv;
  vv.entries[kDeviceB] = 2;
  // Appends to the same writer, supplying the value for the key just written.
  vv.write(w);
  w.write_text("state_hash");
  std::array<std::uint8_t, 32> hash{};
  hash.fill(0x30);
  w.write_byte_array(hash);
  w.write_text("data");
  w.write_bytes(std::vector<std::uint8_t>(data_size, 0xAB));
  w.write_text("signature");
  w.write_bytes(std::vector<std::uint8_t>(64, 1));
  w.write_text("created_at");
  w.write_uint(created_at);
  return w.take();
}

inline std::string json_bytes(std::string_view text) {
  std::string out = "[";
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i) out += ",";
    // Plain char may be signed; without the cast, byte 0xFF could print as -1 instead of 255.
    out += std::to_string(static_cast<unsigned char>(text[i]));
  }
  return out + "]";
}

// The payload is embedded as an array of byte values, not as a nested object: "{}" becomes
// [123,125].
inline std::vector<std::uint8_t> envelope(std::string_view payload_json) {
  std::string e = "{\"schema\":1,\"signer_device_id\":\"" + kDeviceA.to_string() +
                  "\",\"signed_at_ms\":1700000000000,\"payload\":" + json_bytes(payload_json) +
                  ",\"signature\":" + json_bytes(std::string(64, '\x05')) + "}";
  return {e.begin(), e.end()};
}

inline std::string approval_json(bool decided) {
  return std::string("{\"request\":{\"request_id\":\"33333333-4444-4555-8666-777777777777\",\"agent_id\":\"") +
         kDeviceB.to_string() + "\",\"created_at_ms\":1000},\"decision\":" +
         (decided ? "{\"kind\":\"approved\",\"decided_at_ms\":2000}" : "null") + "}";
}

// Here the agent is kDeviceA, while approval_json uses kDeviceB.
inline std::string audit_json() {
  agent::audit_log::AuditEntry e;
  e.id = uuid("44444444-5555-4666-8777-888888888888");
  e.timestamp = 1234;
  e.agent_id = kDeviceA;
  e.session_id = kDeviceB;
  e.action = "read";
  return must(agent::audit_log::audit_entry_to_json(e));
}

}  // namespace vault_core::test
