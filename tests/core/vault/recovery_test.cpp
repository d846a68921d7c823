// Opening with the recovery key under a new master password.
#include <gtest/gtest.h>

#include <functional>

#include "core/rekey/rekey.hpp"
#include "core/rekey/sealed_vault.hpp"
#include "core/sync/engine.hpp"

namespace vault_core::rekey_test {
namespace {

using platform::Key32;

// Gives each test a vault of its own on disk, made under kPassword, with its recovery key at hand.
class Recovery : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir_ / "v"; }
  // Declared first because members initialise in this order, and the initialiser of recovery_ uses
  // both path(), hence dir_, and params_.
  testing::TempDir dir_{"qb-recovery"};
  // Non-default costs: a reset must keep them.
  const crypto::KdfParams params_{16, 2, 1};
  // Creates the vault as a side effect and keeps only its key; `c` is destroyed when the lambda
  // ends, so tests open the vault from disk.
  Key32 recovery_ = [&] {
    CreatedVault c = must(Vault::create(path(), bytes_of(kPassword), params_));
    fill(c.vault, 2);
    return c.recovery_key;
  }();
};

TEST_F(Recovery, TheNewPasswordReplacesTheOldAndTheRecoveryKeyStillOpens) {
  const VaultHeader before = must(VaultHeader::read_from_file(path() / "vault.header"));
  std::vector<VaultHeader> after;
  // Resets twice to the same password, so that a changed salt or wrap in the second header cannot
  // come from a different password.
  for (int i = 0; i < 2; ++i) {
    Vault v = must(Vault::recover_access_with_recovery_key(path(), recovery_, bytes_of("brand new password")));
    EXPECT_EQ(must(v.read_entry_content(must(v.list_entries()).at(0))).has_value(), true);
    after.push_back(must(VaultHeader::read_from_file(path() / "vault.header")));
  }
  const auto old = Vault::open(path(), bytes_of(kPassword));
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(old.error().message(), "incorrect master password or header tampered");
  EXPECT_TRUE(Vault::open(path(), bytes_of("brand new password")).ok());
  EXPECT_TRUE(Vault::open_with_recovery_key(path(), recovery_).ok());

  // Each reset draws a fresh salt and wrap; nothing else of the header moves.
  const VaultHeader* prev = &before;
  // Salt and wrap are compared with the header just before, so the second reset must differ from
  // the first as well; the kept fields are compared with the original.
  for (const VaultHeader& h : after) {
    EXPECT_NE(h.salt, prev->salt);
    EXPECT_NE(h.encrypted_vault_key, prev->encrypted_vault_key);
    EXPECT_EQ(h.kdf_params, before.kdf_params);
    EXPECT_EQ(h.recovery_wrapped_vk, before.recovery_wrapped_vk);
    EXPECT_EQ(h.rekey_epoch, before.rekey_epoch);
    prev = &h;
  }
}

TEST_F(Recovery, TheRecoveryKeyIsCheckedBeforeThePasswordLength) {
  // "abc" is too short as well, so getting RecoveryKeyMismatch shows which check comes first.
  const auto wrong = Vault::recover_access_with_recovery_key(path(), crypto::keys::generate_random_key(),
                                                             bytes_of("abc"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().kind(), ErrorKind::RecoveryKeyMismatch);

  // The limit counts bytes, not characters: the second password is four two-byte characters, 8
  // bytes, and passes, while seven ASCII characters fail.
  const struct {
    std::string password;
    bool accepted;
  } cases[] = {{"12345678", true}, {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", true}, {"1234567", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    const auto r = Vault::recover_access_with_recovery_key(path(), recovery_, bytes_of(c.password));
    EXPECT_EQ(r.ok(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(r.error(), VaultError::password_too_short(8));
    }
  }
  // The two refusals ran after this password was set, so its opening the vault shows that they did
  // not replace it.
  EXPECT_TRUE(Vault::open(path(), bytes_of("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9")).ok());
}

TEST_F(Recovery, APendingRemoteRotationIsCompletedUnderTheNewPassword) {
  // Device A rotates; this device (B) has recorded A's announcement.
  const Key32 old_key = [&] { return must(Vault::open(path(), bytes_of(kPassword))).vault_key(); }();
  const std::filesystem::path a_dir = dir_ / "a";
  make_device_b(path(), a_dir, "a's password", old_key);
  Key32 new_key;
  crdt::Operation announce;
  {
    Vault a = must(Vault::open(a_dir, bytes_of("a's password")));
    // Rotating to recovery_ keeps one recovery key across the rotation, so the same key can open B
    // before and after it follows A.
    must(a.rotate_vault_key(bytes_of("a's password"), recovery_));
    new_key = a.vault_key();
    announce = ops_of_kind(a, crdt::OpType::RekeyComplete).at(0);
  }
  {
    // Only records the rotation; the scope closes B so that the recovery below is the opening that
    // completes it.
    Vault b = must(Vault::open(path(), bytes_of(kPassword)));
    EXPECT_EQ(must(sync::apply_rekey_complete(b.db(), b.vault_key(), announce)), sync::ApplyResult::applied());
  }
  Vault b = must(Vault::recover_access_with_recovery_key(path(), recovery_, bytes_of("brand new password")));
  EXPECT_TRUE(b.vault_key() == new_key);
  EXPECT_EQ(b.header().rekey_epoch, 1u);
  // Reads the stored values with the new key, since the header and vault key alone would not show
  // that the rows followed.
  for (const auto& [where, value] : open_all(b.db(), new_key)) {
    SCOPED_TRACE(where);
    if (where != "agents/" + kAgentJunk) {
      EXPECT_NE(value[0], '!');
    }
  }
  EXPECT_TRUE(must(Vault::open(path(), bytes_of("brand new password"))).vault_key() == new_key);
  EXPECT_TRUE(Vault::open_with_recovery_key(path(), recovery_).ok());
}

// The header's costs come from the file: every path that derives under them bounds them first, as
// the plain unlock does, and refuses before it changes anything. A time cost of 17 is over the
// file limit of 16 yet cheap, so a missing bound shows as the path going on.
TEST_F(Recovery, HeaderCostsOverTheFileLimitsAreRefusedOnEveryPathThatDerivesUnderThem) {
  const std::filesystem::path header_path = path() / "vault.header";
  // Only t_cost is over: 17 exceeds 16, while 16 times 17 is 272, far below the product limit of
  // 4194304.
  const std::string refused =
      "encryption failed: argon2 params: vault header asks for m_cost 16, t_cost 17, p_cost 1; this program "
      "accepts at most m_cost 1048576 (KiB), t_cost 16, p_cost 8 and m_cost times t_cost 4194304";
  const struct {
    const char* path;
    bool rotating;
    // Deferred, so that each path runs once its crafted header is on disk.
    std::function<Result<Vault>()> run;
  } cases[] = {
      {"opening a vault whose rotation is unfinished", true, [&] { return Vault::open(path(), bytes_of(kPassword)); }},
      {"recovering access with the recovery key", false,
       [&] { return Vault::recover_access_with_recovery_key(path(), recovery_, bytes_of("brand new password")); }},
  };
  const VaultHeader good = must(VaultHeader::read_from_file(header_path));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    VaultHeader crafted = good;
    crafted.kdf_params = {16, 17, 1};
    crafted.rekey_in_progress = c.rotating;
    must(crafted.write_to_file(header_path));
    const Result<Vault> r = c.run();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), refused);
    // Comparing the whole header shows that the refused path did not rewrite it, rotation flag
    // included.
    EXPECT_EQ(must(VaultHeader::read_from_file(header_path)), crafted);
  }
  // With the original header back, the old password must still open the vault, so the refused
  // recovery did not replace it.
  must(good.write_to_file(header_path));
  EXPECT_TRUE(Vault::open(path(), bytes_of(kPassword)).ok());
}

}  // namespace
}  // namespace vault_core::rekey_test
