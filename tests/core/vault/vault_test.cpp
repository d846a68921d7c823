/*
 * Exercises a vault as a folder of files: creating it, opening it with a password, vault key or
 * recovery key, changing its password and writing operations through write_under_ops. The fixture
 * creates one finished vault per test and keeps its keys and device id; tests then reopen it, or
 * damage or move its files, and compare with those values. Interrupted and concurrent creation are
 * provoked with forked children and threads. Vault time comes from a ManualClock, while file ages
 * and kill delays use real time.
 */
#include "core/vault/op_writer.hpp"
#include "core/vault/vault.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/agent/audit_query.hpp"
#include "core/crypto/cipher.hpp"
#include "core/fs.hpp"
#include "core/store/migrations.hpp"
#include "core/store/store_fixture.hpp"
#include "core/codec/text.hpp"
#include "support/temp_dir.hpp"

namespace vault_core {
namespace {

namespace fsys = std::filesystem;
using crdt::HLC;
using crdt::OpType;
using platform::Key32;
using store::test::file_bytes;
using store::test::must;
using store::test::must_ok;
using store::test::query_i64;
using vault_core::testing::TempDir;

// Vaults are handed about by value in Result and CreatedVault, which takes a move. A copy would
// mean two objects, each with its own cursor and clock, for one open database.
static_assert(!std::is_copy_constructible_v<Vault> && std::is_nothrow_move_constructible_v<Vault>);

// Cheap Argon2 costs; the cost itself is never what these tests are about.
constexpr crypto::KdfParams kSmall{8, 1, 1};
// Starting time in Unix milliseconds; the tests add to it or subtract from it, so expected stamps
// are exact numbers.
constexpr std::uint64_t kT0 = 1'700'000'000'000ULL;

// Returns a view of the caller's bytes, not a copy, so the text must outlive the use. Literals and
// the strings kept by the tests do.
std::span<const std::uint8_t> pw(std::string_view s) { return codec::bytes_of(s); }

// The mask drops the file type but keeps the special bits along with the permissions, so a
// directory compares equal to plain 0700. If stat fails, the test is marked failed and the zeroed
// struct gives 0.
mode_t mode_of(const fsys::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Names directly inside dir, without descending. As a set they compare regardless of directory
// order, and an unexpected extra file fails the comparison just as a missing one does.
std::set<std::string> names_in(const fsys::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fsys::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class VaultTest : public ::testing::Test {
 protected:
  // A complete vault in dir_/v, created with the password "correct horse" and then closed.
  void SetUp() override {
    // The vault closes when `created` goes out of scope at the end of SetUp, so what later tests
    // compare with is copied out first.
    auto created = must(Vault::create(vdir_, pw(kPassword), kSmall, clock_));
    recovery_ = created.recovery_key;
    vault_key_ = created.vault.vault_key();
    device_ = created.vault.device_id();
    signing_public_ = created.vault.signing_key().public_key();
  }

  // Starts anew from the files on every call. As a bare statement, `open();` checks that opening
  // works and closes the vault again at once.
  Vault open() { return must(Vault::open(vdir_, pw(kPassword), clock_)); }
  std::vector<std::uint8_t> header_bytes() const { return must(fs::read_file(vdir_ / "vault.header", 1u << 20)); }

  static constexpr std::string_view kPassword = "correct horse";
  // Must stay above vdir_: members are initialised in declaration order, and vdir_ is built from
  // this path.
  TempDir dir_{"qb-vault"};
  const fsys::path vdir_ = dir_ / "v";
  ManualClock clock_{kT0};
  Key32 recovery_;
  Key32 vault_key_;
  codec::Uuid device_;
  std::array<std::uint8_t, 32> signing_public_{};
};

TEST_F(VaultTest, CreationWritesTheDeviceRowTheFirstOperationAndPrivateModes) {
  TempDir d;
  const fsys::path v = d / "new";
  ManualClock clock(kT0 + 5);
  auto created = must(Vault::create(v, pw("12345678"), kSmall, clock));  // exactly 8 bytes is enough
  // A reference into `created`, so the vault stays open during the checks on the folder below.
  Vault& vault = created.vault;
  EXPECT_EQ(vault.sequence_cursor(), 1u);
  // The first stamp is the creation time with logical part 0, and the single logged operation must
  // carry that very stamp.
  EXPECT_EQ(vault.clock(), (HLC{kT0 + 5, 0, vault.device_id()}));
  EXPECT_EQ(vault.device_id(), vault.header().device_id);
  // The fixture's vault was made separately; equal keys would mean that recovery keys are not
  // drawn anew for each vault.
  EXPECT_FALSE(recovery_ == created.recovery_key);

  EXPECT_EQ(query_i64(vault.db(), "SELECT COUNT(*) FROM op_log"), 1);
  // Selects kOpLogColumns because row_to_op reads columns by position, so the query and the reader
  // must agree on their order.
  auto s = must(vault.db().prepare("SELECT " + std::string(kOpLogColumns) + " FROM op_log"));
  ASSERT_TRUE(must(s.step()));
  const crdt::Operation op = must(row_to_op(s));
  EXPECT_EQ(op.device_id, vault.device_id());
  EXPECT_EQ(op.seq, 1u);
  EXPECT_EQ(op.op_type, OpType::DeviceAuth);
  EXPECT_EQ(op.hlc, vault.clock());
  EXPECT_FALSE(op.entry_id.has_value());
  EXPECT_FALSE(op.field_key.has_value());
  EXPECT_TRUE(op.encrypted_delta.empty());
  EXPECT_TRUE(op.verify(vault.signing_key().public_key()).ok());

  auto dev = must(vault.db().prepare(
      "SELECT device_id, revoked, signing_key, length(exchange_key), last_seen, name_enc IS NULL FROM devices"));
  ASSERT_TRUE(must(dev.step()));
  EXPECT_EQ(must(dev.column_text(0)), vault.device_id().to_string());
  EXPECT_EQ(must(dev.column_i64(1)), 0);
  const auto stored_key = must(dev.column_blob(2));
  EXPECT_TRUE(std::equal(stored_key.begin(), stored_key.end(), vault.signing_key().public_key().begin(),
                         vault.signing_key().public_key().end()));
  EXPECT_EQ(must(dev.column_i64(3)), 32);
  EXPECT_EQ(must(dev.column_i64(4)), static_cast<std::int64_t>(kT0 + 5));
  EXPECT_EQ(must(dev.column_i64(5)), 1);
  // No second row: a new vault knows only the device that made it.
  EXPECT_FALSE(must(dev.step()));

  EXPECT_EQ(mode_of(v), 0700u);
  for (const char* name : {"vault.header", "vault.db", "device.key", "device.exchange.key"})
    EXPECT_EQ(mode_of(v / name), 0600u) << name;
  // The 32 bytes of the secret plus 40 that sealing adds; a plain key file would be 32 bytes long.
  EXPECT_EQ(fsys::file_size(v / "device.key"), 72u);
  EXPECT_EQ(fsys::file_size(v / "device.exchange.key"), 72u);
  // An exact match while the vault is still open: no creation marker, temporary file or database
  // side file may be lying about.
  EXPECT_EQ(names_in(v), (std::set<std::string>{"vault.header", "vault.db", "device.key", "device.exchange.key"}));
}

TEST_F(VaultTest, CreationRefusesShortPasswordsAndExistingVaults) {
  TempDir d;
  // One byte short of the minimum. Both directory levels are missing, so the check below also
  // shows that a refusal leaves no parent directory behind.
  auto short_pw = Vault::create(d / "a" / "b", pw("1234567"), kSmall, clock_);
  ASSERT_FALSE(short_pw.ok());
  EXPECT_EQ(short_pw.error(), VaultError::password_too_short(8));
  EXPECT_FALSE(fsys::exists(d / "a"));

  // Either file alone must be enough to refuse, and its content must survive, even though these
  // three bytes are no valid header or database.
  for (const char* present : {"vault.db", "vault.header"}) {
    TempDir t;
    const std::vector<std::uint8_t> junk{1, 2, 3};
    must_ok(fs::write_file_atomic(t / present, junk));
    auto r = Vault::create(t.path(), pw(kPassword), kSmall, clock_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "invalid header: create target already contains an existing vault");
    EXPECT_EQ(names_in(t.path()), std::set<std::string>{present});
    EXPECT_EQ(must(fs::read_file(t / present, 1u << 20)), junk);
  }
}

TEST_F(VaultTest, FailedCreationRemovesWhatItWroteAndOnlyThat) {
  // A directory in the way of device.key makes the key file write fail after the header and the
  // database were written.
  TempDir t;
  fsys::create_directory(t / "device.key");
  // Content for the obstacle, so that the end of the test can tell a directory left alone from one
  // removed and made again.
  fsys::create_directory(t / "device.key" / "keep");
  auto r = Vault::create(t.path(), pw(kPassword), kSmall, clock_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_EQ(names_in(t.path()), std::set<std::string>{"device.key"});
  EXPECT_TRUE(fsys::is_directory(t / "device.key" / "keep"));

  // Directories the call made are removed too: here it fails at the key derivation.
  TempDir d;
  // A cost of 0 makes the derivation itself fail, hence the error kind Encryption and not Io.
  auto bad = Vault::create(d / "a" / "b", pw(kPassword), crypto::KdfParams{0, 1, 1}, clock_);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Encryption);
  EXPECT_FALSE(fsys::exists(d / "a"));

  // Nothing was left to block a second attempt.
  fsys::remove_all(t / "device.key");
  // Succeeds in the very folder where the first attempt failed; a leftover header or database
  // would have it refused as an existing vault.
  must(Vault::create(t.path(), pw(kPassword), kSmall, clock_));
}

TEST_F(VaultTest, EveryOpeningWorksWithItsSecretAndRefusesAWrongOne) {
  {
    // All three are open at once on the same files, so the ways of opening must not shut each
    // other out. The block closes them before the wrong secrets are tried.
    Vault a = open();
    Vault b = must(Vault::open_with_vault_key(vdir_, vault_key_, clock_));
    Vault c = must(Vault::open_with_recovery_key(vdir_, recovery_, clock_));
    for (const Vault* v : {&a, &b, &c}) {
      EXPECT_EQ(v->device_id(), device_);
      // Still 1, the number of the creation's operation: opening a vault logs nothing.
      EXPECT_EQ(v->sequence_cursor(), 1u);
      EXPECT_EQ(v->signing_key().public_key(), signing_public_);
      EXPECT_TRUE(v->vault_key() == vault_key_);
      EXPECT_EQ(v->header_path(), fsys::absolute(vdir_ / "vault.header"));
    }
  }
  Key32 wrong = vault_key_;
  // One flipped bit keeps the key's length right, so only its value can be the reason for refusal.
  // It serves as the wrong recovery key too, where it only has to differ from the real one.
  wrong[0] ^= 1;
  auto by_password = Vault::open(vdir_, pw("correct horsE"), clock_);
  auto by_key = Vault::open_with_vault_key(vdir_, wrong, clock_);
  auto by_recovery = Vault::open_with_recovery_key(vdir_, wrong, clock_);
  ASSERT_FALSE(by_password.ok());
  ASSERT_FALSE(by_key.ok());
  ASSERT_FALSE(by_recovery.ok());
  EXPECT_EQ(by_password.error(), VaultError::invalid_password());
  EXPECT_EQ(by_key.error(), VaultError::invalid_password());
  EXPECT_EQ(by_recovery.error(), VaultError::recovery_key_mismatch());
}

TEST_F(VaultTest, KeyFilesAreCheckedAtOpening) {
  // No exchange key file: fine.
  fsys::remove(vdir_ / "device.exchange.key");
  open();
  // An exchange key path that cannot be read for another reason.
  fsys::create_directory(vdir_ / "device.exchange.key");
  auto unreadable = Vault::open_with_vault_key(vdir_, vault_key_, clock_);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().kind(), ErrorKind::InvalidHeader);
  // rfind with position 0 tests for a prefix. The rest of the text is the system's reason and is
  // not pinned here.
  EXPECT_EQ(unreadable.error().text().rfind("device exchange key not found: ", 0), 0u) << unreadable.error().text();
  fsys::remove(vdir_ / "device.exchange.key");

  // Unlike the exchange key, the signing key is required: its absence is an error.
  fsys::remove(vdir_ / "device.key");
  auto missing = Vault::open_with_vault_key(vdir_, vault_key_, clock_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::InvalidHeader);
  EXPECT_EQ(missing.error().text(), "device key not found: No such file or directory (os error 2)");
}

TEST_F(VaultTest, AVaultFileThatIsAFifoIsAnsweredAtOnce) {
  // The folder is the user's pick: a FIFO in place of one of its files must not stall the opening.
  for (const char* name : {"vault.header", "device.key", "device.exchange.key"}) {
    SCOPED_TRACE(name);
    const fsys::path p = vdir_ / name;
    // A place beside the vault folder, so that the real file can be moved back and the next round
    // starts from a whole vault.
    const fsys::path kept = dir_ / "kept";
    fsys::rename(p, kept);
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here:
    // a plain blocking open would hang this test.
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    auto r = Vault::open(vdir_, pw(kPassword), clock_);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("not a regular file"), std::string::npos) << r.error().message();
    fsys::remove(p);
    fsys::rename(kept, p);
  }
  open();
}

TEST_F(VaultTest, KeyFilesRoundTripAndRefuseOtherKeysAndLengths) {
  TempDir t;
  const auto pair = crypto::keys::SigningKeyPair::generate();
  must_ok(Vault::save_device_key(t.path(), vault_key_, pair));
  EXPECT_EQ(must(Vault::load_device_key(t.path(), vault_key_)).public_key(), pair.public_key());
  // A missing exchange key file gives an empty optional, which is why a vault without one can
  // still be opened.
  EXPECT_FALSE(must(Vault::load_device_exchange_key(t.path(), vault_key_)).has_value());
  const Key32 secret = crypto::keys::generate_random_key();
  must_ok(Vault::save_device_exchange_key(t.path(), vault_key_, secret));
  EXPECT_TRUE(*must(Vault::load_device_exchange_key(t.path(), vault_key_)) == secret);

  // The two files are bound to their own labels and to the vault key.
  fsys::copy_file(t / "device.exchange.key", t / "device.key", fsys::copy_options::overwrite_existing);
  EXPECT_EQ(Vault::load_device_key(t.path(), vault_key_).error(), VaultError::invalid_password());
  EXPECT_EQ(Vault::load_device_exchange_key(t.path(), recovery_).error(), VaultError::invalid_password());

  // A sealed plaintext of another length.
  const std::vector<std::uint8_t> short_seed(31, 7);
  const auto label = codec::bytes_of(kDeviceKeyLabel);
  must_ok(fs::write_file_atomic(t / "device.key", must(crypto::cipher::encrypt(vault_key_, short_seed, label))));
  EXPECT_EQ(Vault::load_device_key(t.path(), vault_key_).error(), VaultError::invalid_key_length(32, 31));
}

TEST_F(VaultTest, OpeningRepairsModesWithoutWarnings) {
  // Sets looser modes on two files and the folder; chmod is not subject to the umask, so they take
  // effect exactly as written.
  ASSERT_EQ(::chmod((vdir_ / "vault.db").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((vdir_ / "device.key").c_str(), 0640), 0);
  ASSERT_EQ(::chmod(vdir_.c_str(), 0755), 0);
  ::testing::internal::CaptureStderr();
  open();
  // Repairing the modes is routine and must print nothing.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(mode_of(vdir_), 0700u);
  EXPECT_EQ(mode_of(vdir_ / "vault.db"), 0600u);
  EXPECT_EQ(mode_of(vdir_ / "device.key"), 0600u);
}

TEST_F(VaultTest, MissingFilesAtOpening) {
  // A path that does not exist: the directory is made (0700), then the header is missing.
  const fsys::path nowhere = dir_ / "nowhere";
  auto r = Vault::open(nowhere, pw(kPassword), clock_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_EQ(mode_of(nowhere), 0700u);

  // A header without its database is never given a new empty one.
  fsys::remove(vdir_ / "vault.db");
  const std::string expected = "invalid header: vault database missing: " + (vdir_ / "vault.db").string();
  // A lambda without a return value, because the ASSERT macros leave with a bare return and so
  // need a void function.
  const auto refused = [&](const Result<Vault>& attempt) {
    ASSERT_FALSE(attempt.ok());
    EXPECT_EQ(attempt.error().message(), expected);
  };
  refused(Vault::open(vdir_, pw(kPassword), clock_));
  refused(Vault::open_with_vault_key(vdir_, vault_key_, clock_));
  refused(Vault::open_with_recovery_key(vdir_, recovery_, clock_));
  // Three refused openings must not have put a vault.db there.
  EXPECT_EQ(names_in(vdir_), (std::set<std::string>{"vault.header", "device.key", "device.exchange.key"}));

  // An empty database is refused the same way, whatever key comes with it: SQLCipher would take
  // any key for it, and a schema written under a wrong one would lock the password out for good.
  { std::ofstream truncated(vdir_ / "vault.db", std::ios::binary | std::ios::trunc); }
  Key32 wrong = vault_key_;
  wrong[0] ^= 1;
  refused(Vault::open_with_vault_key(vdir_, wrong, clock_));
  refused(Vault::open(vdir_, pw(kPassword), clock_));
  // Still empty: neither a wrong key nor the right password may write a schema into it.
  EXPECT_EQ(fsys::file_size(vdir_ / "vault.db"), 0u);
}

TEST_F(VaultTest, AFailedHeaderWriteLeavesThePasswordInMemoryAsOnDisk) {
  Vault v = open();
  const VaultHeader before = v.header();
  // The directory moves away while the vault is open, so the header cannot be rewritten.
  const fsys::path moved = dir_ / "moved";
  // The open database file is not disturbed by the move, but the header's path no longer exists,
  // so only the header write can fail.
  fsys::rename(vdir_, moved);
  const Status failed = v.change_password(pw(kPassword), pw("a new password"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
  EXPECT_EQ(v.header(), before);
  fsys::rename(moved, vdir_);

  // Still the old password in memory: proving it works, and the next write persists only the new one.
  must_ok(v.change_password(pw(kPassword), pw("another password")));
  // After a successful change the header in memory and the one on disk must be the same again.
  EXPECT_EQ(v.header(), must(VaultHeader::read_from_file(vdir_ / "vault.header")));
  must(Vault::open(vdir_, pw("another password"), clock_));
  // The password of the failed change must not slip in with the later write.
  EXPECT_EQ(Vault::open(vdir_, pw("a new password"), clock_).error(), VaultError::invalid_password());
}

TEST_F(VaultTest, OpeningRemovesOnlyStaleTemporariesOfTheVaultsFiles) {
  // Creates a leftover and backdates it. File ages are real time, so the vault's manual clock
  // plays no part. The stream has its own block so that it is closed first; writing at close would
  // renew the modification time.
  const auto make = [&](const std::string& name, std::chrono::seconds age) {
    const fsys::path p = vdir_ / name;
    { std::ofstream(p) << "partial"; }
    const auto when = fsys::file_time_type::clock::now() - age;
    fsys::last_write_time(p, when);
  };
  // The form to be removed is a dot, the name of a vault file, ".tmp-" and 16 hex digits, and the
  // file must be old. Each file kept below misses exactly one of these conditions.
  make(".vault.header.tmp-0123456789abcdef", std::chrono::seconds(120));
  make(".device.key.tmp-fedcba9876543210", std::chrono::seconds(3600));
  make(".vault.header.tmp-00112233445566aa", std::chrono::seconds(5));    // a live writer's
  make(".vault.header.tmp-0123", std::chrono::seconds(120));              // not our name form
  make(".notes.txt.tmp-0123456789abcdef", std::chrono::seconds(120));     // not a vault file
  make("vault.header.tmp-0123456789abcdef", std::chrono::seconds(120));   // not hidden: not ours
  must(Vault::open_with_vault_key(vdir_, vault_key_, clock_));
  const std::set<std::string> names = names_in(vdir_);
  EXPECT_FALSE(names.count(".vault.header.tmp-0123456789abcdef"));
  EXPECT_FALSE(names.count(".device.key.tmp-fedcba9876543210"));
  for (const char* kept : {".vault.header.tmp-00112233445566aa", ".vault.header.tmp-0123", ".notes.txt.tmp-0123456789abcdef",
                           "vault.header.tmp-0123456789abcdef"})
    EXPECT_TRUE(names.count(kept)) << kept;
}

TEST_F(VaultTest, AnInterruptedCreationIsRecognisedAndARetryCompletesIt) {
  // A child creates a vault and is killed at a random moment; after each kill the directory
  // either opens, or says the creation was interrupted and a new create completes it, or holds
  // none of a vault's files yet.
  constexpr int kKills = 100;
  // A fixed seed repeats the same delays on each run; where the kill lands still depends on
  // scheduling.
  std::mt19937 random(20261215);
  int opened = 0, interrupted = 0, untouched = 0;
  for (int i = 0; i < kKills; ++i) {
    SCOPED_TRACE(i);
    TempDir t("qb-kill");
    const fsys::path v = t / "v";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it runs no destructors or test teardown and cannot delete
    // the temporary folder that the parent is about to inspect.
    if (child == 0) {
      auto created = Vault::create(v, pw(kPassword), kSmall, clock_);
      ::_exit(created.ok() ? 0 : 1);
    }
    // Between 0 and 79'999 microseconds, so that kills land before, during and after the creation.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 80'000));
    ::kill(child, SIGKILL);
    int status = 0;
    // Waits until the child is gone, so that the kernel has released its locks and it can write
    // nothing more.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child finished before the signal reached it; then its creation must have succeeded.
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }

    auto attempt = Vault::open(v, pw(kPassword), clock_);
    if (attempt.ok()) {
      ++opened;
      continue;
    }
    if (attempt.error().message() == "invalid header: vault creation was interrupted; create the vault again") {
      ++interrupted;
    } else {
      // A failure with any other message is accepted only if neither file exists. A header or
      // database alone would mean an interrupted creation that was not recognised.
      ASSERT_FALSE(fsys::exists(v / "vault.header") || fsys::exists(v / "vault.db")) << attempt.error().message();
      ++untouched;
    }
    // Both remaining outcomes must accept a new creation in the same folder without any cleaning
    // up first.
    must(Vault::create(v, pw(kPassword), kSmall, clock_));
    must(Vault::open(v, pw(kPassword), clock_));
  }
  // Printed for information: how the kills are spread depends on the machine, so no minimum is
  // asked of any outcome.
  std::printf("interrupted creations: %d opened, %d interrupted and completed, %d with nothing written\n", opened,
              interrupted, untouched);
  EXPECT_EQ(opened + interrupted + untouched, kKills);
}

TEST_F(VaultTest, TwoCreationsInOneNewFolderLeaveOneVault) {
  // Two threads create a vault in the same missing folder at once, each with its own password:
  // one succeeds and its vault opens with its password; the other fails without removing anything.
  constexpr int kRounds = 100;
  const std::string passwords[2] = {"first password", "second password"};
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    TempDir t("qb-twice");
    // The parent "a" is missing as well, so the threads also race to make the directories.
    const fsys::path v = t / "a" / "v";
    // One slot per thread, so no lock is needed. The optional lets each thread build its result in
    // place and lets the test close the vaults later with reset.
    std::optional<Result<CreatedVault>> results[2];
    std::atomic<int> ready{0};
    auto run = [&](int i) {
      // A starting gate: each thread announces itself and then waits for the other, so that the
      // two creations overlap as far as possible.
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      results[i].emplace(Vault::create(v, pw(passwords[i]), kSmall, clock_));
    };
    std::thread a(run, 0), b(run, 1);
    a.join();
    b.join();
    const int winners = int(results[0]->ok()) + int(results[1]->ok());
    ASSERT_EQ(winners, 1) << (results[0]->ok() ? results[1] : results[0])->error().message();
    const int won = results[0]->ok() ? 0 : 1;
    const std::string refusal = results[1 - won]->error().message();
    // Which refusal comes depends on timing: the loser meets either the running creation's lock or
    // the vault already finished.
    EXPECT_TRUE(refusal == "invalid header: vault creation is already in progress in this directory" ||
                refusal == "invalid header: create target already contains an existing vault")
        << refusal;
    // Read before the resets below, which destroy the winner's vault and close it.
    const codec::Uuid device = results[won]->value().vault.device_id();
    results[0].reset();
    results[1].reset();
    Vault opened = must(Vault::open(v, pw(passwords[won]), clock_));
    EXPECT_EQ(opened.device_id(), device);
    // The complete set and nothing else: the loser took no file away and no creation marker is
    // left.
    EXPECT_EQ(names_in(v), (std::set<std::string>{"vault.header", "vault.db", "device.key", "device.exchange.key"}));
  }
}

TEST_F(VaultTest, ACreationStillRunningIsNotTakenOver) {
  // The marker of a live creation is locked by its process.
  const fsys::path v = dir_ / "w";
  fsys::create_directories(v);
  const int fd = ::open((v / "vault.creating").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // An flock belongs to the open file description. The child inherits this one, but opening the
  // marker anew gives another description, which the lock keeps out.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The outcome travels in the exit status, since a failed expectation inside the child would not
  // reach the parent's test result.
  if (child == 0) {
    auto r = Vault::create(v, pw(kPassword), kSmall, clock_);
    const bool refused =
        !r.ok() && r.error().message() == "invalid header: vault creation is already in progress in this directory";
    ::_exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The refused creation neither deleted the other's marker nor added files of its own.
  EXPECT_EQ(names_in(v), std::set<std::string>{"vault.creating"});
  ::close(fd);
}

TEST_F(VaultTest, TheEntryIndexIsAddedAtOpenAndABusyDatabaseOnlyDelaysIt) {
  const auto has_index = [&](store::VaultDb& db) {
    return query_i64(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_op_log_entry_field'") == 1;
  };
  {
    Vault v = open();
    EXPECT_TRUE(has_index(v.db()));
    // Makes the file look like one written before the index existed, for the next opening to
    // complete.
    must_ok(v.db().execute_batch("DROP INDEX idx_op_log_entry_field"));
  }
  {
    // Another connection holds the write lock: the opening still succeeds, with one warning.
    store::VaultDb blocker = must(store::VaultDb::open(vdir_ / "vault.db", vault_key_.bytes()));
    // IMMEDIATE takes the write lock at once; a plain BEGIN would wait for the first write and
    // block nothing.
    must_ok(blocker.execute_batch("BEGIN IMMEDIATE"));
    ::testing::internal::CaptureStderr();
    Vault v = must(Vault::open_with_vault_key(vdir_, vault_key_, clock_));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("vault open warning: could not create index idx_op_log_entry_field: ", 0), 0u) << err;
    // Counting line ends makes sure that nothing follows the one expected warning.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_FALSE(has_index(v.db()));
    must_ok(blocker.execute_batch("ROLLBACK"));
  }
  // With the lock gone, an ordinary opening makes up for the index missed before.
  EXPECT_TRUE(has_index(open().db()));

  // A file of a newer schema is left exactly as it is.
  {
    Vault v = open();
    // The number 12 must stay above store::kSchemaVersion; once the schema reaches it, this test
    // needs a higher one.
    must_ok(v.db().execute_batch("DROP INDEX idx_op_log_entry_field; PRAGMA user_version = 12"));
  }
  // Read after the block has closed the vault, so that its own writes are in the file. Equal bytes
  // afterwards then prove that the opening wrote nothing.
  const auto before = file_bytes(vdir_ / "vault.db");
  {
    Vault v = open();
    EXPECT_FALSE(has_index(v.db()));
  }
  EXPECT_EQ(file_bytes(vdir_ / "vault.db"), before);
}

// A vault last written by a program at schema 10 gains the audit indexes at its next opening,
// its audit rows intact.
TEST_F(VaultTest, AVaultAtSchemaTenMigratesAndKeepsItsAuditRows) {
  const codec::Uuid agent = codec::Uuid::new_v4();
  {
    Vault v = open();
    // A clock of its own gives the audit row a time that nothing else in this test uses, so it can
    // be recognised after the migration.
    ManualClock at(kT0 - 5000);
    must(agent::audit_log::record_access_with_source(v.db(), agent, codec::Uuid::new_v4(), "get", std::nullopt,
                                                     std::nullopt, std::nullopt, std::nullopt, std::nullopt, "ok",
                                                     std::nullopt, std::nullopt, at));
    // Turns the current file back into one of schema 10 by removing what later versions add and
    // lowering the version number.
    must_ok(v.db().execute_batch("DROP INDEX idx_audit_timestamp; DROP INDEX idx_audit_agent_entry; PRAGMA user_version = 10"));
  }
  Vault v = open();
  EXPECT_EQ(must(v.db().user_version()), store::kSchemaVersion);
  EXPECT_EQ(query_i64(v.db(), "SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                              "('idx_audit_timestamp', 'idx_audit_agent_entry')"),
            2);
  // Asks for the agent's rows between kT0 - 10000 and kT0, which takes in the one written at kT0 -
  // 5000.
  const auto rows = must(agent::audit_log::query_filtered(v.db(), {kT0 - 10000, kT0, 10, agent, std::nullopt}));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].timestamp, kT0 - 5000);
}

TEST_F(VaultTest, OpeningTakesTheCursorFromThisDevicesOperations) {
  {
    Vault v = open();
    const auto signing = v.signing_key();
    // insert_op writes straight to the log and bypasses the open vault's cursor, so only the next
    // opening can find the 7.
    for (std::uint64_t seq = 2; seq <= 7; ++seq)
      must_ok(insert_op(v.db(), must(crdt::Operation::new_signed(device_, seq, HLC{kT0, 0, device_}, OpType::Update,
                                                                 std::nullopt, std::nullopt, {}, signing))));
    // Another device's higher numbers do not count.
    const codec::Uuid other = codec::Uuid::new_v4();
    // A maximum taken over the whole log would give 50 instead of 7.
    must_ok(insert_op(v.db(), must(crdt::Operation::new_signed(other, 50, HLC{kT0, 0, other}, OpType::Update,
                                                               std::nullopt, std::nullopt, {}, signing))));
  }
  EXPECT_EQ(open().sequence_cursor(), 7u);
}

// The clock starts above every stored stamp even when this machine's clock is behind them.
TEST_F(VaultTest, OpeningRaisesTheClockAboveStoredStamps) {
  const codec::Uuid other = codec::Uuid::new_v4();
  struct Case {
    std::uint64_t entry_wall;
    std::uint32_t entry_logical;
    std::uint64_t op_wall;
    std::uint32_t op_logical;
  };
  // In the first case the entry holds the highest stamp, by wall time; in the second the operation
  // does, by its logical part at equal wall time. An opening that looked at only one of the two
  // tables would fail one case.
  for (const Case c : {Case{kT0 + 9'000, 5, kT0 + 8'000, 9}, Case{kT0 + 7'000, 1, kT0 + 7'000, 3}}) {
    {
      Vault v = open();
      // Clears the previous round's entry and operations but keeps operation 1 from the creation.
      must_ok(v.db().execute_batch("DELETE FROM entries; DELETE FROM op_log WHERE seq > 1"));
      auto s = must(v.db().prepare(
          "INSERT INTO entries (id, encrypted_blob, hlc_wall, hlc_logical, hlc_device, created_at) "
          "VALUES (?1, x'00', ?2, ?3, ?4, 0)"));
      must_ok(s.bind_text(1, codec::Uuid::new_v4().to_string()));
      must_ok(s.bind_u64(2, c.entry_wall));
      must_ok(s.bind_i64(3, c.entry_logical));
      must_ok(s.bind_text(4, other.to_string()));
      must(s.execute());
      must_ok(insert_op(v.db(), must(crdt::Operation::new_signed(other, 2, HLC{c.op_wall, c.op_logical, other},
                                                                 OpType::Update, std::nullopt, std::nullopt, {},
                                                                 v.signing_key()))));
    }
    // Stamps compare by wall time first, then by logical part. The first case gives kT0 + 9'000
    // with logical 5; taking the highest of each part separately would give logical 9, a stamp
    // that nobody wrote.
    const HLC stored_max = std::max(HLC{c.entry_wall, c.entry_logical, other}, HLC{c.op_wall, c.op_logical, other});
    ManualClock behind(kT0 - 1'000);
    Vault v = must(Vault::open(vdir_, pw(kPassword), behind));
    EXPECT_EQ(v.clock().wall_time, stored_max.wall_time);
    EXPECT_EQ(v.clock().logical, stored_max.logical);
    // Time and logical part come from the other device's stamp, but the clock keeps this device's
    // id.
    EXPECT_EQ(v.clock().device_id, device_);
    const auto op = must(write_under_ops(v, [](OpContext& ctx) {
      return ctx.emit(OpType::Update, std::nullopt, std::string("title"), {});
    }));
    // The clock may start equal to the highest stored stamp; what counts is that the next
    // operation lands above it.
    EXPECT_GT(op.hlc, stored_max);
  }
  // With nothing ahead of it, the clock is the current time.
  ManualClock ahead(kT0 + 1'000'000);
  EXPECT_EQ(must(Vault::open(vdir_, pw(kPassword), ahead)).clock(), (HLC{kT0 + 1'000'000, 0, device_}));
}

TEST_F(VaultTest, IdleCheckFailsOnlyAfterMoreThanTheTimeoutAndDoesNotRefresh) {
  Vault v = open();
  EXPECT_EQ(v.auto_lock_timeout(), std::chrono::milliseconds(300'000));
  clock_.advance(std::chrono::seconds(300));
  must_ok(v.check_unlocked());
  // Asked twice: had either check counted as activity, one more millisecond would not lock the
  // vault below.
  must_ok(v.check_unlocked());
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(v.check_unlocked().error(), VaultError::auto_locked());
  EXPECT_EQ(v.list_entries().error(), VaultError::auto_locked());

  // A guarded operation that passes refreshes the activity.
  Vault w = open();
  clock_.advance(std::chrono::seconds(200));
  must(w.list_entries());
  clock_.advance(std::chrono::seconds(200));
  // 400 seconds after opening but only 200 after the listing, so the listing must have restarted
  // the idle time.
  must_ok(w.check_unlocked());
}

TEST_F(VaultTest, ChangePassword) {
  Vault v = open();
  const std::vector<std::uint8_t> before = header_bytes();

  EXPECT_EQ(v.change_password(pw("not the password"), pw("a new password")).error(), VaultError::invalid_password());
  // With both passwords bad the current one is reported, so the length of the new password is
  // judged only after the old one is proven.
  EXPECT_EQ(v.change_password(pw("not the password"), pw("short")).error(), VaultError::invalid_password());
  EXPECT_EQ(v.change_password(pw(kPassword), pw("short")).error(), VaultError::password_too_short(8));
  // None of the three refusals may have rewritten the header file.
  EXPECT_EQ(header_bytes(), before);
  EXPECT_EQ(v.header(), must(VaultHeader::read_from_file(vdir_ / "vault.header")));

  const VaultHeader old_header = v.header();
  must_ok(v.change_password(pw(kPassword), pw("a new password")));
  EXPECT_EQ(v.header(), must(VaultHeader::read_from_file(vdir_ / "vault.header")));
  // A fresh salt and a newly wrapped vault key, with the same derivation costs as before.
  EXPECT_NE(v.header().salt, old_header.salt);
  EXPECT_NE(v.header().encrypted_vault_key, old_header.encrypted_vault_key);
  EXPECT_EQ(v.header().kdf_params, kSmall);
  // The vault key itself does not change, so its copy wrapped for the recovery key stays valid and
  // is left alone.
  EXPECT_EQ(v.header().recovery_wrapped_vk, old_header.recovery_wrapped_vk);
  EXPECT_EQ(mode_of(vdir_ / "vault.header"), 0600u);

  EXPECT_TRUE(must(Vault::open(vdir_, pw("a new password"), clock_)).vault_key() == vault_key_);
  EXPECT_EQ(Vault::open(vdir_, pw(kPassword), clock_).error(), VaultError::invalid_password());
  must(Vault::open_with_recovery_key(vdir_, recovery_, clock_));
}

TEST_F(VaultTest, WriteUnderOpsNumbersFromTheLogAndGivesBackNumbersOfFailedWrites) {
  Vault v = open();
  const codec::Uuid entry = codec::Uuid::new_v4();

  // The body fails after it has numbered and inserted two operations.
  const HLC clock_before = v.clock();
  Status failed = write_under_ops(v, [&](OpContext& ctx) -> Status {
    // These two take numbers 2 and 3 and are inserted; the failing statement after them must undo
    // both.
    QB_TRY(ctx.emit(OpType::Update, entry, std::string("a"), {1}));
    QB_TRY(ctx.emit(OpType::Update, entry, std::string("b"), {2}));
    QB_TRY(ctx.db().execute_batch("INSERT INTO no_such_table VALUES (1)"));
    return {};
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Database);
  // The cursor returns to 1 but the clock does not go back: numbers must have no gaps, whereas a
  // stamp once handed out is not to be used again.
  EXPECT_EQ(v.sequence_cursor(), 1u);
  EXPECT_GT(v.clock(), clock_before);
  EXPECT_EQ(query_i64(v.db(), "SELECT COUNT(*) FROM op_log"), 1);

  // The next write reuses the numbers that were never logged, so the log has no gap; its stamps
  // keep rising past the failed ones.
  const HLC after_failure = v.clock();
  const auto written = must(write_under_ops(v, [&](OpContext& ctx) -> Result<std::vector<crdt::Operation>> {
    // Takes a number and stamp ahead of the write. The first emit uses n and the second draws the
    // following one, so the two become 2 and 3.
    const OpContext::Number n = ctx.next();
    QB_ASSIGN_OR_RETURN(auto first, ctx.emit(n, OpType::Create, entry, std::nullopt, {}));
    QB_ASSIGN_OR_RETURN(auto second, ctx.emit(OpType::Update, entry, std::string("c"), {3}));
    EXPECT_EQ(ctx.cursor(), 3u);
    EXPECT_EQ(ctx.clock(), second.hlc);
    return std::vector<crdt::Operation>{first, second};
  }));
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].seq, 2u);
  EXPECT_EQ(written[1].seq, 3u);
  // Later than the stamps of the two operations that were rolled back, although it reuses the
  // number of the first.
  EXPECT_GT(written[0].hlc, after_failure);
  EXPECT_GT(written[1].hlc, written[0].hlc);
  EXPECT_EQ(v.sequence_cursor(), 3u);
  EXPECT_EQ(v.clock(), written[1].hlc);
  {
    auto seqs = must(v.db().prepare("SELECT group_concat(seq, ',') FROM (SELECT seq FROM op_log ORDER BY seq)"));
    ASSERT_TRUE(must(seqs.step()));
    EXPECT_EQ(must(seqs.column_text(0)), "1,2,3");
  }
  for (const auto& op : written) EXPECT_TRUE(op.verify(v.signing_key().public_key()).ok());

  // Numbers another connection (or a restore) put into the log are never reused.
  {
    Vault second = must(Vault::open_with_vault_key(vdir_, vault_key_, clock_));
    // Number 12 goes in behind v's back, whose own cursor still says 3.
    must_ok(insert_op(second.db(), must(crdt::Operation::new_signed(device_, 12, HLC{kT0, 0, device_}, OpType::Update,
                                                                    std::nullopt, std::nullopt, {},
                                                                    second.signing_key()))));
  }
  const auto op = must(write_under_ops(v, [&](OpContext& ctx) {
    return ctx.emit(OpType::Delete, entry, std::nullopt, {});
  }));
  // 12 + 1: the next number follows the log and not the remembered cursor, which would have given
  // 4.
  EXPECT_EQ(op.seq, 13u);
  EXPECT_EQ(v.sequence_cursor(), 13u);
}

}  // namespace
}  // namespace vault_core
