// The pairing exchange: both sides against an independent implementation (@noble, run by node),
// the PIN's age and attempts, refused messages, wrong PINs and a relay that swaps keys.
#include "core/pair/pairing.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdio>
#include <functional>
#include <set>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/codec/hex.hpp"
#include "core/codec/text.hpp"
#include "core/crypto/cipher.hpp"
#include "core/pair/labels.hpp"
#include "core/pair/spake2.hpp"
#include "support/pair_fakes.hpp"
#include "support/must.hpp"

namespace vault_core::pairing {
namespace {

using crypto::keys::SigningKeyPair;
using test::must;
using test::NanoClock;
using test::ScriptedBytes;

std::vector<std::uint8_t> unhex(const std::string& s) { return codec::hex_decode(s).value(); }
std::string hex(std::span<const std::uint8_t> b) { return codec::hex_lower(b); }
std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t v) { return std::vector<std::uint8_t>(n, v); }

const codec::Uuid kHostDevice{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
const std::array<std::uint8_t, 32> kChallenge = [] {
  std::array<std::uint8_t, 32> c{};
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::uint8_t>(0xc0 + i);
  return c;
}();

// The arguments are joined into a shell command without quoting, so they must hold no spaces or
// shell characters; the one caller passes digits and hex. If node is missing, popen still succeeds
// and the empty output then makes the JSON parse throw.
nlohmann::json run_oracle(const std::vector<std::string>& args) {
  std::string cmd = "node " + std::string(QB_SOURCE_DIR) + "/tests/fixtures/pair_spake2_oracle.mjs";
  for (const auto& a : args) cmd += " " + a;
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) throw std::runtime_error("cannot run node");
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
  return nlohmann::json::parse(out);
}

// The joining device's whole submission, honest unless a test changes a part of it.
struct Submission {
  PairingClient client;
  SigningKeyPair signing = SigningKeyPair::generate();
  std::array<std::uint8_t, 32> exchange_pk{};
  codec::Uuid device_id = codec::Uuid::new_v4();
  Proof proof{};

  // The host must have started first, since its message is an input. finish_spake has to run
  // before prove_possession, which refuses without a finished exchange, and exchange_pk has to be
  // filled before the proof that covers it.
  Submission(std::string_view pin, std::span<const std::uint8_t> host_message, ByteSource& random = os_bytes())
      : client(pin, random) {
    exchange_pk = crypto::keys::generate_x25519_identity_keypair().second;
    test::must_ok(client.finish_spake(host_message));
    proof = must(client.prove_possession(signing, kChallenge, device_id, exchange_pk));
  }
  // Builds the submission from the members as they are now. A field swapped after construction
  // therefore reaches the host beside a proof that was made over the old value, unless the test
  // replaces the proof too.
  ClientAuthProof auth() const {
    return {client.client_message(), device_id, exchange_pk, signing.public_key(), proof};
  }
};

TEST(PairingExchange, BothSidesMatchAnIndependentImplementationByteForByte) {
  struct Case {
    std::string pin;
    std::uint8_t x_fill, y_fill;
  };
  // Two of the PINs begin with zeros, which would be lost if a PIN were handled as a number. The
  // fill bytes include 0xff repeated, the largest wide scalar, as well as lower ones.
  for (const Case& c : {Case{"12345678", 0x11, 0x22}, Case{"00000000", 0xff, 0x01}, Case{"09876543", 0x80, 0x7f}}) {
    SCOPED_TRACE(c.pin);
    const auto x_wide = filled(64, c.x_fill), y_wide = filled(64, c.y_fill);
    const auto device = filled(16, 0x44), exchange = filled(32, 0x55), seed = filled(32, 0x66);
    const auto want = run_oracle({c.pin, hex(x_wide), hex(y_wide), hex(kChallenge), hex(device), hex(exchange), hex(seed)});

    // Scripted bytes replace the system's randomness so that both sides produce the values given
    // to the script. The queue order matters: the host draws its PIN in the constructor and its
    // 64-byte scalar when a run starts, while the client draws its scalar in the constructor.
    ScriptedBytes host_random, client_random;
    host_random.push_pin(c.pin);
    host_random.push(x_wide);
    client_random.push(y_wide);
    PairingHost host(kHostDevice, system_clock(), host_random);
    ASSERT_EQ(host.pin(), c.pin);
    const Message x = must(host.start_spake());
    PairingClient client(c.pin, client_random);
    EXPECT_EQ(host_random.left() + client_random.left(), 0u);

    const auto w = spake2::password_scalar(codec::bytes_of(c.pin));
    EXPECT_EQ(hex(w.bytes()), want["w"]);
    EXPECT_EQ(hex(spake2::reduce_scalar(std::span<const std::uint8_t, 64>(x_wide.data(), 64)).bytes()), want["x"]);
    EXPECT_EQ(hex(x), want["host_message"]);
    EXPECT_EQ(hex(client.client_message()), want["client_message"]);
    const auto y_scalar = spake2::reduce_scalar(std::span<const std::uint8_t, 64>(y_wide.data(), 64));
    // A message is one side byte followed by a 32-byte point, hence the + 1. This works out the
    // shared point as the client does, from y and the host's point.
    const auto k = spake2::shared_point(y_scalar, w, spake2::kM, std::span<const std::uint8_t, 32>(x.data() + 1, 32));
    ASSERT_TRUE(k);
    EXPECT_EQ(hex(k->bytes()), want["k"]);

    // The client has to finish first, because its proof covers the shared key and the host's
    // finish_spake checks that proof.
    test::must_ok(client.finish_spake(x));
    const auto signing = SigningKeyPair::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
    const codec::Uuid device_id = *codec::Uuid::from_bytes(device);
    const Proof proof =
        must(client.prove_possession(signing, kChallenge, device_id, std::span<const std::uint8_t, 32>(exchange.data(), 32)));
    EXPECT_EQ(hex(proof), want["proof_signature"]);

    const ClientAuthProof auth{client.client_message(), device_id, std::span<const std::uint8_t, 32>(exchange.data(), 32),
                               signing.public_key(), proof};
    test::must_ok(host.finish_spake(auth, kChallenge));
    const Words hw = must(host.sas_words()), cw = must(client.sas_words());
    EXPECT_EQ(hw, cw);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(hw[i], want["words"][i].get<std::string>());

    // The shared key, transfer key and proof message are not exposed by the two types; rebuild
    // them from the pieces and check the pieces against the oracle too.
    const Message cm = client.client_message();
    const auto shared = spake2::transcript_key(codec::bytes_of(c.pin), std::span<const std::uint8_t, 32>(x.data() + 1, 32),
                                               std::span<const std::uint8_t, 32>(cm.data() + 1, 32), *k);
    EXPECT_EQ(hex(shared.bytes()), want["shared_key"]);
    const auto tk = must(spake2::transfer_key(shared));
    EXPECT_EQ(hex(tk.bytes()), want["transfer_key"]);
    EXPECT_EQ(hex(must(spake2::proof_message(shared, kChallenge, x, cm, device_id,
                                             std::span<const std::uint8_t, 32>(exchange.data(), 32), signing.public_key()))),
              want["proof_message"]);

    // The vault key travels sealed under the transfer key with the wrap label.
    const auto vault_key = filled(32, 0x5a);
    const auto wrapped = must(host.encrypt_vault_key(std::span<const std::uint8_t, 32>(vault_key.data(), 32)));
    EXPECT_EQ(wrapped.size(), kWrappedKeyBytes);
    EXPECT_EQ(hex(must(client.decrypt_vault_key(wrapped)).bytes()), hex(vault_key));
    // Opening the box directly with the rebuilt transfer key shows that the form without a header
    // is bound to the label alone.
    auto opened = must(crypto::cipher::decrypt(tk, wrapped, codec::bytes_of(kVaultKeyWrapLabel)));
    EXPECT_EQ(hex(opened.bytes()), hex(vault_key));
    // A box of 31 bytes under the right key opens and is refused for its length.
    const auto short_box = must(crypto::cipher::encrypt(tk, filled(31, 1), codec::bytes_of(kVaultKeyWrapLabel)));
    EXPECT_EQ(client.decrypt_vault_key(short_box).error(), VaultError::invalid_key_length(32, 31));

    // A bundle's box is bound to its header bytes: the same bytes open it, any other bytes or the
    // unbound form do not.
    const auto header = filled(90, 0x33);
    const auto bound = must(host.encrypt_vault_key(std::span<const std::uint8_t, 32>(vault_key.data(), 32), header));
    EXPECT_EQ(bound.size(), kWrappedKeyBytes);
    EXPECT_EQ(hex(must(client.decrypt_vault_key(bound, header)).bytes()), hex(vault_key));
    auto changed = header;
    // Byte 89 is the last of the 90, and one flipped bit there is enough, so the binding reaches
    // to the end of the header.
    changed[89] ^= 0x01;
    EXPECT_EQ(client.decrypt_vault_key(bound, changed).error().kind(), ErrorKind::InvalidPassword);
    EXPECT_EQ(client.decrypt_vault_key(bound).error().kind(), ErrorKind::InvalidPassword);
    EXPECT_EQ(client.decrypt_vault_key(wrapped, header).error().kind(), ErrorKind::InvalidPassword);
  }
}

TEST(PairingExchange, PinAgeIsCheckedBeforeAttemptsAndEachStartIsFresh) {
  NanoClock clock;
  PairingHost host(kHostDevice, clock);
  std::set<std::string> messages;
  for (int i = 0; i < 3; ++i) messages.insert(hex(must(host.start_spake())));
  EXPECT_EQ(messages.size(), 3u);
  // Three starts are the limit. The refused fourth does not raise the count, and a start is still
  // refused for the attempts at exactly 120 s, when the PIN has not yet expired.
  EXPECT_EQ(host.start_spake().error().message(), "invalid header: pairing attempts exhausted");
  EXPECT_EQ(host.attempts(), 3);
  clock.advance(std::chrono::seconds(120));
  EXPECT_EQ(host.start_spake().error().message(), "invalid header: pairing attempts exhausted");
  // At 120 s plus 1 ns both limits are broken. The message is now about the age, which shows that
  // the age is tested before the attempts.
  clock.advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(host.start_spake().error().message(), "invalid header: pairing PIN expired");

  NanoClock clock2;
  PairingHost fresh(kHostDevice, clock2);
  clock2.advance(std::chrono::seconds(120));
  EXPECT_TRUE(fresh.start_spake().ok()) << "exactly 120 s still passes";
  clock2.advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(fresh.start_spake().error().message(), "invalid header: pairing PIN expired");
  EXPECT_EQ(fresh.attempts(), 1) << "a refused start uses no attempt";
}

TEST(PairingExchange, MalformedMessagesAreRefusedAndConsumeTheRun) {
  PairingHost first(kHostDevice);
  // This client uses the PIN of first, while the hosts in the loop draw their own. That does not
  // disturb the cases, since a malformed message is refused before the proof is looked at.
  Submission honest(first.pin(), must(first.start_spake()));
  const Message y = honest.client.client_message();

  // Y plus a point of order 8 is still on the curve but outside the prime-order group.
  const auto torsion = unhex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a");
  std::vector<std::uint8_t> y_torsion(33, kClientSide);
  // The call returns 0 on success. It needs points on the curve, not points of the prime-order
  // group, so the sum can be built here.
  ASSERT_EQ(crypto_core_ed25519_add(y_torsion.data() + 1, y.data() + 1, torsion.data()), 0);
  // Without the sign bit, 32 bytes of 0xff stand for 2^255 - 1. That is above the field prime
  // 2^255 - 19, so it is no canonical encoding of a point.
  std::vector<std::uint8_t> not_a_point(33, 0xff);
  not_a_point[0] = kClientSide;

  enum class Bad { Short, Long, OwnMessage, Torsion, NotAPoint };
  for (Bad bad : {Bad::Short, Bad::Long, Bad::OwnMessage, Bad::Torsion, Bad::NotAPoint}) {
    SCOPED_TRACE(static_cast<int>(bad));
    PairingHost host(kHostDevice);
    const Message x = must(host.start_spake());
    std::vector<std::uint8_t> msg(y.begin(), y.end());
    if (bad == Bad::Short) msg.pop_back();
    if (bad == Bad::Long) msg.push_back(0);
    // The host's own message has the right length and a valid point, so it can be refused only for
    // coming from the wrong side.
    if (bad == Bad::OwnMessage) msg.assign(x.begin(), x.end());
    if (bad == Bad::Torsion) msg = y_torsion;
    if (bad == Bad::NotAPoint) msg = not_a_point;
    ClientAuthProof auth = honest.auth();
    auth.client_message = msg;
    EXPECT_EQ(host.finish_spake(auth, kChallenge).error().message(), "invalid header: SPAKE2 key exchange failed");
    // The failed call used up the run, so the same submission now meets a host that has not
    // started. Going on needs a new start_spake, which costs another attempt.
    EXPECT_EQ(host.finish_spake(auth, kChallenge).error().message(), "invalid header: SPAKE2 not started");
    EXPECT_EQ(host.sas_words().error().message(), "invalid header: SPAKE2 not completed");
  }

  const Message x = must(first.start_spake());
  PairingClient client("12345678");
  std::vector<std::uint8_t> short_x(x.begin(), x.end() - 1);
  EXPECT_EQ(client.finish_spake(short_x).error().message(), "invalid header: SPAKE2 key exchange failed (wrong PIN?)");
  EXPECT_EQ(client.finish_spake(x).error().message(), "invalid header: SPAKE2 not started");
  PairingClient echo("12345678");
  EXPECT_EQ(echo.finish_spake(echo.client_message()).error().message(),
            "invalid header: SPAKE2 key exchange failed (wrong PIN?)");
  EXPECT_EQ(echo.decrypt_vault_key(filled(72, 0)).error().message(), "invalid header: SPAKE2 not completed");
}

TEST(PairingExchange, AWrongPinFailsTheHostsProofCheckAndLeavesItNoKey) {
  PairingHost host(kHostDevice);
  const Message x = must(host.start_spake());
  const std::string wrong = host.pin() == "11111111" ? "22222222" : "11111111";
  Submission joiner(wrong, x);
  // The PIN goes into the shared key and the shared key into the proof message, so the host checks
  // the signature against other bytes than the client signed.
  EXPECT_EQ(host.finish_spake(joiner.auth(), kChallenge).error(), VaultError::invalid_signature());
  EXPECT_EQ(host.sas_words().error().message(), "invalid header: SPAKE2 not completed");
  const auto vault_key = filled(32, 7);
  EXPECT_EQ(host.encrypt_vault_key(std::span<const std::uint8_t, 32>(vault_key.data(), 32)).error().message(),
            "invalid header: SPAKE2 not completed");
  EXPECT_TRUE(joiner.client.sas_words().ok()) << "the joining side cannot tell a wrong PIN by itself";
}

TEST(PairingExchange, ARelayThatSwapsKeysOrTheDeviceIdAndReSignsIsRefused) {
  const auto relay_key = SigningKeyPair::generate();
  const auto relay_exchange = crypto::keys::generate_x25519_identity_keypair().second;
  struct Swap {
    const char* name;
    std::function<void(Submission&)> apply;
  };
  const std::vector<Swap> swaps = {
      {"nothing swapped", [](Submission&) {}},
      {"signing key swapped, challenge re-signed",
       [&](Submission& s) {
         s.signing = relay_key;
         // The signature is genuine for the swapped key but covers the bare challenge. The host
         // expects the proof message, which also takes in the shared key, both exchange messages,
         // the device id and both public keys.
         s.proof = relay_key.sign(kChallenge);
       }},
      {"exchange key swapped", [&](Submission& s) { s.exchange_pk = relay_exchange; }},
      {"device id swapped", [](Submission& s) { s.device_id = codec::Uuid::new_v4(); }},
      {"device id swapped, challenge re-signed",
       [&](Submission& s) {
         s.device_id = codec::Uuid::new_v4();
         s.signing = relay_key;
         s.proof = relay_key.sign(kChallenge);
       }},
      {"63-byte signature", [](Submission&) {}},
      {"65-byte signature", [](Submission&) {}},
  };
  for (const Swap& swap : swaps) {
    SCOPED_TRACE(swap.name);
    PairingHost host(kHostDevice);
    const Message x = must(host.start_spake());
    // The joiner has the right PIN, so both sides agree on the shared key and a refusal can come
    // only from the change made below.
    Submission s(host.pin(), x);
    swap.apply(s);
    ClientAuthProof auth = s.auth();
    std::vector<std::uint8_t> sig(s.proof.begin(), s.proof.end());
    // These strings must match the names in the table. After a rename the signature would go out
    // whole and the case would fail because the host accepts it.
    if (std::string(swap.name) == "63-byte signature") sig.pop_back();
    if (std::string(swap.name) == "65-byte signature") sig.push_back(0);
    auth.signature = sig;
    const Status st = host.finish_spake(auth, kChallenge);
    if (std::string(swap.name) == "nothing swapped") {
      ASSERT_TRUE(st.ok()) << st.error().message();
      EXPECT_EQ(must(host.sas_words()), must(s.client.sas_words()));
    } else {
      EXPECT_EQ(st.error().message(), "signature verification failed");
      EXPECT_FALSE(host.sas_words().ok());
    }
  }
}

TEST(PairingExchange, ProofIsDeterministicAndBoundToTheChallenge) {
  PairingHost host(kHostDevice);
  Submission s(host.pin(), must(host.start_spake()));
  const Proof again = must(s.client.prove_possession(s.signing, kChallenge, s.device_id, s.exchange_pk));
  EXPECT_EQ(again, s.proof);
  auto other = kChallenge;
  other[0] ^= 1;
  // One flipped bit in the host's challenge is enough for a refusal, so a proof cannot be reused
  // under another challenge.
  EXPECT_EQ(host.finish_spake(s.auth(), other).error(), VaultError::invalid_signature());
  PairingClient fresh("12345678");
  EXPECT_EQ(fresh.prove_possession(s.signing, kChallenge, s.device_id, s.exchange_pk).error().message(),
            "invalid header: SPAKE2 not completed");
}

TEST(PairingPin, TheSixTopValuesAreDrawnAgainAndDigitsMayBeZero) {
  // v x 10 mod 2^32 is even, so the rejected low halves are 2^32-6, -4 and -2: v = r/2 x 5^-1 mod
  // 2^31, and the same plus 2^31.
  std::uint32_t inv5 = 5;
  // Newton's step doubles the number of correct low bits. 5 x 5 = 25 is 1 mod 8, so the start has
  // 3 right, then 6, 12, 24 and 48; four rounds cover the 32 bits and the fifth changes nothing.
  for (int i = 0; i < 5; ++i) inv5 *= 2 - 5 * inv5;  // inverse of 5 mod 2^32
  std::vector<std::uint32_t> rejected;
  for (std::uint32_t r : {4'294'967'290U, 4'294'967'292U, 4'294'967'294U}) {
    // For r = 4294967290, r/2 is 2147483645 and v comes out as 429496729; v x 10 is then
    // 4294967290 again, just above the accepted limit.
    const std::uint32_t v = ((r / 2) * inv5) & 0x7fff'ffffU;
    rejected.push_back(v);
    rejected.push_back(v | 0x8000'0000U);
  }
  for (std::uint32_t v : rejected) {
    SCOPED_TRACE(v);
    EXPECT_EQ(static_cast<std::uint32_t>(std::uint64_t{v} * 10), std::uint64_t{v} * 10 % (1ULL << 32));
    // 2^32 leaves 6 when divided by 10, so the low halves 0 to 4294967289 form complete groups of
    // ten, and the 6 above them would favour some digits.
    EXPECT_GT(static_cast<std::uint32_t>(std::uint64_t{v} * 10), 4'294'967'289U);
    EXPECT_FALSE(spake2::pin_digit(v));
  }
  EXPECT_EQ(spake2::pin_digit(0), 0);
  // 0xffffffff x 10 is 9 x 2^32 + 4294967286: the high half is the digit 9 and the low half is
  // within the limit.
  EXPECT_EQ(spake2::pin_digit(0xffff'ffffU), 9);

  ScriptedBytes random;
  // The six refused values are queued before the PIN, so the host must skip them all before it has
  // its first digit.
  for (std::uint32_t v : rejected) random.push_u32(v);
  random.push_pin("00700009");
  PairingHost host(kHostDevice, system_clock(), random);
  EXPECT_EQ(host.pin(), "00700009");
  for (int i = 0; i < 50; ++i) {
    PairingHost h(kHostDevice);
    ASSERT_EQ(h.pin().size(), 8u);
    for (char c : h.pin()) ASSERT_TRUE(c >= '0' && c <= '9');
  }
}

TEST(PairingWords, IndexesComeFromTheFirstEightHashBytesLittleEndian) {
  std::array<std::uint8_t, 32> h{};
  // Each pair is read low byte first and cut to 11 bits: 0x1234 gives 0x234 = 564, 0x0800 gives 0,
  // 0xffff gives 2047 and 0x0001 gives 1.
  h[0] = 0x34, h[1] = 0x12, h[2] = 0x00, h[3] = 0x08, h[4] = 0xff, h[5] = 0xff, h[6] = 0x01, h[7] = 0x00;
  h[8] = 0xaa;  // past the first 8 bytes: unused
  EXPECT_EQ(spake2::word_indexes_of_hash(h), (std::array<std::uint16_t, 4>{564, 0, 2047, 1}));
  const auto list = word_list();
  ASSERT_EQ(list.size(), 2048u);
  EXPECT_EQ(list[0], "abandon");
  EXPECT_EQ(list[1], "ability");
  EXPECT_EQ(list[564], "educate");
  EXPECT_EQ(list[2047], "zoo");
}

}  // namespace
}  // namespace vault_core::pairing
