// Entry writes and the stale-password check on real vault files, each beside a floor measured in
// the same iterations.
//
// Writes: create and update with 1k and 10k entries already present. Floor: the least a signed,
// sealed write can cost here — one transaction on a bare SQLCipher connection in the same
// directory holding one INSERT of a sealed blob of the same size, one Ed25519 signature and one
// seal. `ratio_to_floor` is entry write time / floor time. Each write is also made on a twin vault
// of the same size from which the op_log entry index was dropped: `ratio_to_no_index` is the cost
// of keeping that index.
//
// Stale check: 10k entries and 50k operations, the password updates spread over a quarter of the
// entries (three quarters were never updated, the usual case), threshold 0 days (every entry is
// reported, so every entry is read). Floor: reading and unsealing every live entry's blob with
// one plain SELECT.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/hex.hpp"
#include "core/crypto/cipher.hpp"
#include "core/vault/op_log.hpp"
#include "core/sync/state_hash.hpp"
#include "core/vault/vault.hpp"
#include "core/codec/text.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using vault_core::EntryContent;
using vault_core::FieldList;
using vault_core::Vault;
using vault_core::codec::Uuid;

constexpr std::string_view kPassword = "correct horse battery staple";
constexpr std::int64_t kWriteIterations = 150;
constexpr std::size_t kStaleOps = 50'000;

template <class F>
double seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

FieldList sample_fields(std::size_t i) {
  const std::string n = std::to_string(i);
  FieldList f;
  f.emplace_back("title", vault_core::field_bytes("Account " + n));
  f.emplace_back("username", vault_core::field_bytes("user" + n + "@example.com"));
  f.emplace_back("password", vault_core::field_bytes("pw-" + n + "-Xk3#vQ9!mZ"));
  f.emplace_back("url", vault_core::field_bytes("https://login.example.com/" + n));
  f.emplace_back("notes", vault_core::field_bytes("notes for account " + n));
  return f;
}

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// The floor's own SQLCipher file, keyed with a raw key like the vault's, prefilled to the same size.
class Floor {
 public:
  Floor(const std::filesystem::path& path, std::size_t rows, std::size_t plain_size)
      : plain_(plain_size, 0x5a), signer_(vault_core::crypto::keys::SigningKeyPair::generate()) {
    key_ = vault_core::crypto::keys::generate_salt();
    ok_ = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK;
    const std::string key_text = "x'" + vault_core::codec::hex_lower(key_) + "'";
    ok_ = ok_ && sqlite3_key_v2(db_, "main", key_text.data(), static_cast<int>(key_text.size())) == SQLITE_OK;
    ok_ = ok_ && exec(db_, "CREATE TABLE t (id TEXT PRIMARY KEY, blob BLOB NOT NULL, sig BLOB NOT NULL)");
    ok_ = ok_ && sqlite3_prepare_v2(db_, "INSERT INTO t (id, blob, sig) VALUES (?1, ?2, ?3)", -1, &insert_, nullptr) ==
                     SQLITE_OK;
    ok_ = ok_ && exec(db_, "PRAGMA synchronous = OFF") && exec(db_, "BEGIN");
    for (std::size_t i = 0; ok_ && i < rows; ++i) ok_ = insert_one();
    ok_ = ok_ && exec(db_, "COMMIT") && exec(db_, "PRAGMA synchronous = FULL");
  }
  ~Floor() {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }
  bool ok() const { return ok_; }

  // One signed, sealed write in its own transaction.
  bool write() { return exec(db_, "BEGIN IMMEDIATE") && insert_one() && exec(db_, "COMMIT"); }

 private:
  bool insert_one() {
    auto sealed = vault_core::crypto::cipher::encrypt(std::span<const std::uint8_t, 32>(key_), plain_, {});
    if (!sealed.ok()) return false;
    const auto sig = signer_.sign(*sealed);
    const std::string id = Uuid::new_v4().to_string();
    sqlite3_bind_text(insert_, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert_, 2, sealed->data(), static_cast<int>(sealed->size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert_, 3, sig.data(), static_cast<int>(sig.size()), SQLITE_TRANSIENT);
    const bool done = sqlite3_step(insert_) == SQLITE_DONE;
    sqlite3_reset(insert_);
    return done;
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  std::array<std::uint8_t, 32> key_{};
  std::vector<std::uint8_t> plain_;
  vault_core::crypto::keys::SigningKeyPair signer_;
  bool ok_ = false;
};

// A vault holding `entries` entries, built once per size and kept for the whole run.
struct Prepared {
  vault_core::testing::TempDir dir{"qb-bench-entries"};
  std::unique_ptr<Vault> vault;
  std::vector<Uuid> ids;
  std::unique_ptr<Vault> bare;  // the same entries, without the op_log entry index
  std::vector<Uuid> bare_ids;
  std::size_t plain_size = 0;
  std::unique_ptr<Floor> floor;
};

// Released at the end of main: at exit, OpenSSL's own cleanup would already have run before the
// connections are closed.
std::map<std::size_t, std::unique_ptr<Prepared>>& prepared_cache() {
  static std::map<std::size_t, std::unique_ptr<Prepared>> cache;
  return cache;
}

// A new vault in `dir` holding `entries` entries.
std::unique_ptr<Vault> filled_vault(const std::filesystem::path& dir, std::size_t entries, std::vector<Uuid>& ids) {
  const std::span<const std::uint8_t> pw = vault_core::codec::bytes_of(kPassword);
  auto created = Vault::create(dir, pw, vault_core::crypto::KdfParams{8, 1, 1});
  if (!created.ok()) return nullptr;
  auto v = std::make_unique<Vault>(std::move(created->vault));
  // Filling is not what is measured: no fsync while it runs.
  if (!v->db().execute_batch("PRAGMA synchronous = OFF").ok()) return nullptr;
  for (std::size_t i = 0; i < entries; ++i) {
    const Uuid id = Uuid::new_v4();
    if (!v->create_entry_fields(id, sample_fields(i)).ok()) return nullptr;
    ids.push_back(id);
  }
  if (!v->db().execute_batch("PRAGMA synchronous = FULL").ok()) return nullptr;
  return v;
}

Prepared* prepared(std::size_t entries) {
  auto& slot = prepared_cache()[entries];
  if (slot) return slot.get();
  auto p = std::make_unique<Prepared>();
  p->vault = filled_vault(p->dir / "v", entries, p->ids);
  p->bare = filled_vault(p->dir / "bare", entries, p->bare_ids);
  if (!p->vault || !p->bare) return nullptr;
  // The twin stays open, so no opening puts the index back.
  if (!p->bare->db().execute_batch("DROP INDEX idx_op_log_entry_field").ok()) return nullptr;
  // As after the program's first sync: the connection keeps its state tree, and every entry
  // write also notes its row for the next state hash.
  (void)vault_core::sync::compute_state_hash(p->vault->db());
  (void)vault_core::sync::compute_state_hash(p->bare->db());
  Vault& v = *p->vault;
  EntryContent sample;
  for (auto& [name, value] : sample_fields(entries)) sample.fields[name] = vault_core::FieldValue{value, v.clock()};
  auto bytes = sample.to_bytes();
  if (!bytes.ok()) return nullptr;
  p->plain_size = bytes->size();
  p->floor = std::make_unique<Floor>(p->dir / "floor.db", entries, p->plain_size);
  if (!p->floor->ok()) return nullptr;
  slot = std::move(p);
  return slot.get();
}

// Times one vault write per iteration, each followed by the same write on the twin without the
// index and one floor write, and reports the write rate beside both. `write(vault, ids, run)`
// performs one write and says whether it worked.
template <class Write>
void measure_writes(benchmark::State& state, const char* rate_name, Write&& write) {
  Prepared* p = prepared(static_cast<std::size_t>(state.range(0)));
  if (p == nullptr) {
    state.SkipWithError("preparing the vault failed");
    return;
  }
  double entry_s = 0, bare_s = 0, floor_s = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    bool ok = false, bare_ok = false, floor_ok = false;
    // Which of the two vaults writes first alternates, so neither always finds the disk busier.
    double t = 0;
    if (runs % 2 == 0) {
      t = seconds([&] { ok = write(*p->vault, p->ids, runs); });
      bare_s += seconds([&] { bare_ok = write(*p->bare, p->bare_ids, runs); });
    } else {
      bare_s += seconds([&] { bare_ok = write(*p->bare, p->bare_ids, runs); });
      t = seconds([&] { ok = write(*p->vault, p->ids, runs); });
    }
    state.SetIterationTime(t);
    floor_s += seconds([&] { floor_ok = p->floor->write(); });
    if (!ok || !bare_ok || !floor_ok) {
      state.SkipWithError("vault or floor write failed");
      return;
    }
    entry_s += t;
    ++runs;
  }
  if (runs == 0) return;
  state.counters[rate_name] = benchmark::Counter(static_cast<double>(runs), benchmark::Counter::kIsRate);
  state.counters["floor_per_s"] = floor_s > 0 ? static_cast<double>(runs) / floor_s : 0;
  state.counters["ratio_to_floor"] = floor_s > 0 ? entry_s / floor_s : 0;
  state.counters["ratio_to_no_index"] = bare_s > 0 ? entry_s / bare_s : 0;
}

void BM_CreateEntry(benchmark::State& state) {
  measure_writes(state, "creates_per_s", [](Vault& v, std::vector<Uuid>& ids, std::int64_t run) {
    const FieldList f = sample_fields(ids.size() + static_cast<std::size_t>(run));
    return v.create_entry_fields(Uuid::new_v4(), f).ok();
  });
}
BENCHMARK(BM_CreateEntry)->Arg(1000)->Arg(10000)->Iterations(kWriteIterations)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_UpdateEntry(benchmark::State& state) {
  measure_writes(state, "updates_per_s", [](Vault& v, std::vector<Uuid>& ids, std::int64_t run) {
    const Uuid& id = ids[static_cast<std::size_t>(run) % ids.size()];
    FieldList f;
    f.emplace_back("password", vault_core::field_bytes("changed-" + std::to_string(run)));
    return v.update_entry_fields(id, f).ok();
  });
}
BENCHMARK(BM_UpdateEntry)->Arg(1000)->Arg(10000)->Iterations(kWriteIterations)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Fills op_log up to `total` rows with signed password updates spread over the first quarter of
// the entries, in one transaction.
bool fill_ops(Prepared& p, std::size_t total) {
  Vault& v = *p.vault;
  auto count = v.db().prepare("SELECT COUNT(*) FROM op_log");
  if (!count.ok() || !count->step().ok()) return false;
  const auto have = count->column_i64(0);
  if (!have.ok()) return false;
  std::uint64_t seq = 0;
  if (!vault_core::align_seq_cursor_with_db(v.db(), v.device_id(), seq).ok()) return false;
  const auto key = v.vault_key();
  const std::vector<std::uint8_t> plain(40, 0x42);
  auto delta = vault_core::crypto::cipher::encrypt(key, plain, {});
  if (!delta.ok()) return false;
  auto tx = v.db().transaction(vault_core::store::TransactionBehavior::Immediate);
  if (!tx.ok()) return false;
  vault_core::crdt::HLC stamp = v.clock();
  for (auto i = static_cast<std::size_t>(*have); i < total; ++i) {
    stamp = vault_core::crdt::HLC::next(stamp, v.device_id());
    auto op = vault_core::crdt::Operation::new_signed(v.device_id(), ++seq, stamp, vault_core::crdt::OpType::Update,
                                                      p.ids[i % (p.ids.size() / 4)], std::string("password"), *delta,
                                                      v.signing_key());
    if (!op.ok() || !vault_core::insert_op_tx(*tx, *op).ok()) return false;
  }
  return tx->commit().ok();
}

// What the check cannot avoid when every entry is reported: read and unseal each live blob.
bool floor_read_all(Vault& v, std::size_t& read) {
  auto s = v.db().prepare("SELECT id, encrypted_blob FROM entries WHERE deleted = 0");
  if (!s.ok()) return false;
  const auto key = v.vault_key();
  read = 0;
  for (;;) {
    auto row = s->step();
    if (!row.ok()) return false;
    if (!*row) return true;
    auto blob = s->column_blob(1);
    if (!blob.ok() || !vault_core::crypto::cipher::decrypt(key, *blob, {}).ok()) return false;
    ++read;
  }
}

void BM_StalePasswords(benchmark::State& state) {
  Prepared* p = prepared(static_cast<std::size_t>(state.range(0)));
  if (p == nullptr || !fill_ops(*p, kStaleOps)) {
    state.SkipWithError("preparing the vault failed");
    return;
  }
  double check_s = 0, floor_s = 0;
  std::int64_t runs = 0;
  std::size_t reported = 0, read = 0;
  for (auto _ : state) {
    bool ok = false;
    const double t = seconds([&] {
      auto r = p->vault->get_stale_passwords(0);
      ok = r.ok();
      if (ok) reported = r->size();
    });
    state.SetIterationTime(t);
    bool floor_ok = false;
    floor_s += seconds([&] { floor_ok = floor_read_all(*p->vault, read); });
    if (!ok || !floor_ok || reported != read) {
      state.SkipWithError("stale check or floor read failed");
      return;
    }
    check_s += t;
    ++runs;
  }
  if (runs == 0) return;
  state.counters["entries"] = static_cast<double>(reported);
  state.counters["checks_per_s"] = benchmark::Counter(static_cast<double>(runs), benchmark::Counter::kIsRate);
  state.counters["floor_ms"] = floor_s / static_cast<double>(runs) * 1000.0;
  state.counters["ratio_to_floor"] = floor_s > 0 ? check_s / floor_s : 0;
}
BENCHMARK(BM_StalePasswords)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  prepared_cache().clear();
  return 0;
}
