// Applying a batch of remote operations (admission, signature, merge, op-log record) on a real
// vault, beside libsodium's bare verification of the same operations' signing inputs in the same
// run. Each iteration applies the batch to a fresh copy of the receiving vault.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/clock.hpp"
#include "core/codec/text.hpp"
#include "core/crdt/op.hpp"
#include "core/crypto/keys.hpp"
#include "core/sync/engine.hpp"
#include "core/vault/vault.hpp"

namespace {

using namespace vault_core;

constexpr crypto::KdfParams kSmall{8, 1, 1};

std::filesystem::path scratch() { return bench_support::scratch_dir("qb-engine-bench"); }

using bench_support::must;

// A sender with `n` new entries (one Create each) and a receiver that knows the sender's device.
struct Batch {
  std::filesystem::path root = scratch();
  std::vector<crdt::Operation> ops;
  crdt::VersionVector declared;
  std::array<std::uint8_t, 32> sender_key{};
  platform::Key32 vault_key;
  ManualClock clock;

  explicit Batch(std::size_t n) {
    auto created = must(Vault::create(root / "sender", codec::bytes_of("bench password"), kSmall, clock));
    Vault& sender = created.vault;
    vault_key = sender.vault_key();
    // The receiver: a copy under another identity, admitted by the sender.
    std::filesystem::create_directories(root / "receiver");
    for (const char* f : {"vault.header", "vault.db", "device.key", "device.exchange.key"})
      if (std::filesystem::exists(root / "sender" / f)) std::filesystem::copy_file(root / "sender" / f, root / "receiver" / f);
    VaultHeader h = must(VaultHeader::read_from_file(root / "receiver" / "vault.header"));
    h.device_id = codec::Uuid::new_v4();
    (void)h.write_to_file(root / "receiver" / "vault.header");
    (void)Vault::save_device_key(root / "receiver", vault_key, crypto::keys::SigningKeyPair::generate());
    sender_key = sender.signing_key().public_key();
    const crdt::VersionVector start = must(sender.version_vector());
    for (std::size_t i = 0; i < n; ++i) {
      clock.advance(std::chrono::milliseconds(1));
      const std::string t = "entry " + std::to_string(i);
      (void)sender.create_entry_fields(codec::Uuid::new_v4(),
                                       {{"title", field_bytes(t)}, {"password", field_bytes("pw-" + t)}});
    }
    ops = must(sender.ops_since(start));
    declared = must(sender.version_vector());
  }
  ~Batch() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

Batch& batch(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<Batch>> made;
  auto& b = made[n];
  if (!b) b = std::make_unique<Batch>(n);
  return *b;
}

void BM_ApplyRemoteOps(benchmark::State& state) {
  Batch& b = batch(static_cast<std::size_t>(state.range(0)));
  std::vector<std::vector<std::uint8_t>> inputs;
  for (const auto& op : b.ops) inputs.push_back(crdt::canonical_encode(op));  // label included
  double applied_s = 0, bare_s = 0;
  std::int64_t n = 0;
  int copy = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::filesystem::path dir = b.root / ("copy" + std::to_string(copy++));
    std::filesystem::copy(b.root / "receiver", dir);
    std::optional<Vault> v(must(Vault::open_with_vault_key(dir, b.vault_key, b.clock)));
    state.ResumeTiming();

    const auto t0 = std::chrono::steady_clock::now();
    const sync::SyncOutcome out = must(v->apply_remote_ops_with_peer_vv(b.ops, b.declared, "relay:default"));
    const auto t1 = std::chrono::steady_clock::now();
    bool verified = true;
    for (std::size_t k = 0; k < inputs.size(); ++k)
      verified &= crypto_sign_verify_detached(b.ops[k].signature.data(), inputs[k].data(), inputs[k].size(),
                                              b.sender_key.data()) == 0;
    const auto t2 = std::chrono::steady_clock::now();
    if (!verified || out.applied != b.ops.size()) {
      state.SkipWithError("an operation did not verify or apply");
      break;
    }
    applied_s += std::chrono::duration<double>(t1 - t0).count();
    bare_s += std::chrono::duration<double>(t2 - t1).count();
    n += static_cast<std::int64_t>(b.ops.size());

    state.PauseTiming();
    v.reset();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  const double applied_rate = applied_s > 0 ? static_cast<double>(n) / applied_s : 0;
  const double bare_rate = bare_s > 0 ? static_cast<double>(n) / bare_s : 0;
  state.counters["ops_applied_per_s"] = applied_rate;
  state.counters["sodium_verifies_per_s"] = bare_rate;
  state.counters["ratio"] = bare_rate > 0 ? applied_rate / bare_rate : 0;
}
BENCHMARK(BM_ApplyRemoteOps)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
