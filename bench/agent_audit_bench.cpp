// Agent-data replication and the audit alerts, each beside a baseline measured in the same run.
//
// Merge: decoding, verifying and merging 5,000 audit envelopes (the cap of one exchange) into a
// vault database file, first all new, then all already present; baseline: 5,000 bare
// verify_signature calls on the same signing inputs.
// Alerts: detect_anomalies for the last 24 h with limit 100 (as the alerts command asks every
// 15 s on the window's thread) over a log of 1M rows spread over 30 days; baseline: its two SQL
// statements alone (the window query and the first-access grouping), rows stepped and read.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/agent/anomaly.hpp"
#include "core/agent/audit_query.hpp"
#include "core/agent/envelope.hpp"
#include "core/agent/sync_merge.hpp"
#include "core/clock.hpp"
#include "core/store/db.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace al = vault_core::agent::audit_log;
namespace an = vault_core::agent::anomaly;
using vault_core::codec::Uuid;
using vault_core::crypto::keys::SigningKeyPair;
using vault_core::store::VaultDb;

// Fixed instant in Unix milliseconds. Row timestamps and query windows are counted back from it,
// so the real date never changes which rows fall in range.
constexpr std::uint64_t kNow = 1'700'000'000'000ULL;
constexpr std::uint64_t kDay = 86'400'000ULL;

// Runs `f` once and returns the elapsed seconds from the steady clock, which adjustments to the
// system time cannot move. Results have to leave the lambda through captured references.
template <class F>
double seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Takes the Result by value so that its value can be moved out. A failure aborts the whole
// program, so no figure is reported from a run in which a step failed.
template <class T>
T must(vault_core::Result<T> r) {
  if (!r.ok()) std::abort();
  return std::move(r).value();
}

std::array<std::uint8_t, 32> key_bytes() {
  std::array<std::uint8_t, 32> k{};
  k.fill(0x21);
  return k;
}

// Signed envelopes and the baseline's inputs are prepared once. Each iteration then times three
// things against a new database: the first merge, a repeat of it, and the bare signature checks.
void BM_MergeEnvelopes(benchmark::State& state) {
  const SigningKeyPair device = SigningKeyPair::generate();
  const Uuid device_id = Uuid::new_v4();
  const vault_core::DeviceKeyMap known = {{device_id, device.public_key()}};
  std::vector<al::AuditEntry> rows(5000);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].id = Uuid::new_v4();
    // Timestamps rise by one per row, from kNow - 5000 for the first to kNow - 1 for the last, so
    // they are distinct and all lie before kNow.
    rows[i].timestamp = kNow - 5000 + i;
    rows[i].agent_id = device_id;
    rows[i].session_id = Uuid::new_v4();
    rows[i].action = "read";
    rows[i].entry_id = Uuid::new_v4();
    rows[i].fields_accessed = "password";
    rows[i].result = "ok";
    // Every row carries the same placeholder previous hash, so the rows do not form a linked chain
    // among themselves.
    rows[i].prev_hash = std::vector<std::uint8_t>(32, 1);
  }
  const std::vector<std::string> texts = must(al::encode_signed_entries_for_sync(rows, device_id, device));
  // The baseline verifies exactly the bytes that each signature covers. They are rebuilt here from
  // the parsed envelopes, which keeps JSON parsing and payload building out of the timed
  // verification loop.
  std::vector<std::vector<std::uint8_t>> inputs;
  std::vector<std::array<std::uint8_t, 64>> sigs;
  for (const std::string& t : texts) {
    const vault_core::agent::SignedEnvelope e = vault_core::agent::envelope_from_json(t).value();
    inputs.push_back(al::audit_sync_signing_payload(e.schema, e.signer_device_id, e.signed_at_ms, e.payload));
    std::array<std::uint8_t, 64> s{};
    std::copy(e.signature.begin(), e.signature.end(), s.begin());
    sigs.push_back(s);
  }
  double new_s = 0, present_s = 0, verify_s = 0;
  for (auto _ : state) {
    // Each iteration needs an empty database, otherwise the first merge would find the envelopes
    // of the previous iteration. Creating and opening it stays outside the timed part.
    vault_core::testing::TempDir tmp("qb-agent-bench");
    VaultDb db = must(VaultDb::open(tmp / "vault.db", key_bytes()));
    const double a = seconds([&] {
      // Decoding is inside the timed call along with the merge. The returned count must be the
      // full 5000, which proves that every envelope was accepted as new.
      if (must(al::merge_entries_from_sync(db, must(al::decode_signed_entries_from_sync(texts, known)))) != 5000) std::abort();
    });
    present_s += seconds([&] {
      // This has to follow the first merge on the same database: the same texts are decoded and
      // verified again, and a count of 0 shows that all were recognised as present.
      if (must(al::merge_entries_from_sync(db, must(al::decode_signed_entries_from_sync(texts, known)))) != 0) std::abort();
    });
    verify_s += seconds([&] {
      for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (!vault_core::crypto::keys::verify_signature(device.public_key(), inputs[i], sigs[i]).ok()) std::abort();
      }
    });
    new_s += a;
    // Only the all-new merge becomes the benchmark's own time. The repeated merge and the bare
    // checks appear just as counters.
    state.SetIterationTime(a);
  }
  const double it = static_cast<double>(state.iterations());
  state.counters["all_new_ms"] = 1e3 * new_s / it;
  state.counters["all_present_ms"] = 1e3 * present_s / it;
  state.counters["bare_verify_ms"] = 1e3 * verify_s / it;
  state.counters["new_ratio_to_verify"] = new_s / verify_s;
  state.counters["present_ratio_to_verify"] = present_s / verify_s;
}
BENCHMARK(BM_MergeEnvelopes)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// The million-row log is built once, untimed, and shared by all iterations. Each iteration times
// the detection first and then its two SQL statements.
void BM_Alerts1M(benchmark::State& state) {
  vault_core::testing::TempDir tmp("qb-agent-bench");
  VaultDb db = must(VaultDb::open(tmp / "vault.db", key_bytes()));
  std::vector<std::string> agents, entries;
  // 50 agents and 2000 entries allow 100,000 pairs, so a million rows give each pair about 10 rows
  // and the grouping query has close to 100,000 groups to return.
  for (int i = 0; i < 50; ++i) agents.push_back(Uuid::new_v4().to_string());
  for (int i = 0; i < 2000; ++i) entries.push_back(Uuid::new_v4().to_string());
  static const char* actions[] = {"read", "get", "list", "update", "delete", "vault_totp"};
  {
    // One transaction covers all inserts, which would otherwise each commit separately. The
    // enclosing block ends the statement and the transaction before anything is measured.
    auto tx = must(db.transaction(vault_core::store::TransactionBehavior::Immediate));
    auto ins = must(db.prepare(
        "INSERT INTO agent_audit_log (id, timestamp, agent_id, session_id, action, entry_id, result, prev_hash) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'ok', ?7)"));
    // The fixed seed repeats the same ages, agents, actions and entry picks in each run, although
    // the UUIDs themselves are new.
    std::mt19937_64 rng(11);
    const std::vector<std::uint8_t> hash(32, 7);
    const std::string session = Uuid::new_v4().to_string();
    for (int i = 0; i < 1'000'000; ++i) {
      // A statement that has already run must be reset before its parameters can be bound again.
      ins.reset();
      if (!ins.bind_text(1, Uuid::new_v4().to_string()).ok() ||
          !ins.bind_i64(2, static_cast<std::int64_t>(kNow - rng() % (30 * kDay))).ok() ||
          !ins.bind_text(3, agents[rng() % agents.size()]).ok() || !ins.bind_text(4, session).ok() ||
          !ins.bind_text(5, actions[rng() % 6]).ok() || !ins.bind_text(6, entries[rng() % entries.size()]).ok() ||
          !ins.bind_blob(7, hash).ok() || !ins.execute().ok()) {
        std::abort();
      }
    }
    if (!tx.commit().ok()) std::abort();
  }
  an::AnomalyThresholds t;
  t.since_ms = kNow - kDay;
  t.until_ms = kNow;
  t.max_alerts = 100;
  // With ages spread evenly over 30 days, about 33,333 of the million rows fall in the last day,
  // more than this limit. The baseline query below is given the same limit, so both sides work
  // under equal bounds.
  t.scan_limit = 20'000;
  double detect_s = 0, sql_s = 0;
  std::size_t alerts = 0;
  for (auto _ : state) {
    const double s = seconds([&] { alerts = must(an::detect_anomalies(db, t)).size(); });
    sql_s += seconds([&] {
      al::AuditQuery q{t.since_ms, t.until_ms, t.scan_limit, std::nullopt, std::nullopt};
      benchmark::DoNotOptimize(must(al::query_filtered(db, q)).size());
      // There is no time condition here: a first access can lie anywhere in the log, so this
      // statement covers all 30 days, not just the window.
      auto g = must(db.prepare("SELECT agent_id, entry_id, MIN(timestamp) FROM agent_audit_log "
                               "WHERE entry_id IS NOT NULL GROUP BY agent_id, entry_id"));
      // Adding up column values forces each row to be read, and passing the sum to DoNotOptimize
      // keeps the compiler from dropping that work.
      std::int64_t sum = 0;
      while (must(g.step())) sum += must(g.column_i64(2)) + static_cast<std::int64_t>(must(g.column_text(0)).size());
      benchmark::DoNotOptimize(sum);
    });
    detect_s += s;
    state.SetIterationTime(s);
  }
  const double it = static_cast<double>(state.iterations());
  state.counters["rows"] = 1e6;
  state.counters["alerts"] = static_cast<double>(alerts);
  state.counters["detect_ms"] = 1e3 * detect_s / it;
  state.counters["two_sql_ms"] = 1e3 * sql_s / it;
  state.counters["ratio_to_sql"] = detect_s / sql_s;
}
BENCHMARK(BM_Alerts1M)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
