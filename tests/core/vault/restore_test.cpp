// Restoring a backup into a new vault: what it holds, what is refused, and killed restores.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "core/backup/backup.hpp"
#include "core/rekey/sealed_vault.hpp"

namespace vault_core::rekey_test {
namespace {

using platform::Key32;
namespace fsys = std::filesystem;

// The passphrase opens the backup file, while the password protects the vault made from it. Both
// differ from the source vault's kPassword, so mixing them up makes a test fail.
constexpr std::string_view kPassphrase = "backup passphrase";
constexpr std::string_view kNewPassword = "restored password";

// A directory that cannot be read sets ec and yields an empty list instead of throwing at the
// start. The names are sorted because directory order is unspecified and callers compare whole
// lists.
std::vector<std::string> listing(const fsys::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fsys::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// One source vault and its backup, shared by every test of this file.
class Restore : public ::testing::Test {
 protected:
  // Runs once for the suite. The order matters: the deletion comes before the second listing, so
  // live_ excludes the deleted entry, and the backup comes last, so it holds the tombstone. The
  // source vault closes on return, and the tests work from the saved bytes.
  static void SetUpTestSuite() {
    source_dir_ = new testing::TempDir("qb-restore-src");
    CreatedVault c = must(Vault::create(*source_dir_ / "v", bytes_of(kPassword), kSmall));
    fill(c.vault, 3);
    *tombstone_ = must(c.vault.list_entries()).at(0);
    must_ok(c.vault.delete_entry(*tombstone_));
    *live_ = must(c.vault.list_entries());
    // contents_ runs parallel to live_: the content at index i belongs to the id at index i.
    for (const codec::Uuid& id : *live_) contents_->push_back(*must(c.vault.read_entry_content(id)));
    *recovery_ = c.recovery_key;
    *source_vault_id_ = c.vault.header().vault_id;
    *file_ = must(c.vault.create_backup_with_kdf(bytes_of(kPassphrase), c.recovery_key, kSmall));
  }
  static void TearDownTestSuite() {
    delete source_dir_;
    source_dir_ = nullptr;
  }

  // by_recovery chooses which secret opens the backup, and rotate whether the new vault moves to a
  // fresh key. The password is always the new vault's own.
  static Result<RestoredVault> restore(const fsys::path& dir, bool by_recovery, bool rotate,
                                       std::string_view password = kNewPassword) {
    if (by_recovery)
      return Vault::restore_from_backup_with_recovery_key(dir, bytes_of(password), *file_, *recovery_, rotate, kSmall);
    return Vault::restore_from_backup_with_passphrase(dir, bytes_of(password), *file_, bytes_of(kPassphrase), rotate,
                                                      kSmall);
  }

  testing::TempDir dir_{"qb-restore"};

  static inline testing::TempDir* source_dir_ = nullptr;
  // Allocated before the suite setup runs, so the setup can assign through these pointers. Only
  // source_dir_ starts as null.
  static inline std::vector<std::uint8_t>* file_ = new std::vector<std::uint8_t>;
  static inline Key32* recovery_ = new Key32;
  static inline codec::Uuid* source_vault_id_ = new codec::Uuid;
  static inline codec::Uuid* tombstone_ = new codec::Uuid;
  static inline std::vector<codec::Uuid>* live_ = new std::vector<codec::Uuid>;
  static inline std::vector<EntryContent>* contents_ = new std::vector<EntryContent>;
};

TEST_F(Restore, ANewVaultWithTheBackupsRowsAndOneDevice) {
  const struct {
    bool by_recovery, rotate;
  } cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.by_recovery ? "recovery key" : "passphrase") + (c.rotate ? ", rotated" : ""));
    // std::to_string turns each bool into 0 or 1, so the four cases use the separate directories
    // t00, t01, t10 and t11.
    const fsys::path target = dir_ / ("t" + std::to_string(c.by_recovery) + std::to_string(c.rotate));
    RestoredVault r = must(restore(target, c.by_recovery, c.rotate));
    Vault& v = r.vault;
    EXPECT_NE(v.header().vault_id, *source_vault_id_);
    EXPECT_EQ(v.header_path().parent_path(), fsys::absolute(target));

    // The order of the list must match too, since the loop below pairs ids and contents by index.
    EXPECT_EQ(must(v.list_entries()), *live_);
    for (std::size_t i = 0; i < live_->size(); ++i) EXPECT_EQ(*must(v.read_entry_content((*live_)[i])), (*contents_)[i]);
    // A deleted entry survives the restore as a tombstone row, although list_entries no longer
    // reports it.
    EXPECT_EQ(count(v, "SELECT COUNT(*) FROM entries WHERE deleted = 1 AND deleted_at IS NOT NULL AND id = '" +
                           tombstone_->to_string() + "'"),
              1);
    EXPECT_EQ(count(v, "SELECT COUNT(*) FROM agents"), 3);
    // The agents come across, but none keeps its access: all three rows must be revoked.
    EXPECT_EQ(count(v, "SELECT COUNT(*) FROM agents WHERE status <> 'revoked'"), 0);
    EXPECT_EQ(count(v, "SELECT COUNT(*) FROM policies"), 1);
    // One row for this vault's own device and one row in total mean that the source's device was
    // not carried over.
    EXPECT_EQ(count(v, "SELECT COUNT(*) FROM devices WHERE device_id = '" + v.device_id().to_string() + "'"), 1);
    EXPECT_EQ(count(v, "SELECT COUNT(*) FROM devices"), 1);
    EXPECT_EQ(count(v, "SELECT COUNT(*) FROM checkpoints"), 1);
    // The source's history is not carried over. The log starts again with the device authorization
    // at sequence 1, and a rotation adds its announcement at sequence 2.
    EXPECT_EQ(count(v, "SELECT COUNT(*) FROM op_log"), c.rotate ? 2 : 1);
    const auto auth = ops_of_kind(v, crdt::OpType::DeviceAuth);
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_EQ(auth[0].seq, 1u);
    EXPECT_FALSE(auth[0].entry_id.has_value());
    const auto rekeyed = ops_of_kind(v, crdt::OpType::RekeyComplete);
    ASSERT_EQ(rekeyed.size(), c.rotate ? 1u : 0u);
    if (c.rotate) {
      EXPECT_EQ(rekeyed[0].seq, 2u);
    }

    // A fresh recovery key only when rotated without one.
    EXPECT_EQ(r.recovery_key.has_value(), c.rotate && !c.by_recovery);
    // The key that is expected to matter: a returned one if there is one, else the source's.
    // Without a rotation even the source's key is refused, including in the case where it opened
    // the backup itself.
    const Key32 rk = r.recovery_key ? *r.recovery_key : *recovery_;
    const auto by_rk = Vault::open_with_recovery_key(target, rk);
    if (c.rotate) {
      EXPECT_TRUE(by_rk.ok());
    } else {
      EXPECT_EQ(by_rk.error().kind(), ErrorKind::RecoveryKeyMismatch);
    }
    EXPECT_TRUE(Vault::open(target, bytes_of(kNewPassword)).ok());
    EXPECT_EQ(listing(target), (std::vector<std::string>{"device.exchange.key", "device.key", "vault.db",
                                                         "vault.header"}));
    // Nothing of the build is left beside the target.
    for (const std::string& name : listing(dir_.path())) EXPECT_EQ(name.find(".restore-"), std::string::npos) << name;
  }
}

TEST_F(Restore, TwoRestoresOfOneBackupAreTwoVaults) {
  RestoredVault a = must(restore(dir_ / "a", false, false));
  RestoredVault b = must(restore(dir_ / "b", false, false));
  EXPECT_NE(a.vault.header().vault_id, b.vault.header().vault_id);
  EXPECT_NE(a.vault.device_id(), b.vault.device_id());
}

TEST_F(Restore, RefusalsWriteNothing) {
  // A short password: the directory is not even created.
  EXPECT_EQ(restore(dir_ / "short", false, true, "1234567").error(), VaultError::password_too_short(8));
  EXPECT_FALSE(fsys::exists(dir_ / "short"));

  const fsys::path with_db = dir_ / "with-db";
  fsys::create_directories(with_db);
  // The content is not a database, so the refusal rests on the file being there and not on whether
  // it can be opened. The temporary stream closes at the end of the statement.
  std::ofstream(with_db / "vault.db") << "x";
  const fsys::path with_link = dir_ / "with-link";
  fsys::create_directories(with_link);
  // A link to nothing: a check that follows links would report that no file exists. The test also
  // makes sure that nothing was written through the link to its destination.
  fsys::create_symlink(dir_ / "nowhere", with_link / "vault.header");
  for (const fsys::path& target : {with_db, with_link}) {
    SCOPED_TRACE(target.filename().string());
    const auto before = listing(target);
    const auto r = restore(target, false, true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "invalid header: restore target already contains an existing vault");
    EXPECT_EQ(listing(target), before);
    EXPECT_FALSE(fsys::exists(dir_ / "nowhere"));
  }

  // A wrong passphrase is reported before the directory is looked at.
  const auto wrong =
      Vault::restore_from_backup_with_passphrase(with_db, bytes_of(kNewPassword), *file_, bytes_of("wrong"), true, kSmall);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "incorrect master password or header tampered");
  for (const std::string& name : listing(dir_.path())) EXPECT_EQ(name.find(".restore-"), std::string::npos) << name;
}

TEST_F(Restore, OtherFilesInTheTargetStay) {
  const fsys::path target = dir_ / "busy";
  fsys::create_directories(target);
  std::ofstream(target / "notes.txt") << "mine";
  // The target may already exist and hold unrelated files.
  RestoredVault r = must(restore(target, true, true));
  EXPECT_EQ(listing(target), (std::vector<std::string>{"device.exchange.key", "device.key", "notes.txt", "vault.db",
                                                       "vault.header"}));
  EXPECT_TRUE(Vault::open(target, bytes_of(kNewPassword)).ok());
}

// A restore killed at any moment leaves either no vault file at the target or the whole vault;
// a retry then succeeds.
TEST_F(Restore, AKilledRestoreLeavesNoPartialVault) {
  const auto t0 = std::chrono::steady_clock::now();
  must(restore(dir_ / "timing", false, true));
  const auto one = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  std::mt19937 rng(16);
  // One full restore was timed to set the range. The extra 2000 microseconds let some kills fall
  // after the child has finished, and the fixed seed repeats the generator's sequence.
  std::uniform_int_distribution<long> delay(0, one.count() + 2000);
  int complete = 0;
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    const fsys::path target = dir_ / ("k" + std::to_string(i));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must leave through _exit. Returning would run the destructors of the copied
    // fixture and continue the test program in a second process.
    if (child == 0) {
      const bool ok = restore(target, false, true).ok();
      ::_exit(ok ? 0 : 1);
    }
    // If the child has already exited, it stays a zombie until waitpid, so its process id cannot
    // be reused and the signal reaches nobody else.
    std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Links are not followed, so even a dangling one counts as present. With a header the vault
    // must open, and without one none of the other three files may exist, so a half-placed set
    // fails either way.
    const bool header = fsys::exists(fsys::symlink_status(target / "vault.header"));
    if (header) {
      ++complete;
      EXPECT_TRUE(Vault::open(target, bytes_of(kNewPassword)).ok());
      continue;
    }
    for (const char* name : {"vault.db", "device.key", "device.exchange.key"})
      EXPECT_FALSE(fsys::exists(fsys::symlink_status(target / name))) << name;
    // The same target is used again, so whatever the killed run left behind must not block a new
    // one.
    RestoredVault retry = must(restore(target, false, true));
    EXPECT_TRUE(retry.recovery_key.has_value());
  }
  // At least one kill has to land before the header appears, otherwise the loop never exercised an
  // interrupted restore.
  EXPECT_LT(complete, 50);
}

}  // namespace
}  // namespace vault_core::rekey_test
