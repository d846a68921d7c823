#pragma once
// The joining device's client authentication as the direct pairing protocol carries it and the
// host's session store keeps it (namespace vault_core::pair::wire), and the debug form of texts
// that the pairing frames share.
//
// Byte values are base64url texts without padding (codec/base64.hpp, strict on reading). The
// record keeps the texts as given and tests neither their lengths nor their alphabet.
// Decoding failures (DecodeError text): "invalid type: {}, expected struct PairClientAuthPayload",
// "duplicate field `{}`", "missing field `{}`", "UUID parsing failed: ...", the CBOR reader's own.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/cbor.hpp"
#include "core/codec/decoded.hpp"
#include "core/codec/uuid.hpp"

namespace vault_core::pair::wire {

struct PairClientAuthPayload {
  std::string client_spake_msg_b64;
  codec::Uuid device_id;
  std::string exchange_key_b64;
  std::string signing_key_b64;
  std::string proof_signature_b64;

  // A map of the five keys in this order.
  void write_cbor(codec::CborWriter& w) const;
  std::vector<std::uint8_t> to_bytes() const;
  // Keys as text or bytes in any order; unknown keys skipped with their values.
  static codec::Decoded<PairClientAuthPayload> read_cbor(codec::CborReader& r);
  static codec::Decoded<PairClientAuthPayload> from_bytes(std::span<const std::uint8_t> bytes);
  // PairClientAuthPayload { client_spake_msg_b64: "...", device_id: 0011..., ... }
  std::string debug() const;

  bool operator==(const PairClientAuthPayload&) const = default;
};

// A text as a debug value: in double quotes, with '"' and '\' escaped and control characters as
// escapes (\t, \r, \n, \0, else \u{..}).
std::string debug_quoted(std::string_view text);

}  // namespace vault_core::pair::wire
