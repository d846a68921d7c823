// Convergence: replicas that write concurrently, exchange operations through a lossy, reordering,
// replaying transport with skewed clocks, then quiesce, end with the same logical state. Replicas
// join through the real sequence (admission, snapshot, floor, checkpoint) at random steps, from
// hosts that may have joined that way themselves, and bootstrap snapshots from trusted replicas
// join the mix.
//
// Among the steps: a revoke whose writer lacks part of the victim's log while another replica
// holds all of it; one agent request answered both ways on two replicas (the approval records
// travel with every delivery, as the sync messages carry them); and a key rotation while one
// replica is away, the others completing it at once, the away one writing on under the old key
// until it hears of it and completes at its next opening (every replica is opened again before
// the check). In half of the seeds that rotate, the away replica rotates too, from the same key:
// both then write on under keys of their own, which every replica must open. Devices may join
// after the rotation, from a host on any key, and get its earlier keys with their vault.
// A restore step copies a replica's folder, or puts the copy back (its mark, outside the
// folder, stays): each delivery is then the protocol's, the receiver's vector and the sender's
// operations as sync messages carry them, and settles the receiver as a response does.
//
// Each seed makes a trace of steps; a failing seed is shrunk (steps dropped one at a time while it
// still fails) and printed with its trace, so that it can become a row of a table test.
// QB_CONVERGENCE_SEEDS sets the number of seeds (50 by default; 1,000 under the "long" label),
// QB_CONVERGENCE_FIRST_SEED the first one (1 by default), so that other ranges can be run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

#include "core/agent/approval.hpp"
#include "core/agent/sync_merge.hpp"
#include "core/rekey/rekey.hpp"
#include "core/sync/checkpoint.hpp"
#include "core/sync/replica_fixture.hpp"

namespace vault_core::sync_test {
namespace {

namespace fsys = std::filesystem;

enum class StepKind : std::uint8_t {
  Create, Update2, Delete, Recover, Agent, AgentRevoke, Policy, Deliver, Skew, Revoke, Join, Bootstrap,
  RevokePartial, Approvals, Rotate, Restore
};

struct Step {
  StepKind kind;
  std::uint8_t a, b;  // replicas
  std::uint64_t salt;
};

std::string describe(const Step& s) {
  static const char* names[] = {"create", "update2", "delete", "recover", "agent", "agent_revoke",
                                "policy", "deliver", "skew", "revoke", "join", "bootstrap",
                                "revoke_partial", "approvals", "rotate", "restore"};
  return std::string("{") + names[static_cast<int>(s.kind)] + "," + std::to_string(s.a) + "," + std::to_string(s.b) +
         "," + std::to_string(s.salt) + "}";
}

constexpr std::size_t kReplicas = 4;
constexpr std::size_t kSteps = 60;

std::vector<Step> make_trace(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Step> t;
  bool revoked = false;
  bool rotated = false;
  for (std::size_t i = 0; i < kSteps; ++i) {
    const std::uint64_t r = rng() % 100;
    Step s{StepKind::Deliver, static_cast<std::uint8_t>(rng() % kReplicas), static_cast<std::uint8_t>(rng() % kReplicas),
           rng()};
    if (r < 14) s.kind = StepKind::Create;
    else if (r < 24) s.kind = StepKind::Update2;
    else if (r < 30) s.kind = StepKind::Delete;
    else if (r < 34) s.kind = StepKind::Recover;
    else if (r < 38) s.kind = StepKind::Agent;
    else if (r < 40) s.kind = StepKind::AgentRevoke;
    else if (r < 43) s.kind = StepKind::Policy;
    else if (r < 48) s.kind = StepKind::Skew;
    else if (r < 50 && !revoked) {
      s.kind = s.salt % 2 ? StepKind::Revoke : StepKind::RevokePartial;
      revoked = true;
    } else if (r < 55) s.kind = StepKind::Join;
    else if (r < 59) s.kind = StepKind::Bootstrap;
    else if (r < 63) s.kind = StepKind::Approvals;
    else if (r < 65 && !rotated) {
      s.kind = StepKind::Rotate;
      rotated = true;
    } else if (r >= 65 && r < 71) s.kind = StepKind::Restore;
    if (s.a == s.b) s.b = static_cast<std::uint8_t>((s.a + 1) % kReplicas);
    t.push_back(s);
  }
  return t;
}

codec::Uuid pool_id(std::uint8_t tag, std::uint64_t salt) {
  codec::Uuid u;
  u.bytes.fill(tag);
  u.bytes[15] = static_cast<std::uint8_t>(salt % 3);
  u.bytes[6] = 0x40 | (tag & 0x0f);
  u.bytes[8] = 0x80;
  return u;
}

std::vector<codec::Uuid> entries_where(Vault& v, const char* where) {
  std::vector<codec::Uuid> out;
  for (const auto& row : rows(v.db(), std::string("SELECT id FROM entries WHERE ") + where + " ORDER BY id"))
    out.push_back(*codec::Uuid::parse(row[0]));
  return out;
}

class Run {
 public:
  // Two or three replicas hold the vault at the start; the others join at random steps, from any
  // replica that holds it, or from replica 0 before quiescing.
  explicit Run(std::uint64_t seed)
      : set_(kReplicas, kT0, kReplicas - 1 - seed % 2), rng_(seed ^ 0x9e3779b97f4a7c15ULL) {
    for (std::size_t i = 0; i < kReplicas; ++i) offset_[i] = 0;
    quiesce(false);
  }

  // Nothing when the run converged; otherwise what differed.
  std::optional<std::string> execute(const std::vector<Step>& trace) {
    for (const Step& s : trace) {
      base_ += 1 + s.salt % 5000;
      set_clocks();
      apply(s);
    }
    return check();
  }

 private:
  bool writer(std::size_t i) const { return !victim_ || *victim_ != i; }

  void set_clocks() {
    for (std::size_t i = 0; i < kReplicas; ++i)
      set_[i].clock->set_wall_ms(static_cast<std::uint64_t>(static_cast<std::int64_t>(base_) + offset_[i]));
  }

  void apply(const Step& s) {
    Replica& a = set_[s.a];
    Replica& b = set_[s.b];
    if (s.kind == StepKind::Join) {
      // A host waiting for its own history admits nobody (the joiner's floor would hold it).
      if (!set_.joined(s.b) && set_.joined(s.a) && writer(s.a) && a.v().own_history_settled()) {
        set_.join(s.b, s.a);
        admitted_since_copy_[s.a] = true;
        ++joins_;
      }
      return;
    }
    if (!set_.joined(s.a) || !set_.joined(s.b)) return;
    switch (s.kind) {
      case StepKind::Create: {
        if (!writer(s.a)) return;
        const std::string n = std::to_string(s.salt % 1000);
        must_ok(a.v().create_entry_fields(codec::Uuid::new_v4(),
                                          {{"title", field_bytes("t" + n)}, {"password", field_bytes("p" + n)}}));
        return;
      }
      case StepKind::Update2: {
        // The same field written on two replicas that both hold the entry live.
        if (!writer(s.a) || !writer(s.b)) return;
        const auto live_a = entries_where(a.v(), "deleted = 0");
        const auto live_b = entries_where(b.v(), "deleted = 0");
        std::vector<codec::Uuid> both;
        std::set_intersection(live_a.begin(), live_a.end(), live_b.begin(), live_b.end(), std::back_inserter(both));
        if (both.empty()) return;
        const codec::Uuid id = both[s.salt % both.size()];
        const char* field = s.salt % 2 ? "password" : "username";
        must_ok(a.v().update_entry_fields(id, {{field, field_bytes("a" + std::to_string(s.salt))}}));
        must_ok(b.v().update_entry_fields(id, {{field, field_bytes("b" + std::to_string(s.salt))}}));
        return;
      }
      case StepKind::Delete: {
        if (!writer(s.a)) return;
        const auto live = entries_where(a.v(), "deleted = 0");
        if (!live.empty()) must_ok(a.v().delete_entry(live[s.salt % live.size()]));
        return;
      }
      case StepKind::Recover: {
        if (!writer(s.a)) return;
        const auto dead = entries_where(a.v(), "deleted = 1");
        if (!dead.empty()) (void)a.v().recover_entry(dead[s.salt % dead.size()]);
        return;
      }
      case StepKind::Agent: {
        if (!writer(s.a)) return;
        const std::string payload = "{\"name\":\"agent" + std::to_string(s.salt % 97) +
                                    "\",\"agent_type\":\"mcp\",\"policy_id\":\"p" + std::to_string(s.salt % 5) + "\"}";
        forge(a.v(), crdt::OpType::AgentRegister, pool_id(0xa1, s.salt), std::nullopt, seal(a.v().vault_key(), payload));
        return;
      }
      case StepKind::AgentRevoke:
        if (writer(s.a)) forge(a.v(), crdt::OpType::AgentRevoke, pool_id(0xa1, s.salt), std::nullopt, {});
        return;
      case StepKind::Policy: {
        if (!writer(s.a)) return;
        const std::string payload = "{\"name\":\"policy" + std::to_string(s.salt % 89) +
                                    "\",\"config\":{\"max_session_secs\":" + std::to_string(s.salt % 1000) + "}}";
        forge(a.v(), crdt::OpType::PolicyUpdate, pool_id(0xb2, s.salt), std::nullopt, seal(a.v().vault_key(), payload));
        return;
      }
      case StepKind::Skew: {
        // Mostly within the bound; sometimes beyond it, so that the replica's ops are isolated.
        const std::int64_t span = s.salt % 4 == 0 ? 320'000 : 290'000;
        offset_[s.a] = static_cast<std::int64_t>(s.salt % (2 * span + 1)) - span;
        set_clocks();
        return;
      }
      case StepKind::Revoke: {
        // The revoker knows the victim (one that joined late may not yet) and holds its whole
        // log; the victim writes no more.
        if (!writer(s.a) || !writer(s.b) || s.b == 0) return;
        if (count(a.v(), "SELECT COUNT(*) FROM devices WHERE device_id = '" + b.v().device_id().to_string() + "'") == 0)
          return;
        // What the victim has not sent yet (held back while unsettled) would stay its own.
        if (!b.v().own_history_settled()) deliver(a, b);
        if (!b.v().own_history_settled()) return;
        offset_[s.a] = std::max(offset_[s.a], offset_[s.b]);
        set_clocks();
        deliver(b, a);
        const auto vv = must(a.v().version_vector());
        const auto it = vv.entries.find(b.v().device_id());
        const std::uint64_t admitted = it == vv.entries.end() ? 0 : it->second;
        forge(a.v(), crdt::OpType::DeviceRevoke, b.v().device_id(),
              "{\"admitted_seq\":" + std::to_string(admitted) + "}", {});
        victim_ = s.b;
        return;
      }
      case StepKind::RevokePartial:
        revoke_partial(s);
        return;
      case StepKind::Approvals: {
        // One request, known to both, answered one way on a and the other on b before they meet;
        // the clocks may put both answers in one millisecond.
        if (!writer(s.a) || !writer(s.b)) return;
        agent::approval::ApprovalRecord r;
        r.request.request_id = pool_id(0xc3, s.salt);
        r.request.created_at_ms = base_;
        r.request.expires_at_ms = base_ + 1'000'000'000;
        r.request.tool_name = "get_entry";
        r.request.operation = "read";
        for (Replica* x : {&a, &b}) must(agent::approval::merge_records_from_sync(x->dir, {r}));
        const bool a_approves = s.salt % 4 < 2;
        must_ok(agent::approval::resolve_request(a.dir, r.request.request_id, a_approves, "a" + std::to_string(s.a),
                                                 "desktop", *a.clock));
        must_ok(agent::approval::resolve_request(b.dir, r.request.request_id, !a_approves, "b" + std::to_string(s.b),
                                                 "desktop", *b.clock));
        return;
      }
      case StepKind::Rotate: {
        // b is away: the others hear of the rotation now and complete it at once. On an odd salt b
        // rotates too, apart, from the same key: each of the two then writes under a key of its own.
        if (!writer(s.a)) return;
        const bool apart = s.salt % 2 == 1 && set_.joined(s.b) && writer(s.b) && b.v().vault_key() == a.v().vault_key();
        key_before_rotation_.emplace(a.v().vault_key());
        must(a.v().rotate_vault_key(codec::bytes_of(kPassword), std::nullopt));
        if (apart) {
          must(b.v().rotate_vault_key(codec::bytes_of(kPassword), std::nullopt));
          rotated_apart_ = true;
        }
        rotated_ = true;
        for (std::size_t i = 0; i < kReplicas; ++i) {
          if (i == s.a || i == s.b || !set_.joined(i)) continue;
          deliver(a, set_[i]);
          reopen(i);
        }
        return;
      }
      case StepKind::Deliver:
        lossy_deliver(a, b, s.salt);
        return;
      case StepKind::Bootstrap: {
        // Only from a signer b still trusts and on the same key; the snapshot moves no vector. It
        // travels in a response, with the operations (an unsettled vault makes none).
        if (!(a.v().vault_key() == b.v().vault_key()) || !a.v().own_history_settled()) return;
        const auto vv = must(b.v().version_vector());
        const auto snap = must(a.v().create_snapshot());
        const auto r = b.v().apply_snapshot_with_trust_override(snap);
        if (!r) {
          EXPECT_EQ(count(b.v(), "SELECT COUNT(*) FROM devices WHERE revoked = 0 AND device_id = '" +
                                     a.v().device_id().to_string() + "'"),
                    0)
              << r.error().message();
        }
        EXPECT_EQ(must(b.v().version_vector()), vv);
        deliver(a, b);
        return;
      }
      case StepKind::Join:
        return;
      case StepKind::Restore: {
        // A copy kept is put back; else replica a's folder is copied.
        std::size_t i = s.a;
        for (std::size_t k = 0; k < kReplicas; ++k)
          if (copied_[k]) {
            i = k;
            break;
          }
        restore(i);
        return;
      }
    }
  }

  // The revoker a holds only a prefix of the victim b's log; a third replica holds all of it.
  void revoke_partial(const Step& s) {
    Replica& a = set_[s.a];
    Replica& b = set_[s.b];
    if (!writer(s.a) || !writer(s.b) || s.b == 0) return;
    // What the victim holds back while unsettled is not its log to anyone else.
    if (!b.v().own_history_settled()) return;
    const std::string knows_b = "SELECT COUNT(*) FROM devices WHERE device_id = '" + b.v().device_id().to_string() + "'";
    if (count(a.v(), knows_b) == 0) return;
    std::optional<std::size_t> holder;
    for (std::size_t k = 0; k < kReplicas && !holder; ++k) {
      const std::size_t c = (s.salt / 7 + k) % kReplicas;
      if (c != s.a && c != s.b && set_.joined(c) && count(set_[c].v(), knows_b) != 0) holder = c;
    }
    if (!holder) return;
    Replica& c = set_[*holder];
    offset_[s.a] = offset_[*holder] = std::max({offset_[s.a], offset_[s.b], offset_[*holder]});
    set_clocks();
    deliver(b, c);
    const codec::Uuid victim = b.v().device_id();
    const std::uint64_t whole = must(b.v().version_vector()).entries[victim];
    if (must(c.v().version_vector()).entries[victim] != whole) return;

    const crdt::VersionVector a_vv = must(a.v().version_vector());
    const auto held = a_vv.entries.find(victim);
    const std::uint64_t from = held == a_vv.entries.end() ? 0 : held->second;
    std::uint64_t upto = from + (whole > from ? (s.salt >> 8) % (whole - from + 1) : 0);
    const std::vector<crdt::Operation> lacking = must(b.v().ops_since(a_vv));
    // The devices b admitted stay admitted: a device others never heard of could not answer.
    for (const auto& op : lacking)
      if (op.device_id == victim && op.op_type == crdt::OpType::DeviceAuth) upto = std::max(upto, op.seq);
    std::vector<crdt::Operation> prefix;
    for (const auto& op : lacking)
      if (op.device_id == victim && op.seq <= upto) prefix.push_back(op);
    must(a.v().apply_remote_ops_with_peer_vv(prefix, must(b.v().version_vector()), b.channel()));
    const auto after = must(a.v().version_vector()).entries;
    const std::uint64_t admitted = after.count(victim) ? after.at(victim) : 0;
    forge(a.v(), crdt::OpType::DeviceRevoke, victim, "{\"admitted_seq\":" + std::to_string(admitted) + "}", {});
    victim_ = s.b;
  }

  // Closed and opened again with the password, which completes a rotation it has heard of.
  void reopen(std::size_t i) {
    set_[i].vault.reset();
    watching_[i] = false;
    set_[i].vault.emplace(must(Vault::open(set_[i].dir, codec::bytes_of(kPassword), *set_[i].clock)));
  }

  std::size_t index_of(const Replica& r) {
    for (std::size_t i = 0; i < kReplicas; ++i)
      if (&set_[i] == &r) return i;
    throw std::logic_error("not a replica of the set");
  }

  // The vault, watching its own history from a mark outside its folder.
  Vault& watched(Replica& r) {
    const std::size_t i = index_of(r);
    if (!watching_[i]) {
      must_ok(r.v().watch_own_history(marks_.path() / ("r" + std::to_string(i) + ".mark")));
      watching_[i] = true;
    }
    return r.v();
  }

  // What dst's request and src's answer carry; then dst settles as after a response.
  sync::SyncOutcome deliver(Replica& src, Replica& dst, std::optional<std::uint64_t> lossy = std::nullopt) {
    Vault& from = watched(src);
    Vault& to = watched(dst);
    std::vector<crdt::Operation> batch;
    const crdt::VersionVector declared = must(to.shareable_version_vector());
    auto answer = [&](const crdt::VersionVector& vv) {
      auto ops = must(from.shareable_ops_since(vv));
      for (auto& op : must(from.own_isolated_for_requester(to.device_id(), declared, SIZE_MAX)))
        ops.push_back(std::move(op));
      return ops;
    };
    if (!lossy) {
      batch = answer(declared);
    } else {
      std::mt19937_64 r(*lossy);
      // A stale replay sends from an empty vector; otherwise what dst lacks.
      const bool stale = r() % 5 == 0;
      auto ops = answer(stale ? crdt::VersionVector{} : declared);
      for (const auto& op : ops) {
        const auto roll = r() % 10;
        if (roll == 0) continue;  // dropped
        batch.push_back(op);
        if (roll == 1) batch.push_back(op);  // duplicated
      }
      const auto order = r() % 3;
      if (order == 1) std::shuffle(batch.begin(), batch.end(), r);
      if (order == 2) std::reverse(batch.begin(), batch.end());
    }
    must_ok(from.mark_own_history_sent());
    const crdt::VersionVector peer = must(from.shareable_version_vector());
    const auto outcome = must(to.apply_remote_ops_with_peer_vv(batch, peer, src.channel()));
    EXPECT_EQ(outcome.applied + outcome.superseded + outcome.duplicates + outcome.failed.size(), batch.size());
    const codec::Uuid answered = from.device_id();
    must_ok(to.settle_own_history(std::span(&answered, 1)));
    return outcome;
  }

  std::uint64_t own_top(const codec::Uuid& id, Replica& r) {
    return static_cast<std::uint64_t>(
        count(r.v(), "SELECT COALESCE(MAX(seq), 0) FROM op_log WHERE device_id = '" + id.to_string() + "'"));
  }

  // Whether a number of i's above its copy is stated only by a joiner's floor (the admission's
  // snapshot), no replica holding the operation, or i admitted a device since the copy (the
  // joiner's snapshot holds i's rows as they were): put back, i could never take that back.
  // Known and left out here.
  bool only_in_a_floor(std::size_t i, const codec::Uuid& id) {
    if (admitted_since_copy_[i]) return true;
    std::set<std::uint64_t> held;
    std::uint64_t claimed = 0;
    for (std::size_t k = 0; k < kReplicas; ++k) {
      if (k == i || !set_.joined(k)) continue;
      const auto vv = must(set_[k].v().version_vector());
      if (const auto it = vv.entries.find(id); it != vv.entries.end()) claimed = std::max(claimed, it->second);
      for (const char* table : {"op_log", "isolated_ops"})
        for (const auto& row : rows(set_[k].v().db(), std::string("SELECT seq FROM ") + table +
                                                          " WHERE device_id = '" + id.to_string() + "'"))
          held.insert(std::stoull(row[0]));
    }
    for (std::uint64_t n = copy_top_[i] + 1; n <= claimed; ++n)
      if (!held.contains(n)) return true;
    return false;
  }

  // Copies replica i's whole folder (vault closed), or puts its copy back. Not
  // across a rotation (the copy would hold the old key alone) nor for the revoked device.
  void restore(std::size_t i) {
    if (!set_.joined(i) || !writer(i)) return;
    Replica& r = set_[i];
    const fsys::path saved = copies_.path() / ("r" + std::to_string(i));
    const codec::Uuid id = watched(r).device_id();
    const std::uint64_t top_now = own_top(id, r);
    r.vault.reset();
    watching_[i] = false;
    if (copied_[i] && *copied_[i] == rotated_ && !only_in_a_floor(i, id)) {
      fsys::remove_all(r.dir);
      fsys::copy(saved, r.dir, fsys::copy_options::recursive);
      copied_[i].reset();
      put_back_.insert(id);
      ++restores_;
    } else {
      copy_top_[i] = top_now;
      admitted_since_copy_[i] = false;
      fsys::remove_all(saved);
      fsys::copy(r.dir, saved, fsys::copy_options::recursive);
      copied_[i] = rotated_;
    }
    r.vault.emplace(must(Vault::open(r.dir, codec::bytes_of(kPassword), *r.clock)));
    watched(r);
  }

  // Every approval record of src offered to dst, as a sync message carries them.
  static void deliver_approvals(Replica& src, Replica& dst) {
    must(agent::approval::merge_records_from_sync(dst.dir, must(agent::approval::export_records_for_sync(src.dir))));
  }

  void lossy_deliver(Replica& src, Replica& dst, std::uint64_t salt) {
    if (salt % 5 != 0) deliver_approvals(src, dst);
    deliver(src, dst, salt);
  }

  void quiesce(bool join_all = true) {
    for (std::size_t i = 0; i < kReplicas; ++i) {
      if (!join_all || set_.joined(i)) continue;
      if (!set_[0].v().own_history_settled())
        for (std::size_t j = 1; j < kReplicas; ++j)
          if (set_.joined(j)) deliver(set_[j], set_[0]);
      set_.join(i, 0);
      admitted_since_copy_[0] = true;
    }
    for (std::size_t i = 0; i < kReplicas; ++i) offset_[i] = 0;
    base_ += crdt::kMaxClockDriftMs + 1'000;
    set_clocks();
    for (int round = 0; round < 8; ++round) {
      bool moved = false;
      for (std::size_t i = 0; i < kReplicas; ++i)
        for (std::size_t j = 0; j < kReplicas; ++j) {
          if (i == j || !set_.joined(i) || !set_.joined(j)) continue;
          const auto out = deliver(set_[i], set_[j]);
          moved |= out.applied + out.superseded > 0;
          deliver_approvals(set_[i], set_[j]);
        }
      if (!moved) {
        rounds_ = round;
        return;
      }
    }
    rounds_ = 8;
  }

  std::optional<std::string> check() {
    quiesce();
    if (rotated_) {
      for (std::size_t i = 0; i < kReplicas; ++i) reopen(i);
      quiesce();
      std::vector<platform::Key32> keys;
      for (std::size_t i = 0; i < kReplicas; ++i) {
        const platform::Key32& k = set_[i].v().vault_key();
        if (k == *key_before_rotation_) return "replica " + std::to_string(i) + " is not on a rotated key";
        if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
      }
      if (keys.size() > (rotated_apart_ ? 2u : 1u)) return "the replicas are on " + std::to_string(keys.size()) + " keys";
    }
    if (rounds_ >= 8) return "no fixpoint within 8 rounds";
    if (std::getenv("QB_CONVERGENCE_STATS"))
      fprintf(stderr, "rows=%zu ops=%zu isolated=%lld revoked=%lld revokes=%lld approvals=%lld rotations=%lld "
              "deleted=%lld agents=%lld policies=%lld rounds=%d joins=%d restores=%d\n",
              logical_state(set_[0].v()).size(), op_log_rows(set_[0].v()).size(),
              (long long)count(set_[1].v(), "SELECT COUNT(*) FROM isolated_ops"),
              (long long)count(set_[0].v(), "SELECT COUNT(*) FROM devices WHERE revoked=1"),
              (long long)count(set_[0].v(), "SELECT COUNT(*) FROM op_log WHERE op_type = 4"),
              (long long)must(agent::approval::read_all_records(set_[0].dir)).size(),
              (long long)count(set_[0].v(), "SELECT COUNT(*) FROM op_log WHERE op_type = 8"),
              (long long)count(set_[0].v(), "SELECT COUNT(*) FROM entries WHERE deleted=1"),
              (long long)count(set_[0].v(), "SELECT COUNT(*) FROM agents"),
              (long long)count(set_[0].v(), "SELECT COUNT(*) FROM policies"), rounds_, joins_, restores_);
    const auto state0 = logical_state(set_[0].v());
    const auto log0 = op_log_rows(set_[0].v());
    const auto vv0 = must(set_[0].v().version_vector());
    bool victim_apart = false;
    if (victim_)
      if (auto f = revoked_keeps_only_what_the_group_refuses(log0, vv0, victim_apart)) return *f;
    for (std::size_t i = 1; i < kReplicas; ++i) {
      if (victim_apart && i == *victim_) continue;
      const auto state = logical_state(set_[i].v());
      if (state != state0) {
        std::ostringstream d;
        d << "replica " << i << " differs from replica 0:\n";
        for (const auto& l : state0)
          if (std::find(state.begin(), state.end(), l) == state.end()) d << "  0 only: " << l << "\n";
        for (const auto& l : state)
          if (std::find(state0.begin(), state0.end(), l) == state0.end()) d << "  " << i << " only: " << l << "\n";
        return d.str();
      }
      if (op_log_rows(set_[i].v()) != above_floor(log0, set_[i].v()))
        return "op logs differ at replica " + std::to_string(i);
      if (!(must(set_[i].v().version_vector()) == vv0)) return "version vectors differ at replica " + std::to_string(i);
    }
    if (auto c = exchange_checkpoints()) return *c;
    const auto approvals0 = must(agent::approval::read_all_records(set_[0].dir));
    for (std::size_t i = 1; i < kReplicas; ++i)
      if (must(agent::approval::read_all_records(set_[i].dir)) != approvals0)
        return "approval records differ at replica " + std::to_string(i);
    for (std::size_t i = 0; i < kReplicas; ++i) {
      if (victim_apart && i == *victim_) continue;
      Vault& v = set_[i].v();
      const auto left = rows(v.db(), "SELECT i.device_id, i.seq, i.reason FROM isolated_ops i WHERE NOT EXISTS "
                                     "(SELECT 1 FROM op_log o WHERE o.device_id = i.device_id AND o.seq = i.seq)");
      for (const auto& l : left) {
        // A put-back device's operation above all it numbered again waits for a predecessor
        // that only the lost history held (the lossy transport dropped it on the way).
        const codec::Uuid d = *codec::Uuid::parse(l[0]);
        const auto reached = vv0.entries.find(d);
        // Likewise one of the revoked device above its bound, which it sent before the revoke
        // arrived here.
        const bool revoked = victim_ && d == set_[*victim_].v().device_id();
        if ((put_back_.contains(d) || revoked) &&
            std::stoull(l[1]) > (reached == vv0.entries.end() ? 0 : reached->second))
          continue;
        return "isolated operation left at replica " + std::to_string(i) + ": seq " + l[1] + ", " + l[2];
      }
      if (auto f = fields_at_greatest_write(set_[0].v(), v)) return *f;
    }
    return std::nullopt;
  }

  // The revoked device leaves the group with what only it held: its own operations above the
  // bound the group settled on (the one replica that held more was put back before it answered),
  // or what it alone kept of a device put back since (that device numbered those again, and no
  // one exchanges with a revoked device). Anything else it holds beyond the group is a fault.
  // `beyond` is set when it holds such operations, so that its state is not the group's.
  std::optional<std::string> revoked_keeps_only_what_the_group_refuses(
      const std::vector<std::vector<std::string>>& log0, const crdt::VersionVector& vv0, bool& beyond) {
    Vault& v = set_[*victim_].v();
    const std::string victim = v.device_id().to_string();
    const auto bound = vv0.entries.find(v.device_id());
    const std::uint64_t admitted = bound == vv0.entries.end() ? 0 : bound->second;
    const std::set<std::vector<std::string>> group(log0.begin(), log0.end());
    for (const auto& row : op_log_rows(v)) {
      if (group.contains(row)) continue;
      const std::uint64_t seq = std::stoull(row[1]);
      if (row[0] == victim ? seq > admitted : put_back_.contains(*codec::Uuid::parse(row[0]))) {
        beyond = true;
        continue;
      }
      return "revoked replica " + std::to_string(*victim_) + " holds seq " + row[1] + " of " + row[0] +
             ", which the group lacks";
    }
    return std::nullopt;
  }

  // Every replica's chain offered to every other: honest chains raise no error, and every stored
  // chain is linear with rising timestamps.
  std::optional<std::string> exchange_checkpoints() {
    for (std::size_t i = 0; i < kReplicas; ++i)
      for (std::size_t j = 0; j < kReplicas; ++j) {
        if (i == j) continue;
        const auto seg = must(set_[i].v().checkpoint_chain_segment_after_timestamp(std::nullopt, 1'000'000, SIZE_MAX));
        if (auto r = set_[j].v().ingest_ordered_checkpoint_chain(seg.checkpoints); !r)
          return "checkpoints of " + std::to_string(i) + " refused by " + std::to_string(j) + ": " + r.error().message();
      }
    for (std::size_t i = 0; i < kReplicas; ++i)
      for (std::size_t d = 0; d < kReplicas; ++d) {
        const auto chain = must(sync::load_checkpoints_for_device(set_[i].v().db(), set_[d].v().device_id()));
        for (std::size_t k = 1; k < chain.size(); ++k)
          if (chain[k].timestamp <= chain[k - 1].timestamp ||
              chain[k].prev_hash != sync::checkpoint_content_hash(chain[k - 1]))
            return "chain of " + std::to_string(d) + " at " + std::to_string(i) + " not linear at " + std::to_string(k);
      }
    return std::nullopt;
  }

  // Each field of v holds the value of its greatest-stamp write in the whole log (Create contents
  // and Updates alike). Replica 0 made the vault, so its log is whole; a joined replica's starts
  // above its floor.
  std::optional<std::string> fields_at_greatest_write(Vault& whole, Vault& v) {
    // A logged delta keeps the key of its time: the current one or an earlier one of the ring.
    std::vector<platform::Key32> keys{whole.vault_key()};
    for (const auto& e : must(rekey::load_earlier_keys(whole.db(), whole.vault_key()))) keys.push_back(e.key);
    const platform::Key32 key = v.vault_key();
    auto open_delta = [&](const std::vector<std::uint8_t>& sealed) {
      for (std::size_t k = 0; k + 1 < keys.size(); ++k)
        if (auto p = crypto::cipher::decrypt(keys[k], sealed, {}); p.ok()) return std::move(p).value();
      return must(crypto::cipher::decrypt(keys.back(), sealed, {}));
    };
    std::map<std::pair<std::string, std::string>, FieldValue> best;
    auto s = must(whole.db().prepare("SELECT " + std::string(kOpLogColumns) + " FROM op_log WHERE op_type IN (0, 1)"));
    while (must(s.step())) {
      const crdt::Operation op = must(row_to_op(s));
      const std::string id = op.entry_id->to_string();
      auto offer = [&](const std::string& name, const FieldBytes& value, const crdt::HLC& h) {
        auto& b = best[{id, name}];
        if (b.hlc < h || b.hlc == crdt::HLC{}) b = FieldValue{value, h};
      };
      auto plain = open_delta(op.encrypted_delta);
      if (op.op_type == crdt::OpType::Create) {
        for (const auto& [name, f] : must(EntryContent::from_bytes(plain.bytes())).fields) offer(name, f.value, f.hlc);
      } else {
        const FieldDelta d = must(FieldDelta::from_bytes(plain.bytes()));
        offer(op.field_key.value_or(d.field_key), d.value, op.hlc);
      }
    }
    for (const auto& [where, f] : best) {
      auto e = must(v.db().prepare("SELECT encrypted_blob FROM entries WHERE id = ?1"));
      must_ok(e.bind_text(1, where.first));
      if (!must(e.step())) return "entry " + where.first + " missing";
      const EntryContent c = open_content(key, must(e.column_blob(0)));
      const auto it = c.fields.find(where.second);
      if (it == c.fields.end() || !(it->second == f))
        return "field " + where.second + " of " + where.first + " is not at its greatest write";
    }
    return std::nullopt;
  }

  ReplicaSet set_;
  std::mt19937_64 rng_;
  std::uint64_t base_ = kT0;
  std::int64_t offset_[kReplicas];
  std::optional<std::size_t> victim_;
  int rounds_ = 0;
  int joins_ = 0;  // at a step, not before quiescing
  bool rotated_ = false;
  bool rotated_apart_ = false;  // two replicas rotated from one key without hearing of each other
  std::optional<platform::Key32> key_before_rotation_;
  ScratchDir marks_;
  ScratchDir copies_;
  bool watching_[kReplicas] = {};
  std::optional<bool> copied_[kReplicas];
  std::uint64_t copy_top_[kReplicas] = {};
  bool admitted_since_copy_[kReplicas] = {};  // a copy is kept, taken when rotated_ was this
  int restores_ = 0;
  std::set<codec::Uuid> put_back_;
};

// A step that throws (a refused message the harness expected to apply) fails the seed like a
// difference does, so that the seed and its steps are printed and shrunk.
std::optional<std::string> run_trace(std::uint64_t seed, const std::vector<Step>& trace) {
  try {
    Run run(seed);
    return run.execute(trace);
  } catch (const std::exception& e) {
    return std::string("exception: ") + e.what();
  }
}

// Drops steps one at a time while the trace still fails.
std::vector<Step> shrink(std::uint64_t seed, std::vector<Step> trace) {
  for (std::size_t i = 0; i < trace.size();) {
    std::vector<Step> shorter = trace;
    shorter.erase(shorter.begin() + static_cast<std::ptrdiff_t>(i));
    if (run_trace(seed, shorter)) {
      trace = std::move(shorter);
    } else {
      ++i;
    }
  }
  return trace;
}

std::uint64_t env_or(const char* name, std::uint64_t fallback) {
  const char* env = std::getenv(name);
  return env ? std::strtoull(env, nullptr, 10) : fallback;
}

TEST(ConvergenceTest, EverySeedEndsInOneLogicalState) {
  const std::uint64_t seeds = env_or("QB_CONVERGENCE_SEEDS", 50);
  const std::uint64_t first = env_or("QB_CONVERGENCE_FIRST_SEED", 1);
  std::uint64_t converged = 0;
  for (std::uint64_t seed = first; seed < first + seeds; ++seed) {
    const std::vector<Step> trace = make_trace(seed);
    const auto failure = run_trace(seed, trace);
    if (!failure) {
      ++converged;
      continue;
    }
    std::string steps;
    for (const Step& s : trace) steps += describe(s) + ",";
    std::string shrunk;
    for (const Step& s : shrink(seed, trace)) shrunk += describe(s) + ",";
    ADD_FAILURE() << "seed " << seed << ": " << *failure << "\ntrace: {" << steps << "}\nshrunk trace: {" << shrunk
                  << "}";
  }
  EXPECT_EQ(converged, seeds);
}

}  // namespace
}  // namespace vault_core::sync_test
