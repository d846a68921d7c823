// Snapshots of a 10k-entry vault: verifying and applying one (signature, decryption, the state-hash
// proof on a scratch database, then the write) beside the floor of unsealing the same bundle and
// inserting its rows in one transaction, in the same run, with the peak memory of each; and
// making one. Each apply goes into a fresh copy of a receiving vault that trusts the maker.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "bench/bench_support.hpp"
#include "core/clock.hpp"
#include "core/codec/text.hpp"
#include "core/crypto/cipher.hpp"
#include "core/crypto/keys.hpp"
#include "core/store/db.hpp"
#include "core/sync/labels.hpp"
#include "core/sync/snapshot.hpp"
#include "core/vault/vault.hpp"

namespace {

using namespace vault_core;

// Only Vault::create in the fixture takes these costs. The copies being measured are opened with
// the vault key itself, so no password derivation enters the figures.
constexpr crypto::KdfParams kSmall{8, 1, 1};
constexpr int kEntries = 10'000;

std::filesystem::path scratch() { return bench_support::scratch_dir("qb-snapshot-bench"); }

using bench_support::must;
void must_ok(Status s) { must(std::move(s)); }

// Gives the number on the field's line, in KiB, or 0 when the file or the field is absent. For
// "VmRSS:  5120 kB" the result is 5120, as stol skips the leading blanks and stops at the unit.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  return 0;
}
// VmHWM back to the current resident size, so the next reading is the peak of what follows.
void reset_peak() {
  // Writing 5 to clear_refs makes the kernel reset the peak mark. If the open or the write fails,
  // the old mark stays, and the next reading is the peak since the last successful reset.
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0) return;
  if (::write(fd, "5", 1) != 1) {
  }
  ::close(fd);
}

// A maker holding kEntries sealed entries, and a receiver that joined it while it was empty.
struct Fixture {
  std::filesystem::path root = scratch();
  // Declared before maker, so it is destroyed after the vault that was created with it.
  ManualClock clock;
  platform::Key32 vault_key;
  std::optional<Vault> maker;
  sync::Snapshot snapshot;

  Fixture() {
    auto created = must(Vault::create(root / "maker", codec::bytes_of("bench password"), kSmall, clock));
    // The key has to be read before the vault is moved out on the next line. It later opens the
    // receiver copies and unseals the bundle for the floor.
    vault_key = created.vault.vault_key();
    maker.emplace(std::move(created.vault));
    const codec::Uuid id = codec::Uuid::new_v4();
    const auto pair = crypto::keys::SigningKeyPair::generate();
    const auto exchange = crypto::keys::generate_x25519_identity_keypair();
    // The admission must come before the entries are made, or the receiver would already hold rows
    // that the apply is meant to bring. The joined vault is a temporary, gone when its statement
    // ends, so no Vault object is open on the directory when it is copied.
    const sync::Snapshot first = must(maker->admit_joining_device(id, exchange.second, pair.public_key()));
    (void)must(Vault::join_from_snapshot(root / "receiver", maker->header(), vault_key, id, pair, exchange.first,
                                         maker->device_id(), first, std::nullopt, clock));
    for (int i = 0; i < kEntries; ++i) {
      // Each entry gets its own millisecond: entry 0 is made 1 ms after the start and entry 9,999
      // at 10,000 ms.
      clock.advance(std::chrono::milliseconds(1));
      const std::string t = "entry " + std::to_string(i);
      must_ok(maker->create_entry_fields(codec::Uuid::new_v4(), {{"title", field_bytes(t)},
                                                                  {"username", field_bytes("user-" + t)},
                                                                  {"password", field_bytes("pw-" + t)}}));
    }
    snapshot = must(maker->create_snapshot());
  }
  // The maker goes first so that its files are no longer in use when the tree is deleted. The
  // error_code overload keeps a failed removal from throwing out of the destructor, which would
  // end the process.
  ~Fixture() {
    maker.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

// Built on the first call, before that benchmark's loop starts, and shared by both benchmarks, so
// the 10,000 entries are made once per process.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// The placeholders are numbered in column order; the bind calls in floor_apply rely on that order.
constexpr std::string_view kFloorInsertSql =
    "INSERT INTO entries (id, encrypted_blob, hlc_wall, hlc_logical, hlc_device, deleted, deleted_at, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

// Unseal the bundle and insert its entry rows in one transaction: no proof, no merge.
void floor_apply(store::VaultDb& db, const platform::Key32& key, const sync::Snapshot& snap) {
  const auto plain = must(crypto::cipher::decrypt(key, snap.data, codec::bytes_of(sync::kSnapshotBundleLabel)));
  auto bundle = sync::decode_snapshot_bundle(plain.bytes());
  if (!bundle) std::abort();
  // One transaction for all rows means one commit, not one for each of the 10,000 inserts. The
  // commit falls inside the caller's timed span.
  store::Transaction tx = must(db.transaction(store::TransactionBehavior::Immediate));
  for (const auto& e : bundle->entries) {
    store::Statement s = must(tx.db().prepare_cached(kFloorInsertSql));
    must_ok(s.bind_text(1, e.id));
    must_ok(s.bind_blob(2, e.encrypted_blob));
    must_ok(s.bind_i64(3, e.hlc_wall));
    must_ok(s.bind_i64(4, e.hlc_logical));
    must_ok(s.bind_text(5, e.hlc_device));
    must_ok(s.bind_i64(6, e.deleted ? 1 : 0));
    must_ok(e.deleted_at ? s.bind_i64(7, *e.deleted_at) : s.bind_null(7));
    must_ok(s.bind_i64(8, e.created_at));
    (void)must(s.execute());
  }
  must_ok(tx.commit());
}

// Runs the full apply and the floor one after the other in each iteration, each on its own copy.
// The library's own time covers both together, so the separate results are in the counters: 300 ms
// against 100 ms gives a ratio of 3.
void BM_VerifyAndApplySnapshot(benchmark::State& state) {
  Fixture& f = fixture();
  double apply_s = 0, floor_s = 0;
  long apply_peak = 0, floor_peak = 0;
  int copy = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir_a = f.root / ("apply" + std::to_string(copy));
    const auto dir_f = f.root / ("floor" + std::to_string(copy++));
    // Without options, copy takes the files directly inside the directory but not those in
    // subdirectories.
    std::filesystem::copy(f.root / "receiver", dir_a);
    std::filesystem::copy(f.root / "receiver", dir_f);
    std::optional<Vault> a(must(Vault::open_with_vault_key(dir_a, f.vault_key, f.clock)));
    std::optional<Vault> fl(must(Vault::open_with_vault_key(dir_f, f.vault_key, f.clock)));
    state.ResumeTiming();

    // The base is read before the peak is reset, so the difference is the growth caused by the
    // step. A base of 50,000 KiB and a peak of 80,000 KiB give 30,000 KiB, shown as 29.3 MiB.
    long base = status_kib("VmRSS");
    reset_peak();
    const auto t0 = std::chrono::steady_clock::now();
    must_ok(a->apply_snapshot_with_trust_override(f.snapshot));
    const auto t1 = std::chrono::steady_clock::now();
    apply_peak = std::max(apply_peak, status_kib("VmHWM") - base);

    // Taken afresh, since memory that the apply left resident belongs to this base and not to the
    // floor's growth.
    base = status_kib("VmRSS");
    reset_peak();
    const auto t2 = std::chrono::steady_clock::now();
    floor_apply(fl->db(), f.vault_key, f.snapshot);
    const auto t3 = std::chrono::steady_clock::now();
    floor_peak = std::max(floor_peak, status_kib("VmHWM") - base);
    apply_s += std::chrono::duration<double>(t1 - t0).count();
    floor_s += std::chrono::duration<double>(t3 - t2).count();

    state.PauseTiming();
    // Both vaults are closed before their directories are deleted, and the timer is paused for it.
    a.reset();
    fl.reset();
    std::filesystem::remove_all(dir_a);
    std::filesystem::remove_all(dir_f);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  // Times are means over the iterations, while the peaks below are the largest growth seen in a
  // single one.
  state.counters["apply_ms"] = apply_s * 1000 / n;
  state.counters["floor_ms"] = floor_s * 1000 / n;
  state.counters["ratio"] = floor_s > 0 ? apply_s / floor_s : 0;
  state.counters["apply_peak_MiB"] = static_cast<double>(apply_peak) / 1024.0;
  state.counters["floor_peak_MiB"] = static_cast<double>(floor_peak) / 1024.0;
}
BENCHMARK(BM_VerifyAndApplySnapshot)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CreateSnapshot(benchmark::State& state) {
  Fixture& f = fixture();
  long peak = 0;
  for (auto _ : state) {
    const long base = status_kib("VmRSS");
    reset_peak();
    // The snapshot is destroyed at the end of this statement, but VmHWM keeps the high mark, so
    // the reading below still includes it.
    benchmark::DoNotOptimize(must(f.maker->create_snapshot()));
    peak = std::max(peak, status_kib("VmHWM") - base);
  }
  state.counters["peak_MiB"] = static_cast<double>(peak) / 1024.0;
}
BENCHMARK(BM_CreateSnapshot)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
