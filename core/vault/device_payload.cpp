/*
 * Turns the DeviceAuth payload into JSON text and back, the reader taking the fields through one
 * record whose errors are collected at the end.
 */
#include "core/vault/device_payload.hpp"

#include <nlohmann/json.hpp>

#include "core/codec/json.hpp"

namespace vault_core {

namespace {
constexpr std::string_view kRecordName = "struct DeviceAuthOpPayload";
}  // namespace

Result<std::string> DeviceAuthOpPayload::to_json() const {
  // ordered_json keeps insertion order; the plain json type sorts keys and would put last_seen
  // before signing_key.
  nlohmann::ordered_json j;
  j["device_id"] = device_id.to_string();
  j["exchange_key"] = exchange_key;
  j["signing_key"] = signing_key;
  j["last_seen"] = last_seen;
  return codec::dump_compact(j);
}

Result<DeviceAuthOpPayload> DeviceAuthOpPayload::from_json(std::string_view text) {
  QB_ASSIGN_OR_RETURN(const codec::JsonValue v, codec::parse_json(text));
  codec::JsonRecord r(v, std::string(kRecordName));
  DeviceAuthOpPayload p;
  p.device_id = r.required_uuid("device_id");
  p.exchange_key = r.required_byte_array<32>("exchange_key");
  p.signing_key = r.required_byte_array<32>("signing_key");
  p.last_seen = r.required_u64("last_seen");
  // The reads above return plain values, so p must not be used until finish has reported success.
  QB_TRY(r.finish());
  return p;
}

}  // namespace vault_core
