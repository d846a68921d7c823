#include "core/net/peer_id.hpp"

#include <algorithm>
#include <cctype>

#include "core/codec/base32.hpp"
#include "core/codec/base58.hpp"
#include "core/net/varint.hpp"

namespace vault_core::net {

using codec::decode_error;
using codec::Decoded;

std::array<std::uint8_t, kEd25519PublicKeyProtoSize> encode_public_key(const Ed25519PublicKey& key) {
  std::array<std::uint8_t, kEd25519PublicKeyProtoSize> out{};
  std::copy(kEd25519PublicKeyPrefix.begin(), kEd25519PublicKeyPrefix.end(), out.begin());
  std::copy(key.begin(), key.end(), out.begin() + kEd25519PublicKeyPrefix.size());
  return out;
}

Decoded<Ed25519PublicKey> decode_public_key(std::span<const std::uint8_t> p) {
  std::optional<std::uint64_t> type;
  std::optional<std::span<const std::uint8_t>> data;
  std::size_t i = 0;
  while (i < p.size()) {
    UvarintRead tag{}, v{};
    if (get_uvarint(p.subspan(i), tag) != UvarintStatus::Ok) return decode_error("malformed public key");
    i += tag.length;
    if (get_uvarint(p.subspan(i), v) != UvarintStatus::Ok) return decode_error("malformed public key");
    i += v.length;
    if (tag.value == (1 << 3 | 0)) {
      type = v.value;
    } else if (tag.value == (2 << 3 | 2)) {
      if (v.value > p.size() - i) return decode_error("malformed public key");
      data = p.subspan(i, v.value);
      i += v.value;
    } else {
      return decode_error("malformed public key");
    }
  }
  if (!type || !data) return decode_error("malformed public key");
  if (*type != 1) return decode_error("unsupported key type " + std::to_string(*type));
  if (data->size() != 32) return decode_error("invalid Ed25519 key length " + std::to_string(data->size()));
  Ed25519PublicKey key;
  std::copy(data->begin(), data->end(), key.begin());
  return key;
}

PeerId PeerId::from_public_key(const Ed25519PublicKey& key) {
  std::vector<std::uint8_t> b{static_cast<std::uint8_t>(kMultihashIdentity),
                              static_cast<std::uint8_t>(kEd25519PublicKeyProtoSize)};
  const auto proto = encode_public_key(key);
  b.insert(b.end(), proto.begin(), proto.end());
  return PeerId(std::move(b));
}

Decoded<PeerId> PeerId::from_bytes(std::span<const std::uint8_t> mh) {
  if (mh.empty()) return decode_error("empty peer id");
  UvarintRead code{}, len{};
  if (get_uvarint(mh, code) != UvarintStatus::Ok) return decode_error("malformed multihash");
  if (get_uvarint(mh.subspan(code.length), len) != UvarintStatus::Ok) return decode_error("malformed multihash");
  const std::size_t head = code.length + len.length;
  if (len.value != mh.size() - head) return decode_error("malformed multihash");
  if (code.value == kMultihashIdentity) {
    if (len.value == 0 || len.value > kMaxInlineKeyLength)
      return decode_error("invalid digest length " + std::to_string(len.value));
  } else if (code.value == kMultihashSha256) {
    if (len.value != 32) return decode_error("invalid digest length " + std::to_string(len.value));
  } else {
    return decode_error("unsupported multihash code " + std::to_string(code.value));
  }
  return PeerId(std::vector<std::uint8_t>(mh.begin(), mh.end()));
}

Decoded<PeerId> PeerId::parse(std::string_view text) {
  if (text.empty()) return decode_error("empty peer id");
  if (text[0] == 'b') {
    std::string upper(text.substr(1));
    for (char& c : upper) {
      if (std::isupper(static_cast<unsigned char>(c))) return decode_error("invalid CID text");
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    auto raw = codec::base32_decode_unpadded(upper);
    if (!raw) return decode_error("invalid CID text: " + raw.error().message);
    std::span<const std::uint8_t> b(*raw);
    UvarintRead version{}, codec_id{};
    if (get_uvarint(b, version) != UvarintStatus::Ok || version.value != 1) return decode_error("not a CIDv1");
    b = b.subspan(version.length);
    if (get_uvarint(b, codec_id) != UvarintStatus::Ok || codec_id.value != kCidLibp2pKey)
      return decode_error("CID codec is not libp2p-key");
    return from_bytes(b.subspan(codec_id.length));
  }
  auto raw = codec::base58_decode(text);
  if (!raw) return decode_error("invalid base58 peer id: " + raw.error().message);
  return from_bytes(*raw);
}

std::string PeerId::to_base58() const { return codec::base58_encode(bytes_); }

std::string PeerId::to_cid() const {
  std::vector<std::uint8_t> b;
  put_uvarint(b, 1);
  put_uvarint(b, kCidLibp2pKey);
  b.insert(b.end(), bytes_.begin(), bytes_.end());
  std::string text = codec::base32_encode(b, false);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "b" + text;
}

std::optional<Ed25519PublicKey> PeerId::ed25519_key() const {
  if (bytes_.size() != 2 + kEd25519PublicKeyProtoSize || bytes_[0] != kMultihashIdentity) return std::nullopt;
  auto key = decode_public_key(std::span<const std::uint8_t>(bytes_).subspan(2));
  if (!key) return std::nullopt;
  return *key;
}

}  // namespace vault_core::net
