/*
 * Turns the joining device's authentication record into a CBOR map and back, and renders it as
 * text for diagnostics. to_bytes and from_bytes wrap write_cbor and read_cbor, which take a
 * caller's writer or reader so the record can also sit inside a larger message. The key names
 * appear both in the writer and in the reader's table, so a renamed or added field has to change
 * in both.
 */
#include "core/pair/wire.hpp"

#include <cstdio>

namespace vault_core::pair::wire {

namespace {

using codec::CborReader;
using codec::CborWriter;
using codec::Decoded;
using codec::DecodeStatus;

// A name's position here is the index that read_cbor's switch receives, so reordering entries
// without the cases would store values in the wrong members.
constexpr codec::RecordField kFields[] = {
    {"client_spake_msg_b64"}, {"device_id"}, {"exchange_key_b64"}, {"signing_key_b64"}, {"proof_signature_b64"}};

}  // namespace

void PairClientAuthPayload::write_cbor(CborWriter& w) const {
  // The count is written ahead of the entries, so it must equal the number of key and value pairs
  // below.
  w.begin_map(5);
  w.write_text("client_spake_msg_b64");
  w.write_text(client_spake_msg_b64);
  w.write_text("device_id");
  w.write_uuid(device_id);
  w.write_text("exchange_key_b64");
  w.write_text(exchange_key_b64);
  w.write_text("signing_key_b64");
  w.write_text(signing_key_b64);
  w.write_text("proof_signature_b64");
  w.write_text(proof_signature_b64);
}

std::vector<std::uint8_t> PairClientAuthPayload::to_bytes() const {
  CborWriter w;
  write_cbor(w);
  return w.take();
}

Decoded<PairClientAuthPayload> PairClientAuthPayload::read_cbor(CborReader& r) {
  // Peeking leaves the map head in the reader for read_record, while a non-map is rejected by its
  // own kind.
  QB_ASSIGN_OR_RETURN(codec::CborHead head, r.peek());
  if (head.kind != codec::CborKind::Map) return codec::invalid_type(head, "struct PairClientAuthPayload");
  PairClientAuthPayload p;
  QB_TRY(codec::read_record(r, kFields, [&](std::size_t field) -> DecodeStatus {
    switch (field) {
      case 0: { QB_ASSIGN_OR_RETURN(p.client_spake_msg_b64, r.read_text()); return {}; }
      case 1: { QB_ASSIGN_OR_RETURN(p.device_id, r.read_uuid()); return {}; }
      case 2: { QB_ASSIGN_OR_RETURN(p.exchange_key_b64, r.read_text()); return {}; }
      case 3: { QB_ASSIGN_OR_RETURN(p.signing_key_b64, r.read_text()); return {}; }
      // Index 4, the last entry of kFields; a sixth field would land here too unless given its own
      // case.
      default: { QB_ASSIGN_OR_RETURN(p.proof_signature_b64, r.read_text()); return {}; }
    }
  }));
  return p;
}

Decoded<PairClientAuthPayload> PairClientAuthPayload::from_bytes(std::span<const std::uint8_t> bytes) {
  CborReader r(bytes);
  return read_cbor(r);
}

std::string PairClientAuthPayload::debug() const {
  return "PairClientAuthPayload { client_spake_msg_b64: " + debug_quoted(client_spake_msg_b64) +
         ", device_id: " + device_id.to_string() + ", exchange_key_b64: " + debug_quoted(exchange_key_b64) +
         ", signing_key_b64: " + debug_quoted(signing_key_b64) +
         ", proof_signature_b64: " + debug_quoted(proof_signature_b64) + " }";
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass the c < 0x20
    // test; unsigned, it is copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

}  // namespace vault_core::pair::wire
