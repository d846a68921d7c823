// Applying remote operations (admission, signature, merge, op-log record, checkpoint schedule)
// on a real vault, beside libsodium's bare verification of the same operations' signing inputs
// in the same run. Creates and updates, 10k and 100k of them, in one batch and in batches of
// 100; each iteration applies to a fresh copy of the receiving vault. After the runs, a table
// gives each case's ratio to bare verification and its per-op cost at 100k against 10k.
// One checkpoint at 10k and 100k entries is timed too. Scratch vaults live under /dev/shm when it
// exists (bench_support::scratch_dir).
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/clock.hpp"
#include "core/codec/text.hpp"
#include "core/crdt/op.hpp"
#include "core/crypto/keys.hpp"
#include "core/sync/checkpoint.hpp"
#include "core/sync/engine.hpp"
#include "core/vault/vault.hpp"

namespace {

using namespace vault_core;

constexpr crypto::KdfParams kSmall{8, 1, 1};
constexpr std::size_t kSmallBatch = 100;
constexpr std::size_t kSenderChunk = 1000;

using bench_support::must;

void copy_vault(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::create_directories(to);
  for (const auto& e : std::filesystem::directory_iterator(from))
    std::filesystem::copy(e.path(), to / e.path().filename(), std::filesystem::copy_options::recursive);
}

// A sender with `n` new entries (one Create each) and then one Update of each, and two
// receivers that know the sender's device: one empty, one that already applied the Creates.
struct Corpus {
  std::filesystem::path root = bench_support::scratch_dir("qb-engine-bench");
  std::vector<crdt::Operation> creates, updates;
  crdt::VersionVector after_creates, after_updates;
  std::vector<std::vector<std::uint8_t>> create_inputs, update_inputs;
  std::array<std::uint8_t, 32> sender_key{};
  platform::Key32 vault_key;
  ManualClock clock;

  explicit Corpus(std::size_t n) {
    auto created = must(Vault::create(root / "sender", codec::bytes_of("bench password"), kSmall, clock));
    Vault& sender = created.vault;
    vault_key = sender.vault_key();
    std::filesystem::create_directories(root / "receiver");
    for (const char* f : {"vault.header", "vault.db", "device.key", "device.exchange.key"})
      if (std::filesystem::exists(root / "sender" / f)) std::filesystem::copy_file(root / "sender" / f, root / "receiver" / f);
    VaultHeader h = must(VaultHeader::read_from_file(root / "receiver" / "vault.header"));
    h.device_id = codec::Uuid::new_v4();
    (void)h.write_to_file(root / "receiver" / "vault.header");
    (void)Vault::save_device_key(root / "receiver", vault_key, crypto::keys::SigningKeyPair::generate());
    sender_key = sender.signing_key().public_key();

    const crdt::VersionVector start = must(sender.version_vector());
    std::vector<codec::Uuid> ids;
    for (std::size_t i = 0; i < n; i += kSenderChunk) {
      clock.advance(std::chrono::milliseconds(1));
      std::vector<std::pair<codec::Uuid, FieldList>> chunk;
      for (std::size_t k = i; k < std::min(n, i + kSenderChunk); ++k) {
        const std::string t = "entry " + std::to_string(k);
        ids.push_back(codec::Uuid::new_v4());
        chunk.push_back({ids.back(), {{"title", field_bytes(t)}, {"password", field_bytes("pw-" + t)}}});
      }
      for (const Status& s : sender.create_entries_fields(chunk)) must(s);
    }
    creates = must(sender.ops_since(start));
    after_creates = must(sender.version_vector());
    for (std::size_t k = 0; k < n; ++k) {
      if (k % kSenderChunk == 0) clock.advance(std::chrono::milliseconds(1));
      must(sender.update_entry_fields(ids[k], {{"password", field_bytes("pw2-" + std::to_string(k))}}));
    }
    updates = must(sender.ops_since(after_creates));
    after_updates = must(sender.version_vector());
    for (const auto& op : creates) create_inputs.push_back(crdt::canonical_encode(op));  // label included
    for (const auto& op : updates) update_inputs.push_back(crdt::canonical_encode(op));

    copy_vault(root / "receiver", root / "receiver-with-creates");
    Vault v = must(Vault::open_with_vault_key(root / "receiver-with-creates", vault_key, clock));
    must(v.apply_remote_ops_with_peer_vv(creates, after_creates, "relay:default"));
  }
  ~Corpus() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

Corpus& corpus(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<Corpus>> made;
  auto& c = made[n];
  if (!c) c = std::make_unique<Corpus>(n);
  return *c;
}

struct Figure {
  double apply_s = 0, bare_s = 0;
  std::int64_t ops = 0;
};
// (kind, batch size 0 for one batch, n) -> what the run measured.
std::map<std::tuple<int, std::size_t, std::size_t>, Figure> g_figures;

// Args: n, kind (0 creates, 1 updates), batch size (0: the whole list in one batch).
void BM_ApplyRemoteOps(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const int kind = static_cast<int>(state.range(1));
  const auto batch = static_cast<std::size_t>(state.range(2));
  Corpus& c = corpus(n);
  const auto& ops = kind == 0 ? c.creates : c.updates;
  const auto& inputs = kind == 0 ? c.create_inputs : c.update_inputs;
  const auto& declared = kind == 0 ? c.after_creates : c.after_updates;
  const std::filesystem::path base = c.root / (kind == 0 ? "receiver" : "receiver-with-creates");
  Figure fig;
  int copy = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::filesystem::path dir = c.root / ("copy" + std::to_string(copy++));
    copy_vault(base, dir);
    std::optional<Vault> v(must(Vault::open_with_vault_key(dir, c.vault_key, c.clock)));
    state.ResumeTiming();

    const std::span<const crdt::Operation> all(ops);
    const std::size_t step = batch == 0 ? all.size() : batch;
    std::uint64_t applied = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < all.size(); i += step)
      applied += must(v->apply_remote_ops_with_peer_vv(all.subspan(i, std::min(step, all.size() - i)), declared,
                                                       "relay:default"))
                     .applied;
    const auto t1 = std::chrono::steady_clock::now();
    bool verified = true;
    for (std::size_t k = 0; k < inputs.size(); ++k)
      verified &= crypto_sign_verify_detached(ops[k].signature.data(), inputs[k].data(), inputs[k].size(),
                                              c.sender_key.data()) == 0;
    const auto t2 = std::chrono::steady_clock::now();
    if (!verified || applied != ops.size()) {
      state.SkipWithError("an operation did not verify or apply");
      break;
    }
    fig.apply_s += std::chrono::duration<double>(t1 - t0).count();
    fig.bare_s += std::chrono::duration<double>(t2 - t1).count();
    fig.ops += static_cast<std::int64_t>(ops.size());

    state.PauseTiming();
    v.reset();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  const double applied_rate = fig.apply_s > 0 ? static_cast<double>(fig.ops) / fig.apply_s : 0;
  const double bare_rate = fig.bare_s > 0 ? static_cast<double>(fig.ops) / fig.bare_s : 0;
  state.counters["ops_applied_per_s"] = applied_rate;
  state.counters["sodium_verifies_per_s"] = bare_rate;
  state.counters["ratio"] = bare_rate > 0 ? applied_rate / bare_rate : 0;
  state.counters["us_per_op"] = fig.ops > 0 ? fig.apply_s * 1e6 / static_cast<double>(fig.ops) : 0;
  if (fig.ops > 0) g_figures[{kind, batch, n}] = fig;
}
BENCHMARK(BM_ApplyRemoteOps)
    ->ArgNames({"n", "kind", "batch"})
    ->Args({1000, 0, 0})
    ->Args({10000, 0, 0})
    ->Args({10000, 1, 0})
    ->Args({10000, 0, kSmallBatch})
    ->Args({10000, 1, kSmallBatch})
    ->Args({100000, 0, 0})
    ->Args({100000, 1, 0})
    ->Args({100000, 0, kSmallBatch})
    ->Args({100000, 1, kSmallBatch})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// One checkpoint (its state hash reads every row) on the receiver that holds the n entries: what
// a batch paid each time before checkpoints kept to their schedule, and what a session still pays.
void BM_CreateCheckpoint(benchmark::State& state) {
  Corpus& c = corpus(static_cast<std::size_t>(state.range(0)));
  const std::filesystem::path dir = c.root / "checkpoint";
  copy_vault(c.root / "receiver-with-creates", dir);
  Vault v = must(Vault::open_with_vault_key(dir, c.vault_key, c.clock));
  for (auto _ : state) {
    c.clock.advance(std::chrono::milliseconds(1));
    benchmark::DoNotOptimize(must(v.create_checkpoint()));
  }
}
BENCHMARK(BM_CreateCheckpoint)->ArgName("n")->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

void print_summary() {
  std::printf("\n%-8s %-9s %7s %10s %8s %14s\n", "kind", "batch", "n", "us/op", "ratio", "us/op 100k:10k");
  for (const auto& [key, fig] : g_figures) {
    const auto& [kind, batch, n] = key;
    const double us = fig.apply_s * 1e6 / static_cast<double>(fig.ops);
    const double ratio = fig.apply_s > 0 ? fig.bare_s / fig.apply_s : 0;
    std::string growth = "-";
    if (n == 100000) {
      if (const auto small = g_figures.find({kind, batch, 10000}); small != g_figures.end()) {
        const double small_us = small->second.apply_s * 1e6 / static_cast<double>(small->second.ops);
        growth = std::to_string(us / small_us).substr(0, 4);
      }
    }
    std::printf("%-8s %-9s %7zu %10.1f %8.2f %14s\n", kind == 0 ? "creates" : "updates",
                batch == 0 ? "one" : std::to_string(batch).c_str(), n, us, ratio, growth.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_summary();
  return 0;
}
