// Pairing: one whole exchange per side beside its bare scalar multiplications; an 80 MiB
// upload_bundle frame encoded and decoded, its peak RSS beside the frame's size; and 100 streams
// that each announce a full frame and send nothing, their RSS beside none at all.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <vector>

#include "bench/argon2_cli.hpp"
#include "core/codec/base64.hpp"
#include "core/crypto/keys.hpp"
#include "core/pair/codec.hpp"
#include "core/pair/pairing.hpp"
#include "core/pair/spake2.hpp"

namespace {

using bench_support::reset_peak;
using bench_support::status_kib;
using namespace vault_core;

const codec::Uuid kDevice{{1, 2, 3, 4, 5, 6, 0x47, 8, 0x89, 10, 11, 12, 13, 14, 15, 16}};
const std::array<std::uint8_t, 32> kChallenge{9, 9, 9};

struct Joiner {
  crypto::keys::SigningKeyPair signing = crypto::keys::SigningKeyPair::generate();
  std::array<std::uint8_t, 32> exchange = crypto::keys::generate_x25519_identity_keypair().second;
};

// The host: PIN, password scalar, start, finish with the proof check, words, wrapped vault key.
void BM_HostExchange(benchmark::State& state) {
  Joiner j;
  const std::array<std::uint8_t, 32> vault_key{1};
  for (auto _ : state) {
    pairing::PairingHost host(kDevice);
    const auto x = host.start_spake().value();
    state.PauseTiming();
    pairing::PairingClient client(host.pin());
    if (!client.finish_spake(x).ok()) state.SkipWithError("client finish failed");
    const auto proof = client.prove_possession(j.signing, kChallenge, kDevice, j.exchange).value();
    state.ResumeTiming();
    const auto st = host.finish_spake({client.client_message(), kDevice, j.exchange, j.signing.public_key(), proof}, kChallenge);
    benchmark::DoNotOptimize(host.sas_words());
    benchmark::DoNotOptimize(host.encrypt_vault_key(vault_key));
    if (!st.ok()) state.SkipWithError("host finish failed");
  }
}
BENCHMARK(BM_HostExchange)->Unit(benchmark::kMicrosecond);

// The joining side: password scalar and message, finish, words, proof, unwrap.
void BM_ClientExchange(benchmark::State& state) {
  Joiner j;
  const std::array<std::uint8_t, 32> vault_key{1};
  for (auto _ : state) {
    state.PauseTiming();
    pairing::PairingHost host(kDevice);
    const auto x = host.start_spake().value();
    const std::string pin(host.pin());
    state.ResumeTiming();
    pairing::PairingClient client(pin);
    if (!client.finish_spake(x).ok()) state.SkipWithError("client finish failed");
    benchmark::DoNotOptimize(client.sas_words());
    const auto proof = client.prove_possession(j.signing, kChallenge, kDevice, j.exchange).value();
    state.PauseTiming();
    if (!host.finish_spake({client.client_message(), kDevice, j.exchange, j.signing.public_key(), proof}, kChallenge).ok())
      state.SkipWithError("host finish failed");
    const auto wrapped = host.encrypt_vault_key(vault_key).value();
    state.ResumeTiming();
    benchmark::DoNotOptimize(client.decrypt_vault_key(wrapped));
  }
}
BENCHMARK(BM_ClientExchange)->Unit(benchmark::kMicrosecond);

// Baseline: one side's bare scalar multiplications (x.B, w.M, w.N, x.T) and, for the host, the
// Ed25519 check of the proof.
void BM_BareScalarMultiplications(benchmark::State& state) {
  std::array<std::uint8_t, 32> x{}, w{}, xb{}, wm{}, wn{}, k{}, sum{}, diff{};
  crypto_core_ed25519_scalar_random(x.data());
  crypto_core_ed25519_scalar_random(w.data());
  const auto signer = crypto::keys::SigningKeyPair::generate();
  const auto sig = signer.sign(kChallenge);
  for (auto _ : state) {
    int rc = crypto_scalarmult_ed25519_base_noclamp(xb.data(), x.data());
    rc |= crypto_scalarmult_ed25519_noclamp(wm.data(), w.data(), pairing::spake2::kM.data());
    rc |= crypto_core_ed25519_add(sum.data(), xb.data(), wm.data());
    rc |= crypto_scalarmult_ed25519_noclamp(wn.data(), w.data(), pairing::spake2::kN.data());
    rc |= crypto_core_ed25519_sub(diff.data(), sum.data(), wn.data());
    rc |= crypto_scalarmult_ed25519_noclamp(k.data(), x.data(), sum.data());
    if (rc != 0) state.SkipWithError("a point operation failed");
    if (state.range(0) == 1) benchmark::DoNotOptimize(crypto::keys::verify_signature(signer.public_key(), kChallenge, sig));
    benchmark::DoNotOptimize(k);
  }
}
BENCHMARK(BM_BareScalarMultiplications)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The largest frame the protocol allows, written and read back; peak RSS above the start of
// each step, as a multiple of the frame's size.
void BM_UploadBundleFrame80MiB(benchmark::State& state) {
  const std::size_t limit = pair::p2p::kPairFrameLimit;
  pair::p2p::UploadBundle probe{kDevice, std::string(43, 'h'), ""};
  const std::size_t overhead = pair::p2p::encode_frame(probe).size() + 4;
  long encode_peak = 0, decode_peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    pair::p2p::PairFrame frame = pair::p2p::UploadBundle{kDevice, std::string(43, 'h'), std::string(limit - overhead, 'A')};
    reset_peak();
    long base = status_kib("VmRSS");
    state.ResumeTiming();
    auto framed = pair::p2p::write_request(frame);
    state.PauseTiming();
    encode_peak = std::max(encode_peak, status_kib("VmHWM") - base);
    if (!std::holds_alternative<std::vector<std::uint8_t>>(framed)) {
      state.SkipWithError("encoding failed");
      return;
    }
    frame = pair::p2p::ConsumeBundle{};  // the sender's copy goes; the receiver starts from the bytes
    const auto& bytes = std::get<std::vector<std::uint8_t>>(framed);
    if (bytes.size() != limit + 4) state.SkipWithError("frame size off");
    reset_peak();
    base = status_kib("VmRSS");
    state.ResumeTiming();
    {
      pair::p2p::PairFrameReader reader;
      std::size_t at = 0;
      while (reader.wanted() > 0) {
        const std::size_t n = std::min<std::size_t>(65'536, bytes.size() - at);
        at += std::get<std::size_t>(reader.feed(std::span<const std::uint8_t>(bytes).subspan(at, n)));
      }
      auto msg = pair::p2p::read_request(std::move(reader));
      benchmark::DoNotOptimize(msg);
      state.PauseTiming();
      decode_peak = std::max(decode_peak, status_kib("VmHWM") - base);
      state.ResumeTiming();
    }
  }
  const double frame_kib = static_cast<double>(limit) / 1024.0;
  state.counters["frame_MiB"] = frame_kib / 1024.0;
  state.counters["encode_peak_MiB"] = static_cast<double>(encode_peak) / 1024.0;
  state.counters["decode_peak_MiB"] = static_cast<double>(decode_peak) / 1024.0;
  state.counters["encode_peak_to_frame"] = static_cast<double>(encode_peak) / frame_kib;
  state.counters["decode_peak_to_frame"] = static_cast<double>(decode_peak) / frame_kib;
}
BENCHMARK(BM_UploadBundleFrame80MiB)->Iterations(3)->Unit(benchmark::kMillisecond);

// 100 readers that were each promised a full frame and got only its length, beside no readers.
void BM_HundredStalledStreams(benchmark::State& state) {
  const std::array<std::uint8_t, 4> promise{0x05, 0x00, 0x00, 0x00};
  long added = 0, baseline = 0;
  for (auto _ : state) {
    reset_peak();
    long base = status_kib("VmRSS");
    {
      std::vector<pair::p2p::PairFrameReader> none;
      none.reserve(100);
      benchmark::DoNotOptimize(none);
      baseline = std::max(baseline, status_kib("VmHWM") - base);
    }
    reset_peak();
    base = status_kib("VmRSS");
    std::vector<pair::p2p::PairFrameReader> readers(100);
    for (auto& r : readers) benchmark::DoNotOptimize(r.feed(promise));
    added = std::max(added, status_kib("VmHWM") - base);
  }
  state.counters["added_KiB"] = static_cast<double>(added);
  state.counters["baseline_KiB"] = static_cast<double>(baseline);
}
BENCHMARK(BM_HundredStalledStreams)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
