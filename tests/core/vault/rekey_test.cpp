// Rotating the open vault's key, its announcement, and another device completing it.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/codec/json.hpp"

#include "core/rekey/rekey.hpp"
#include "core/rekey/sealed_vault.hpp"
#include "core/sync/engine.hpp"
#include "core/vault/meta.hpp"

namespace vault_core::rekey_test {
namespace {

using platform::Key32;

// Returns 0 for a value that is not an array as well as for an empty array, so a check against 72
// fails cleanly instead of following a null pointer.
std::size_t numbers_in(const codec::JsonValue& v) { return v.get_array() ? v.get_array()->size() : 0; }

// Each test gets its own directory and vault. dir_ must stay declared before a_: members are
// initialized in declaration order and a_ creates its vault inside dir_, and on destruction the
// vault goes before its directory.
class Rotation : public ::testing::Test {
 protected:
  std::filesystem::path a_dir() const { return dir_ / "a"; }

  testing::TempDir dir_{"qb-rotate"};
  CreatedVault a_ = must(Vault::create(a_dir(), bytes_of(kPassword), kSmall));
};

TEST_F(Rotation, TheVaultMovesToAFreshKeyAndAnnouncesIt) {
  fill(a_.vault, 3);
  // Taken by value before rotating, because vault_key() returns the new key afterwards and the old
  // one is still needed to open the wrapped box and to show what it no longer opens.
  const Key32 old_key = a_.vault.vault_key();
  const auto before = open_all(a_.vault.db(), old_key);
  // The announcement has to take the very next number, so a rotation that used up or skipped a
  // sequence number would fail the op.seq check below.
  const std::uint64_t last_seq = a_.vault.sequence_cursor();

  // Passing no recovery key makes the rotation create one and return it. When the caller supplies
  // the current key, as the device B test does, nothing comes back and that key stays in use.
  const std::optional<Key32> fresh = must(a_.vault.rotate_vault_key(bytes_of(kPassword), std::nullopt));
  ASSERT_TRUE(fresh.has_value());
  const Key32 new_key = a_.vault.vault_key();
  EXPECT_FALSE(new_key == old_key);
  EXPECT_EQ(open_all(a_.vault.db(), new_key), expected_after(before));

  const auto ops = ops_of_kind(a_.vault, crdt::OpType::RekeyComplete);
  // Fatal on a mismatch, because ops[0] is read next.
  ASSERT_EQ(ops.size(), 1u);
  const crdt::Operation& op = ops[0];
  EXPECT_EQ(crdt::op_type_index(op.op_type), 8);
  EXPECT_EQ(op.seq, last_seq + 1);
  // The announcement concerns no entry and has no delta; its whole payload travels as JSON text in
  // field_key.
  EXPECT_FALSE(op.entry_id.has_value());
  EXPECT_TRUE(op.encrypted_delta.empty());
  must_ok(op.verify(a_.vault.signing_key().public_key()));
  EXPECT_EQ(meta_text(a_.vault, meta::kRekeyEpoch), "1");

  // The payload: compact JSON, epoch first, two 72-byte sealed boxes.
  const std::string& text = *op.field_key;
  // rfind with position 0 can match only at the very start, so this is a prefix test that pins
  // both the field order and the spacing.
  EXPECT_EQ(text.rfind("{\"rekey_epoch\":1,\"wrapped_new_vault_key\":[", 0), 0u) << text;
  EXPECT_EQ(text.find_first_of(" \n\t"), std::string::npos);
  const codec::JsonValue doc = must(codec::parse_json(text));
  // A 32-byte key becomes a 72-byte box, so sealing adds 40 bytes, and each byte is written as one
  // JSON number.
  EXPECT_EQ(numbers_in(*doc.find("wrapped_new_vault_key")), 72u);
  EXPECT_EQ(numbers_in(*doc.find("recovery_wrapped_vk")), 72u);
  const auto payload = must(sync::parse_rekey_complete_payload(text));
  // The new key is sealed under the old one, so a device that still holds the old key can obtain
  // it from the announcement alone. Decryption is given the same label that put_pending passes
  // when it seals such a box.
  const auto opened = must(crypto::cipher::decrypt(old_key, payload.wrapped_new_vault_key,
                                                   bytes_of(rekey::kRekeyWrapLabel)));
  EXPECT_TRUE(Key32(opened.bytes().first<32>()) == new_key);
  // The header and the announcement carry the same recovery box, which lets another device adopt
  // it without being given the recovery key.
  EXPECT_EQ(payload.recovery_wrapped_vk, a_.vault.header().recovery_wrapped_vk);

  // Only the fresh recovery key opens by recovery; the key files follow the new key.
  const std::filesystem::path dir = a_dir();
  // The right side runs first, so the vault is opened a second time while the first object is
  // still alive, and only then replaced. a_.recovery_key is untouched and still holds the key from
  // creation.
  a_.vault = must(Vault::open(dir, bytes_of(kPassword)));
  EXPECT_EQ(open_all(a_.vault.db(), new_key), expected_after(before));
  EXPECT_TRUE(Vault::open_with_recovery_key(dir, *fresh).ok());
  EXPECT_EQ(Vault::open_with_recovery_key(dir, a_.recovery_key).error().kind(), ErrorKind::RecoveryKeyMismatch);
  EXPECT_TRUE(Vault::load_device_key(dir, new_key).ok());
  EXPECT_FALSE(Vault::load_device_key(dir, old_key).ok());
  // must checks that the file could be opened and has_value that a key was there; the two outcomes
  // are reported separately.
  EXPECT_TRUE(must(Vault::load_device_exchange_key(dir, new_key)).has_value());
  EXPECT_FALSE(Vault::load_device_exchange_key(dir, old_key).ok());
}

TEST(RekeyPayload, TextIsByteExact) {
  EXPECT_EQ(rekey::rekey_complete_payload_json(1, std::vector<std::uint8_t>{0, 7, 255}, std::vector<std::uint8_t>{42}),
            "{\"rekey_epoch\":1,\"wrapped_new_vault_key\":[0,7,255],\"recovery_wrapped_vk\":[42]}");
  // The largest 64-bit value, 2^64 - 1, must be printed as an integer. Going through a double
  // would round it to 18446744073709551616.
  EXPECT_EQ(rekey::rekey_complete_payload_json(18446744073709551615ull, {}, {}),
            "{\"rekey_epoch\":18446744073709551615,\"wrapped_new_vault_key\":[],\"recovery_wrapped_vk\":[]}");
}

// B first records the announced rotation as pending rows and keeps its old key. Its next opening
// by password unwraps the new key, re-keys the vault and clears those rows.
TEST_F(Rotation, DeviceBCompletesARotationAtItsNextPasswordOpening) {
  fill(a_.vault, 3);
  const Key32 old_key = a_.vault.vault_key();
  const auto before = open_all(a_.vault.db(), old_key);
  const std::filesystem::path b_dir = dir_ / "b";
  make_device_b(a_dir(), b_dir, "b's own password", old_key);
  {
    Vault b = must(Vault::open(b_dir, bytes_of("b's own password")));
    // With nothing announced yet the call succeeds and returns false, meaning that no rotation was
    // completed.
    EXPECT_FALSE(must(b.apply_pending_remote_rekey(bytes_of("b's own password"))));
  }

  // Handing in the existing recovery key keeps it valid, which is why it can still open B at the
  // end of the test.
  EXPECT_FALSE(must(a_.vault.rotate_vault_key(bytes_of(kPassword), a_.recovery_key)).has_value());
  const Key32 new_key = a_.vault.vault_key();
  // Copied out of the temporary vector, which is gone after this statement. at(0) throws if there
  // was no announcement, rather than reading past the end.
  const crdt::Operation announce = ops_of_kind(a_.vault, crdt::OpType::RekeyComplete).at(0);
  const codec::Uuid later = codec::Uuid::new_v4();
  must_ok(a_.vault.create_entry_fields(later, {{"title", field_bytes("written after the rotation")}}));

  {
    Vault b = must(Vault::open(b_dir, bytes_of("b's own password")));
    must_ok(announce.verify(a_.vault.signing_key().public_key()));
    // Applied with B's current key, which is still the old one. The epoch is only noted as pending
    // here.
    const sync::ApplyResult applied = must(sync::apply_rekey_complete(b.db(), b.vault_key(), announce));
    EXPECT_EQ(applied, sync::ApplyResult::applied());
    EXPECT_EQ(meta_text(b, meta::kRekeyPendingEpoch), "1");
    // Replication brings A's later entry, sealed under the new key.
    auto read = must(a_.vault.db().prepare(
        "SELECT encrypted_blob, hlc_wall, hlc_logical, hlc_device, created_at FROM entries WHERE id = ?1"));
    // Bind positions count from 1 and result columns from 0. The id comes from the variable, so
    // column 0 of the read goes to parameter 2 of the write, and so on up to column 4 and
    // parameter 6.
    must_ok(read.bind_text(1, later.to_string()));
    ASSERT_TRUE(must(read.step()));
    auto write = must(b.db().prepare(
        "INSERT INTO entries (id, encrypted_blob, hlc_wall, hlc_logical, hlc_device, created_at) VALUES (?1, ?2, ?3, "
        "?4, ?5, ?6)"));
    must_ok(write.bind_text(1, later.to_string()));
    must_ok(write.bind_blob(2, must(read.column_blob(0))));
    must_ok(write.bind_i64(3, must(read.column_i64(1))));
    must_ok(write.bind_i64(4, must(read.column_i64(2))));
    must_ok(write.bind_text(5, must(read.column_text(3))));
    must_ok(write.bind_i64(6, must(read.column_i64(4))));
    must(write.execute());
  }

  // Neither the raw key nor the recovery key alone completes it.
  EXPECT_TRUE(Vault::open_with_vault_key(b_dir, old_key).ok());
  EXPECT_TRUE(Vault::open_with_recovery_key(b_dir, a_.recovery_key).ok());

  // No explicit call to apply_pending_remote_rekey is made; opening by password does that work
  // itself.
  Vault b = must(Vault::open(b_dir, bytes_of("b's own password")));
  EXPECT_TRUE(b.vault_key() == new_key);
  EXPECT_EQ(b.header().rekey_epoch, 1u);
  EXPECT_EQ(meta_text(b, meta::kRekeyEpoch), "1");
  EXPECT_EQ(count(b, "SELECT COUNT(*) FROM vault_meta WHERE key LIKE 'rekey_pending_%'"), 0);
  const auto content = must(b.read_entry_content(later));
  ASSERT_TRUE(content.has_value());
  auto after = open_all(b.db(), new_key);
  // The entry written after the rotation was not in the earlier snapshot, so it is taken out
  // before the comparison. Its content was checked separately above.
  after.erase("entries/" + later.to_string());
  EXPECT_EQ(after, expected_after(before));

  EXPECT_TRUE(Vault::load_device_key(b_dir, new_key).ok());
  EXPECT_FALSE(Vault::load_device_key(b_dir, old_key).ok());
  EXPECT_TRUE(must(Vault::load_device_exchange_key(b_dir, new_key)).has_value());
  // The database file itself is under the new key, not just the rows inside it.
  EXPECT_EQ(store::VaultDb::open(b_dir / "vault.db", old_key.bytes()).error().kind(), ErrorKind::InvalidPassword);
  EXPECT_TRUE(Vault::open_with_recovery_key(b_dir, a_.recovery_key).ok());
  // The devices share a vault key but not a password, so completing A's rotation must not make A's
  // password work on B.
  EXPECT_EQ(Vault::open(b_dir, bytes_of(kPassword)).error().kind(), ErrorKind::InvalidPassword);
}

// Pending rows as replication leaves them, on a vault at epoch 1.
class PendingRekey : public Rotation {
 protected:
  // Starting from epoch 1 leaves room for a pending epoch below the header's, equal to it and
  // above it. A fatal failure here keeps the test body from running.
  void SetUp() override {
    must(a_.vault.rotate_vault_key(bytes_of(kPassword), a_.recovery_key));
    ASSERT_EQ(a_.vault.header().rekey_epoch, 1u);
  }
  // Callers give either text or a blob, since both bind to parameter 2 and the later bind would
  // win. With neither, SQLite stores NULL. Replacing on conflict lets loops write the same key
  // repeatedly.
  void put(std::string_view key, std::optional<std::string> text, std::optional<Bytes> blob = std::nullopt) {
    auto s = must(a_.vault.db().prepare("INSERT OR REPLACE INTO vault_meta (key, value) VALUES (?1, ?2)"));
    must_ok(s.bind_text(1, key));
    if (text) must_ok(s.bind_text(2, *text));
    if (blob) must_ok(s.bind_blob(2, *blob));
    must(s.execute());
  }
  // Writes three rows, or two without the recovery box. The epoch is stored exactly as given so
  // that malformed text can be tried. A null wrap_key seals the announced key under the vault's
  // current key, which makes it openable; another key makes it unopenable.
  void put_pending(const std::string& epoch, bool with_recovery = true, const Key32* wrap_key = nullptr) {
    const Key32 current = a_.vault.vault_key();
    const Key32 announced = crypto::keys::generate_random_key();
    put(meta::kRekeyPendingEpoch, epoch);
    put(meta::kRekeyPendingWrappedNewVaultKey, std::nullopt,
        must(crypto::cipher::encrypt(wrap_key ? *wrap_key : current, announced.bytes(),
                                     bytes_of(rekey::kRekeyWrapLabel))));
    if (with_recovery) put(meta::kRekeyPendingRecoveryWrappedVk, std::nullopt, Bytes(72, 1));
  }
  std::int64_t pending_rows() {
    return count(a_.vault, "SELECT COUNT(*) FROM vault_meta WHERE key LIKE 'rekey_pending_%'");
  }
};

TEST_F(PendingRekey, NoRowChangesNothing) {
  const std::int64_t rows = count(a_.vault, "SELECT COUNT(*) FROM vault_meta");
  EXPECT_FALSE(must(a_.vault.apply_pending_remote_rekey(bytes_of(kPassword))));
  EXPECT_EQ(count(a_.vault, "SELECT COUNT(*) FROM vault_meta"), rows);
}

TEST_F(PendingRekey, AnEpochNotAboveTheHeadersIsDeleted) {
  for (const std::string epoch : {"1", "+1", "0", "+0"}) {
    SCOPED_TRACE(epoch);
    put_pending(epoch);
    // The pending box would open under this key, so the comparison after the call shows that a
    // stale epoch does not bring in the announced key.
    const Key32 key = a_.vault.vault_key();
    EXPECT_FALSE(must(a_.vault.apply_pending_remote_rekey(bytes_of(kPassword))));
    EXPECT_EQ(pending_rows(), 0);
    EXPECT_TRUE(a_.vault.vault_key() == key);
  }
}

TEST_F(PendingRekey, AnUnreadableEpochFailsOpeningAndKeepsTheRows) {
  // Neither spaces, a minus sign, a hex prefix nor a decimal point is tolerated.
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit number can hold.
  for (const std::string epoch : {"2 ", " 2", "-2", "", "18446744073709551616", "0x2", "2.0"}) {
    SCOPED_TRACE(epoch);
    put_pending(epoch);
    const auto r = a_.vault.apply_pending_remote_rekey(bytes_of(kPassword));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "invalid header: invalid pending rekey epoch: " + epoch);
    EXPECT_EQ(pending_rows(), 3);
  }
  // The opening fails the same way and the vault stays locked.
  EXPECT_EQ(Vault::open(a_dir(), bytes_of(kPassword)).error().kind(), ErrorKind::InvalidHeader);
}

TEST_F(PendingRekey, ANewerEpochWithoutItsRowsOrUnderAnotherKeyChangesNothing) {
  const VaultHeader header = a_.vault.header();
  put_pending("2", /*with_recovery=*/false);
  auto r = a_.vault.apply_pending_remote_rekey(bytes_of(kPassword));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Database);
  EXPECT_EQ(pending_rows(), 2);

  const Key32 stranger = crypto::keys::generate_random_key();
  // This replaces the two rows left from the first half and adds the missing third, so the only
  // thing wrong now is the key the box was sealed under.
  put_pending("2", true, &stranger);
  r = a_.vault.apply_pending_remote_rekey(bytes_of(kPassword));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "incorrect master password or header tampered");
  EXPECT_EQ(pending_rows(), 3);
  EXPECT_EQ(a_.vault.header(), header);
  // The header exists both in memory and on disk, and a failed attempt must leave both as they
  // were.
  EXPECT_EQ(must(VaultHeader::read_from_file(a_.vault.header_path())), header);
}

TEST_F(PendingRekey, ANewerEpochCompletesAndSkipsEpochs) {
  // The vault goes straight from epoch 1 to 5, because the new epoch is taken from the row and not
  // counted up by one.
  put_pending("+5");
  EXPECT_TRUE(must(a_.vault.apply_pending_remote_rekey(bytes_of(kPassword))));
  EXPECT_EQ(a_.vault.header().rekey_epoch, 5u);
  EXPECT_EQ(meta_text(a_.vault, meta::kRekeyEpoch), "5");
  EXPECT_EQ(pending_rows(), 0);
  // The header now opens under the password for epoch 5; the recovery wrap is the announced one.
  EXPECT_TRUE(must(a_.vault.header().unlock(bytes_of(kPassword))) == a_.vault.vault_key());
  // The 72 bytes of value 1 written by put_pending arrive in the header byte for byte.
  EXPECT_EQ(a_.vault.header().recovery_wrapped_vk, Bytes(72, 1));
  EXPECT_TRUE(Vault::open(a_dir(), bytes_of(kPassword)).ok());
}

TEST(InterruptedRotation, IsFinishedByThePasswordAndRefusedToTheRawKey) {
  testing::TempDir dir("qb-rotate");
  const std::filesystem::path path = dir / "v";
  Key32 old_key, recovery;
  std::map<std::string, std::string> before;
  {
    CreatedVault c = must(Vault::create(path, bytes_of(kPassword), kSmall));
    fill(c.vault, 2);
    old_key = c.vault.vault_key();
    recovery = c.recovery_key;
    before = open_all(c.vault.db(), old_key);
    // The rotation is begun on a copy of the header and on the header file, then the block ends
    // and closes the vault before anything finishes the run.
    VaultHeader h = c.vault.header();
    must(rekey::start_rekey(h, c.vault.header_path(), bytes_of(kPassword), recovery));
  }
  // The refusal must leave the interrupted state in place, because the password opening that
  // follows is what finishes it.
  EXPECT_EQ(Vault::open_with_vault_key(path, old_key).error(), VaultError::rekey_in_progress(2));
  Vault v = must(Vault::open(path, bytes_of(kPassword)));
  EXPECT_FALSE(v.header().rekey_in_progress);
  // Finishing the run counts as the first rotation, so the epoch ends at 1 and not 2.
  EXPECT_EQ(v.header().rekey_epoch, 1u);
  EXPECT_EQ(open_all(v.db(), v.vault_key()), expected_after(before));
  // The interrupted run is announced now.
  EXPECT_EQ(ops_of_kind(v, crdt::OpType::RekeyComplete).size(), 1u);
  EXPECT_TRUE(Vault::open_with_recovery_key(path, recovery).ok());
}

}  // namespace
}  // namespace vault_core::rekey_test
