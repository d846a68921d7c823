// Our swarm over each transport it carries, TCP as the baseline in the same run: two swarms on
// 127.0.0.1, one listening on the transport, the other dialling it.
//
// Exchange: one request answered with a 64 MiB body, TCP, WebSocket and QUIC v1 taking turns in
// the same iterations (`ws_ratio_to_tcp` and `quic_ratio_to_tcp` are their throughputs over TCP's;
// goal at least 0.5 each; the iteration time is the WebSocket exchange's).
// Warm request: a small request and answer over an open connection, median of 200 per transport.
// Discovery: a sync swarm starts (built, then listening) beside one already running; the time until
// it finds the other, and until both have found each other. Only inside a network namespace of
// its own (run under tests/support/in_netns.sh), skipped elsewhere, so nothing multicasts on the
// host's network.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/net/swarm.hpp"
#include "core/sync/behaviour.hpp"

namespace {

namespace net = vault_core::net;
namespace sync = vault_core::sync;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kExchange = net::kSyncFrameLimit;
constexpr int kWarmRequests = 200;

template <class T>
std::optional<T> wait_for(net::Swarm& s, std::chrono::milliseconds timeout = 60s) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    auto e = s.next_event(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
    if (!e) break;
    if (auto* t = std::get_if<T>(&*e)) return std::move(*t);
  }
  return std::nullopt;
}

struct Pair {
  std::unique_ptr<net::Swarm> a, b;
  explicit Pair(const std::string& listen) {
    a = net::Swarm::start(vault_core::crypto::keys::SigningKeyPair::generate(), net::sync_swarm_config());
    b = net::Swarm::start(vault_core::crypto::keys::SigningKeyPair::generate(), net::sync_swarm_config());
    auto bound = a->listen(*net::Multiaddr::parse(listen));
    if (!bound.ok()) throw std::runtime_error(bound.error().text());
    auto addr = *bound;
    addr.push(net::Multiaddr::p2p(a->local_peer_id()));
    if (!b->dial(addr).ok() || !wait_for<net::ConnectionEstablished>(*b)) throw std::runtime_error("dial failed");
  }
  // Seconds for one request answered with `answer_size` bytes; 0 on a failure.
  double exchange(std::size_t answer_size) {
    std::vector<std::uint8_t> answer(answer_size, 0xa5);
    const auto t0 = Clock::now();
    b->send_request(a->local_peer_id(), {'g', 'e', 't'});
    auto req = wait_for<net::RequestReceived>(*a);
    if (!req || a->send_response(std::move(req->channel), std::move(answer))) return 0;
    auto resp = wait_for<net::ResponseReceived>(*b);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    return resp && resp->response.size() == answer_size ? s : 0;
  }
};

const char* const kTcp = "/ip4/127.0.0.1/tcp/0";
const char* const kWs = "/ip4/127.0.0.1/tcp/0/ws";
const char* const kQuic = "/ip4/127.0.0.1/udp/0/quic-v1";

double mb_per_s(std::size_t bytes, double s) { return static_cast<double>(bytes) / s / 1e6; }

void BM_Exchange64MiB(benchmark::State& state) {
  Pair tcp(kTcp), ws(kWs), quic(kQuic);
  double tcp_s = 0, ws_s = 0, quic_s = 0;
  for (auto _ : state) {
    const double t = tcp.exchange(kExchange);
    const double w = ws.exchange(kExchange);
    const double q = quic.exchange(kExchange);
    if (t == 0 || w == 0 || q == 0) {
      state.SkipWithError("an exchange failed");
      return;
    }
    state.SetIterationTime(w);
    tcp_s += t;
    ws_s += w;
    quic_s += q;
  }
  const auto n = static_cast<std::size_t>(state.iterations());
  state.counters["tcp_MB_s"] = mb_per_s(kExchange * n, tcp_s);
  state.counters["ws_MB_s"] = mb_per_s(kExchange * n, ws_s);
  state.counters["quic_MB_s"] = mb_per_s(kExchange * n, quic_s);
  state.counters["ws_ratio_to_tcp"] = tcp_s / ws_s;
  state.counters["quic_ratio_to_tcp"] = tcp_s / quic_s;
}
BENCHMARK(BM_Exchange64MiB)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

double median_us(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2] * 1e6;
}

void BM_WarmRequest(benchmark::State& state) {
  Pair tcp(kTcp), ws(kWs), quic(kQuic);
  std::vector<double> tcp_runs, ws_runs, quic_runs;
  for (auto _ : state) {
    for (int i = 0; i < kWarmRequests; ++i) {
      const double t = tcp.exchange(64);
      const double w = ws.exchange(64);
      const double q = quic.exchange(64);
      if (t == 0 || w == 0 || q == 0) {
        state.SkipWithError("a request failed");
        return;
      }
      tcp_runs.push_back(t);
      ws_runs.push_back(w);
      quic_runs.push_back(q);
    }
  }
  state.counters["tcp_p50_us"] = median_us(tcp_runs);
  state.counters["ws_p50_us"] = median_us(ws_runs);
  state.counters["quic_p50_us"] = median_us(quic_runs);
  state.counters["ws_ratio_to_tcp"] = median_us(ws_runs) / median_us(tcp_runs);
  state.counters["quic_ratio_to_tcp"] = median_us(quic_runs) / median_us(tcp_runs);
}
BENCHMARK(BM_WarmRequest)->Iterations(1)->Unit(benchmark::kMillisecond);

// Whether `s` reports `peer` as discovered within what is left of 20 s from t0.
bool discovers(sync::SyncBehaviour& s, const net::PeerId& peer, Clock::time_point t0) {
  while (Clock::now() - t0 < 20s) {
    auto e = s.next_event(100ms);
    if (!e) continue;
    for (auto& p : sync::map_swarm_event(std::move(*e)))
      if (auto* d = std::get_if<sync::PeerDiscovered>(&p); d && d->peer.peer == peer) return true;
  }
  return false;
}

void BM_FirstDiscovery(benchmark::State& state) {
  if (!std::getenv("QB_NETNS")) {
    state.SkipWithError("runs only inside a network namespace (tests/support/in_netns.sh)");
    return;
  }
  double first = 0, both = 0;
  for (auto _ : state) {
    // As the daemon starts: build the swarm, then listen; `a` is already running.
    auto a = sync::build_swarm(vault_core::crypto::keys::SigningKeyPair::generate());
    if (!a.ok() || !sync::start_listening(*a->swarm, 0).ok()) {
      state.SkipWithError("first swarm did not start");
      return;
    }
    const auto t0 = Clock::now();
    auto b = sync::build_swarm(vault_core::crypto::keys::SigningKeyPair::generate());
    if (!b.ok() || !sync::start_listening(*b->swarm, 0).ok()) {
      state.SkipWithError("second swarm did not start");
      return;
    }
    const bool b_found_a = discovers(*b->behaviour, a->swarm->local_peer_id(), t0);
    const double s1 = std::chrono::duration<double>(Clock::now() - t0).count();
    const bool a_found_b = discovers(*a->behaviour, b->swarm->local_peer_id(), t0);
    const double s2 = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!b_found_a || !a_found_b) {
      state.SkipWithError("not discovered within 20 s");
      return;
    }
    state.SetIterationTime(s2);
    first += s1;
    both += s2;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["newcomer_finds_ms"] = first / n * 1e3;
  state.counters["both_found_ms"] = both / n * 1e3;
}
BENCHMARK(BM_FirstDiscovery)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
