#include "core/net/noise.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>

#include "core/codec/text.hpp"
#include "core/net/varint.hpp"

namespace vault_core::net::noise {

namespace {

using Hash = std::array<std::uint8_t, 32>;

VaultError fail(const char* what) { return VaultError::io_text(std::string("noise: ") + what); }

void hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data, std::uint8_t out[32]) {
  unsigned len = 32;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out, &len)) std::abort();
}

// HKDF as Noise defines it, with two outputs.
void hkdf2(const Hash& ck, std::span<const std::uint8_t> ikm, platform::SecretArray<32>& out1,
           platform::SecretArray<32>& out2) {
  platform::SecretArray<32> temp;
  hmac_sha256(ck, ikm, temp.data());
  const std::uint8_t one = 1;
  hmac_sha256(temp.bytes(), {&one, 1}, out1.data());
  std::uint8_t in2[33];
  std::memcpy(in2, out1.data(), 32);
  in2[32] = 2;
  hmac_sha256(temp.bytes(), in2, out2.data());
  platform::secure_wipe(in2, sizeof in2);
}

void nonce_bytes(std::uint64_t n, std::uint8_t iv[12]) {
  std::memset(iv, 0, 4);
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
}

}  // namespace

// Two contexts keyed once; each message only sets its nonce.
struct CipherState::Ctx {
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  ~Ctx() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
};

CipherState::CipherState(const platform::Key32& key) : ctx_(std::make_unique<Ctx>()) {
  ctx_->enc = EVP_CIPHER_CTX_new();
  ctx_->dec = EVP_CIPHER_CTX_new();
  if (!ctx_->enc || !ctx_->dec || EVP_EncryptInit_ex(ctx_->enc, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx_->dec, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr) != 1)
    std::abort();
}
CipherState::CipherState(CipherState&&) noexcept = default;
CipherState& CipherState::operator=(CipherState&&) noexcept = default;
CipherState::~CipherState() = default;

Status CipherState::encrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plain,
                            std::vector<std::uint8_t>& out) {
  if (nonce_ >= kNonceLimit) return fail("nonce exhausted");
  if (plain.size() > kMaxPlaintext) return fail("message too large");
  const std::size_t base = out.size();
  out.resize(base + plain.size() + kTagSize);
  auto st = encrypt(ad, plain, std::span<std::uint8_t>(out).subspan(base));
  if (!st.ok()) out.resize(base);
  return st;
}

Status CipherState::encrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plain,
                            std::span<std::uint8_t> out) {
  if (nonce_ >= kNonceLimit) return fail("nonce exhausted");
  if (plain.size() > kMaxPlaintext || out.size() < plain.size() + kTagSize) return fail("message too large");
  std::uint8_t iv[12];
  nonce_bytes(nonce_, iv);
  EVP_CIPHER_CTX* c = ctx_->enc;
  int len = 0;
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv) != 1 ||
      (!ad.empty() && EVP_EncryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) ||
      EVP_EncryptUpdate(c, out.data(), &len, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c, out.data() + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + plain.size()) != 1)
    std::abort();
  ++nonce_;
  return {};
}

Status CipherState::decrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> cipher,
                            std::vector<std::uint8_t>& out) {
  if (cipher.size() < kTagSize) return fail("decryption failed");
  if (cipher.size() > kMaxMessage) return fail("message too large");
  out.resize(cipher.size() - kTagSize);
  auto st = decrypt(ad, cipher, std::span<std::uint8_t>(out));
  if (!st.ok()) out.clear();
  return st;
}

Status CipherState::decrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> cipher,
                            std::span<std::uint8_t> out) {
  if (nonce_ >= kNonceLimit) return fail("nonce exhausted");
  if (cipher.size() < kTagSize) return fail("decryption failed");
  if (cipher.size() > kMaxMessage) return fail("message too large");
  std::uint8_t iv[12];
  nonce_bytes(nonce_, iv);
  EVP_CIPHER_CTX* c = ctx_->dec;
  const std::size_t n = cipher.size() - kTagSize;
  if (out.size() < n) return fail("message too large");
  std::uint8_t tag[kTagSize];
  std::memcpy(tag, cipher.data() + n, kTagSize);
  int len = 0;
  bool ok = EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, iv) == 1 &&
            (ad.empty() || EVP_DecryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1) &&
            EVP_DecryptUpdate(c, out.data(), &len, cipher.data(), static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) == 1 &&
            EVP_DecryptFinal_ex(c, out.data() + len, &len) == 1;
  if (!ok) {
    OPENSSL_cleanse(out.data(), n);
    return fail("decryption failed");
  }
  ++nonce_;
  return {};
}

std::vector<std::uint8_t> encode_payload(const HandshakePayload& p) {
  std::vector<std::uint8_t> out;
  out.push_back(1 << 3 | 2);
  put_uvarint(out, p.identity_key.size());
  out.insert(out.end(), p.identity_key.begin(), p.identity_key.end());
  out.push_back(2 << 3 | 2);
  put_uvarint(out, p.identity_sig.size());
  out.insert(out.end(), p.identity_sig.begin(), p.identity_sig.end());
  return out;
}

codec::Decoded<HandshakePayload> decode_payload(std::span<const std::uint8_t> b) {
  HandshakePayload p;
  const auto bad = [] { return codec::decode_error("malformed handshake payload"); };
  std::size_t i = 0;
  while (i < b.size()) {
    UvarintRead tag{};
    if (get_uvarint(b.subspan(i), tag) != UvarintStatus::Ok) return bad();
    i += tag.length;
    const std::uint64_t field = tag.value >> 3;
    switch (tag.value & 7) {
      case 0: {
        UvarintRead v{};
        if (get_uvarint(b.subspan(i), v) != UvarintStatus::Ok) return bad();
        i += v.length;
        break;
      }
      case 1:
        if (b.size() - i < 8) return bad();
        i += 8;
        break;
      case 5:
        if (b.size() - i < 4) return bad();
        i += 4;
        break;
      case 2: {
        UvarintRead len{};
        if (get_uvarint(b.subspan(i), len) != UvarintStatus::Ok) return bad();
        i += len.length;
        if (len.value > b.size() - i) return bad();
        const auto v = b.subspan(i, static_cast<std::size_t>(len.value));
        i += v.size();
        if (field == 1) p.identity_key.assign(v.begin(), v.end());
        if (field == 2) p.identity_sig.assign(v.begin(), v.end());
        break;
      }
      default:
        return bad();
    }
    if (field == 0) return bad();
  }
  return p;
}

codec::Decoded<PeerId> verify_payload(const HandshakePayload& p, std::span<const std::uint8_t, 32> remote_static) {
  auto key = decode_public_key(p.identity_key);
  if (!key) return codec::decode_error("bad identity key: " + key.error().message);
  if (p.identity_sig.size() != 64) return codec::decode_error("bad identity signature");
  std::vector<std::uint8_t> msg(kStaticKeyLabel.begin(), kStaticKeyLabel.end());
  msg.insert(msg.end(), remote_static.begin(), remote_static.end());
  if (!crypto::keys::verify_signature(*key, msg, std::span<const std::uint8_t, 64>(p.identity_sig.data(), 64)).ok())
    return codec::decode_error("bad identity signature");
  return PeerId::from_public_key(*key);
}

struct Handshake::State {
  const crypto::keys::SigningKeyPair* identity;
  bool initiator;
  int step = 0;  // messages done
  std::optional<PeerId> expected;
  std::optional<PeerId> remote;
  Hash h{};
  Hash ck{};
  std::optional<CipherState> cipher;
  platform::Key32 s_secret, e_secret;
  std::array<std::uint8_t, 32> s_pub{}, e_pub{}, rs{}, re{};

  void mix_hash(std::span<const std::uint8_t> data) {
    crypto_hash_sha256_state c;
    crypto_hash_sha256_init(&c);
    crypto_hash_sha256_update(&c, h.data(), h.size());
    crypto_hash_sha256_update(&c, data.data(), data.size());
    crypto_hash_sha256_final(&c, h.data());
  }
  void mix_key(std::span<const std::uint8_t> ikm) {
    platform::SecretArray<32> ck_out, k;
    hkdf2(ck, ikm, ck_out, k);
    std::memcpy(ck.data(), ck_out.data(), 32);
    cipher.emplace(k);
  }
  Status dh(const platform::Key32& secret, const std::array<std::uint8_t, 32>& pub) {
    platform::Key32 shared;
    if (crypto_scalarmult(shared.data(), secret.data(), pub.data()) != 0) return fail("invalid public key");
    mix_key(shared.bytes());
    return {};
  }
  Status encrypt_and_hash(std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& out) {
    const std::size_t base = out.size();
    if (cipher) {
      QB_TRY(cipher->encrypt(h, plain, out));
    } else {
      out.insert(out.end(), plain.begin(), plain.end());
    }
    mix_hash(std::span<const std::uint8_t>(out).subspan(base));
    return {};
  }
  Status decrypt_and_hash(std::span<const std::uint8_t> c, std::vector<std::uint8_t>& plain) {
    if (cipher) {
      QB_TRY(cipher->decrypt(h, c, plain));
    } else {
      plain.assign(c.begin(), c.end());
    }
    mix_hash(c);
    return {};
  }
  std::vector<std::uint8_t> payload() const {
    std::vector<std::uint8_t> msg(kStaticKeyLabel.begin(), kStaticKeyLabel.end());
    msg.insert(msg.end(), s_pub.begin(), s_pub.end());
    const auto sig = identity->sign(msg);
    const auto key = encode_public_key(identity->public_key());
    return encode_payload({{key.begin(), key.end()}, {sig.begin(), sig.end()}});
  }
  Status take_payload(std::span<const std::uint8_t> plain) {
    auto p = decode_payload(plain);
    if (!p) return fail(p.error().message.c_str());
    auto id = verify_payload(*p, rs);
    if (!id) return fail(id.error().message.c_str());
    if (expected && *id != *expected)
      return VaultError::io_text("noise: peer id mismatch: expected " + expected->to_base58() + ", got " +
                                 id->to_base58());
    remote = std::move(*id);
    return {};
  }
};

Handshake::Handshake(std::unique_ptr<State> s) : s_(std::move(s)) {}
Handshake::Handshake(Handshake&&) noexcept = default;
Handshake& Handshake::operator=(Handshake&&) noexcept = default;
Handshake::~Handshake() = default;

namespace {
void keypair(platform::Key32& secret, std::array<std::uint8_t, 32>& pub) {
  randombytes_buf(secret.data(), secret.size());
  crypto_scalarmult_base(pub.data(), secret.data());
}
}  // namespace


Handshake Handshake::initiator(const crypto::keys::SigningKeyPair& identity, std::optional<PeerId> expected) {
  if (sodium_init() < 0) std::abort();
  auto s = std::make_unique<State>();
  s->identity = &identity;
  s->initiator = true;
  s->expected = std::move(expected);
  std::memcpy(s->h.data(), kProtocolName.data(), 32);
  s->ck = s->h;
  s->mix_hash({});  // empty prologue
  keypair(s->s_secret, s->s_pub);
  return Handshake(std::move(s));
}

Handshake Handshake::responder(const crypto::keys::SigningKeyPair& identity) {
  Handshake hs = initiator(identity, std::nullopt);
  hs.s_->initiator = false;
  return hs;
}

Result<std::vector<std::uint8_t>> Handshake::write_message() {
  State& s = *s_;
  std::vector<std::uint8_t> out;
  const bool my_turn = s.initiator ? (s.step == 0 || s.step == 2) : s.step == 1;
  if (!my_turn) return fail("handshake out of order");
  if (s.step == 0) {  // -> e
    keypair(s.e_secret, s.e_pub);
    out.insert(out.end(), s.e_pub.begin(), s.e_pub.end());
    s.mix_hash(s.e_pub);
    QB_TRY(s.encrypt_and_hash({}, out));
  } else if (s.step == 1) {  // <- e, ee, s, es
    keypair(s.e_secret, s.e_pub);
    out.insert(out.end(), s.e_pub.begin(), s.e_pub.end());
    s.mix_hash(s.e_pub);
    QB_TRY(s.dh(s.e_secret, s.re));
    QB_TRY(s.encrypt_and_hash(s.s_pub, out));
    QB_TRY(s.dh(s.s_secret, s.re));
    QB_TRY(s.encrypt_and_hash(s.payload(), out));
  } else {  // -> s, se
    QB_TRY(s.encrypt_and_hash(s.s_pub, out));
    QB_TRY(s.dh(s.s_secret, s.re));
    QB_TRY(s.encrypt_and_hash(s.payload(), out));
  }
  ++s.step;
  return out;
}

Status Handshake::read_message(std::span<const std::uint8_t> m) {
  State& s = *s_;
  const bool their_turn = s.initiator ? s.step == 1 : (s.step == 0 || s.step == 2);
  if (!their_turn) return fail("handshake out of order");
  std::vector<std::uint8_t> plain;
  if (s.step == 0) {
    if (m.size() < 32) return fail("short handshake message");
    std::memcpy(s.re.data(), m.data(), 32);
    s.mix_hash(s.re);
    QB_TRY(s.decrypt_and_hash(m.subspan(32), plain));
  } else if (s.step == 1) {
    if (m.size() < 32 + 48) return fail("short handshake message");
    std::memcpy(s.re.data(), m.data(), 32);
    s.mix_hash(s.re);
    QB_TRY(s.dh(s.e_secret, s.re));
    QB_TRY(s.decrypt_and_hash(m.subspan(32, 48), plain));
    std::memcpy(s.rs.data(), plain.data(), 32);
    QB_TRY(s.dh(s.e_secret, s.rs));
    QB_TRY(s.decrypt_and_hash(m.subspan(80), plain));
    QB_TRY(s.take_payload(plain));
  } else {
    if (m.size() < 48) return fail("short handshake message");
    QB_TRY(s.decrypt_and_hash(m.subspan(0, 48), plain));
    std::memcpy(s.rs.data(), plain.data(), 32);
    QB_TRY(s.dh(s.e_secret, s.rs));
    QB_TRY(s.decrypt_and_hash(m.subspan(48), plain));
    QB_TRY(s.take_payload(plain));
  }
  ++s.step;
  return {};
}

bool Handshake::complete() const { return s_->step == 3; }

const PeerId& Handshake::remote_peer() const { return *s_->remote; }

TransportKeys Handshake::split() {
  platform::SecretArray<32> k1, k2;
  hkdf2(s_->ck, {}, k1, k2);
  if (s_->initiator) return {CipherState(k1), CipherState(k2)};
  return {CipherState(k2), CipherState(k1)};
}

}  // namespace vault_core::net::noise
