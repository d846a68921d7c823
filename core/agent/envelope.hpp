#pragma once
// Signed envelopes that carry agent audit rows (namespace agent::audit_log) and approval records
// (namespace agent::approval) between the devices of a vault. An envelope is compact JSON; its
// Ed25519 signature covers the family's label directly followed by a CBOR map of schema, signer,
// time and payload, so a re-serialised envelope still verifies.
//
// Decoding checks each envelope in order (parse, schema, known signer, 64-byte signature,
// signature, payload) and fails the whole batch at the first fault:
//   Serialization "{family} envelope decode: ...", InvalidHeader "unsupported {family} sync
//   schema N", InvalidHeader "unknown {family} signer {uuid}" (a batch the caller may retry once
//   it knows more devices), InvalidSignature, Serialization "{family} payload decode: ...".
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/approval.hpp"
#include "core/agent/audit_log.hpp"
#include "core/clock.hpp"
#include "core/codec/decoded.hpp"
#include "core/codec/uuid.hpp"
#include "core/crypto/keys.hpp"
#include "core/error.hpp"
#include "core/vault/device_payload.hpp"

namespace vault_core::agent {

inline constexpr std::uint8_t kEnvelopeSchema = 1;
// The largest envelope text read: a 1 MiB approval file travels as about 4 MiB of numbers.
inline constexpr std::size_t kMaxEnvelopeBytes = 5u << 20;

struct SignedEnvelope {
  std::uint8_t schema = kEnvelopeSchema;
  codec::Uuid signer_device_id;
  std::uint64_t signed_at_ms = 0;
  std::vector<std::uint8_t> payload;    // the record's compact JSON
  std::vector<std::uint8_t> signature;  // 64 bytes when valid

  bool operator==(const SignedEnvelope&) const = default;
};

// Compact JSON: "schema", "signer_device_id", "signed_at_ms", "payload" and "signature" (byte
// arrays as arrays of numbers).
std::string envelope_to_json(const SignedEnvelope& e);
// Accepts the object in any key order (unknown keys ignored, each known key exactly once) or the
// five values as an array; bytes also as a JSON string; any UUID text form.
codec::Decoded<SignedEnvelope> envelope_from_json(std::string_view text);

}  // namespace vault_core::agent

namespace vault_core::agent::audit_log {
using SignedAuditEnvelope = SignedEnvelope;
std::vector<std::uint8_t> audit_sync_signing_payload(std::uint8_t schema, const Uuid& signer_device_id,
                                                     std::uint64_t signed_at_ms, std::span<const std::uint8_t> payload);
Result<std::vector<std::string>> encode_signed_entries_for_sync(const std::vector<AuditEntry>& entries,
                                                                const Uuid& device_id,
                                                                const crypto::keys::SigningKeyPair& key,
                                                                const Clock& clock = system_clock());
Result<std::vector<AuditEntry>> decode_signed_entries_from_sync(const std::vector<std::string>& texts,
                                                                const DeviceKeyMap& known_signers);
}  // namespace vault_core::agent::audit_log

namespace vault_core::agent::approval {
using SignedApprovalEnvelope = SignedEnvelope;
std::vector<std::uint8_t> approval_signing_payload(std::uint8_t schema, const Uuid& signer_device_id,
                                                   std::uint64_t signed_at_ms, std::span<const std::uint8_t> payload);
Result<std::vector<std::string>> encode_signed_records_for_sync(const std::vector<ApprovalRecord>& records,
                                                                const Uuid& device_id,
                                                                const crypto::keys::SigningKeyPair& key,
                                                                const Clock& clock = system_clock());
Result<std::vector<ApprovalRecord>> decode_signed_records_from_sync(const std::vector<std::string>& texts,
                                                                    const DeviceKeyMap& known_signers);
}  // namespace vault_core::agent::approval
