/*
 * Fixes the CBOR form of the backup bundle from both sides. The writer tests encode hand-made
 * bundles and compare them with bytes built independently, from single rows up to one complete
 * golden bundle. The reader tests start from a valid map of encoded fields, change one thing, and
 * check either the exact refusal text or the decoded result. The writer has a single fixed form,
 * while the reader also takes other key orders, byte-string keys, missing lists and indefinite
 * lengths.
 */
#include "core/backup/bundle.hpp"

#include <gtest/gtest.h>

#include "core/codec/cbor.hpp"
#include "core/codec/hex.hpp"
#include "support/cbor_build.hpp"

namespace vault_core::backup {
namespace {

using namespace vault_core::testing;

// 36 characters long, more than a one-byte CBOR header can express, so its text header is 78 24 in
// the expected bytes below.
const std::string kDev = "11111111-2222-4333-8444-555555555555";

// The base for the writer tests: scalar fields are set and all row lists left empty, so a test
// adds only the rows it looks at.
BackupBundle empty_bundle() {
  BackupBundle b;
  b.vault_id.bytes.fill(0x11);
  b.version = 1;
  b.rekey_epoch = 3;
  b.header_bytes = {1, 2, 3};
  b.recovery_wrapped_vk = {0xAA, 0xBB};
  return b;
}

// Leaves state_hash_version at its default, which the expected bytes show to be 1. The anchor hash
// counts up from 0x10 to 0x2f, so it crosses 24, where CBOR integers grow from one byte to two.
BackupCheckpoint checkpoint(bool anchor) {
  BackupCheckpoint c;
  c.device_id = kDev;
  c.version_vector = {0xA1};
  c.state_hash = Bytes(32, 0x01);
  c.timestamp = 1'700'000'000'000;
  c.prev_hash = Bytes(32, 0x00);
  c.signature = Bytes(64, 0x5A);
  if (anchor) {
    c.audit_anchor_hash = Bytes(32);
    for (std::size_t i = 0; i < 32; ++i) (*c.audit_anchor_hash)[i] = static_cast<std::uint8_t>(0x10 + i);
    c.audit_anchor_timestamp = 42;
  }
  return c;
}

// Every kind of row, absent optional values included.
BackupBundle full_bundle() {
  BackupBundle b = empty_bundle();
  b.entries.push_back({"e-live", {9, 9}, 1'700'000'000'000, 2, kDev, false, std::nullopt, 1'699'999'999'000});
  // A tombstone with its deletion time, beside a live entry that has none.
  b.entries.push_back({"e-tomb", {8}, 5, 0, kDev, true, 1'700'000'000'500, 4});
  b.devices.push_back({kDev, Bytes(32, 0xE1), Bytes(32, 0x51), false});
  b.devices.push_back({"revoked-device", {1}, {2}, true});
  b.agents.push_back({"a1", "cli", "p1", "owner", 10, "revoked"});
  b.policies.push_back({"p1", "default", {7, 7, 7}, 10, 11});
  b.op_log.push_back({kDev, 1, "t1", 100, 0, 3, std::nullopt, std::nullopt, {}, Bytes(64, 1)});
  // Takes two number fields to awkward values: the largest u32 for hlc_logical and a negative
  // op_type.
  b.op_log.push_back({kDev, 2, "t2", 101, 4294967295u, -1, "e-live", "title", {4, 4}, Bytes(64, 2)});
  b.op_log.push_back({"not-a-uuid", 0, "t3", 0, 0, 8, std::nullopt, std::nullopt, {}, {}});
  b.checkpoints.push_back(checkpoint(false));
  b.checkpoints.push_back(checkpoint(true));
  // Holds an anchor hash but no anchor time, which shows that the two are optional independently
  // and that neither is dropped for want of the other.
  BackupCheckpoint half = checkpoint(false);
  half.audit_anchor_hash = Bytes{0xFF};
  b.checkpoints.push_back(half);
  return b;
}

// Here ab opens a map of 11 pairs, 50 a string of 16 bytes, and 80 is an empty array. Empty lists
// are written out and not skipped, and recovery_wrapped_vk comes after them.
TEST(BackupBundleWriter, EmptyTablesGiveTheExactHeadAndSixEmptyArrays) {
  const Bytes expected = cat({hx("ab"), t("vault_id"), hx("50"), Bytes(16, 0x11), t("version"), hx("01"),
                              t("rekey_epoch"), hx("03"), t("header_bytes"), hx("43 010203"), t("entries"), hx("80"),
                              t("devices"), hx("80"), t("agents"), hx("80"), t("policies"), hx("80"), t("op_log"),
                              hx("80"), t("checkpoints"), hx("80"), t("recovery_wrapped_vk"), hx("42 aabb")});
  EXPECT_EQ(encode_bundle(empty_bundle()), expected);
}

TEST(BackupBundleWriter, RowsTakeTheirExactForms) {
  const Bytes bytes = encode_bundle(full_bundle());
  // The header 7824 announces text of 0x24, that is 36, bytes.
  const Bytes id = cat({hx("7824"), Bytes(kDev.begin(), kDev.end())});
  // A device row with a 36-character id, 32-byte keys and revoked false.
  EXPECT_TRUE(contains(bytes, cat({hx("a4"), t("device_id"), id, t("exchange_key"), hx("5820"), Bytes(32, 0xE1),
                                   t("signing_key"), hx("5820"), Bytes(32, 0x51), t("revoked"), hx("f4")})));
  // In these checks f4 is false, f5 true and f6 null. The neighbouring keys are part of the
  // pattern, so a match also fixes the order and shows that an absent deleted_at is written as
  // null. The tombstone's time 1700000000500 takes the eight-byte form, 18bcfe569f4.
  EXPECT_TRUE(contains(bytes, cat({t("deleted"), hx("f4"), t("deleted_at"), hx("f6"), t("created_at")})));
  EXPECT_TRUE(contains(bytes, cat({t("deleted"), hx("f5"), t("deleted_at"), hx("1b 0000018bcfe569f4")})));
  EXPECT_TRUE(contains(bytes, cat({t("op_type"), hx("03"), t("entry_id"), hx("f6"), t("field_key"), hx("f6")})));
  // 4294967295 fills the four-byte form 1a ffffffff, and -1 is the single byte 20.
  EXPECT_TRUE(contains(bytes, cat({t("hlc_logical"), hx("1a ffffffff"), t("op_type"), hx("20"), t("entry_id")})));
  EXPECT_TRUE(contains(bytes, cat({t("op_type"), hx("08")})));
}

// Absent anchor fields are left out entirely, not written as null like deleted_at. The map header
// therefore changes from a7 to a9, and the signature still comes last.
TEST(BackupBundleWriter, CheckpointRowsHoldSevenOrNineKeys) {
  BackupBundle b = empty_bundle();
  b.checkpoints = {checkpoint(false), checkpoint(true)};
  const Bytes bytes = encode_bundle(b);
  const Bytes common = cat({t("device_id"), hx("7824"), Bytes(kDev.begin(), kDev.end()), t("version_vector"), hx("41a1"),
                            t("state_hash"), hx("5820"), Bytes(32, 1), t("state_hash_version"), hx("01"),
                            t("timestamp"), hx("1b 0000018bcfe56800"), t("prev_hash"), hx("5820"), Bytes(32, 0)});
  const Bytes sig = cat({t("signature"), hx("5840"), Bytes(64, 0x5A)});
  // Anchor bytes 0x10..0x2f: below 24 one byte each (0x17 included), from 24 on 0x18 and the value.
  Bytes anchor = hx("9820");
  for (std::uint8_t v = 0x10; v < 0x30; ++v) {
    if (v >= 24) anchor.push_back(0x18);
    anchor.push_back(v);
  }
  // Checks the hand-built expectation itself: 0x17 is 23 and takes one byte, while 0x18 is 24 and
  // takes the prefix 18.
  EXPECT_TRUE(contains(anchor, hx("17 1818")));
  const Bytes seven = cat({hx("a7"), common, sig});
  const Bytes nine = cat({hx("a9"), common, t("audit_anchor_hash"), anchor, t("audit_anchor_timestamp"), hx("182a"), sig});
  EXPECT_TRUE(contains(bytes, cat({t("checkpoints"), hx("82"), seven, nine})));
}

// One row of every kind with short values, each optional once present and once absent. The
// bytes were taken from the writer when the row codec was shared with the snapshot bundle; any
// change to them changes the file format.
BackupBundle golden_bundle() {
  BackupBundle b;
  b.vault_id.bytes.fill(0x22);
  b.version = 1;
  b.rekey_epoch = 2;
  b.header_bytes = {0xC0};
  // The numbers need different widths: 300 is written as 19 012c and 70000 as 1a 00011170, while 2
  // and 1 fit in their first byte.
  b.entries.push_back({"e", {9}, 300, 2, "d", true, 70000, 1});
  b.entries.push_back({"f", {}, 0, 0, "d", false, std::nullopt, 0});
  b.devices.push_back({"d", {1}, {2}, true});
  b.agents.push_back({"a", "cli", "p", "o", 5, "active"});
  b.policies.push_back({"p", "n", {7}, 1, 2});
  // CBOR stores a negative n as -1 - n, so -300 becomes 299, written as 39 012b.
  b.op_log.push_back({"d", 1, "t", 2, 3, -300, "e", "k", {4}, {5}});
  b.op_log.push_back({"d", 2, "u", 0, 0, 0, std::nullopt, std::nullopt, {}, {}});
  // The one checkpoint has both anchor fields; its one-byte anchor hash appears as the array 81
  // 06.
  b.checkpoints.push_back({"d", {1}, {2}, 1, 3, {4}, Bytes{6}, 7, {8}});
  b.recovery_wrapped_vk = {0xAB};
  return b;
}

TEST(BackupBundleWriter, AFixedBundleKeepsItsExactBytes) {
  constexpr std::string_view kGolden =
      "ab687661756c745f696450222222222222222222222222222222226776657273696f6e016b72656b65795f65706f6368"
      "026c6865616465725f627974657341c067656e747269657382a862696461656e656e637279707465645f626c6f624109"
      "68686c635f77616c6c19012c6b686c635f6c6f676963616c026a686c635f64657669636561646764656c65746564f56a"
      "64656c657465645f61741a000111706a637265617465645f617401a862696461666e656e637279707465645f626c6f62"
      "4068686c635f77616c6c006b686c635f6c6f676963616c006a686c635f64657669636561646764656c65746564f46a64"
      "656c657465645f6174f66a637265617465645f617400676465766963657381a4696465766963655f696461646c657863"
      "68616e67655f6b657941016b7369676e696e675f6b65794102677265766f6b6564f5666167656e747381a6686167656e"
      "745f696461616a6167656e745f7479706563636c6969706f6c6963795f696461706a637265617465645f6279616f6a63"
      "7265617465645f617405667374617475736661637469766568706f6c696369657381a569706f6c6963795f6964617064"
      "6e616d65616e6a636f6e6669675f656e6341076a637265617465645f6174016a757064617465645f617402666f705f6c"
      "6f6782aa696465766963655f6964616463736571016b747261636b696e675f6964617468686c635f77616c6c026b686c"
      "635f6c6f676963616c03676f705f7479706539012b68656e7472795f69646165696669656c645f6b6579616b6f656e63"
      "7279707465645f64656c74614104697369676e61747572654105aa696465766963655f6964616463736571026b747261"
      "636b696e675f6964617568686c635f77616c6c006b686c635f6c6f676963616c00676f705f747970650068656e747279"
      "5f6964f6696669656c645f6b6579f66f656e637279707465645f64656c746140697369676e6174757265406b63686563"
      "6b706f696e747381a9696465766963655f696461646e76657273696f6e5f766563746f7241016a73746174655f686173"
      "6841027273746174655f686173685f76657273696f6e016974696d657374616d700369707265765f6861736841047161"
      "756469745f616e63686f725f6861736881067661756469745f616e63686f725f74696d657374616d7007697369676e61"
      "747572654108737265636f766572795f777261707065645f766b41ab";
  // Checked in both directions. A round trip alone would still pass if writer and reader changed
  // together, whereas these bytes would not match.
  EXPECT_EQ(codec::hex_lower(encode_bundle(golden_bundle())), kGolden);
  EXPECT_EQ(*decode_bundle(hx(kGolden)), golden_bundle());
}

TEST(BackupBundleReader, DecodingWhatTheWriterMadeGivesTheSameRecordsAndBytes) {
  const BackupBundle b = full_bundle();
  const Bytes bytes = encode_bundle(b);
  auto decoded = decode_bundle(bytes);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  EXPECT_EQ(*decoded, b);
  // Encoding again shows that the decoder kept everything that influences the bytes, the
  // half-filled checkpoint included.
  EXPECT_EQ(encode_bundle(*decoded), bytes);
}


// ---------------------------------------------------------------- reader rules

const Bytes kNull = hx("f6");
const Bytes kFalse = hx("f4");

// A valid entry as key and encoded value pairs. Tests replace, add or remove one pair, so a
// refusal can be traced to that change alone.
Fields entry_fields() {
  return {{"id", cbor_text("e1")},       {"encrypted_blob", cbor_bin({9})}, {"hlc_wall", cbor_uint(5)},
          {"hlc_logical", cbor_uint(0)}, {"hlc_device", cbor_text("d")},    {"deleted", kFalse},
          {"deleted_at", kNull},         {"created_at", cbor_uint(7)}};
}

Fields device_fields() {
  return {{"device_id", cbor_text("d")},
          {"exchange_key", cbor_bin({1})},
          {"signing_key", cbor_bin({2})},
          {"revoked", kFalse}};
}

// state_hash_version is 2 here, different from the default of 1, so a test that removes the key
// can tell a default from a value that was read. The anchor keys are absent, which is valid.
Fields checkpoint_fields() {
  return {{"device_id", cbor_text("d")},        {"version_vector", cbor_bin({})}, {"state_hash", cbor_bin({})},
          {"state_hash_version", cbor_uint(2)}, {"timestamp", cbor_uint(1)},      {"prev_hash", cbor_bin({})},
          {"signature", cbor_bin({})}};
}

// The three lists come in already encoded, so a test can pass something that is not an array at
// all. The remaining lists are empty arrays, and with no arguments the result is a bundle the
// reader accepts.
Fields bundle_fields(Bytes entries = array_of({map_of(entry_fields())}),
                     Bytes devices = array_of({map_of(device_fields())}),
                     Bytes checkpoints = array_of({map_of(checkpoint_fields())})) {
  return {{"vault_id", cbor_bin(Bytes(16, 0x11))},
          {"version", cbor_uint(1)},
          {"rekey_epoch", cbor_uint(0)},
          {"header_bytes", cbor_bin({})},
          {"entries", std::move(entries)},
          {"devices", std::move(devices)},
          {"agents", hx("80")},
          {"policies", hx("80")},
          {"op_log", hx("80")},
          {"checkpoints", std::move(checkpoints)},
          {"recovery_wrapped_vk", cbor_bin({})}};
}

Bytes with_entry(const Fields& entry) { return map_of(bundle_fields(array_of({map_of(entry)}))); }

// 81 opens an array of one element, so the result is depth arrays, one inside the other, around
// the integer 0.
Bytes nested_arrays(std::size_t depth) {
  Bytes out(depth, 0x81);
  out.push_back(0x00);
  return out;
}

// Turns both results into text, so that accepted and refused inputs fit in one table.
std::string outcome(const Bytes& input) {
  auto d = decode_bundle(input);
  return d.ok() ? "ok" : d.error().message;
}

TEST(BackupBundleReader, RefusesWithTheRuleTexts) {
  struct Case {
    const char* name;
    Bytes input;
    // A text ending in a space is matched only as a prefix, because the byte position that follows
    // it depends on the encoded input.
    std::string expected;
  };
  Fields reordered = bundle_fields();
  // The reader must find fields by key and not by position, and take keys given as byte strings.
  std::reverse(reordered.begin(), reordered.end());
  // A byte string in place of a list is read as a list of its byte values, so 05 is refused as the
  // integer 5. A repeated key is refused even when both values agree, and of several missing
  // fields the first is named. 4294967296 is one more than u32 holds, and 1 shifted by 63 one more
  // than i64 holds. Tags are ignored. The bundle map counts as a level, so 255 nested arrays reach
  // 256 and pass, and 256 do not.
  const Case cases[] = {
      {"writer's form", map_of(bundle_fields()), "ok"},
      {"keys reversed and as byte strings", map_of(reordered, true), "ok"},
      {"an unknown key holding a nested map", map_of(plus(bundle_fields(), "extra", map_of({{"x", hx("a0")}}))), "ok"},
      {"a bundle that is an array", hx("80"), "invalid type: sequence, expected map"},
      {"no checkpoints", map_of(without(bundle_fields(), {"checkpoints"})), "missing field `checkpoints`"},
      {"vault_id of 15 bytes", map_of(with(bundle_fields(), "vault_id", cbor_bin(Bytes(15, 1)))),
       "UUID parsing failed: invalid length: expected 16 bytes, found 15"},
      {"vault_id as an array", map_of(with(bundle_fields(), "vault_id", array_of({cbor_uint(1)}))),
       "invalid type: sequence, expected bytes"},
      {"entries as the byte string 05", map_of(bundle_fields(cbor_bin({5}))),
       "invalid type: integer `5`, expected struct BackupEntry"},
      {"devices as the byte string 07", map_of(bundle_fields(hx("80"), cbor_bin({7}))),
       "invalid type: integer `7`, expected struct BackupDevice"},
      {"entries as text", map_of(bundle_fields(cbor_text("x"))), "invalid type: string, expected array"},
      {"an entry that is an integer", map_of(bundle_fields(array_of({cbor_uint(1)}))),
       "invalid type: integer `1`, expected map"},
      {"deleted twice, both false", with_entry(plus(entry_fields(), "deleted", kFalse)), "duplicate field `deleted`"},
      {"an entry without id and hlc_wall", with_entry(without(entry_fields(), {"id", "hlc_wall"})),
       "missing field `id`"},
      {"hlc_logical of 2^32", with_entry(with(entry_fields(), "hlc_logical", cbor_uint(4294967296u))),
       "invalid value: integer `4294967296`, expected u32"},
      {"created_at null", with_entry(with(entry_fields(), "created_at", kNull)),
       "invalid type: null, expected integer"},
      {"created_at -1", with_entry(with(entry_fields(), "created_at", hx("20"))), "unexpected negative integer"},
      {"id as bytes", with_entry(with(entry_fields(), "id", cbor_bin({1}))), "invalid type: bytes, expected string"},
      {"encrypted_blob as an integer", with_entry(with(entry_fields(), "encrypted_blob", cbor_uint(5))),
       "invalid type: integer `5`, expected byte buffer"},
      {"deleted_at as a tagged null", with_entry(with(entry_fields(), "deleted_at", hx("c1 f6"))), "ok"},
      {"encrypted_blob as a tagged byte string", with_entry(with(entry_fields(), "encrypted_blob", hx("c1 4109"))),
       "ok"},
      {"encrypted_blob element 256", with_entry(with(entry_fields(), "encrypted_blob", array_of({cbor_uint(256)}))),
       "invalid value: integer `256`, expected u8"},
      {"revoked given as 1",
       map_of(bundle_fields(hx("80"), array_of({map_of(with(device_fields(), "revoked", cbor_uint(1)))}))),
       "expected bool"},
      {"op_type beyond i64",
       map_of(with(bundle_fields(), "op_log",
                   array_of({map_of({{"device_id", cbor_text("d")},
                                     {"seq", cbor_uint(1)},
                                     {"tracking_id", cbor_text("t")},
                                     {"hlc_wall", cbor_uint(1)},
                                     {"hlc_logical", cbor_uint(0)},
                                     {"op_type", cbor_uint(1ULL << 63)},
                                     {"encrypted_delta", cbor_bin({})},
                                     {"signature", cbor_bin({})}})}))),
       "integer too large"},
      {"audit_anchor_hash as text",
       map_of(bundle_fields(hx("80"), hx("80"),
                            array_of({map_of(plus(checkpoint_fields(), "audit_anchor_hash", cbor_text("x")))}))),
       "invalid type: string, expected array"},
      {"256 levels", map_of(plus(bundle_fields(), "deep", nested_arrays(255))), "ok"},
      {"257 levels", map_of(plus(bundle_fields(), "deep", nested_arrays(256))),
       "nesting deeper than 256 levels at byte "},
      {"truncated", Bytes{0xAB, 0x68}, "unexpected end of input at byte 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = outcome(c.input);
    if (c.expected.ends_with(' '))
      EXPECT_TRUE(got.starts_with(c.expected)) << got;
    else
      EXPECT_EQ(got, c.expected);
  }
}

TEST(BackupBundleReader, FillsDefaultsAndAcceptsOtherForms) {
  // No policies, no op_log, a checkpoint without state_hash_version.
  const Bytes lean = map_of(without(bundle_fields(hx("80"), hx("80"),
                                                  array_of({map_of(without(checkpoint_fields(), {"state_hash_version"}))})),
                                    {"policies", "op_log"}));
  auto b = decode_bundle(lean);
  ASSERT_TRUE(b.ok()) << b.error().message;
  EXPECT_TRUE(b->policies.empty());
  EXPECT_TRUE(b->op_log.empty());
  ASSERT_EQ(b->checkpoints.size(), 1u);
  // The helper would have put 2 here, so 1 can only be the default for a missing key.
  EXPECT_EQ(b->checkpoints[0].state_hash_version, 1u);

  // A byte field as an array of integers; an empty byte string for a list; reordered keys and
  // byte-string keys give the same bundle as the writer's form.
  auto arr = decode_bundle(
      with_entry(with(entry_fields(), "encrypted_blob", array_of({cbor_uint(1), cbor_uint(2), cbor_uint(3)}))));
  ASSERT_TRUE(arr.ok()) << arr.error().message;
  EXPECT_EQ(arr->entries.at(0).encrypted_blob, (Bytes{1, 2, 3}));
  // An empty byte string has no elements, so it passes as an empty list, where one with a byte in
  // it is refused.
  auto none = decode_bundle(map_of(bundle_fields(cbor_bin({}))));
  ASSERT_TRUE(none.ok()) << none.error().message;
  EXPECT_TRUE(none->entries.empty());
  Fields reordered = bundle_fields();
  std::reverse(reordered.begin(), reordered.end());
  EXPECT_EQ(*decode_bundle(map_of(reordered, true)), *decode_bundle(map_of(bundle_fields())));
  // A list as an indefinite-length array, its map indefinite too.
  Bytes entry = map_of(entry_fields());
  // Eight pairs fit in a one-byte map header, so replacing byte 0 with bf is enough to make the
  // length indefinite; ff then marks the end. The list around it gets the same treatment with 9f
  // and ff, and must decode to the same entries as the writer's form.
  entry[0] = 0xBF;
  entry.push_back(0xFF);
  auto indefinite = decode_bundle(map_of(bundle_fields(cat({hx("9f"), entry, hx("ff")}))));
  ASSERT_TRUE(indefinite.ok()) << indefinite.error().message;
  EXPECT_EQ(indefinite->entries, decode_bundle(map_of(bundle_fields()))->entries);
}

}  // namespace
}  // namespace vault_core::backup
