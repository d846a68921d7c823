// A peer exchange and a relay pull that each deliver new operations to a real joined vault,
// beside libsodium's bare verification of the same operations' signing inputs in the same run;
// the size and build time of a first-contact request over a large log (it carries the whole log),
// and one edit over a peer exchange at 1k and 100k entries (time and bytes each way).
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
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
#include "core/sync/client.hpp"
#include "core/sync/engine.hpp"
#include "core/sync/relay_payload.hpp"
#include "core/sync/session.hpp"
#include "core/sync/snapshot.hpp"
#include "core/sync/state_hash.hpp"
#include "core/sync/transport.hpp"
#include "core/vault/vault.hpp"

namespace {

using namespace vault_core;

// Times synchronisation between real vaults on disk, calling the request, answer and apply steps
// directly with no network between them. Pair keeps a host with new operations and a joined
// directory that lacks them; the exchange and pull benchmarks apply those operations to a fresh
// copy each iteration and set the rate beside bare signature checks. Edited keeps two vaults that
// already agree, and BM_OneEditExchange sends single edits between them, splitting the time by
// step. Pairs are cached by size for the whole run and must be cleared before the program exits,
// while an Edited lives only as long as its benchmark call.
constexpr crypto::KdfParams kSmall{8, 1, 1};

std::filesystem::path scratch() { return bench_support::scratch_dir("qb-session-bench"); }

using bench_support::must;

// For results whose value is not needed. A failure prints its message and aborts the program, so
// no figures are reported from a setup that went wrong.
template <class S>
void must_ok(const S& s) {
  if (!s.ok()) {
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    std::abort();
  }
}

// A host with `n` entries written after a second device joined; the joined device's directory is
// copied fresh for every iteration.
struct Pair {
  // Each Pair works under its own root: the host, the joined vault and the copies made for the
  // iterations. The destructor removes them together.
  std::filesystem::path root = scratch();
  platform::Key32 vault_key;
  ManualClock clock;
  std::optional<Vault> host;
  // The operations the host wrote after the join, which the joined directory lacks. Its size is
  // what a delivery must apply, and the rates count these operations, not entries.
  std::vector<crdt::Operation> new_ops;

  explicit Pair(std::size_t n) {
    auto created = must(Vault::create(root / "host", codec::bytes_of("bench password"), kSmall, clock));
    vault_key = created.vault.vault_key();
    host.emplace(std::move(created.vault));
    const codec::Uuid id = codec::Uuid::new_v4();
    const auto pair = crypto::keys::SigningKeyPair::generate();
    const auto exchange = crypto::keys::generate_x25519_identity_keypair();
    // The join has to come before the entries are written: the snapshot then holds none of them,
    // and they stay to be delivered as operations.
    const sync::Snapshot snap = must(host->admit_joining_device(id, exchange.second, pair.public_key()));
    {
      // The joined vault lives only in this block, so it is closed before open_copy copies its
      // directory.
      Vault joined = must(Vault::join_from_snapshot(root / "joined", must(VaultHeader::read_from_file(root / "host" / "vault.header")),
                                                    vault_key, id, pair, exchange.first, host->device_id(), snap, std::nullopt, clock));
    }
    // Taken after the join and before the first entry, this vector is the line that ops_since cuts
    // at; taken later, it would leave operations out of new_ops.
    const crdt::VersionVector start = must(host->version_vector());
    for (std::size_t i = 0; i < n; ++i) {
      // The manual clock moves only when told to, so a millisecond per entry gives each one its
      // own time.
      clock.advance(std::chrono::milliseconds(1));
      const std::string t = "entry " + std::to_string(i);
      (void)host->create_entry_fields(codec::Uuid::new_v4(), {{"title", field_bytes(t)}, {"password", field_bytes("pw-" + t)}});
    }
    new_ops = must(host->ops_since(start));
  }
  ~Pair() {
    // The host is closed before its directory is removed. The error_code form of remove_all
    // reports a failure without throwing, which a destructor must not do.
    host.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  // Applying operations changes a vault, so each iteration needs one that has not seen them. The
  // copy starts from root/joined, which is never opened again itself, and any directory left under
  // the same name is removed first.
  Vault open_copy(const std::string& name) {
    const std::filesystem::path dir = root / name;
    std::filesystem::remove_all(dir);
    // Without the recursive option, copy takes the files directly inside the directory and does
    // not descend into subdirectories.
    std::filesystem::copy(root / "joined", dir);
    return must(Vault::open_with_vault_key(dir, vault_key, clock));
  }

  // Gives the floor for applying new_ops: one libsodium check per operation on a single thread.
  // The host wrote all of them, so one public key serves for the whole list.
  double bare_verify_seconds() const {
    const auto key = host->signing_key().public_key();
    std::vector<std::vector<std::uint8_t>> inputs;
    // The signing inputs are encoded before the clock starts, so the time is verification alone.
    // Their order follows new_ops, which lets index k pair an input with its signature.
    for (const auto& op : new_ops) inputs.push_back(crdt::canonical_encode(op));
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t k = 0; k < inputs.size(); ++k)
      if (crypto_sign_verify_detached(new_ops[k].signature.data(), inputs[k].data(), inputs[k].size(), key.data()) != 0)
        std::abort();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
};

std::map<std::size_t, std::unique_ptr<Pair>>& pairs() {
  static std::map<std::size_t, std::unique_ptr<Pair>> made;
  return made;
}

// Builds the Pair on first use and returns the same one afterwards. BM_PeerExchange and
// BM_RelayPull both ask for 10000 and so share a host, while BM_BuildRequest's 100000 makes a
// second one.
Pair& pair(std::size_t n) {
  auto& p = pairs()[n];
  if (!p) p = std::make_unique<Pair>(n);
  return *p;
}

// Both times cover the same n operations, so the ratio equals bare_s / applied_s. With 10000
// operations applied in 2 s and verified in 0.5 s, the rates are 5000 and 20000 and the ratio is
// 0.25. A time of zero gives a rate of zero instead of a division by zero.
void report(benchmark::State& state, double applied_s, double bare_s, std::int64_t n) {
  const double applied_rate = applied_s > 0 ? static_cast<double>(n) / applied_s : 0;
  const double bare_rate = bare_s > 0 ? static_cast<double>(n) / bare_s : 0;
  state.counters["ops_applied_per_s"] = applied_rate;
  state.counters["sodium_verifies_per_s"] = bare_rate;
  state.counters["ratio"] = bare_rate > 0 ? applied_rate / bare_rate : 0;
}

// The joined device asks the host; the host's answer carries the new operations.
void BM_PeerExchange(benchmark::State& state) {
  Pair& p = pair(static_cast<std::size_t>(state.range(0)));
  double applied_s = 0, bare_s = 0;
  std::int64_t n = 0;
  int copy = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Copying and opening the vault happen with the timer paused. The number keeps the copies of
    // one run apart as p2p0, p2p1 and so on.
    std::optional<Vault> v(p.open_copy("p2p" + std::to_string(copy++)));
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    const auto req = must(sync::build_sync_request_for_peer(*v, v->directory(), p.host->device_id(), std::nullopt));
    // The host must take in the request before it answers, since the response is built from the
    // decision this returns.
    const auto in = must(sync::handle_incoming(*p.host, p.host->directory(), req));
    const auto resp = must(sync::build_sync_response_for_peer(*p.host, p.host->directory(), req.version_vector, in.decision,
                                                              req.device_id, req.checkpoint_cursor));
    const auto t1 = std::chrono::steady_clock::now();
    const auto counts = must(sync::apply_incoming_response(*v, v->directory(), resp));
    const auto t2 = std::chrono::steady_clock::now();
    // A partial delivery would still yield a rate, so the run counts only if every new operation
    // was applied. The break is needed because SkipWithError does not leave the loop by itself.
    if (counts.applied != p.new_ops.size()) {
      state.SkipWithError("the exchange did not apply every new operation");
      break;
    }
    // Assigned, not summed, so the counter shows the last iteration.
    state.counters["build_and_answer_ms"] = std::chrono::duration<double, std::milli>(t1 - t0).count();
    // Only the apply step enters the rate; building the request and the answer is in
    // build_and_answer_ms. The benchmark's own time column covers both steps and the bare
    // verification as well.
    applied_s += std::chrono::duration<double>(t2 - t1).count();
    bare_s += p.bare_verify_seconds();
    n += static_cast<std::int64_t>(p.new_ops.size());
    state.PauseTiming();
    // Closing the vault is kept out of the timer, like opening it.
    v.reset();
    state.ResumeTiming();
  }
  report(state, applied_s, bare_s, n);
}
BENCHMARK(BM_PeerExchange)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The joined device pulls what the host pushed.
void BM_RelayPull(benchmark::State& state) {
  Pair& p = pair(static_cast<std::size_t>(state.range(0)));
  // Prepared once, before the loop, so the host's work is not part of the timing and every
  // iteration applies the same data.
  const sync::RelaySyncPayload pushed = must(p.host->prepare_relay_sync(p.host->directory(), false));
  sync::PulledSyncData pulled;
  // The pushed fields are handed over directly as if a relay had returned them, so neither HTTP
  // nor JSON is measured here.
  pulled.ops = pushed.ops;
  pulled.checkpoints = pushed.checkpoint_chain;
  pulled.version_vector = pushed.version_vector;
  double applied_s = 0, bare_s = 0;
  std::int64_t n = 0;
  int copy = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<Vault> v(p.open_copy("relay" + std::to_string(copy++)));
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    const auto out = must(v->apply_pulled_relay_sync(v->directory(), pulled));
    const auto t1 = std::chrono::steady_clock::now();
    // The same check as for the peer exchange: a pull that skipped operations must not pass for a
    // fast one.
    if (out.outcome.applied != p.new_ops.size()) {
      state.SkipWithError("the pull did not apply every new operation");
      break;
    }
    applied_s += std::chrono::duration<double>(t1 - t0).count();
    bare_s += p.bare_verify_seconds();
    n += static_cast<std::int64_t>(p.new_ops.size());
    state.PauseTiming();
    v.reset();
    state.ResumeTiming();
  }
  report(state, applied_s, bare_s, n);
}
BENCHMARK(BM_RelayPull)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);

// Building a request on a device whose log holds `n` operations, and its encoded size.
void BM_BuildRequest(benchmark::State& state) {
  Pair& p = pair(static_cast<std::size_t>(state.range(0)));
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    // With no peer named and no declared vector the request has to carry the whole log, so its
    // size follows the number of operations.
    const auto req = must(sync::build_sync_request_for_peer(*p.host, p.host->directory(), std::nullopt, std::nullopt));
    // The size is computed inside the timed loop, so the reported time includes it.
    bytes = sync::encoded_size(req);
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["request_bytes"] = static_cast<double>(bytes);
  // Counts the operations written since the second device joined, not those from creating the
  // vault or admitting the device.
  state.counters["log_ops"] = static_cast<double>(p.new_ops.size());
}
BENCHMARK(BM_BuildRequest)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

// Device A holds `n` entries; device B joined after them (the cheapest way to a peer that holds
// them all) and asked A once, so A knows B's vector from a request that applied.
struct Edited {
  std::filesystem::path root = scratch();
  ManualClock clock;
  std::optional<Vault> a, b;
  codec::Uuid edited;
  // What A believes B holds, taken from the vector B last sent. It is passed to A's next request
  // and renewed after each answer.
  std::optional<crdt::VersionVector> declared;
  double fill_s = 0;
  double first_hash_ms = 0, rows_hash_ms = 0;

  explicit Edited(std::size_t n) {
    auto created = must(Vault::create(root / "a", codec::bytes_of("bench password"), kSmall, clock));
    const platform::Key32 vault_key = created.vault.vault_key();
    a.emplace(std::move(created.vault));
    const auto t0 = std::chrono::steady_clock::now();
    constexpr std::size_t kBatch = 10'000;
    // Entries are written in batches of at most 10000, so 1000 entries take one batch and 100000
    // take ten. The inner loop advances done, which also ends the outer one.
    for (std::size_t done = 0; done < n;) {
      std::vector<std::pair<codec::Uuid, FieldList>> batch;
      for (; batch.size() < kBatch && done < n; ++done) {
        const std::string t = "entry " + std::to_string(done);
        batch.emplace_back(codec::Uuid::new_v4(),
                           FieldList{{"title", field_bytes(t)}, {"password", field_bytes("pw-" + t)}});
      }
      // True only after the first batch, when done equals that batch's size; after the second it
      // is 20000 against 10000. The entry to edit is therefore the first one created, which B
      // later gets through the snapshot.
      if (done == batch.size()) edited = batch.front().first;
      for (const Status& st : a->create_entries_fields(batch)) must_ok(st);
    }
    // Covers making the field texts and ids as well as writing them, but not creating the vault.
    fill_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const codec::Uuid id = codec::Uuid::new_v4();
    const auto pair = crypto::keys::SigningKeyPair::generate();
    const auto exchange = crypto::keys::generate_x25519_identity_keypair();
    // Here the join comes after the fill, the reverse of Pair: the snapshot already carries the
    // entries, so no long log has to be replayed to bring B level.
    const sync::Snapshot snap = must(a->admit_joining_device(id, exchange.second, pair.public_key()));
    b.emplace(must(Vault::join_from_snapshot(root / "b", must(VaultHeader::read_from_file(root / "a" / "vault.header")),
                                             vault_key, id, pair, exchange.first, a->device_id(), snap, std::nullopt, clock)));
    clock.advance(std::chrono::milliseconds(1));
    const auto q = must(sync::build_sync_request_for_peer(*b, b->directory(), a->device_id(), std::nullopt));
    const auto in = must(sync::handle_incoming(*a, a->directory(), q));
    // Recorded only after handle_incoming has succeeded on the request, so A does not rely on a
    // vector from a request it refused.
    declared = sync::declared_vector(q.version_vector);
    const auto r = must(sync::build_sync_response_for_peer(*a, a->directory(), q.version_vector, in.decision,
                                                           q.device_id, q.checkpoint_cursor));
    (void)must(sync::apply_incoming_response(*b, b->directory(), r));
    // Each side's first state hash on its connection reads every row and keeps the tree; later
    // ones read only the rows written since. Built here, apart from the timed exchanges.
    const auto h0 = std::chrono::steady_clock::now();
    (void)must(sync::compute_state_hash(b->db()));
    const auto h1 = std::chrono::steady_clock::now();
    (void)must(sync::compute_state_hash_from_rows(b->db()));
    // Both hashes run on B's connection one after the other: first_hash_ms spans h0 to h1, and
    // rows_hash_ms spans h1 to h2 for the variant that works from the rows.
    const auto h2 = std::chrono::steady_clock::now();
    first_hash_ms = std::chrono::duration<double, std::milli>(h1 - h0).count();
    rows_hash_ms = std::chrono::duration<double, std::milli>(h2 - h1).count();
  }
  ~Edited() {
    // Both vaults close before their shared root is removed.
    a.reset();
    b.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

// A edits one entry and asks B; B answers; A applies the answer and keeps B's declared vector.
void BM_OneEditExchange(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  // Built for each call and not cached, because the edits change both vaults. Its setup runs
  // before the loop and so stays out of the timing.
  Edited e(n);
  double total_ms = 0, request_ms = 0, answer_ms = 0, apply_ms = 0, checkpoint_ms = 0;
  std::uint64_t request_bytes = 0, response_bytes = 0, request_ops = 0;
  int k = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Moves the time on so that the edit is later than everything written before it.
    e.clock.advance(std::chrono::milliseconds(10));
    // The number in the text changes each round, so every iteration writes a new value. The edit
    // itself is made while the timer is paused.
    must_ok(e.a->update_entry_fields(e.edited, {{"password", field_bytes("edit " + std::to_string(k++))}}));
    state.ResumeTiming();
    // Each builder's first step, the fresh local checkpoint, is timed apart (the builder then
    // finds it done): its state hash is the part of the exchange that grows with the vault.
    const auto t0 = std::chrono::steady_clock::now();
    must_ok(sync::ensure_fresh_local_checkpoint(*e.a));
    const auto c0 = std::chrono::steady_clock::now();
    const auto q = must(sync::build_sync_request_for_peer(*e.a, e.a->directory(), e.b->device_id(), std::nullopt,
                                                          e.declared));
    const auto t1 = std::chrono::steady_clock::now();
    const auto in = must(sync::handle_incoming(*e.b, e.b->directory(), q));
    const auto c1 = std::chrono::steady_clock::now();
    // B's checkpoint is made after the edit has been taken in, so it covers the new state; made
    // before, it would be out of date when the answer is built.
    must_ok(sync::ensure_fresh_local_checkpoint(*e.b));
    const auto c2 = std::chrono::steady_clock::now();
    const auto r = must(sync::build_sync_response_for_peer(*e.b, e.b->directory(), q.version_vector, in.decision,
                                                           q.device_id, q.checkpoint_cursor));
    const auto t2 = std::chrono::steady_clock::now();
    // These two spans lie inside the request and answer times, so checkpoint_ms is a part of them
    // and not a further step.
    checkpoint_ms += std::chrono::duration<double, std::milli>((c0 - t0) + (c2 - c1)).count();
    (void)must(sync::apply_incoming_response(*e.a, e.a->directory(), r));
    // A's next request starts from what B declared in this answer, which already includes the
    // edit. Without this step each later request would be built on an older view of B.
    e.declared = sync::declared_vector(r.version_vector);
    const auto t3 = std::chrono::steady_clock::now();
    // One changed field must reach B as exactly one operation; zero means the edit was lost, and
    // more means the request carried other work too.
    if (in.applied != 1) {
      state.SkipWithError("the edit did not arrive");
      break;
    }
    request_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    answer_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
    apply_ms += std::chrono::duration<double, std::milli>(t3 - t2).count();
    total_ms += std::chrono::duration<double, std::milli>(t3 - t0).count();
    // Sizes and operation count are overwritten each round and describe the last exchange, unlike
    // the times, which are averaged. They are taken after t3, so measuring them costs the exchange
    // nothing.
    request_bytes = sync::encoded_size(q);
    response_bytes = sync::encoded_size(r);
    request_ops = q.ops.size();
  }
  const double it = static_cast<double>(state.iterations());
  state.counters["entries"] = static_cast<double>(n);
  state.counters["fill_s"] = e.fill_s;
  state.counters["first_hash_ms"] = e.first_hash_ms;
  state.counters["rows_hash_ms"] = e.rows_hash_ms;
  state.counters["exchange_ms"] = total_ms / it;
  state.counters["request_ms"] = request_ms / it;
  state.counters["answer_ms"] = answer_ms / it;
  state.counters["apply_ms"] = apply_ms / it;
  state.counters["checkpoint_ms"] = checkpoint_ms / it;
  // The request, answer and apply times add up to exchange_ms. If that is 12 ms with 9 ms of
  // checkpoints, 3 ms remain here.
  state.counters["without_checkpoint_ms"] = (total_ms - checkpoint_ms) / it;
  state.counters["request_ops"] = static_cast<double>(request_ops);
  state.counters["request_bytes"] = static_cast<double>(request_bytes);
  state.counters["response_bytes"] = static_cast<double>(response_bytes);
  state.counters["bytes"] = static_cast<double>(request_bytes + response_bytes);
}
// The two sizes are a hundredfold apart, so a step whose cost follows the vault's size stands out
// from one that follows the edit.
BENCHMARK(BM_OneEditExchange)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

// The vaults close before static destruction begins.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Leaves before any benchmark has run, so no Pair exists yet and nothing needs closing.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  pairs().clear();
  benchmark::Shutdown();
  return 0;
}
