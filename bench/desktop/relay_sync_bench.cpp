// A relay sync through sync_now that brings 1k and 10k new operations to a joined device from the
// test relay on 127.0.0.1, beside the same operations applied by an in-process relay pull (no
// HTTP, no push, no re-index) and one HTTP round trip to the same relay, in the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/bench_support.hpp"
#include "core/codec/text.hpp"
#include "core/crypto/keys.hpp"
#include "core/sync/client.hpp"
#include "core/sync/relay_payload.hpp"
#include "core/sync/snapshot.hpp"
#include "core/vault/header.hpp"
#include "core/vault/vault.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/commands/relay_sync.hpp"
#include "desktop/runtime.hpp"
#include "desktop/session.hpp"
#include "desktop/shared_state.hpp"
#include "tests/fixtures/test_relay.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace vault_core;
using namespace vault_desktop;
using Steady = std::chrono::steady_clock;

constexpr crypto::KdfParams kSmall{8, 1, 1};

using bench_support::must;

// Locks the slot and hands the lock to the caller, who keeps the slot held for as long as the
// returned object lives. A failed lock aborts the run.
SessionSlot::Holding hold(SessionSlot& slot) {
  auto h = slot.lock();
  if (!h.ok()) std::abort();
  return std::move(h).value();
}

double ms_since(Steady::time_point t0) { return std::chrono::duration<double, std::milli>(Steady::now() - t0).count(); }

// A host with `n` entries written after a second device joined; the joined device's directory is
// copied fresh for every iteration.
struct Pair {
  // Declared first and so destroyed last, after host_slot has closed the vault whose files lie
  // under this directory.
  testing::TempDir tmp{"qb-relay-sync-bench"};
  platform::Key32 vault_key;
  ManualClock clock;
  SessionSlot host_slot{clock};
  SyncGate host_gate;
  std::size_t n;

  // The order matters: the snapshot is taken when the second device is admitted, before any entry
  // exists, so the joined copy lacks all n entries and a later sync has to bring them.
  explicit Pair(std::size_t count) : n(count) {
    auto created = must(Vault::create(tmp.path() / "host", codec::bytes_of("bench password"), kSmall, clock));
    vault_key = created.vault.vault_key();
    Vault host = std::move(created.vault);
    const codec::Uuid id = codec::Uuid::new_v4();
    const auto pair = crypto::keys::SigningKeyPair::generate();
    const auto exchange = crypto::keys::generate_x25519_identity_keypair();
    const sync::Snapshot snap = must(host.admit_joining_device(id, exchange.second, pair.public_key()));
    {
      // The scope closes the joined vault before its directory is copied. The host was given
      // exchange.second and the public key; this side gets exchange.first and the whole signing
      // pair.
      Vault joined = must(Vault::join_from_snapshot(tmp.path() / "joined",
                                                    must(VaultHeader::read_from_file(tmp.path() / "host" / "vault.header")),
                                                    vault_key, id, pair, exchange.first, host.device_id(), snap, std::nullopt, clock));
    }
    for (std::size_t i = 0; i < n; ++i) {
      // Each entry gets its own clock reading, 1 ms after the one before; 1,000 entries move the
      // clock on by one second.
      clock.advance(std::chrono::milliseconds(1));
      const std::string t = "entry " + std::to_string(i);
      (void)host.create_entry_fields(codec::Uuid::new_v4(), {{"title", field_bytes(t)}, {"password", field_bytes("pw-" + t)}});
    }
    const std::string path = (tmp.path() / "host").string();
    // The index has to be built before the vault is moved into the session below.
    auto index = must(host.build_search_index());
    auto h = hold(host_slot);
    h.session().emplace(VaultSession::create(std::move(host), path, clock));
    h.session()->index = std::move(index);
  }

  // The joined device as it was before any sync, in a slot of its own.
  void open_copy(SessionSlot& slot, const std::string& name) {
    const std::filesystem::path dir = tmp.path() / name;
    // A plain copy fails on files that already exist, so leftovers go first. It takes the files
    // directly inside the directory, not the contents of subdirectories.
    std::filesystem::remove_all(dir);
    std::filesystem::copy(tmp.path() / "joined", dir);
    Vault v = must(Vault::open_with_vault_key(dir, vault_key, clock));
    auto index = must(v.build_search_index());
    auto h = hold(slot);
    h.session().emplace(VaultSession::create(std::move(v), dir.string(), clock));
    h.session()->index = std::move(index);
  }

  // Reshapes what the host would push into what a device would pull, so the baseline can apply the
  // operations without a relay. It is called once before the loop, outside every figure.
  sync::PulledSyncData host_pull() {
    auto h = hold(host_slot);
    VaultSession& s = *h.session();
    const sync::RelaySyncPayload pushed = must(s.vault.prepare_relay_sync(s.vault_path, false));
    sync::PulledSyncData pulled;
    pulled.ops = pushed.ops;
    pulled.checkpoints = pushed.checkpoint_chain;
    pulled.version_vector = pushed.version_vector;
    return pulled;
  }
};

std::map<std::size_t, std::unique_ptr<Pair>>& pairs() {
  static std::map<std::size_t, std::unique_ptr<Pair>> made;
  return made;
}

// Builds the pair on first use, since the map lookup inserts a null pointer for a new size, and
// later calls with that size share it.
Pair& pair(std::size_t n) {
  auto& p = pairs()[n];
  if (!p) p = std::make_unique<Pair>(n);
  return *p;
}

// sync_now on the joined device, the relay already holding the host's push; beside the in-process
// pull and a bare HTTP round trip, each measured in the same iteration.
void BM_RelaySyncNow(benchmark::State& state) {
  Pair& p = pair(static_cast<std::size_t>(state.range(0)));
  const sync::PulledSyncData pulled = p.host_pull();
  double sync_ms = 0, pull_ms = 0, round_trip_ms = 0;
  int copy = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new relay on each pass starts empty, so the host's push has to finish before the joined
    // device can find anything to pull.
    testing::TestRelay relay;
    if (!std::holds_alternative<commands::SyncResult>(commands::run_relay_sync(relay.url(), p.host_slot, p.host_gate))) {
      state.SkipWithError("the host's push failed");
      break;
    }
    SessionSlot slot(p.clock);
    SyncGate gate;
    P2pManager p2p;
    SharedState shared{slot, gate, p2p};
    TaskPool pool(2);
    commands::Dispatcher dispatcher(shared, pool);
    // The counter keeps directories apart: the first pass uses sync0 and pull1, the second sync1
    // and pull2.
    p.open_copy(slot, "sync" + std::to_string(copy++));
    state.ResumeTiming();

    std::promise<commands::Reply> answered;
    const std::string args = nlohmann::json{{"relayUrl", relay.url()}}.dump();
    const auto t0 = Steady::now();
    dispatcher.dispatch_command({"sync_now", args, true}, [&](commands::Reply r) { answered.set_value(std::move(r)); });
    const commands::Reply r = answered.get_future().get();
    const double one_sync = ms_since(t0);
    state.PauseTiming();
    // The copy starts without the host's entries, so fewer than n applied would mean timing a
    // partial sync. The ok check comes first because a failed reply need not carry the count.
    if (!r.ok || r.body["applied"].get<std::size_t>() != p.n) {
      state.SkipWithError(("the sync did not apply every new operation: " + r.body.dump()).c_str());
      break;
    }
    sync_ms += one_sync;

    // The same operations, pulled in process into another fresh copy.
    SessionSlot in_process(p.clock);
    p.open_copy(in_process, "pull" + std::to_string(copy));
    {
      auto h = hold(in_process);
      VaultSession& s = *h.session();
      // Opening the copy, building its index and taking the slot are all done by now, so just the
      // apply is timed.
      const auto t1 = Steady::now();
      const auto out = must(s.vault.apply_pulled_relay_sync(s.vault_path, pulled));
      pull_ms += ms_since(t1);
      if (out.outcome.applied != p.n) {
        state.SkipWithError("the in-process pull did not apply every new operation");
        break;
      }
    }
    // The client is made before the clock starts, which leaves its construction out of the round
    // trip.
    auto client = must(sync::SyncClient::create(relay.url(), codec::Uuid::new_v4()));
    const auto t2 = Steady::now();
    if (!client.health_check_strict().ok()) {
      state.SkipWithError("the health round trip failed");
      break;
    }
    round_trip_ms += ms_since(t2);
    // The timer must be running again when the pass ends, because the library's next pause expects
    // a running timer.
    state.ResumeTiming();
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["sync_now_ms"] = sync_ms / runs;
  state.counters["in_process_pull_ms"] = pull_ms / runs;
  state.counters["http_round_trip_ms"] = round_trip_ms / runs;
  // Dividing the sums gives the same ratio as dividing the averages: 300 ms over 200 ms is 1.5. A
  // zero pull time reports 0 instead of dividing by it.
  state.counters["ratio_to_pull"] = pull_ms > 0 ? sync_ms / pull_ms : 0;
  state.counters["ops"] = static_cast<double>(p.n);
}
// Without manual time, the library reports its own measure of the span between resume and pause,
// while sync_now_ms comes from the steady clock around the command.
BENCHMARK(BM_RelaySyncNow)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// The vaults close before static destruction begins.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  // Must follow the runs, since the benchmarks create and reuse these pairs as they go.
  pairs().clear();
  benchmark::Shutdown();
  return 0;
}
