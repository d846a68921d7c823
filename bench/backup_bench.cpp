// Backup creation and opening on a vault of 10k entries and 100k operations at the default
// Argon2id cost, and the state hash of that vault, each beside a floor measured in the same run.
//
// Backup floor: one Argon2id derivation at the same cost plus sealing (opening: unsealing) a
// buffer of the bundle's size: what no backup of these rows can avoid. Peak RSS is VmHWM above
// the resident size before the call; `peak_over_argon2` divides it by Argon2's 256 MiB.
// State hash floor: BLAKE3 over the same record bytes the hash reads, in one buffer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bench/argon2_cli.hpp"
#include "core/backup/backup.hpp"
#include "core/codec/cbor.hpp"
#include "core/codec/text.hpp"
#include "core/crypto/blake3.hpp"
#include "core/crypto/cipher.hpp"
#include "core/crypto/kdf.hpp"
#include "core/crypto/keys.hpp"
#include "core/store/db.hpp"
#include "core/sync/labels.hpp"
#include "core/sync/state_hash.hpp"
#include "core/vault/op_log.hpp"
#include "core/vault/vault.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using bench_support::reset_peak;
using bench_support::status_kib;
using vault_core::Vault;
using vault_core::codec::Uuid;
using vault_core::crypto::KdfParams;

// Entry count, and the total of logged operations including those that creating the entries
// produces.
constexpr std::size_t kEntries = 10'000;
constexpr std::size_t kOps = 100'000;
constexpr std::string_view kPassphrase = "backup passphrase for the benchmark";
// Divisor for `peak_over_argon2`. It is not read from KdfParams, so it has to be changed by hand
// if the default memory cost changes.
constexpr double kArgonMiB = 256.0;

template <class F>
double seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// State shared by the three benchmarks, so the costly vault is filled once. Members are destroyed
// in reverse order: the vault goes before `dir`, which holds its files.
struct Prepared {
  vault_core::testing::TempDir dir{"qb-bench-backup"};
  std::unique_ptr<Vault> vault;
  vault_core::platform::Key32 recovery;
  std::vector<std::uint8_t> file;  // made by the creation benchmark, opened by the next
  std::size_t bundle_bytes = 0;
};

// Owns the shared state in a static that starts empty. `prepared` fills it on first use and `main`
// empties it at the end.
std::unique_ptr<Prepared>& prepared_slot() {
  static std::unique_ptr<Prepared> p;
  return p;
}

// Creates the entries through the vault's own interface, then tops up the operation log directly
// until it reaches kOps. The new entry ids are appended to `ids`. Any failure returns false, and
// the caller then discards the vault.
bool fill(Vault& v, std::vector<Uuid>& ids) {
  // Filling does not need to survive a power loss, so waiting for the disk is switched off here
  // and restored once the rows are committed.
  if (!v.db().execute_batch("PRAGMA synchronous = OFF").ok()) return false;
  for (std::size_t i = 0; i < kEntries; ++i) {
    const std::string n = std::to_string(i);
    vault_core::FieldList f;
    f.emplace_back("title", vault_core::field_bytes("Account " + n));
    f.emplace_back("username", vault_core::field_bytes("user" + n + "@example.com"));
    f.emplace_back("password", vault_core::field_bytes("pw-" + n + "-Xk3#vQ9!mZ"));
    f.emplace_back("url", vault_core::field_bytes("https://login.example.com/" + n));
    const Uuid id = Uuid::new_v4();
    if (!v.create_entry_fields(id, f).ok()) return false;
    ids.push_back(id);
  }
  // The rest of the operations as signed password updates, written directly in one transaction.
  std::uint64_t seq = 0;
  // `seq` receives the last sequence number used by this device, so the new operations continue
  // the numbering without a gap or a duplicate.
  if (!vault_core::align_seq_cursor_with_db(v.db(), v.device_id(), seq).ok()) return false;
  const auto key = v.vault_key();
  // One ciphertext of 40 plaintext bytes serves as the delta of every added operation. It is
  // encrypted once, while each operation still gets its own signature.
  auto delta = vault_core::crypto::cipher::encrypt(key, std::vector<std::uint8_t>(40, 0x42), {});
  auto tx = v.db().transaction(vault_core::store::TransactionBehavior::Immediate);
  if (!delta.ok() || !tx.ok()) return false;
  vault_core::crdt::HLC stamp = v.clock();
  // `i` starts at the current `seq` and both advance together, so the last operation gets number
  // kOps. If creating the entries had used 40,000 numbers, 60,000 more would follow; if kOps were
  // already reached, none would.
  for (std::size_t i = seq; i < kOps; ++i) {
    // Each stamp is derived from the one before, starting at the vault's clock, so the added
    // operations are ordered after the existing ones and among themselves.
    stamp = vault_core::crdt::HLC::next(stamp, v.device_id());
    // The updates go round the entries in turn: with 10,000 ids, i = 40,003 updates the entry at
    // index 3.
    auto op = vault_core::crdt::Operation::new_signed(v.device_id(), ++seq, stamp, vault_core::crdt::OpType::Update,
                                                      ids[i % ids.size()], std::string("password"), *delta,
                                                      v.signing_key());
    if (!op.ok() || !vault_core::insert_op_tx(*tx, *op).ok()) return false;
  }
  // The commit has to come first, because SQLite does not allow the synchronous setting to change
  // inside a transaction.
  return tx->commit().ok() && v.db().execute_batch("PRAGMA synchronous = FULL").ok();
}

// Builds the shared vault on the first call and returns the same one afterwards. The slot is set
// only once everything has succeeded, so after a failure the next caller gets a fresh attempt and
// not a half-filled vault. The pointer stays owned by the slot.
Prepared* prepared() {
  auto& slot = prepared_slot();
  if (slot) return slot.get();
  auto p = std::make_unique<Prepared>();
  // The vault's own password uses a very cheap cost because unlocking it is not measured.
  auto created = Vault::create(p->dir / "v", vault_core::codec::bytes_of("correct horse battery"), KdfParams{8, 1, 1});
  if (!created.ok()) return nullptr;
  p->recovery = created->recovery_key;
  p->vault = std::make_unique<Vault>(std::move(created->vault));
  std::vector<Uuid> ids;
  if (!fill(*p->vault, ids)) return nullptr;
  slot = std::move(p);
  return slot.get();
}

std::span<const std::uint8_t> passphrase() { return vault_core::codec::bytes_of(kPassphrase); }

// One Argon2id at the default cost and one seal (or unseal) of `size` bytes.
bool floor_once(std::size_t size, bool open, double& total) {
  // Everything up to the timer is preparation, including a first seal that gives the opening case
  // a ciphertext to unseal. Only one derivation and one cipher call are added to `total`. The
  // derived key is not used for the cipher, which does not alter the cost of either step.
  const auto salt = vault_core::crypto::keys::generate_salt();
  const std::vector<std::uint8_t> plain(size, 0x5A);
  const auto label = vault_core::codec::bytes_of(vault_core::sync::kBackupBundleLabel);
  const auto data_key = vault_core::crypto::keys::generate_random_key();
  auto sealed = vault_core::crypto::cipher::encrypt(data_key, plain, label);
  if (!sealed.ok()) return false;
  bool ok = false;
  total += seconds([&] {
    ok = vault_core::crypto::kdf::derive_master_key(passphrase(), salt, KdfParams::defaults()).ok();
    ok = ok && (open ? vault_core::crypto::cipher::decrypt(data_key, *sealed, label).ok()
                     : vault_core::crypto::cipher::encrypt(data_key, plain, label).ok());
  });
  return ok;
}

// `measured` and `floor` are sums over the same runs, so their quotient equals the ratio of the
// averages. With no completed run it returns before dividing by zero.
void report(benchmark::State& state, double measured, double floor, long peak_kib, std::int64_t runs,
            std::size_t bundle_bytes) {
  if (runs == 0) return;
  state.counters["bundle_MiB"] = static_cast<double>(bundle_bytes) / (1024.0 * 1024.0);
  state.counters["floor_ms"] = floor / static_cast<double>(runs) * 1000.0;
  state.counters["ratio_to_floor"] = floor > 0 ? measured / floor : 0;
  state.counters["peak_MiB"] = static_cast<double>(peak_kib) / 1024.0;
  // KiB to MiB, then relative to Argon2's memory: 524,288 KiB is 512 MiB and gives 2.0.
  state.counters["peak_over_argon2"] = static_cast<double>(peak_kib) / 1024.0 / kArgonMiB;
}

void BM_CreateBackup(benchmark::State& state) {
  Prepared* p = prepared();
  if (p == nullptr) {
    state.SkipWithError("preparing the vault failed");
    return;
  }
  double measured = 0, floor = 0;
  long peak = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    // Clearing alone would keep the capacity. Releasing the previous backup's memory keeps it out
    // of the base reading that follows.
    p->file.clear();
    p->file.shrink_to_fit();
    reset_peak();
    const long base = status_kib("VmRSS");
    bool ok = false;
    const double t = seconds([&] {
      auto r = p->vault->create_backup(passphrase(), p->recovery);
      ok = r.ok();
      if (ok) p->file = std::move(r).value();
    });
    // The peak must be read before `floor_once`, whose own Argon2 run would raise VmHWM and be
    // counted as the backup's.
    peak = std::max(peak, status_kib("VmHWM") - base);
    state.SetIterationTime(t);
    // The floor's buffer is the encrypted bundle less 40 bytes. This runs before `ok` is checked,
    // so the size test keeps the empty file of a failed backup from being parsed and gives 0
    // instead.
    p->bundle_bytes = p->file.size() > 40 ? vault_core::backup::parse_backup_file(p->file)->encrypted_bundle.size() - 40 : 0;
    if (!ok || !floor_once(p->bundle_bytes, false, floor)) {
      state.SkipWithError("backup or floor failed");
      return;
    }
    measured += t;
    ++runs;
  }
  report(state, measured, floor, peak, runs, p->bundle_bytes);
}
BENCHMARK(BM_CreateBackup)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

// Works on the file left behind by BM_CreateBackup, which is registered first and therefore runs
// first. If a filter leaves that one out, the file is empty and this benchmark is skipped with an
// error.
void BM_OpenBackup(benchmark::State& state) {
  Prepared* p = prepared();
  if (p == nullptr || p->file.empty()) {
    state.SkipWithError("no backup to open (BM_CreateBackup runs first)");
    return;
  }
  double measured = 0, floor = 0;
  long peak = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    reset_peak();
    const long base = status_kib("VmRSS");
    bool ok = false;
    const double t = seconds([&] {
      auto r = vault_core::backup::decrypt_backup_with_passphrase_full(p->file, passphrase());
      // Comparing the entry count confirms that the whole bundle was decoded. The result is
      // released inside the timed lambda, but VmHWM still keeps the peak it reached.
      ok = r.ok() && r->bundle.entries.size() == kEntries;
    });
    peak = std::max(peak, status_kib("VmHWM") - base);
    state.SetIterationTime(t);
    if (!ok || !floor_once(p->bundle_bytes, true, floor)) {
      state.SkipWithError("opening or floor failed");
      return;
    }
    measured += t;
    ++runs;
  }
  report(state, measured, floor, peak, runs, p->bundle_bytes);
}
BENCHMARK(BM_OpenBackup)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

// The record bytes the state hash reads, concatenated: the floor's input.
std::vector<std::uint8_t> record_bytes(vault_core::store::VaultDb& db) {
  std::vector<std::uint8_t> out;
  auto s = db.prepare("SELECT id, encrypted_blob, deleted, deleted_at, created_at, hlc_wall, hlc_logical, hlc_device "
                      "FROM entries ORDER BY id");
  if (!s.ok()) return out;
  for (;;) {
    auto row = s->step();
    if (!row.ok() || !*row) break;
    vault_core::codec::CborWriter w;
    // Each record is an array of three: the tag, the table name and an array of the eight selected
    // columns in query order.
    w.begin_array(3);
    w.write_text(vault_core::sync::kStateHashTag);
    w.write_text("entries");
    w.begin_array(8);
    w.write_text(s->column_text(0).value());
    w.write_bytes(s->column_blob(1).value());
    w.write_bool(s->column_bool(2).value());
    // `fill` deletes no entries, so the deletion time is written as null without reading column 3.
    w.write_null();
    for (int c = 4; c < 7; ++c) w.write_int(s->column_i64(c).value());
    w.write_text(s->column_text(7).value());
    out.insert(out.end(), w.bytes().begin(), w.bytes().end());
  }
  return out;
}

void BM_StateHash(benchmark::State& state) {
  Prepared* p = prepared();
  if (p == nullptr) {
    state.SkipWithError("preparing the vault failed");
    return;
  }
  // The bytes are gathered once, before any timing, so the floor is hashing alone, whereas the
  // measured call also has to query and encode the rows.
  const std::vector<std::uint8_t> bytes = record_bytes(p->vault->db());
  double measured = 0, floor = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    bool ok = false;
    const double t = seconds([&] { ok = vault_core::sync::compute_state_hash(p->vault->db()).ok(); });
    state.SetIterationTime(t);
    floor += seconds([&] { benchmark::DoNotOptimize(vault_core::crypto::blake3::hash(bytes)); });
    if (!ok) {
      state.SkipWithError("state hash failed");
      return;
    }
    measured += t;
    ++runs;
  }
  if (runs == 0) return;
  state.counters["record_MiB"] = static_cast<double>(bytes.size()) / (1024.0 * 1024.0);
  state.counters["blake3_ms"] = floor / static_cast<double>(runs) * 1000.0;
  state.counters["ratio_to_blake3"] = floor > 0 ? measured / floor : 0;
}
BENCHMARK(BM_StateHash)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Destroys the vault and its scratch directory while `main` is still running, instead of leaving
  // them to static destruction at exit.
  prepared_slot().reset();
  return 0;
}
