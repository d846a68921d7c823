// The libp2p layer between two of our swarms on 127.0.0.1, each on its own loop thread.
//
// Stream: 256 MiB in 64 KiB writes over one Yamux stream of a Noise connection, 10 runs alternating
// with plain loopback TCP moving the same bytes in the same writes (min, median and max of each,
// and of the ratio per pair) and the process's CPU time per byte of each, then the Noise seal plus
// open of 65,519-byte messages alone on one thread (the AEAD's own ceiling).
// Exchange: one request answered with a 64 MiB body: time, and peak RSS (VmHWM above the resident
// size before the exchange, both swarms being in this process) beside the payload size.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/argon2_cli.hpp"
#include "core/net/noise.hpp"
#include "core/net/swarm.hpp"

namespace {

namespace net = vault_core::net;
using bench_support::reset_peak;
using bench_support::status_kib;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kTotal = 256u << 20;
constexpr std::size_t kWrite = 64u << 10;
constexpr std::size_t kExchange = net::kSyncFrameLimit;
const std::string kRawProtocol = "/quillborn/bench/1.0.0";

double mb_per_s(std::size_t bytes, double s) { return static_cast<double>(bytes) / s / 1e6; }

template <class T>
std::optional<T> wait_for(net::Swarm& s, std::chrono::milliseconds timeout = 30s) {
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
  Pair() {
    auto cfg = net::sync_swarm_config();
    cfg.raw_protocol = kRawProtocol;
    a = net::Swarm::start(vault_core::crypto::keys::SigningKeyPair::generate(), cfg);
    b = net::Swarm::start(vault_core::crypto::keys::SigningKeyPair::generate(), cfg);
    auto bound = a->listen(*net::Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    if (!bound.ok()) throw std::runtime_error(bound.error().text());
    auto addr = *bound;
    addr.push(net::Multiaddr::p2p(a->local_peer_id()));
    b->add_address(a->local_peer_id(), addr);
    if (!b->dial(addr).ok() || !wait_for<net::ConnectionEstablished>(*b)) throw std::runtime_error("dial failed");
  }
};

// Seconds to move kTotal bytes over one raw stream from b to a; 0 on a failure.
double stream_once(Pair& p) {
  auto out = p.b->open_raw_stream(p.a->local_peer_id(), kRawProtocol);
  if (!out.ok()) return 0;
  auto in = wait_for<net::InboundRawStream>(*p.a);
  if (!in) return 0;
  const std::vector<std::uint8_t> chunk(kWrite, 0x5a);
  std::atomic<bool> wrote{true};
  const auto t0 = Clock::now();
  std::thread writer([&] {
    for (std::size_t sent = 0; sent < kTotal; sent += kWrite)
      if (!out->write(chunk).ok()) {
        wrote = false;
        return;
      }
    wrote = out->close_write().ok();
  });
  std::size_t got = 0;
  for (;;) {
    auto r = in->stream.read_some(10s);
    if (!r.ok() || r->empty()) break;
    got += r->size();
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  writer.join();
  (void)in->stream.close_write();
  return wrote && got == kTotal ? s : 0;
}

// The same bytes in the same writes over a bare loopback TCP connection (Nagle on, as ours).
double tcp_once() {
  const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(ls, 1) != 0 ||
      ::getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(ls);
    return 0;
  }
  std::size_t got = 0;
  std::thread reader([&] {
    const int fd = ::accept(ls, nullptr, nullptr);
    std::vector<std::uint8_t> buf(256u << 10);  // the swarm's read size
    for (;;) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const std::vector<std::uint8_t> chunk(kWrite, 0x5a);
  const auto t0 = Clock::now();
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  for (std::size_t sent = 0; ok && sent < kTotal; sent += kWrite) {
    for (std::size_t off = 0; ok && off < kWrite;) {
      const ssize_t n = ::send(fd, chunk.data() + off, kWrite - off, MSG_NOSIGNAL);
      ok = n > 0;
      if (ok) off += static_cast<std::size_t>(n);
    }
  }
  ::shutdown(fd, SHUT_WR);
  reader.join();
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(fd);
  ::close(ls);
  return ok && got == kTotal ? s : 0;
}

// Seal and open of kTotal bytes in 65,519-byte messages on one thread.
double aead_once() {
  vault_core::platform::Key32 key;
  key.data()[0] = 1;
  net::noise::CipherState send(key), recv(key);
  const std::vector<std::uint8_t> plain(net::noise::kMaxPlaintext, 0x5a);
  std::vector<std::uint8_t> sealed, opened;
  sealed.reserve(net::noise::kMaxMessage);
  const auto t0 = Clock::now();
  for (std::size_t done = 0; done < kTotal; done += plain.size()) {
    sealed.clear();
    if (!send.encrypt({}, plain, sealed).ok() || !recv.decrypt({}, sealed, opened).ok()) return 0;
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Runs alternate (ours, TCP, ours, TCP...) so a change in the machine's load falls on both; the
// ratio is taken per pair, and each side's min, median and max are reported beside the other's.
constexpr int kStreamRuns = 10;

struct Spread {
  double min, median, max;
};
Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {v.front(), median, v.back()};
}

double process_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_Stream256MiB(benchmark::State& state) {
  Pair p;
  std::vector<double> ours, tcp, ratio;
  double ours_cpu = 0, tcp_cpu = 0;  // CPU seconds of the whole process (both ends, all threads)
  for (auto _ : state) {
    const double c0 = process_cpu_s();
    const double s = stream_once(p);
    const double c1 = process_cpu_s();
    const double t = tcp_once();
    ours_cpu += c1 - c0;
    tcp_cpu += process_cpu_s() - c1;
    if (s == 0 || t == 0) {
      state.SkipWithError("a transfer failed");
      return;
    }
    state.SetIterationTime(s);
    ours.push_back(mb_per_s(kTotal, s));
    tcp.push_back(mb_per_s(kTotal, t));
    ratio.push_back(t / s);
  }
  const double a = aead_once();  // after the pairs: the AEAD's ceiling, not one of the alternating runs
  const auto n = static_cast<std::size_t>(state.iterations());
  const Spread o = spread(ours), t = spread(tcp), r = spread(ratio);
  state.counters["MB_s_min"] = o.min;
  state.counters["MB_s_median"] = o.median;
  state.counters["MB_s_max"] = o.max;
  state.counters["tcp_MB_s_min"] = t.min;
  state.counters["tcp_MB_s_median"] = t.median;
  state.counters["tcp_MB_s_max"] = t.max;
  state.counters["ratio_min"] = r.min;
  state.counters["ratio_median"] = r.median;
  state.counters["ratio_max"] = r.max;
  // CPU per byte moved: unlike the speeds, hardly moved by other load on the machine.
  state.counters["cpu_ns_per_B"] = ours_cpu * 1e9 / static_cast<double>(kTotal * n);
  state.counters["tcp_cpu_ns_per_B"] = tcp_cpu * 1e9 / static_cast<double>(kTotal * n);
  state.counters["seal_open_MB_s"] = a == 0 ? 0 : mb_per_s(kTotal, a);
  state.SetBytesProcessed(static_cast<std::int64_t>(kTotal * n));
}
BENCHMARK(BM_Stream256MiB)->Iterations(kStreamRuns)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Exchange64MiB(benchmark::State& state) {
  Pair p;
  double total = 0;
  long peak = 0;
  for (auto _ : state) {
    std::vector<std::uint8_t> answer(kExchange, 0xa5);  // the application's own copy, made beforehand
    reset_peak();
    const long base = status_kib("VmRSS");
    const auto t0 = Clock::now();
    p.b->send_request(p.a->local_peer_id(), {'g', 'e', 't'});
    auto req = wait_for<net::RequestReceived>(*p.a);
    if (!req || p.a->send_response(std::move(req->channel), std::move(answer))) {
      state.SkipWithError("request not delivered");
      return;
    }
    auto resp = wait_for<net::ResponseReceived>(*p.b);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!resp || resp->response.size() != kExchange) {
      state.SkipWithError("answer not delivered whole");
      return;
    }
    peak = std::max(peak, status_kib("VmHWM") - base);
    state.SetIterationTime(s);
    total += s;
  }
  state.counters["exchange_s"] = total / static_cast<double>(state.iterations());
  state.counters["peak_MiB"] = static_cast<double>(peak) / 1024.0;
  state.counters["payload_MiB"] = static_cast<double>(kExchange) / (1u << 20);
  state.counters["peak_over_payload"] = static_cast<double>(peak) * 1024.0 / static_cast<double>(kExchange);
}
BENCHMARK(BM_Exchange64MiB)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
