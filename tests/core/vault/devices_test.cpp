/*
 * Tests how a vault authorizes other devices, and how it then lists them and builds its key map.
 * An accepted call must append one signed operation to the log and add or update one row in
 * `devices`; a refused call must change neither. The tests call the vault's methods and check the
 * result with SQL on its own connection. Rows that the tested call would not produce, such as
 * revoked ones or ones with short keys, are planted directly. Time moves only when a test advances
 * the manual clock, so stamps can be compared exactly.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/hex.hpp"
#include "core/crypto/cipher.hpp"
#include "core/vault/device_payload.hpp"
#include "core/vault/op_log.hpp"
#include "core/vault/vault.hpp"
#include "core/store/store_fixture.hpp"
#include "core/codec/text.hpp"
#include "support/temp_dir.hpp"

namespace vault_core {
namespace {

using store::test::must;
using store::test::must_ok;
using vault_core::testing::TempDir;
using Key = std::array<std::uint8_t, 32>;

constexpr crypto::KdfParams kSmall{8, 1, 1};
// Start of the manual clock, in milliseconds: advancing it by one second gives kT0 + 1000.
constexpr std::uint64_t kT0 = 1'700'000'000'000ULL;
constexpr std::string_view kPeerId = "0f8fad5b-d9cb-469f-a165-70867728950e";

std::span<const std::uint8_t> pw(std::string_view s) { return codec::bytes_of(s); }

// Byte i is first + step * i modulo 256, so a step can also count downwards. With first 255 and
// step 249 (-7 as a byte), byte 1 is 504 mod 256 = 248.
Key key_from(std::uint8_t first, std::uint8_t step) {
  Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + step * i);
  return k;
}

// The keys are vectors rather than `Key` because a stored blob can have another length; some tests
// plant 31 bytes.
struct DeviceRow {
  std::vector<std::uint8_t> exchange_key;
  std::vector<std::uint8_t> signing_key;
  std::optional<std::int64_t> last_seen;
  std::int64_t revoked;
};

class VaultDevicesTest : public ::testing::Test {
 protected:
  VaultDevicesTest() : vault_(must(Vault::create(dir_.path() / "v", pw("correct horse"), kSmall, clock_)).vault) {}

  // Every operation in the log, in sequence order.
  std::vector<crdt::Operation> ops() {
    // The authorizing vault writes these operations under its own device id, so here the log holds
    // a single device and back() is the newest operation.
    store::Statement s =
        must(vault_.db().prepare("SELECT " + std::string(kOpLogColumns) + " FROM op_log ORDER BY device_id, seq"));
    std::vector<crdt::Operation> out;
    while (must(s.step())) out.push_back(must(row_to_op(s)));
    return out;
  }
  std::string unsealed_text(const crdt::Operation& op) {
    const platform::SecureBytes plain = must(crypto::cipher::decrypt(vault_.vault_key(), op.encrypted_delta, {}));
    return std::string(codec::text_of(plain.bytes()));
  }
  // An empty result means there is no such row; a row whose last_seen is NULL comes back with an
  // empty last_seen instead.
  std::optional<DeviceRow> row(std::string_view id) {
    store::Statement s = must(
        vault_.db().prepare("SELECT exchange_key, signing_key, last_seen, revoked FROM devices WHERE device_id = ?1"));
    must_ok(s.bind_text(1, id));
    if (!must(s.step())) return std::nullopt;
    return DeviceRow{must(s.column_blob(0)), must(s.column_blob(1)), must(s.column_opt_i64(2)), must(s.column_i64(3))};
  }
  // Writes the row behind the vault's back: no operation is logged and none of authorize_device's
  // checks run. The id is plain text and the keys are spans, so an invalid UUID or a key of the
  // wrong length can be stored.
  void insert_row(std::string_view id, std::span<const std::uint8_t> exchange, std::span<const std::uint8_t> signing,
                  std::optional<std::int64_t> last_seen, int revoked) {
    store::Statement s = must(vault_.db().prepare(
        "INSERT INTO devices (device_id, exchange_key, signing_key, last_seen, revoked) VALUES (?1, ?2, ?3, ?4, ?5)"));
    must_ok(s.bind_text(1, id));
    must_ok(s.bind_blob(2, exchange));
    must_ok(s.bind_blob(3, signing));
    must_ok(last_seen ? s.bind_i64(4, *last_seen) : s.bind_null(4));
    must_ok(s.bind_i64(5, revoked));
    must(s.execute());
  }
  void set_last_seen(std::string_view id, std::int64_t ms) {
    store::Statement s = must(vault_.db().prepare("UPDATE devices SET last_seen = ?2 WHERE device_id = ?1"));
    must_ok(s.bind_text(1, id));
    must_ok(s.bind_i64(2, ms));
    must(s.execute());
  }

  // Authorising must refuse with this text and leave the log, the cursor, the clock and the row as they were.
  void expect_refused(const codec::Uuid& id, const Key& exchange, const Key& signing, const std::string& text) {
    const std::size_t ops_before = ops().size();
    const std::uint64_t cursor = vault_.sequence_cursor();
    const crdt::HLC clock = vault_.clock();
    const std::optional<DeviceRow> before = row(id.to_string());
    // Time moves on before the call so that a refusal which had already taken a stamp would show
    // up as a changed vault clock. With the clock standing still, the wall time could not give
    // that away.
    clock_.advance(std::chrono::seconds(1));
    const Status s = vault_.authorize_device(id, exchange, signing);
    // A fatal assertion leaves only this helper; the calling test goes on with its next step.
    ASSERT_FALSE(s.ok()) << text;
    EXPECT_EQ(s.error().kind(), ErrorKind::InvalidHeader);
    EXPECT_EQ(s.error().text(), text);
    EXPECT_EQ(ops().size(), ops_before) << text;
    EXPECT_EQ(vault_.sequence_cursor(), cursor);
    EXPECT_EQ(vault_.clock(), clock);
    const std::optional<DeviceRow> after = row(id.to_string());
    // When there was no row before, this is the whole row check: the refusal must not have created
    // one.
    ASSERT_EQ(before.has_value(), after.has_value());
    if (before) {
      EXPECT_EQ(after->exchange_key, before->exchange_key);
      EXPECT_EQ(after->signing_key, before->signing_key);
      EXPECT_EQ(after->last_seen, before->last_seen);
    }
  }

  // Declaration order matters: creating the vault uses the directory and the clock, so both must
  // be constructed before it.
  TempDir dir_{"qb-devices"};
  ManualClock clock_{kT0};
  Vault vault_;
  const codec::Uuid peer_ = *codec::Uuid::parse(kPeerId);
  const Key exchange_ = key_from(0, 1);
  // Yields 255, 248, 241 and so on down to 38, the signing key spelled out in the expected payload
  // below.
  const Key signing_ = key_from(255, static_cast<std::uint8_t>(-7));
};

TEST_F(VaultDevicesTest, NewDeviceGetsRowAndSignedOperationWithExactPayload) {
  clock_.advance(std::chrono::seconds(1));
  must_ok(vault_.authorize_device(peer_, exchange_, signing_));

  const std::vector<crdt::Operation> log = ops();
  ASSERT_EQ(log.size(), 2u);  // creation wrote seq 1
  const crdt::Operation& op = log.back();
  EXPECT_EQ(op.device_id, vault_.device_id());
  EXPECT_EQ(op.seq, 2u);
  EXPECT_EQ(op.op_type, crdt::OpType::DeviceAuth);
  // The operation is written by this vault's device, while entry_id carries the id of the device
  // being authorized.
  EXPECT_EQ(op.entry_id, peer_);
  EXPECT_EQ(op.field_key, std::nullopt);
  EXPECT_EQ(op.hlc.wall_time, kT0 + 1000);
  // The signature is the authorizing vault's, so it verifies with that vault's public key and not
  // with the peer's.
  must_ok(op.verify(vault_.signing_key().public_key()));
  EXPECT_EQ(vault_.sequence_cursor(), 2u);

  // The payload's last_seen is the operation's own wall time, kT0 + 1000, and the row must end up
  // with the same number.
  EXPECT_EQ(unsealed_text(op),
            R"({"device_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
            R"("exchange_key":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31],)"
            R"("signing_key":[255,248,241,234,227,220,213,206,199,192,185,178,171,164,157,150,143,136,129,122,115,108,)"
            R"(101,94,87,80,73,66,59,52,45,38],"last_seen":1700000001000})");

  const DeviceAuthOpPayload payload = must(DeviceAuthOpPayload::from_json(unsealed_text(op)));
  const std::optional<DeviceRow> r = row(kPeerId);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exchange_key, std::vector<std::uint8_t>(exchange_.begin(), exchange_.end()));
  EXPECT_EQ(r->signing_key, std::vector<std::uint8_t>(signing_.begin(), signing_.end()));
  EXPECT_EQ(r->revoked, 0);
  EXPECT_EQ(r->last_seen, static_cast<std::int64_t>(payload.last_seen));
}

// The clock advances by 1, 5, 1 and 1 seconds, so the four calls are stamped kT0 + 1000, + 6000, +
// 7000 and + 8000. Each of the first three is seen to add an operation, even when the row does not
// change.
TEST_F(VaultDevicesTest, ReauthorizingWithSameKeysWritesAnotherOperationAndOnlyRaisesLastSeen) {
  clock_.advance(std::chrono::seconds(1));
  must_ok(vault_.authorize_device(peer_, exchange_, signing_));
  clock_.advance(std::chrono::seconds(5));
  must_ok(vault_.authorize_device(peer_, exchange_, signing_));
  std::vector<crdt::Operation> log = ops();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log.back().seq, 3u);
  EXPECT_EQ(log.back().entry_id, peer_);
  EXPECT_EQ(row(kPeerId)->last_seen, static_cast<std::int64_t>(kT0 + 6000));

  // A later last_seen already stored (from another device's report) is kept.
  const std::int64_t later = static_cast<std::int64_t>(kT0 + 3'600'000);
  // The stored time is now an hour past kT0. The next operation still reports its own kT0 + 7000,
  // but the row keeps the larger value, so last_seen never moves backwards.
  set_last_seen(kPeerId, later);
  clock_.advance(std::chrono::seconds(1));
  must_ok(vault_.authorize_device(peer_, exchange_, signing_));
  log = ops();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(must(DeviceAuthOpPayload::from_json(unsealed_text(log.back()))).last_seen, kT0 + 7000);
  EXPECT_EQ(row(kPeerId)->last_seen, later);

  // A known row whose last_seen was never set takes the stamp.
  store::Statement s = must(vault_.db().prepare("UPDATE devices SET last_seen = NULL WHERE device_id = ?1"));
  must_ok(s.bind_text(1, kPeerId));
  must(s.execute());
  clock_.advance(std::chrono::seconds(1));
  must_ok(vault_.authorize_device(peer_, exchange_, signing_));
  EXPECT_EQ(row(kPeerId)->last_seen, static_cast<std::int64_t>(kT0 + 8000));
}

TEST_F(VaultDevicesTest, DifferentKeysAreRefusedAndNothingIsWritten) {
  must_ok(vault_.authorize_device(peer_, exchange_, signing_));
  const std::string overwrite = "device " + std::string(kPeerId) + " already exists with different keys; key overwrite is forbidden";
  Key changed = exchange_;
  // One bit is flipped in the last byte of one key and then in the first byte of the other, so a
  // comparison that skipped either key or stopped short would be caught.
  changed[31] ^= 1;
  expect_refused(peer_, changed, signing_, overwrite);
  changed = signing_;
  changed[0] ^= 0x80;
  expect_refused(peer_, exchange_, changed, overwrite);

  // A stored key of 31 bytes never equals a 32-byte key, even on its common prefix.
  const codec::Uuid short_id = codec::Uuid::new_v4();
  insert_row(short_id.to_string(), exchange_, std::span<const std::uint8_t>(signing_).first(31), 5, 0);
  expect_refused(short_id, exchange_, signing_,
                 "device " + short_id.to_string() + " already exists with different keys; key overwrite is forbidden");
}

TEST_F(VaultDevicesTest, OwnAndRevokedDevicesAreRefused) {
  expect_refused(vault_.device_id(), exchange_, signing_, "cannot authorize own device id via pairing");
  // The peer must not have a row yet, since the insert below plants one for it.
  EXPECT_FALSE(row(kPeerId));

  // The planted keys equal the offered ones, which leaves the revoked flag as the only ground for
  // refusal.
  insert_row(kPeerId, exchange_, signing_, 5, 1);
  expect_refused(peer_, exchange_, signing_, "cannot re-authorize revoked device " + std::string(kPeerId));
  // Revocation is checked before the keys.
  Key other = signing_;
  other[3] ^= 1;
  expect_refused(peer_, exchange_, other, "cannot re-authorize revoked device " + std::string(kPeerId));
}

// The expected order is by last_seen, newest first, with the never-seen device last: kT0 + 1000, +
// 50, + 0, - 50, NULL. The row with the malformed id would come second by its time but is left out
// of the list.
TEST_F(VaultDevicesTest, ListingShowsEveryRowAndKeyMapOnlyUsableKeys) {
  const codec::Uuid revoked = codec::Uuid::new_v4();
  const codec::Uuid short_key = codec::Uuid::new_v4();
  const codec::Uuid never_seen = codec::Uuid::new_v4();
  const Key revoked_key = key_from(9, 3);
  const Key never_key = key_from(40, 1);
  insert_row(revoked.to_string(), exchange_, revoked_key, static_cast<std::int64_t>(kT0 + 50), 1);
  insert_row(short_key.to_string(), exchange_, std::span<const std::uint8_t>(signing_).first(31),
             static_cast<std::int64_t>(kT0 - 50), 0);
  insert_row(never_seen.to_string(), exchange_, never_key, std::nullopt, 0);
  insert_row("not-a-uuid", exchange_, signing_, static_cast<std::int64_t>(kT0 + 99), 0);
  clock_.advance(std::chrono::seconds(1));
  must_ok(vault_.authorize_device(peer_, exchange_, signing_));

  const std::vector<DeviceInfo> listed = must(vault_.list_devices());
  const std::vector<DeviceInfo> expected = {
      {peer_, codec::hex_lower(signing_), static_cast<std::int64_t>(kT0 + 1000), false, false},
      {revoked, codec::hex_lower(revoked_key), static_cast<std::int64_t>(kT0 + 50), true, false},
      {vault_.device_id(), codec::hex_lower(vault_.signing_key().public_key()), static_cast<std::int64_t>(kT0), false,
       true},
      {short_key, codec::hex_lower(std::span<const std::uint8_t>(signing_).first(31)),
       static_cast<std::int64_t>(kT0 - 50), false, false},
      {never_seen, codec::hex_lower(never_key), std::nullopt, false, false},
  };
  EXPECT_EQ(listed, expected);
  // The listing shows a key at its stored length: 31 bytes give 62 hex digits.
  EXPECT_EQ(listed[3].signing_key.size(), 62u);

  const DeviceKeyMap keys = must(vault_.load_device_keys());
  // The revoked device, the 31-byte key and the malformed id are left out of the map. A device
  // that was never seen stays in, because a missing last_seen does not make its key unusable.
  const DeviceKeyMap expected_keys = {
      {vault_.device_id(), vault_.signing_key().public_key()}, {peer_, signing_}, {never_seen, never_key}};
  EXPECT_EQ(keys, expected_keys);
}

}  // namespace
}  // namespace vault_core
