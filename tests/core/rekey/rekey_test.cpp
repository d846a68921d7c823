// The rotation's phase machine on a real vault: phases and batches, cursors, refusals, and what
// the sealed columns hold afterwards.
#include "core/rekey/rekey.hpp"

#include <gtest/gtest.h>

#include "core/store/db.hpp"
#include "core/vault/op_log.hpp"
#include "core/crypto/kdf.hpp"
#include "core/crypto/keys.hpp"
#include "core/rekey/sealed_vault.hpp"

namespace vault_core::rekey_test {
namespace {

using platform::Key32;

// Holds a fresh vault and a separate header copy that the rotation calls advance. Tests step
// through the phases by hand and compare this copy with the header file and the database.
class PhaseMachine : public ::testing::Test {
 protected:
  // Starts a rotation and gives back the new key it recorded.
  Key32 start() {
    must(rekey::start_rekey(header_, vault_.header_path(), bytes_of(kPassword), recovery_));
    // The new key is not returned by the call above, so it is recovered the way a password holder
    // could: derive the master key from the password and salt, then decrypt the wrapped new key in
    // the header.
    const Key32 master = must(crypto::kdf::derive_master_key(bytes_of(kPassword), header_.salt, header_.kdf_params));
    const auto plain = must(crypto::cipher::decrypt(master, header_.new_vault_key_enc, header_.password_wrap_data()));
    return Key32(plain.bytes().first<32>());
  }
  // Steps until done; the phase seen after each step.
  std::vector<int> steps(const Key32& new_key) {
    std::vector<int> phases;
    // The bound ends the loop if a rotation never reports that it is done; the list of phases then
    // fails the comparison.
    for (int i = 0; i < 100; ++i) {
      const bool done = must(rekey::continue_rekey(header_, vault_.header_path(), vault_.db(), old_, new_key));
      phases.push_back(header_.rekey_phase);
      if (done) break;
    }
    return phases;
  }
  // Adds n entries, each holding its own id sealed under the old key, so a decrypted value shows
  // which row it came from.
  void insert_entries(int n) {
    auto s = must(vault_.db().prepare(
        "INSERT INTO entries (id, encrypted_blob, hlc_wall, hlc_logical, hlc_device, created_at) VALUES (?1, ?2, 1, 0, "
        "'d', 1)"));
    for (int i = 0; i < n; ++i) {
      char id[16];
      // Zero padding makes text order equal numeric order, which the cursor checks rely on.
      std::snprintf(id, sizeof id, "e%04d", i);
      must_ok(s.bind_text(1, id));
      must_ok(s.bind_blob(2, seal(old_, id)));
      must(s.execute());
      s.reset();
    }
  }

  // Members are built in this order and destroyed in reverse, so the directory exists before the
  // vault is created and outlives it.
  testing::TempDir dir_{"qb-rekey"};
  CreatedVault created_ = must(Vault::create(dir_ / "v", bytes_of(kPassword), kSmall));
  // Refers into created_, which must therefore be declared first.
  Vault& vault_ = created_.vault;
  // A copy, so the phase changes made by the tests land here and not in the vault object's own
  // header.
  VaultHeader header_ = vault_.header();
  const Key32 old_ = vault_.vault_key();
  const std::optional<Key32> recovery_ = created_.recovery_key;
};

// Starting already leaves the header at phase 2, so the five steps end in phases 3, 4, 5, 6 and
// then 0, which means no rotation.
TEST_F(PhaseMachine, AnEmptyVaultRotatesInFiveSteps) {
  const Key32 new_key = start();
  EXPECT_EQ(header_.rekey_phase, 2);
  EXPECT_EQ(steps(new_key), (std::vector<int>{3, 4, 5, 6, 0}));
  EXPECT_FALSE(header_.rekey_in_progress);
  // The header in memory and the one on disk must agree once the rotation is over.
  EXPECT_EQ(header_, must(VaultHeader::read_from_file(vault_.header_path())));
}

TEST_F(PhaseMachine, EntriesGoInBatchesOfAHundredWithTheCursorInMemoryOnly) {
  insert_entries(250);
  const Key32 new_key = start();
  std::vector<std::string> cursors;
  while (header_.rekey_phase == 2) {
    must(rekey::continue_rekey(header_, vault_.header_path(), vault_.db(), old_, new_key));
    // The cursor is the last id of a full batch. With 250 rows the steps take 100, 100 and 50, and
    // the short third batch ends the phase and clears the cursor.
    cursors.push_back(header_.rekey_cursor);
    // The file keeps the empty cursor written when the phase was entered.
    EXPECT_EQ(must(VaultHeader::read_from_file(vault_.header_path())).rekey_cursor, "");
  }
  EXPECT_EQ(cursors, (std::vector<std::string>{"e0099", "e0199", ""}));

  // Exactly 100: a second step that finds none.
  testing::TempDir other("qb-rekey");
  CreatedVault c = must(Vault::create(other / "v", bytes_of(kPassword), kSmall));
  auto s = must(c.vault.db().prepare(
      "INSERT INTO entries (id, encrypted_blob, hlc_wall, hlc_logical, hlc_device, created_at) VALUES (?1, ?2, 1, 0, "
      "'d', 1)"));
  const Key32 k = c.vault.vault_key();
  for (int i = 0; i < 100; ++i) {
    // Adding 1000 gives x1000 to x1099, all the same width, so they sort in insertion order.
    must_ok(s.bind_text(1, "x" + std::to_string(1000 + i)));
    must_ok(s.bind_blob(2, seal(k, "v")));
    must(s.execute());
    s.reset();
  }
  VaultHeader h = c.vault.header();
  must(rekey::start_rekey(h, c.vault.header_path(), bytes_of(kPassword), c.recovery_key));
  const Key32 nk;  // any key: the step count does not depend on it
  int phase2_steps = 0;
  while (h.rekey_phase == 2) {
    must(rekey::continue_rekey(h, c.vault.header_path(), c.vault.db(), k, nk));
    ++phase2_steps;
  }
  // A full batch can't show that it was the last, so the first step stays in phase 2 and the
  // second finds nothing and moves on.
  EXPECT_EQ(phase2_steps, 2);
}

// Logged operations are signed over their sealed deltas: phase 3 leaves every one as it was and
// keeps the old key instead, in one step whatever the log holds.
TEST_F(PhaseMachine, PhaseThreeKeepsTheLogAsSignedAndRingsTheOldKey) {
  auto s = must(vault_.db().prepare(
      "INSERT INTO op_log (device_id, seq, tracking_id, hlc_wall, hlc_logical, op_type, encrypted_delta, signature) "
      "VALUES ('0-dev', ?1, ?2, 1, 0, 1, ?3, x'00')"));
  // 101 rows are one more than an entry batch, so working through the log in batches of a hundred
  // would need a second step.
  for (int i = 0; i < 101; ++i) {
    must_ok(s.bind_i64(1, i));
    must_ok(s.bind_text(2, "t" + std::to_string(i)));
    must_ok(s.bind_blob(3, seal(old_, "delta " + std::to_string(i))));
    must(s.execute());
    s.reset();
  }
  // Reads the raw sealed bytes without decrypting, so a delta sealed again would show as a change
  // even if its content stayed the same.
  auto log = [&] {
    std::vector<Bytes> out;
    auto q = must(vault_.db().prepare("SELECT encrypted_delta FROM op_log ORDER BY device_id, seq"));
    while (must(q.step())) out.push_back(q.column_is_null(0) ? Bytes{} : must(q.column_blob(0)));
    return out;
  };
  const auto before = log();
  const Key32 new_key = start();
  must(rekey::continue_rekey(header_, vault_.header_path(), vault_.db(), old_, new_key));  // phase 2: none
  ASSERT_EQ(header_.rekey_phase, 3);
  must(rekey::continue_rekey(header_, vault_.header_path(), vault_.db(), old_, new_key));
  EXPECT_EQ(header_.rekey_phase, 4);
  EXPECT_EQ(header_.rekey_cursor, "");
  EXPECT_EQ(log(), before);
  const auto ring = must(rekey::load_earlier_keys(vault_.db(), new_key));
  ASSERT_EQ(ring.size(), 1u);
  EXPECT_TRUE(ring[0].key == old_);
  EXPECT_EQ(ring[0].epoch, 0u);
  // Given only the new key, open_all still reads a delta sealed under the old one, and the key
  // ring is what links the two.
  EXPECT_EQ(open_all(vault_.db(), new_key).at("op_log/0-dev:100"), "delta 100");
  EXPECT_EQ(rekey::load_earlier_keys(vault_.db(), old_).error().kind(), ErrorKind::InvalidPassword)
      << "the ring is sealed under the new key";

  // A second rotation puts its old key in front and keeps the first.
  must(rekey::continue_rekey(header_, vault_.header_path(), vault_.db(), old_, new_key));
  must(rekey::continue_rekey(header_, vault_.header_path(), vault_.db(), old_, new_key));
  must(rekey::continue_rekey(header_, vault_.header_path(), vault_.db(), old_, new_key));
  ASSERT_FALSE(header_.rekey_in_progress);
  exec_bound(vault_.db(), "INSERT OR REPLACE INTO vault_meta (key, value) VALUES ('rekey_epoch', '1')", {});
  const Key32 third = crypto::keys::generate_random_key();
  // Enters phase 3 directly on a copied header, without start_rekey or phase 2. The vault has no
  // entries to seal again, and third is passed in as the new key.
  VaultHeader h2 = header_;
  h2.rekey_in_progress = true;
  h2.rekey_phase = 3;
  // new_key now takes the part of the old key, so it should head the ring, with the original key
  // behind it.
  must(rekey::continue_rekey(h2, vault_.header_path(), vault_.db(), new_key, third));
  const auto two = must(rekey::load_earlier_keys(vault_.db(), third));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_TRUE(two[0].key == new_key);
  EXPECT_EQ(two[0].epoch, 1u);
  EXPECT_TRUE(two[1].key == old_);
  // This delta was sealed two rotations ago, so reading it shows that the older key survived the
  // rewriting of the ring.
  EXPECT_EQ(open_all(vault_.db(), third).at("op_log/0-dev:0"), "delta 0");
  EXPECT_EQ(log(), before);
}

// The text after the last colon is the sequence number; text that isn't a number, or doesn't fit,
// gives 0. 9223372036854775808 is one above the 64-bit maximum and gives 0, while the same figure
// with a minus sign is exactly INT64_MIN.
TEST(OpCursor, SplitsAtTheLastColon) {
  const struct {
    std::string_view cursor, device;
    std::int64_t seq;
  } cases[] = {
      {"abc:xyz", "abc", 0}, {"a:b:7", "a:b", 7}, {"abc", "abc", 0},   {"", "", 0},
      {"d:+5", "d", 5},      {"d:-5", "d", -5},   {"d:", "d", 0},      {"d:9223372036854775808", "d", 0},
      {"d:-9223372036854775808", "d", INT64_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cursor);
    const rekey::OpCursor got = rekey::split_op_cursor(c.cursor);
    EXPECT_EQ(got.device, c.device);
    EXPECT_EQ(got.seq, c.seq);
  }
}

TEST_F(PhaseMachine, PhasesOutsideTwoToSixAreRefusedAndNoRotationIsDone) {
  const auto on_disk = must(VaultHeader::read_from_file(vault_.header_path()));
  // With no rotation recorded the call reports done straight away and leaves the header file as it
  // was.
  EXPECT_TRUE(must(rekey::continue_rekey(header_, vault_.header_path(), vault_.db(), old_, old_)));
  EXPECT_EQ(must(VaultHeader::read_from_file(vault_.header_path())), on_disk);
  // 0 and 1 lie below the accepted range and 7 just above it.
  for (std::uint8_t phase : {0, 1, 7}) {
    SCOPED_TRACE(int(phase));
    // A fresh copy for each phase keeps header_ unchanged between rounds.
    VaultHeader h = header_;
    h.rekey_in_progress = true;
    h.rekey_phase = phase;
    const auto r = rekey::continue_rekey(h, vault_.header_path(), vault_.db(), old_, old_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), VaultError::rekey_in_progress(phase));
    EXPECT_EQ(r.error().message(), "rekey in progress (phase " + std::to_string(phase) + ")");
  }
}

TEST_F(PhaseMachine, StartingNeedsThePasswordAndNoRecordedRotation) {
  const auto on_disk = must(VaultHeader::read_from_file(vault_.header_path()));
  const auto wrong = rekey::start_rekey(header_, vault_.header_path(), bytes_of("wrong password"), recovery_);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().kind(), ErrorKind::InvalidPassword);
  // A refused start must change neither the header in memory nor the file.
  EXPECT_EQ(header_, on_disk);
  EXPECT_EQ(must(VaultHeader::read_from_file(vault_.header_path())), on_disk);

  // The returned key isn't needed; the call is made for the rotation it records.
  start();
  const auto again = rekey::start_rekey(header_, vault_.header_path(), bytes_of(kPassword), recovery_);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), VaultError::rekey_in_progress(2));
  const auto remote = rekey::prepare_remote_rekey(header_, vault_.header_path(), bytes_of(kPassword), 9, old_, {});
  EXPECT_EQ(remote.error(), VaultError::rekey_in_progress(2));
}

// A step is one transaction: if a single value fails to open, nothing of the batch is kept and
// phase and cursor stay put.
TEST_F(PhaseMachine, AValueUnderAnotherKeyStopsTheStepAndKeepsThePhase) {
  insert_entries(3);
  const Key32 stranger = crypto::keys::generate_random_key();
  // The bad row is the second of three, so e0000 comes before it in the batch and shows whether
  // earlier work was rolled back.
  exec_bound(vault_.db(), "UPDATE entries SET encrypted_blob = ?1 WHERE id = 'e0001'", {seal(stranger, "x")});
  const Key32 new_key = start();
  const auto r = rekey::continue_rekey(header_, vault_.header_path(), vault_.db(), old_, new_key);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "incorrect master password or header tampered");
  EXPECT_EQ(header_.rekey_phase, 2);
  EXPECT_EQ(header_.rekey_cursor, "");
  // The batch rolled back: e0000 is still under the old key.
  EXPECT_EQ(open_all(vault_.db(), old_).at("entries/e0000"), "e0000");
}

TEST_F(PhaseMachine, ARotationReSealsEverySealedColumnButTheLogAndTheOldKeyOpensNoneOfThem) {
  fill(vault_, 3);
  // Taken before the rotation, as the plaintexts to compare with once the old key no longer opens
  // the columns.
  const auto before = open_all(vault_.db(), old_);
  const auto fresh = must(rekey::run_rekey_to_completion(header_, vault_.header_path(), vault_.db(), old_,
                                                         bytes_of(kPassword), std::nullopt));
  ASSERT_TRUE(fresh.has_value());
  const Key32 new_key = must(header_.unlock(bytes_of(kPassword)));
  EXPECT_FALSE(new_key == old_);
  // The rotation hands out a fresh recovery key, which must unwrap the same vault key as the
  // password does. The earlier recovery key must stop working.
  EXPECT_EQ(must(header_.unlock_with_recovery_key(*fresh)), new_key);
  EXPECT_FALSE(header_.unlock_with_recovery_key(*recovery_).ok());
  EXPECT_EQ(header_.rekey_epoch, 1u);

  EXPECT_EQ(open_all(vault_.db(), new_key), expected_after(before));
  // Opens everything again with the old key. Log deltas must still read as before, while a leading
  // ! is expected for the other columns, which that key no longer opens.
  for (const auto& [where, value] : open_all(vault_.db(), old_)) {
    SCOPED_TRACE(where);
    if (where.rfind("op_log/", 0) == 0) {
      EXPECT_EQ(value, before.at(where)) << "a logged delta keeps the key it was signed under";
    } else {
      EXPECT_EQ(value[0], '!');
    }
  }
  // The purged tombstone stayed empty; the NULL conflict value and the NULL device name stayed NULL.
  auto empty = must(vault_.db().prepare(
      "SELECT (SELECT length(encrypted_blob) FROM entries WHERE id = '00000000-0000-4000-8000-000000000000'), "
      "(SELECT old_value IS NULL FROM conflict_history WHERE id = 'c2'), "
      "(SELECT name_enc IS NULL FROM devices WHERE device_id = '" + vault_.device_id().to_string() + "')"));
  ASSERT_TRUE(must(empty.step()));
  // The columns follow the order of the subqueries: the tombstone's blob length, then the two NULL
  // checks, where 1 means still NULL.
  EXPECT_EQ(must(empty.column_i64(0)), 0);
  EXPECT_EQ(must(empty.column_i64(1)), 1);
  EXPECT_EQ(must(empty.column_i64(2)), 1);

  // The database file has its own key as well, so opening it with the old one must fail and with
  // the new one succeed.
  const std::filesystem::path db_path = vault_.directory() / "vault.db";
  EXPECT_EQ(store::VaultDb::open(db_path, old_.bytes()).error().kind(), ErrorKind::InvalidPassword);
  EXPECT_TRUE(store::VaultDb::open(db_path, new_key.bytes()).ok());
}

}  // namespace
}  // namespace vault_core::rekey_test
