/*
 * Checks the vault's CSV export by comparing its exact text, by importing it back and by provoking
 * refusals. Entries go in through the fixture, whose clock sets their age, and a successful export
 * is read back as one string. Only the generic format can be written out; the others tried here
 * are refused.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/tools/port/port.hpp"
#include "core/vault/entries_fixture.hpp"

namespace vault_core::entries_test {
namespace {

using port::PortFormat;

class Export : public VaultFixture {
 protected:
  std::string export_text() {
    const auto text = must(vault_.export_entries(PortFormat::GenericCsv));
    return std::string(codec::text_of(text.bytes()));
  }
};

TEST_F(Export, EmptyVaultIsTheHeaderAndOneLineFeed) {
  EXPECT_EQ(export_text(), "title,username,password,url,notes,totp,category,tags\n");
}

TEST_F(Export, LiveEntriesNewestFirstWithTheirEightFieldsOnly) {
  new_entry({{"title", "old"}, {"password", "p1"}, {"folder", "not exported"}});
  // Steps the clock so that no two entries share a creation time and newest-first has one answer.
  clock_.advance(std::chrono::milliseconds(10));
  new_entry({{"notes", "a \"b\", c"}, {"username", "u"}, {"totp_secret", "S"}});
  clock_.advance(std::chrono::milliseconds(10));
  new_entry({{"folder", "x"}, {"icon", "y"}});  // none of the eight: left out
  clock_.advance(std::chrono::milliseconds(10));
  must_ok(vault_.delete_entry(new_entry({{"title", "trashed"}})));
  // The notes hold a comma and quotes, so the cell is quoted and each inner quote doubled: a "b",
  // c becomes "a ""b"", c".
  EXPECT_EQ(export_text(),
            "title,username,password,url,notes,totp,category,tags\n"
            ",u,,,\"a \"\"b\"\", c\",S,,\n"
            "old,,p1,,,,,\n");
}

TEST_F(Export, AllEightFieldsComeBackThroughTheGenericImport) {
  const std::initializer_list<std::pair<std::string_view, std::string_view>> all = {
      {"title", "Mail, work"}, {"username", "alice"},      {"password", "  padded\"pw  "}, {"url", "https://m"},
      {"notes", "l1\r\nl2"},   {"totp_secret", "JBSWY3DP"}, {"category", "Work"},           {"tags", "a;b"}};
  new_entry(all);
  const port::ParseOutcome o = must(port::parse(PortFormat::GenericCsv, export_text()));
  ASSERT_EQ(o.entries.size(), 1u);
  ASSERT_TRUE(o.errors.empty());
  std::vector<std::pair<std::string, std::string>> got, want;
  for (const auto& [k, v] : o.entries[0].fields) got.emplace_back(k, text_of(v));
  for (const auto& [k, v] : all) want.emplace_back(k, v);
  // Compares order too, as `all` lists the fields in the header's column order. Padding, quote and
  // CRLF must return unchanged.
  EXPECT_EQ(got, want);
}

TEST_F(Export, RefusalsReturnNoText) {
  new_entry();
  for (PortFormat f : {PortFormat::BitwardenCsv, PortFormat::KeepassCsv, PortFormat::OnepasswordCsv}) {
    auto r = vault_.export_entries(f);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "serialization error: format " + std::string(port::format_name(f)) + " is import-only");
  }
  // Spells one name out, because the loop above takes its expected names from format_name and
  // would accept a wrong one.
  EXPECT_EQ(vault_.export_entries(PortFormat::KeepassCsv).error().message(),
            "serialization error: format KeepassCsv is import-only");

  // A value that the layout cannot carry fails the export instead of becoming an empty cell.
  const codec::Uuid bad = codec::Uuid::new_v4();
  FieldList f;
  f.emplace_back("title", field_bytes("ok"));
  // 0xFF never occurs in UTF-8, so this password cannot be written as text.
  f.emplace_back("password", FieldBytes{0x70, 0xFF});
  must_ok(vault_.create_entry_fields(bad, f));
  auto r = vault_.export_entries(PortFormat::GenericCsv);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "serialization error: entry " + bad.to_string() + " field password is not valid UTF-8");

  // The unexportable entry is still there, so AutoLocked also shows that the lock is reported
  // ahead of its error.
  clock_.advance(std::chrono::seconds(301));
  EXPECT_EQ(vault_.export_entries(PortFormat::GenericCsv).error().kind(), ErrorKind::AutoLocked);
}

}  // namespace
}  // namespace vault_core::entries_test
