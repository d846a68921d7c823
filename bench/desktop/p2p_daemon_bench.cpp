// Two P2P sync daemons, started through the commands with their own slots and pools, on one
// vault's two devices: the time from an edit on one device until the other holds it, beside the
// floor measured in the same run: half a tick (the mean wait for the next tick) plus one exchange
// (the four session calls between the same two vaults, in process).
//
// Each daemon asks its peer once every 12 s (the first tick at least 10 s after the last try);
// either side's exchange carries the edit, and two daemons started together ask at about the same
// moments, so an edit at a random moment waits about half of that.
// Only inside a network namespace of its own (scripts/bench runs it under
// tests/support/in_netns.sh); skipped elsewhere, so nothing multicasts on the host's network.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/codec/text.hpp"
#include "core/crypto/keys.hpp"
#include "core/sync/session.hpp"
#include "core/vault/vault.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/p2p_daemon.hpp"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using vault_core::Vault;
using vault_core::codec::Uuid;
namespace sync = vault_core::sync;
namespace fs = std::filesystem;

template <class T>
T must(vault_core::Result<T> r) {
  if (!r.ok()) throw std::runtime_error(r.error().message());
  return std::move(r).value();
}
template <class T>
T must(sync::SessionResult<T> r) {
  if (!r.ok()) throw std::runtime_error(r.error().message());
  return std::move(r).value();
}

constexpr vault_core::crypto::KdfParams kSmall{8, 1, 1};

// One device's process: its slot, manager, dispatcher and pools.
class Device {
 public:
  Device(Vault vault, const fs::path& dir) {
    auto h = slot_.lock();
    h.value().session().emplace(vault_desktop::VaultSession::create(std::move(vault), dir.string(), clock_));
  }
  void start() {
    auto promise = std::make_shared<std::promise<vault_desktop::commands::Reply>>();
    auto answer = promise->get_future();
    dispatcher_.dispatch_command({"start_p2p_sync", R"({"port":0,"peer":null,"relay":null})", false},
                                 [promise](vault_desktop::commands::Reply r) { promise->set_value(std::move(r)); });
    if (!answer.get().ok) throw std::runtime_error("start_p2p_sync failed");
  }
  template <class F>
  auto with_vault(F f) {
    auto h = slot_.lock();
    return f(h.value().session()->vault);
  }
  vault_desktop::P2pManager& manager() { return p2p_; }

 private:
  vault_core::ManualClock clock_;
  vault_desktop::SessionSlot slot_{clock_};
  vault_desktop::SyncGate gate_;
  vault_desktop::P2pManager p2p_;
  vault_desktop::SharedState shared_{slot_, gate_, p2p_, nullptr};
  vault_desktop::TaskPool pool_{4};
  vault_desktop::commands::Dispatcher dispatcher_{shared_, pool_};
};

class Scratch {
 public:
  Scratch() {
    std::string t = (fs::temp_directory_path() / "qb-p2p-bench-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = t;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct Pair {
  vault_core::ManualClock clock_a, clock_b;
  std::optional<Vault> a, b;
};

// A vault and a second device joined from its snapshot, as pairing leaves them.
void make_pair(Pair& p, const fs::path& root) {
  auto created = must(Vault::create(root / "a", vault_core::codec::bytes_of("bench password"), kSmall, p.clock_a));
  const auto key = created.vault.vault_key();
  p.a.emplace(std::move(created.vault));
  const Uuid id = Uuid::new_v4();
  const auto signing = vault_core::crypto::keys::SigningKeyPair::generate();
  const auto exchange = vault_core::crypto::keys::generate_x25519_identity_keypair();
  const auto snap = must(p.a->admit_joining_device(id, exchange.second, signing.public_key()));
  p.b.emplace(must(Vault::join_from_snapshot(root / "b", must(vault_core::VaultHeader::read_from_file(root / "a" / "vault.header")),
                                             key, id, signing, exchange.first, p.a->device_id(), snap, std::nullopt, p.clock_b)));
}

void write_entry(Vault& v, const Uuid& id) {
  auto st = v.create_entry_fields(id, {{"title", vault_core::field_bytes("bench entry")}});
  if (!st.ok()) throw std::runtime_error(st.error().message());
}

bool holds(Vault& v, const Uuid& id) {
  for (const Uuid& e : must(v.list_entries()))
    if (e == id) return true;
  return false;
}

// One exchange between two fresh devices after one edit, in process: the floor's second half.
double exchange_ms(const fs::path& root) {
  Pair p;
  make_pair(p, root);
  write_entry(*p.a, Uuid::new_v4());
  const auto t0 = Steady::now();
  auto q = must(sync::build_sync_request_for_peer(*p.a, root / "a", p.b->device_id(), std::nullopt));
  auto in = must(sync::handle_incoming(*p.b, root / "b", q));
  auto r = must(sync::build_sync_response_for_peer(*p.b, root / "b", q.version_vector, in.decision, q.device_id,
                                                   q.checkpoint_cursor));
  (void)must(sync::apply_incoming_response(*p.a, root / "a", r));
  return std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
}

void BM_P2pEditToArrival(benchmark::State& state) {
  if (std::getenv("QB_NETNS") == nullptr) {
    state.SkipWithError("runs only inside a network namespace (tests/support/in_netns.sh)");
    return;
  }
  Scratch scratch;
  const double exchange = exchange_ms(scratch.path() / "floor");
  Pair p;
  fs::create_directories(scratch.path() / "run");
  make_pair(p, scratch.path() / "run");
  Device a(std::move(*p.a), scratch.path() / "run" / "a");
  Device b(std::move(*p.b), scratch.path() / "run" / "b");
  a.start();
  b.start();
  // Wait until the first exchanges are over, so each edit meets the paced steady state.
  const Uuid first = Uuid::new_v4();
  a.with_vault([&](Vault& v) { write_entry(v, first); return 0; });
  const auto ready_by = Steady::now() + 60s;
  while (!b.with_vault([&](Vault& v) { return holds(v, first); })) {
    if (Steady::now() > ready_by) {
      state.SkipWithError("the daemons never synced");
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  double worst = 0, total = 0;
  int n = 0;
  // Edits at a random point of the daemons' cadence: right after an arrival the next exchange is
  // a whole cadence away. The pause is not timed.
  std::mt19937 rng(31);
  std::uniform_int_distribution<int> pause_ms(0, 12'000);
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
    state.ResumeTiming();
    const Uuid id = Uuid::new_v4();
    a.with_vault([&](Vault& v) { write_entry(v, id); return 0; });
    const auto t0 = Steady::now();
    while (!b.with_vault([&](Vault& v) { return holds(v, id); })) {
      if (Steady::now() - t0 > 60s) {
        state.SkipWithError("an edit did not arrive within 60 s");
        return;
      }
      std::this_thread::sleep_for(5ms);
    }
    const double s = std::chrono::duration<double>(Steady::now() - t0).count();
    worst = std::max(worst, s);
    total += s;
    ++n;
    state.SetIterationTime(s);
  }
  const double floor_ms = std::chrono::duration<double, std::milli>(vault_desktop::kP2pTick).count() / 2 + exchange;
  state.counters["exchange_ms"] = exchange;
  state.counters["floor_ms"] = floor_ms;
  state.counters["worst_s"] = worst;
  if (n > 0) state.counters["ratio_to_floor"] = total / n * 1000 / floor_ms;
  state.SetLabel("floor: half a tick plus one in-process exchange");
}
BENCHMARK(BM_P2pEditToArrival)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace

BENCHMARK_MAIN();
