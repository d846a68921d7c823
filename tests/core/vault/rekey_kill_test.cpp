// Rotations killed part-way, at every point where they change the disk and at random moments:
// the next opening by password finishes them, and the vault then opens by password and by the
// recovery key with every value and key file readable. A rotation that ends once its header is
// swapped is still announced, once.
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

// Everything `from` holds that `to` lacks, applied on `to` as a direct peer would.
void hand_over_log(Vault& from, Vault& to) {
  const auto ops = must(from.ops_since(must(to.version_vector())));
  must(to.apply_remote_ops_with_peer_vv(ops, must(from.version_vector()), "p2p:" + from.device_id().to_string()));
}

bool rotation_recorded(const fsys::path& dir) {
  return must(VaultHeader::read_from_file(dir / "vault.header")).rekey_in_progress;
}

void copy_vault(const fsys::path& from, const fsys::path& to) {
  fsys::remove_all(to);
  fsys::copy(from, to, fsys::copy_options::recursive);
}

// Every value opens under the vault's key as before the rotation (the old unsealed name may now
// be sealed); the key files open; the recovery key opens too. A rotation of this device's own is
// announced once whenever the header shows it (epoch 1), another device's never.
void expect_whole(const fsys::path& dir, std::string_view password, const Key32& recovery,
                  const std::map<std::string, std::string>& before, bool own_rotation) {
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
  EXPECT_EQ(ops_of_kind(v, crdt::OpType::RekeyComplete).size(), own_rotation ? v.header().rekey_epoch : 0u);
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
  expect_whole(work(), kPassword, recovery_, before_, /*own_rotation=*/true);

  int interrupted = 0;
  for (int round = 0; round < kRoundsEach; ++round) {
    const int kill_at = round < boundaries ? round + 1 : 0;
    SCOPED_TRACE("round " + std::to_string(round) + ", boundary " + std::to_string(kill_at));
    copy_vault(a_template(), work());
    run_killed(rotate, kill_at, took, rng_);
    interrupted += rotation_recorded(work());
    expect_whole(work(), kPassword, recovery_, before_, /*own_rotation=*/true);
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
  expect_whole(work(), kPasswordB, recovery_, before_, /*own_rotation=*/false);

  int interrupted = 0;
  for (int round = 0; round < kRoundsEach; ++round) {
    const int kill_at = round < boundaries ? round + 1 : 0;
    SCOPED_TRACE("round " + std::to_string(round) + ", boundary " + std::to_string(kill_at));
    copy_vault(b_template, work());
    run_killed(complete, kill_at, took, rng_);
    interrupted += rotation_recorded(work());
    expect_whole(work(), kPasswordB, recovery_, before_, /*own_rotation=*/false);
    Vault b = must(Vault::open(work(), bytes_of(kPasswordB)));
    EXPECT_EQ(b.header().rekey_epoch, 1u);
    EXPECT_EQ(count(b, "SELECT COUNT(*) FROM vault_meta WHERE key LIKE 'rekey_pending_%'"), 0);
    // B's own completion is never announced as a rotation of its own.
    EXPECT_EQ(ops_of_kind(b, crdt::OpType::RekeyComplete).size(), 0u);
    if (HasFailure()) break;
  }
  EXPECT_GT(interrupted, boundaries / 2);
}

TEST_F(KilledRotation, ARotationEndedAfterItsHeaderSwapIsAnnouncedOnce) {
  const fsys::path b_template = dir_ / "b-template", b = dir_ / "b";
  make_device_b(a_template(), b_template, kPasswordB, old_key_);
  const auto rotate = [&] {
    Result<Vault> v = Vault::open(work(), bytes_of(kPassword));
    if (v.ok()) (void)v->rotate_vault_key(bytes_of(kPassword), recovery_);
  };
  copy_vault(a_template(), work());
  // The header swap is the rotation's last durable change.
  const int swap = testing::measure_killable(rotate).first;

  struct Ending {
    std::string_view name;
    std::function<void()> run;
  };
  const Ending endings[] = {
      {"killed at the header swap",
       [&] {
         run_killed(rotate, swap, {}, rng_);
         EXPECT_FALSE(rotation_recorded(work()));
       }},
      {"the announcement's write refused",
       [&] {
         Vault a = must(Vault::open(work(), bytes_of(kPassword)));
         must_ok(a.db().execute_batch(
             "CREATE TEMP TRIGGER refuse_rekey_complete BEFORE INSERT ON op_log WHEN NEW.op_type = 8 "
             "BEGIN SELECT RAISE(ABORT, 'database is locked'); END"));
         EXPECT_FALSE(a.rotate_vault_key(bytes_of(kPassword), recovery_).ok());
       }},
  };
  // A lambda, so that a failed ASSERT ends one ending's checks only.
  const auto check = [&](const Ending& ending) {
    copy_vault(a_template(), work());
    copy_vault(b_template, b);
    ending.run();

    // Two openings: the second finds the announcement and writes none.
    for (int opening = 0; opening < 2; ++opening) {
      Vault a = must(Vault::open(work(), bytes_of(kPassword)));
      const auto announced = ops_of_kind(a, crdt::OpType::RekeyComplete);
      ASSERT_EQ(announced.size(), 1u) << "opening " << opening;
      EXPECT_EQ(must(sync::parse_rekey_complete_payload(*announced[0].field_key)).rekey_epoch, 1u);
      EXPECT_EQ(meta_text(a, meta::kRekeyEpoch), "1");
    }
    expect_whole(work(), kPassword, recovery_, before_, /*own_rotation=*/true);

    // A peer that takes A's log follows to the new key and opens what A seals under it.
    Vault a = must(Vault::open(work(), bytes_of(kPassword)));
    const codec::Uuid later = codec::Uuid::new_v4();
    must_ok(a.create_entry_fields(later, {{"title", field_bytes("sealed under the new key")}}));
    {
      Vault peer = must(Vault::open(b, bytes_of(kPasswordB)));
      hand_over_log(a, peer);
    }
    Vault peer = must(Vault::open(b, bytes_of(kPasswordB)));
    EXPECT_TRUE(peer.vault_key() == a.vault_key());
    hand_over_log(a, peer);  // what arrived before the peer held the key is taken now
    EXPECT_TRUE(must(peer.read_entry_content(later)).has_value());
  };
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    check(ending);
  }
}

}  // namespace
}  // namespace vault_core::rekey_test
