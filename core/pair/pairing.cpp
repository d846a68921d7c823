/*
 * Turns a short PIN into a strong key shared by two devices, using SPAKE2 over Ed25519, then uses
 * that key to check the joining device and wrap the vault key. Each side blinds a random point
 * with a scalar derived from the PIN, removes the other side's blinding and hashes the transcript
 * into the shared key, from which HKDF labels derive separate transfer and proof keys. The host
 * calls start_spake, then finish_spake, which also verifies the client's proof. The client creates
 * its message on construction and must call finish_spake before it can prove possession or
 * decrypt.
 */
#include "core/pair/pairing.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "core/codec/text.hpp"
#include "core/crypto/bip39.hpp"
#include "core/crypto/blake3.hpp"
#include "core/crypto/cipher.hpp"
#include "core/pair/labels.hpp"
#include "core/pair/spake2.hpp"

namespace vault_core::pairing {

namespace {

using platform::Key32;

// The label and the header's hash: what the bundle's vault key box is bound to.
std::vector<std::uint8_t> header_bound_aad(std::span<const std::uint8_t> header_data) {
  // Both devices must pass the same header bytes: a single changed byte gives another digest, and
  // the vault key box then no longer opens.
  std::vector<std::uint8_t> aad(codec::bytes_of(kVaultKeyHeaderWrapLabel).begin(),
                                codec::bytes_of(kVaultKeyHeaderWrapLabel).end());
  const auto digest = crypto::blake3::hash(header_data);
  aad.insert(aad.end(), digest.begin(), digest.end());
  return aad;
}

class OsBytes final : public ByteSource {
 public:
  void fill(std::span<std::uint8_t> out) override { randombytes_buf(out.data(), out.size()); }
};

VaultError refuse(const char* text) { return VaultError::invalid_header(text); }

// HKDF-SHA256; an empty salt is the all-zero salt of RFC 5869.
bool hkdf(std::span<const std::uint8_t> ikm, std::string_view info, std::span<std::uint8_t> out) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context keeps its own reference to the algorithm, so this one can be released at once,
  // before the null check, without a leak on either path.
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return false;
  // An empty span may have a null data pointer; this byte gives OpenSSL a real address to go with
  // the length 0.
  static const std::uint8_t kEmpty = 0;
  OSSL_PARAM params[4] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                        const_cast<std::uint8_t*>(ikm.empty() ? &kEmpty : ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

void sha256(std::span<const std::uint8_t> in, std::uint8_t* out) {
  crypto_hash_sha256(out, in.data(), in.size());
}

// Skips the side letter in byte 0 and views the 32 point bytes after it, without copying, so the
// message must outlive the span.
std::span<const std::uint8_t, 32> point_of(const Message& m) { return std::span<const std::uint8_t, 32>(m.data() + 1, 32); }

// Reducing 64 random bytes, far more than the group order needs, keeps the result practically
// uniform. Zero is drawn again because it would cancel the random part of the message and leave
// only the blinding.
Key32 fresh_scalar(ByteSource& random) {
  for (;;) {
    platform::SecretArray<64> wide;
    random.fill(wide.mut_bytes());
    Key32 s = spake2::reduce_scalar(wide.bytes());
    if (!sodium_is_zero(s.data(), s.size())) return s;
  }
}

// Side A or B's message for a scalar; a zero-probability unusable point is drawn again.
Message start_side(std::uint8_t side, Key32& scalar, const Key32& w, const spake2::Point& blind, ByteSource& random) {
  // scalar is both input and output: a retry replaces it. Callers must therefore store the scalar
  // after this returns, or it would not belong to the message that was sent.
  for (;;) {
    if (auto p = spake2::element(scalar, w, blind)) {
      Message m{};
      m[0] = side;
      std::copy(p->begin(), p->end(), m.begin() + 1);
      return m;
    }
    scalar = fresh_scalar(random);
  }
}

// The other side's message must be 33 bytes, carry its letter and a point of the group.
std::optional<Key32> finish_side(std::span<const std::uint8_t> peer, std::uint8_t peer_side, const Key32& scalar,
                                 const Key32& w, const spake2::Point& peer_blind) {
  // The length is tested first so that peer[0] exists. The letter check also refuses a side's own
  // message when it is sent back to it.
  if (peer.size() != kMessageBytes || peer[0] != peer_side) return std::nullopt;
  return spake2::shared_point(scalar, w, peer_blind, std::span<const std::uint8_t, 32>(peer.data() + 1, 32));
}

// The four words depend only on the shared key, so equal words on both screens mean that both ends
// derived the same key. Before a completed exchange there is no key and the call is refused.
Result<Words> words_for(const std::optional<Key32>& key) {
  if (!key) return refuse("SPAKE2 not completed");
  const auto idx = spake2::word_indexes(*key);
  const auto list = word_list();
  return Words{list[idx[0]], list[idx[1]], list[idx[2]], list[idx[3]]};
}

}  // namespace

// One shared instance that lives until the program ends, so objects that keep a pointer to it, as
// PairingHost does, cannot outlast it in normal use.
ByteSource& os_bytes() {
  static OsBytes source;
  return source;
}

// Built once, on first use, and thread-safe as a local static. The entries are views into the text
// of english_word_list, not copies, so that text must stay alive.
std::span<const std::string_view> word_list() {
  static const std::vector<std::string_view> words = [] {
    const std::string_view text = crypto::bip39::english_word_list();
    // The list is part of the wire format: both devices must index the same words.
    if (text.size() != 13'116) std::abort();
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // The bound is inclusive so that a last line without a newline and an empty tail both end the
    // loop. For "ab\ncd\n", of size 6, the pieces start at 0, 3 and 6; the last is empty and
    // skipped, and start becomes 7.
    while (start <= text.size()) {
      std::size_t nl = text.find('\n', start);
      if (nl == std::string_view::npos) nl = text.size();
      std::string_view piece = text.substr(start, nl - start);
      // Trims spaces and the control characters from tab to carriage return at both ends, so CRLF
      // line ends do not become part of a word.
      while (!piece.empty() && (piece.front() == ' ' || (piece.front() >= '\t' && piece.front() <= '\r')))
        piece.remove_prefix(1);
      while (!piece.empty() && (piece.back() == ' ' || (piece.back() >= '\t' && piece.back() <= '\r')))
        piece.remove_suffix(1);
      if (!piece.empty()) out.push_back(piece);
      start = nl + 1;
    }
    if (out.size() != crypto::bip39::kListWords || out.front() != "abandon" || out.back() != "zoo") std::abort();
    return out;
  }();
  return words;
}

namespace spake2 {

// kM blinds the host's message and kN the client's; the receiving side subtracts the same point
// again. Both devices need identical bytes here, or the blinding does not cancel and their keys
// differ.
const Point kM = {0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f, 0x8c, 0x78, 0x54, 0x96, 0x3b,
                  0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6, 0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
const Point kN = {0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72, 0xea, 0xf9, 0xc3, 0xc6, 0x32,
                  0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65, 0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};

// Maps 32 random bits to a digit without bias: the high half of v * 10 is the digit, and the top
// six values of the low half are refused, which leaves each digit exactly 429,496,729 inputs. For
// example, v = 429,496,730 gives 4,294,967,300, so the high half is 1, the low half is 4 and the
// digit is 1. v = 429,496,729 gives a low half of 4,294,967,290 and is refused.
std::optional<std::uint8_t> pin_digit(std::uint32_t v) {
  const std::uint64_t p = std::uint64_t{v} * 10;
  if (static_cast<std::uint32_t>(p) > 4'294'967'289U) return std::nullopt;
  return static_cast<std::uint8_t>(p >> 32);
}

// Both sides must get the same scalar from the same PIN bytes. HKDF yields 48 bytes, read as one
// big-endian number; the loop reverses them because reduce_scalar reads little-endian, so okm[47]
// lands in wide[0] and okm[0] in wide[47]. An HKDF failure aborts, since there is no error to
// return.
Key32 password_scalar(std::span<const std::uint8_t> password) {
  platform::SecretArray<48> okm;
  if (!hkdf(password, kPasswordScalarInfo, okm.mut_bytes())) std::abort();
  platform::SecretArray<64> wide;
  for (std::size_t i = 0; i < 48; ++i) wide[i] = okm[47 - i];  // big-endian in, little-endian out
  return reduce_scalar(wide.bytes());
}

Key32 reduce_scalar(std::span<const std::uint8_t, 64> wide) {
  Key32 s;
  crypto_core_ed25519_scalar_reduce(s.data(), wide.data());
  return s;
}

// Computes scalar * B + w * blind, with B the Ed25519 base point. The noclamp variants are needed
// because clamping would alter the scalars, and the other side could then no longer subtract w *
// blind exactly. A failure in one of the three steps gives nullopt.
std::optional<Point> element(const Key32& scalar, const Key32& w, const Point& blind) {
  Point sb{}, wb{}, out{};
  if (crypto_scalarmult_ed25519_base_noclamp(sb.data(), scalar.data()) != 0) return std::nullopt;
  if (crypto_scalarmult_ed25519_noclamp(wb.data(), w.data(), blind.data()) != 0) return std::nullopt;
  if (crypto_core_ed25519_add(out.data(), sb.data(), wb.data()) != 0) return std::nullopt;
  return out;
}

// Undoes the peer's blinding and multiplies by the own scalar. If the host drew x and the client
// y, the host gets x * (y * B) and the client y * (x * B), the same point. A different PIN gives
// another w, so the blinding stays in; that normally yields a different point, not an error.
std::optional<Key32> shared_point(const Key32& scalar, const Key32& w, const Point& peer_blind,
                                  std::span<const std::uint8_t, 32> peer) {
  Point wb{}, diff{};
  Key32 k;
  if (crypto_scalarmult_ed25519_noclamp(wb.data(), w.data(), peer_blind.data()) != 0) return std::nullopt;
  if (crypto_core_ed25519_sub(diff.data(), peer.data(), wb.data()) != 0) return std::nullopt;
  // noclamp refuses points of small order, outside the prime-order subgroup and the identity.
  if (crypto_scalarmult_ed25519_noclamp(k.data(), scalar.data(), diff.data()) != 0) return std::nullopt;
  return k;
}

// Hashes six 32-byte fields at offsets 0, 32, 64, 96, 128 and 160: the digests of the password and
// both identities, then x, y and k. On both devices x must be the host's point and y the client's;
// swapping them on one side would give different keys.
Key32 transcript_key(std::span<const std::uint8_t> password, std::span<const std::uint8_t, 32> x,
                     std::span<const std::uint8_t, 32> y, const Key32& k) {
  platform::SecretArray<192> t;
  sha256(password, t.data());
  sha256(codec::bytes_of(kHostIdentity), t.data() + 32);
  sha256(codec::bytes_of(kClientIdentity), t.data() + 64);
  std::copy(x.begin(), x.end(), t.data() + 96);
  std::copy(y.begin(), y.end(), t.data() + 128);
  std::copy(k.bytes().begin(), k.bytes().end(), t.data() + 160);
  Key32 out;
  sha256(t.bytes(), out.data());
  return out;
}

std::array<std::uint16_t, 4> word_indexes_of_hash(std::span<const std::uint8_t, 32> h) {
  std::array<std::uint16_t, 4> idx{};
  for (std::size_t i = 0; i < 4; ++i) {
    // Reads two bytes as a little-endian number, so four words use the first eight hash bytes.
    // With 0x34 and 0x12 the number is 0x1234 = 4660, and in the 2048-word list 4660 % 2048 = 564.
    // As 65,536 is a multiple of 2048, each index is equally likely.
    const std::uint16_t n = static_cast<std::uint16_t>(h[2 * i] | (h[2 * i + 1] << 8));
    idx[i] = static_cast<std::uint16_t>(n % crypto::bip39::kListWords);
  }
  return idx;
}

std::array<std::uint16_t, 4> word_indexes(const Key32& shared_key) {
  auto h = crypto::blake3::hash(shared_key.bytes());
  auto idx = word_indexes_of_hash(h);
  sodium_memzero(h.data(), h.size());
  return idx;
}

// Differs from proof_key only in the label, which keeps the key that encrypts the vault key apart
// from the one that authenticates the client's proof.
Result<Key32> transfer_key(const Key32& shared_key) {
  Key32 out;
  if (!hkdf(shared_key.bytes(), kTransferKeyLabel, out.mut_bytes())) return refuse("pairing transfer HKDF expand failed");
  return out;
}

Result<Key32> proof_key(const Key32& shared_key) {
  Key32 out;
  if (!hkdf(shared_key.bytes(), kProofKeyLabel, out.mut_bytes())) return refuse("pairing transfer HKDF expand failed");
  return out;
}

// Builds what the client signs and the host rebuilds to verify: the label followed by a 32-byte
// HMAC over the challenge, both messages, the device id and both public keys. The fields have
// fixed sizes, so they need no separators, but their order must match on both sides. Changing one
// of them, or using another shared key, changes the signed bytes.
Result<std::vector<std::uint8_t>> proof_message(const Key32& shared_key,
                                                std::span<const std::uint8_t, kChallengeBytes> challenge,
                                                const Message& host_message, const Message& client_message,
                                                const codec::Uuid& device_id,
                                                std::span<const std::uint8_t, 32> exchange_public_key,
                                                std::span<const std::uint8_t, 32> signing_public_key) {
  QB_ASSIGN_OR_RETURN(Key32 key, proof_key(shared_key));
  std::vector<std::uint8_t> data;
  data.reserve(kChallengeBytes + 2 * kMessageBytes + 16 + 64);
  data.insert(data.end(), challenge.begin(), challenge.end());
  data.insert(data.end(), host_message.begin(), host_message.end());
  data.insert(data.end(), client_message.begin(), client_message.end());
  data.insert(data.end(), device_id.bytes.begin(), device_id.bytes.end());
  data.insert(data.end(), exchange_public_key.begin(), exchange_public_key.end());
  data.insert(data.end(), signing_public_key.begin(), signing_public_key.end());
  std::vector<std::uint8_t> out(codec::bytes_of(kProofSigningLabel).begin(), codec::bytes_of(kProofSigningLabel).end());
  // Makes room after the label for the MAC, which HMAC writes there directly at offset
  // kProofSigningLabel.size().
  out.resize(out.size() + 32);
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
           out.data() + kProofSigningLabel.size(), &len) == nullptr ||
      len != 32)
    std::abort();
  return out;
}

}  // namespace spake2

PairingHost::PairingHost(const codec::Uuid& host_device_id, const Clock& clock, ByteSource& random)
    : host_device_id_(host_device_id), clock_(&clock), random_(&random), created_(clock.monotonic()) {
  // i moves on only when pin_digit accepts the draw, so a refused value costs four more random
  // bytes and never leaves a gap. Digits are stored as ASCII characters, because the client hashes
  // the bytes of the PIN text it is given.
  for (std::size_t i = 0; i < kPinDigits;) {
    std::array<std::uint8_t, 4> b{};
    random.fill(b);
    const std::uint32_t v = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
                            std::uint32_t{b[3]} << 24;
    if (auto d = spake2::pin_digit(v)) pin_[i++] = static_cast<std::uint8_t>('0' + *d);
  }
  password_scalar_ = spake2::password_scalar(pin_.bytes());
}

// An age of exactly kPinLifetime still passes. The attempt is counted before the exchange begins,
// so a run that is never finished uses one up too. Starting again replaces the run in progress,
// and its old scalar is gone.
Result<Message> PairingHost::start_spake() {
  if (clock_->monotonic() - created_ > kPinLifetime) return refuse("pairing PIN expired");
  if (attempts_ >= kMaxAttempts) return refuse("pairing attempts exhausted");
  ++attempts_;
  Key32 scalar = fresh_scalar(*random_);
  const Message m = start_side(kHostSide, scalar, password_scalar_, spake2::kM, *random_);
  run_.emplace(Run{scalar, m});
  return m;
}

Status PairingHost::finish_spake(const ClientAuthProof& auth, std::span<const std::uint8_t, kChallengeBytes> challenge) {
  if (!run_) return refuse("SPAKE2 not started");
  const Run run = *run_;
  // The run is taken out before anything is checked, so each start_spake allows one try at the
  // PIN. After a failure the caller needs a new start_spake, which counts against kMaxAttempts.
  run_.reset();
  const auto k = finish_side(auth.client_message, kClientSide, run.scalar, password_scalar_, spake2::kN);
  if (!k) return refuse("SPAKE2 key exchange failed");
  Message client{};
  std::copy(auth.client_message.begin(), auth.client_message.end(), client.begin());
  Key32 key = spake2::transcript_key(pin_.bytes(), point_of(run.message), point_of(client), *k);
  // The span built for verify_signature has a fixed length, so the size must be right before it is
  // made.
  if (auth.signature.size() != kProofBytes) return VaultError::invalid_signature();
  QB_ASSIGN_OR_RETURN(auto message, spake2::proof_message(key, challenge, run.message, client, auth.device_id,
                                                          auth.exchange_public_key, auth.signing_public_key));
  QB_TRY(crypto::keys::verify_signature(auth.signing_public_key, message,
                                        std::span<const std::uint8_t, kProofBytes>(auth.signature.data(), kProofBytes)));
  // Set only after the signature has been verified over a message that depends on this key. A
  // client with another PIN derives another key, so its proof fails here and the key is not
  // stored.
  shared_key_ = key;
  return {};
}

Result<Words> PairingHost::sas_words() const { return words_for(shared_key_); }

Result<std::vector<std::uint8_t>> PairingHost::encrypt_vault_key(std::span<const std::uint8_t, 32> vault_key) const {
  if (!shared_key_) return refuse("SPAKE2 not completed");
  QB_ASSIGN_OR_RETURN(Key32 tk, spake2::transfer_key(*shared_key_));
  return crypto::cipher::encrypt(tk, vault_key, codec::bytes_of(kVaultKeyWrapLabel));
}

// The result opens only with the client overload that takes the same header data; the overload
// above binds to a label alone, and the two are not interchangeable.
Result<std::vector<std::uint8_t>> PairingHost::encrypt_vault_key(std::span<const std::uint8_t, 32> vault_key,
                                                                 std::span<const std::uint8_t> header_data) const {
  if (!shared_key_) return refuse("SPAKE2 not completed");
  QB_ASSIGN_OR_RETURN(Key32 tk, spake2::transfer_key(*shared_key_));
  return crypto::cipher::encrypt(tk, vault_key, header_bound_aad(header_data));
}

// password_scalar_ is computed from password_, so password_ must stay declared before it in the
// class: members are initialized in declaration order.
PairingClient::PairingClient(std::string_view pin, ByteSource& random)
    : password_(platform::SecureBytes::copy_of(codec::bytes_of(pin))),
      password_scalar_(spake2::password_scalar(password_.bytes())) {
  Key32 scalar = fresh_scalar(random);
  message_ = start_side(kClientSide, scalar, password_scalar_, spake2::kN, random);
  scalar_ = scalar;
}

// Success does not show that the PIN was right, since a wrong one usually still gives a valid
// point; the difference appears when the host checks the proof or the words are compared. The
// scalar is used up even on failure, so another try needs a new PairingClient.
Status PairingClient::finish_spake(std::span<const std::uint8_t> host_message) {
  if (!scalar_) return refuse("SPAKE2 not started");
  const Key32 scalar = *scalar_;
  scalar_.reset();
  const auto k = finish_side(host_message, kHostSide, scalar, password_scalar_, spake2::kM);
  if (!k) return refuse("SPAKE2 key exchange failed (wrong PIN?)");
  std::copy(host_message.begin(), host_message.end(), host_message_.begin());
  shared_key_ = spake2::transcript_key(password_.bytes(), point_of(host_message_), point_of(message_), *k);
  return {};
}

Result<Words> PairingClient::sas_words() const { return words_for(shared_key_); }

// The signature covers the exchange key and the signing key as well as the transcript, so the
// host's check fails if either is replaced on the way.
Result<Proof> PairingClient::prove_possession(const crypto::keys::SigningKeyPair& signing_key,
                                              std::span<const std::uint8_t, kChallengeBytes> challenge,
                                              const codec::Uuid& device_id,
                                              std::span<const std::uint8_t, 32> exchange_public_key) const {
  if (!shared_key_) return refuse("SPAKE2 not completed");
  QB_ASSIGN_OR_RETURN(auto message, spake2::proof_message(*shared_key_, challenge, host_message_, message_, device_id,
                                                          exchange_public_key, signing_key.public_key()));
  return signing_key.sign(message);
}

namespace {

// aad must equal what the host passed when encrypting: the label alone or the label with the
// header hash. The length check comes before the fixed 32-byte span is formed over the opened
// bytes.
Result<Key32> open_vault_key(const std::optional<Key32>& shared_key, std::span<const std::uint8_t> wrapped,
                             std::span<const std::uint8_t> aad) {
  if (!shared_key) return refuse("SPAKE2 not completed");
  QB_ASSIGN_OR_RETURN(Key32 tk, spake2::transfer_key(*shared_key));
  QB_ASSIGN_OR_RETURN(platform::SecureBytes opened, crypto::cipher::decrypt(tk, wrapped, aad));
  if (opened.size() != 32) return VaultError::invalid_key_length(32, opened.size());
  return Key32(std::span<const std::uint8_t, 32>(opened.data(), 32));
}

}  // namespace

Result<Key32> PairingClient::decrypt_vault_key(std::span<const std::uint8_t> wrapped) const {
  return open_vault_key(shared_key_, wrapped, codec::bytes_of(kVaultKeyWrapLabel));
}

Result<Key32> PairingClient::decrypt_vault_key(std::span<const std::uint8_t> wrapped,
                                               std::span<const std::uint8_t> header_data) const {
  return open_vault_key(shared_key_, wrapped, header_bound_aad(header_data));
}

}  // namespace vault_core::pairing
