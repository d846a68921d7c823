// The recovery key a rotation draws stays in the vault until the user confirms it, so a restore or
// a rotation killed at any point leaves either no vault or one that opens with the password and
// has a recovery key the user is shown; and what killed restores leave beside the target goes.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>

#include "core/backup/backup.hpp"
#include "core/rekey/rekey.hpp"
#include "core/rekey/sealed_vault.hpp"
#include "core/vault/meta.hpp"
#include "core/vault/staging.hpp"
#include "support/run_killed.hpp"

namespace vault_core::rekey_test {
namespace {

using platform::Key32;
namespace fsys = std::filesystem;

constexpr std::string_view kPassphrase = "backup passphrase";
constexpr std::string_view kNewPassword = "restored password";

// QB_RECOVERY_KILL_ROUNDS kills of each kind (100 under the long label), else a few.
int kill_rounds() {
  const char* v = std::getenv("QB_RECOVERY_KILL_ROUNDS");
  return v != nullptr ? std::atoi(v) : 6;
}

// Sets the times of `dir` and everything directly in it `seconds` into the past: what a minute
// of waiting would do to a killed process's leftovers.
void age(const fsys::path& dir, int seconds) {
  const ::time_t then = ::time(nullptr) - seconds;
  const struct timespec times[2] = {{then, 0}, {then, 0}};
  std::error_code ec;
  for (const auto& e : fsys::directory_iterator(dir, ec))
    ::utimensat(AT_FDCWD, e.path().c_str(), times, AT_SYMLINK_NOFOLLOW);
  ::utimensat(AT_FDCWD, dir.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// The names in `parent` that begin with `prefix`.
std::vector<fsys::path> leftovers(const fsys::path& parent, const std::string& prefix) {
  std::vector<fsys::path> out;
  std::error_code ec;
  for (const auto& e : fsys::directory_iterator(parent, ec))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  return out;
}

void age_all(const fsys::path& parent, const std::string& prefix) {
  for (const fsys::path& p : leftovers(parent, prefix)) age(p, 120);
}

bool present(const fsys::path& p) { return fsys::exists(fsys::symlink_status(p)); }

// The vault opens with the password, and the key the next unlock shows opens it by recovery.
void expect_shown_key_opens(const fsys::path& dir, std::string_view password,
                            const std::optional<Key32>& earlier = std::nullopt) {
  Vault v = must(Vault::open(dir, bytes_of(password)));
  EXPECT_FALSE(v.header().rekey_in_progress);
  const std::optional<Key32> shown = must(v.unconfirmed_recovery_key());
  ASSERT_TRUE(shown.has_value() || earlier.has_value()) << "no recovery key the user was shown";
  const Key32 key = v.vault_key();
  Result<Vault> by_recovery = Vault::open_with_recovery_key(dir, shown ? *shown : *earlier);
  ASSERT_TRUE(by_recovery.ok()) << by_recovery.error().message();
  EXPECT_TRUE(by_recovery->vault_key() == key);
}

class KeptRecoveryKey : public ::testing::Test {
 protected:
  void SetUp() override {
    CreatedVault c = must(Vault::create(vault_dir(), bytes_of(kPassword), kSmall));
    fill(c.vault, 3);
    created_key_ = c.recovery_key;
    backup_ = must(c.vault.create_backup_with_kdf(bytes_of(kPassphrase), c.recovery_key, kSmall));
  }
  fsys::path vault_dir() const { return dir_ / "v"; }
  Result<RestoredVault> restore(const fsys::path& target, bool by_recovery = false) const {
    if (by_recovery)
      return Vault::restore_from_backup_with_recovery_key(target, bytes_of(kNewPassword), backup_, created_key_, true,
                                                          kSmall);
    return Vault::restore_from_backup_with_passphrase(target, bytes_of(kNewPassword), backup_, bytes_of(kPassphrase),
                                                      true, kSmall);
  }

  testing::TempDir dir_{"qb-kept-rk"};
  Key32 created_key_;
  std::vector<std::uint8_t> backup_;
};

TEST_F(KeptRecoveryKey, ARotationsFreshKeyIsKeptUntilConfirmed) {
  Key32 fresh;
  {
    Vault v = must(Vault::open(vault_dir(), bytes_of(kPassword)));
    EXPECT_FALSE(must(v.unconfirmed_recovery_key()).has_value());
    fresh = *must(v.rotate_vault_key(bytes_of(kPassword), std::nullopt));
    EXPECT_TRUE(*must(v.unconfirmed_recovery_key()) == fresh);
  }
  {
    // Across a closing and an opening, under the new database key.
    Vault v = must(Vault::open(vault_dir(), bytes_of(kPassword)));
    EXPECT_TRUE(*must(v.unconfirmed_recovery_key()) == fresh);
    must_ok(v.confirm_recovery_key());
    EXPECT_FALSE(must(v.unconfirmed_recovery_key()).has_value());
  }
  Vault v = must(Vault::open(vault_dir(), bytes_of(kPassword)));
  EXPECT_FALSE(must(v.unconfirmed_recovery_key()).has_value());
  EXPECT_TRUE(Vault::open_with_recovery_key(vault_dir(), fresh).ok());
  // A rotation to a key the caller gave keeps nothing: the caller has it.
  must(v.rotate_vault_key(bytes_of(kPassword), created_key_));
  EXPECT_FALSE(must(v.unconfirmed_recovery_key()).has_value());
}

TEST_F(KeptRecoveryKey, AKeptKeyThatOpensNothingIsDroppedNotShown) {
  Vault v = must(Vault::open(vault_dir(), bytes_of(kPassword)));
  // What a rotation killed after keeping its key and before recording itself leaves.
  const Key32 never_used = crypto::keys::generate_random_key();
  exec_bound(v.db(), "INSERT INTO vault_meta (key, value) VALUES ('unconfirmed_recovery_key', ?1)",
             {Bytes(never_used.bytes().begin(), never_used.bytes().end())});
  EXPECT_FALSE(must(v.unconfirmed_recovery_key()).has_value());
  EXPECT_EQ(count(v, "SELECT COUNT(*) FROM vault_meta WHERE key = 'unconfirmed_recovery_key'"), 0);
  exec_bound(v.db(), "INSERT INTO vault_meta (key, value) VALUES ('unconfirmed_recovery_key', ?1)", {Bytes(7, 1)});
  EXPECT_FALSE(must(v.unconfirmed_recovery_key()).has_value());
}

TEST_F(KeptRecoveryKey, ARestoreByPassphraseKeepsTheKeyItReturns) {
  const fsys::path target = dir_ / "restored";
  Key32 returned;
  {
    RestoredVault r = must(restore(target));
    ASSERT_TRUE(r.recovery_key.has_value());
    returned = *r.recovery_key;
  }
  Vault v = must(Vault::open(target, bytes_of(kNewPassword)));
  EXPECT_TRUE(*must(v.unconfirmed_recovery_key()) == returned);
  RestoredVault by_key = must(restore(dir_ / "by-key", true));
  EXPECT_FALSE(must(by_key.vault.unconfirmed_recovery_key()).has_value());
}

// A restore into a folder that holds other files links the vault's files in one by one. One
// killed between vault.db and vault.header left a vault.db that refused every retry.
TEST_F(KeptRecoveryKey, AHalfMovedRestoreIsTakenBackOnceStale) {
  const fsys::path target = dir_ / "busy";
  fsys::create_directories(target);
  std::ofstream(target / "notes.txt") << "mine";
  {
    RestoredVault built = must(restore(dir_ / "built"));
    (void)built;
  }
  // The staging directory as the killed restore left it, and the one name it had linked in.
  const fsys::path staging = dir_ / ".busy.restore-Ab12Cd";
  fsys::create_directory(staging);
  for (const char* name : {"vault.db", "device.key", "device.exchange.key", "vault.header"})
    fsys::copy_file(dir_ / "built" / name, staging / name);
  ASSERT_EQ(::link((staging / "vault.db").c_str(), (target / "vault.db").c_str()), 0);
  // A file of the same name form is no staging directory.
  std::ofstream(dir_ / ".busy.restore-keep00") << "mine too";

  EXPECT_EQ(restore(target).error().message(), "invalid header: restore target already contains an existing vault");
  EXPECT_TRUE(present(staging)) << "a young staging directory may have a live writer";
  age(staging, 120);
  RestoredVault r = must(restore(target));
  EXPECT_FALSE(present(staging));
  EXPECT_TRUE(present(dir_ / ".busy.restore-keep00"));
  EXPECT_TRUE(present(target / "notes.txt"));
  EXPECT_TRUE(*must(r.vault.unconfirmed_recovery_key()) == *r.recovery_key);
}

// A restore killed after its move finished but before its staging directory went: the vault is
// in use by then, its header rewritten, its database the staging directory's still.
TEST_F(KeptRecoveryKey, AFinishedMoveIsNeverTakenBack) {
  const fsys::path target = dir_ / "busy";
  fsys::create_directories(target);
  std::ofstream(target / "notes.txt") << "mine";
  must(restore(target));
  const fsys::path staging = dir_ / ".busy.restore-Zz9Yy8";
  fsys::create_directory(staging);
  for (const char* name : {"vault.db", "device.key", "device.exchange.key", "vault.header"})
    ASSERT_EQ(::link((target / name).c_str(), (staging / name).c_str()), 0) << name;
  {
    Vault v = must(Vault::open(target, bytes_of(kNewPassword)));
    must_ok(v.change_password(bytes_of(kNewPassword), bytes_of("changed password")));
  }
  age(staging, 120);
  Vault v = must(Vault::open(target, bytes_of("changed password")));
  EXPECT_FALSE(present(staging));
  EXPECT_EQ(must(v.list_entries()).size(), 3u);
}

TEST_F(KeptRecoveryKey, ALiveBuildersStagingDirectoryStaysHoweverOld) {
  const fsys::path target = dir_ / "t";
  std::optional<StagingDir> live;
  live.emplace(must(StagingDir::create(target, kRestoreStagingKind)));
  std::ofstream(live->path() / "vault.db") << "x";
  age(live->path(), 3600);
  EXPECT_EQ(remove_stale_staging(target, kRestoreStagingKind), 0u);
  EXPECT_TRUE(present(live->path()));
  // Killed: the lock went with the process.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    StagingDir d = must(StagingDir::create(target, kJoinStagingKind));
    ::raise(SIGKILL);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(leftovers(dir_.path(), ".t.join-").size(), 1u);
  EXPECT_EQ(remove_stale_staging(target, kJoinStagingKind), 0u) << "young";
  age_all(dir_.path(), ".t.join-");
  EXPECT_EQ(remove_stale_staging(target, kJoinStagingKind), 1u);
  EXPECT_TRUE(leftovers(dir_.path(), ".t.join-").empty());
  const fsys::path held = live->path();
  live.reset();
  EXPECT_FALSE(present(held));
}

class RecoveryKeyKill : public KeptRecoveryKey {};

// Restores killed at random moments, into a new folder and into one holding other files: each
// target then holds no vault file and a retry works, or a vault whose shown key opens it; and
// once stale, nothing of the killed restores stays beside it after the next restore or opening.
TEST_F(RecoveryKeyKill, AKilledRestoreLeavesNoVaultOrOneWithItsKeyShown) {
  const auto one = testing::measure_killable([&] { must(restore(dir_ / "timing")); }).second;
  std::mt19937 rng(42);
  const int rounds = kill_rounds();
  int whole = 0;
  for (int i = 0; i < rounds; ++i) {
    const bool busy = i % 2 == 1;
    SCOPED_TRACE("round " + std::to_string(i) + (busy ? ", folder with other files" : ", new folder"));
    const fsys::path parent = dir_ / ("p" + std::to_string(i));
    const fsys::path target = parent / "v";
    fsys::create_directories(parent);
    if (busy) {
      fsys::create_directories(target);
      std::ofstream(target / "notes.txt") << "mine";
    }
    testing::run_killed([&] { (void)restore(target); }, 0, one + std::chrono::microseconds(1000), rng);
    age_all(parent, ".v.restore-");
    if (present(target / "vault.header")) {
      ++whole;
      expect_shown_key_opens(target, kNewPassword);
    } else {
      RestoredVault retry = must(restore(target));
      EXPECT_TRUE(*must(retry.vault.unconfirmed_recovery_key()) == *retry.recovery_key);
    }
    EXPECT_TRUE(leftovers(parent, ".v.restore-").empty());
    if (busy) {
      EXPECT_TRUE(present(target / "notes.txt"));
    }
    if (HasFailure()) break;
  }
  std::printf("%d restores killed within %lld us: %d left a whole vault, %d none\n", rounds,
              static_cast<long long>(one.count()), whole, rounds - whole);
  if (rounds >= 20) {
    EXPECT_GT(whole, 0);
    EXPECT_LT(whole, rounds);
  }
}

// Rotations without a recovery key, killed at each point where they change the disk and then at
// random moments: the next opening by password finishes them, and the key then shown (the kept
// one, or the one shown at creation when the rotation never began) opens the vault.
TEST_F(RecoveryKeyKill, AKilledRotationLeavesAKeyTheUserIsShown) {
  const fsys::path tmpl = dir_ / "template";
  fsys::copy(vault_dir(), tmpl, fsys::copy_options::recursive);
  const fsys::path work = dir_ / "work";
  const auto rotate = [&] {
    Result<Vault> v = Vault::open(work, bytes_of(kPassword));
    if (v.ok()) (void)v->rotate_vault_key(bytes_of(kPassword), std::nullopt);
  };
  fsys::copy(tmpl, work, fsys::copy_options::recursive);
  const auto [boundaries, took] = testing::measure_killable(rotate);
  ASSERT_GT(boundaries, 5);

  std::mt19937 rng(7);
  const int rounds = std::max(kill_rounds(), boundaries);
  int recorded = 0;
  for (int i = 0; i < rounds; ++i) {
    const int kill_at = i < boundaries ? i + 1 : 0;
    SCOPED_TRACE("round " + std::to_string(i) + ", boundary " + std::to_string(kill_at));
    fsys::remove_all(work);
    fsys::copy(tmpl, work, fsys::copy_options::recursive);
    testing::run_killed(rotate, kill_at, took + std::chrono::microseconds(1000), rng);
    const VaultHeader header = must(VaultHeader::read_from_file(work / "vault.header"));
    const bool rotated = header.rekey_in_progress || header.rekey_epoch > 0;
    recorded += rotated;
    // Once the rotation is on disk only the kept key can open the vault by recovery.
    expect_shown_key_opens(work, kPassword, rotated ? std::nullopt : std::optional<Key32>(created_key_));
    if (HasFailure()) break;
  }
  std::printf("%d rotations killed (%d at each boundary, the rest within %lld us): %d had begun\n", rounds,
              boundaries, static_cast<long long>(took.count()), recorded);
  EXPECT_GT(recorded, boundaries / 2);
}

}  // namespace
}  // namespace vault_core::rekey_test
