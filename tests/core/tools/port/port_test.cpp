#include "core/tools/port/port.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/codec/text.hpp"
#include "core/tools/port/csv.hpp"
#include "support/must.hpp"

namespace vault_core::port {
namespace {

using test::must;
using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs pairs_of(const ParsedEntry& e) {
  Pairs out;
  for (const auto& [k, v] : e.fields) out.emplace_back(k, std::string(codec::text_of(v)));
  return out;
}

std::vector<Pairs> entries_of(const ParseOutcome& o) {
  std::vector<Pairs> out;
  for (const auto& e : o.entries) out.push_back(pairs_of(e));
  return out;
}

std::string fixture(const std::string& name) {
  std::ifstream f(std::string(QB_SOURCE_DIR) + "/tests/fixtures/port/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string text_of(const platform::SecureBytes& b) { return std::string(codec::text_of(b.bytes())); }

// Files shaped like each manager's export: BOM, CRLF, quoted line breaks, doubled quotes, a
// password with outer blanks; rows numbered by record.
TEST(PortImport, ExportsOfEachManager) {
  struct Case {
    const char* file;
    PortFormat format;
    std::vector<Pairs> entries;
    std::vector<std::string> errors;
    std::uint64_t skipped;
  };
  const Case cases[] = {
      {"bitwarden.csv",
       PortFormat::BitwardenCsv,
       {{{"title", "Mail"},
         {"username", "alice@example.com"},
         {"password", "  pa,ss \"q\"  "},
         {"url", "https://mail.example.com"},
         {"notes", "line one\r\nline two"},
         {"totp_secret", "JBSWY3DPEHPK3PXP"},
         {"category", "Work"}},
        {{"title", "Secure note"}, {"notes", "just a note"}},
        {{"title", "Bank"}, {"username", "bob"}, {"password", "hunter2"}, {"url", "https://bank.example"}}},
       {"row 4: empty"},
       0},
      {"keepass.csv",
       PortFormat::KeepassCsv,
       {{{"title", "Bank"},
         {"username", "bob"},
         {"password", "p\"w,1"},
         {"url", "https://bank.example"},
         {"category", "Root"}},
        {{"category", "Root/Mail"}},
        {{"title", "Mail"},
         {"username", "m"},
         {"password", "x"},
         {"notes", "multi\nline"},
         {"category", "Email"},
         {"totp_secret", "otpauth://totp/m?secret=JBSWY3DPEHPK3PXP"}}},
       {},
       0},
      {"onepassword.csv",
       PortFormat::OnepasswordCsv,
       {{{"title", "GitHub"},
         {"username", "octo"},
         {"password", "gh-pass"},
         {"url", "https://github.com"},
         {"notes", "says \"hi\""},
         {"tags", "dev;work"}},
        {{"title", "Server box"}, {"username", "root"}, {"password", "  spaced pw  "}, {"url", "ssh://box"}},
        {{"title", "Plain"}}},
       {"row 4: missing title"},
       1},
      {"generic.csv",
       PortFormat::GenericCsv,
       {{{"title", "Mail"},
         {"username", "alice"},
         {"password", "a,b"},
         {"url", "https://mail.example"},
         {"notes", "two\r\nlines"},
         {"totp_secret", "JBSWY3DPEHPK3PXP"},
         {"category", "Work"},
         {"tags", "a;b"}},
        {{"password", "only-password"}}},
       {"row 3: empty"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const ParseOutcome o = must(parse(c.format, fixture(c.file)));
    EXPECT_EQ(entries_of(o), c.entries);
    EXPECT_EQ(o.errors, c.errors);
    EXPECT_EQ(o.skipped, c.skipped);
  }
}

TEST(PortImport, HeadersThatRefuseTheWholeFile) {
  struct Case {
    PortFormat format;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {PortFormat::GenericCsv, "", "generic csv: empty input"},
      {PortFormat::GenericCsv, "\n\r\n", "generic csv: empty input"},
      {PortFormat::KeepassCsv, "", "keepass csv: header must include 'title'"},
      {PortFormat::BitwardenCsv, "", "bitwarden csv: header must include 'name'"},
      {PortFormat::OnepasswordCsv, "", "1password csv: header must include 'title'"},
      {PortFormat::GenericCsv, " , ,\nx,y\n", "generic csv: header must include 'title'"},
      {PortFormat::KeepassCsv, " ,,\n", "keepass csv: header must include 'title'"},
      {PortFormat::BitwardenCsv, "title,login_password\nx,y\n", "bitwarden csv: header must include 'name'"},
      {PortFormat::OnepasswordCsv, "name\nx\n", "1password csv: header must include 'title'"},
      {PortFormat::GenericCsv, "title,\xFF\nx\n", "csv header: invalid UTF-8 in field 2"},
      {PortFormat::KeepassCsv, "\"title\n", "keepass header: unterminated quoted field"},
      {PortFormat::BitwardenCsv, "\xC3(\n", "bitwarden header: invalid UTF-8 in field 1"},
      {PortFormat::OnepasswordCsv, "\xC3(\n", "1password header: invalid UTF-8 in field 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse(c.format, c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Serialization);
    EXPECT_EQ(r.error().message(), "serialization error: " + c.message);
  }
}

// A header's names are matched in one pass however many there are: an import file may hold a
// header of hundreds of thousands of names (it is read under the vault's lock), and each one
// compared with every earlier one would take minutes. The later of two equal names still wins.
TEST(PortImport, AHeaderOfAQuarterMillionNamesIsReadInOnePass) {
  std::string filler;
  for (int i = 0; i < 250'000; ++i) filler += "c" + std::to_string(i) + ",";
  const struct {
    PortFormat format;
    const char* title;
  } cases[] = {{PortFormat::GenericCsv, "title"},
               {PortFormat::KeepassCsv, "title"},
               {PortFormat::BitwardenCsv, "name"},
               {PortFormat::OnepasswordCsv, "title"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(format_name(c.format));
    const std::string header = std::string(c.title) + "," + filler + c.title;
    const std::string row = "first" + std::string(250'001, ',') + "second";
    const ParseOutcome o = must(parse(c.format, header + "\n" + row + "\n"));
    ASSERT_EQ(o.entries.size(), 1u);
    EXPECT_EQ(entries_of(o).at(0).at(0), (std::pair<std::string, std::string>{"title", "second"}));
  }
}

TEST(PortImport, GenericRowsAndColumns) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<Pairs> entries;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"header names are trimmed and lower-cased; 'user name' is no column",
       " TITLE ,User Name\nMail,bob\n",
       {{{"title", "Mail"}}},
       {}},
      {"the column must be totp, not totp_secret", "title,totp_secret\nA,SECRET\n", {{{"title", "A"}}}, {}},
      {"a repeated column takes the later cells", "title,url,url\nA,first,second\n",
       {{{"title", "A"}, {"url", "second"}}}, {}},
      {"tags of only blanks and separators store nothing", "title,tags\nA, ; ;\n", {{{"title", "A"}}}, {}},
      {"values are trimmed, the password is kept as written", "title,password,notes\n  A  ,  p w  , n \n",
       {{{"title", "A"}, {"password", "  p w  "}, {"notes", "n"}}}, {}},
      {"a blank password is no field", "title,password\nA,   \n", {{{"title", "A"}}}, {}},
      {"short and long records", "title,username,password\nA\nB,u,p,extra\n",
       {{{"title", "A"}}, {{"title", "B"}, {"username", "u"}, {"password", "p"}}}, {}},
      {"a quoted line break is one record, later rows number by record",
       "title,notes\nA,\"1\n2\n3\"\n,\nC,\n",
       {{{"title", "A"}, {"notes", "1\n2\n3"}}, {{"title", "C"}}},
       {"row 3: empty"}},
      {"CR alone ends a record; empty lines are no records", "title\rA\r\r\n\nB\r",
       {{{"title", "A"}}, {{"title", "B"}}}, {}},
      {"an unreadable row is reported, the rest import", "title,notes\nA,\xFF\nB,ok\n",
       {{{"title", "B"}, {"notes", "ok"}}},
       {"row 2: invalid UTF-8 in field 2"}},
      {"an unterminated quote ends the input as an error", "title\nA\n\"B\nC\n",
       {{{"title", "A"}}},
       {"row 3: unterminated quoted field"}},
      {"text after a closing quote and quotes inside a bare cell are literal", "title,notes\n\"a\"b,x\"y\n",
       {{{"title", "ab"}, {"notes", "x\"y"}}}, {}},
      {"white space beyond ASCII is trimmed", "title\n\xC2\xA0" "A\xE3\x80\x80\n", {{{"title", "A"}}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ParseOutcome o = must(generic::parse(c.text));
    EXPECT_EQ(entries_of(o), c.entries);
    EXPECT_EQ(o.errors, c.errors);
    EXPECT_EQ(o.skipped, 0u);
  }
}

TEST(PortImport, OnePasswordUrlColumnAndTypes) {
  const ParseOutcome o = must(onepassword::parse(
      "title,website,url,type\n"
      "A,https://site,https://url,LOGIN\n"
      ",https://site,,Secure Note\n"
      "B,,, password \n"
      "C,,,Credit Card\n"));
  EXPECT_EQ(entries_of(o), (std::vector<Pairs>{{{"title", "A"}, {"url", "https://url"}}, {{"title", "B"}}}));
  EXPECT_EQ(o.errors, std::vector<std::string>{"row 3: missing title"});
  EXPECT_EQ(o.skipped, 1u);
}

PortFields port_fields(const Pairs& pairs) {
  PortFields out;
  for (const auto& [k, v] : pairs) out.emplace_back(k, field_bytes(v));
  return out;
}

TEST(PortExport, SerializeWritesTheGenericLayoutByteForByte) {
  const std::vector<PortFields> entries = {
      port_fields({{"tags", "a;b"}, {"title", "Plain"}, {"title", "second title"}}),
      port_fields({{"notes", "line1\nline2"}, {"password", "a,\"b\""}, {"url", "cr\rhere"}, {"other", "x"}}),
      port_fields({}),
  };
  EXPECT_EQ(text_of(must(generic::serialize(entries))),
            "title,username,password,url,notes,totp,category,tags\n"
            "Plain,,,,,,,a;b\n"
            ",,\"a,\"\"b\"\"\",\"cr\rhere\",\"line1\nline2\",,,\n"
            ",,,,,,,\n");
  EXPECT_EQ(text_of(must(generic::serialize({}))), "title,username,password,url,notes,totp,category,tags\n");
}

TEST(PortExport, SerializeRefusesAValueThatIsNotUtf8) {
  PortFields f;
  f.emplace_back("notes", FieldBytes{0xFF, 0xFE});
  auto r = generic::serialize(std::vector<PortFields>{port_fields({{"title", "ok"}}), f});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "serialization error: csv row: field notes of record 2 is not valid UTF-8");
}

TEST(PortExport, SerializedValuesReadBackThroughTheGenericImport) {
  const Pairs all = {{"title", "T, \"quoted\""}, {"username", "u"},   {"password", " p\r\nw "},
                     {"url", "https://x/?a=1,2"}, {"notes", "n1\nn2"}, {"totp_secret", "JBSWY3DP"},
                     {"category", "C"},        {"tags", "a;b"}};
  const auto text = must(generic::serialize(std::vector<PortFields>{port_fields(all)}));
  const ParseOutcome o = must(generic::parse(codec::text_of(text.bytes())));
  EXPECT_EQ(entries_of(o), std::vector<Pairs>{all});
  EXPECT_TRUE(o.errors.empty());
}

}  // namespace
}  // namespace vault_core::port
