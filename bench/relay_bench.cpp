// pull_ops of 10,000 operations (about 10 MB of JSON) from a local relay, beside a bare libcurl
// GET of the same body and one SAX pass of nlohmann over it, in the same run (goal: at most 3x
// their sum). The pairing bundle poll of a 1 MiB and a 64 MiB answer: the most heap it holds at
// once over the body's size, through the client and for the reader alone, beside a bare libcurl
// GET of the same body into a string (the program's heap is counted, tests/memory/counting_heap).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <string>

#include "core/codec/base64.hpp"
#include "core/codec/text.hpp"
#include "core/crdt/op.hpp"
#include "core/pair/relay.hpp"
#include "core/sync/client.hpp"
#include "tests/fixtures/test_relay.hpp"
#include "tests/memory/counting_heap.hpp"

namespace {

// Measures two relay reads against a local TestRelay that answers from a script, so the client and
// a bare libcurl GET fetch the same bytes. BM_PullOps10k compares time: it sums the client's pull,
// the GET and a SAX pass over the run and divides the pull by the other two. BM_BundlePoll
// compares memory: each measurement opens its own PeakScope, and the largest growth seen is
// divided by the body's size. Bodies are built and scripted before the loops, so making them
// counts in neither the times nor the peaks.
constexpr std::size_t kOps = 10'000;

template <class F>
double seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string pull_body(const vault_core::codec::Uuid& device) {
  std::string body = "{\"ops\":[";
  for (std::size_t i = 1; i <= kOps; ++i) {
    vault_core::crdt::Operation op;
    op.device_id = device;
    op.seq = i;
    op.tracking_id = vault_core::codec::Uuid::new_v4();
    // The first clock field rises by one with seq, so clock order and sequence order agree across
    // the whole body.
    op.hlc = {1'700'000'000'000 + i, 0, device};
    op.entry_id = vault_core::codec::Uuid::new_v4();
    op.field_key = "password";
    // The fill byte is i modulo 256: operation 300 carries ninety bytes of value 44, so the
    // payloads differ from one operation to the next.
    op.encrypted_delta.assign(90, static_cast<std::uint8_t>(i));
    op.signature.assign(64, 0xC3);
    const auto payload = vault_core::crdt::encode_operation(op);
    if (i > 1) body += ',';
    body += "{\"device_id\":\"" + device.to_string() + "\",\"seq\":" + std::to_string(i) + ",\"payload\":[";
    // Each payload byte goes out as decimal digits, so a byte of 0xC3 costs four characters, 195
    // and its comma. This makes the JSON far larger than the encoded operations it carries.
    for (std::size_t j = 0; j < payload.size(); ++j) {
      if (j) body += ',';
      body += std::to_string(payload[j]);
    }
    body += "]}";
  }
  // The vector's count for the device equals the last seq written, 10000, so the answer agrees
  // with its own operations.
  body += "],\"version_vector\":{\"" + device.to_string() + "\":" + std::to_string(kOps) + "}}";
  return body;
}

// libcurl takes a return value other than the byte count it handed over as a write error and ends
// the transfer, so even a sink that keeps nothing must return size * n.
std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// Returning true from a callback tells the parser to go on, so the pass covers the whole body and
// builds no document; only parse_error stops it.
struct NullSax : nlohmann::json::json_sax_t {
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

void BM_PullOps10k(benchmark::State& state) {
  const auto vault = vault_core::codec::Uuid::new_v4();
  const auto device = vault_core::codec::Uuid::new_v4();
  const std::string body = pull_body(device);
  vault_core::testing::TestRelay relay;
  const std::string path = "/vault/" + vault.to_string() + "/ops";
  vault_core::testing::TestRelay::Script answer;
  answer.body = body;
  relay.script("GET", path, answer);
  std::array<std::uint8_t, 32> key{};
  auto client = vault_core::sync::SyncClient::with_auth(relay.url(), vault, key);
  double pull_s = 0, get_s = 0, sax_s = 0;
  for (auto _ : state) {
    bool ok = false;
    const double t = seconds([&] {
      auto r = client->pull_ops({}, {}, false);
      // A short answer would look like a fast pull, so the operation count is checked as well as
      // the status.
      ok = r.ok() && r->ops.size() == kOps;
    });
    state.SetIterationTime(t);
    pull_s += t;
    if (!ok) state.SkipWithError("pull failed");
    get_s += seconds([&] {
      CURL* h = curl_easy_init();
      const std::string url = relay.url() + path;
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
      curl_easy_perform(h);
      curl_easy_cleanup(h);
    });
    sax_s += seconds([&] {
      NullSax sax;
      nlohmann::json::sax_parse(body, &sax);
    });
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["body_mb"] = static_cast<double>(body.size()) / 1e6;
  state.counters["bare_get_ms"] = get_s / n * 1e3;
  state.counters["sax_pass_ms"] = sax_s / n * 1e3;
  // All three sums cover the same iterations, so no division by n is needed. A pull of 240 ms
  // beside a GET of 20 ms and a SAX pass of 60 ms gives 3.
  state.counters["ratio_to_get_plus_sax"] = pull_s / (get_s + sax_s);
}
// With manual time the reported figure is the pull alone; the GET and the SAX pass run in the same
// loop and would otherwise be counted in it.
BENCHMARK(BM_PullOps10k)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

std::size_t to_string(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// A "ready" answer of exactly `size` bytes, nearly all of it the bundle's base64url text.
std::string bundle_answer(std::size_t size) {
  std::string out = "{\"status\":\"ready\",\"bundle_b64\":\"";
  // The prefix is 32 characters and the 2 covers the closing quote and brace. For 1 MiB that
  // leaves 1048542, rounded down to 1048540, a whole number of base64 groups. A size below 34
  // would wrap the unsigned subtraction.
  const std::size_t text = (size - out.size() - 2) / 4 * 4;
  // Three bytes make four characters, so 786405 bytes encode to exactly 1048540 with no partial
  // group at the end.
  out += vault_core::codec::base64url_encode(std::vector<std::uint8_t>(text / 4 * 3, 0x5A));
  out += '"';
  // Zero to three spaces before the brace make up what the rounding dropped, two of them at 1 MiB;
  // JSON allows whitespace there.
  out.append(size - out.size() - 1, ' ');
  out += '}';
  return out;
}

void BM_BundlePoll(benchmark::State& state) {
  using vault_core::test_heap::PeakScope;
  namespace pr = vault_core::pair_relay;
  const std::string body = bundle_answer(static_cast<std::size_t>(state.range(0)) << 20);
  const auto session = vault_core::codec::Uuid::new_v4();
  vault_core::testing::TestRelay relay;
  const std::string path = "/pair/sessions/" + session.to_string() + "/bundle";
  vault_core::testing::TestRelay::Script answer;
  answer.body = body;
  relay.script("GET", path, answer);
  const auto client = pr::PairRelayClient::create(relay.url());
  if (!client) {
    state.SkipWithError("client");
    return;
  }
  std::size_t client_peak = 0, reader_peak = 0, get_peak = 0;
  double poll_s = 0;
  for (auto _ : state) {
    {
      PeakScope scope;
      bool ok = false;
      // Only the client call is inside the clock. The result dies with the lambda, but the scope
      // reports the peak, not what is still held at the end.
      poll_s += seconds([&] {
        auto r = client->consume_bundle(session, "j");
        ok = r.ok() && r->kind == pr::PairRelayBundleStatus::Kind::Ready;
      });
      client_peak = std::max(client_peak, scope.peak_growth());
      if (!ok) state.SkipWithError("poll failed");
    }
    {
      PeakScope scope;
      auto r = pr::read_bundle_poll_response(body);
      reader_peak = std::max(reader_peak, scope.peak_growth());
      if (!r.ok()) state.SkipWithError("read failed");
    }
    {
      PeakScope scope;
      std::string got;
      CURL* h = curl_easy_init();
      const std::string url = relay.url() + path;
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &to_string);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &got);
      curl_easy_perform(h);
      curl_easy_cleanup(h);
      // Read while got is still alive. A growing string holds its old and new buffers together for
      // a moment, so this baseline can exceed one body size.
      get_peak = std::max(get_peak, scope.peak_growth());
      // The transfer's own result is not looked at; a length that differs from the scripted body
      // marks the run as failed.
      if (got.size() != body.size()) state.SkipWithError("bare get failed");
    }
  }
  const auto size = static_cast<double>(body.size());
  state.counters["body_MiB"] = size / (1 << 20);
  // This is the poll's own time. The benchmark's time column spans the reader and the bare GET
  // too, since no manual time is set here.
  state.counters["poll_ms"] = poll_s / static_cast<double>(state.iterations()) * 1e3;
  state.counters["peak_over_body"] = static_cast<double>(client_peak) / size;
  state.counters["reader_peak_over_body"] = static_cast<double>(reader_peak) / size;
  state.counters["bare_get_peak_over_body"] = static_cast<double>(get_peak) / size;
}
BENCHMARK(BM_BundlePoll)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
