/*
 * Turns the details of a direct pairing into one piece of copyable text and back. Encoding puts a
 * version byte before a four-entry CBOR map and base64url-encodes the whole. Decoding peels these
 * layers from the outside in, so each check relies on the ones before it. The map is first read
 * into plain texts, and only then are the peer id and address parsed into their network types.
 */
#include "core/pair/session_code.hpp"

#include "core/codec/base58.hpp"
#include "core/codec/base64.hpp"
#include "core/codec/cbor.hpp"
#include "core/codec/white_space.hpp"

namespace vault_core::pair::p2p {

namespace {

// The position in this table is the number that read_payload switches on: host_peer_id is entry 2
// and so case 2. Reordering the entries without the cases would store values in the wrong members.
constexpr codec::RecordField kFields[] = {{"session_id"}, {"join_token"}, {"host_peer_id"}, {"host_addr_hint"}};

struct Payload {
  codec::Uuid session_id;
  std::string join_token;
  std::string host_peer_id;
  std::string host_addr_hint;
};

codec::Decoded<Payload> read_payload(std::span<const std::uint8_t> bytes) {
  codec::CborReader r(bytes);
  Payload p;
  QB_TRY(codec::read_record(r, kFields, [&](std::size_t field) -> codec::DecodeStatus {
    switch (field) {
      case 0: { QB_ASSIGN_OR_RETURN(p.session_id, r.read_uuid()); return {}; }
      case 1: { QB_ASSIGN_OR_RETURN(p.join_token, r.read_text()); return {}; }
      case 2: { QB_ASSIGN_OR_RETURN(p.host_peer_id, r.read_text()); return {}; }
      // Stands for entry 3; a fifth table entry would also land here unless it gets its own case.
      default: { QB_ASSIGN_OR_RETURN(p.host_addr_hint, r.read_text()); return {}; }
    }
  }));
  return p;
}

}  // namespace

Result<std::string> encode_p2p_session_code(const codec::Uuid& session_id, std::string_view join_token,
                                            const net::PeerId& host_peer_id, const net::Multiaddr& host_addr_hint) {
  codec::CborWriter w;
  // Written raw ahead of the map, so the decoder can refuse another version before it parses any
  // CBOR.
  w.write_raw(std::span<const std::uint8_t>(&kSessionCodeVersion, 1));
  // The count must equal the key and value pairs written below, and the keys must match kFields.
  w.begin_map(4);
  w.write_text("session_id");
  w.write_uuid(session_id);
  w.write_text("join_token");
  w.write_text(join_token);
  w.write_text("host_peer_id");
  w.write_text(host_peer_id.to_base58());
  w.write_text("host_addr_hint");
  w.write_text(host_addr_hint.to_string());
  return codec::base64url_encode(w.bytes());
}

Result<P2pSessionCode> decode_p2p_session_code(std::string_view code) {
  const std::string_view trimmed = codec::trim_white_space(code);
  if (trimmed.empty()) return VaultError::invalid_header("p2p session code cannot be empty");
  auto raw = codec::base64url_decode(trimmed);
  if (!raw.ok()) return VaultError::serialization("p2p session code decode: " + raw.error().message);
  const std::vector<std::uint8_t>& bytes = *raw;
  // The empty test comes first because bytes[0] needs at least one byte, as does subspan(1) below;
  // an empty result is reported as version 0.
  if (bytes.empty() || bytes[0] != kSessionCodeVersion)
    return VaultError::invalid_header("unsupported p2p session code version: " +
                                      std::to_string(bytes.empty() ? 0 : bytes[0]));
  auto payload = read_payload(std::span<const std::uint8_t>(bytes).subspan(1));
  if (!payload.ok()) return VaultError::serialization("p2p session code cbor: " + payload.error().message);
  if (codec::trim_white_space(payload->join_token).empty())
    return VaultError::invalid_header("p2p session code join token empty");
  // Two steps share one error prefix: the base58 text becomes bytes, then the bytes must form a
  // peer id.
  auto multihash = codec::base58_decode(payload->host_peer_id);
  if (!multihash.ok()) return VaultError::serialization("p2p session code peer id: " + multihash.error().message);
  auto peer = net::PeerId::from_bytes(*multihash);
  if (!peer.ok()) return VaultError::serialization("p2p session code peer id: " + peer.error().message);
  auto addr = net::Multiaddr::parse(payload->host_addr_hint);
  if (!addr.ok()) return VaultError::serialization("p2p session code multiaddr: " + addr.error().message);
  return P2pSessionCode{payload->session_id, std::move(payload->join_token), std::move(peer).value(),
                        std::move(addr).value()};
}

}  // namespace vault_core::pair::p2p
