// Creating, opening, recovering and locking vaults through the dispatcher, on real vault files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>

#include "desktop/commands/auth.hpp"
#include "desktop/config.hpp"
#include "tests/desktop/commands/vault_commands_fixture.hpp"

namespace vault_desktop::commands {
namespace {

using namespace std::chrono_literals;
using testing::VaultCommandsTest;

// The BIP39 English vector for 32 zero bytes.
std::string zero_words(const std::string& sep = " ") {
  // 32 zero bytes and their 8 checksum bits make 264 bits, or 24 words of 11 bits. The first 23
  // are zero, the word "abandon"; the last ends in the checksum, which gives "art". The separator
  // follows each "abandon", so it also stands before "art".
  std::string w;
  for (int i = 0; i < 23; ++i) w += "abandon" + sep;
  return w + "art";
}

// Blankness is judged before length: eight spaces are long enough in bytes, yet they get the
// "empty" message.
TEST(MasterPasswordRule, CountsBytesOfTheUntrimmedPassword) {
  struct Case {
    std::string password;
    std::optional<std::string> error;
  } cases[] = {
      {"", "Master password cannot be empty"},
      {"        ", "Master password cannot be empty"},
      {"\u3000\u00a0\t\n", "Master password cannot be empty"},  // Unicode white space only
      {"1234567", "Master password must be at least 8 characters"},
      {"\u00e9\u00e9\u00e9", "Master password must be at least 8 characters"},  // 3 characters, 6 bytes
      {"\u00e9\u00e9\u00e9\u00e9", std::nullopt},                               // 4 characters, 8 bytes
      {"\u20ac\u20ac\u20ac", std::nullopt},                                     // 3 characters, 9 bytes
      {" 1234567", std::nullopt},
      {"12345678", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    // The empty case is given its whole message, the length case only a beginning, to which "must
    // be at least 8 characters" is added.
    EXPECT_EQ(check_master_password(c.password, "Master password cannot be empty", "Master password "), c.error);
  }
}

TEST(RecoveryKeyInput, ParseTable) {
  const std::string zero_hex(64, '0');
  // The length is right, so the letter g is the one thing that can fail; its position is counted
  // from 0.
  std::string g_at_10 = std::string(64, 'a');
  g_at_10[10] = 'g';
  // 64 valid hex digits in 16 groups of four. The blanks between them make the parser count words,
  // so it reports 16 words, not a key.
  std::string grouped;
  for (int i = 0; i < 16; ++i) grouped += (i ? " " : "") + std::string("abcd");
  std::string upper = zero_words();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Cutting the first "abandon " leaves 22 of them and "art", 23 words in all.
  const std::string twenty_three = zero_words().substr(std::string("abandon ").size());

  // In hex the digit count is checked before the digits, and the key size last. Words joined by
  // line feeds are 23 * 8 + 3 = 187 characters, so the odd count is reported; three more make 190,
  // and the "n" of the first "abandon" is found at position 3. 62 digits decode well but give 31
  // bytes, hence the size message.
  struct Case {
    std::string input;
    std::string expect;  // the hex of the key, or the error text
  } cases[] = {
      {zero_words(), zero_hex},
      {zero_words("  "), zero_hex},
      {"\n " + zero_words(" \n\t") + " \n", zero_hex},
      {upper, "Invalid recovery key mnemonic: invalid header: unknown mnemonic word: 'ABANDON'"},
      {zero_words("\n"), "Invalid recovery key hex: Odd number of digits"},  // no blank: read as hex
      {zero_words("\n") + "\nab", "Invalid recovery key hex: Invalid character 'n' at position 3"},
      {twenty_three, "Invalid recovery key mnemonic: invalid header: mnemonic must be 24 words, got 23"},
      {zero_words().substr(0, zero_words().size() - 3) + "abandon",
       "Invalid recovery key mnemonic: invalid header: mnemonic checksum verification failed"},
      {"  " + std::string(32, 'A') + std::string(32, 'b') + "\t", std::string(32, 'a') + std::string(32, 'b')},
      {std::string(63, 'a'), "Invalid recovery key hex: Odd number of digits"},
      {std::string(62, 'a'), "Recovery key must be 32 bytes (64 hex chars or 24 mnemonic words)"},
      {std::string(66, 'a'), "Recovery key must be 32 bytes (64 hex chars or 24 mnemonic words)"},
      {g_at_10, "Invalid recovery key hex: Invalid character 'g' at position 10"},
      {std::string(62, 'a') + "-a", "Invalid recovery key hex: Invalid character '-' at position 62"},
      {grouped, "Invalid recovery key mnemonic: invalid header: mnemonic must be 24 words, got 16"},
      {" \t\n ", "Recovery key cannot be empty"},
      {"", "Recovery key cannot be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto key = parse_recovery_key_input(c.input);
    // Key and error both become one string, so a single column can hold either. The display writes
    // hex in lower case, which is why the mixed-case row expects small letters.
    EXPECT_EQ(key.ok() ? recovery_key_to_display(key.value())["hex"].get<std::string>() : key.error(), c.expect);
  }
}

TEST(RecoveryKeyInput, DisplayOfTheZeroKeyIsThePublishedVector) {
  // Comparing the dumped text fixes the order of the fields too: "mnemonic" comes before "hex",
  // which sorted keys would reverse.
  EXPECT_EQ(recovery_key_to_display(vault_core::platform::Key32{}).dump(),
            R"({"mnemonic":")" + zero_words() + R"(","hex":")" + std::string(64, '0') + R"("})");
}

TEST(DecodeFixed32, NamesTheFieldAndTheCount) {
  std::vector<std::uint8_t> bytes(31, 1);
  auto r = decode_fixed_32("client signing key", bytes);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "client signing key must be exactly 32 bytes (got 31)");
  // The 32nd byte is all that was lacking, so the same label and data now pass.
  bytes.push_back(2);
  EXPECT_TRUE(decode_fixed_32("client signing key", bytes).ok());
}

TEST_F(VaultCommandsTest, CreateAnswersTheRecoveryKeyAndOpensTheVault) {
  const std::string dir = path("a/b/vault");  // missing parents are created
  nlohmann::ordered_json display = create(dir);
  ASSERT_EQ(display.size(), 2u);
  EXPECT_EQ(display.begin().key(), "mnemonic");
  const std::string words = display["mnemonic"];
  const std::string hex = display["hex"];
  // 23 single blanks with no double one mean 24 words.
  EXPECT_EQ(std::count(words.begin(), words.end(), ' '), 23);
  EXPECT_EQ(words.find("  "), std::string::npos);
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(unlocked());
  // Creating a vault also records its folder in the config as the last one used.
  EXPECT_EQ(read_config().last_vault_path, dir);
  // Both forms name the same key.
  EXPECT_EQ(ok("normalize_recovery_key", {{"input", words}}), display.dump());
  // Blanks around the hex are trimmed off first; left inside, they would turn the input into
  // words.
  EXPECT_EQ(ok("normalize_recovery_key", {{"input", "  " + hex + "\n"}}), display.dump());
}

TEST_F(VaultCommandsTest, CreateRefusals) {
  // A plain file standing where the vault folder should go makes the creation fail on the disk.
  std::ofstream(path("file")) << "x";
  create(path("taken"));
  // Creation leaves the vault open, so it is locked here; otherwise the last check could not show
  // that the refused calls opened nothing.
  ok("lock");
  struct Case {
    std::string path, password, error;
  } cases[] = {
      {path("new"), "        ", "Master password cannot be empty"},
      {path("new"), "1234567", "Master password must be at least 8 characters"},
      {path("taken"), "password1",
       "Failed to create vault: invalid header: create target already contains an existing vault"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(error("create_vault", {{"path", c.path}, {"password", c.password}}), c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(path("new")));  // the rule is checked before the disk
  EXPECT_TRUE(error("create_vault", {{"path", path("file")}, {"password", "password1"}})
                  .starts_with("Failed to create vault: io error: "));
  EXPECT_FALSE(unlocked());
}

TEST_F(VaultCommandsTest, ADoubleSubmittedCreationLeavesTheVaultItAnswered) {
  // Both calls run at once on the pool, into one new folder, each with its own password.
  constexpr int kRounds = 30;
  const std::string passwords[2] = {"first password", "second password"};
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // A new path for each round, with its parent missing as well, so neither call meets a vault
    // from an earlier round.
    const std::string target = path("twice-" + std::to_string(round)) + "/v";
    std::future<Reply> answers[2];
    for (int i = 0; i < 2; ++i) {
      // The callback shares ownership of the promise, so a reply that arrives after a failed
      // assertion has ended the test still has somewhere to go.
      auto promise = std::make_shared<std::promise<Reply>>();
      answers[i] = promise->get_future();
      const std::string args = nlohmann::json{{"path", target}, {"password", passwords[i]}}.dump();
      ASSERT_TRUE(dispatcher_.dispatch_command({"create_vault", args, false},
                                               [promise](Reply r) { promise->set_value(std::move(r)); }));
    }
    Reply replies[2];
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(answers[i].wait_for(std::chrono::seconds(60)), std::future_status::ready);
      replies[i] = answers[i].get();
    }
    // Exactly one call may win: a sum of 2 would mean both claimed the folder, 0 that they blocked
    // each other.
    ASSERT_EQ(int(replies[0].ok) + int(replies[1].ok), 1) << replies[0].body.dump() << replies[1].body.dump();
    const int won = replies[0].ok ? 0 : 1;
    const std::string refusal = replies[1 - won].body.get<std::string>();
    // Which refusal the loser gets depends on timing: it came while the winner was still at work,
    // or after the vault was there.
    EXPECT_TRUE(refusal == "Failed to create vault: invalid header: vault creation is already in progress in this directory" ||
                refusal == "Failed to create vault: invalid header: create target already contains an existing vault")
        << refusal;
    ok("lock");
    // Opening with the winner's password shows that the loser did not overwrite the files after
    // the winner had its answer.
    ok("unlock", {{"path", target}, {"password", passwords[won]}});
    ok("lock");
  }
}

TEST_F(VaultCommandsTest, PasswordIsUsedUntrimmed) {
  // With its leading space the password is 8 bytes and passes the rule; trimmed it would be 7 and
  // creation would refuse it.
  create(path("v"), " 1234567");
  ok("lock");
  // The 7-byte password is reported as wrong, not as too short: unlocking does not apply the
  // length rule.
  EXPECT_EQ(error("unlock", {{"path", path("v")}, {"password", "1234567"}}),
            "Failed to unlock vault: incorrect master password or header tampered");
  ok("unlock", {{"path", path("v")}, {"password", " 1234567"}});
}

TEST_F(VaultCommandsTest, UnlockReplacesTheSessionOnlyOnSuccess) {
  create(path("one"));
  create(path("two"));
  ok("lock");
  EXPECT_EQ(ok("lock"), "null");  // an empty slot stays empty
  ok("unlock", {{"path", path("one")}, {"password", "password1"}});
  // The failed attempt names the other vault, so the path checked next tells whether the open
  // session was kept.
  EXPECT_EQ(error("unlock", {{"path", path("two")}, {"password", "wrong-password"}}),
            "Failed to unlock vault: incorrect master password or header tampered");
  {
    // The inner scope lets go of the handle before the next unlock, which works on the same slot.
    auto h = slot_.lock();
    ASSERT_TRUE(h.value().session());
    EXPECT_EQ(h.value().session()->vault_path, path("one"));
  }
  ok("unlock", {{"path", path("two")}, {"password", "password1"}});
  EXPECT_EQ(read_config().last_vault_path, path("two"));
  auto h = slot_.lock();
  EXPECT_EQ(h.value().session()->vault_path, path("two"));
}

TEST_F(VaultCommandsTest, IsUnlockedLocksAtThreeHundredSecondsWithoutRenewing) {
  create(path("v"));
  // The clock moves only by hand: 299 s is still open, and one more second reaches the limit of
  // 300, which already counts as expired.
  clock_.advance(299s);
  EXPECT_TRUE(unlocked());
  EXPECT_TRUE(unlocked());  // asking did not restart the clock...
  clock_.advance(1s);
  EXPECT_FALSE(unlocked());  // ...so 300 s after the opening it is locked
  // Looks into the slot itself: the session is gone, not merely reported as locked.
  auto h = slot_.lock();
  EXPECT_FALSE(h.value().session().has_value());
}

TEST_F(VaultCommandsTest, RecoveryUnlockSetsANewMasterPassword) {
  const std::string words = create(path("v"))["mnemonic"];
  ok("lock");
  // The new password is judged before the recovery key: an empty or nonsense key goes unmentioned
  // while the password breaks the rule.
  EXPECT_EQ(error("unlock_with_recovery_key", {{"path", path("v")}, {"recoveryKeyInput", ""}, {"newPassword", ""}}),
            "New master password cannot be empty");
  EXPECT_EQ(error("unlock_with_recovery_key",
                  {{"path", path("v")}, {"recoveryKeyInput", "nonsense"}, {"newPassword", "1234567"}}),
            "New master password must be at least 8 characters");
  // These words are well formed with a valid checksum, so the refusal comes from the vault and not
  // from the parser.
  EXPECT_EQ(error("unlock_with_recovery_key",
                  {{"path", path("v")}, {"recoveryKeyInput", zero_words()}, {"newPassword", "new-password"}}),
            "Failed to recover vault access: recovery key does not match this vault");
  EXPECT_FALSE(unlocked());

  ok("unlock_with_recovery_key", {{"path", path("v")}, {"recoveryKeyInput", words}, {"newPassword", "new-password"}});
  EXPECT_TRUE(unlocked());
  ok("lock");
  // Recovery replaces the master password, so the old one must stop working while the new one
  // opens the same folder.
  EXPECT_EQ(error("unlock", {{"path", path("v")}, {"password", "password1"}}),
            "Failed to unlock vault: incorrect master password or header tampered");
  ok("unlock", {{"path", path("v")}, {"password", "new-password"}});
}

}  // namespace
}  // namespace vault_desktop::commands
