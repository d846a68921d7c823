#pragma once
// In-process peer and relay links between replicas: a P2P link that runs the four calls of one
// exchange (checking the vault id as the daemon does) and a relay pull made of what another
// replica would have pushed.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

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

// One exchange, `req` asking `ans`.
inline Exchange p2p_exchange(Replica& req, Replica& ans) {
  Exchange x;
  x.request = sok(sync::build_sync_request_for_peer(req.v(), req.dir, ans.v().device_id(), std::nullopt));
  if (x.request.vault_id != ans.v().header().vault_id) throw std::runtime_error("request for another vault");
  x.incoming = sok(sync::handle_incoming(ans.v(), ans.dir, x.request));
  x.response = sok(sync::build_sync_response_for_peer(ans.v(), ans.dir, x.request.version_vector, x.incoming.decision,
                                                      x.request.device_id, x.request.checkpoint_cursor));
  x.counts = sok(sync::apply_incoming_response(req.v(), req.dir, x.response));
  return x;
}

// What a relay holding only `src`'s push would hand back to a pull from scratch.
inline sync::PulledSyncData pulled_from(const sync::RelaySyncPayload& p) {
  sync::PulledSyncData d;
  d.ops = p.ops;
  if (p.checkpoint) d.checkpoints.push_back(*p.checkpoint);
  for (const auto& a : p.approvals) d.approvals.emplace_back(a.begin(), a.end());
  for (const auto& a : p.audits) d.audits.emplace_back(a.begin(), a.end());
  for (const auto& op : p.ops) d.version_vector.entries[op.device_id] = op.seq;
  return d;
}

inline void tick(ReplicaSet& set, std::uint64_t ms = 1000) {
  for (std::size_t i = 0; i < set.size(); ++i) set[i].clock->advance(std::chrono::milliseconds(ms));
}

inline void write_entry(Replica& r, std::string_view title) {
  must_ok(r.v().create_entry_fields(codec::Uuid::new_v4(), {{"title", field_bytes(title)}}));
}

// Rows of `log` above the floor a joined replica started from (it never holds those below).
inline std::vector<std::vector<std::string>> above_floor(const std::vector<std::vector<std::string>>& log, Vault& v) {
  const auto meta = rows(v.db(), "SELECT value FROM vault_meta WHERE key = 'sync_vv_floor'");
  if (meta.empty()) return log;
  const std::vector<std::uint8_t> bytes(meta[0][0].begin(), meta[0][0].end());
  const crdt::VersionVector floor = must(crdt::VersionVector::from_bytes(bytes));
  std::vector<std::vector<std::string>> out;
  for (const auto& row : log) {
    const auto it = floor.entries.find(*codec::Uuid::parse(row[0]));
    if (it == floor.entries.end() || std::stoull(row[1]) > it->second) out.push_back(row);
  }
  return out;
}

// Same logical state, vector and op log (above either side's join floor).
inline void expect_same(Replica& a, Replica& b) {
  EXPECT_EQ(must(a.v().version_vector()), must(b.v().version_vector()));
  EXPECT_EQ(logical_state(a.v()), logical_state(b.v()));
  EXPECT_EQ(above_floor(above_floor(op_log_rows(a.v()), b.v()), a.v()),
            above_floor(above_floor(op_log_rows(b.v()), a.v()), b.v()));
}

}  // namespace vault_core::sync_test
