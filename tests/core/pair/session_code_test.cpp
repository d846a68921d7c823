// The P2P session code: round trips, the seven refusals in their order, and what is trimmed.
#include "core/pair/session_code.hpp"

#include <gtest/gtest.h>

#include "core/codec/base64.hpp"
#include "core/codec/cbor.hpp"
#include "support/cbor_build.hpp"
#include "support/must.hpp"

namespace vault_core::pair::p2p {
namespace {

using namespace vault_core::testing;  // NOLINT
using test::must;

// 52 characters long, so its last one is at index 51, where the bad peer id rows put a "0" or an
// "l", neither of which is in the base58 alphabet.
constexpr const char* kPeer = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";
const codec::Uuid kSession{{0xde, 0xad, 0xbe, 0xef, 1, 2, 0x43, 4, 0x85, 6, 7, 8, 9, 10, 11, 12}};

Bytes text_item(std::string_view s) { return item([&](codec::CborWriter& w) { w.write_text(s); }); }
// The length is a parameter so that the refusals can build ids of 15 and 17 bytes around the valid
// 16.
Bytes id_item(std::size_t n = 16) { return item([&](codec::CborWriter& w) { w.write_bytes(Bytes(n, 0x42)); }); }

// A complete, acceptable payload. Most refusals change one field of it, so the error can come from
// that change alone.
const Fields kPayload = {{"session_id", id_item()}, {"join_token", text_item("tok")}, {"host_peer_id", text_item(kPeer)},
                         {"host_addr_hint", text_item("/ip4/192.168.1.20/tcp/4001")}};

// Puts the raw version byte in front of the CBOR and encodes both together, without padding. It
// goes around the real encoder, which lets tests build codes the encoder would not be asked for.
std::string code_of(const Bytes& after_version, std::uint8_t version = 2) {
  Bytes b{version};
  b.insert(b.end(), after_version.begin(), after_version.end());
  return codec::base64url_encode(b);
}

// Turns success into "ok", so accepted and refused codes can be checked with the same comparison.
std::string fails(std::string_view code) {
  auto r = decode_p2p_session_code(code);
  return r.ok() ? "ok" : r.error().message();
}

TEST(P2pSessionCode, RoundTripsForIpv4AndIpv6AddressesAndIsTrimmedOfUnicodeWhiteSpace) {
  const auto peer = must(net::PeerId::parse(kPeer));
  // The second address carries its own /p2p/ part, which must come back unchanged in to_string().
  for (const char* addr : {"/ip4/192.168.1.20/tcp/40123", "/ip6/fe80::1/tcp/7/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq"}) {
    SCOPED_TRACE(addr);
    const auto ma = must(net::Multiaddr::parse(addr));
    const std::string code = must(encode_p2p_session_code(kSession, " spaced token ", peer, ma));
    const auto raw = must(codec::base64url_decode(code));
    EXPECT_EQ(raw[0], 2);
    // 0xA4 is a CBOR map of definite length with four entries: 0xA0 + 4.
    EXPECT_EQ(raw[1], 0xA4);
    // Besides ASCII blanks, the trim must take off U+3000, U+00A0 and U+0085, which are several
    // bytes each in UTF-8.
    for (const std::string& variant : {code, " \t" + code + "\r\n", "\u3000" + code + "\u00a0\u0085"}) {
      const auto back = must(decode_p2p_session_code(variant));
      EXPECT_EQ(back.session_id, kSession);
      EXPECT_EQ(back.join_token, " spaced token ") << "the token is returned untrimmed";
      EXPECT_EQ(back.host_peer_id, peer);
      EXPECT_EQ(back.host_addr.to_string(), addr);
    }
  }
  // Reversed keys show that order does not matter. The extra entry holds a nested map with a null
  // in it, so an unknown value must be skipped as a whole.
  Fields shuffled(kPayload.rbegin(), kPayload.rend());
  EXPECT_EQ(fails(code_of(map_of(plus(shuffled, "extra", map_of({{"x", hx("f6")}}))))), "ok");
  EXPECT_EQ(fails(code_of(cat({map_of(kPayload), hx("ff 00")}))), "ok") << "bytes after the map are ignored";
  // 0xbf opens a map without a count and 0xff closes it, so the decoder cannot rely on a number of
  // entries.
  EXPECT_EQ(fails(code_of(cat({hx("bf"), t("session_id"), id_item(), t("join_token"), text_item("tok"), t("host_peer_id"),
                                text_item(kPeer), t("host_addr_hint"), text_item("/ip4/1.2.3.4/tcp/1"), hx("ff")}))),
            "ok")
      << "an indefinite-length map";
}

TEST(P2pSessionCode, RefusalsComeInTheirOrderWithTheirKinds) {
  const std::string good = code_of(map_of(kPayload));
  // Trimming leaves the inside alone, so a newline put in at index 4 is a bad symbol there. A code
  // holding just the version byte fails at byte 0, because CBOR offsets start after that byte.
  // With two fields gone, session_id is the one reported. A blank token is refused although blanks
  // around a real token are kept. The peer id and address are not trimmed: a leading blank fails
  // at index 0, and "1 " is not a port.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" \t\u3000\n", "invalid header: p2p session code cannot be empty"},
      {good + "=", "serialization error: p2p session code decode: invalid symbol at " + std::to_string(good.size())},
      {good.substr(0, 4) + "\n" + good.substr(4), "serialization error: p2p session code decode: invalid symbol at 4"},
      {code_of(map_of(kPayload), 1), "invalid header: unsupported p2p session code version: 1"},
      {code_of({}), "serialization error: p2p session code cbor: unexpected end of input at byte 0"},
      {code_of(map_of(without(kPayload, {"host_addr_hint"}))), "serialization error: p2p session code cbor: missing field `host_addr_hint`"},
      {code_of(map_of(without(kPayload, {"session_id", "join_token"}))),
       "serialization error: p2p session code cbor: missing field `session_id`"},
      {code_of(map_of(plus(kPayload, "join_token", text_item("x")))),
       "serialization error: p2p session code cbor: duplicate field `join_token`"},
      {code_of(map_of(with(kPayload, "session_id", id_item(15)))),
       "serialization error: p2p session code cbor: UUID parsing failed: invalid length: expected 16 bytes, found 15"},
      {code_of(map_of(with(kPayload, "session_id", id_item(17)))),
       "serialization error: p2p session code cbor: UUID parsing failed: invalid length: expected 16 bytes, found 17"},
      {code_of(map_of(with(kPayload, "join_token", text_item(" \t ")))), "invalid header: p2p session code join token empty"},
      {code_of(map_of(with(kPayload, "host_peer_id", text_item("12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3p0")))),
       "serialization error: p2p session code peer id: invalid symbol at 51"},
      {code_of(map_of(with(kPayload, "host_peer_id", text_item("12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pl")))),
       "serialization error: p2p session code peer id: invalid symbol at 51"},
      {code_of(map_of(with(kPayload, "host_peer_id", text_item(std::string(" ") + kPeer)))),
       "serialization error: p2p session code peer id: invalid symbol at 0"},
      {code_of(map_of(with(kPayload, "host_addr_hint", text_item("/ip4/1.2.3.4/tcp/1 ")))),
       "serialization error: p2p session code multiaddr: invalid value for `tcp`: not a port"},
  };
  for (const auto& [code, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(fails(code), want);
  }
  EXPECT_EQ(decode_p2p_session_code(" ").error().kind(), ErrorKind::InvalidHeader);
  // A single base64 character carries 6 bits, too few for a byte, so this fails in decoding,
  // before any version is read.
  EXPECT_EQ(decode_p2p_session_code("A").error().kind(), ErrorKind::Serialization);
}

}  // namespace
}  // namespace vault_core::pair::p2p
