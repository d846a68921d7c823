/*
 * Tests the record through which a password or a recovery key opens a vault: its exact bytes, the
 * forms its reader takes or refuses, its two wrapped copies of the vault key, and its file.
 * create_new returns the header with the vault key and the recovery key. unlock derives a master
 * key from the password, the salt and the stored costs and opens one copy; the recovery key opens
 * the other directly. Each copy is sealed together with some header fields, so editing those
 * fields later makes it fail to open. The file tests write into a temporary directory and kill
 * writers midway to check that a whole header remains.
 */
#include "core/vault/header.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/codec/cbor.hpp"
#include "core/codec/text.hpp"
#include "core/crdt/test_util.hpp"
#include "core/crypto/cipher.hpp"
#include "core/crypto/kdf.hpp"
#include "core/fs.hpp"
#include "support/must.hpp"
#include "support/temp_dir.hpp"

namespace vault_core {
namespace {

using Bytes = std::vector<std::uint8_t>;
using vault_core::testing::TempDir;

// Cheap Argon2 costs; the cost itself is never what these tests are about.
constexpr crypto::KdfParams kSmall{8, 1, 1};
// Values are memory in KiB, passes and lanes. Argon2 needs at least 8 KiB per lane, so two lanes
// need 16 and 64 is plenty.
constexpr crypto::KdfParams kSmallTwoLanes{64, 1, 2};

// Returns a view and not a copy, so the text has to outlive the call it is passed to.
std::span<const std::uint8_t> pw(std::string_view s) { return codec::bytes_of(s); }

Bytes ascii(std::string_view s) { return {s.begin(), s.end()}; }

using test::cat;
using test::repeat;

using test::must;

// Copies a key into a plain vector so that gtest can compare and print it.
Bytes key_bytes(const platform::Key32& k) { return {k.bytes().begin(), k.bytes().end()}; }

using test::uuid_of;

// A header with every field away from its default.
VaultHeader fixed_header() {
  VaultHeader h;
  h.vault_id = uuid_of(0x11);
  h.version = 1;
  h.device_id = uuid_of(0x22);
  // Gives 0, 8, 16 up to 248, so the salt holds integers of both CBOR sizes: below 24 they take
  // one byte, from 24 on two.
  for (std::size_t i = 0; i < 32; ++i) h.salt[i] = static_cast<std::uint8_t>(i * 8);
  h.kdf_params = {64, 1, 2};
  for (std::size_t i = 0; i < 72; ++i) h.encrypted_vault_key.push_back(static_cast<std::uint8_t>(0xE0 + (i & 0x0F)));
  // 2^32 does not fit in 32 bits, so a field cut to that size would read back as 0.
  h.rekey_epoch = 0x1'0000'0000ULL;
  h.recovery_wrapped_vk = repeat(0x5A, 72);
  h.rekey_in_progress = true;
  h.new_vault_key_enc = {1, 2, 3};
  // Left empty beside a filled new_vault_key_enc, so mixing up the two would show.
  h.new_recovery_wrapped_vk = {};
  h.rekey_phase = 200;
  h.rekey_cursor = "entry:42";
  return h;
}

// The layout is fixed down to key order and integer width, because existing headers have to stay
// readable.
TEST(VaultHeader, FixedHeaderHasTheExactByteLayout) {
  const VaultHeader h = fixed_header();
  // 98 20 is an array head whose count, 32, follows in its own byte.
  Bytes salt{0x98, 0x20};
  for (std::size_t i = 0; i < 32; ++i) {
    const auto v = static_cast<std::uint8_t>(i * 8);
    // 0, 8 and 16 stand alone; the other 29 values need the prefix 18.
    if (v >= 24) salt.push_back(0x18);
    salt.push_back(v);
  }
  // AD is a map of thirteen pairs. 58 48 announces 72 bytes, 40 is an empty byte string, F5 is
  // true, and 18 C8 is the phase 200.
  const Bytes expected = cat({
      {0xAD},
      {0x68}, ascii("vault_id"), {0x50}, repeat(0x11, 16),
      {0x67}, ascii("version"), {0x01},
      {0x69}, ascii("device_id"), {0x50}, repeat(0x22, 16),
      {0x64}, ascii("salt"), salt,
      {0x6A}, ascii("kdf_params"), {0xA3},
      {0x66}, ascii("m_cost"), {0x18, 0x40},
      {0x66}, ascii("t_cost"), {0x01},
      {0x66}, ascii("p_cost"), {0x02},
      {0x73}, ascii("encrypted_vault_key"), {0x58, 0x48}, h.encrypted_vault_key,
      {0x6B}, ascii("rekey_epoch"), {0x1B, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00},
      {0x73}, ascii("recovery_wrapped_vk"), {0x58, 0x48}, repeat(0x5A, 72),
      {0x71}, ascii("rekey_in_progress"), {0xF5},
      {0x71}, ascii("new_vault_key_enc"), {0x43, 0x01, 0x02, 0x03},
      {0x77}, ascii("new_recovery_wrapped_vk"), {0x40},
      {0x6B}, ascii("rekey_phase"), {0x18, 0xC8},
      {0x6C}, ascii("rekey_cursor"), {0x68}, ascii("entry:42"),
  });
  EXPECT_EQ(must(h.to_bytes()), expected);

  // The same bytes through a writer shared with an enclosing record.
  codec::CborWriter w;
  // The array head is one byte, which the comparison below skips with begin() + 1. What follows
  // has to match the standalone form.
  w.begin_array(1);
  ASSERT_TRUE(h.write_cbor(w).ok());
  EXPECT_EQ(Bytes(w.bytes().begin() + 1, w.bytes().end()), expected);

  EXPECT_EQ(must(VaultHeader::from_bytes(expected)), h);

  // The data bound to the password copy is vault id, version (4 bytes), device id and epoch (8
  // bytes), 44 bytes in all. Numbers are little-endian here, unlike in CBOR: 2^32 becomes 00 00 00
  // 00 01 00 00 00.
  const auto pw_data = h.password_wrap_data();
  EXPECT_EQ(Bytes(pw_data.begin(), pw_data.end()),
            cat({repeat(0x11, 16), {0x01, 0, 0, 0}, repeat(0x22, 16), {0, 0, 0, 0, 0x01, 0, 0, 0}}));
  // The recovery copy binds only vault id and epoch, so a change of version or device does not
  // affect it.
  const auto rc_data = h.recovery_wrap_data();
  EXPECT_EQ(Bytes(rc_data.begin(), rc_data.end()), cat({repeat(0x11, 16), {0, 0, 0, 0, 0x01, 0, 0, 0}}));
}

TEST(VaultHeader, NewHeaderEncodesAllThirteenKeysAndReadsBack) {
  CreatedHeader c = must(VaultHeader::create_new(pw("correct horse"), kSmall));
  const VaultHeader& h = c.header;
  EXPECT_EQ(h.version, 1u);
  EXPECT_EQ(h.rekey_epoch, 0u);
  EXPECT_NE(h.vault_id, h.device_id);
  // The high half of byte 6 holds the UUID version, 4 for random ones.
  EXPECT_EQ(h.vault_id.bytes[6] >> 4, 4);
  EXPECT_EQ(h.device_id.bytes[6] >> 4, 4);
  EXPECT_EQ(h.kdf_params, kSmall);
  // The 32-byte key plus 40 bytes that sealing adds.
  EXPECT_EQ(h.encrypted_vault_key.size(), 72u);
  EXPECT_EQ(h.recovery_wrapped_vk.size(), 72u);
  EXPECT_NE(key_bytes(c.vault_key), key_bytes(c.recovery_key));

  const Bytes bytes = must(h.to_bytes());
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes[0], 0xAD);

  // The salt as 32 separate integers right after its key.
  const Bytes salt_key = cat({{0x64}, ascii("salt")});
  auto at = std::search(bytes.begin(), bytes.end(), salt_key.begin(), salt_key.end());
  ASSERT_NE(at, bytes.end());
  codec::CborReader r(std::span<const std::uint8_t>(&*(at + 5), bytes.end() - (at + 5)));
  auto arr = r.enter_array();
  ASSERT_TRUE(arr.ok());
  EXPECT_FALSE(arr->indefinite);
  EXPECT_EQ(arr->remaining, 32u);
  for (std::size_t i = 0; i < 32; ++i) {
    auto head = r.peek_head();
    ASSERT_TRUE(head.ok());
    EXPECT_EQ(head->kind, codec::CborKind::Unsigned);
    // The width is checked too: a value below 24 written in two bytes would decode to the same
    // number but change the layout.
    EXPECT_EQ(head->size, h.salt[i] < 24 ? 1u : 2u);
    auto v = r.read_u8();
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, h.salt[i]);
  }

  // No rotation: false, two empty byte strings, 0 and empty text close the map.
  const Bytes tail = cat({{0x71}, ascii("rekey_in_progress"), {0xF4}, {0x71}, ascii("new_vault_key_enc"), {0x40},
                          {0x77}, ascii("new_recovery_wrapped_vk"), {0x40}, {0x6B}, ascii("rekey_phase"), {0x00},
                          {0x6C}, ascii("rekey_cursor"), {0x60}});
  ASSERT_GT(bytes.size(), tail.size());
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), bytes.end() - static_cast<std::ptrdiff_t>(tail.size())));

  const VaultHeader back = must(VaultHeader::from_bytes(bytes));
  EXPECT_EQ(back, h);
  // Both ways in lead to the same vault key, here with a header that has been through the encoder
  // and the reader.
  EXPECT_EQ(key_bytes(must(back.unlock(pw("correct horse")))), key_bytes(c.vault_key));
  EXPECT_EQ(key_bytes(must(back.unlock_with_recovery_key(c.recovery_key))), key_bytes(c.vault_key));

  // Two creations share nothing random.
  CreatedHeader d = must(VaultHeader::create_new(pw("correct horse"), kSmall));
  // A reused salt or key would give two vaults with the same password related secrets.
  EXPECT_NE(d.header.vault_id, h.vault_id);
  EXPECT_NE(d.header.salt, h.salt);
  EXPECT_NE(key_bytes(d.vault_key), key_bytes(c.vault_key));
}

// The fixed header as (key, encoded value) pairs, to be edited and assembled into a map.
struct MapParts {
  // A vector and not a map, because order and repeated keys are part of what the tests vary.
  std::vector<std::pair<Bytes, Bytes>> entries;  // key text, value CBOR

  static MapParts of(const VaultHeader& h) {
    // Splits the real encoding so that values keep their exact bytes. Both halves are copied out,
    // as this buffer is gone when the function returns.
    const Bytes all = must(h.to_bytes());
    codec::CborReader r(all);
    MapParts parts;
    auto m = r.enter_map();
    for (;;) {
      auto more = r.next(*m);
      if (!more.ok() || !*more) break;
      auto key = r.read_key();
      auto value = r.read_raw_item();
      parts.entries.emplace_back(Bytes(key->begin(), key->end()), Bytes(value->begin(), value->end()));
    }
    return parts;
  }
  // A name that is not present changes nothing and raises no error, so a misspelt key would leave
  // the input intact.
  MapParts& drop(std::string_view key) {
    std::erase_if(entries, [&](const auto& e) { return e.first == ascii(key); });
    return *this;
  }
  // Appends without looking for the key; this is how duplicates are made.
  MapParts& add(std::string_view key, Bytes value) {
    entries.emplace_back(ascii(key), std::move(value));
    return *this;
  }
  // Replaces a value in place and keeps the order. The key should occur once, since the value is
  // moved into the first match.
  MapParts& set(std::string_view key, Bytes value) {
    for (auto& e : entries)
      if (e.first == ascii(key)) e.second = std::move(value);
    return *this;
  }
  // The pair count is taken from the list, so the map head stays right after adding or dropping.
  // Values go in raw and may be of any CBOR type.
  Bytes encode(bool byte_string_keys = false) const {
    codec::CborWriter w;
    w.begin_map(entries.size());
    for (const auto& [k, v] : entries) {
      if (byte_string_keys)
        w.write_bytes(k);
      else
        w.write_text(std::string(k.begin(), k.end()));
      w.write_raw(v);
    }
    return w.take();
  }
};

// An array of n integers counting up from 0. With the flag, the last is 256, one more than a byte
// holds, while the length stays right.
Bytes salt_array(std::size_t n, bool last_is_256 = false) {
  codec::CborWriter w;
  w.begin_array(n);
  for (std::size_t i = 0; i < n; ++i) w.write_uint(i == n - 1 && last_is_256 ? 256 : i);
  return w.take();
}

// Reading is looser than writing. Headers without the rotation keys have to load as "no rotation
// under way".
TEST(VaultHeader, ReaderAcceptsEveryLenientFormAndDefaultsTheRotationFields) {
  const VaultHeader h = fixed_header();

  // Without the last five keys: no rotation under way.
  MapParts old_format = MapParts::of(h);
  for (const char* k : {"rekey_in_progress", "new_vault_key_enc", "new_recovery_wrapped_vk", "rekey_phase", "rekey_cursor"})
    old_format.drop(k);
  const VaultHeader old = must(VaultHeader::from_bytes(old_format.encode()));
  VaultHeader expected = h;
  expected.rekey_in_progress = false;
  expected.new_vault_key_enc.clear();
  expected.new_recovery_wrapped_vk.clear();
  expected.rekey_phase = 0;
  expected.rekey_cursor.clear();
  // Comparing whole headers shows that the eight older fields also came through unchanged.
  EXPECT_EQ(old, expected);

  MapParts reversed = MapParts::of(h);
  std::reverse(reversed.entries.begin(), reversed.entries.end());

  Bytes tagged_indefinite = MapParts::of(h).encode();
  // BF opens a map without a count and the FF added below closes it. This has to come before the
  // tag is inserted, while the map head is still at index 0.
  tagged_indefinite[0] = 0xBF;
  tagged_indefinite.push_back(0xFF);
  // D9 D9 F7 is the tag that marks data as CBOR; it says nothing about the content and is skipped.
  tagged_indefinite.insert(tagged_indefinite.begin(), {0xD9, 0xD9, 0xF7});

  Bytes trailing = MapParts::of(h).encode();
  // The reader stops at the end of the map, so even a stray FF after it does no harm.
  trailing.insert(trailing.end(), {0xFF, 0x00, 0x13});

  // The extra key holds a nested {"a": [1, 2]}, so skipping has to cover a whole item and not just
  // one byte. In the version case 18 63 is 99.
  const std::pair<const char*, Bytes> cases[] = {
      {"extra key", MapParts::of(h).add("comment", {0xA1, 0x61, 0x61, 0x82, 0x01, 0x02}).encode()},
      {"keys reversed", reversed.encode()},
      {"byte-string keys", MapParts::of(h).encode(true)},
      {"tagged indefinite map", tagged_indefinite},
      {"trailing bytes", trailing},
      {"wrapped keys as integer arrays", MapParts::of(h).set("new_vault_key_enc", {0x83, 0x01, 0x02, 0x03}).encode()},
      {"salt as byte string", MapParts::of(h).set("salt", cat({{0x58, 0x20}, Bytes(h.salt.begin(), h.salt.end())})).encode()},
      {"version not checked", MapParts::of(h).set("version", {0x18, 0x63}).encode()},
  };
  for (const auto& [name, bytes] : cases) {
    auto r = VaultHeader::from_bytes(bytes);
    ASSERT_TRUE(r.ok()) << name << ": " << r.error().message();
    VaultHeader want = h;
    if (std::string_view(name) == "version not checked") want.version = 99;
    EXPECT_EQ(*r, want) << name;
  }
}

// The message names the exact cause, and every case has kind InvalidHeader. With several keys
// missing, the first in the header's own order is named: "version" before "recovery_wrapped_vk".
TEST(VaultHeader, ReaderRefusalsNameTheirReason) {
  const VaultHeader h = fixed_header();
  // Each number lies just outside its range: 31 and 33 salt items, 256 for a byte, 4294967296 for
  // 32 bits, and 20, which is CBOR for -1. The last case is empty input, which already fails at
  // byte 0.
  const std::pair<Bytes, std::string> cases[] = {
      {MapParts::of(h).drop("recovery_wrapped_vk").encode(), "missing field `recovery_wrapped_vk`"},
      {MapParts::of(h).drop("recovery_wrapped_vk").drop("version").encode(), "missing field `version`"},
      {MapParts::of(h).add("rekey_epoch", {0x01}).encode(), "duplicate field `rekey_epoch`"},
      {MapParts::of(h).add("rekey_phase", {0x01}).encode(), "duplicate field `rekey_phase`"},
      {MapParts::of(h).set("salt", salt_array(31)).encode(), "invalid length 31, expected an array of length 32"},
      {MapParts::of(h).set("salt", salt_array(33)).encode(), "invalid length 33, expected an array of length 32"},
      {MapParts::of(h).set("salt", salt_array(32, true)).encode(), "invalid value: integer `256`, expected u8"},
      {MapParts::of(h).set("vault_id", cat({{0x4F}, repeat(1, 15)})).encode(),
       "UUID parsing failed: invalid length: expected 16 bytes, found 15"},
      {MapParts::of(h).set("version", {0x1B, 0, 0, 0, 1, 0, 0, 0, 0}).encode(),
       "invalid value: integer `4294967296`, expected u32"},
      {MapParts::of(h).set("rekey_epoch", {0x20}).encode(), "unexpected negative integer"},
      {MapParts::of(h).set("rekey_phase", {0x19, 0x01, 0x00}).encode(), "invalid value: integer `256`, expected u8"},
      {MapParts::of(h).set("rekey_in_progress", {0x01}).encode(), "expected bool"},
      {MapParts::of(h).set("kdf_params", {0xA0}).encode(), "missing field `m_cost`"},
      {MapParts::of(h).set("rekey_cursor", {0x62, 0xC3, 0x28}).encode(), "invalid UTF-8 in text string at byte 0"},
      {{0x82, 0x01, 0x02}, "invalid type: sequence, expected map"},
      {{}, "unexpected end of input at byte 0"},
  };
  for (const auto& [bytes, reason] : cases) {
    auto r = VaultHeader::from_bytes(bytes);
    ASSERT_FALSE(r.ok()) << reason;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidHeader);
    // Only the start of the message is compared here, so the reported offset is not pinned by this
    // test.
    if (reason.starts_with("invalid UTF-8"))
      EXPECT_TRUE(r.error().message().starts_with("invalid header: header read: invalid UTF-8")) << r.error().message();
    else
      EXPECT_EQ(r.error().message(), "invalid header: header read: " + reason);
  }
}

// Each case edits one aspect of a good header and then tries both ways in. The two flags state
// which of the copies should still open.
TEST(VaultHeader, UnlockBindsTheWrapsToTheirFields) {
  CreatedHeader c = must(VaultHeader::create_new(pw("hunter22"), kSmallTwoLanes));
  const Bytes vault_key = key_bytes(c.vault_key);

  struct Case {
    const char* name;
    std::function<void(VaultHeader&)> change;
    bool password_opens;
    bool recovery_opens;
  };
  // Version and device id are bound to the password copy only, vault id and epoch to both. Salt
  // and costs are not bound but change the derived master key, so the recovery key still works. 39
  // bytes are fewer than the 40 that sealing adds, so such a copy cannot hold anything. The
  // rotation fields take part in neither.
  const Case cases[] = {
      {"unchanged", [](VaultHeader&) {}, true, true},
      {"version", [](VaultHeader& h) { h.version = 2; }, false, true},
      {"device id", [](VaultHeader& h) { h.device_id.bytes[0] ^= 1; }, false, true},
      {"vault id", [](VaultHeader& h) { h.vault_id.bytes[15] ^= 1; }, false, false},
      {"rekey epoch", [](VaultHeader& h) { h.rekey_epoch = 1; }, false, false},
      {"salt", [](VaultHeader& h) { h.salt[0] ^= 1; }, false, true},
      {"kdf params", [](VaultHeader& h) { h.kdf_params.t_cost = 2; }, false, true},
      {"password wrap byte", [](VaultHeader& h) { h.encrypted_vault_key[30] ^= 1; }, false, true},
      {"recovery wrap byte", [](VaultHeader& h) { h.recovery_wrapped_vk[71] ^= 1; }, true, false},
      {"short wraps", [](VaultHeader& h) { h.encrypted_vault_key.resize(39); h.recovery_wrapped_vk.clear(); }, false, false},
      {"rotation fields", [](VaultHeader& h) { h.rekey_in_progress = true; h.rekey_phase = 3; h.rekey_cursor = "x"; }, true, true},
  };
  for (const Case& tc : cases) {
    VaultHeader h = c.header;
    tc.change(h);
    auto by_password = h.unlock(pw("hunter22"));
    auto by_recovery = h.unlock_with_recovery_key(c.recovery_key);
    // Stops the test on a mismatch, because the lines below take the key or the error for granted.
    ASSERT_EQ(by_password.ok(), tc.password_opens) << tc.name;
    ASSERT_EQ(by_recovery.ok(), tc.recovery_opens) << tc.name;
    if (tc.password_opens)
      EXPECT_EQ(key_bytes(*by_password), vault_key) << tc.name;
    else
      EXPECT_EQ(by_password.error().kind(), ErrorKind::InvalidPassword) << tc.name;
    if (tc.recovery_opens)
      EXPECT_EQ(key_bytes(*by_recovery), vault_key) << tc.name;
    else
      EXPECT_EQ(by_recovery.error().kind(), ErrorKind::InvalidPassword) << tc.name;
  }

  // A near miss, nothing at all and a prefix. The message is the same as for an edited header, as
  // the two cases cannot be told apart.
  for (std::string_view wrong : {"hunter23", "", "hunter2"}) {
    auto r = c.header.unlock(pw(wrong));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "incorrect master password or header tampered");
  }
  platform::Key32 other_recovery = c.recovery_key;
  // A single flipped bit is enough to make the recovery key fail.
  other_recovery[0] ^= 0x80;
  auto r = c.header.unlock_with_recovery_key(other_recovery);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidPassword);
}

// No minimum length is applied at this level: an empty password works like another, and a
// different one still fails.
TEST(VaultHeader, EmptyPasswordIsOnlyInputHere) {
  CreatedHeader c = must(VaultHeader::create_new(pw(""), kSmall));
  EXPECT_EQ(key_bytes(must(c.header.unlock(pw("")))), key_bytes(c.vault_key));
  auto r = c.header.unlock(pw("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidPassword);
}

TEST(VaultHeader, WrappedValueOfTheWrongLengthIsInvalidKeyLength) {
  CreatedHeader c = must(VaultHeader::create_new(pw("hunter22"), kSmall));
  VaultHeader h = c.header;
  // Derives the master key as unlock does, so the test can seal contents of its own. With the
  // right key and bound data both copies open, and only the length of what is inside is wrong.
  const platform::Key32 master = must(crypto::kdf::derive_master_key(pw("hunter22"), h.salt, h.kdf_params));
  const Bytes short_key(31, 7);
  const Bytes long_key(33, 7);
  h.encrypted_vault_key = must(crypto::cipher::encrypt(master, short_key, h.password_wrap_data()));
  h.recovery_wrapped_vk = must(crypto::cipher::encrypt(c.recovery_key, long_key, h.recovery_wrap_data()));

  auto a = h.unlock(pw("hunter22"));
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().kind(), ErrorKind::InvalidKeyLength);
  // A distinct kind: the password was right, so InvalidPassword would mislead.
  EXPECT_EQ(a.error().message(), "invalid key length: expected 32, got 31");
  auto b = h.unlock_with_recovery_key(c.recovery_key);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(), "invalid key length: expected 32, got 33");
}

// Unusable costs are reported as such, both when creating and when unlocking, and are not turned
// into a wrong password.
TEST(VaultHeader, KeyDerivationFailuresPassThroughUnchanged) {
  auto made = VaultHeader::create_new(pw("hunter22"), {8, 0, 1});
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().message(), "encryption failed: argon2 params: time cost is too small");

  VaultHeader h = must(VaultHeader::create_new(pw("hunter22"), kSmall)).header;
  // Two lanes need at least 16 KiB, but the header now says 8.
  h.kdf_params = {8, 1, 2};
  auto r = h.unlock(pw("hunter22"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "encryption failed: argon2 params: memory cost is too small");
}

// A header file's costs are bounded before the password is tried, as a backup file's are.
TEST(VaultHeader, CostsOverTheFileLimitsAreRefusedBeforeDeriving) {
  VaultHeader h = must(VaultHeader::create_new(pw("hunter22"), kSmall)).header;
  // Each value exceeds its own limit: 4 GiB against 1 GiB, 64 passes against 16, 16 lanes against
  // 8. Without the check, unlocking would try to allocate those 4 GiB.
  h.kdf_params = {4'194'304, 64, 16};
  auto r = h.unlock(pw("hunter22"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "encryption failed: argon2 params: vault header asks for m_cost 4194304, t_cost 64, p_cost 16; this "
            "program accepts at most m_cost 1048576 (KiB), t_cost 16, p_cost 8 and m_cost times t_cost 4194304");
}

class HeaderFileTest : public ::testing::Test {
 protected:
  TempDir dir_{"qb-header"};
  // Has to stay below dir_: members are initialised in order of declaration, and this path is
  // built from the directory.
  std::filesystem::path path_ = dir_ / "vault.header";
};

TEST_F(HeaderFileTest, WritesTheEncodingWithMode0600AndReadsItBack) {
  CreatedHeader c = must(VaultHeader::create_new(pw("hunter22"), kSmall));
  // With no umask, the mode seen afterwards is the one the writer asked for. The old mask is put
  // back before the first assertion, because a failing ASSERT leaves the function at once.
  const mode_t old_umask = ::umask(0);
  const Status written = c.header.write_to_file(path_);
  ::umask(old_umask);
  ASSERT_TRUE(written.ok()) << written.error().message();

  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask 07777 includes the setuid, setgid and sticky bits, so those have to be clear as well.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(must(fs::read_file(path_, 1u << 20)), must(c.header.to_bytes()));
  EXPECT_EQ(must(VaultHeader::read_from_file(path_)), c.header);
  // Only the header itself is left in the directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), std::filesystem::directory_iterator()), 1);
}

// Changes one byte on disk and shows the result after a real read: the header loads, the password
// fails, the recovery key works.
TEST_F(HeaderFileTest, VersionEditedInTheFileBreaksOnlyThePasswordWrap) {
  CreatedHeader c = must(VaultHeader::create_new(pw("hunter22"), kSmall));
  ASSERT_TRUE(c.header.write_to_file(path_).ok());

  Bytes bytes = must(fs::read_file(path_, 1u << 20));
  const Bytes version_entry = cat({{0x67}, ascii("version"), {0x01}});
  auto at = std::search(bytes.begin(), bytes.end(), version_entry.begin(), version_entry.end());
  ASSERT_NE(at, bytes.end());
  // One head byte plus the seven letters of "version" put the value at index 8.
  at[8] = 0x02;
  ASSERT_TRUE(fs::write_file_atomic(path_, bytes).ok());

  const VaultHeader h = must(VaultHeader::read_from_file(path_));
  EXPECT_EQ(h.version, 2u);
  auto r = h.unlock(pw("hunter22"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidPassword);
  EXPECT_EQ(key_bytes(must(h.unlock_with_recovery_key(c.recovery_key))), key_bytes(c.vault_key));
}

TEST_F(HeaderFileTest, FileAndEncoderFailures) {
  auto missing = VaultHeader::read_from_file(path_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);

  // AD promises thirteen pairs and 68 an eight-byte key, but the file ends there.
  ASSERT_TRUE(fs::write_file_atomic(path_, Bytes{0xAD, 0x68}).ok());
  auto truncated = VaultHeader::read_from_file(path_);
  ASSERT_FALSE(truncated.ok());
  EXPECT_EQ(truncated.error().kind(), ErrorKind::InvalidHeader);
  EXPECT_TRUE(truncated.error().message().starts_with("invalid header: header read: ")) << truncated.error().message();

  // A cursor that is not UTF-8 would write a header that no reader accepts: refused, file kept.
  VaultHeader bad = fixed_header();
  // The length is given explicitly. The bytes are 0xC3 without its continuation byte, hence not
  // UTF-8.
  bad.rekey_cursor = std::string("\xC3\x28", 2);
  const Status s = bad.write_to_file(path_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::Serialization);
  EXPECT_TRUE(s.error().message().starts_with("serialization error: header write: ")) << s.error().message();
  // The refused write came before the file was touched: the two bytes from above are still there.
  EXPECT_EQ(must(fs::read_file(path_, 1u << 20)), (Bytes{0xAD, 0x68}));

  // The writer does not create missing parent directories.
  const auto in_missing_dir = fixed_header().write_to_file(dir_ / "nope" / "vault.header");
  ASSERT_FALSE(in_missing_dir.ok());
  EXPECT_EQ(in_missing_dir.error().kind(), ErrorKind::Io);
}

// A writer killed at any moment leaves the old or the new header, never a broken one. Stray
// temporaries of killed writes may stay; they never take the header's name.
TEST_F(HeaderFileTest, RewritesKilledAtRandomMomentsLeaveAWholeHeader) {
  VaultHeader a = must(VaultHeader::create_new(pw("hunter22"), kSmall)).header;
  // Both share keys and ids and differ only in costs and cursor, so a mix of the two files would
  // equal neither.
  VaultHeader b = a;
  b.kdf_params = kSmallTwoLanes;
  b.rekey_cursor = std::string(3000, 'c');  // a longer file makes a partial write visible
  ASSERT_TRUE(a.write_to_file(path_).ok());

  // Seeded anew on each run, so the moments of the kills differ between runs.
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> sleep_us(0, 2000);
  bool seen_a = false, seen_b = false;
  constexpr int kIterations = 200;
  for (int i = 0; i < kIterations; ++i) {
    // The previous round may have ended on either header, so the child has to be told which one to
    // write first.
    const VaultHeader on_disk = must(VaultHeader::read_from_file(path_));
    const bool disk_is_a = on_disk == a;
    // The pipe lets the parent wait until the child has finished one write; before that, a kill
    // would test nothing.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      // Start with the header that is not on disk, so every round changes the file.
      for (bool write_a = !disk_is_a;; write_a = !write_a) {
        // _exit skips destructors and exit handlers. An ordinary exit could run the parent's
        // cleanup in the child.
        if (!(write_a ? a : b).write_to_file(path_).ok()) ::_exit(3);
        if (ready[1] >= 0) {
          const char one = 1;
          if (::write(ready[1], &one, 1) != 1) ::_exit(4);
          ::close(ready[1]);
          // Marks the signal as sent, so later rounds of the loop neither write to nor close the
          // descriptor again.
          ready[1] = -1;
        }
      }
    }
    ::close(ready[1]);
    char got = 0;
    // The parent has closed its own write end, so if the child dies early this read returns 0 and
    // does not block.
    ASSERT_EQ(::read(ready[0], &got, 1), 1) << "child failed before its first write";
    ::close(ready[0]);
    // Up to 2 ms, so that kills land at different points of the child's endless rewriting.
    std::this_thread::sleep_for(std::chrono::microseconds(sleep_us(rng)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child has no normal way out of its loop. An exit code of 3 means a failed header write,
    // 4 a failed signal.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);

    auto back = VaultHeader::read_from_file(path_);
    // The central check: after each kill the file parses and equals one of the two headers in
    // full.
    ASSERT_TRUE(back.ok()) << "round " << i << ": " << back.error().message();
    ASSERT_TRUE(*back == a || *back == b) << "round " << i;
    (*back == a ? seen_a : seen_b) = true;
  }
  // If only one header ever turned up, the kills would not have hit the rewriting at varied
  // moments, and the rounds would prove little.
  EXPECT_TRUE(seen_a && seen_b);

  // What is left: the header and possibly temporaries, all private, none in the header's place.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    const std::string name = e.path().filename().string();
    if (name == "vault.header") continue;
    EXPECT_TRUE(name.starts_with(".vault.header.tmp-")) << name;
    struct stat st {};
    // lstat looks at the entry itself and does not follow a symbolic link.
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }
  // Leftover temporaries do not get in the way of the next write.
  ASSERT_TRUE(b.write_to_file(path_).ok());
  EXPECT_EQ(must(VaultHeader::read_from_file(path_)), b);
}

}  // namespace
}  // namespace vault_core
