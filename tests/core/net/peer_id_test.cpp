/*
 * Pins peer ids to fixed vectors, from a key through its protobuf encoding to the id, and between
 * the id's two text forms, base58 and CID. The refusal tables mostly write bad bytes as hex and
 * wrap them in well-formed base58 or base32, so that parsing gets past the text layer and fails on
 * the bytes. Error messages are compared whole, including positions and lengths.
 */
#include "core/net/peer_id.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include "core/codec/base32.hpp"
#include "core/codec/base58.hpp"
#include "core/codec/hex.hpp"

namespace vault_core::net {
namespace {

// The id and the CID below both derive from this seed, as does the encoded key in the first test,
// so the four values can only change together.
constexpr const char* kSeedHex = "7e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d";
constexpr const char* kPeerId = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";
constexpr const char* kCid = "bafzaajaiaejcahwr5d5ofrfbis4l5d6uwr57hu5tjodrypfm6yaq6dsc2r2pzyt6";

crypto::keys::SigningKeyPair vector_key() {
  const auto seed = *codec::hex_decode(kSeedHex);
  // The fixed-size span does not check the vector's length. The seed's 64 hex digits give exactly
  // the 32 bytes it reads.
  return crypto::keys::SigningKeyPair::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
}

TEST(PeerId, Ed25519VectorGivesItsIdAndCid) {
  const auto kp = vector_key();
  EXPECT_EQ(codec::hex_lower(encode_public_key(kp.public_key())),
            "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e");
  const PeerId id = peer_id_of(kp);
  EXPECT_EQ(id.to_base58(), kPeerId);
  EXPECT_EQ(id.to_cid(), kCid);
  EXPECT_EQ(*PeerId::parse(kPeerId), id);
  EXPECT_EQ(*PeerId::parse(kCid), id);
  // An Ed25519 id carries the whole encoded public key, so the key can be read back out of it.
  EXPECT_EQ(id.ed25519_key(), kp.public_key());
}

TEST(PeerId, Sha256IdsReadInBothForms) {
  const auto a = *PeerId::parse("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  const auto b = *PeerId::parse("bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe");
  EXPECT_EQ(a, b);
  // A SHA-256 multihash is a code byte, a length byte and a 32-byte digest, 34 in all. The key
  // cannot be recovered from a digest, hence the nullopt below.
  EXPECT_EQ(a.bytes().size(), 34u);
  EXPECT_EQ(a.ed25519_key(), std::nullopt);
  EXPECT_EQ(b.to_base58(), "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  EXPECT_TRUE(PeerId::parse("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA")->ed25519_key().has_value());
}

// Turns hex into CID text: lower-case base32 behind the multibase prefix "b". The cast to unsigned
// char is needed because std::tolower is undefined for negative values.
std::string cid_of(const std::string& hex) {
  std::string text = codec::base32_encode(*codec::hex_decode(hex), false);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "b" + text;
}

TEST(PeerId, RefusedIds) {
  // A well-formed identity multihash that the cases then damage: code 0, length 0x24 = 36, then 4
  // bytes of key header and 32 bytes of key.
  const std::string mh = "002408011220" + std::string(64, '1');
  struct Case {
    std::string text;
    const char* error;
  };
  // Each length case supplies as many bytes as it announces, so the length alone is refused: 0x11
  // is 17 and 34 hex digits are 17 bytes. Cutting two digits off `mh`, or adding two, leaves it
  // one byte short or long. The CID cases change the version or codec byte in front of an intact
  // `mh`.
  const Case cases[] = {
      {"", "empty peer id"},
      {"12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3p0", "invalid base58 peer id: invalid symbol at 51"},
      {codec::base58_encode(*codec::hex_decode(mh.substr(0, mh.size() - 2))), "malformed multihash"},
      {codec::base58_encode(*codec::hex_decode(mh + "00")), "malformed multihash"},
      {codec::base58_encode(*codec::hex_decode("0100")), "unsupported multihash code 1"},
      {codec::base58_encode(*codec::hex_decode("1211" + std::string(34, '0'))), "invalid digest length 17"},
      {codec::base58_encode(*codec::hex_decode("002b" + std::string(86, '0'))), "invalid digest length 43"},
      {codec::base58_encode(*codec::hex_decode("0000")), "invalid digest length 0"},
      {codec::base58_encode(*codec::hex_decode("80")), "malformed multihash"},
      {"bafzaajaiaejcahwr5d5ofrfbis4l5d6uwr57hu5tjodrypfm6yaq6dsc2r2pzyt", "invalid CID text: non-zero trailing bits at 62"},
      {"bAFZAAJAIAEJCAHWR5D5OFRFBIS4L5D6UWR57HU5TJODRYPFM6YAQ6DSC2R2PZYT6", "invalid CID text"},
      {cid_of("0170" + mh), "CID codec is not libp2p-key"},
      {cid_of("0072" + mh), "not a CIDv1"},
      {cid_of("0272" + mh), "not a CIDv1"},
      {cid_of("0172" + mh + "00"), "malformed multihash"},
  };
  for (const auto& c : cases) {
    const auto d = PeerId::parse(c.text);
    ASSERT_FALSE(d.ok()) << c.text;
    EXPECT_EQ(d.error().message, c.error) << c.text;
  }
}

TEST(PeerId, PublicKeyProtobufAcceptsOnlyEd25519) {
  struct Case {
    const char* hex;
    const char* error;  // nullptr: accepted
  };
  const std::string key(64, 'a');
  // Both orders must decode, so the decoder may not rely on the key type coming first.
  const std::string cases_hex[] = {"08011220" + key, "1220" + key + "0801"};  // fields in either order
  for (const auto& h : cases_hex) EXPECT_TRUE(decode_public_key(*codec::hex_decode(h)).ok()) << h;
  // This decoder is stricter than the Noise payload's, which skips unknown fields: here an extra
  // field in front makes the key malformed. A missing type or key is malformed too.
  const Case refused[] = {
      {"0802122053dadf1d5a164d6b4acdb15e24aa4c5b1d3461bdbd42abedb0a4404d56ced8fb", "unsupported key type 2"},
      {"0801121f00000000000000000000000000000000000000000000000000000000000000", "invalid Ed25519 key length 31"},
      {"080112", "malformed public key"},
      {"0801", "malformed public key"},
      {"1a00080112200000000000000000000000000000000000000000000000000000000000000000", "malformed public key"},
  };
  for (const auto& c : refused) {
    const auto d = decode_public_key(*codec::hex_decode(c.hex));
    ASSERT_FALSE(d.ok()) << c.hex;
    EXPECT_EQ(d.error().message, c.error);
  }
}

}  // namespace
}  // namespace vault_core::net
