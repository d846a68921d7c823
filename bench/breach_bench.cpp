// The breach check against a local range service that adds 50 ms to every answer: 1,000 distinct
// passwords on 4 workers. Beside it, in the same run: the ideal (1,000 x 50 ms / 4) and a bare loop
// of 4 threads, each with its own libcurl handle, fetching the same number of ranges.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/tools/breach.hpp"
#include "tests/support/range_server.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kPasswords = 1000;
constexpr std::size_t kWorkers = 4;
constexpr auto kLatency = 50ms;

template <class F>
double seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// 4 threads x 250 GETs, one easy handle each: what the network and the server allow.
bool bare_curl_loop(const std::string& base) {
  std::vector<std::thread> threads;
  std::atomic<bool> ok{true};
  for (std::size_t w = 0; w < kWorkers; ++w) {
    threads.emplace_back([&, w] {
      CURL* h = curl_easy_init();
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
      for (std::size_t i = w; i < kPasswords; i += kWorkers) {
        char prefix[6];
        std::snprintf(prefix, sizeof prefix, "%05zX", i);
        const std::string url = base + "/range/" + prefix;
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        if (curl_easy_perform(h) != CURLE_OK) ok = false;
      }
      curl_easy_cleanup(h);
    });
  }
  for (auto& t : threads) t.join();
  return ok;
}

void BM_BreachBatch1000(benchmark::State& state) {
  std::vector<std::string> passwords;
  for (std::size_t i = 0; i < kPasswords; ++i) passwords.push_back("distinct password " + std::to_string(i));
  std::vector<vault_core::audit::BreachItem> items;
  for (const auto& p : passwords) items.push_back({vault_core::codec::Uuid::new_v4(), "t", p});
  double batch_s = 0, bare_s = 0;
  int peak = 0;
  for (auto _ : state) {
    vault_core::testing::RangeServer server;
    server.set_default_delay(kLatency);
    vault_core::audit::BreachCheckOptions o;
    o.base_url = server.url();
    o.max_workers = kWorkers;
    o.total_timeout = 300s;
    bool complete = false;
    const double t = seconds([&] {
      auto r = vault_core::audit::check_hibp_batch_bounded(items, o);
      complete = r.ok() && r->complete;
    });
    state.SetIterationTime(t);
    peak = server.peak_in_flight();
    vault_core::testing::RangeServer bare_server;
    bare_server.set_default_delay(kLatency);
    bool bare_ok = false;
    bare_s += seconds([&] { bare_ok = bare_curl_loop(bare_server.url()); });
    if (!complete || !bare_ok) {
      state.SkipWithError("batch incomplete or bare loop failed");
      return;
    }
    batch_s += t;
  }
  state.counters["total_s"] = batch_s;
  state.counters["ideal_s"] = std::chrono::duration<double>(kLatency).count() * kPasswords / kWorkers;
  state.counters["bare_curl_s"] = bare_s;
  state.counters["peak_in_flight"] = peak;
  state.counters["workers"] = kWorkers;
}
BENCHMARK(BM_BreachBatch1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
