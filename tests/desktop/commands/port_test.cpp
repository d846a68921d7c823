// CSV import and export commands through the real dispatcher on a real vault.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <set>

#include "core/codec/text.hpp"
#include "support/unreadable_picks.hpp"
#include "tests/desktop/commands/vault_commands_fixture.hpp"

namespace vault_desktop::commands {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::VaultCommandsTest;

// Each test starts from a new, open vault, sends commands by name with JSON arguments and compares
// replies, error texts and files with expected values. Since a reply cannot prove what was stored,
// the fixture also goes round the dispatcher: it takes the slot's lock and reads the vault's
// entries and the search index directly. The same lock lets a test hold an import back, and SQL
// triggers on the vault's database make chosen inserts fail. Release the lock before waiting for
// an import, which needs the slot itself.
std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// The stream is a temporary, so it is flushed and closed at the end of the statement and a command
// on the next line reads the whole file. An existing file is truncated first.
void spit(const std::string& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Two records on three physical lines after the header, because Bank's quoted notes contain a
// newline. The blanks in Mail's tags are there to be trimmed: the export test expects "work;home".
constexpr std::string_view kGeneric =
    "title,username,password,url,notes,totp,category,tags\n"
    "Mail,ann,mail-secret-1,https://mail.example,,,,work; home \n"
    "Bank,bob,bank-secret-2,,\"line one\nline two\",,finance,\n";

class PortCommandsTest : public VaultCommandsTest {
 protected:
  // Creation leaves the vault open and without entries, so tests import at once and counts start
  // from zero.
  PortCommandsTest() { create(path("v")); }
  // Parsing the reply makes comparisons go by JSON value, so the order of keys does not matter
  // here.
  json value(std::string_view name, const json& args) { return json::parse(ok(name, args)); }
  // Runs `f` on the open vault and its index under the slot's lock.
  template <class F>
  void with_session(F&& f) {
    // The guard lives until `f` returns, so `f` must not wait for a command that needs the slot. A
    // failed ASSERT leaves only this helper: `f` is then not run and the calling test goes on with
    // the failure recorded.
    auto holding = slot_.lock();
    ASSERT_TRUE(holding.ok());
    ASSERT_TRUE(holding.value().session().has_value());
    f(*holding.value().session());
  }
  // ASSERT macros need a function returning void, so the lambda fills a captured vector instead of
  // returning one.
  std::vector<std::string> entry_ids() {
    std::vector<std::string> out;
    with_session([&](VaultSession& s) {
      auto ids = s.vault.list_entries();
      ASSERT_TRUE(ids.ok());
      for (const auto& id : *ids) out.push_back(id.to_string());
    });
    return out;
  }
  std::size_t entry_count() { return entry_ids().size(); }
  // Titles are copied into strings while the lock is held, so the result stays usable after the
  // session is released.
  std::vector<std::string> found(std::string_view query) {
    std::vector<std::string> titles;
    with_session([&](VaultSession& s) {
      for (const auto& r : s.index.search(query)) titles.emplace_back(r.title);
    });
    return titles;
  }
};

// The vault is locked first so that the error text shows which check ran: a bad name is reported
// as such, while a good one gets as far as the lock error.
TEST_F(PortCommandsTest, FormatNamesAreMatchedExactlyAndCheckedBeforeTheSession) {
  ok("lock");
  for (std::string_view name : {"GENERIC_CSV", " generic_csv", "generic", "bitwarden", "csv", ""}) {
    SCOPED_TRACE(name);
    const std::string expected = "unknown format: " + std::string(name);
    EXPECT_EQ(error("export_entries", {{"format", name}}), expected);
    EXPECT_EQ(error("export_entries_to_file", {{"path", path("out.csv")}, {"format", name}}), expected);
    EXPECT_EQ(error("import_entries", {{"format", name}, {"content", kGeneric}}), expected);
    // The file has to exist and be readable, or the read error would come before the one about the
    // name.
    spit(path("in.csv"), kGeneric);
    EXPECT_EQ(error("import_entries_from_file", {{"path", path("in.csv")}, {"format", name}}), expected);
  }
  // bitwarden_csv cannot be exported, yet export answers with the lock error, so that refusal
  // comes later than the session check.
  for (std::string_view name : {"generic_csv", "bitwarden_csv", "keepass_csv", "onepassword_csv"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(error("export_entries", {{"format", name}}), "Vault is locked");
    EXPECT_EQ(error("import_entries", {{"format", name}, {"content", kGeneric}}), "Vault is locked");
  }
  // The file is read first: a missing one is reported even with a bad name and no vault.
  const std::string missing = path("missing.csv");
  EXPECT_TRUE(error("import_entries_from_file", {{"path", missing}, {"format", "nope"}})
                  .starts_with("read " + missing + ": "));
  // None of the exports refused above for their format name created the target.
  EXPECT_FALSE(std::filesystem::exists(path("out.csv")));
}

TEST_F(PortCommandsTest, ImportedEntriesAreSearchableByTitleButNotByPassword) {
  EXPECT_EQ(value("import_entries", {{"format", "generic_csv"}, {"content", kGeneric}}),
            json::parse(R"({"imported":2,"skipped":0,"errors":[]})"));
  EXPECT_EQ(found("mail"), std::vector<std::string>{"Mail"});
  // "finance" is Bank's category, not part of its title, so the index covers categories too.
  EXPECT_EQ(found("finance"), std::vector<std::string>{"Bank"});
  EXPECT_TRUE(found("mail-secret-1").empty());
  EXPECT_TRUE(found("bank-secret-2").empty());
  // A second import duplicates, with fresh ids.
  ok("import_entries", {{"format", "generic_csv"}, {"content", kGeneric}});
  // Two imports of two records give 2 + 2 = 4; equal content is not merged.
  EXPECT_EQ(entry_count(), 4u);
  EXPECT_EQ(found("bank").size(), 2u);
  const auto all = entry_ids();
  // A set drops repeats, so a size of 4 means that no id was used twice.
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 4u);
}

TEST_F(PortCommandsTest, ARefusedRecordIsNumberedAmongRecordsAndTheRestAreKept) {
  // Row 3 of the file is rejected by the parser; the third record (row 5) by the database.
  const std::string csv =
      "title,username,password,url,notes,totp,category,tags\n"
      "one,,,,,,,\n"
      ",,,,,,,\n"
      "two,,,,,,,\n"
      "three,,,,,,,\n"
      "four,,,,,,,\n";
  // With stamps s, s+d, s+2d and s+3d, the count is 2 when "three" arrives: its distance to the
  // maximum is d, below 2 * d, so it is refused. The count is still 2 for "four", but its distance
  // is 2d, which is not below 2d, so it passes. A TEMP trigger belongs to one database connection,
  // so the import has to write through this same session.
  with_session([](VaultSession& s) {
    ASSERT_TRUE(s.vault.db()
                    .execute_batch("CREATE TEMP TRIGGER refuse_third BEFORE INSERT ON entries "
                                   "WHEN (SELECT COUNT(*) FROM entries) = 2 "
                                   // The manual clock stands still, so stamps step evenly per record,
                                   // refused ones included: only the third is one step past the second.
                                   "AND NEW.hlc_logical - (SELECT MAX(hlc_logical) FROM entries) < "
                                   "2 * (SELECT MAX(hlc_logical) - MIN(hlc_logical) FROM entries) "
                                   "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                    .ok());
  });
  const json report = value("import_entries", {{"format", "generic_csv"}, {"content", csv}});
  // Five data rows less the empty one and the refused one leave three. Both losses are listed
  // under errors, and neither counts as skipped.
  EXPECT_EQ(report["imported"], 3);
  EXPECT_EQ(report["skipped"], 0);
  ASSERT_EQ(report["errors"].size(), 2u) << report.dump();
  EXPECT_EQ(report["errors"][0], "row 3: empty");
  EXPECT_TRUE(report["errors"][1].get<std::string>().starts_with("row 3: database error: ")) << report.dump();
  // A refused record must not reach the index either, or a search would offer an entry that the
  // database lacks.
  EXPECT_TRUE(found("three").empty());
  EXPECT_EQ(found("four"), std::vector<std::string>{"four"});
}

TEST_F(PortCommandsTest, RefusalsAtTheEdgeOfAWriteBatchAreReportedAloneAndTheRestStored) {
  // Records 500 and 501 carry long titles: the last of one write batch and the first of the next.
  std::string csv = "title,username\n";
  for (int i = 1; i <= 1001; ++i) {
    // Starting at 10001 keeps five digits up to 11001, so plain titles are all six characters long
    // and only the two padded ones stand out by length.
    std::string title = "r" + std::to_string(10000 + i);
    if (i == 500 || i == 501) title += std::string(80, 'x');
    csv += title + ",u\n";
  }
  with_session([](VaultSession& s) {
    // This short entry gives the trigger's MIN a baseline before the import writes a row; over an
    // empty table MIN is NULL and the condition would not hold. It also counts in the totals
    // below.
    ASSERT_TRUE(s.vault
                    .create_entry_fields(vault_core::codec::Uuid::new_v4(),
                                         {{"title", vault_core::field_bytes("r00000")}, {"username", vault_core::field_bytes("u")}})
                    .ok());
    // The trigger sees only the stored blob, so it picks its victims by length: 80 extra
    // characters exceed the margin of 40, while the plain records stay within it.
    ASSERT_TRUE(s.vault.db()
                    .execute_batch("CREATE TEMP TRIGGER refuse_long BEFORE INSERT ON entries "
                                   "WHEN length(NEW.encrypted_blob) > (SELECT MIN(length(encrypted_blob)) FROM entries) + 40 "
                                   "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                    .ok());
  });
  const json report = value("import_entries", {{"format", "generic_csv"}, {"content", csv}});
  // 1001 records less the two refused: neighbours in the same batches must not be lost with them.
  EXPECT_EQ(report["imported"], 999);
  ASSERT_EQ(report["errors"].size(), 2u) << report["errors"][0];
  // The number counts records, not file rows: with the header, record 500 is on row 501 of the
  // file.
  EXPECT_EQ(report["errors"][0], "row 500: database error: refused");
  EXPECT_EQ(report["errors"][1], "row 501: database error: refused");
  // The 999 imported entries and the one stored beforehand.
  EXPECT_EQ(entry_count(), 1000u);
  for (std::string_view kept : {"r10499", "r10502"}) EXPECT_EQ(found(kept).at(0), kept);
  // Other titles may match this query, so the loop only demands that none of them is the refused
  // record's.
  for (const std::string& title : found("r10500")) EXPECT_FALSE(title.starts_with("r10500")) << title;
  // The log has no gap where the refused records were.
  with_session([](VaultSession& s) {
    // The second column is the length of the range of seq and equals the count only without gaps.
    // Had the refused records used up numbers, it would be 1002 against a count of 1000.
    auto st = s.vault.db().prepare("SELECT COUNT(*), MAX(seq) - MIN(seq) + 1 FROM op_log WHERE op_type = 0");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(st->step().ok());
    EXPECT_EQ(st->column_i64(0).value(), 1000);
    EXPECT_EQ(st->column_i64(1).value(), 1000);
  });
}

TEST_F(PortCommandsTest, ImportRunsOffTheCallersThreadAndItsProgressAnswersWhileItWaits) {
  std::string csv = "title\n";
  for (int i = 0; i < 1001; ++i) csv += "t" + std::to_string(i) + "\n";
  ok("import_entries", {{"format", "generic_csv"}, {"content", csv}});
  // The numbers of a finished import stay readable until another import replaces them.
  EXPECT_EQ(value("get_import_progress", json::object()), json::parse(R"({"done":1001,"total":1001})"));

  // The reply arrives on another thread, so the callback shares ownership of the promise; it stays
  // valid even if an ASSERT ends the test early.
  auto answer = std::make_shared<std::promise<Reply>>();
  auto done = answer->get_future();
  const std::string args = json{{"format", "generic_csv"}, {"content", kGeneric}}.dump();
  {
    // Holding the slot stops the import before it can finish. The enclosing block releases it
    // before the long wait below, which could not succeed otherwise.
    auto holding = slot_.lock();
    ASSERT_TRUE(holding.ok());
    // The import waits for the slot on a worker; the page's poll needs no slot.
    ASSERT_TRUE(dispatcher_.dispatch_command({"import_entries", args, false},
                                             [answer](Reply r) { answer->set_value(std::move(r)); }));
    const json progress = value("get_import_progress", json::object());
    // Only the bound is checked, as it holds whether the numbers still belong to the previous
    // import or already to the waiting one.
    EXPECT_LE(progress["done"], progress["total"]);
    // A wait of zero only polls: no reply can have come while the slot is held.
    EXPECT_NE(done.wait_for(0s), std::future_status::ready);
  }
  // The limit turns an import that hangs into a failure instead of a test run that never ends.
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  // Comparing the dumped text also fixes the order of the keys, which value() would not notice.
  EXPECT_EQ(done.get().body.dump(), R"({"imported":2,"skipped":0,"errors":[]})");
  EXPECT_EQ(value("get_import_progress", json::object()), json::parse(R"({"done":2,"total":2})"));
  EXPECT_EQ(entry_count(), 1003u);
}

TEST_F(PortCommandsTest, ImportFailuresOfTheWholeContentCreateNothing) {
  // Each dialect has its own required column: "name" is not accepted for generic csv, nor "title"
  // for bitwarden csv.
  EXPECT_EQ(error("import_entries", {{"format", "generic_csv"}, {"content", "name,password\nx,y\n"}}),
            "parse: serialization error: generic csv: header must include 'title'");
  EXPECT_EQ(error("import_entries", {{"format", "bitwarden_csv"}, {"content", "title\nx\n"}}),
            "parse: serialization error: bitwarden csv: header must include 'name'");
  const std::string bad = path("latin1.csv");
  // The byte e9 followed by a newline is not valid UTF-8. The error starts with "read", so the
  // file is refused before any parsing.
  spit(bad, "title\ncaf\xe9\n");
  EXPECT_TRUE(error("import_entries_from_file", {{"path", bad}, {"format", "generic_csv"}}).starts_with("read " + bad + ": "));
  std::filesystem::create_directory(path("dir.csv"));
  EXPECT_TRUE(error("import_entries_from_file", {{"path", path("dir.csv")}, {"format", "generic_csv"}})
                  .starts_with("read " + path("dir.csv") + ": "));
  EXPECT_EQ(entry_count(), 0u);
}

TEST_F(PortCommandsTest, APickedFileThatIsNoRegularFileWithinTheCapIsAnsweredAtOnce) {
  // The helper supplies each path with the reason expected for it; the cap passed here is 64 MiB,
  // or 67108864 bytes.
  for (const auto& pick : vault_core::testing::unreadable_picks(tmp_.path(), std::uint64_t{64} << 20)) {
    SCOPED_TRACE(pick.path);
    EXPECT_EQ(error("import_entries_from_file", {{"path", pick.path.string()}, {"format", "generic_csv"}}),
              "read " + pick.path.string() + ": " + pick.reason);
  }
  EXPECT_EQ(entry_count(), 0u);
}

TEST_F(PortCommandsTest, FileImportsOfTheOtherDialectsReportSkippedRows) {
  const std::string bw = path("bw.csv");
  spit(bw,
       "folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,login_totp\n"
       "Work,,login,Git,,,,https://git.example,dev,git-pw,\n");
  EXPECT_EQ(value("import_entries_from_file", {{"path", bw}, {"format", "bitwarden_csv"}}),
            json::parse(R"({"imported":1,"skipped":0,"errors":[]})"));
  EXPECT_EQ(found("git"), std::vector<std::string>{"Git"});
  const std::string op = path("1p.csv");
  spit(op, "title,username,password,type\nShop,me,pw,login\nCard,,,credit card\nNote,,,secure note\n");
  // Only the login row is imported. The credit card and the secure note are counted as skipped and
  // are not errors.
  EXPECT_EQ(value("import_entries_from_file", {{"path", op}, {"format", "onepassword_csv"}}),
            json::parse(R"({"imported":1,"skipped":2,"errors":[]})"));
}

TEST_F(PortCommandsTest, ExportToFileWritesExactlyTheExportTextPrivately) {
  ok("import_entries", {{"format", "generic_csv"}, {"content", kGeneric}});
  const std::string text = value("export_entries", {{"format", "generic_csv"}});
  // The tags were imported as "work; home " and come out without blanks, so this is a normalised
  // form and not a copy of the input.
  EXPECT_NE(text.find("Mail,ann,mail-secret-1,https://mail.example,,,,work;home\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"line one\nline two\""), std::string::npos) << text;

  const std::string out = path("export.csv");
  // An older file with wider permissions is put in place first, so the checks below cover
  // replacing both its content and its mode.
  spit(out, "an older export");
  ::chmod(out.c_str(), 0644);
  // The reply is the number of bytes written, not the text itself.
  EXPECT_EQ(value("export_entries_to_file", {{"path", out}, {"format", "generic_csv"}}), text.size());
  EXPECT_EQ(slurp(out), text);
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The mask drops the file type bits; 0600 leaves reading and writing to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary is left beside it.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp_.path())) ++files;
  EXPECT_EQ(files, 3u);  // v/, config/ and the export

  // Missing parent directories are an error and are not created on the way.
  const std::string nowhere = path("no/such/dir/export.csv");
  EXPECT_TRUE(error("export_entries_to_file", {{"path", nowhere}, {"format", "generic_csv"}})
                  .starts_with("write " + nowhere + ": "));
  EXPECT_FALSE(std::filesystem::exists(path("no")));
}

TEST_F(PortCommandsTest, RefusedExportsWriteNothing) {
  const std::string out = path("export.csv");
  spit(out, "kept");
  EXPECT_EQ(error("export_entries_to_file", {{"path", out}, {"format", "bitwarden_csv"}}),
            "export: serialization error: format BitwardenCsv is import-only");
  EXPECT_EQ(slurp(out), "kept");

  // A value that CSV text cannot carry fails the export, naming the entry and the field.
  const auto id = vault_core::codec::Uuid::new_v4();
  // JSON text has to be UTF-8, so these bytes cannot come in through a command and are stored
  // directly in the vault. Neither ff nor fe occurs in valid UTF-8.
  with_session([&](VaultSession& s) {
    vault_core::FieldList fields;
    fields.emplace_back("title", vault_core::field_bytes(std::string_view("Raw")));
    fields.emplace_back("notes", vault_core::field_bytes(std::string_view("\xff\xfe")));
    ASSERT_TRUE(s.vault.create_entry_fields(id, fields).ok());
  });
  const std::string expected =
      "export: serialization error: entry " + id.to_string() + " field notes is not valid UTF-8";
  EXPECT_EQ(error("export_entries", {{"format", "generic_csv"}}), expected);
  EXPECT_EQ(error("export_entries_to_file", {{"path", out}, {"format", "generic_csv"}}), expected);
  // The bad value is found before the target is touched, so the older file survives.
  EXPECT_EQ(slurp(out), "kept");
}

TEST_F(PortCommandsTest, AnIdleSessionIsDroppedByEveryCommand) {
  for (std::string_view cmd : {"export_entries", "import_entries"}) {
    SCOPED_TRACE(cmd);
    // The manual clock reaches the idle limit without real waiting. The first command drops the
    // session and says so; the second finds the vault simply locked.
    clock_.advance(300s);
    EXPECT_EQ(error(cmd, {{"format", "generic_csv"}, {"content", kGeneric}}), kAutoLocked);
    EXPECT_EQ(error(cmd, {{"format", "generic_csv"}, {"content", kGeneric}}), "Vault is locked");
    // The next command in the loop needs an open session again, or it would not meet the idle
    // check.
    ok("unlock", {{"path", path("v")}, {"password", "password1"}});
  }
}

}  // namespace
}  // namespace vault_desktop::commands
