/*
 * Pins the byte layout of a backup file and the exact refusals of its parser. One fixed sample is
 * the common source: its own serialisation is compared with a map assembled field by field from
 * the CBOR helpers, and the parser must turn those bytes back into an equal sample. The refusal
 * table then edits that same field list, one change at a time in most rows, so a failure points at
 * the field that was altered.
 */
#include "core/backup/file.hpp"

#include <gtest/gtest.h>

#include "support/cbor_build.hpp"

namespace vault_core::backup {
namespace {

using namespace vault_core::testing;

// Builds the same file on each call, so separately made copies compare equal. The salt runs 0, 8,
// 16, 24 up to 248, which puts its elements on both sides of 24, where a CBOR integer grows from
// one byte to two. The four byte fields are filled with 1, 2, 3 and 4, so two swapped fields would
// show up as a mismatch. The magic and version are left at the struct's defaults.
BackupFile sample() {
  BackupFile f;
  for (std::size_t i = 0; i < 32; ++i) f.passphrase_salt[i] = static_cast<std::uint8_t>(i * 8);
  f.kdf_params = {8, 1, 1};
  f.passphrase_wrapped_dek = Bytes(72, 1);
  f.recovery_wrapped_dek = Bytes(72, 2);
  f.backup_wrapped_vault_key = Bytes(72, 3);
  f.encrypted_bundle = Bytes(41, 4);
  return f;
}

// Lists the fields in the order the writer must emit them. The version is the literal 2 instead of
// a value read from the sample, so changing the struct's default breaks the byte comparison.
Fields file_fields() {
  const BackupFile f = sample();
  return {{"magic", item([&](codec::CborWriter& w) { w.write_byte_array(f.magic); })},
          {"format_version", cbor_uint(2)},
          {"passphrase_salt", item([&](codec::CborWriter& w) { w.write_byte_array(f.passphrase_salt); })},
          {"kdf_params", crypto::encode_kdf_params(f.kdf_params)},
          {"passphrase_wrapped_dek", cbor_bin(f.passphrase_wrapped_dek)},
          {"recovery_wrapped_dek", cbor_bin(f.recovery_wrapped_dek)},
          {"backup_wrapped_vault_key", cbor_bin(f.backup_wrapped_vault_key)},
          {"encrypted_bundle", cbor_bin(f.encrypted_bundle)}};
}

TEST(BackupFileFormat, StartsWithAMapOfEightAndTheMagicAsAnArray) {
  // The first 24 bytes are the map head (1), the key with its length byte (6), the array head (1)
  // and eight two-byte integers (16). Spelling them out in hex matters because the field list
  // takes the magic from the struct itself and would follow a change to it.
  const Bytes bytes = sample().to_bytes();
  // Each letter is an integer of 24 or more: 0x18 and its code.
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 24),
            cat({hx("a8"), t("magic"), hx("88 1851 1842 1842 1841 1843 184b 1855 1850")}));
  EXPECT_EQ(bytes, map_of(file_fields()));
  auto parsed = parse_backup_file(bytes);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(*parsed, sample());
  EXPECT_EQ(parsed->to_bytes(), bytes);
}

TEST(BackupFileFormat, ParseRefusesWithItsFourTexts) {
  struct Case {
    const char* name;
    Bytes input;
    std::string expected;  // "ok" or the full error text
  };
  Fields reordered = file_fields();
  std::reverse(reordered.begin(), reordered.end());
  const std::string legacy =
      "invalid header: missing backup_wrapped_vault_key (legacy backup format is unsupported or file is corrupted)";
  // The rows also fix the order of checks: CBOR shape and field widths first, then the magic, then
  // the version. With both magic and version wrong, the magic is reported. A one-byte
  // encrypted_bundle still parses, so lengths of sealed values are not checked here. An absent
  // vault key and an empty one give the same legacy text, unlike the other missing fields.
  const Case cases[] = {
      {"the writer's form", map_of(file_fields()), "ok"},
      {"keys reversed, as byte strings", map_of(reordered, true), "ok"},
      {"an extra key", map_of(plus(file_fields(), "comment", map_of({{"x", cbor_uint(1)}}))), "ok"},
      {"magic as an 8-byte string",
       map_of(with(file_fields(), "magic", cbor_bin(Bytes(kBackupMagic.begin(), kBackupMagic.end())))), "ok"},
      {"a damaged sealed value", map_of(with(file_fields(), "encrypted_bundle", cbor_bin({1}))), "ok"},
      {"empty input", {}, "invalid header: backup file: unexpected end of input at byte 0"},
      {"not CBOR", hx("ff"), "invalid header: backup file: invalid type: break, expected map"},
      {"an array", hx("80"), "invalid header: backup file: invalid type: sequence, expected map"},
      {"no magic", map_of(without(file_fields(), {"magic"})), "invalid header: backup file: missing field `magic`"},
      {"no encrypted_bundle", map_of(without(file_fields(), {"encrypted_bundle"})),
       "invalid header: backup file: missing field `encrypted_bundle`"},
      {"magic twice", map_of(plus(file_fields(), "magic", cbor_bin(Bytes(8, 'Q')))),
       "invalid header: backup file: duplicate field `magic`"},
      {"magic of 7", map_of(with(file_fields(), "magic", cbor_bin(Bytes(7, 'Q')))),
       "invalid header: backup file: invalid length 7, expected an array of length 8"},
      {"salt of 31", map_of(with(file_fields(), "passphrase_salt", cbor_bin(Bytes(31, 0)))),
       "invalid header: backup file: invalid length 31, expected an array of length 32"},
      {"format_version above u32", map_of(with(file_fields(), "format_version", cbor_uint(1ULL << 32))),
       "invalid header: backup file: invalid value: integer `4294967296`, expected u32"},
      {"wrong magic", map_of(with(file_fields(), "magic", cbor_bin(Bytes(8, 'X')))),
       "invalid header: not a Quillborn backup"},
      {"wrong magic and version",
       map_of(with(with(file_fields(), "magic", cbor_bin(Bytes(8, 'X'))), "format_version", cbor_uint(1))),
       "invalid header: not a Quillborn backup"},
      {"version 1", map_of(with(file_fields(), "format_version", cbor_uint(1))),
       "invalid header: unsupported backup format version 1 (expected 2)"},
      {"version 3", map_of(with(file_fields(), "format_version", cbor_uint(3))),
       "invalid header: unsupported backup format version 3 (expected 2)"},
      {"no vault key", map_of(without(file_fields(), {"backup_wrapped_vault_key"})), legacy},
      {"an empty vault key", map_of(with(file_fields(), "backup_wrapped_vault_key", cbor_bin({}))), legacy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_backup_file(c.input);
    EXPECT_EQ(r.ok() ? "ok" : r.error().message(), c.expected);
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidHeader);
    }
  }
}

}  // namespace
}  // namespace vault_core::backup
