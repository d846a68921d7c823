// Pairing through a relay on 127.0.0.1 at the real join cost (the joined copy's Argon2id at
// 262,144 KiB, t=4, p=2) with 1k and 10k host entries: from the host's finalising confirm to the
// joining side's complete, and how long that confirm holds the vault slot, beside a bare Argon2id,
// a snapshot of the same host made, verified and applied, and one relay round trip, in the same
// iterations. The joining side's 2 s pause between bundle polls is left out of the figure (here a
// pause ends once the host's confirm has returned) and reported as its own term: a bundle that
// lands just after a poll waits the whole pause.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/codec/text.hpp"
#include "core/crypto/kdf.hpp"
#include "core/pair/relay.hpp"
#include "core/store/db.hpp"
#include "core/sync/snapshot.hpp"
#include "core/vault/vault.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/commands/pairing.hpp"
#include "tests/fixtures/test_relay.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fsys = std::filesystem;
using json = nlohmann::ordered_json;
using vault_desktop::commands::Reply;
using Clock = std::chrono::steady_clock;

constexpr vault_core::crypto::KdfParams kSmallKdf{8, 1, 1};

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// One device: its own slot, pool and dispatcher (so its own pairing tables).
struct Device {
  explicit Device(const vault_core::crypto::KdfParams* kdf) : shared{slot, gate, p2p, nullptr, kdf} {}
  Reply call(std::string_view name, const json& args) {
    auto p = std::make_shared<std::promise<Reply>>();
    auto f = p->get_future();
    dispatcher.dispatch_command({name, args.dump(), false}, [p](Reply r) { p->set_value(std::move(r)); });
    return f.get();
  }
  json ok(std::string_view name, const json& args) {
    Reply r = call(name, args);
    if (!r.ok) throw std::runtime_error(std::string(name) + ": " + r.body.dump());
    return r.body;
  }
  vault_desktop::SessionSlot slot;
  vault_desktop::SyncGate gate;
  vault_desktop::P2pManager p2p;
  vault_desktop::SharedState shared;
  vault_desktop::TaskPool pool{2};
  vault_desktop::commands::Dispatcher dispatcher{shared, pool};
};

// A host vault with `entries` entries and the relay it pairs through, made once per size.
struct Host {
  explicit Host(int entries) {
    ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
    device.ok("create_vault", {{"path", (dir.path() / "host").string()}, {"password", "host password"}});
    auto h = device.slot.lock();
    vault_core::Vault& v = h.value().session()->vault;
    for (int i = 0; i < entries; ++i) {
      const std::string n = std::to_string(i);
      if (!v.create_entry_fields(vault_core::codec::Uuid::new_v4(),
                                 {{"title", vault_core::field_bytes("site " + n)},
                                  {"username", vault_core::field_bytes("user" + n + "@example.com")},
                                  {"password", vault_core::field_bytes("secret-" + n)},
                                  {"url", vault_core::field_bytes("https://site" + n + ".example.com/login")}})
               .ok())
        throw std::runtime_error("create entry failed");
    }
  }
  vault_core::testing::TempDir dir{"qb-pair-join-bench"};
  vault_core::testing::TestRelay relay;
  Device device{&kSmallKdf};
};

std::map<int, std::unique_ptr<Host>>& hosts() {
  static std::map<int, std::unique_ptr<Host>> made;
  return made;
}

Host& host_of(int entries) {
  auto& h = hosts()[entries];
  if (!h) h = std::make_unique<Host>(entries);
  return *h;
}

void BM_RelayPairJoin(benchmark::State& state) {
  Host& host = host_of(static_cast<int>(state.range(0)));
  double total_ms = 0, confirm_ms = 0, hold_ms = 0, argon2_ms = 0, snapshot_ms = 0, rt_ms = 0;
  int round = 0;
  for (auto _ : state) {
    Device joiner{nullptr};  // the program's own cost for the joined copy
    // The pause between bundle polls ends as soon as the host's confirm has returned (the bundle
    // is up), never later than the real 2 s.
    std::atomic<bool> uploaded{false};
    joiner.dispatcher.pairing().sleep = [&uploaded](std::chrono::milliseconds pause) {
      const auto until = Clock::now() + pause;
      while (!uploaded && Clock::now() < until) std::this_thread::sleep_for(std::chrono::microseconds(200));
    };
    const fsys::path target = host.dir.path() / ("joined-" + std::to_string(round++));
    const json started =
        host.device.ok("start_pairing_session", {{"mode", "relay"}, {"relayUrl", host.relay.url()}});
    const json sid = started["session_id"];
    const json prepared = joiner.ok("prepare_pairing_join", {{"mode", "relay"},
                                                             {"relayUrl", host.relay.url()},
                                                             {"sessionCode", started["session_code"]},
                                                             {"pin", started["pin"]}});
    host.device.ok("check_pairing_session", {{"mode", "relay"}, {"sessionId", sid}});
    const json confirm = {{"mode", "relay"}, {"sessionId", sid}, {"accept", true}};
    host.device.ok("confirm_pairing_session", confirm);  // the host's answer, before the joiner's

    // One relay round trip of the pairing API on the same session.
    {
      auto code = vault_core::pair_relay::decode_session_code(started["session_code"].get<std::string>());
      auto client = vault_core::pair_relay::PairRelayClient::create(host.relay.url());
      if (!code.ok() || !client.ok()) throw std::runtime_error("relay client");
      double best = 1e9;
      for (int i = 0; i < 5; ++i) {
        const auto t0 = Clock::now();
        if (!client->get_join_info(code->session_id, code->join_token).ok()) throw std::runtime_error("join info");
        best = std::min(best, ms_since(t0));
      }
      rt_ms += best;
    }

    auto completing = std::async(std::launch::async, [&] {
      return joiner.call("complete_pairing_join", {{"mode", "relay"},
                                                   {"joinId", prepared["join_id"]},
                                                   {"path", target.string()},
                                                   {"password", "joiner password"}});
    });
    while (host.device.ok("check_pairing_session", {{"mode", "relay"}, {"sessionId", sid}})["status"] !=
           "ready_to_finalize")
      std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // The finalising confirm, with a probe that keeps asking for the slot: its longest wait is
    // how long the confirm held it.
    std::atomic<bool> probing{true};
    double longest_wait = 0;
    std::thread probe([&] {
      while (probing) {
        const auto t0 = Clock::now();
        { auto h = host.device.slot.lock(); }
        longest_wait = std::max(longest_wait, ms_since(t0));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    const auto t0 = Clock::now();
    const json done = host.device.ok("confirm_pairing_session", confirm);
    const double confirmed = ms_since(t0);
    uploaded = true;
    probing = false;
    probe.join();
    const Reply joined = completing.get();
    const double whole = ms_since(t0);
    if (done["status"] != "completed" || !joined.ok) {
      state.SkipWithError(("pairing failed: " + joined.body.dump()).c_str());
      return;
    }
    state.SetIterationTime(whole / 1000.0);
    total_ms += whole;
    confirm_ms += confirmed;
    hold_ms += longest_wait;

    // Baselines: the joined copy's key derivation alone, and the host's snapshot made, verified and
    // applied to a fresh database.
    {
      const auto salt = vault_core::crypto::keys::generate_salt();
      const auto a0 = Clock::now();
      auto key = vault_core::crypto::kdf::derive_master_key(vault_core::codec::bytes_of(std::string_view("joiner password")),
                                                            salt, vault_core::crypto::KdfParams{});
      argon2_ms += ms_since(a0);
      if (!key.ok()) throw std::runtime_error("argon2");
    }
    {
      auto h = host.device.slot.lock();
      vault_core::Vault& v = h.value().session()->vault;
      const fsys::path scratch = host.dir.path() / ("snapshot-" + std::to_string(round));
      fsys::create_directories(scratch);
      const auto s0 = Clock::now();
      auto snap = v.create_snapshot();
      if (!snap.ok()) throw std::runtime_error("snapshot");
      const vault_core::platform::Key32 key = v.vault_key();
      auto bundle = snap->verify_and_decrypt_with_bundle_signer(key, v.device_id());
      auto db = vault_core::store::VaultDb::open(scratch / "vault.db", key.bytes());
      if (!bundle.ok() || !db.ok() || !vault_core::sync::Snapshot::apply(*bundle, *db, key).ok())
        throw std::runtime_error("snapshot apply");
      snapshot_ms += ms_since(s0);
    }
    std::error_code ec;
    fsys::remove_all(target, ec);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["confirm_to_complete_ms"] = total_ms / n;
  state.counters["confirm_ms"] = confirm_ms / n;
  state.counters["slot_hold_ms"] = hold_ms / n;
  state.counters["argon2_ms"] = argon2_ms / n;
  state.counters["snapshot_ms"] = snapshot_ms / n;
  state.counters["round_trip_ms"] = rt_ms / n;
  state.counters["poll_pause_ms"] = 2000;
  state.counters["ratio_to_argon2_plus_snapshot"] = total_ms / (argon2_ms + snapshot_ms);
}
BENCHMARK(BM_RelayPairJoin)->Arg(1'000)->Arg(10'000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The hosts' vaults close here, while main runs: closed by the map's destructor after main
  // returned, SQLCipher crashed in its close.
  hosts().clear();
  return 0;
}
