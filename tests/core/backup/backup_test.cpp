// Backups of real vault files: both secrets, the argon2 program and python3-cbor2 as independent
// readers, refusals, the snapshot filter, and a second connection writing meanwhile.
#include "core/backup/backup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include "core/codec/hex.hpp"
#include "core/crypto/cipher.hpp"
#include "core/crypto/kdf.hpp"
#include "core/sync/checkpoint.hpp"
#include "core/sync/labels.hpp"
#include "core/vault/entries_fixture.hpp"
#include "support/argon2_cli.hpp"
#include "support/cbor_build.hpp"

namespace vault_core::backup {
namespace {

using entries_test::kSmall;
using platform::Key32;
using testing::Bytes;
using vault_core::test::must;
using vault_core::test::must_ok;

// Differs from the "correct horse" password that creates the vault, so a backup that opens with it
// was sealed under its own passphrase and not under the vault's password.
constexpr std::string_view kPassphrase = "backup passphrase";

// The sync labels are strings, while the cipher takes bytes. Each wrap has its own label, and a
// test that opens or reseals one by hand must pass the label belonging to that wrap.
std::span<const std::uint8_t> label(std::string_view l) { return codec::bytes_of(l); }

// Runs a command and returns its standard output.
std::string run(const std::string& cmd) {
  // Only standard output is collected, and the exit status is dropped. A command that cannot start
  // or that fails therefore shows up as empty or short output, which the caller's comparison must
  // catch.
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Each test gets a new vault in its own temporary directory, with a hand-driven clock and the
// recovery key handed out at creation. A real file is needed because one test opens the same vault
// through a second connection.
class BackupTest : public ::testing::Test {
 protected:
  // Runs SQL straight on the vault's database, which lets tests plant rows and damage that the
  // vault's own calls would not produce.
  void exec(const std::string& sql) { must_ok(vault_.db().execute_batch(sql)); }

  // Goes through the vault, so the entry comes with an operation in op_log. The tests of the
  // snapshot filter and of row counts rely on that; a row inserted by plain SQL would have none.
  codec::Uuid new_entry(std::initializer_list<std::pair<std::string_view, std::string_view>> list = {
                            {"title", "t"}, {"password", "p"}}) {
    const codec::Uuid id = codec::Uuid::new_v4();
    must_ok(vault_.create_entry_fields(id, entries_test::fields(list)));
    return id;
  }

  // A tombstone, a revoked device, agents of two statuses, a policy, checkpoints without and
  // with an audit anchor summary.
  void fill_every_table() {
    live_ = new_entry();
    tomb_ = new_entry({{"title", "gone"}});
    // Deleting leaves the row in place, marked as deleted, so the backup is expected to hold two
    // entries and not one.
    must_ok(vault_.delete_entry(tomb_));
    exec("INSERT INTO devices (device_id, name_enc, exchange_key, signing_key, last_seen, revoked) VALUES "
         "('00000000-0000-4000-8000-000000000001', x'01', zeroblob(32), zeroblob(32), 3, 1)");
    // The policy goes in before the agents, because both of them name p-1.
    exec("INSERT INTO policies VALUES ('p-1', 'default', x'0102', 1, 2)");
    exec("INSERT INTO agents (agent_id, name_enc, agent_type, policy_id, created_by, created_at, status) VALUES "
         "('a-1', x'00', 'cli', 'p-1', 'owner', 5, 'revoked'), ('a-2', NULL, 'mcp', 'p-1', 'owner', 6, 'active')");
    // This checkpoint is made before an audit anchor row exists and the next one after. The order
    // decides which of the two carries the anchor fields, and the tests expect the first without
    // them.
    must(vault_.create_checkpoint());
    // The anchor belongs to the vault's own device. Its hash of 32 zero bytes and its time 77 are
    // the values expected back in the second checkpoint.
    exec("INSERT INTO agent_audit_anchors (device_id, latest_rowid, latest_hash, latest_timestamp, window_start, "
         "window_end, entries_in_window, total_entries, signature, created_at) VALUES ('" +
         vault_.device_id().to_string() + "', 1, zeroblob(32), 77, 0, 1, 1, 1, x'00', 1)");
    must(vault_.create_checkpoint());
  }

  // The default costs are the smallest used here, 8 KiB and one pass in one lane, so that tests
  // making many backups stay quick. Tests about the costs themselves pass their own.
  Bytes backup(const crypto::KdfParams& params = kSmall) {
    return must(vault_.create_backup_with_kdf(codec::bytes_of(kPassphrase), recovery_, params));
  }

  // The bundle's plaintext, opened by hand with the recovery key.
  Bytes plaintext_of(const Bytes& file_bytes) {
    const BackupFile f = must(parse_backup_file(file_bytes));
    // Two steps: the recovery key opens the wrapped data key, then that key opens the bundle. Each
    // uses its own label.
    const auto dek = must(crypto::cipher::decrypt(recovery_, f.recovery_wrapped_dek, label(sync::kBackupRecoveryLabel)));
    const auto plain = must(crypto::cipher::decrypt(Key32(dek.bytes().first<32>()), f.encrypted_bundle,
                                                    label(sync::kBackupBundleLabel)));
    // Copied out because the decrypted buffer belongs to a local object that ends with this
    // function.
    return {plain.bytes().begin(), plain.bytes().end()};
  }

  std::int64_t count(std::string_view table) {
    return store::test::query_i64(vault_.db(), "SELECT COUNT(*) FROM " + std::string(table));
  }

  testing::TempDir dir_{"qb-backup"};
  ManualClock clock_{entries_test::kT0};
  // Declared after dir_ and clock_, which it uses, and before vault_ and recovery_, which refer
  // into it. Members are initialized in declaration order, so moving this line would leave those
  // references or the path pointing at objects not yet built.
  CreatedVault created_ = must(Vault::create(dir_ / "v", codec::bytes_of("correct horse"), kSmall, clock_));
  Vault& vault_ = created_.vault;
  const Key32& recovery_ = created_.recovery_key;
  codec::Uuid live_, tomb_;
};


TEST_F(BackupTest, BothSecretsOpenTheSameBundleAndVaultKey) {
  fill_every_table();
  const Bytes file = backup();
  // Either secret must lead to the same data key, and so to equal bundles and the same vault key.
  // Comparing the vault key with the live vault shows that the wrapped copy is the real one, not
  // merely that both paths agree.
  const DecryptedBackup by_phrase = must(decrypt_backup_with_passphrase_full(file, codec::bytes_of(kPassphrase)));
  const DecryptedBackup by_key = must(decrypt_backup_with_recovery_key_full(file, recovery_));
  EXPECT_EQ(by_phrase.bundle, by_key.bundle);
  EXPECT_EQ(by_phrase.vault_key, vault_.vault_key());
  EXPECT_EQ(by_key.vault_key, vault_.vault_key());

  const BackupBundle& b = by_key.bundle;
  EXPECT_EQ(b.vault_id, vault_.header().vault_id);
  EXPECT_EQ(b.header_bytes, must(vault_.header().to_bytes()));
  EXPECT_EQ(b.recovery_wrapped_vk, vault_.header().recovery_wrapped_vk);
  ASSERT_EQ(b.entries.size(), 2u);
  for (const BackupEntry& e : b.entries) {
    SCOPED_TRACE(e.id);
    // Deleted entries travel with the backup. The flag and the deletion time must go together: the
    // tombstone has both, the live entry neither.
    EXPECT_EQ(e.deleted, e.id == tomb_.to_string());
    EXPECT_EQ(e.deleted_at.has_value(), e.deleted);
  }
  ASSERT_EQ(b.devices.size(), 2u);
  EXPECT_TRUE(b.devices[0].revoked);  // ordered by id: no random id sorts before the revoked one
  ASSERT_EQ(b.agents.size(), 2u);
  EXPECT_EQ(b.agents[0].status, "revoked");
  EXPECT_EQ(b.agents[1].status, "active");
  ASSERT_EQ(b.policies.size(), 1u);
  EXPECT_EQ(b.policies[0].config_enc, (Bytes{1, 2}));
  // No snapshot exists here, so the filter has nothing to leave out and the whole operation log
  // must be present.
  EXPECT_EQ(static_cast<std::int64_t>(b.op_log.size()), count("op_log"));
  ASSERT_EQ(b.checkpoints.size(), 2u);
  EXPECT_FALSE(b.checkpoints[0].audit_anchor_hash);
  EXPECT_EQ(b.checkpoints[1].audit_anchor_hash, Bytes(32, 0));
  EXPECT_EQ(b.checkpoints[1].audit_anchor_timestamp, 77u);

  // Decoding then encoding gives the same bytes, for the bundle and for the file.
  const Bytes plain = plaintext_of(file);
  // Equal bytes are a stronger check than equal records: they show that decoding lost nothing and
  // that the encoder has one fixed form for given contents.
  EXPECT_EQ(encode_bundle(*decode_bundle(plain)), plain);
  EXPECT_EQ(must(parse_backup_file(file)).to_bytes(), file);
}

// Vault, passphrase and recovery key are the same both times, so every difference must come from
// values drawn afresh for each backup.
TEST_F(BackupTest, TwoBackupsShareNoSaltKeyOrCiphertext) {
  const BackupFile a = must(parse_backup_file(backup()));
  const BackupFile b = must(parse_backup_file(backup()));
  EXPECT_NE(a.passphrase_salt, b.passphrase_salt);
  EXPECT_NE(a.passphrase_wrapped_dek, b.passphrase_wrapped_dek);
  EXPECT_NE(a.recovery_wrapped_dek, b.recovery_wrapped_dek);
  EXPECT_NE(a.backup_wrapped_vault_key, b.backup_wrapped_vault_key);
  EXPECT_NE(a.encrypted_bundle, b.encrypted_bundle);
  // The 32-byte vault key plus the 40 bytes that sealing adds, the same 40 by which the encrypted
  // bundle exceeds its plaintext in the next test.
  EXPECT_EQ(a.backup_wrapped_vault_key.size(), 72u);
}

// python3-cbor2 as a reader that shares no code with ours.
TEST_F(BackupTest, AnIndependentReaderSeesTheEightKeysAndTheBundle) {
  // Every table is filled so that the row counts printed by the script say something; an empty
  // list would look the same as a table left out.
  fill_every_table();
  const Bytes file = backup();
  write_file(dir_ / "b.qbbackup", file);
  write_file(dir_ / "bundle.cbor", plaintext_of(file));
  const std::string script =
      "import cbor2,sys\n"
      "f=cbor2.load(open(sys.argv[1],'rb'))\n"
      "print(','.join(f.keys()))\n"
      "print(bytes(f['magic']).decode(), f['format_version'], len(f['passphrase_salt']), dict(f['kdf_params']),"
      " len(f['backup_wrapped_vault_key']), len(f['encrypted_bundle']))\n"
      "b=cbor2.load(open(sys.argv[2],'rb'))\n"
      "print(','.join(b.keys()))\n"
      "print(len(b['entries']), len(b['devices']), len(b['agents']), len(b['policies']), len(b['checkpoints']),"
      " sorted(len(c) for c in b['checkpoints']))\n";
  // The script goes to a file and gets its inputs as arguments. It needs the cbor2 module; if the
  // import fails, the output is empty and the comparison below reports it.
  write_file(dir_ / "read.py", Bytes(script.begin(), script.end()));
  const Bytes plain = plaintext_of(file);
  const std::string out = run("/usr/bin/python3 " + (dir_ / "read.py").string() + " " +
                              (dir_ / "b.qbbackup").string() + " " + (dir_ / "bundle.cbor").string());
  // Python keeps the keys in file order, so this fixes their order as well as their names. The
  // last line counts the rows of five tables, then the keys of each checkpoint: 7 without an
  // anchor, 9 with one.
  EXPECT_EQ(out,
            "magic,format_version,passphrase_salt,kdf_params,passphrase_wrapped_dek,recovery_wrapped_dek,"
            "backup_wrapped_vault_key,encrypted_bundle\n"
            "QBBACKUP 2 32 {'m_cost': 8, 't_cost': 1, 'p_cost': 1} 72 " +
                std::to_string(plain.size() + 40) +
                "\n"
                "vault_id,version,rekey_epoch,header_bytes,entries,devices,agents,policies,op_log,checkpoints,"
                "recovery_wrapped_vk\n"
                "2 2 2 1 2 [7, 9]\n");
}

// The passphrase key derived by the argon2 program from the file's own salt and costs opens the
// passphrase wrap, and the data key inside opens the rest.
TEST_F(BackupTest, TheArgon2ProgramDerivesThePassphraseKey) {
  // Memory in KiB, passes and lanes. These differ from the default costs, so an opener or writer
  // that ignored the file's own values would derive another key.
  const crypto::KdfParams params{64, 2, 2};
  std::optional<BackupFile> file;
  // The program takes the salt as an argument, which cannot hold a zero byte.
  for (int tries = 0; tries < 32 && !file; ++tries) {
    // About one random 32-byte salt in eight contains a zero byte, so a retry is common, but 32
    // failures in a row are practically impossible. Each try makes a complete new backup, since
    // the salt has to belong to the wrap that is opened later.
    BackupFile f = must(parse_backup_file(backup(params)));
    if (std::find(f.passphrase_salt.begin(), f.passphrase_salt.end(), 0) == f.passphrase_salt.end()) file = f;
  }
  ASSERT_TRUE(file);
  EXPECT_EQ(file->kdf_params, params);
  const std::string salt(file->passphrase_salt.begin(), file->passphrase_salt.end());
  const testing::CliRun cli = testing::run_cli(std::string(kPassphrase), salt, params);
  ASSERT_TRUE(cli.ok);
  const auto raw = codec::hex_decode(cli.hex);
  ASSERT_TRUE(raw && raw->size() == 32) << cli.hex;
  // The fixed-size span reads 32 bytes without checking, so the size assertion above must come
  // first.
  const Key32 phrase_key(std::span<const std::uint8_t, 32>(raw->data(), 32));
  const auto dek =
      must(crypto::cipher::decrypt(phrase_key, file->passphrase_wrapped_dek, label(sync::kBackupPassphraseLabel)));
  // From here on the program's key has done its part: the data key it uncovered opens the bundle
  // and the wrapped vault key, which must be the live one.
  EXPECT_EQ(must(decrypt_payload_with_dek(*file, dek.bytes())).vault_key, vault_.vault_key());
}

TEST_F(BackupTest, AWrongRecoveryKeyIsRefusedBeforeAnyRowIsRead) {
  Key32 wrong = recovery_;
  wrong[0] ^= 1;
  // With the table gone, any attempt to read entries fails with a database error. Getting the key
  // mismatch instead shows that the key was checked first.
  exec("DROP TABLE entries");
  auto refused = vault_.create_backup_with_kdf(codec::bytes_of(kPassphrase), wrong, kSmall);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "recovery key does not match this vault");
  // With the right key the missing table is what fails.
  auto failed = vault_.create_backup_with_kdf(codec::bytes_of(kPassphrase), recovery_, kSmall);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Database);
}

// A row that cannot be read as its declared type must stop the backup, not be skipped or filled
// with a default. First deleted is NULL; then it is set back to 0, so that in the second attempt
// the byte ff, which no UTF-8 text contains, is the only thing wrong.
TEST_F(BackupTest, RowsThatDoNotHoldTheirTypesFailTheBackup) {
  const codec::Uuid id = new_entry();
  exec("UPDATE entries SET deleted = NULL WHERE id = '" + id.to_string() + "'");
  auto r = vault_.create_backup_with_kdf(codec::bytes_of(kPassphrase), recovery_, kSmall);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Database);
  // Text that is not UTF-8 would make a bundle no reader accepts.
  exec("UPDATE entries SET deleted = 0, hlc_device = CAST(x'ff' AS TEXT)");
  auto bad_text = vault_.create_backup_with_kdf(codec::bytes_of(kPassphrase), recovery_, kSmall);
  ASSERT_FALSE(bad_text.ok());
  EXPECT_EQ(bad_text.error().kind(), ErrorKind::Database);
}

TEST_F(BackupTest, TheNewestSnapshotLeavesOutTheOperationsItCovers) {
  for (int i = 0; i < 3; ++i) new_entry();  // seq 2..4 after the DeviceAuth at 1
  // A version vector is keyed by device UUID, so this row can be covered by no snapshot and must
  // be kept, although its sequence number is only 1.
  exec("INSERT INTO op_log (device_id, seq, tracking_id, hlc_wall, hlc_logical, op_type, encrypted_delta, signature) "
       "VALUES ('not-a-uuid', 1, 'x-1', 0, 0, 0, x'', x'')");
  crdt::VersionVector older, newest;
  older.entries[vault_.device_id()] = 1;
  newest.entries[vault_.device_id()] = 2;
  auto insert_snapshot = [&](const crdt::VersionVector& vv, int created_at) {
    auto s = must(vault_.db().prepare("INSERT INTO snapshots (device_id, version_vector, state_hash, data, signature, "
                                      "created_at) VALUES ('d', ?1, x'', x'', x'', ?2)"));
    must_ok(s.bind_blob(1, vv.to_bytes()));
    must_ok(s.bind_i64(2, created_at));
    must(s.execute());
  };
  // The newer snapshot is inserted first, so picking the last inserted row would give the wrong
  // one; created_at has to decide.
  insert_snapshot(newest, 10);
  insert_snapshot(older, 5);
  const BackupBundle b = must(decrypt_backup_with_recovery_key_full(backup(), recovery_)).bundle;
  std::vector<std::pair<std::string, std::uint64_t>> kept;
  for (const BackupOpLogRow& o : b.op_log) kept.emplace_back(o.device_id, o.seq);
  const std::string me = vault_.device_id().to_string();
  // The snapshot made at 10 covers this device up to 2, so 1 and 2 drop out and 3 and 4 stay. Had
  // the one made at 5 been used, operation 2 would be here as well.
  EXPECT_EQ(kept, (std::vector<std::pair<std::string, std::uint64_t>>{{me, 3}, {me, 4}, {"not-a-uuid", 1}}));

  // An unreadable version vector must fail the backup; otherwise it would be unclear which
  // operations may be left out.
  exec("UPDATE snapshots SET version_vector = x'00'");
  auto r = vault_.create_backup_with_kdf(codec::bytes_of(kPassphrase), recovery_, kSmall);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with(
      "serialization error: backup snapshot version_vector decode: VV deserialization: "))
      << r.error().message();
}

TEST_F(BackupTest, OpeningRefusesWrongSecretsDamageAndOverCostFilesAtOnce) {
  const Bytes good = backup();
  const BackupFile parsed = must(parse_backup_file(good));
  // The real data key, taken out by hand, lets some cases below seal bad contents correctly.
  // Decryption then succeeds, and the check that comes after it is the one tested.
  const auto dek_plain = must(crypto::cipher::decrypt(recovery_, parsed.recovery_wrapped_dek,
                                                      label(sync::kBackupRecoveryLabel)));
  const Key32 dek(dek_plain.bytes().first<32>());
  // Edits a copy of the parsed file and encodes it again, so each case differs from a good backup
  // in one respect.
  auto changed = [&](auto edit) {
    BackupFile f = parsed;
    edit(f);
    return f.to_bytes();
  };
  Key32 wrong_key = recovery_;
  wrong_key[5] ^= 0x80;
  // by_phrase chooses which secret opens the file. The text "encryption" in expected is a marker:
  // it asks for that error kind instead of an exact message.
  struct Case {
    const char* name;
    Bytes file;
    bool by_phrase;
    std::string expected;
  };
  // A wrong passphrase and a damaged bundle give the same message, as both appear as a failed
  // decryption. The byte 80 is an empty CBOR array, so it is refused where a map is expected, both
  // as the bundle and as the whole file.
  const Case cases[] = {
      {"wrong passphrase", good, true, "incorrect master password or header tampered"},
      {"damaged bundle", changed([](BackupFile& f) { f.encrypted_bundle[30] ^= 1; }), false,
       "incorrect master password or header tampered"},
      {"bundle that is no bundle",
       changed([&](BackupFile& f) {
         f.encrypted_bundle = must(crypto::cipher::encrypt(dek, Bytes{0x80}, label(sync::kBackupBundleLabel)));
       }),
       false, "serialization error: backup bundle decode: invalid type: sequence, expected map"},
      {"vault key of 31 bytes",
       changed([&](BackupFile& f) {
         f.backup_wrapped_vault_key = must(crypto::cipher::encrypt(dek, Bytes(31, 1), label(sync::kBackupVaultKeyLabel)));
       }),
       false, "invalid key length: expected 32, got 31"},
      {"memory cost over the cap",
       changed([](BackupFile& f) { f.kdf_params.m_cost = crypto::kdf::kMaxMemoryCostKiB + 1; }), true, "encryption"},
      {"time cost over the cap", changed([](BackupFile& f) { f.kdf_params.t_cost = crypto::kdf::kMaxTimeCost + 1; }),
       true, "encryption"},
      {"not a backup", Bytes{0x80}, false, "invalid header: backup file: invalid type: sequence, expected map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the case with this name gets another passphrase; the others pass the right one, so that
    // the file itself is what is refused.
    auto r = c.by_phrase ? decrypt_backup_with_passphrase_full(
                               c.file, codec::bytes_of(std::string_view(c.name) == "wrong passphrase" ? "nope" : kPassphrase))
                         : decrypt_backup_with_recovery_key_full(c.file, recovery_);
    ASSERT_FALSE(r.ok());
    if (c.expected == "encryption")
      EXPECT_EQ(r.error().kind(), ErrorKind::Encryption) << r.error().message();
    else
      EXPECT_EQ(r.error().message(), c.expected);
  }
  // One flipped bit in the recovery key must give the same error kind as a wrong password.
  auto wrong = decrypt_backup_with_recovery_key_full(good, wrong_key);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().kind(), ErrorKind::InvalidPassword);
  // A caller may pass a data key of any length, so a short one must be refused by its length
  // before it is used.
  auto short_dek = decrypt_payload_with_dek(parsed, dek.bytes().first(31));
  ASSERT_FALSE(short_dek.ok());
  EXPECT_EQ(short_dek.error().message(), "invalid key length: expected 32, got 31");
}

// A file's own Argon2id costs are checked before any derivation: a crafted file cannot make the
// opener allocate gigabytes; the largest costs accepted still open.
TEST_F(BackupTest, FileCostsOverTheLimitsAreRefusedBeforeDeriving) {
  const BackupFile parsed = must(parse_backup_file(backup()));
  // Changes the costs alone; the wrap is still the one made at low cost. The passphrase is right,
  // so without the check the opener would start deriving at the costs named.
  auto with_costs = [&](crypto::KdfParams p) {
    BackupFile f = parsed;
    f.kdf_params = p;
    return f.to_bytes();
  };
  const std::string limits =
      "; this program accepts at most m_cost 1048576 (KiB), t_cost 16, p_cost 8 and m_cost times t_cost 4194304";
  struct Case {
    crypto::KdfParams costs;
    std::string asked;
  };
  // The first case breaks every limit. The next three go one step past a single limit: memory,
  // passes, then lanes, with 72 KiB because Argon2 needs at least 8 KiB a lane. The last keeps to
  // each limit, yet 1048576 times 5 is 5242880, more than the 4194304 allowed.
  const Case cases[] = {
      {{4'194'304, 64, 16}, "m_cost 4194304, t_cost 64, p_cost 16"},
      {{1'048'577, 1, 1}, "m_cost 1048577, t_cost 1, p_cost 1"},
      {{8, 17, 1}, "m_cost 8, t_cost 17, p_cost 1"},
      {{72, 1, 9}, "m_cost 72, t_cost 1, p_cost 9"},
      {{1'048'576, 5, 8}, "m_cost 1048576, t_cost 5, p_cost 8"},  // over the work in all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    auto r = decrypt_backup_with_passphrase_full(with_costs(c.costs), codec::bytes_of(kPassphrase));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "encryption failed: argon2 params: backup file asks for " + c.asked + limits);
  }
  // Memory, lanes and the work in all at their limits: one real derivation of 1 GiB, 4 passes.
  const crypto::KdfParams largest{crypto::kMaxFileMemoryCostKiB, 4, crypto::kMaxFileParallelism};
  // The limits are inclusive: 1048576 times 4 is exactly 4194304, so this backup must be both made
  // and opened.
  const Bytes big = backup(largest);
  EXPECT_EQ(must(parse_backup_file(big)).kdf_params, largest);
  const DecryptedBackup opened = must(decrypt_backup_with_passphrase_full(big, codec::bytes_of(kPassphrase)));
  EXPECT_EQ(opened.vault_key, must(decrypt_backup_with_recovery_key_full(big, recovery_)).vault_key);
}

// Another connection creates entries while backups are made: each backup is one consistent
// picture, so no entry is ever without its Create operation, nor an operation without its entry.
TEST_F(BackupTest, ASecondConnectionWritingMeanwhileNeverSplitsAnEntryFromItsOperation) {
  // The writer has a clock of its own, so the two threads share no clock object.
  ManualClock other_clock{entries_test::kT0};
  Vault writer = must(Vault::open(dir_ / "v", codec::bytes_of("correct horse"), other_clock));
  constexpr int kEntries = 150;
  std::atomic<bool> done{false};
  std::atomic<int> written{0};
  // A plain string, which only the writer thread touches until it is joined; the test reads it
  // after that. Together with the flag and the counter it is declared before the thread, and so
  // outlives it when an assertion leaves early.
  std::string writer_error;
  // Joined on every way out, a failed assertion included.
  std::jthread t([&] {
    for (int i = 0; i < kEntries; ++i) {
      Status s = writer.create_entry_fields(codec::Uuid::new_v4(), entries_test::fields({{"title", "w"}}));
      if (!s.ok()) {
        writer_error = s.error().message();
        break;
      }
      written.fetch_add(1);
    }
    // Set on success and on failure alike, so the loop below ends even if the writer stopped
    // early.
    done = true;
  });
  int backups = 0, while_writing = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (backups < 200 && std::chrono::steady_clock::now() < deadline) {
    // Read before the backup starts. If it is true, the writer had not finished when this backup
    // began, and the backup counts as one made during writing.
    const bool writing = !done.load();
    auto file = vault_.create_backup_with_kdf(codec::bytes_of(kPassphrase), recovery_, kSmall);
    ASSERT_TRUE(file.ok()) << file.error().message();
    const BackupBundle b = must(decrypt_backup_with_recovery_key_full(*file, recovery_)).bundle;
    std::set<std::string> rows, created;
    for (const BackupEntry& e : b.entries) rows.insert(e.id);
    for (const BackupOpLogRow& o : b.op_log)
      if (o.op_type == 0 && o.entry_id) created.insert(*o.entry_id);
    // Type 0 is the Create operation. If entries and op_log were read at different moments, an
    // entry written in between would be in one set and missing from the other.
    ASSERT_EQ(rows, created) << "backup " << backups;
    ++backups;
    if (writing) ++while_writing;
    // Ends only after a backup that began once the writer was done, so the full set of entries is
    // checked too, unless the cap of 200 or the 60 seconds comes first.
    if (done && !writing) break;
  }
  t.join();
  EXPECT_EQ(writer_error, "");
  EXPECT_EQ(written.load(), kEntries);
  // Without a backup made during writing the comparisons would prove nothing about concurrent
  // access, so that counts as a failure.
  EXPECT_GT(while_writing, 0);
}

}  // namespace
}  // namespace vault_core::backup
