/*
 * Pins the bytes of the sync labels and of a checkpoint's encodings, and tests how a vault makes,
 * signs, stores and reads its checkpoints. The form tests need no vault: they take a fixed sample
 * and compare its stored form, its signing form and its link hash with bytes put together by hand.
 * The store tests run on a vault fixture, where create_checkpoint adds a row and the load
 * functions read it back, with edits or raw SQL in between. Both rest on one chain rule: a
 * checkpoint's prev_hash is the content hash of the device's checkpoint before it, signature
 * included.
 */
#include "core/sync/checkpoint.hpp"

#include <gtest/gtest.h>

#include "core/codec/hex.hpp"
#include "core/crypto/blake3.hpp"
#include "core/sync/labels.hpp"
#include "core/sync/state_hash.hpp"
#include "core/vault/entries_fixture.hpp"
#include "support/cbor_build.hpp"

namespace vault_core::sync {
namespace {

using namespace vault_core::testing;
using vault_core::test::must;
using vault_core::test::must_ok;

// Every device of a vault and every installation must keep these bytes.
TEST(SyncLabels, ArePinned) {
  // Compared as hex so that every byte shows. Two of the labels end in a zero byte that belongs to
  // them; building them from a plain C string would drop it and change what is signed.
  const std::pair<std::string_view, const char*> labels[] = {
      {kBackupBundleLabel, "71622d626b702d62756e646c652d7632"},
      {kBackupVaultKeyLabel, "71622d626b702d7661756c742d6b6579"},
      {kBackupPassphraseLabel, "710f58c37e8711fecff5208069"},
      {kBackupRecoveryLabel, "71622d626b702d7265636b6579"},
      {kCheckpointSigningLabel, "71622d636865636b706f696e742d3100"},
      {kSnapshotSigningLabel, "71622d736e617073686f742d30303100"},
      {kSnapshotBundleLabel, "71622d736e617031"},
      {kStateHashTag, "71622d73746174652d7265636f72642d7631"},
      {kEmptyStateLabel, "71622d73746174652d686173682d656d7074792d31"},
  };
  for (const auto& [label, hex] : labels) EXPECT_EQ(codec::hex_lower(codec::bytes_of(label)), hex);
}

// Fixed values, so the expected bytes can be written out by hand. The signature is filler and
// would not verify; these tests look only at the encoding and the hash.
Checkpoint sample(bool audit) {
  Checkpoint cp;
  cp.device_id.bytes.fill(0x42);
  cp.version_vector.entries[cp.device_id] = 7;
  cp.state_hash.fill(0x33);
  // The leading bytes 00, 01, FF and then 33 cover both widths of a CBOR integer: up to 0x17 it
  // takes one byte, above that two, as in 18ff.
  cp.state_hash[0] = 0x00;
  cp.state_hash[1] = 0x01;
  cp.state_hash[2] = 0xFF;
  cp.timestamp = 1'700'000'000'000;
  if (audit) {
    // 0x17 is the greatest value that CBOR holds in a single byte, so the array form shows it as
    // plain 17.
    cp.audit_anchor_hash = Bytes(32, 0x17);
    cp.audit_anchor_timestamp = 5;
  }
  cp.signature = Bytes(64, 0x5A);
  return cp;
}

// Builds the hashed bytes without the code under test. The order is part of the format: state
// hash, vector, timestamp, prev_hash, audit part, signature. The caller supplies the audit part,
// since its markers are what the test varies.
Bytes link_input(const Checkpoint& cp, const Bytes& anchor_part) {
  Bytes out(cp.state_hash.begin(), cp.state_hash.end());
  const Bytes vv = canonical_encode(cp.version_vector);
  out.insert(out.end(), vv.begin(), vv.end());
  // Eight bytes, lowest first: a value of 5 would give 05 and seven zero bytes.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(cp.timestamp >> (8 * i)));
  out.insert(out.end(), cp.prev_hash.begin(), cp.prev_hash.end());
  out.insert(out.end(), anchor_part.begin(), anchor_part.end());
  out.insert(out.end(), cp.signature.begin(), cp.signature.end());
  return out;
}

TEST(CheckpointForms, MapSizesAndHashEncodingsDifferBetweenTheTwoForms) {
  for (bool audit : {false, true}) {
    SCOPED_TRACE(audit);
    const Checkpoint cp = sample(audit);
    const Bytes stored = encode_checkpoint(cp);
    const Bytes signing = canonical_encode(cp);
    // The low digit of the first byte is the number of map entries. The stored form has seven, or
    // nine with the two audit fields; the signing form has one fewer because it leaves out the
    // signature.
    EXPECT_EQ(stored[0], audit ? 0xA9 : 0xA7);
    EXPECT_EQ(signing[0], audit ? 0xA8 : 0xA6);
    // The stored form writes a hash as an array of 32 integers (98 20), the signing form as a byte
    // string of 32 (58 20). Mixing them up would break every signature, though both hold the same
    // hash.
    EXPECT_TRUE(contains(stored, cat({t("state_hash"), hx("9820 00 01 18ff 1833")})));
    EXPECT_TRUE(contains(signing, cat({t("state_hash"), hx("5820 00 01 ff 33")})));
    EXPECT_FALSE(contains(signing, t("signature")));
    EXPECT_EQ(contains(stored, cat({t("audit_anchor_hash"), hx("9820 17 17")})), audit);
    // Equality covers the signature too, so the round trip through the stored form loses nothing.
    EXPECT_EQ(*decode_checkpoint(stored), cp);
  }
}

TEST(CheckpointForms, TheLinkHashMarksAbsentAuditFieldsWithZeroBytes) {
  const Checkpoint plain = sample(false);
  // One zero byte for the absent hash and one for the absent time.
  EXPECT_EQ(checkpoint_content_hash(plain), crypto::blake3::hash(link_input(plain, hx("00 00"))));
  Checkpoint only_hash = sample(false);
  // With only the hash present, the audit part is 01, the bytes as they are, then 00 for the
  // missing time. The hash gets no length in front, and its length is not checked at this level.
  only_hash.audit_anchor_hash = Bytes{9, 8};
  EXPECT_EQ(canonical_encode(only_hash)[0], 0xA7);
  EXPECT_EQ(checkpoint_content_hash(only_hash), crypto::blake3::hash(link_input(only_hash, hx("01 0908 00"))));
  const Checkpoint both = sample(true);
  EXPECT_EQ(checkpoint_content_hash(both),
            crypto::blake3::hash(link_input(both, cat({hx("01"), Bytes(32, 0x17), hx("01 0500000000000000")}))));
}

TEST(CheckpointForms, TheReaderAcceptsMoreThanTheWriterMakes) {
  const Checkpoint cp = sample(true);
  const Bytes vv = canonical_encode(cp.version_vector);
  // Writes a byte string where the writer makes an array of integers; the signature below is
  // swapped the other way round. The reader has to take both forms.
  auto bin = [](const Bytes& b) { return item([&](codec::CborWriter& w) { w.write_bytes(b); }); };
  auto u = [](std::uint64_t v) { return item([&](codec::CborWriter& w) { w.write_uint(v); }); };
  // The valid message from which each case departs by one change, apart from the case that sets
  // both audit fields to null. Its values are those of the sample, so decoding it must give an
  // equal checkpoint; the unknown key is skipped with its nested value.
  const Fields peer = {{"device_id", bin(Bytes(16, 0x42))},
                       {"version_vector", vv},
                       {"state_hash", bin(Bytes(cp.state_hash.begin(), cp.state_hash.end()))},
                       {"state_hash_version", u(1)},
                       {"timestamp", u(cp.timestamp)},
                       {"prev_hash", bin(Bytes(32, 0))},
                       {"audit_anchor_hash", bin(Bytes(32, 0x17))},
                       {"audit_anchor_timestamp", u(5)},
                       {"signature", item([](codec::CborWriter& w) { w.write_byte_array(Bytes(64, 0x5A)); })},
                       {"extra", hx("a1 6178 80")}};
  struct Case {
    const char* name;
    Bytes input;
    std::string expected;
  };
  // f6 is CBOR null and f7 undefined; both read as an absent field. 1 << 32 is the first value
  // that no longer fits a u32, so it must be refused and not cut down to 0.
  const Case cases[] = {
      {"byte-string hashes, array signature, an extra key", map_of(peer), "ok"},
      {"null audit fields", map_of(with(with(peer, "audit_anchor_hash", hx("f6")), "audit_anchor_timestamp", hx("f7"))),
       "ok: no audit"},
      {"no signature", map_of(without(peer, {"signature"})), "missing field `signature`"},
      {"timestamp twice", map_of(plus(peer, "timestamp", u(1))), "duplicate field `timestamp`"},
      {"a state hash of 31", map_of(with(peer, "state_hash", bin(Bytes(31, 0)))),
       "invalid length 31, expected an array of length 32"},
      {"a vector without entries", map_of(with(peer, "version_vector", hx("a0"))), "missing field `entries`"},
      {"a device id of 15", map_of(with(peer, "device_id", bin(Bytes(15, 0)))),
       "UUID parsing failed: invalid length: expected 16 bytes, found 15"},
      {"state_hash_version above u32", map_of(with(peer, "state_hash_version", u(1ULL << 32))),
       "invalid value: integer `4294967296`, expected u32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = decode_checkpoint(c.input);
    if (c.expected == "ok") {
      ASSERT_TRUE(d.ok()) << d.error().message;
      EXPECT_EQ(*d, cp);
      // Re-encoded in the writer's form: the arrays of integers.
      EXPECT_EQ(encode_checkpoint(*d), encode_checkpoint(cp));
    } else if (c.expected == "ok: no audit") {
      ASSERT_TRUE(d.ok()) << d.error().message;
      EXPECT_FALSE(d->audit_anchor_hash || d->audit_anchor_timestamp);
    } else {
      ASSERT_FALSE(d.ok());
      // The whole text is compared, so rewording a decoder message breaks this test.
      EXPECT_EQ(d.error().message, c.expected);
    }
  }
}

class CheckpointStoreTest : public entries_test::VaultFixture {
 protected:
  Status verify(const Checkpoint& cp) { return cp.verify(vault_.signing_key().public_key()); }
  // Oldest first, as the comparison with {first, second} below requires.
  std::vector<Checkpoint> chain() { return must(load_checkpoints_for_device(vault_.db(), vault_.device_id())); }
};

TEST_F(CheckpointStoreTest, EachCheckpointLinksToTheDevicesNewestAndTimestampsRise) {
  new_entry();
  const Checkpoint first = must(vault_.create_checkpoint());
  // An all-zero prev_hash marks the start of a device's chain.
  EXPECT_EQ(first.prev_hash, Hash32{});
  EXPECT_EQ(first.timestamp, entries_test::kT0);
  EXPECT_EQ(first.version_vector, must(vault_.version_vector()));
  EXPECT_EQ(first.state_hash, must(compute_state_hash(vault_.db())));
  EXPECT_FALSE(first.audit_anchor_hash || first.audit_anchor_timestamp);
  must_ok(verify(first));

  // The clock has not moved: the second still gets a later timestamp.
  const Checkpoint second = must(vault_.create_checkpoint());
  EXPECT_EQ(second.timestamp, first.timestamp + 1);
  EXPECT_EQ(second.prev_hash, checkpoint_content_hash(first));
  // Asked for one device or, with nullopt, for any; the answers agree here because a single device
  // has checkpoints.
  EXPECT_EQ(must(load_latest_checkpoint_hash_impl(vault_.db(), vault_.device_id())), checkpoint_content_hash(second));
  EXPECT_EQ(must(load_latest_checkpoint_hash_impl(vault_.db(), std::nullopt)), checkpoint_content_hash(second));
  EXPECT_EQ(chain(), (std::vector<Checkpoint>{first, second}));
  EXPECT_EQ(must(load_latest_checkpoint(vault_.db(), vault_.device_id())), second);
  // A device without checkpoints gives an empty value, not an error.
  EXPECT_EQ(must(load_latest_checkpoint(vault_.db(), codec::Uuid::new_v4())), std::nullopt);
}

TEST_F(CheckpointStoreTest, TheSignatureCoversEveryFieldButItself) {
  const Checkpoint cp = must(vault_.create_checkpoint());
  // Each edit works on a fresh copy and leaves the signature as it was. An anchor time of 0 must
  // fail as well, which shows that a present zero is signed differently from an absent field. A
  // signature of the wrong length gives the same error as a wrong one.
  const std::vector<std::pair<const char*, void (*)(Checkpoint&)>> edits = {
      {"device", [](Checkpoint& c) { c.device_id.bytes[0] ^= 1; }},
      {"vector", [](Checkpoint& c) { c.version_vector.entries[codec::Uuid{}] = 1; }},
      {"state hash", [](Checkpoint& c) { c.state_hash[31] ^= 1; }},
      {"version", [](Checkpoint& c) { c.state_hash_version = 2; }},
      {"time", [](Checkpoint& c) { ++c.timestamp; }},
      {"prev", [](Checkpoint& c) { c.prev_hash[0] ^= 1; }},
      {"an added anchor time", [](Checkpoint& c) { c.audit_anchor_timestamp = 0; }},
      {"63-byte signature", [](Checkpoint& c) { c.signature.pop_back(); }},
  };
  for (const auto& [name, edit] : edits) {
    SCOPED_TRACE(name);
    Checkpoint changed = cp;
    edit(changed);
    Status s = verify(changed);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "signature verification failed");
  }
}

TEST_F(CheckpointStoreTest, AnAuditSummaryOnceStoredIsNeverDropped) {
  // The 64 hex digits make a 32-byte hash of CC, which the next checkpoint must carry along with
  // the time 77.
  exec("INSERT INTO agent_audit_anchors (device_id, latest_rowid, latest_hash, latest_timestamp, window_start, "
       "window_end, entries_in_window, total_entries, signature, created_at) VALUES ('" +
       vault_.device_id().to_string() + "', 1, x'" + std::string(64, 'c') + "', 77, 0, 1, 1, 1, x'00', 1)");
  const Checkpoint with = must(vault_.create_checkpoint());
  EXPECT_EQ(with.audit_anchor_hash, Bytes(32, 0xCC));
  EXPECT_EQ(with.audit_anchor_timestamp, 77u);
  must_ok(verify(with));
  // Takes away the source of the summary. The stored checkpoint still has one, so making the next
  // without it is an error, and the chain keeps its single row.
  exec("DELETE FROM agent_audit_anchors");
  auto dropped = vault_.create_checkpoint();
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().message(),
            "invalid header: checkpoint dropped audit anchor summary relative to previous checkpoint");
  EXPECT_EQ(chain().size(), 1u);
}

TEST_F(CheckpointStoreTest, StoredRowsReadWithTheirTolerances) {
  must(vault_.create_checkpoint());
  struct Case {
    const char* sql;
    std::string expected;  // "ok" or the error text
  };
  // A state hash version of 0 reads as 1, a prev_hash of the wrong length as zeros and an empty
  // anchor hash as absent. An anchor hash of another wrong length, or a vector that does not
  // decode, makes the load fail.
  const Case cases[] = {
      {"UPDATE checkpoints SET state_hash_version = 0, state_hash = zeroblob(31), prev_hash = x'01'", "ok"},
      {"UPDATE checkpoints SET audit_anchor_hash = x'', audit_anchor_timestamp = -5", "ok"},
      {"UPDATE checkpoints SET audit_anchor_hash = x'0102'",
       "serialization error: checkpoint audit anchor hash length invalid: 2"},
      {"UPDATE checkpoints SET version_vector = x'00'", "serialization error: checkpoint vv: VV deserialization: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // Each case damages the same row, so the savepoint puts it back before the next one.
    exec("SAVEPOINT s");
    exec(c.sql);
    auto loaded = load_latest_checkpoint(vault_.db(), vault_.device_id());
    if (c.expected == "ok") {
      ASSERT_TRUE(loaded.ok()) << loaded.error().message();
      EXPECT_EQ((*loaded)->state_hash_version, 1u);
      EXPECT_EQ((*loaded)->prev_hash, Hash32{});
      EXPECT_FALSE((*loaded)->audit_anchor_hash);
    } else {
      ASSERT_FALSE(loaded.ok());
      // Only the start is compared, because the vector error goes on with the decoder's own text.
      EXPECT_TRUE(loaded.error().message().starts_with(c.expected)) << loaded.error().message();
    }
    exec("ROLLBACK TO s; RELEASE s");
  }
}

TEST_F(CheckpointStoreTest, TheVersionVectorJoinsTheLogAndTheFloor) {
  const codec::Uuid me = vault_.device_id();
  // A new vault already has one operation of its own in the log.
  EXPECT_EQ(must(vault_.version_vector()).entries, (std::map<codec::Uuid, std::uint64_t>{{me, 1}}));
  new_entry();
  crdt::VersionVector floor;
  const codec::Uuid other = codec::Uuid::new_v4();
  // Below the log's own count, which is 2 after the new entry, while the other device is known
  // from the floor alone. The vector takes the greater number for each device: 2 for this one, 9
  // for the other.
  floor.entries[me] = 1;
  floor.entries[other] = 9;
  auto s = must(vault_.db().prepare("INSERT OR REPLACE INTO vault_meta (key, value) VALUES ('sync_vv_floor', ?1)"));
  must_ok(s.bind_blob(1, floor.to_bytes()));
  must(s.execute());
  EXPECT_EQ(must(vault_.version_vector()).entries, (std::map<codec::Uuid, std::uint64_t>{{me, 2}, {other, 9}}));
  // An empty value reads as no floor at all, so the other device disappears from the vector.
  exec("UPDATE vault_meta SET value = x'' WHERE key = 'sync_vv_floor'");
  EXPECT_EQ(must(vault_.version_vector()).entries, (std::map<codec::Uuid, std::uint64_t>{{me, 2}}));
  // One log row with an unreadable device id makes the whole vector fail; skipping the row would
  // state a vector that leaves out stored operations.
  exec("INSERT INTO op_log (device_id, seq, tracking_id, hlc_wall, hlc_logical, op_type, encrypted_delta, signature) "
       "VALUES ('not-a-uuid', 1, 'x-1', 0, 0, 0, x'', x'')");
  auto bad = vault_.version_vector();
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message().starts_with("invalid header: bad device UUID: ")) << bad.error().message();
}

}  // namespace
}  // namespace vault_core::sync
