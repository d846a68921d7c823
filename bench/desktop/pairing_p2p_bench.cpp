// Direct pairing: the host node's start beside a bare pairing swarm's listen; one join-client
// request beside a bare request-response exchange between two swarms; and, with 1k and 10k host
// entries and the joined copy at the full Argon2id cost, the host's finalising confirm to the
// joiner's complete beside one bare Argon2id and the snapshot's create, encode and decode.
// The bundle polls run without their 2 s pause; the pauses a user would wait are reported apart
// (poll_pause_s). Runs inside a loopback-only namespace (scripts/bench uses tests/support/in_netns.sh).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/crypto/kdf.hpp"
#include "core/crypto/keys.hpp"
#include "core/net/swarm.hpp"
#include "core/pair/machine.hpp"
#include "core/pair/p2p_host.hpp"
#include "core/pair/p2p_join.hpp"
#include "core/pair/transport.hpp"
#include "core/sync/snapshot.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/commands/pairing.hpp"
#include "desktop/runtime.hpp"
#include "desktop/session.hpp"
#include "desktop/shared_state.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace vault_desktop;
using namespace vault_core;
using Steady = std::chrono::steady_clock;
using json = nlohmann::ordered_json;

// The host vault is created at this small cost, outside any timed span. The joiner's Device gets
// nullptr instead, so the key derivation inside the measured join runs at full cost.
constexpr crypto::KdfParams kCheapKdf{8, 1, 1};

double ms_since(Steady::time_point t0) {
  return std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
}

// Takes its samples by value, so sorting leaves the caller's vector in order. With an even count
// it picks the upper middle value: 20 samples give index 10, the eleventh smallest. The vector
// must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Returns true once it has marked the run as skipped, so a caller has to return at once, before
// its setup opens any listener. Just the presence of the variable counts, not its value.
bool outside_namespace(benchmark::State& state) {
  if (std::getenv("QB_NETNS") != nullptr) return false;
  state.SkipWithError("run under tests/support/in_netns.sh: the host listens on every interface");
  return true;
}

// Each round times a full host start and then a bare swarm reaching its first listen address, so
// the gap between the two medians is what the host adds.
void BM_P2pHostStart(benchmark::State& state) {
  if (outside_namespace(state)) return;
  std::vector<double> host_ms, bare_ms;
  for (auto _ : state) {
    auto t0 = Steady::now();
    {
      // The inner scope destroys the host before the bare swarm is built, so the two never listen
      // together. The sample is pushed before the scope ends, which keeps the teardown out of the
      // figure.
      auto host = pair::P2pPairHost::start(std::make_shared<pair::PairSessionMachine>());
      if (!host.ok()) return state.SkipWithError(host.error().message().c_str());
      host_ms.push_back(ms_since(t0));
    }
    t0 = Steady::now();
    auto swarm = pair::build_pair_swarm().value();
    (void)swarm->listen(net::Multiaddr::parse("/ip4/0.0.0.0/tcp/0").value());
    // Other events are passed over until the first listen address arrives; five seconds without an
    // event also ends the wait.
    while (true) {
      auto e = swarm->next_event(std::chrono::seconds(5));
      if (!e || std::holds_alternative<net::NewListenAddr>(*e)) break;
    }
    bare_ms.push_back(ms_since(t0));
    // The library is given the host's time alone, in seconds; the bare time appears just as a
    // counter.
    state.SetIterationTime(host_ms.back() / 1e3);
  }
  state.counters["host_start_ms"] = median(host_ms);
  state.counters["bare_listen_ms"] = median(bare_ms);
}
BENCHMARK(BM_P2pHostStart)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// Two connected pairs are set up first, the real client with its host and two plain swarms, and
// then one request on each is timed in turn.
void BM_P2pJoinRequest(benchmark::State& state) {
  if (outside_namespace(state)) return;
  auto store = std::make_shared<pair::PairSessionMachine>();
  auto host = pair::P2pPairHost::start(store).value();
  // The local side and the network host share one store, so a session created here is found by
  // requests that reach the host.
  pair::P2pHostLocal local(store);
  std::array<std::uint8_t, 32> challenge{1};
  const std::vector<std::uint8_t> spake(32, 5);
  auto created = local.create_session(codec::Uuid::new_v4(), codec::Uuid::new_v4(), spake, challenge, 300'000, "").value();
  auto client = pair::P2pPairJoinClient::connect(host->peer_id(), host->address()).value();
  (void)client->get_join_info(created.session_id, created.join_token);  // connected from here on

  // The baseline: the same request and answer bytes between two bare swarms.
  auto server = pair::build_pair_swarm().value();
  auto bound = server->listen(net::Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value()).value();
  // Request and answer are encoded once, before timing. The answer comes from the real handler on
  // the same store, so the bare exchange carries real payloads but leaves out the host's lookup
  // and encoding.
  const auto request = pair::p2p::encode_frame(pair::p2p::GetJoinInfo{created.session_id, created.join_token});
  const auto answer = pair::p2p::encode_response(pair::handle_frame(*store, pair::p2p::GetJoinInfo{
                                                                                 created.session_id, created.join_token}));
  std::atomic<bool> stop{false};
  std::thread serving([&] {
    while (!stop) {
      // The short timeout lets the thread look at stop again even when no request comes, so the
      // join at the end waits about 20 ms at most for an idle server.
      auto e = server->next_event(std::chrono::milliseconds(20));
      if (!e) continue;
      if (auto* r = std::get_if<net::RequestReceived>(&*e)) (void)server->send_response(std::move(r->channel), answer);
    }
  });
  auto peer = pair::build_pair_swarm().value();
  peer->add_address(server->local_peer_id(), bound);
  // Sends one request and waits for the event carrying its own id, so an event left from another
  // request can't end the wait. A failure of that request or five silent seconds also return.
  auto bare_once = [&] {
    const auto id = peer->send_request(server->local_peer_id(), request);
    while (true) {
      auto e = peer->next_event(std::chrono::seconds(5));
      if (!e) return;
      if (auto* r = std::get_if<net::ResponseReceived>(&*e); r && r->id == id) return;
      if (auto* f = std::get_if<net::RequestFailed>(&*e); f && f->id == id) return;
    }
  };
  // The first exchange has to open the connection; running it here keeps that cost out of the
  // samples, as the client's untimed first request does above.
  bare_once();
  std::vector<double> client_ms, bare_ms;
  for (auto _ : state) {
    // The two kinds of request alternate, so a slow spell on the machine falls on both. One
    // iteration gives 50 samples of each, and the median is the one at index 25 after sorting.
    for (int i = 0; i < 50; ++i) {
      auto t0 = Steady::now();
      benchmark::DoNotOptimize(client->get_join_info(created.session_id, created.join_token).ok());
      client_ms.push_back(ms_since(t0));
      t0 = Steady::now();
      bare_once();
      bare_ms.push_back(ms_since(t0));
    }
    state.SetIterationTime(median(client_ms) / 1e3);
  }
  // The thread must be joined before the function returns: it uses server, answer and stop by
  // reference, and destroying a thread that is still joinable ends the program.
  stop = true;
  serving.join();
  state.counters["request_p50_ms"] = median(client_ms);
  state.counters["bare_p50_ms"] = median(bare_ms);
}
BENCHMARK(BM_P2pJoinRequest)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// One side of the pairing, with its own session slot and dispatcher. Members are built in
// declaration order, so slot, gate and p2p must precede shared, and shared and pool must precede
// dispatcher.
struct Device {
  explicit Device(const crypto::KdfParams* kdf) : shared{slot, gate, p2p, nullptr, kdf} {}
  // Turns the callback dispatch into a blocking call. A failed command comes back as a Reply with
  // ok false and does not throw, so a caller that needs success has to look at ok.
  commands::Reply call(std::string_view name, const json& args) {
    std::promise<commands::Reply> out;
    auto answer = out.get_future();
    dispatcher.dispatch_command({name, args.dump(), false}, [&](commands::Reply r) { out.set_value(std::move(r)); });
    return answer.get();
  }
  ManualClock clock;
  SessionSlot slot{clock};
  SyncGate gate;
  P2pManager p2p;
  SharedState shared;
  TaskPool pool{2};
  commands::Dispatcher dispatcher{shared, pool};
};

void BM_P2pConfirmToComplete(benchmark::State& state) {
  if (outside_namespace(state)) return;
  const int n = static_cast<int>(state.range(0));
  testing::TempDir tmp{"qb-pair-bench"};
  ::setenv("XDG_CONFIG_HOME", (tmp.path() / "config").c_str(), 1);
  Device host(&kCheapKdf);
  host.call("create_vault", {{"path", (tmp.path() / "host").string()}, {"password", "host password"}});
  for (int i = 0; i < n; ++i)
    host.call("create_entry", {{"entry", {{"title", "site" + std::to_string(i)}, {"password", "pw-" + std::to_string(i)}}}});

  // The times are overwritten on each pass, not summed, so the counters describe the last pass;
  // this fits the single iteration registered below.
  double confirm_ms = 0, total_ms = 0, argon_ms = 0, snapshot_ms = 0;
  int polls = 0, round = 0;
  for (auto _ : state) {
    Device joiner(nullptr);  // the joined copy at the program's own cost
    std::atomic<int> waits{0};
    // Replaces the wait between bundle polls with a count, so the joiner asks again at once and
    // each skipped pause can still be reported. It must be set before the join is completed.
    joiner.dispatcher.pairing().sleep = [&](std::chrono::milliseconds) { ++waits; };
    const json started = host.call("start_pairing_session", {{"mode", "p2p"}}).body;
    const json prepared = joiner.call("prepare_pairing_join", {{"mode", "p2p"},
                                                               {"relayUrl", ""},
                                                               {"sessionCode", started["session_code"]},
                                                               {"pin", started["pin"]}}).body;
    const json check_args = {{"mode", "p2p"}, {"sessionId", started["session_id"]}};
    host.call("check_pairing_session", check_args);
    // Completing the join blocks until the host has confirmed, so it runs on another thread while
    // this one goes on to confirm.
    auto completing = std::async(std::launch::async, [&] {
      return joiner.call("complete_pairing_join", {{"mode", "p2p"},
                                                   {"joinId", prepared["join_id"]},
                                                   {"path", (tmp.path() / ("joined" + std::to_string(round++))).string()},
                                                   {"password", "joiner password"}});
    });
    // The clock starts only after the host reports that it awaits confirmation, so the earlier
    // exchange between the two sides is not counted.
    while (host.call("check_pairing_session", check_args).body["status"] != "awaiting_host_confirmation")
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto t0 = Steady::now();
    const commands::Reply done =
        host.call("confirm_pairing_session", {{"mode", "p2p"}, {"sessionId", started["session_id"]}, {"accept", true}});
    confirm_ms = ms_since(t0);
    const commands::Reply joined = completing.get();
    // Measured from the same start as confirm_ms, so it contains the host's call plus whatever the
    // joiner still had to do afterwards.
    total_ms = ms_since(t0);
    if (!done.ok || !joined.ok) return state.SkipWithError((done.body.dump() + " / " + joined.body.dump()).c_str());
    polls = waits.load();
    state.SetIterationTime(total_ms / 1e3);
  }
  {
    const auto salt = crypto::keys::generate_salt();
    const std::string pw = "joiner password";
    const auto t0 = Steady::now();
    benchmark::DoNotOptimize(crypto::kdf::derive_master_key(
        std::span(reinterpret_cast<const std::uint8_t*>(pw.data()), pw.size()), salt, crypto::KdfParams{}).ok());
    argon_ms = ms_since(t0);
  }
  {
    // The slot is taken before the clock starts, so waiting for it is not counted, and it stays
    // held while the session's vault is in use.
    auto h = host.slot.lock();
    const auto t0 = Steady::now();
    auto snap = h.value().session()->vault.create_snapshot();
    if (snap.ok()) benchmark::DoNotOptimize(sync::decode_snapshot(sync::encode_snapshot(*snap)).ok());
    snapshot_ms = ms_since(t0);
  }
  state.counters["confirm_ms"] = confirm_ms;  // the host's call, which holds the session slot within it
  state.counters["confirm_to_complete_ms"] = total_ms;
  state.counters["bare_argon2id_ms"] = argon_ms;
  state.counters["snapshot_create_codec_ms"] = snapshot_ms;
  state.counters["bundle_polls_waiting"] = polls;
  // Each skipped pause stands for 2 s: three of them give 6.0 s that a user would have waited on
  // top of the measured total.
  state.counters["poll_pause_s"] = 2.0 * polls;
}
BENCHMARK(BM_P2pConfirmToComplete)->Arg(1000)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
