/*
 * Checks operations in their two byte forms. The signing input is a label followed by a compact
 * map, with the kind as a number and the stamp spread over separate entries; the wire form nests
 * the stamp, names the kind and adds the tracking id and signature. Signing tests build operations
 * with new_signed, alter copies and call verify. Reading tests start from example_entries, edit it
 * with the with and without helpers, and turn it into bytes with assemble before decoding.
 * Decoding and verifying are separate steps, so the reading tests can use a filler signature.
 */
#include "core/crdt/op.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/crdt/test_util.hpp"

namespace vault_core::crdt {
namespace {

using test::cat;
using test::hx;
using test::repeat;
using test::uuid_of;

// The seed is 32 copies of b, so the same b gives the same key pair and different tests can
// rebuild it.
crypto::keys::SigningKeyPair key_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(b);
  return crypto::keys::SigningKeyPair::from_seed(seed);
}

// The listed example: device 11.., seq 1, stamp (1,700,000,000,000, 0, same device), Create,
// entry 33.., no field key, payload 01 02 03.
Operation example(const crypto::keys::SigningKeyPair& key) {
  // Each call yields the same signed content but a fresh tracking id, so two examples are not
  // equal as whole operations.
  return Operation::new_signed(uuid_of(0x11), 1, HLC{1'700'000'000'000ULL, 0, uuid_of(0x11)}, OpType::Create,
                               uuid_of(0x33), std::nullopt, {1, 2, 3}, key)
      .value();
}

// The expected signing map, written out by hand. Its header 0xa9 announces nine entries, three of
// which hold the stamp. Neither the tracking id nor the signature is among them, the kind is the
// single byte 00, and the absent field key is written as null (0xf6) instead of being left out.
const std::vector<std::uint8_t> kExampleMap = cat(
    {hx("a9 69 64 65 76 69 63 65 5f 69 64 50"), repeat(0x11, 16),
     hx("63 73 65 71 01 68 68 6c 63 5f 77 61 6c 6c 1b 00 00 01 8b cf e5 68 00 6b 68 6c 63 5f 6c 6f 67 69 63 61 6c 00"
        "6a 68 6c 63 5f 64 65 76 69 63 65 50"),
     repeat(0x11, 16), hx("67 6f 70 5f 74 79 70 65 00 68 65 6e 74 72 79 5f 69 64 50"), repeat(0x33, 16),
     hx("69 66 69 65 6c 64 5f 6b 65 79 f6 6f 65 6e 63 72 79 70 74 65 64 5f 64 65 6c 74 61 43 01 02 03")});

// Copies by range, not as a C string, so the closing zero byte of the label is kept.
std::vector<std::uint8_t> label_bytes() { return {kOpSigningLabel.begin(), kOpSigningLabel.end()}; }

// The index goes into the signing input and the name into the wire form. Reordering the kinds
// would change the signed bytes and invalidate existing signatures; renaming one would make stored
// operations unreadable.
TEST(OpType, IndicesAndNames) {
  const char* names[] = {"Create",       "Update",      "Delete",       "DeviceAuth",    "DeviceRevoke",
                         "AgentRegister", "AgentRevoke", "PolicyUpdate", "RekeyComplete", "DeleteReview"};
  for (std::uint8_t i = 0; i < kOpTypeCount; ++i) {
    const auto t = op_type_from_index(i);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(op_type_index(*t), i);
    EXPECT_EQ(op_type_name(*t), names[i]);
    EXPECT_EQ(op_type_from_name(names[i]), t);
  }
  // The indices run from 0 to 9, so 10 is the first one outside. Names match by exact case.
  EXPECT_EQ(op_type_from_index(10), std::nullopt);
  EXPECT_EQ(op_type_from_name("create"), std::nullopt);
}

// The expected bytes come from the hand-written map, so this test notices a change in the signing
// format that a sign-and-verify round trip would miss.
TEST(Operation, SigningInputIsTheLabelAndTheListedMap) {
  EXPECT_EQ(label_bytes(), cat({test::text_bytes("quillborn-op-v1"), hx("00")}));
  ASSERT_EQ(kExampleMap.size(), 158u);
  const auto key = key_of(7);
  const Operation op = example(key);
  EXPECT_EQ(canonical_encode(op), cat({label_bytes(), kExampleMap}));

  // The signature is over exactly those bytes, and deterministic; tracking ids are fresh.
  const auto sig = key.sign(cat({label_bytes(), kExampleMap}));
  // The stored signature is a vector of variable length, so the fixed-size result of sign is
  // copied into one for comparison.
  EXPECT_EQ(op.signature, std::vector<std::uint8_t>(sig.begin(), sig.end()));
  const Operation again = example(key);
  EXPECT_EQ(again.signature, op.signature);
  // The id differs while the signature stays the same, which shows that the id is not part of the
  // signed bytes.
  EXPECT_NE(again.tracking_id, op.tracking_id);
  EXPECT_EQ(op.tracking_id.bytes[6] >> 4, 4);  // version 4
  EXPECT_TRUE(op.verify(key.public_key()).ok());

  // An absent field key and an empty one are different inputs.
  Operation empty_key = op;
  // This changes the copy without signing it again; only its signing input is of interest.
  empty_key.field_key = "";
  const auto input = canonical_encode(empty_key);
  const auto null_pos = kExampleMap.size() - 21;  // the F6 after "field_key"
  // 20 bytes follow the null: 16 for the next key, 1 for the payload header and 3 for the payload.
  // That puts it at 158 - 21 = 137, and the check guards the offset against changes to the map.
  ASSERT_EQ(kExampleMap[null_pos], 0xf6);
  auto expected = cat({label_bytes(), kExampleMap});
  // 0x60 is a text of length zero. The label takes 16 bytes, so the byte to replace is at 16 + 137
  // = 153. Null and empty text are both one byte long, so nothing after it moves.
  expected[16 + null_pos] = 0x60;
  EXPECT_EQ(input, expected);
}

// Each row alters one thing in a signed operation and says whether the signature should still
// hold. A new signed field needs a row here, and also one for absent against present if it is
// optional.
TEST(Operation, EverySignedFieldIsCovered) {
  const auto key = key_of(9);
  // Both optional fields are set and the payload has three bytes, because the rows below reach
  // into them directly.
  const Operation with_all = Operation::new_signed(uuid_of(0x11), 42, HLC{1'700'000'000'000ULL, 3, uuid_of(0x11)},
                                                   OpType::Update, uuid_of(0x33), std::string("title"), {9, 8, 7}, key)
                                 .value();
  const Operation bare = example(key);
  struct Case {
    const char* what;
    // Points to one of the two operations above, which outlive the table. The rows that go from
    // absent to present need bare as their base.
    const Operation* base;
    std::function<void(Operation&)> change;
    bool still_verifies;
  };
  // The untouched row is the control: it shows that failures come from the change and not from the
  // copying. The tracking id is the one change that verifies. Signatures of 63, 65 or 0 bytes must
  // end in an ordinary error as well.
  const Case cases[] = {
      {"tracking_id", &with_all, [](Operation& o) { o.tracking_id = uuid_of(0x44); }, true},
      {"nothing", &bare, [](Operation&) {}, true},
      {"device_id", &with_all, [](Operation& o) { o.device_id.bytes[15] ^= 1; }, false},
      {"seq", &with_all, [](Operation& o) { o.seq += 1; }, false},
      {"hlc wall_time", &with_all, [](Operation& o) { o.hlc.wall_time += 1; }, false},
      {"hlc logical", &with_all, [](Operation& o) { o.hlc.logical += 1; }, false},
      {"hlc device", &with_all, [](Operation& o) { o.hlc.device_id.bytes[0] ^= 1; }, false},
      {"op_type", &with_all, [](Operation& o) { o.op_type = OpType::Delete; }, false},
      {"entry_id changed", &with_all, [](Operation& o) { o.entry_id->bytes[3] ^= 1; }, false},
      {"entry_id removed", &with_all, [](Operation& o) { o.entry_id.reset(); }, false},
      {"entry_id absent to present", &bare, [](Operation& o) { o.entry_id = uuid_of(0); }, false},
      {"field_key changed", &with_all, [](Operation& o) { o.field_key = "titlf"; }, false},
      {"field_key removed", &with_all, [](Operation& o) { o.field_key.reset(); }, false},
      {"field_key absent to empty", &bare, [](Operation& o) { o.field_key = ""; }, false},
      {"payload byte", &with_all, [](Operation& o) { o.encrypted_delta[1] ^= 0x80; }, false},
      {"payload longer", &with_all, [](Operation& o) { o.encrypted_delta.push_back(0); }, false},
      {"payload emptied", &with_all, [](Operation& o) { o.encrypted_delta.clear(); }, false},
      {"signature byte", &with_all, [](Operation& o) { o.signature[10] ^= 1; }, false},
      {"signature 63 bytes", &with_all, [](Operation& o) { o.signature.pop_back(); }, false},
      {"signature 65 bytes", &with_all, [](Operation& o) { o.signature.push_back(0); }, false},
      {"signature empty", &with_all, [](Operation& o) { o.signature.clear(); }, false},
      {"signature all zero", &with_all, [](Operation& o) { o.signature.assign(64, 0); }, false},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row keeps one change from leaking into the next.
    Operation op = *c.base;
    c.change(op);
    const Status s = op.verify(key.public_key());
    EXPECT_EQ(s.ok(), c.still_verifies) << c.what;
    if (!s.ok()) {
      // A wrong length and a wrong byte give the same kind of error, so callers cannot tell them
      // apart by kind.
      EXPECT_EQ(s.error().kind(), ErrorKind::InvalidSignature) << c.what;
    }
  }
  // Another device's key, and keys of the wrong length.
  EXPECT_EQ(with_all.verify(key_of(10).public_key()).error().kind(), ErrorKind::InvalidSignature);
  const auto pk = key.public_key();
  // Keys of 31 and 0 bytes must be turned down with a failed status, though the parameter type
  // accepts a span of any length.
  EXPECT_FALSE(with_all.verify(std::span<const std::uint8_t>(pk.data(), 31)).ok());
  EXPECT_FALSE(with_all.verify({}).ok());
}

TEST(Operation, WireFormRoundTrips) {
  const auto key = key_of(7);
  Operation op = example(key);
  // A fixed id makes the wire bytes predictable. It is not signed, so the operation still verifies
  // after decoding.
  op.tracking_id = uuid_of(0x44);
  const auto bytes = encode_operation(op);
  // The size is 1 for the map header, 27 for the device id, 5 for seq, 29 for the tracking id, 4 +
  // 56 for the stamp, 15 for the kind, 26 for the entry id, 11 for the field key, 20 for the
  // payload and 76 for the signature.
  EXPECT_EQ(bytes.size(), 270u);
  // The fields in order, the kind by name, the 64-byte signature as 58 40.
  const auto prefix = cat({hx("a9 69 6465766963655f6964 50"), repeat(0x11, 16), hx("63 736571 01 6b 747261636b696e675f6964 50"),
                           repeat(0x44, 16), hx("63 686c63 a3")});
  // The prefix stops at the header of the nested stamp map. The rest of the stamp is covered by
  // the total size and the round trip.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(prefix.size())), prefix);
  const auto tail = cat({hx("67 6f705f74797065 66"), test::text_bytes("Create"), hx("68 656e7472795f6964 50"), repeat(0x33, 16),
                         hx("69 6669656c645f6b6579 f6 6f 656e637279707465645f64656c7461 43 010203 69 7369676e6174757265 58 40"),
                         op.signature});
  // Compared from the end backwards, so the length of the stamp in the middle does not matter.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - static_cast<std::ptrdiff_t>(tail.size()), bytes.end()), tail);

  auto back = decode_operation(bytes);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, op);
  EXPECT_TRUE(back->verify(key.public_key()).ok());

  // Optional fields present, an empty payload, every kind.
  for (std::uint8_t i = 0; i < kOpTypeCount; ++i) {
    // The field key holds a two-byte UTF-8 character, so its text length is 3 bytes, not 2. The
    // payload is empty, which must come back as empty and not as an error.
    Operation full = Operation::new_signed(uuid_of(0x01), 7, HLC{5, 6, uuid_of(0x01)}, *op_type_from_index(i), uuid_of(0x02),
                                           std::string("f\xC3\xA9"), {}, key)
                         .value();
    auto b = decode_operation(encode_operation(full));
    ASSERT_TRUE(b.ok()) << b.error().message;
    EXPECT_EQ(*b, full);
  }

  // A list of operations.
  const std::vector<Operation> ops = {op, example(key_of(8))};
  codec::CborWriter w;
  write_operations(w, ops);
  const auto list = w.take();
  codec::CborReader r(list);
  auto read = read_operations(r);
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(*read, ops);
  // Reading the list must use up exactly its own bytes, or a value written after it would be
  // misread.
  EXPECT_TRUE(r.at_end());
}

// The wire map of the example as (key, encoded value) pairs, for building variants.
using Entries = std::vector<std::pair<std::string, std::vector<std::uint8_t>>>;

// The values are already encoded, so a test can put in bytes that the writer would not produce. A
// vector of pairs keeps the wire order and permits the same key twice, which the duplicate test
// needs. The signature is filler: decoding does not verify it.
Entries example_entries() {
  codec::CborWriter hlc;
  write_hlc(hlc, HLC{1'700'000'000'000ULL, 0, uuid_of(0x11)});
  return {
      {"device_id", cat({hx("50"), repeat(0x11, 16)})},
      {"seq", hx("01")},
      {"tracking_id", cat({hx("50"), repeat(0x44, 16)})},
      {"hlc", hlc.take()},
      {"op_type", hx("66 437265617465")},
      {"entry_id", cat({hx("50"), repeat(0x33, 16)})},
      {"field_key", hx("f6")},
      {"encrypted_delta", hx("43 010203")},
      {"signature", cat({hx("58 40"), repeat(0x55, 64)})},
  };
}

// The map header takes its count from the list, so added or removed entries stay consistent.
// Values go in raw; writing them as byte strings would wrap them a second time.
std::vector<std::uint8_t> assemble(const Entries& entries) {
  codec::CborWriter w;
  w.begin_map(entries.size());
  for (const auto& [k, v] : entries) {
    w.write_text(k);
    w.write_raw(v);
  }
  return w.take();
}

// Works on its own copy of the list and replaces the value in place, so the order stays. An
// unknown key changes nothing, so a misspelt one would leave the example as it was. The value is
// moved into the match, so the key should occur once.
Entries with(Entries e, const std::string& key, std::vector<std::uint8_t> value) {
  for (auto& [k, v] : e)
    if (k == key) v = std::move(value);
  return e;
}

// Removes the entry altogether, which is a different input from one set to null. An unknown key
// removes nothing.
Entries without(Entries e, const std::string& key) {
  std::erase_if(e, [&](const auto& kv) { return kv.first == key; });
  return e;
}

// An optional field counts as absent when its key is missing, null or undefined, but an empty text
// is a present value.
TEST(Operation, ReadingOptionalFieldsAndKinds) {
  struct Case {
    const char* what;
    Entries entries;
    std::function<void(const Operation&)> check;
  };
  // A 63-byte signature is read without complaint, since its length is judged by verify and not by
  // the reader. The largest seq and wall time are 2^63 - 1, one below the value refused in the
  // error table.
  const Case cases[] = {
      {"no entry_id and field_key keys", without(without(example_entries(), "entry_id"), "field_key"),
       [](const Operation& o) {
         EXPECT_FALSE(o.entry_id.has_value());
         EXPECT_FALSE(o.field_key.has_value());
       }},
      {"undefined entry_id", with(example_entries(), "entry_id", hx("f7")),
       [](const Operation& o) { EXPECT_FALSE(o.entry_id.has_value()); }},
      {"empty field_key", with(example_entries(), "field_key", hx("60")),
       [](const Operation& o) { EXPECT_EQ(o.field_key, std::optional<std::string>("")); }},
      {"DeleteReview", with(example_entries(), "op_type", cat({hx("6c"), test::text_bytes("DeleteReview")})),
       [](const Operation& o) { EXPECT_EQ(op_type_index(o.op_type), 9); }},
      {"63-byte signature", with(example_entries(), "signature", cat({hx("58 3f"), repeat(0x55, 63)})),
       [](const Operation& o) { EXPECT_EQ(o.signature.size(), 63u); }},
      {"largest stored seq and wall time",
       with(with(example_entries(), "seq", hx("1b 7fffffffffffffff")), "hlc",
            cat({hx("a3 69 77616c6c5f74696d65 1b 7fffffffffffffff 67 6c6f676963616c 00 69 6465766963655f6964 50"),
                 repeat(0x11, 16)})),
       [](const Operation& o) {
         EXPECT_EQ(o.seq, 9223372036854775807ULL);
         EXPECT_EQ(o.hlc.wall_time, 9223372036854775807ULL);
       }},
  };
  for (const auto& c : cases) {
    auto op = decode_operation(assemble(c.entries));
    ASSERT_TRUE(op.ok()) << c.what << ": " << op.error().message;
    c.check(*op);
  }
}

// Shows that failures inside a nested stamp or id come through with their own message, without
// naming the outer field.
TEST(Operation, ReaderErrors) {
  const std::string all_kinds =
      "expected one of `Create`, `Update`, `Delete`, `DeviceAuth`, `DeviceRevoke`, `AgentRegister`, `AgentRevoke`, "
      "`PolicyUpdate`, `RekeyComplete`, `DeleteReview`";
  // Appends a second seq, giving ten entries. The repeat must be refused even though its value is
  // well formed.
  Entries dup = example_entries();
  dup.push_back({"seq", hx("02")});
  Entries deep = example_entries();
  // The key is unknown, so its value is skipped. The depth limit must hold while skipping too.
  deep.push_back({"x", test::nested_arrays(256)});
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  // The deep row adds a 2-byte key after the example's 270 bytes, so its arrays start at byte 272.
  // The outer map is level 1, which makes the 256th array level 257, at 272 + 255 = 527. The map
  // header remains one byte with ten entries, so the example's size can be used as it is. A null
  // payload is an error, unlike a null field key, because the payload is not optional.
  const Case cases[] = {
      {"no tracking_id", assemble(without(example_entries(), "tracking_id")), "missing field `tracking_id`"},
      {"no signature", assemble(without(example_entries(), "signature")), "missing field `signature`"},
      {"seq twice", assemble(dup), "duplicate field `seq`"},
      {"lower-case kind", assemble(with(example_entries(), "op_type", hx("66 637265617465"))),
       "unknown variant `create`, " + all_kinds},
      {"empty kind", assemble(with(example_entries(), "op_type", hx("60"))), "unknown variant ``, " + all_kinds},
      {"kind as index", assemble(with(example_entries(), "op_type", hx("00"))), "invalid type: integer `0`, expected string"},
      {"kind as bytes", assemble(with(example_entries(), "op_type", hx("46 437265617465"))),
       "invalid type: bytes, expected string"},
      {"15-byte tracking id", assemble(with(example_entries(), "tracking_id", cat({hx("4f"), repeat(0x44, 15)}))),
       "UUID parsing failed: invalid length: expected 16 bytes, found 15"},
      {"17-byte entry id", assemble(with(example_entries(), "entry_id", cat({hx("51"), repeat(0x33, 17)}))),
       "UUID parsing failed: invalid length: expected 16 bytes, found 17"},
      {"negative seq", assemble(with(example_entries(), "seq", hx("20"))), "unexpected negative integer"},
      {"seq past i64", assemble(with(example_entries(), "seq", hx("1b 8000000000000000"))),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"wall time past i64",
       assemble(with(example_entries(), "hlc",
                     cat({hx("a3 69 77616c6c5f74696d65 1b ffffffffffffffff 67 6c6f676963616c 00 69 6465766963655f6964 50"),
                          repeat(0x11, 16)}))),
       "invalid value: integer `18446744073709551615`, expected i64"},
      {"seq as text", assemble(with(example_entries(), "seq", hx("61 31"))), "invalid type: string, expected integer"},
      {"field_key as bytes", assemble(with(example_entries(), "field_key", hx("41 61"))), "invalid type: bytes, expected string"},
      {"payload null", assemble(with(example_entries(), "encrypted_delta", hx("f6"))),
       "invalid type: null, expected byte buffer"},
      {"hlc without logical",
       assemble(with(example_entries(), "hlc",
                     cat({hx("a2 69 77616c6c5f74696d65 01 69 6465766963655f6964 50"), repeat(0x11, 16)}))),
       "missing field `logical`"},
      {"nesting past 256", assemble(deep), "nesting deeper than 256 levels at byte " + std::to_string(assemble(example_entries()).size() + 2 + 255)},
      {"not a map", hx("80"), "invalid type: sequence, expected map"},
  };
  for (const auto& c : cases) EXPECT_EQ(test::error_of(decode_operation(c.bytes)), c.error) << c.what;
}

}  // namespace
}  // namespace vault_core::crdt
