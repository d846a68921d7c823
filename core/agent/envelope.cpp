/*
 * Wraps audit entries and approval records in signed JSON envelopes and opens them again. Both
 * families run through the same encode and decode templates and differ in their Family constant
 * and in the function that converts a record to or from JSON. The two directions meet in
 * signing_input: the sender signs the bytes it builds from the envelope's fields, and the receiver
 * rebuilds them from the parsed fields, so any change there must reach both sides at once. The
 * public functions at the end only bind a family to the templates.
 */
#include "core/agent/envelope.hpp"

#include <nlohmann/json.hpp>

#include "core/agent/labels.hpp"
#include "core/codec/cbor.hpp"
#include "core/codec/json.hpp"
#include "core/codec/text.hpp"

namespace vault_core::agent {

namespace {

using codec::decode_error;
using codec::JsonValue;

// The label is part of the signed bytes, so changing it makes the existing signatures of that
// family fail. The name appears in messages only.
struct Family {
  std::string_view label;
  std::string_view name;  // "audit" or "approval", the prefix of every message
};
constexpr Family kAudit{kAuditEnvelopeLabel, "audit"};
constexpr Family kApproval{kApprovalEnvelopeLabel, "approval"};

// Builds the exact bytes that are signed: the raw label, with no length or separator, then the
// CBOR map. Key spelling and order are part of the signature. The signature field is left out
// because it cannot cover itself.
std::vector<std::uint8_t> signing_input(const Family& f, std::uint8_t schema, const codec::Uuid& signer,
                                        std::uint64_t signed_at_ms, std::span<const std::uint8_t> payload) {
  codec::CborWriter w;
  // The count must equal the number of key and value pairs written below.
  w.begin_map(4);
  w.write_text("schema");
  w.write_uint(schema);
  w.write_text("signer_device_id");
  w.write_uuid(signer);
  w.write_text("signed_at_ms");
  w.write_uint(signed_at_ms);
  w.write_text("payload");
  w.write_bytes(payload);
  std::vector<std::uint8_t> out;
  out.reserve(f.label.size() + w.size());
  out.insert(out.end(), f.label.begin(), f.label.end());
  out.insert(out.end(), w.bytes().begin(), w.bytes().end());
  return out;
}

// A JSON string is taken as its raw bytes, with no hex or base64 decoding: "AB" gives 65, 66. In
// an array each element must be an unsigned number up to 255. On failure out may be partly filled,
// so the caller has to drop the envelope.
std::optional<std::string> read_bytes(const JsonValue& v, std::vector<std::uint8_t>& out) {
  if (const std::string* s = v.get_string()) {
    out.assign(s->begin(), s->end());
    return std::nullopt;
  }
  const JsonValue::Array* a = v.get_array();
  if (a == nullptr) return "invalid type: " + v.describe() + ", expected a byte array";
  out.clear();
  out.reserve(a->size());
  for (const JsonValue& b : *a) {
    const std::optional<std::uint64_t> n = b.kind() == JsonValue::Kind::Unsigned ? b.get_u64() : std::nullopt;
    if (!n || *n > 255) return "invalid value: " + b.describe() + ", expected u8";
    out.push_back(static_cast<std::uint8_t>(*n));
  }
  return std::nullopt;
}

// Reads field i of the envelope; a message on failure.
std::optional<std::string> read_field(std::size_t i, const JsonValue& v, SignedEnvelope& e) {
  // The case numbers are the positions in kKeys and in the array form. The default case serves
  // index 4, the signature, so callers must keep i below 5.
  switch (i) {
    case 0: {
      const std::optional<std::uint64_t> n = v.kind() == JsonValue::Kind::Unsigned ? v.get_u64() : std::nullopt;
      // The range test has to come before the narrowing cast: 257 would otherwise become 1 and
      // pass as the supported schema.
      if (!n || *n > 255) return "invalid value: " + v.describe() + ", expected u8";
      e.schema = static_cast<std::uint8_t>(*n);
      return std::nullopt;
    }
    case 1: {
      const std::string* s = v.get_string();
      if (s == nullptr) return "invalid type: " + v.describe() + ", expected a UUID string";
      // The record reader's UUID forms: hyphenated, simple, braced, urn.
      codec::JsonValue::Object one;
      // JsonRecord reads named members of an object, so the lone value is wrapped under a
      // throwaway key. required_uuid returns just an id; a bad one is reported by finish(), which
      // must therefore be checked before the id is used.
      one.push_back({"id", v});
      const JsonValue obj = JsonValue::object(std::move(one));
      codec::JsonRecord rec(obj, "uuid");
      e.signer_device_id = rec.required_uuid("id");
      if (Status st = rec.finish(); !st.ok()) return st.error().text();
      return std::nullopt;
    }
    case 2: {
      const std::optional<std::uint64_t> n = v.kind() == JsonValue::Kind::Unsigned ? v.get_u64() : std::nullopt;
      if (!n) return "invalid value: " + v.describe() + ", expected u64";
      e.signed_at_ms = *n;
      return std::nullopt;
    }
    case 3:
      return read_bytes(v, e.payload);
    default:
      return read_bytes(v, e.signature);
  }
}

// Indexed in step with read_field and the seen flags in envelope_from_json; reordering the keys
// here alone would store values in the wrong fields.
constexpr std::string_view kKeys[] = {"schema", "signer_device_id", "signed_at_ms", "payload", "signature"};

// Makes one envelope per record, in the order given. The first record that cannot be converted
// fails the call, and the envelopes built so far are dropped. The clock is read for each record,
// so times within a batch can differ.
template <class Record, class ToJson>
Result<std::vector<std::string>> encode(const Family& f, const std::vector<Record>& records, const codec::Uuid& device,
                                        const crypto::keys::SigningKeyPair& key, const Clock& clock, ToJson&& to_json) {
  std::vector<std::string> out;
  out.reserve(records.size());
  for (const Record& r : records) {
    QB_ASSIGN_OR_RETURN(const std::string json, to_json(r));
    SignedEnvelope e;
    e.signer_device_id = device;
    e.signed_at_ms = clock.wall_ms();
    e.payload.assign(json.begin(), json.end());
    // Schema, signer, time and payload must have their final values by now, since a later change
    // to one of them would make verification fail.
    const std::array<std::uint8_t, 64> sig =
        key.sign(signing_input(f, e.schema, e.signer_device_id, e.signed_at_ms, e.payload));
    e.signature.assign(sig.begin(), sig.end());
    out.push_back(envelope_to_json(e));
  }
  return out;
}

// Returns one record per text, in the same order, or an error and no records at all. The caller
// gets bare records: signer and signing time are used for the checks and not passed on.
template <class Record, class FromJson>
Result<std::vector<Record>> decode(const Family& f, const std::vector<std::string>& texts, const DeviceKeyMap& signers,
                                   FromJson&& from_json) {
  const std::string name(f.name);
  std::vector<Record> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) {
    codec::Decoded<SignedEnvelope> parsed = envelope_from_json(text);
    if (!parsed.ok()) return VaultError::serialization(name + " envelope decode: " + parsed.error().message);
    const SignedEnvelope& e = parsed.value();
    if (e.schema != kEnvelopeSchema) {
      return VaultError::invalid_header("unsupported " + name + " sync schema " + std::to_string(e.schema));
    }
    // The envelope's id only selects a key; the key itself comes from the caller's map.
    const auto signer = signers.find(e.signer_device_id);
    if (signer == signers.end()) {
      return VaultError::invalid_header("unknown " + name + " signer " + e.signer_device_id.to_string());
    }
    // Built from parsed fields rather than the received text, so key order, spacing and the string
    // or array form of the payload do not affect the result.
    const std::vector<std::uint8_t> input = signing_input(f, e.schema, e.signer_device_id, e.signed_at_ms, e.payload);
    // The fixed-size span below requires exactly 64 bytes; a shorter signature would be read past
    // its end.
    if (e.signature.size() != 64) return VaultError::invalid_signature();
    QB_TRY(crypto::keys::verify_signature(signer->second, input, std::span<const std::uint8_t, 64>(e.signature.data(), 64)));
    // The payload is parsed as a record only once its signature has verified.
    Result<Record> record = from_json(codec::text_of(e.payload));
    if (!record.ok()) return VaultError::serialization(name + " payload decode: " + record.error().text());
    out.push_back(std::move(record).value());
  }
  return out;
}

}  // namespace

// Cannot meet invalid UTF-8, because the byte fields are written as numbers and the only text
// value is a formatted UUID. That is why it returns a plain string and not a Result.
std::string envelope_to_json(const SignedEnvelope& e) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["schema"] = e.schema;
  o["signer_device_id"] = e.signer_device_id.to_string();
  o["signed_at_ms"] = e.signed_at_ms;
  o["payload"] = e.payload;
  o["signature"] = e.signature;
  return o.dump();
}

// Checks shape and value ranges only. An unsupported schema number or a signature of the wrong
// length still parses here and is turned down in decode.
codec::Decoded<SignedEnvelope> envelope_from_json(std::string_view text) {
  codec::JsonLimits limits;
  limits.max_bytes = kMaxEnvelopeBytes;
  Result<JsonValue> parsed = codec::parse_json(text, limits);
  if (!parsed.ok()) return decode_error(parsed.error().text());
  const JsonValue& v = *parsed;
  SignedEnvelope e;
  if (const JsonValue::Array* a = v.get_array()) {
    if (a->size() != 5) return decode_error("invalid length " + std::to_string(a->size()) + ", expected 5 elements");
    for (std::size_t i = 0; i < 5; ++i) {
      if (std::optional<std::string> err = read_field(i, (*a)[i], e)) return decode_error(std::move(*err));
    }
    return e;
  }
  const JsonValue::Object* o = v.get_object();
  if (o == nullptr) return decode_error("invalid type: " + v.describe() + ", expected struct SignedEnvelope");
  // One flag per kKeys position. It catches a repeated key, which would otherwise silently
  // overwrite the earlier value, and afterwards shows which keys never came.
  bool seen[5] = {};
  for (const JsonValue::Member& m : *o) {
    for (std::size_t i = 0; i < 5; ++i) {
      if (m.key != kKeys[i]) continue;
      if (seen[i]) return decode_error("duplicate field `" + m.key + "`");
      seen[i] = true;
      if (std::optional<std::string> err = read_field(i, m.value, e)) return decode_error(std::move(*err));
    }
  }
  // Reports the first gap in kKeys order, so {} gives "missing field `schema`".
  for (std::size_t i = 0; i < 5; ++i) {
    if (!seen[i]) return decode_error("missing field `" + std::string(kKeys[i]) + "`");
  }
  return e;
}

}  // namespace vault_core::agent

namespace vault_core::agent::audit_log {

// Gives the same bytes that encode signs and decode verifies for audit entries, label included.
std::vector<std::uint8_t> audit_sync_signing_payload(std::uint8_t schema, const Uuid& signer, std::uint64_t signed_at_ms,
                                                     std::span<const std::uint8_t> payload) {
  return signing_input(kAudit, schema, signer, signed_at_ms, payload);
}

Result<std::vector<std::string>> encode_signed_entries_for_sync(const std::vector<AuditEntry>& entries,
                                                                const Uuid& device_id,
                                                                const crypto::keys::SigningKeyPair& key,
                                                                const Clock& clock) {
  return encode(kAudit, entries, device_id, key, clock, [](const AuditEntry& e) -> Result<std::string> {
    Result<std::string> j = audit_entry_to_json(e);
    if (!j.ok()) return VaultError::serialization("audit encode: " + j.error().text());
    return j;
  });
}

Result<std::vector<AuditEntry>> decode_signed_entries_from_sync(const std::vector<std::string>& texts,
                                                                const DeviceKeyMap& known_signers) {
  // The lambda selects the text overload of audit_entry_from_json; the bare overloaded name could
  // not be deduced as a template argument.
  return decode<AuditEntry>(kAudit, texts, known_signers,
                            [](std::string_view payload) { return audit_entry_from_json(payload); });
}

}  // namespace vault_core::agent::audit_log

namespace vault_core::agent::approval {

// For equal arguments the result differs from the audit counterpart only in the label at the
// front.
std::vector<std::uint8_t> approval_signing_payload(std::uint8_t schema, const Uuid& signer, std::uint64_t signed_at_ms,
                                                   std::span<const std::uint8_t> payload) {
  return signing_input(kApproval, schema, signer, signed_at_ms, payload);
}

Result<std::vector<std::string>> encode_signed_records_for_sync(const std::vector<ApprovalRecord>& records,
                                                                const Uuid& device_id,
                                                                const crypto::keys::SigningKeyPair& key,
                                                                const Clock& clock) {
  // record_to_compact_json already names its failure "approval encode: ...".
  return encode(kApproval, records, device_id, key, clock,
                [](const ApprovalRecord& r) { return record_to_compact_json(r); });
}

Result<std::vector<ApprovalRecord>> decode_signed_records_from_sync(const std::vector<std::string>& texts,
                                                                    const DeviceKeyMap& known_signers) {
  return decode<ApprovalRecord>(kApproval, texts, known_signers, [](std::string_view payload) -> Result<ApprovalRecord> {
    Result<ApprovalRecord> r = record_from_json(payload);
    if (r.ok()) return r;
    // The record reader names its failures "approval decode: ..."; keep the reader's own words.
    std::string text = r.error().text();
    constexpr std::string_view kPrefix = "approval decode: ";
    // The prefix is cut only at the very start of the text; other messages pass unchanged. Left
    // in, it would follow the "approval payload decode: " that decode puts in front and name the
    // failure twice.
    if (text.rfind(kPrefix, 0) == 0) text.erase(0, kPrefix.size());
    return VaultError::serialization(std::move(text));
  });
}

}  // namespace vault_core::agent::approval
