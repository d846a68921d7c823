// Rotations killed part-way, at every point where they change the disk and at random moments:
// the next opening by password finishes them, and the vault then opens by password and by the
// recovery key with every value and key file readable.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <random>

#include "core/rekey/rekey.hpp"
#include "core/rekey/sealed_vault.hpp"
#include "core/sync/engine.hpp"
#include "core/vault/meta.hpp"
#include "support/run_killed.hpp"

namespace vault_core::rekey_test {
namespace {

using platform::Key32;
namespace fsys = std::filesystem;
using testing::run_killed;

constexpr std::string_view kPasswordB = "device b password";
// Enough rows for two batches in phases 2 and 3.
constexpr int kEntries = 120;
constexpr int kRoundsEach = 100;

bool rotation_recorded(const fsys::path& dir) {
  return must(VaultHeader::read_from_file(dir / "vault.header")).rekey_in_progress;
}

void copy_vault(const fsys::path& from, const fsys::path& to) {
  fsys::remove_all(to);
  fsys::copy(from, to, fsys::copy_options::recursive);
}

// Every value opens under the vault's key as before the rotation (the old unsealed name may now
// be sealed); the key files open; the recovery key opens too.
void expect_whole(const fsys::path& dir, std::string_view password, const Key32& recovery,
                  const std::map<std::string, std::string>& before) {
  Vault v = must(Vault::open(dir, bytes_of(password)));
  EXPECT_FALSE(v.header().rekey_in_progress);
  const auto after = open_all(v.db(), v.vault_key());
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [where, value] : before) {
    SCOPED_TRACE(where);
    const std::string& got = after.at(where);
    if (where == "agents/" + kAgentPlain && got == kOldAgentName) continue;
    EXPECT_EQ(got, value);
  }
  EXPECT_TRUE(Vault::load_device_key(dir, v.vault_key()).ok());
  EXPECT_TRUE(must(Vault::load_device_exchange_key(dir, v.vault_key())).has_value());
  EXPECT_LE(ops_of_kind(v, crdt::OpType::RekeyComplete).size(), 1u);
  const Key32 key = v.vault_key();
  Vault by_recovery = must(Vault::open_with_recovery_key(dir, recovery));
  EXPECT_TRUE(by_recovery.vault_key() == key);
}

class KilledRotation : public ::testing::Test {
 protected:
  void SetUp() override {
    CreatedVault c = must(Vault::create(a_template(), bytes_of(kPassword), kSmall));
    fill(c.vault, kEntries);
    recovery_ = c.recovery_key;
    old_key_ = c.vault.vault_key();
    before_ = open_all(c.vault.db(), old_key_);
  }
  fsys::path a_template() const { return dir_ / "a-template"; }
  fsys::path work() const { return dir_ / "work"; }

  testing::TempDir dir_{"qb-rekey-kill"};
  Key32 recovery_, old_key_;
  std::map<std::string, std::string> before_;
  std::mt19937 rng_{16};
};

TEST_F(KilledRotation, ALocalRotationIsFinishedByTheNextOpening) {
  const auto rotate = [&] {
    Result<Vault> v = Vault::open(work(), bytes_of(kPassword));
    if (v.ok()) (void)v->rotate_vault_key(bytes_of(kPassword), recovery_);
  };
  copy_vault(a_template(), work());
  const auto [boundaries, took] = testing::measure_killable(rotate);
  ASSERT_GT(boundaries, 10);
  expect_whole(work(), kPassword, recovery_, before_);

  int interrupted = 0;
  for (int round = 0; round < kRoundsEach; ++round) {
    const int kill_at = round < boundaries ? round + 1 : 0;
    SCOPED_TRACE("round " + std::to_string(round) + ", boundary " + std::to_string(kill_at));
    copy_vault(a_template(), work());
    run_killed(rotate, kill_at, took, rng_);
    interrupted += rotation_recorded(work());
    expect_whole(work(), kPassword, recovery_, before_);
    if (HasFailure()) break;
  }
  EXPECT_GT(interrupted, boundaries / 2);
}

TEST_F(KilledRotation, DeviceBsCompletionIsFinishedByTheNextOpening) {
  // A rotates on its own copy; B has recorded the announcement and completes at its opening.
  const fsys::path b_template = dir_ / "b-template";
  make_device_b(a_template(), b_template, kPasswordB, old_key_);
  {
    Vault a = must(Vault::open(a_template(), bytes_of(kPassword)));
    must(a.rotate_vault_key(bytes_of(kPassword), recovery_));
    const crdt::Operation announce = ops_of_kind(a, crdt::OpType::RekeyComplete).at(0);
    Vault b = must(Vault::open(b_template, bytes_of(kPasswordB)));
    must(sync::apply_rekey_complete(b.db(), b.vault_key(), announce));
  }
  const auto complete = [&] { (void)Vault::open(work(), bytes_of(kPasswordB)); };
  copy_vault(b_template, work());
  const auto [boundaries, took] = testing::measure_killable(complete);
  ASSERT_GT(boundaries, 10);
  expect_whole(work(), kPasswordB, recovery_, before_);

  int interrupted = 0;
  for (int round = 0; round < kRoundsEach; ++round) {
    const int kill_at = round < boundaries ? round + 1 : 0;
    SCOPED_TRACE("round " + std::to_string(round) + ", boundary " + std::to_string(kill_at));
    copy_vault(b_template, work());
    run_killed(complete, kill_at, took, rng_);
    interrupted += rotation_recorded(work());
    expect_whole(work(), kPasswordB, recovery_, before_);
    Vault b = must(Vault::open(work(), bytes_of(kPasswordB)));
    EXPECT_EQ(b.header().rekey_epoch, 1u);
    EXPECT_EQ(count(b, "SELECT COUNT(*) FROM vault_meta WHERE key LIKE 'rekey_pending_%'"), 0);
    // B's own completion is never announced as a rotation of its own.
    EXPECT_EQ(ops_of_kind(b, crdt::OpType::RekeyComplete).size(), 0u);
    if (HasFailure()) break;
  }
  EXPECT_GT(interrupted, boundaries / 2);
}

}  // namespace
}  // namespace vault_core::rekey_test
