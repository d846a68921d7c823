#pragma once
// The P2P session code (namespace vault_core::pair::p2p): the text that carries a direct pairing
// from the host's screen to the joining device. Base64url (no padding) of the version byte 2 and a
// CBOR map of session_id (16 bytes), join_token, host_peer_id (base58) and host_addr_hint
// (multiaddr text). No expiry and no checksum: the host's store decides whether it still holds.
//
// Decoding failures, in the order tested:
//   InvalidHeader  "p2p session code cannot be empty"          (only White_Space)
//   Serialization  "p2p session code decode: {}"               (not strict base64url)
//   InvalidHeader  "unsupported p2p session code version: {}"  (first byte not 2)
//   Serialization  "p2p session code cbor: {}"                 (not the record)
//   InvalidHeader  "p2p session code join token empty"         (blank token)
//   Serialization  "p2p session code peer id: {}"
//   Serialization  "p2p session code multiaddr: {}"
#include <string>
#include <string_view>

#include "core/codec/uuid.hpp"
#include "core/error.hpp"
#include "core/net/multiaddr.hpp"
#include "core/net/peer_id.hpp"

namespace vault_core::pair::p2p {

inline constexpr std::uint8_t kSessionCodeVersion = 2;

struct P2pSessionCode {
  codec::Uuid session_id;
  std::string join_token;  // as stored: not trimmed
  net::PeerId host_peer_id;
  net::Multiaddr host_addr;
};

// Never fails; the Result keeps the caller's shape.
Result<std::string> encode_p2p_session_code(const codec::Uuid& session_id, std::string_view join_token,
                                            const net::PeerId& host_peer_id, const net::Multiaddr& host_addr_hint);
// The code is trimmed of Unicode White_Space at both ends first; nothing else is trimmed.
Result<P2pSessionCode> decode_p2p_session_code(std::string_view code);

}  // namespace vault_core::pair::p2p
