// Master password change, backup export and the reminder on a real open vault.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/backup/backup.hpp"
#include "core/codec/text.hpp"
#include "desktop/commands/auth.hpp"
#include "tests/desktop/commands/vault_commands_fixture.hpp"

namespace vault_desktop::commands {
namespace {

using namespace std::chrono_literals;
using testing::VaultCommandsTest;

// Opens in binary mode so the bytes come back unchanged. A path that cannot be opened gives an
// empty string, not an error, so a test that compares two reads needs some other check that the
// file held data.
std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The limit is strict: at exactly 30 days no backup is needed, one millisecond later it is, while
// the day count stays 30 because it rounds down. For the same reason 86,399,999 ms counts as 0
// days. A clock set back 5,000 ms must also give 0; a plain unsigned subtraction would wrap to a
// huge age.
TEST(BackupReminder, ThirtyDayBoundary) {
  constexpr std::uint64_t kLast = 1'700'000'000'000;
  // In milliseconds: 30 × 86,400,000 = 2,592,000,000.
  constexpr std::uint64_t k30Days = 2'592'000'000;
  struct Case {
    std::optional<std::uint64_t> last;
    std::uint64_t now;
    std::string json;
  } cases[] = {
      {std::nullopt, kLast, R"({"needs_backup":true})"},
      {kLast, kLast + k30Days, R"({"needs_backup":false,"last_backup_ms":1700000000000,"days_since_backup":30})"},
      {kLast, kLast + k30Days + 1, R"({"needs_backup":true,"last_backup_ms":1700000000000,"days_since_backup":30})"},
      {kLast, kLast - 5'000, R"({"needs_backup":false,"last_backup_ms":1700000000000,"days_since_backup":0})"},
      {kLast, kLast + 86'399'999, R"({"needs_backup":false,"last_backup_ms":1700000000000,"days_since_backup":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Comparing the serialized text also pins the field order and the absence of the two backup
    // fields when no backup was ever made.
    EXPECT_EQ(backup_reminder(c.last, c.now).dump(), c.json);
  }
}

class BackupCommandsTest : public VaultCommandsTest {
 protected:
  // Leaves the new vault "v" open and keeps its recovery words, which an export must supply again.
  BackupCommandsTest() { words_ = create(path("v"))["mnemonic"]; }
  // The words belong to vault "v", so these arguments only suit an export made while that vault is
  // the open one.
  nlohmann::json export_args(const std::string& out, const std::string& passphrase = "backup pass") {
    return {{"outputFilePath", out}, {"backupPassphrase", passphrase}, {"recoveryKeyInput", words_}};
  }
  std::string words_;
};

TEST_F(BackupCommandsTest, ExportWritesAPrivateFileAndRecordsTheTime) {
  EXPECT_EQ(ok("get_backup_reminder_status"), R"({"needs_backup":true})");
  const std::string out = path("new/dir/vault.backup");  // the directory is created
  // The blanks around the passphrase are deliberate: the decryption below uses the bare "backup
  // pass" and would fail if they had been kept.
  Reply r = call("export_backup", export_args(out, "  backup pass  "));
  ASSERT_TRUE(r.ok) << r.body.dump();
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The expected time is read from the fixture's clock after the call, so the clock must not be
  // advanced between the export and these comparisons.
  EXPECT_EQ(r.body.dump(), R"({"bytes_written":)" + std::to_string(st.st_size) + R"(,"last_backup_ms":)" +
                               std::to_string(clock_.wall_ms()) + "}");
  EXPECT_EQ(ok("get_backup_reminder_status"), R"({"needs_backup":false,"last_backup_ms":)" +
                                                  std::to_string(clock_.wall_ms()) + R"(,"days_since_backup":0})");
  // The passphrase was trimmed: the file opens with the inner text.
  const std::string bytes = slurp(out);
  const auto view = vault_core::codec::bytes_of(bytes);
  EXPECT_TRUE(vault_core::backup::decrypt_backup_with_passphrase_full(view, vault_core::codec::bytes_of("backup pass")).ok());
  // An existing file is replaced.
  clock_.advance(1000ms);
  // The default passphrase equals the trimmed one used before, so the change in bytes does not
  // come from a different passphrase.
  ok("export_backup", export_args(out));
  EXPECT_NE(slurp(out), bytes);
}

TEST_F(BackupCommandsTest, ExportRefusals) {
  std::filesystem::create_directory(path("a-dir"));
  // The hex form of the key is accepted in upper case and with blanks around it. Once "v" is open
  // again, the same string serves as a well-formed key that belongs to another vault.
  std::string upper_hex = create(path("other"))["hex"];  // now the open vault is "other"
  // The inner cast matters because toupper is undefined for negative values, which a plain char
  // can hold.
  for (char& c : upper_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ok("export_backup", {{"outputFilePath", path("ok.backup")}, {"backupPassphrase", "p"},
                       {"recoveryKeyInput", " " + upper_hex + " "}});
  // Back to "v", which has never been exported: the successful export above was of "other", so the
  // reminder check further down can show that no refusal recorded a time.
  ok("lock");
  ok("unlock", {{"path", path("v")}, {"password", "password1"}});
  // Each case breaks one rule. The 62 hex digits make only 31 bytes, one short of a key, while the
  // last key has the right length and fails only when matched against the open vault.
  struct Case {
    nlohmann::json args;
    std::string error;
  } cases[] = {
      {export_args(path("x.backup"), " \t "), "Backup passphrase cannot be empty"},
      {{{"outputFilePath", path("x.backup")}, {"backupPassphrase", "p"}, {"recoveryKeyInput", ""}},
       "Recovery key cannot be empty"},
      {{{"outputFilePath", path("x.backup")}, {"backupPassphrase", "p"}, {"recoveryKeyInput", std::string(62, 'a')}},
       "Recovery key must be 32 bytes (64 hex chars or 24 mnemonic words)"},
      {{{"outputFilePath", path("x.backup")}, {"backupPassphrase", "p"}, {"recoveryKeyInput", upper_hex}},
       "Failed to create backup: recovery key does not match this vault"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(error("export_backup", c.args), c.error);
  }
  // Only the start is compared, since the reason that follows the colon is not fixed by this test.
  EXPECT_TRUE(error("export_backup", export_args(path("a-dir"))).starts_with("Failed to write backup file " + path("a-dir") + ": "));
  EXPECT_EQ(ok("get_backup_reminder_status"), R"({"needs_backup":true})");
  ok("lock");
  EXPECT_EQ(error("export_backup", export_args(path("x.backup"))), "Vault is locked");
  // With the vault locked and the passphrase empty, the passphrase error wins, so arguments are
  // checked before the lock state.
  EXPECT_EQ(error("export_backup", export_args(path("x.backup"), "")), "Backup passphrase cannot be empty");
}

TEST_F(BackupCommandsTest, AnExportThatFailsWhileWritingLeavesTheOldBackupWhole) {
  const std::string out = path("vault.backup");
  ok("export_backup", export_args(out, "first"));
  const std::string before = slurp(out);
  ASSERT_GT(before.size(), 64u);
  // The file size limit applies to a whole process, so it is set in a child; the parent can still
  // write and run the later tests.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child may write at most half a backup.
    std::signal(SIGXFSZ, SIG_IGN);
    // With the signal ignored, a write past the limit returns an error instead of killing the
    // process, so the command gets to report the failure and clean up.
    const rlim_t limit = before.size() / 2;
    rlimit rl{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    Reply r = call("export_backup", export_args(out, "second"));
    // A failed expectation in the child would not reach the parent's results, so the outcome
    // travels as the exit status. Leaving through _exit skips the child's destructors and exit
    // handlers, which would otherwise act on files the parent still uses.
    const bool refused = !r.ok && r.body.get<std::string>().starts_with("Failed to write backup file " + out + ": ");
    ::_exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The new content must not touch the old file until it is complete; writing in place would leave
  // at most half a backup here.
  EXPECT_EQ(slurp(out), before);
  for (const auto& e : std::filesystem::directory_iterator(tmp_.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".vault.backup.tmp-")) << e.path();
}

// Matches by prefix: for "vault.qbb" it finds names such as ".vault.qbb.tmp-1", whatever follows
// the dash.
std::vector<std::filesystem::path> temporaries_of(const std::filesystem::path& dir, const std::string& name) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().starts_with("." + name + ".tmp-")) out.push_back(e.path());
  return out;
}

// Each export command killed while writing its file (by the file size limit's signal, at half the
// file) leaves a temporary holding what it exported; the next run of the same command removes it
// once it is stale, and never a younger one, which may belong to a live writer.
TEST_F(BackupCommandsTest, AKilledExportsTemporaryGoesAtTheNextRun) {
  ok("create_entry", {{"entry", {{"title", "Mail"}, {"password", "mail-secret"}}}});
  struct Case {
    std::string command, name;
    nlohmann::json args;
  };
  const std::string dir = path("exports");
  std::filesystem::create_directories(dir);
  const Case cases[] = {
      {"export_backup", "vault.qbb", export_args(dir + "/vault.qbb")},
      {"export_entries_to_file", "entries.csv", {{"path", dir + "/entries.csv"}, {"format", "generic_csv"}}},
      {"export_agent_audit", "audit.json", {{"outputPath", dir + "/audit.json"}, {"format", "json"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string out = dir + "/" + c.name;
    ok(c.command, c.args);
    // A complete run comes first to learn the size; half of it makes sure that the child's write
    // crosses the limit.
    const rlim_t limit = std::filesystem::file_size(out) / 2;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The default action ends the process on the spot, so no cleanup code runs and the temporary
      // stays behind. Reaching _exit instead would fail the WIFSIGNALED check.
      std::signal(SIGXFSZ, SIG_DFL);
      rlimit rl{limit, limit};
      ::setrlimit(RLIMIT_FSIZE, &rl);
      (void)call(c.command, c.args);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    const auto left = temporaries_of(dir, c.name);
    ASSERT_EQ(left.size(), 1u);
    ok(c.command, c.args);
    EXPECT_EQ(temporaries_of(dir, c.name), left) << "young: it may have a live writer";
    // Backdating the file by two minutes makes it stale without waiting. It uses the system's
    // time, not the fixture's clock, because file times come from the system.
    const ::time_t then = ::time(nullptr) - 120;
    const struct timespec times[2] = {{then, 0}, {then, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, left[0].c_str(), times, 0), 0);
    ok(c.command, c.args);
    EXPECT_TRUE(temporaries_of(dir, c.name).empty());
  }
}

TEST_F(BackupCommandsTest, PasswordChange) {
  struct Case {
    std::string current, next, error;
  } cases[] = {
      {"  ", "new-password", "Current master password cannot be empty"},
      {"password1", "        ", "Master password cannot be empty"},
      {"password1", "1234567", "Master password must be at least 8 characters"},
      {"password2", "new-password", "Current master password is incorrect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(error("change_master_password", {{"currentPassword", c.current}, {"newPassword", c.next}}), c.error);
  }
  // Accepting "password1" here shows that the refused attempts changed nothing. The new password
  // has 5 characters but 11 bytes in UTF-8 (3 × 3 + 2), so the minimum of 8 is met in bytes. Its
  // blanks are part of it, as the two unlocks below confirm.
  ok("change_master_password", {{"currentPassword", "password1"}, {"newPassword", " \u20ac\u20ac\u20ac "}});
  ok("lock");
  EXPECT_FALSE(call("unlock", {{"path", path("v")}, {"password", "\u20ac\u20ac\u20ac"}}).ok);
  ok("unlock", {{"path", path("v")}, {"password", " \u20ac\u20ac\u20ac "}});
}

// The two steps of 200 s tell the cases apart: with an idle limit between 200 s and 400 s, the
// vault is still open at the end only if the refused attempt counted as activity.
TEST_F(BackupCommandsTest, AWrongCurrentPasswordStillRestartsTheIdleClock) {
  clock_.advance(200s);
  EXPECT_EQ(error("change_master_password", {{"currentPassword", "wrong-one"}, {"newPassword", "new-password"}}),
            "Current master password is incorrect");
  clock_.advance(200s);  // 400 s since the opening, 200 s since the attempt
  EXPECT_TRUE(unlocked());
}

}  // namespace
}  // namespace vault_desktop::commands
