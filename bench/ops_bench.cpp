// Verifying received operations (rebuilding the signing input and checking the Ed25519
// signature), beside libsodium's bare verification of a message of the same size.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <vector>

#include "core/codec/uuid.hpp"
#include "core/crdt/op.hpp"
#include "core/crypto/keys.hpp"

namespace {

using namespace vault_core;

// One key signs the whole batch, so a single public key verifies all of it. `key` is initialised
// before the constructor body runs, which signs with it.
struct Fixture {
  crypto::keys::SigningKeyPair key = crypto::keys::SigningKeyPair::generate();
  std::vector<crdt::Operation> ops;
  Fixture() {
    const auto device = codec::Uuid::new_v4();
    for (std::uint64_t i = 1; i <= 256; ++i) {
      // Sequence number and time both grow with i, so no two operations share either.
      const crdt::HLC stamp{1'700'000'000'000ULL + i, 0, device};
      auto op = crdt::Operation::new_signed(device, i, stamp, crdt::OpType::Update, codec::Uuid::new_v4(),
                                            std::string("password"), std::vector<std::uint8_t>(120, 0x5A), key);
      // An operation that fails to build is left out, so later counts use `ops.size()` rather than
      // 256.
      if (op.ok()) ops.push_back(std::move(op).value());
    }
  }
};

const Fixture& fixture() {
  // Built on the first call only; the benchmark makes that call before its loop, which keeps key
  // generation and signing out of the timings.
  static const Fixture f;
  return f;
}

// Both measured in one benchmark, batch by batch, so the ratio compares figures of the same run.
void BM_OperationVerify(benchmark::State& state) {
  const auto& f = fixture();
  std::vector<std::vector<std::uint8_t>> inputs;
  // `inputs[k]` belongs to `ops[k]`, and the bare loop pairs them by index. Encoding here keeps
  // that cost out of the bare figure.
  for (const auto& op : f.ops) inputs.push_back(crdt::canonical_encode(op));
  double ours = 0, bare = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& op : f.ops)
      if (!op.verify(f.key.public_key()).ok()) state.SkipWithError("verification failed");
    const auto t1 = std::chrono::steady_clock::now();
    for (std::size_t k = 0; k < inputs.size(); ++k)
      if (crypto_sign_verify_detached(f.ops[k].signature.data(), inputs[k].data(), inputs[k].size(),
                                      f.key.public_key().data()) != 0)
        state.SkipWithError("libsodium verification failed");
    const auto t2 = std::chrono::steady_clock::now();
    const double a = std::chrono::duration<double>(t1 - t0).count();
    ours += a;
    bare += std::chrono::duration<double>(t2 - t1).count();
    // Only our own pass is reported as iteration time; the bare one shows up just in the counters.
    state.SetIterationTime(a);
    n += static_cast<std::int64_t>(f.ops.size());
  }
  state.counters["ops_verified_per_s"] = ours > 0 ? static_cast<double>(n) / ours : 0;
  state.counters["sodium_verifies_per_s"] = bare > 0 ? static_cast<double>(n) / bare : 0;
  state.counters["time_ratio_to_sodium"] = bare > 0 ? ours / bare : 0;
}
BENCHMARK(BM_OperationVerify)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  // A repeated `sodium_init` returns 1, so only a negative result is a failure.
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
