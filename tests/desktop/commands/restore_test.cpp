// Restoring a vault through the dispatcher from a backup file that export_backup wrote.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <tuple>

#include "support/unreadable_picks.hpp"
#include "tests/desktop/commands/vault_commands_fixture.hpp"

namespace vault_desktop::commands {
namespace {

using testing::VaultCommandsTest;
namespace fs = std::filesystem;

// Makes one backup, restores it into other paths and checks the reply, whether a session is open
// and which credentials open the result. The backup opens with its passphrase or with the vault's
// recovery key, and the two ways differ: the passphrase yields a new recovery key that stays on
// offer until confirmed, while the recovery key itself remains in force. The constructor ends with
// the source vault locked, so a session seen right after a restore comes from that restore.
// Refused restores must leave the target absent or unchanged.
class RestoreCommandTest : public VaultCommandsTest {
 protected:
  RestoreCommandTest() {
    // The mnemonic and the hex are two forms of the same recovery key, and either one can restore
    // the backup.
    const auto made = create(path("v"));
    words_ = made["mnemonic"];
    hex_ = made["hex"];
    backup_ = path("vault.backup");
    ok("export_backup", {{"outputFilePath", backup_}, {"backupPassphrase", "backup pass"}, {"recoveryKeyInput", words_}});
    ok("lock");
  }
  // Null and absent are different inputs: nullptr sends an explicit JSON null, while absent()
  // leaves the field out of the request.
  nlohmann::json args(const std::string& target, nlohmann::json passphrase, nlohmann::json key) {
    nlohmann::json a = {{"path", target}, {"password", "restored-pw"}, {"backupFilePath", backup_}};
    if (!passphrase.is_discarded()) a["backupPassphrase"] = passphrase;
    if (!key.is_discarded()) a["recoveryKeyInput"] = key;
    a["securityMode"] = true;
    return a;
  }
  // A discarded value is no ordinary JSON value, so it can mark an omitted field without clashing
  // with null or an empty string.
  static nlohmann::json absent() { return nlohmann::json(nlohmann::json::value_t::discarded); }

  std::string words_, hex_, backup_;
};

// 64 digits is the length of a key in hex, so this passes the format check and fails only when the
// backup is opened.
std::string zero_hex() { return std::string(64, '0'); }

// The first three words: enough to tell the key apart from any other text.
std::string three_words(const std::string& words) {
  // Each round moves to the next blank: for "ab cd ef gh" the position goes 2, 5, 8, and the first
  // 8 characters are "ab cd ef".
  std::size_t at = 0;
  for (int i = 0; i < 3; ++i) at = words.find(' ', at + 1);
  return words.substr(0, at);
}

// The closing brace is left off, so the comparison has to add it.
const std::string kShape = R"({"entries_recovered":0,"devices_restored":1,"mode":"security","forced_rekey":true)";

TEST_F(RestoreCommandTest, ByPassphraseAnswersANewRecoveryKeyThatReplacesTheOldOne) {
  // Blanks around the passphrase are trimmed. Once a passphrase is given the key field is not even
  // parsed, or this text would be refused.
  Reply r = call("restore_vault", args(path("r"), "  backup pass  ", "not a key at all"));
  ASSERT_TRUE(r.ok) << r.body.dump();
  const std::string text = r.body.dump();
  // One word and 23 more make 24, and the hex form has 64 digits. The whole reply must match, so
  // an extra field fails the test.
  const std::regex shape(R"(\{"entries_recovered":0,"devices_restored":1,"mode":"security","forced_rekey":true,)"
                         R"("new_recovery_key":\{"mnemonic":"[a-z]+( [a-z]+){23}","hex":"[0-9a-f]{64}"\}\})");
  EXPECT_TRUE(std::regex_match(text, shape)) << text;
  const std::string fresh = r.body["new_recovery_key"]["mnemonic"];
  EXPECT_NE(fresh, words_);
  EXPECT_TRUE(unlocked());

  // The backed-up vault's key no longer opens the restored vault; the new one does.
  ok("lock");
  // The failed attempt comes first, so the success after it also shows that a wrong key does not
  // spoil the vault.
  EXPECT_EQ(error("unlock_with_recovery_key", {{"path", path("r")}, {"recoveryKeyInput", words_}, {"newPassword", "another-pw"}}),
            "Failed to recover vault access: recovery key does not match this vault");
  ok("unlock_with_recovery_key", {{"path", path("r")}, {"recoveryKeyInput", fresh}, {"newPassword", "another-pw"}});
}

TEST_F(RestoreCommandTest, ByRecoveryKeyLeavesTheNewKeyOutAndKeepsTheOldOne) {
  // A passphrase of blanks counts as not given; hex or words both serve.
  for (const auto& [target, key] : {std::pair{path("by-words"), words_}, std::pair{path("by-hex"), " " + hex_ + " "}}) {
    SCOPED_TRACE(target);
    Reply r = call("restore_vault", args(target, " \t ", key));
    ASSERT_TRUE(r.ok) << r.body.dump();
    // Equality with the bare shape shows that no new_recovery_key field is sent, not even as null.
    EXPECT_EQ(r.body.dump(), kShape + "}");
    EXPECT_TRUE(unlocked());
    // Locking and unlocking again shows that the password chosen for the restore was stored, not
    // just that a session was left open.
    ok("lock");
    ok("unlock", {{"path", target}, {"password", "restored-pw"}});
    ok("lock");
  }
  ok("unlock_with_recovery_key", {{"path", path("by-words")}, {"recoveryKeyInput", words_}, {"newPassword", "another-pw"}});
}

TEST_F(RestoreCommandTest, Refusals) {
  // Null, omitted and blank credentials all count as not given. The 63 digits are valid hex
  // characters, so only their odd number is wrong.
  struct Case {
    nlohmann::json args;
    std::string error;
  } cases[] = {
      {args(path("r"), "wrong pass", absent()),
       "Restore failed with passphrase: incorrect master password or header tampered"},
      // A key that does not open the backup's seal reads as the core's wrong-key text.
      {args(path("r"), nullptr, zero_hex()),
       "Restore failed with recovery key: incorrect master password or header tampered"},
      {args(path("r"), "", "  "), "Provide either backup passphrase or recovery key to restore."},
      {args(path("r"), absent(), absent()), "Provide either backup passphrase or recovery key to restore."},
      {args(path("r"), nullptr, std::string(63, 'a')), "Invalid recovery key hex: Odd number of digits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(error("restore_vault", c.args), c.error);
    EXPECT_FALSE(unlocked());
  }
  nlohmann::json missing = args(path("r"), "backup pass", absent());
  missing["backupFilePath"] = path("nowhere.backup");
  EXPECT_TRUE(error("restore_vault", missing).starts_with("Failed to read backup file " + path("nowhere.backup") + ": "));
  // The copy keeps the missing backup file, so two things are wrong at once and the answer shows
  // which check comes first.
  nlohmann::json short_pw = missing;
  short_pw["password"] = "1234567";  // the rule comes before the file is read
  EXPECT_EQ(error("restore_vault", short_pw), "Master password must be at least 8 characters");
  // Every refusal above aimed at this path, and none may leave a directory behind, as a later
  // restore has to find it free.
  EXPECT_FALSE(fs::exists(path("r")));
}

TEST_F(RestoreCommandTest, APickedFileThatIsNoRegularFileWithinTheCapIsAnsweredAtOnce) {
  // The cap here is 512 MiB, or 536870912 bytes.
  for (const auto& pick : vault_core::testing::unreadable_picks(tmp_.path(), std::uint64_t{512} << 20)) {
    SCOPED_TRACE(pick.path);
    // The passphrase is the right one, so the picked file is the only possible cause of the error.
    nlohmann::json a = args(path("r"), "backup pass", absent());
    a["backupFilePath"] = pick.path.string();
    EXPECT_EQ(error("restore_vault", a), "Failed to read backup file " + pick.path.string() + ": io error: " + pick.reason);
  }
  EXPECT_FALSE(fs::exists(path("r")));
  EXPECT_FALSE(unlocked());
}

TEST_F(RestoreCommandTest, ATargetHoldingAVaultIsRefusedAndLeftAsItWas) {
  ok("unlock", {{"path", path("v")}, {"password", "password1"}});
  // Names and sizes are compared, which shows files added, removed or resized.
  auto listing = [&] {
    std::map<std::string, std::uintmax_t> files;
    for (const auto& e : fs::directory_iterator(path("v"))) files[e.path().filename()] = e.file_size();
    return files;
  };
  // Both listings are taken while the vault is open, so changes made by opening or closing it do
  // not count.
  const auto before = listing();
  // Both credentials are correct, so the refusal is due to the target alone.
  for (const auto& [passphrase, key, prefix] :
       {std::tuple{nlohmann::json("backup pass"), nlohmann::json(nullptr), "Restore failed with passphrase: "},
        std::tuple{nlohmann::json(nullptr), nlohmann::json(words_), "Restore failed with recovery key: "}}) {
    SCOPED_TRACE(prefix);
    EXPECT_EQ(error("restore_vault", args(path("v"), passphrase, key)),
              std::string(prefix) + "invalid header: restore target already contains an existing vault");
  }
  EXPECT_EQ(listing(), before);
  EXPECT_TRUE(unlocked());  // the open vault stays open
  ok("lock");
  // Opening it again with the old password shows that the refused restores did not replace its
  // credentials.
  ok("unlock", {{"path", path("v")}, {"password", "password1"}});
}

// A program ended before the card was dismissed shows the same key at the next unlock, of any
// kind, until the card is confirmed.
TEST_F(RestoreCommandTest, TheNewRecoveryKeyIsShownAgainUntilConfirmed) {
  EXPECT_EQ(error("get_pending_recovery_key"), "Vault is locked");
  EXPECT_EQ(error("confirm_recovery_key"), "Vault is locked");
  Reply r = call("restore_vault", args(path("r"), "backup pass", absent()));
  ASSERT_TRUE(r.ok) << r.body.dump();
  const std::string shown = r.body["new_recovery_key"].dump();
  // Reading the pending key does not use it up: the same text must come back after each unlock
  // below.
  EXPECT_EQ(ok("get_pending_recovery_key"), shown);
  ok("lock");
  ok("unlock", {{"path", path("r")}, {"password", "restored-pw"}});
  EXPECT_EQ(ok("get_pending_recovery_key"), shown);
  ok("lock");
  const std::string words = r.body["new_recovery_key"]["mnemonic"];
  // This also changes the password to "another-pw", which the later unlocks use; the pending key
  // must survive that change.
  ok("unlock_with_recovery_key", {{"path", path("r")}, {"recoveryKeyInput", words}, {"newPassword", "another-pw"}});
  EXPECT_EQ(ok("get_pending_recovery_key"), shown);
  // An idle session hands out no secret.
  clock_.advance(std::chrono::seconds(300));
  EXPECT_EQ(error("get_pending_recovery_key"), "VAULT_AUTO_LOCKED: vault auto-locked due to inactivity");
  ok("unlock", {{"path", path("r")}, {"password", "another-pw"}});
  // Confirming ends the offer for good. The answer is then null rather than an error, and it stays
  // null after a lock and unlock.
  ok("confirm_recovery_key");
  EXPECT_EQ(ok("get_pending_recovery_key"), "null");
  ok("lock");
  ok("unlock", {{"path", path("r")}, {"password", "another-pw"}});
  EXPECT_EQ(ok("get_pending_recovery_key"), "null");
  // A created vault's key was handed over by its creation alone.
  ok("lock");
  ok("unlock", {{"path", path("v")}, {"password", "password1"}});
  EXPECT_EQ(ok("get_pending_recovery_key"), "null");
}

TEST_F(RestoreCommandTest, TypedRecoveryKeysNeverReachStandardError) {
  std::string typo = words_;
  // Only the first word is swapped, for a marker that is easy to find in the output; the others
  // stay real.
  typo.replace(0, typo.find(' '), "zzzzqq");
  std::string bad_hex = hex_;
  // 'g' is no hex digit, and position 10 lies within the 16 characters searched for below.
  bad_hex[10] = 'g';
  ::testing::internal::CaptureStderr();
  // The correct words come last, because their restore succeeds and fills the target; any input
  // after them would be refused for the target instead.
  for (const std::string& input : {typo, bad_hex, zero_hex(), words_}) (void)call("restore_vault", args(path("r"), nullptr, input));
  (void)call("unlock_with_recovery_key", {{"path", path("v")}, {"recoveryKeyInput", typo}, {"newPassword", "another-pw"}});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(unlocked());  // the last restore worked
  // Prefixes are searched for, so a shortened copy is caught as well. The hex form of the key is
  // included in case the words are printed after conversion.
  for (const std::string& secret : {three_words(words_), hex_.substr(0, 16), bad_hex.substr(0, 16),
                                    std::string("zzzzqq")}) {
    EXPECT_EQ(err.find(secret), std::string::npos) << secret << " in: " << err;
  }
}

}  // namespace
}  // namespace vault_desktop::commands
