#pragma once
// In-process peer and relay links between replicas: a P2P link that runs the four calls of one
// exchange (checking the vault id as the daemon does) and a relay pull made of what another
// replica would have pushed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>

#include "core/agent/approval.hpp"
#include "core/agent/audit_log.hpp"
#include "core/agent/envelope.hpp"
#include "core/sync/checkpoint.hpp"
#include "core/sync/client.hpp"
#include "core/sync/relay_payload.hpp"
#include "core/sync/session.hpp"
#include "core/sync/replica_fixture.hpp"

namespace vault_core::sync_test {

template <class T>
T sok(sync::SessionResult<T> r) {
  if (!r.ok()) {
    ADD_FAILURE() << r.error().message();
    throw std::runtime_error(r.error().message());
  }
  return std::move(r).value();
}

inline void sok(sync::SessionResult<void> r) {
  if (!r.ok()) {
    ADD_FAILURE() << r.error().message();
    throw std::runtime_error(r.error().message());
  }
}

struct Exchange {
  sync::SyncRequest request;
  sync::IncomingSyncResult incoming;
  sync::SyncResponse response;
  sync::AppliedCounts counts;
};

// What each device last heard each peer declare in a message that applied, keyed (listener,
// speaker), as the daemon keeps it per peer key. A message that fails to apply forgets it.
class Declared {
 public:
  std::optional<crdt::VersionVector> of(const codec::Uuid& listener, const codec::Uuid& speaker) const {
    const auto it = heard_.find({listener, speaker});
    if (it == heard_.end()) return std::nullopt;
    return it->second;
  }
  void heard(const codec::Uuid& listener, const codec::Uuid& speaker, bool applied, const sync::Blob& vv) {
    const std::optional<crdt::VersionVector> d = applied ? sync::declared_vector(vv) : std::nullopt;
    if (d) heard_[{listener, speaker}] = *d;
    else heard_.erase({listener, speaker});
  }

 private:
  std::map<std::pair<codec::Uuid, codec::Uuid>, crdt::VersionVector> heard_;
};

// One exchange, `req` asking `ans`; with `declared`, the request carries only what `ans` lacks by
// what it declared before, and both sides remember what they heard.
inline Exchange p2p_exchange(Replica& req, Replica& ans, Declared* declared = nullptr) {
  const codec::Uuid rid = req.v().device_id(), aid = ans.v().device_id();
  Exchange x;
  x.request = sok(sync::build_sync_request_for_peer(req.v(), req.dir, aid, std::nullopt,
                                                    declared ? declared->of(rid, aid) : std::nullopt));
  if (x.request.vault_id != ans.v().header().vault_id) throw std::runtime_error("request for another vault");
  auto in = sync::handle_incoming(ans.v(), ans.dir, x.request);
  if (declared) declared->heard(aid, rid, in.ok(), x.request.version_vector);
  x.incoming = sok(std::move(in));
  x.response = sok(sync::build_sync_response_for_peer(ans.v(), ans.dir, x.request.version_vector, x.incoming.decision,
                                                      x.request.device_id, x.request.checkpoint_cursor));
  auto counts = sync::apply_incoming_response(req.v(), req.dir, x.response);
  if (declared) declared->heard(rid, aid, counts.ok(), x.response.version_vector);
  x.counts = sok(std::move(counts));
  return x;
}

// What a relay holding only `src`'s push would hand back to a pull from scratch.
inline sync::PulledSyncData pulled_from(const sync::RelaySyncPayload& p) {
  sync::PulledSyncData d;
  d.ops = p.ops;
  d.checkpoints = p.checkpoint_chain;
  for (const auto& a : p.approvals) d.approvals.emplace_back(a.begin(), a.end());
  for (const auto& a : p.audits) d.audits.emplace_back(a.begin(), a.end());
  for (const auto& op : p.ops) d.version_vector.entries[op.device_id] = op.seq;
  return d;
}

// A relay after the server's storage rules: operations by (device, seq) and the vector they make,
// checkpoints per device by time, each device's newest snapshot, approvals by request id (the
// newest update wins), audits by id. Envelopes it cannot read are kept under their text, as a
// relay that does not verify them would.
class FakeRelay {
 public:
  void push(const sync::RelaySyncPayload& p) {
    for (const auto& op : p.ops) ops_.emplace(std::make_pair(op.device_id, op.seq), op);
    for (const auto& blob : p.checkpoint_chain) {
      auto cp = sync::decode_checkpoint(blob);
      if (cp.ok()) checkpoints_[cp->device_id].emplace(cp->timestamp, blob);
    }
    if (p.snapshot) snapshots_.push_back(*p.snapshot);
    for (const auto& text : p.approvals) {
      std::string key = text;
      std::uint64_t updated = 0;
      if (auto e = agent::envelope_from_json(text); e.ok()) {
        const std::string payload(e->payload.begin(), e->payload.end());
        if (auto r = agent::approval::record_from_json(payload); r.ok()) {
          key = r->request.request_id.to_string();
          updated = r->decision ? r->decision->decided_at_ms : r->request.created_at_ms;
        }
      }
      auto it = approvals_.find(key);
      if (it == approvals_.end() || it->second.first <= updated) approvals_[key] = {updated, text};
    }
    for (const auto& text : p.audits) {
      std::string key = text;
      if (auto e = agent::envelope_from_json(text); e.ok()) {
        const std::string payload(e->payload.begin(), e->payload.end());
        if (auto a = agent::audit_log::audit_entry_from_json(payload); a.ok()) key = a->id.to_string();
      }
      audits_.emplace(key, text);
    }
  }

  // What a device at `since` with checkpoint cursors `cursor` pulls, at most `page` checkpoints.
  sync::PulledSyncData pull(const crdt::VersionVector& since, const std::map<std::string, std::uint64_t>& cursor,
                            std::size_t page = 128) const {
    sync::PulledSyncData d;
    for (const auto& [key, op] : ops_) {
      d.version_vector.entries[key.first] = std::max(d.version_vector.entries[key.first], key.second);
      const auto it = since.entries.find(key.first);
      if (it == since.entries.end() || key.second > it->second) d.ops.push_back(op);
    }
    for (const auto& [device, chain] : checkpoints_) {
      const auto c = cursor.find(device.to_string());
      for (const auto& [ts, blob] : chain) {
        if (c != cursor.end() && ts <= c->second) continue;
        if (d.checkpoints.size() == page) {
          d.checkpoints_has_more = true;
          break;
        }
        d.checkpoints.push_back(blob);
      }
    }
    d.snapshots = snapshots_;
    for (const auto& [k, v] : approvals_) d.approvals.emplace_back(v.second.begin(), v.second.end());
    for (const auto& [k, v] : audits_) d.audits.emplace_back(v.begin(), v.end());
    return d;
  }

  std::size_t op_count() const { return ops_.size(); }

 private:
  std::map<std::pair<codec::Uuid, std::uint64_t>, crdt::Operation> ops_;
  std::map<codec::Uuid, std::map<std::uint64_t, std::vector<std::uint8_t>>> checkpoints_;
  std::vector<std::vector<std::uint8_t>> snapshots_;
  std::map<std::string, std::pair<std::uint64_t, std::string>> approvals_;
  std::map<std::string, std::string> audits_;
};

// The relay sync driver's steps: register (the answer given), prepare, push, pull, apply.
inline Result<sync::RelayPullOutcome> relay_sync(Replica& r, FakeRelay& relay, bool registered = false) {
  QB_ASSIGN_OR_RETURN(const sync::RelaySyncPayload p, r.v().prepare_relay_sync(r.dir, registered));
  relay.push(p);
  return r.v().apply_pulled_relay_sync(r.dir, relay.pull(p.version_vector, p.checkpoint_cursor_map));
}

inline void tick(ReplicaSet& set, std::uint64_t ms = 1000) {
  for (std::size_t i = 0; i < set.size(); ++i) set[i].clock->advance(std::chrono::milliseconds(ms));
}

inline void write_entry(Replica& r, std::string_view title) {
  must_ok(r.v().create_entry_fields(codec::Uuid::new_v4(), {{"title", field_bytes(title)}}));
}

// Same logical state, vector and op log (above either side's join floor).
inline void expect_same(Replica& a, Replica& b) {
  EXPECT_EQ(must(a.v().version_vector()), must(b.v().version_vector()));
  EXPECT_EQ(logical_state(a.v()), logical_state(b.v()));
  EXPECT_EQ(above_floor(above_floor(op_log_rows(a.v()), b.v()), a.v()),
            above_floor(above_floor(op_log_rows(b.v()), a.v()), b.v()));
}

}  // namespace vault_core::sync_test
