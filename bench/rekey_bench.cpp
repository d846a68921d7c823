// Vault key rotation of 10k entries and 50k operation deltas, phase by phase, beside its floor:
// the same opens and seals done in memory in batches of 100, plus one PRAGMA rekey of the same
// database file. And a restore from a backup at the default Argon2id cost, beside the Argon2id
// runs it cannot avoid (the file's, the new password's, the opening's and the rotation's three).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/text.hpp"
#include "core/crypto/cipher.hpp"
#include "core/crypto/kdf.hpp"
#include "core/crypto/keys.hpp"
#include "core/rekey/rekey.hpp"
#include "core/store/db.hpp"
#include "core/vault/op_log.hpp"
#include "core/vault/vault.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fsys = std::filesystem;
using vault_core::Vault;
using vault_core::codec::Uuid;
using vault_core::crypto::KdfParams;
using vault_core::platform::Key32;
using Clock = std::chrono::steady_clock;

// The restore benchmark passes `kRestoreEntries` as both entry and delta count, so its vault gets
// no updates beyond the creates.
constexpr std::size_t kEntries = 10'000;
constexpr std::size_t kDeltas = 50'000;
constexpr std::size_t kRestoreEntries = 1'000;
constexpr std::string_view kPassword = "correct horse battery";
constexpr std::string_view kPassphrase = "backup passphrase for the benchmark";
// Used for the source vaults both benchmarks prepare; the timed restore and its Argon2id floor
// take `KdfParams::defaults()` instead.
constexpr KdfParams kCheap{8, 1, 1};
// A passphrase restore with rotation: open the file, wrap for the new password, open the new
// vault, then start_rekey, run_rekey_to_completion and the unlock of the rotated header.
constexpr int kRestoreArgonRuns = 6;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::span<const std::uint8_t> bytes_of(std::string_view s) { return vault_core::codec::bytes_of(s); }

// Creates the entries through the vault's own API, then appends signed updates directly to the log
// until it holds `deltas` operations. `entries` must not be zero when `deltas` is larger, because
// the update loop takes an index modulo the number of ids. On false both callers abandon the
// vault.
bool fill(Vault& v, std::size_t entries, std::size_t deltas) {
  // Spares the fill a disk sync per create; the last line sets it back to FULL.
  if (!v.db().execute_batch("PRAGMA synchronous = OFF").ok()) return false;
  std::vector<Uuid> ids;
  for (std::size_t i = 0; i < entries; ++i) {
    const std::string n = std::to_string(i);
    vault_core::FieldList f;
    f.emplace_back("title", vault_core::field_bytes("Account " + n));
    f.emplace_back("username", vault_core::field_bytes("user" + n + "@example.com"));
    f.emplace_back("password", vault_core::field_bytes("pw-" + n + "-Xk3#vQ9!mZ"));
    const Uuid id = Uuid::new_v4();
    if (!v.create_entry_fields(id, f).ok()) return false;
    ids.push_back(id);
  }
  // Each create wrote one delta; the rest as signed password updates in one transaction.
  std::uint64_t seq = 0;
  // The `++seq` below relies on this call to move the cursor past the deltas the creates already
  // logged for this device.
  if (!vault_core::align_seq_cursor_with_db(v.db(), v.device_id(), seq).ok()) return false;
  const Key32 key = v.vault_key();
  auto tx = v.db().transaction(vault_core::store::TransactionBehavior::Immediate);
  if (!tx.ok()) return false;
  vault_core::crdt::HLC stamp = v.clock();
  // With 10,000 entries and 50,000 deltas this runs 40,000 times, four updates per entry: i =
  // 10,000 goes to `ids[0]`, i = 25,003 to `ids[5003]`.
  for (std::size_t i = entries; i < deltas; ++i) {
    auto delta = vault_core::crypto::cipher::encrypt(key, std::vector<std::uint8_t>(40, 0x42), {});
    // Each stamp is derived from the one before, starting at the vault's clock, so the updates
    // stay ordered behind the creates.
    stamp = vault_core::crdt::HLC::next(stamp, v.device_id());
    auto op = vault_core::crdt::Operation::new_signed(v.device_id(), ++seq, stamp, vault_core::crdt::OpType::Update,
                                                      ids[i % ids.size()], std::string("password"), *delta,
                                                      v.signing_key());
    if (!delta.ok() || !op.ok() || !vault_core::insert_op_tx(*tx, *op).ok()) return false;
  }
  // SQLite refuses to change `synchronous` inside a transaction, so the commit has to come first.
  return tx->commit().ok() && v.db().execute_batch("PRAGMA synchronous = FULL").ok();
}

// `source` is filled once and then only copied from; `work` is the copy that each iteration
// replaces and rotates.
struct Prepared {
  vault_core::testing::TempDir dir{"qb-bench-rekey"};
  fsys::path source() const { return dir / "source"; }
  fsys::path work() const { return dir / "work"; }
  std::vector<std::vector<std::uint8_t>> sealed;  // every value a rotation re-seals
};

// Builds the source vault on the first successful call and hands out the same one afterwards. A
// failure returns nullptr and leaves the slot empty, so a later call would start again.
Prepared* prepared() {
  static std::unique_ptr<Prepared> slot;
  if (slot) return slot.get();
  auto p = std::make_unique<Prepared>();
  {
    // `created` lives only inside this block, so the vault object is gone before its directory is
    // handed out for copying.
    auto created = Vault::create(p->source(), bytes_of(kPassword), kCheap);
    if (!created.ok() || !fill(created->vault, kEntries, kDeltas)) return nullptr;
    // Logged deltas are not among them: they keep the bytes they were signed with.
    for (std::string_view sql : {"SELECT encrypted_blob FROM entries"}) {
      auto s = created->vault.db().prepare(sql);
      if (!s.ok()) return nullptr;
      for (;;) {
        auto row = s->step();
        if (!row.ok() || !*row) break;
        p->sealed.push_back(s->column_blob(0).value());
      }
    }
  }
  slot = std::move(p);
  return slot.get();
}

// Phase boundaries as the rotation writes its header: entering 2, 3, 4, 5, 6, then the end.
std::vector<Clock::time_point>& header_writes() {
  static std::vector<Clock::time_point> v;
  return v;
}
void on_step(std::string_view point) {
  if (point == "header") header_writes().push_back(Clock::now());
}

// Each iteration rotates a fresh copy of the source vault under the clock, splits the time into
// phases from the recorded header writes, then times the floor on the same data.
void BM_RotateVaultKey(benchmark::State& state) {
  Prepared* p = prepared();
  if (p == nullptr) {
    state.SkipWithError("preparing the vault failed");
    return;
  }
  // Indexed by phase number, so 0 and 1 stay unused.
  double phase[7] = {};
  double total = 0, floor = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    std::error_code ec;
    fsys::remove_all(p->work(), ec);
    fsys::copy(p->source(), p->work(), fsys::copy_options::recursive, ec);
    // Opening happens before `t0`, so its key derivation is not part of the rotation time.
    auto v = Vault::open(p->work(), bytes_of(kPassword));
    if (ec || !v.ok()) {
      state.SkipWithError("copying or opening failed");
      return;
    }
    // Taken before the rotation, because the floor needs the key that the source's sealed values
    // and database are still under.
    const Key32 old_key = v->vault_key();
    // Timestamps of the previous iteration would break the count of six checked below.
    header_writes().clear();
    vault_core::rekey::set_step_hook(on_step);
    const auto t0 = Clock::now();
    const bool ok = v->rotate_vault_key(bytes_of(kPassword), std::nullopt).ok();
    const double t = seconds_since(t0);
    // Removed before the result is checked, so no early return leaves the hook installed.
    vault_core::rekey::set_step_hook(nullptr);
    const auto& w = header_writes();
    // Six writes bound five phases; with any other count the differences below would be assigned
    // to the wrong phase or read past the end.
    if (!ok || w.size() != 6) {
      state.SkipWithError("rotation failed");
      return;
    }
    // Phase 2 is `w[1] - w[0]` and phase 6 is `w[5] - w[4]`. Time before the first header write
    // counts in the total but in no phase.
    for (int ph = 2; ph <= 6; ++ph) phase[ph] += std::chrono::duration<double>(w[ph - 1] - w[ph - 2]).count();
    state.SetIterationTime(t);
    total += t;

    // The floor: the same values opened and sealed again in batches of 100, one PRAGMA rekey.
    const Key32 new_key = vault_core::crypto::keys::generate_random_key();
    const auto f0 = Clock::now();
    for (std::size_t i = 0; i < p->sealed.size(); i += 100) {
      std::vector<std::vector<std::uint8_t>> batch;
      // The `min` shortens the last batch: 250 values would give 0-99, 100-199 and 200-249.
      for (std::size_t j = i; j < std::min(i + 100, p->sealed.size()); ++j) {
        auto plain = vault_core::crypto::cipher::decrypt(old_key, p->sealed[j], {});
        if (!plain.ok()) {
          state.SkipWithError("floor decrypt failed");
          return;
        }
        batch.push_back(vault_core::crypto::cipher::encrypt(new_key, plain->bytes(), {}).value());
      }
      benchmark::DoNotOptimize(batch);
    }
    floor += seconds_since(f0);
    // Copying and opening this database falls between the two timed stretches, so the floor holds
    // only the re-sealing and the rekey itself.
    const fsys::path floor_db = p->dir / "floor.db";
    // `copy_file` without options fails if the target exists, as it would from the second
    // iteration on.
    fsys::remove(floor_db, ec);
    fsys::copy_file(p->source() / "vault.db", floor_db, ec);
    // The copy comes from the unrotated source, so it opens with the old key.
    auto db = vault_core::store::VaultDb::open(floor_db, old_key.bytes());
    const auto r0 = Clock::now();
    if (ec || !db.ok() || !db->rekey(new_key.bytes()).ok()) {
      state.SkipWithError("floor rekey failed");
      return;
    }
    floor += seconds_since(r0);
    ++runs;
  }
  if (runs == 0) return;
  const double n = static_cast<double>(runs);
  for (int ph = 2; ph <= 6; ++ph) state.counters["phase" + std::to_string(ph) + "_ms"] = phase[ph] / n * 1000.0;
  state.counters["sealed_values"] = static_cast<double>(p->sealed.size());
  state.counters["floor_ms"] = floor / n * 1000.0;
  state.counters["ratio_to_floor"] = floor > 0 ? total / floor : 0;
}
BENCHMARK(BM_RotateVaultKey)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

// Makes one backup file up front, then restores it into a new directory per iteration and times a
// single Argon2id derivation next to it for the floor.
void BM_RestoreFromBackup(benchmark::State& state) {
  vault_core::testing::TempDir dir("qb-bench-restore");
  // Held in memory outside the block below, so the source vault object is gone before the first
  // restore.
  std::vector<std::uint8_t> file;
  {
    auto created = Vault::create(dir / "source", bytes_of(kPassword), kCheap);
    if (!created.ok() || !fill(created->vault, kRestoreEntries, kRestoreEntries)) {
      state.SkipWithError("preparing the vault failed");
      return;
    }
    auto made = created->vault.create_backup(bytes_of(kPassphrase), created->recovery_key);
    if (!made.ok()) {
      state.SkipWithError("backup failed");
      return;
    }
    file = std::move(made).value();
  }
  double total = 0, argon = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    // `runs` grows after each completed iteration, so the targets are `restored-0`, `restored-1`
    // and so on, and no restore meets an earlier one's files.
    const fsys::path target = dir / ("restored-" + std::to_string(runs));
    const auto t0 = Clock::now();
    auto r = Vault::restore_from_backup_with_passphrase(target, bytes_of(kPassword), file, bytes_of(kPassphrase), true,
                                                        KdfParams::defaults());
    const double t = seconds_since(t0);
    if (!r.ok()) {
      state.SkipWithError("restore failed");
      return;
    }
    state.SetIterationTime(t);
    total += t;
    const auto salt = vault_core::crypto::keys::generate_salt();
    const auto a0 = Clock::now();
    if (!vault_core::crypto::kdf::derive_master_key(bytes_of(kPassword), salt, KdfParams::defaults()).ok()) {
      state.SkipWithError("argon2 failed");
      return;
    }
    // One derivation is measured and scaled: 0.5 s would give a floor of 3 s. If the restore path
    // gains or loses a derivation, `kRestoreArgonRuns` must follow or the ratio shifts.
    argon += seconds_since(a0) * kRestoreArgonRuns;
    ++runs;
  }
  if (runs == 0) return;
  state.counters["entries"] = static_cast<double>(kRestoreEntries);
  state.counters["argon2_runs"] = kRestoreArgonRuns;
  state.counters["argon2_floor_ms"] = argon / static_cast<double>(runs) * 1000.0;
  state.counters["ratio_to_floor"] = argon > 0 ? total / argon : 0;
}
BENCHMARK(BM_RestoreFromBackup)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
