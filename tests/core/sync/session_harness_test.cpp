// Replicas that write concurrently and sync over raw deliveries, peer exchanges and a relay, mixed
// at random, with messages dropped or replayed and a relay that withholds or under-reports a
// device, then quiesce with honest syncs and must hold the same state, logs and vectors.
// A faulted step may fail (that is the fault being caught); an honest one never may, before or
// after any fault. Peer requests carry only what the peer lacks by what it last declared.
// QB_SESSION_SEEDS sets the number of seeds (50 by default; 1,000 under "long").
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/sync/session_fixture.hpp"

namespace vault_core::sync_test {
namespace {

constexpr std::size_t kReplicas = 3;
constexpr std::size_t kSteps = 40;

std::uint64_t seed_count() {
  const char* env = std::getenv("QB_SESSION_SEEDS");
  return env ? std::strtoull(env, nullptr, 10) : 50;
}

struct Sent {
  std::size_t requester, answerer;
  Exchange x;
};

class HarnessRun {
 public:
  explicit HarnessRun(std::uint64_t seed) : rng_(seed), set_(kReplicas) {}

  // The first failure of an honest step, or of the final comparison.
  std::optional<std::string> go() {
    for (std::size_t step = 0; step < kSteps; ++step) {
      tick(set_);
      const std::size_t a = rng_() % kReplicas;
      const std::size_t b = (a + 1 + rng_() % (kReplicas - 1)) % kReplicas;
      const std::uint64_t r = rng_() % 100;
      std::optional<std::string> bad;
      if (r < 25) write_entry(set_[a], "t" + std::to_string(step));
      else if (r < 35) concurrent_update(a, b, step);
      else if (r < 45) deliver(set_[a], set_[b]);
      else if (r < 72) bad = exchange(a, b);
      else bad = relay(a);
      if (bad) return "step " + std::to_string(step) + ": " + *bad;
    }
    for (int round = 0; round < 3; ++round) {
      tick(set_);
      for (std::size_t i = 0; i < kReplicas; ++i)
        if (auto r = relay_sync(set_[i], relay_); !r.ok()) return "quiesce relay " + std::to_string(i) + ": " + r.error().message();
      for (std::size_t i = 0; i < kReplicas; ++i)
        for (std::size_t j = 0; j < kReplicas; ++j)
          if (i != j)
            if (auto bad = honest_exchange(i, j)) return "quiesce " + *bad;
    }
    for (std::size_t i = 1; i < kReplicas; ++i) {
      if (must(set_[0].v().version_vector()) != must(set_[i].v().version_vector())) return "vectors differ";
      if (logical_state(set_[0].v()) != logical_state(set_[i].v())) return "state of " + std::to_string(i) + " differs";
      if (above_floor(above_floor(op_log_rows(set_[0].v()), set_[i].v()), set_[0].v()) !=
          above_floor(above_floor(op_log_rows(set_[i].v()), set_[0].v()), set_[i].v()))
        return "op log of " + std::to_string(i) + " differs";
    }
    return std::nullopt;
  }

 private:
  void concurrent_update(std::size_t a, std::size_t b, std::size_t step) {
    const auto ids_a = must(set_[a].v().list_entries());
    const auto ids_b = must(set_[b].v().list_entries());
    for (const auto& id : ids_a) {
      if (std::find(ids_b.begin(), ids_b.end(), id) == ids_b.end()) continue;
      must_ok(set_[a].v().update_entry_fields(id, {{"password", field_bytes("a" + std::to_string(step))}}));
      must_ok(set_[b].v().update_entry_fields(id, {{"password", field_bytes("b" + std::to_string(step))}}));
      return;
    }
  }

  std::optional<std::string> honest_exchange(std::size_t a, std::size_t b) {
    try {
      sent_.push_back({a, b, p2p_exchange(set_[a], set_[b], &heard_)});
    } catch (const std::exception& e) {
      return "exchange " + std::to_string(a) + "->" + std::to_string(b) + ": " + e.what();
    }
    return std::nullopt;
  }

  std::optional<std::string> exchange(std::size_t a, std::size_t b) {
    const std::uint64_t f = rng_() % 100;
    if (f < 12 && !sent_.empty()) {
      // A message seen before arrives again.
      // Its (stale) vector is heard as the daemon would hear it.
      const Sent& old = sent_[rng_() % sent_.size()];
      Replica& req = set_[old.requester];
      Replica& ans = set_[old.answerer];
      if (rng_() % 2) {
        const bool ok = sync::handle_incoming(ans.v(), ans.dir, old.x.request).ok();
        heard_.heard(ans.v().device_id(), req.v().device_id(), ok, old.x.request.version_vector);
      } else {
        const bool ok = sync::apply_incoming_response(req.v(), req.dir, old.x.response).ok();
        heard_.heard(req.v().device_id(), ans.v().device_id(), ok, old.x.response.version_vector);
      }
      return std::nullopt;
    }
    if (f < 24) {
      // The response is lost on the way back.
      const codec::Uuid da = set_[a].v().device_id(), db = set_[b].v().device_id();
      auto req = sync::build_sync_request_for_peer(set_[a].v(), set_[a].dir, db, std::nullopt, heard_.of(da, db));
      if (!req.ok()) return "request: " + req.error().message();
      auto in = sync::handle_incoming(set_[b].v(), set_[b].dir, *req);
      heard_.heard(db, da, in.ok(), req->version_vector);
      if (!in.ok()) return "incoming: " + in.error().message();
      return std::nullopt;
    }
    return honest_exchange(a, b);
  }

  std::optional<std::string> relay(std::size_t a) {
    const std::uint64_t f = rng_() % 100;
    auto prep = set_[a].v().prepare_relay_sync(set_[a].dir, rng_() % 4 == 0);
    if (!prep.ok()) return "prepare: " + prep.error().message();
    if (f < 10) return std::nullopt;  // the push is lost; nothing is pulled
    relay_.push(*prep);
    sync::PulledSyncData pulled = relay_.pull(prep->version_vector, prep->checkpoint_cursor_map);
    const bool faulted = f < 30 && !pulled.version_vector.entries.empty();
    if (faulted) {
      auto it = pulled.version_vector.entries.begin();
      std::advance(it, rng_() % pulled.version_vector.entries.size());
      const codec::Uuid device = it->first;
      if (rng_() % 2) {
        // Withholds the device: none of its operations, its entry no higher than the puller's.
        std::erase_if(pulled.ops, [&](const crdt::Operation& op) { return op.device_id == device; });
        const auto mine = prep->version_vector.entries.find(device);
        it->second = mine == prep->version_vector.entries.end() ? 0 : mine->second;
      } else if (it->second > 0) {
        it->second -= 1;  // under-reports it
      }
    }
    auto out = set_[a].v().apply_pulled_relay_sync(set_[a].dir, pulled);
    if (out.ok()) return std::nullopt;
    const std::string& why = out.error().message();
    if (!faulted) return "relay pull: " + why;
    // A relay caught lying is caught as such, not as some other breakage.
    if (why.find("rollback detected") == std::string::npos && why.find("under-reports device") == std::string::npos)
      return "faulted relay pull: " + why;
    return std::nullopt;
  }

  std::mt19937_64 rng_;
  ReplicaSet set_;
  FakeRelay relay_;
  std::vector<Sent> sent_;
  Declared heard_;
};

TEST(SessionHarness, MixedChannelsWithFaultsConverge) {
  const std::uint64_t seeds = seed_count();
  std::uint64_t failed = 0;
  for (std::uint64_t seed = 1; seed <= seeds; ++seed) {
    std::optional<std::string> bad;
    try {
      bad = HarnessRun(seed).go();
    } catch (const std::exception& e) {
      bad = e.what();
    }
    if (bad) {
      ++failed;
      ADD_FAILURE() << "seed " << seed << ": " << *bad;
      if (failed >= 3) break;
    }
  }
}

}  // namespace
}  // namespace vault_core::sync_test
