/*
 * Plays both ends of a Noise handshake in memory, handing each written message straight to the
 * other side's read, with no socket in between. Messages must alternate, initiator first, and
 * after the third each end splits into a sending and a receiving cipher. The nonce and payload
 * cases skip the handshake and drive the cipher state and the payload codec directly. Many
 * refusals are compared by exact error text, so rewording an error breaks them.
 */
#include "core/net/noise.hpp"

#include <gtest/gtest.h>

#include "core/codec/hex.hpp"
#include "tests/support/must.hpp"

namespace vault_core::net::noise {
namespace {

using crypto::keys::SigningKeyPair;
using test::must;
using test::must_ok;

struct Pair {
  SigningKeyPair ik = SigningKeyPair::generate();
  SigningKeyPair rk = SigningKeyPair::generate();
};

TEST(Noise, XxHandshakeAuthenticatesBothSidesAndKeysMatch) {
  Pair p;
  auto i = Handshake::initiator(p.ik, peer_id_of(p.rk));
  auto r = Handshake::responder(p.rk);
  const auto m1 = must(i.write_message());
  EXPECT_EQ(m1.size(), 32u);  // e only, empty payload
  must_ok(r.read_message(m1));
  must_ok(i.read_message(must(r.write_message())));
  must_ok(r.read_message(must(i.write_message())));
  ASSERT_TRUE(i.complete() && r.complete());
  EXPECT_EQ(i.remote_peer(), peer_id_of(p.rk));
  EXPECT_EQ(r.remote_peer(), peer_id_of(p.ik));
  // From here `ik` and `rk` are the cipher pairs of the two ends, not the identity keys in `p`.
  // One end's send opens only with the other's recv.
  auto ik = i.split();
  auto rk = r.split();
  // The largest allowed plaintext must seal to exactly the largest message, leaving room for the
  // authentication tag and nothing more.
  const std::vector<std::uint8_t> msg(kMaxPlaintext, 0x5a);
  std::vector<std::uint8_t> sealed, opened;
  must_ok(ik.send.encrypt({}, msg, sealed));
  EXPECT_EQ(sealed.size(), kMaxMessage);
  must_ok(rk.recv.decrypt({}, sealed, opened));
  EXPECT_EQ(opened, msg);
  sealed.clear();
  must_ok(rk.send.encrypt({}, msg, sealed));
  must_ok(ik.recv.decrypt({}, sealed, opened));
  sealed[3] ^= 1;  // the next nonce with a flipped bit
  // The receiver has already opened this message and moved on to its next nonce, so the altered
  // byte and the stale nonce both rule it out.
  EXPECT_EQ(ik.recv.decrypt({}, sealed, opened).error().text(), "noise: decryption failed");
  std::vector<std::uint8_t> too_big(kMaxPlaintext + 1);
  EXPECT_EQ(ik.send.encrypt({}, too_big, sealed).error().text(), "noise: message too large");
}

TEST(Noise, InitiatorRefusesAnUnexpectedResponderBeforeRevealingItself) {
  Pair p;
  const auto other = SigningKeyPair::generate();
  // The expected id belongs to a key that neither end holds. The responder itself behaves
  // correctly, so only the identity comparison can fail.
  auto i = Handshake::initiator(p.ik, peer_id_of(other));
  auto r = Handshake::responder(p.rk);
  must_ok(r.read_message(must(i.write_message())));
  const auto st = i.read_message(must(r.write_message()));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "noise: peer id mismatch: expected " + peer_id_of(other).to_base58() + ", got " +
                                      peer_id_of(p.rk).to_base58());
  EXPECT_FALSE(i.write_message().ok());  // no message 3, so no identity of ours goes out
}

TEST(Noise, TamperedHandshakeMessagesFail) {
  // Message 1 is no victim here: it is a bare ephemeral key with nothing encrypted, so reading it
  // has no tag to check.
  for (int victim : {2, 3}) {
    SCOPED_TRACE(victim);
    Pair p;
    // No expected id is given, so a failure must come from the cipher and not from the peer id
    // comparison.
    auto i = Handshake::initiator(p.ik, std::nullopt);
    auto r = Handshake::responder(p.rk);
    must_ok(r.read_message(must(i.write_message())));
    auto m2 = must(r.write_message());
    if (victim == 2) {
      m2.back() ^= 0x80;
      EXPECT_EQ(i.read_message(m2).error().text(), "noise: decryption failed");
      continue;
    }
    must_ok(i.read_message(m2));
    auto m3 = must(i.write_message());
    // Message 3 starts with the encrypted static key, 32 bytes and then its 16-byte tag. Index 40
    // lies within that tag (32 to 47).
    m3[40] ^= 1;
    EXPECT_EQ(r.read_message(m3).error().text(), "noise: decryption failed");
  }
}

TEST(Noise, NonceStopsBeforeTheReservedValue) {
  platform::Key32 key;
  CipherState a(key), b(key);
  // One below the limit is the last usable nonce: one seal and one open succeed, and both counters
  // then stand at the limit.
  a.set_nonce(kNonceLimit - 1);
  b.set_nonce(kNonceLimit - 1);
  std::vector<std::uint8_t> sealed, opened;
  must_ok(a.encrypt({}, {}, sealed));
  must_ok(b.decrypt({}, sealed, opened));
  EXPECT_EQ(a.encrypt({}, {}, sealed).error().text(), "noise: nonce exhausted");
  EXPECT_EQ(b.decrypt({}, sealed, opened).error().text(), "noise: nonce exhausted");
}

TEST(Noise, PayloadSkipsUnknownFieldsAndChecksTheSignature) {
  const auto id = SigningKeyPair::generate();
  std::array<std::uint8_t, 32> static_key{};
  static_key[0] = 9;
  // The signature covers the label followed by the Noise static key, which ties the identity key
  // to this one static key.
  std::vector<std::uint8_t> msg(kStaticKeyLabel.begin(), kStaticKeyLabel.end());
  msg.insert(msg.end(), static_key.begin(), static_key.end());
  const auto sig = id.sign(msg);
  const auto key = encode_public_key(id.public_key());
  auto bytes = encode_payload({{key.begin(), key.end()}, {sig.begin(), sig.end()}});
  // extensions (field 4) with a muxer name, a varint field and a fixed32 field
  const auto extra = *codec::hex_decode("220e120c2f79616d75782f312e302e3028052d01020304");
  bytes.insert(bytes.end(), extra.begin(), extra.end());
  const auto p = must(decode_payload(bytes));
  EXPECT_EQ(must(verify_payload(p, static_key)), peer_id_of(id));
  // The payload is untouched; only the static key it is checked against changes, from 9 to 8 in
  // its first byte, so the signed bytes no longer match.
  static_key[0] = 8;
  EXPECT_EQ(verify_payload(p, static_key).error().message, "bad identity signature");

  auto rsa = p;
  rsa.identity_key = *codec::hex_decode("080012020102");
  // The static key is still the altered one, so the signature could not match either. Getting the
  // key type error shows that the identity key is decoded before the signature is checked.
  EXPECT_EQ(verify_payload(rsa, static_key).error().message, "bad identity key: unsupported key type 0");
  for (const char* hex : {"0a", "0a05", "0b", "08", "0c00", "0200"}) {
    EXPECT_FALSE(decode_payload(*codec::hex_decode(hex)).ok()) << hex;
  }
}

}  // namespace
}  // namespace vault_core::net::noise
