// Peer exchanges and relay syncs between real vault directories joined through the real sequence.
#include <gtest/gtest.h>

#include <string>

#include "core/agent/audit_log.hpp"
#include "core/agent/approval.hpp"
#include "core/agent/envelope.hpp"
#include "core/crdt/op.hpp"
#include "core/sync/checkpoint.hpp"
#include "core/sync/client.hpp"
#include "core/sync/session_fixture.hpp"
#include "fixtures/test_relay.hpp"

namespace vault_core::sync_test {
namespace {

// Reads the first column of the query's first row as an integer. The query must yield a row:
// COUNT(*) does so even on an empty table, while a query that finds nothing fails the expectation
// here.
std::int64_t count(Vault& v, const std::string& sql) {
  auto s = must(v.db().prepare(sql));
  EXPECT_TRUE(must(s.step()));
  return must(s.column_i64(0));
}

// Counts the checkpoints this replica authored itself; those stored from peers carry another
// device_id and stay out of the number.
std::int64_t own_checkpoints(Replica& r) {
  return count(r.v(), "SELECT COUNT(*) FROM checkpoints WHERE device_id = '" + r.v().device_id().to_string() + "'");
}

// The first exchange gives both devices a common state. Both then write before they meet again, so
// neither vector covers the other, and the second exchange has to carry one operation in each
// direction.
TEST(SessionExchange, ConcurrentWritesOnTwoDevicesConvergeInOneExchange) {
  ReplicaSet set(2);
  p2p_exchange(set[0], set[1]);
  tick(set);
  write_entry(set[0], "from a");
  write_entry(set[1], "from b");
  // Each side checkpoints its own write (as a sync with a third device would), so the chains
  // compare as neither ahead of the other.
  sok(sync::ensure_fresh_local_checkpoint(set[0].v()));
  sok(sync::ensure_fresh_local_checkpoint(set[1].v()));
  tick(set);
  const Exchange x = p2p_exchange(set[0], set[1]);
  // Diverged is not a failure: the decision compares the checkpoint chains, while the operations
  // still travel. One is applied from the request and one from the answer, which shows that
  // neither direction was cut short.
  EXPECT_EQ(x.incoming.decision, sync::CheckpointSyncDecision::Diverged);
  EXPECT_FALSE(x.incoming.ops_skipped);
  EXPECT_EQ(x.incoming.applied, 1u);
  EXPECT_EQ(x.counts.applied, 1u);
  expect_same(set[0], set[1]);
}

// The first and third devices never meet. The first exchange leaves e0 and e1 on devices 0 and 1,
// the second brings devices 1 and 2 to all three entries, and the last one takes e2 from device 1
// to device 0. Without that last step device 0 would still lack e2.
TEST(SessionExchange, ThreeDevicesConvergeThroughPairwiseExchanges) {
  ReplicaSet set(3);
  for (std::size_t i = 0; i < 3; ++i) write_entry(set[i], "e" + std::to_string(i));
  tick(set);
  p2p_exchange(set[0], set[1]);
  tick(set);
  p2p_exchange(set[2], set[1]);
  tick(set);
  p2p_exchange(set[0], set[1]);
  expect_same(set[0], set[1]);
  expect_same(set[1], set[2]);
  EXPECT_EQ(count(set[2].v(), "SELECT COUNT(*) FROM entries"), 3);
}

crdt::Operation op_of(const sync::Blob& b) { return must(crdt::decode_operation(b)); }

// First contact carries the whole log; after it, one edit carries only that edit, both ways.
TEST(SessionExchange, RequestsCarryOnlyWhatThePeerLacksByWhatItLastDeclared) {
  ReplicaSet set(2);
  // Remembers, per pair of devices, the vector one side last declared to the other. The same
  // object goes into all the exchanges of this test, since a request can only be narrowed by what
  // an earlier exchange recorded.
  Declared heard;
  for (int i = 0; i < 3; ++i) write_entry(set[0], "e" + std::to_string(i));
  tick(set);
  // An empty vector covers nothing, so ops_since returns the full log. The size is taken before
  // the exchange, so it describes the log the first request is built from.
  const std::size_t whole = must(set[0].v().ops_since(crdt::VersionVector{})).size();
  const Exchange first = p2p_exchange(set[0], set[1], &heard);
  EXPECT_EQ(first.request.ops.size(), whole);

  tick(set);
  write_entry(set[0], "one edit");
  const Exchange x = p2p_exchange(set[0], set[1], &heard);
  // Must stop the test on a mismatch, because the next lines index ops[0].
  ASSERT_EQ(x.request.ops.size(), 1u);
  EXPECT_EQ(op_of(x.request.ops[0]).device_id, set[0].v().device_id());
  // The operation's seq equals the writer's own entry in its current vector, so it is the newest
  // one and not an older one sent again.
  EXPECT_EQ(op_of(x.request.ops[0]).seq, must(set[0].v().version_vector()).entries.at(set[0].v().device_id()));
  // The other device has written nothing since the first exchange, so its answer has nothing to
  // add.
  EXPECT_TRUE(x.response.ops.empty());
  expect_same(set[0], set[1]);

  // The answering side heard the requester's vector, so its own request carries only its edit.
  tick(set);
  write_entry(set[1], "answer edit");
  const Exchange back = p2p_exchange(set[1], set[0], &heard);
  ASSERT_EQ(back.request.ops.size(), 1u);
  EXPECT_EQ(op_of(back.request.ops[0]).device_id, set[1].v().device_id());
  expect_same(set[0], set[1]);
}

// A peer that once declared more of this device than it holds (a bad copy, or a lie) and now
// declares less gets the gap in the next request: the remembered vector is replaced, not kept.
TEST(SessionExchange, APeerThatDeclaresLessThanBeforeGetsTheGapAgain) {
  // The remembered vector goes from true, to overstated, to true again. The sizes of the two
  // requests at the end show which vector they were built from.
  ReplicaSet set(2);
  Declared heard;
  const codec::Uuid a = set[0].v().device_id(), b = set[1].v().device_id();
  write_entry(set[0], "e1");
  tick(set);
  p2p_exchange(set[0], set[1], &heard);

  // B's answer claims two operations of A beyond what A has written.
  tick(set);
  // The highest sequence of A that exists at this point, and also what B truly holds of A after
  // the exchange above.
  const std::uint64_t held = must(set[0].v().version_vector()).entries.at(a);
  // The exchange is done step by step here, so that B's answer can be altered after it is built
  // and before A applies it.
  auto req = sok(sync::build_sync_request_for_peer(set[0].v(), set[0].dir, b, std::nullopt, heard.of(a, b)));
  const auto in = sok(sync::handle_incoming(set[1].v(), set[1].dir, req));
  auto resp = sok(sync::build_sync_response_for_peer(set[1].v(), set[1].dir, req.version_vector, in.decision, a,
                                                     req.checkpoint_cursor));
  crdt::VersionVector claimed = must(crdt::VersionVector::from_bytes(resp.version_vector));
  // Only A's entry is raised. The rest of the vector stays as B declared it, so the overstated
  // part is exactly two sequences.
  claimed.entries[a] = held + 2;
  resp.version_vector = claimed.to_bytes();
  sok(sync::apply_incoming_response(set[0].v(), set[0].dir, resp));
  // Stores the altered vector as what B last declared to A, in the place from which the next
  // request to B takes its starting point.
  heard.heard(a, b, true, resp.version_vector);

  tick(set);
  // With held = h the writes take sequences h+1, h+2 and h+3. The claim of h+2 covers e2 and e3,
  // so a request built from it starts at e4.
  for (const char* t : {"e2", "e3", "e4"}) write_entry(set[0], t);
  // Built from the claim: only e4, which B cannot place; B's answer declares what it holds.
  EXPECT_EQ(p2p_exchange(set[0], set[1], &heard).request.ops.size(), 1u);
  // B could not apply e4 without e2 and e3, so its answer declares h again, and that lower value
  // has to overwrite h+2. Keeping the larger of the two would hold back e2 and e3 for good.
  EXPECT_EQ(heard.of(a, b)->entries.at(a), held);
  tick(set);
  // Now built from h, the request carries h+1 to h+3, so B can apply them in sequence.
  EXPECT_EQ(p2p_exchange(set[0], set[1], &heard).request.ops.size(), 3u);
  expect_same(set[0], set[1]);
  // Four entries: e1 from the start, and the three that were first held back by the claim.
  EXPECT_EQ(count(set[1].v(), "SELECT COUNT(*) FROM entries"), 4);
}

// A sender's id and declared vector are plain fields of the request, changed here after it was
// built. The test checks that the stored watermarks follow what the receiver could verify and not
// those two fields.
TEST(SessionExchange, ForgedSenderIdAndInflatedVectorRaiseNoWatermark) {
  ReplicaSet set(3);
  write_entry(set[0], "a");
  write_entry(set[2], "c");
  // Without a peer id or a remembered vector the request is addressed to no particular device and
  // carries the sender's whole log.
  auto req = sok(sync::build_sync_request_for_peer(set[0].v(), set[0].dir, std::nullopt, std::nullopt));
  // Claims to be the third device and to hold far more than anyone wrote.
  req.device_id = set[2].v().device_id();
  crdt::VersionVector inflated = must(crdt::VersionVector::from_bytes(req.version_vector));
  // Indexing creates a missing entry as 0 first, so a device the sender had never heard from ends
  // up declared at 1000.
  for (std::size_t i = 0; i < 3; ++i) inflated.entries[set[i].v().device_id()] += 1000;
  req.version_vector = inflated.to_bytes();
  (void)sync::handle_incoming(set[1].v(), set[1].dir, req);
  // The result of the call above is ignored on purpose: the rule on watermarks has to hold whether
  // the request was accepted or refused.
  const auto marks = rows(set[1].v().db(), "SELECT device_id, max_seq FROM transport_watermarks");
  const auto real = must(set[0].v().version_vector());
  for (const auto& m : marks) {
    const auto it = real.entries.find(*codec::Uuid::parse(m[0]));
    // A device absent from the real vector counts as 0, so a mark above 0 for it fails the check
    // below.
    const std::uint64_t held = it == real.entries.end() ? 0 : it->second;
    EXPECT_LE(std::stoull(m[1]), held) << "watermark of " << m[0] << " rose past what was verified";
  }
  // The real third device and the real sender still sync afterwards.
  tick(set);
  // The order matters. The third device meets the second only here and has no later exchange, so
  // to match at the end it must already receive "a" now, from what the second device took out of
  // the altered request.
  p2p_exchange(set[2], set[1]);
  tick(set);
  p2p_exchange(set[0], set[1]);
  expect_same(set[0], set[1]);
  expect_same(set[1], set[2]);
}

// Carries `from`'s operations that `to` lacks inside `req`, as a request of a device that holds
// them would.
void carry_ops(sync::SyncRequest& req, Replica& from, Replica& to) {
  // The receiver's own vector is the starting point, so only operations it lacks are appended,
  // behind those the request already holds.
  for (const auto& op : must(from.v().ops_since(must(to.v().version_vector())))) req.ops.push_back(crdt::encode_operation(op));
  // The declared vector is merged, not replaced: it has to cover both what the request's sender
  // had and what was just added, so that the message declares what it carries.
  crdt::VersionVector vv = must(crdt::VersionVector::from_bytes(req.version_vector));
  vv.merge(must(from.v().version_vector()));
  req.version_vector = vv.to_bytes();
}

// A pending request with a fresh random id, valid for 60,000 ms from `now`. No decision is set, so
// a test can still resolve it on whichever device it likes.
agent::approval::ApprovalRecord approval_record(std::uint64_t now) {
  agent::approval::ApprovalRecord r;
  r.request.request_id = codec::Uuid::new_v4();
  r.request.created_at_ms = now;
  r.request.expires_at_ms = now + 60'000;
  r.request.tool_name = "get_entry";
  r.request.operation = "read";
  return r;
}

// An approval's signer can only be checked against devices the receiver knows. Here the message
// that brings the approval also brings the operations that introduce its signer, so the merge
// succeeds only if the operations are applied first.
TEST(SessionExchange, ApprovalsOfASenderAuthorisedInTheSameMessageAreMergedAfterTheOperations) {
  ReplicaSet set(3, kT0, 2);
  set.join(2, 0);  // the second device has not heard of the third yet
  const auto rec = approval_record(kT0);
  must_ok(agent::approval::write_record(set[2].dir, rec));
  auto req = sok(sync::build_sync_request_for_peer(set[2].v(), set[2].dir, std::nullopt, std::nullopt));
  // Adds what the first device knows and the second does not, which is how the second device
  // learns of the third.
  carry_ops(req, set[0], set[1]);
  const auto in = sok(sync::handle_incoming(set[1].v(), set[1].dir, req));
  EXPECT_GE(in.applied, 1u);
  // The stored record shows that its signature was accepted, although its signer was unknown to
  // this device when the message arrived.
  EXPECT_TRUE(must(agent::approval::read_record(set[1].dir, rec.request.request_id)).has_value());

  // Once the third device is revoked its envelopes fail for good, after the operations went in.
  const auto vv = must(set[1].v().version_vector());
  // Revokes the third device on the second one only. admitted_seq is the highest sequence of the
  // third device that the second already holds, or 0 if it holds none.
  forge(set[1].v(), crdt::OpType::DeviceRevoke, set[2].v().device_id(),
        "{\"admitted_seq\":" + std::to_string(vv.entries.count(set[2].v().device_id()) ? vv.entries.at(set[2].v().device_id()) : 0) + "}",
        {});
  // Gives the next message an operation the receiver lacks. Without it the vector could stay the
  // same, and the last check could not tell whether the operations went in.
  write_entry(set[0], "after revoke");
  auto again = sok(sync::build_sync_request_for_peer(set[2].v(), set[2].dir, std::nullopt, std::nullopt));
  carry_ops(again, set[0], set[1]);
  // Read after the revocation, which itself adds an operation to this vault, so that a later
  // difference can only come from the message.
  const auto before = must(set[1].v().version_vector());
  const auto r = sync::handle_incoming(set[1].v(), set[1].dir, again);
  ASSERT_FALSE(r.ok());
  // rfind with position 0 tests for a prefix: the failure has to come from decoding the approvals
  // and not from an earlier stage.
  EXPECT_EQ(r.error().message().rfind("approval decode: ", 0), 0u) << r.error().message();
  EXPECT_NE(r.error().message().find("unknown approval signer"), std::string::npos);
  // The call as a whole failed, yet the vector moved: applied operations are not rolled back when
  // the approvals after them are refused.
  EXPECT_NE(must(set[1].v().version_vector()), before) << "the operations were not applied first";
}

// One request answered on two devices before they meet: one exchange, whichever side asks,
// leaves both on the later answer.
TEST(SessionExchange, OppositeApprovalDecisionsEndOnTheLaterOneOnBothDevices) {
  // Each pass starts from a new pair of vaults, so the second direction is not helped by a
  // decision the first one already spread.
  for (const bool approver_asks : {true, false}) {
    SCOPED_TRACE(approver_asks ? "the approving device asks" : "the denying device asks");
    ReplicaSet set(2);
    const auto rec = approval_record(kT0);
    must_ok(agent::approval::write_record(set[0].dir, rec));
    // Carries the pending record to the second device, so that both can decide the same request
    // without having seen the other's answer.
    p2p_exchange(set[0], set[1]);
    ASSERT_TRUE(must(agent::approval::read_record(set[1].dir, rec.request.request_id)).has_value());
    tick(set);
    must_ok(agent::approval::resolve_request(set[0].dir, rec.request.request_id, true, "alice", "desktop", *set[0].clock));
    tick(set);
    // The tick before this line makes the denial the later decision. The two devices do not
    // exchange in between, so bob's device decides a request that is still open there.
    must_ok(agent::approval::resolve_request(set[1].dir, rec.request.request_id, false, "bob", "desktop", *set[1].clock));
    if (approver_asks) {
      p2p_exchange(set[0], set[1]);
    } else {
      p2p_exchange(set[1], set[0]);
    }
    const auto on0 = must(agent::approval::read_record(set[0].dir, rec.request.request_id));
    const auto on1 = must(agent::approval::read_record(set[1].dir, rec.request.request_id));
    // Both the record and its decision are optional; stopping here keeps the next two lines from
    // reading an absent value.
    ASSERT_TRUE(on0 && on0->decision);
    EXPECT_EQ(on0->decision->kind, agent::approval::ApprovalDecisionKind::Denied);
    EXPECT_EQ(on0->decision->approver, "bob");
    // Compares the whole records, so approver, time and the request itself must agree and not only
    // the kind of decision.
    EXPECT_EQ(on0, on1);
  }
}

// The second device is offered a snapshot from a device it cannot yet check. The exchange must
// still complete, and the pair has to converge once the second device has learned of the third
// from the first.
TEST(SessionExchange, SnapshotFromADeviceNotYetKnownDoesNotStopThePair) {
  ReplicaSet set(3, kT0, 2);
  set.join(2, 0);  // the second device has not heard of the third
  write_entry(set[2], "c");
  // Made after "c" by the third device itself, so the snapshot it offers comes from the very
  // device the second does not know.
  must(set[2].v().create_snapshot());
  tick(set);
  const Exchange x = p2p_exchange(set[1], set[2]);
  EXPECT_TRUE(x.response.snapshot.has_value()) << "the case needs a bootstrap snapshot";
  tick(set);
  p2p_exchange(set[1], set[0]);  // learns of the third device
  tick(set);
  // The second meeting of this pair: the third device is now known, so "c" can be taken over. The
  // exchange after it then hands "c" on to the first device.
  p2p_exchange(set[1], set[2]);
  tick(set);
  p2p_exchange(set[0], set[1]);
  expect_same(set[1], set[2]);
  expect_same(set[0], set[1]);
}

TEST(SessionRequest, CursorCheckpointAndSegmentFields) {
  ReplicaSet set(2);
  // No peer is named, so there is no chain to hold a cursor for. The request's own checkpoint tip
  // is present all the same.
  const auto no_peer = sok(sync::build_sync_request_for_peer(set[1].v(), set[1].dir, std::nullopt, std::nullopt));
  EXPECT_FALSE(no_peer.checkpoint_cursor.has_value());
  EXPECT_TRUE(no_peer.checkpoint_tip.has_value());
  EXPECT_FALSE(no_peer.snapshot.has_value());
  // Counted after the first request, because building that one may itself add a checkpoint when
  // the newest does not describe the current vector.
  const std::int64_t after_first = own_checkpoints(set[1]);
  // Nothing was written in between, so the tip still fits and must be reused. Naming the peer does
  // not yield a cursor by itself: one of its checkpoints has to be stored here.
  const auto again = sok(sync::build_sync_request_for_peer(set[1].v(), set[1].dir, set[0].v().device_id(),
                                                           std::nullopt));
  EXPECT_EQ(own_checkpoints(set[1]), after_first) << "a request without changes made a checkpoint";
  EXPECT_FALSE(again.checkpoint_cursor.has_value()) << "no checkpoint of the peer is stored";

  // The whole log, every device's operations, on every request.
  write_entry(set[0], "x");
  deliver(set[0], set[1]);
  const auto whole = sok(sync::build_sync_request_for_peer(set[1].v(), set[1].dir, std::nullopt, std::nullopt));
  // The second device wrote nothing itself, so equal sizes show that operations received from
  // others are sent on too.
  EXPECT_EQ(whole.ops.size(), must(set[1].v().ops_since(crdt::VersionVector{})).size());

  // Enough checkpoints to pass the segment's limit on their number. The clock moves 10 ms before
  // each one, so their timestamps rise.
  for (int i = 0; i < 130; ++i) {
    set[1].clock->advance(std::chrono::milliseconds(10));
    must(set[1].v().create_checkpoint());
  }
  const auto seg = sok(sync::build_sync_request_for_peer(set[1].v(), set[1].dir, std::nullopt, std::nullopt));
  EXPECT_EQ(seg.checkpoints.size(), sync::kSegmentMaxCheckpoints);
  // Tells the receiver that the chain goes on beyond this segment; without the flag a full segment
  // would look like the whole chain.
  EXPECT_TRUE(seg.checkpoints_has_more);
}

// A checkpoint of `device` at `ts` whose encoding is exactly `size` bytes: a vector of made-up
// devices, some of them at 24 (one byte more each than at 1).
sync::Checkpoint checkpoint_of_size(const codec::Uuid& device, std::uint64_t ts, std::size_t size) {
  sync::Checkpoint cp;
  cp.device_id = device;
  cp.timestamp = ts;
  // Set before the first measurement, so that its 64 bytes are part of `base`.
  cp.signature.assign(64, 1);
  const std::size_t base = sync::encode_checkpoint(cp).size();
  cp.version_vector.entries[codec::Uuid::new_v4()] = 1;
  // The cost of one entry with value 1, measured rather than assumed, so it follows the encoding
  // if that changes.
  const std::size_t per_entry = sync::encode_checkpoint(cp).size() - base;
  // Fills up to the estimated number of entries. The count in front of the map takes more bytes
  // for many entries than for one, so the estimate can end above `size`; the loop after it removes
  // entries until the encoding fits.
  while (cp.version_vector.entries.size() < (size - base) / per_entry)
    cp.version_vector.entries[codec::Uuid::new_v4()] = 1;
  while (sync::encode_checkpoint(cp).size() > size) cp.version_vector.entries.erase(cp.version_vector.entries.begin());
  auto it = cp.version_vector.entries.begin();
  // Closes the remaining gap byte by byte: if the encoding is 7 bytes short, the first 7 entries
  // go from 1 to 24 and add one byte each.
  for (std::size_t n = sync::encode_checkpoint(cp).size(); n < size && it != cp.version_vector.entries.end(); ++n)
    (it++)->second = 24;
  // A `size` below `base` would wrap the unsigned subtraction above, so callers must ask for more
  // than an empty vector needs.
  EXPECT_GT(size, base);
  EXPECT_EQ(sync::encode_checkpoint(cp).size(), size);
  return cp;
}

// The request's segment stops at 524,288 bytes: a chain of three summing to exactly that goes
// whole, one byte more leaves the newest out.
TEST(SessionRequest, SegmentByteLimitAtAndOverTheLimit) {
  for (const std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE(extra);
    ReplicaSet set(1);
    Vault& v = set[0].v();
    // The newest checkpoint describes the current vector, so the builder adds none.
    const auto first = sok(sync::build_sync_request_for_peer(v, set[0].dir, std::nullopt, std::nullopt));
    ASSERT_TRUE(first.checkpoint_tip.has_value());
    // Measured, because the newest checkpoint is made by the builder and its size depends on the
    // vault's vector.
    const std::size_t newest = first.checkpoint_tip->size();
    const std::uint64_t ts = must(sync::load_latest_checkpoint(v.db(), v.device_id()))->timestamp;
    const std::size_t older = 200'000;
    // Saved at ts - 2 and ts - 1, both older than the builder's checkpoint, which therefore stays
    // the newest and last in the chain.
    must_ok(checkpoint_of_size(v.device_id(), ts - 2, older).save(v.db()));
    // The middle one takes what is left. With a newest of 300 bytes it gets 524,288 - 200,000 -
    // 300 = 323,988, plus `extra`, so the three sum to 524,288 or 524,289.
    must_ok(checkpoint_of_size(v.device_id(), ts - 1, sync::kSegmentMaxBytes - older - newest + extra).save(v.db()));

    const auto req = sok(sync::build_sync_request_for_peer(v, set[0].dir, std::nullopt, std::nullopt));
    std::size_t total = 0;
    for (const auto& blob : req.checkpoints) total += blob.size();
    if (extra == 0) {
      ASSERT_EQ(req.checkpoints.size(), 3u);
      EXPECT_EQ(total, sync::kSegmentMaxBytes);
      // The segment runs from oldest to newest, so when the chain fits whole its last item is the
      // tip.
      EXPECT_EQ(req.checkpoints.back(), *req.checkpoint_tip);
      EXPECT_FALSE(req.checkpoints_has_more);
    } else {
      EXPECT_EQ(req.checkpoints.size(), 2u);
      // The two older ones alone: the full sum is the limit plus 1, less the newest that was left
      // out.
      EXPECT_EQ(total, sync::kSegmentMaxBytes - newest + 1);
      EXPECT_TRUE(req.checkpoints_has_more);
    }
  }
}

// A vector that does not decode is treated like an empty one instead of failing the answer. The
// second half sends the vault's own full vector, for which neither operations nor a snapshot are
// needed.
TEST(SessionResponse, UndecodablePeerVectorGetsTheWholeLogAndNoSnapshotWhenPeerHoldsIt) {
  ReplicaSet set(2);
  write_entry(set[0], "x");
  const std::vector<std::uint8_t> junk{0xff, 0x00};
  const auto resp = sok(sync::build_sync_response_for_peer(set[0].v(), set[0].dir, junk,
                                                           sync::CheckpointSyncDecision::Diverged, std::nullopt,
                                                           std::nullopt));
  EXPECT_EQ(resp.ops.size(), must(set[0].v().ops_since(crdt::VersionVector{})).size());
  EXPECT_TRUE(resp.snapshot.has_value()) << "an empty peer lacks the stored snapshot";
  const auto full = must(set[0].v().version_vector()).to_bytes();
  const auto caught_up = sok(sync::build_sync_response_for_peer(
      set[0].v(), set[0].dir, full, sync::CheckpointSyncDecision::Diverged, std::nullopt, std::nullopt));
  EXPECT_FALSE(caught_up.snapshot.has_value());
  EXPECT_TRUE(caught_up.ops.empty());
}

// The flag passed to prepare_relay_sync says whether this sync registered the vault. Only then is
// a snapshot part of the payload; the first device has one stored and still sends none.
TEST(RelayPayload, SnapshotOnlyWhenRegisteredAndMadeOnce) {
  ReplicaSet set(2);
  write_entry(set[1], "own");
  write_entry(set[0], "other");
  deliver(set[0], set[1]);
  // The host stored a snapshot when it admitted the second device.
  EXPECT_FALSE(must(set[0].v().prepare_relay_sync(set[0].dir, false)).snapshot.has_value());
  const auto first = must(set[1].v().prepare_relay_sync(set[1].dir, true));
  ASSERT_TRUE(first.snapshot.has_value());
  const auto second = must(set[1].v().prepare_relay_sync(set[1].dir, true));
  // Equal bytes show that the second call reused the stored snapshot instead of making a new one.
  EXPECT_EQ(second.snapshot, first.snapshot);
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(first.ops.empty());
  // The second device also holds "other", delivered by the first. The relay payload leaves it out,
  // unlike a peer request, which carries every device's operations.
  for (const auto& op : first.ops) EXPECT_EQ(op.device_id, set[1].v().device_id());
}

TEST(RelayPayload, AuditsAreTheNewestFiveThousand) {
  ReplicaSet set(1);
  const codec::Uuid agent = codec::Uuid::new_v4();
  for (int i = 0; i < 5001; ++i) {
    // One millisecond per record gives each its own timestamp, so exactly one record is the
    // oldest.
    set[0].clock->advance(std::chrono::milliseconds(1));
    must(agent::audit_log::record_access_with_source(set[0].v().db(), agent, agent, "read", std::nullopt,
                                                     std::nullopt, std::nullopt, std::nullopt, std::nullopt, "ok",
                                                     std::nullopt, std::nullopt, *set[0].clock));
  }
  const auto p = must(set[0].v().prepare_relay_sync(set[0].dir, false));
  ASSERT_EQ(p.audits.size(), 5000u);
  const auto entries = must(agent::audit_log::decode_signed_entries_from_sync(p.audits, must(set[0].v().load_device_keys())));
  const std::int64_t oldest = count(set[0].v(), "SELECT MIN(timestamp) FROM agent_audit_log");
  // 5,001 records against a limit of 5,000 leave one out. Every sent entry being strictly newer
  // than the minimum shows that the oldest is the one dropped.
  for (const auto& e : entries) EXPECT_GT(static_cast<std::int64_t>(e.timestamp), oldest);
}

TEST(RelayPullApply, AppliesAnotherDevicesPush) {
  ReplicaSet set(2);
  write_entry(set[0], "a");
  write_entry(set[0], "b");
  tick(set);
  // Turns one device's push straight into the other's pull, with no relay between them, so only
  // the payload and its application are exercised.
  const auto pushed = must(set[0].v().prepare_relay_sync(set[0].dir, true));
  const auto out = must(set[1].v().apply_pulled_relay_sync(set[1].dir, pulled_from(pushed)));
  EXPECT_EQ(out.outcome.applied, 2u);
  expect_same(set[0], set[1]);
}

TEST(RelayPullApply, CheckpointsMadeBetweenPushesReachThePullerInOrder) {
  ReplicaSet set(3);
  FakeRelay relay;
  must(set[0].v().create_checkpoint());
  tick(set);
  must(relay_sync(set[0], relay));
  must(relay_sync(set[1], relay));  // knows the first device's first checkpoint
  tick(set);
  must(set[0].v().create_checkpoint());  // as a peer exchange away from the relay would
  tick(set);
  write_entry(set[0], "later");
  sok(sync::ensure_fresh_local_checkpoint(set[0].v()));
  tick(set);
  must(relay_sync(set[0], relay));
  // Kept as a result instead of unwrapped, so a chain that fails to link shows its message. The
  // puller holds the first checkpoint only and needs the middle one before it can accept the last.
  const auto out = relay_sync(set[1], relay);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(must(sync::load_latest_checkpoint(set[1].v().db(), set[0].v().device_id()))->timestamp,
            must(sync::load_latest_checkpoint(set[0].v().db(), set[0].v().device_id()))->timestamp);
}

TEST(RelayPullApply, RevokedDevicesAuditIsSkippedAndCounted) {
  ReplicaSet set(3);
  const codec::Uuid agent = codec::Uuid::new_v4();
  must(agent::audit_log::record_access_with_source(set[2].v().db(), agent, agent, "read", std::nullopt, std::nullopt,
                                                   std::nullopt, std::nullopt, std::nullopt, "ok", std::nullopt,
                                                   std::nullopt, *set[2].clock));
  auto pulled = pulled_from(must(set[2].v().prepare_relay_sync(set[2].dir, false)));
  // The pull must really contain the record, or the count of skipped audits below would prove
  // nothing.
  ASSERT_EQ(pulled.audits.size(), 1u);
  const auto vv = must(set[0].v().version_vector());
  const auto it = vv.entries.find(set[2].v().device_id());
  forge(set[0].v(), crdt::OpType::DeviceRevoke, set[2].v().device_id(),
        "{\"admitted_seq\":" + std::to_string(it == vv.entries.end() ? 0 : it->second) + "}", {});
  // Leaves the audits as the pull's only content. Checkpoints and vector go together with the
  // operations, since a checkpoint covering operations that are not handed over counts as a
  // rollback and would end the call early.
  pulled.ops.clear();
  pulled.checkpoints.clear();
  pulled.version_vector = {};
  const std::string corrupt = "{not an envelope";
  pulled.audits.emplace_back(corrupt.begin(), corrupt.end());
  const auto out = must(set[0].v().apply_pulled_relay_sync(set[0].dir, pulled));
  // One skip for the revoked signer and one for the text that is no envelope. Neither makes the
  // call fail, and neither leaves a row in the log.
  EXPECT_EQ(out.audits_skipped, 2u);
  EXPECT_EQ(count(set[0].v(), "SELECT COUNT(*) FROM agent_audit_log"), 0);
}

TEST(RelayPullApply, UndecodableCheckpointStopsBeforeAnyOperation) {
  ReplicaSet set(2);
  write_entry(set[0], "a");
  auto pulled = pulled_from(must(set[0].v().prepare_relay_sync(set[0].dir, false)));
  // Appended behind the valid content of the pull, so the failure is due to this item alone.
  pulled.checkpoints.push_back({0xa1, 0x01});
  const auto before = must(set[1].v().version_vector());
  const auto r = set[1].v().apply_pulled_relay_sync(set[1].dir, pulled);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("serialization error: checkpoint decode: ", 0), 0u) << r.error().message();
  // The pull also held the valid write "a". An unchanged vector shows that the checkpoints are
  // decoded before the first operation is applied.
  EXPECT_EQ(must(set[1].v().version_vector()), before);
}

// The driver's steps over a real HTTP relay: register, prepare, push (the chain included),
// pull, apply.
Result<sync::RelayPullOutcome> sync_over_http(Replica& r, const testing::TestRelay& relay, const platform::Key32& key) {
  sync::RelayAgentOptions o;
  o.request_timeout = std::chrono::seconds(10);
  QB_ASSIGN_OR_RETURN(const sync::SyncClient c,
                      sync::SyncClient::with_auth(relay.url(), r.v().header().vault_id, key.bytes(), o));
  // True when this call registered the vault; it is handed on so that the payload then includes a
  // snapshot.
  QB_ASSIGN_OR_RETURN(const bool registered, c.register_vault());
  QB_ASSIGN_OR_RETURN(const sync::RelaySyncPayload p, r.v().prepare_relay_sync(r.dir, registered));
  std::vector<std::vector<std::uint8_t>> approvals, audits;
  for (const auto& t : p.approvals) approvals.emplace_back(t.begin(), t.end());
  for (const auto& t : p.audits) audits.emplace_back(t.begin(), t.end());
  // These spans point into `p` and copy nothing, so the payload has to stay alive until the push
  // returns.
  std::optional<std::span<const std::uint8_t>> checkpoint, snapshot;
  if (p.checkpoint) checkpoint = *p.checkpoint;
  if (p.snapshot) snapshot = *p.snapshot;
  QB_ASSIGN_OR_RETURN(const bool accepted,
                      c.push_ops(p.ops, checkpoint, snapshot, approvals, audits, p.checkpoint_chain));
  (void)accepted;
  // Uses the vector and cursors taken before the push, so the relay answers by the state this
  // device had when it prepared.
  QB_ASSIGN_OR_RETURN(const sync::PulledSyncData pulled, c.pull_ops(p.version_vector, p.checkpoint_cursor_map, false));
  return r.v().apply_pulled_relay_sync(r.dir, pulled);
}

// The author's checkpoints as `holder` stores them, by timestamp. Comparing two such lists also
// compares order and length, so a gap in a chain shows up.
std::vector<std::uint64_t> chain_times(Vault& holder, const codec::Uuid& author) {
  std::vector<std::uint64_t> out;
  for (const auto& cp : must(sync::load_checkpoints_for_device(holder.db(), author))) out.push_back(cp.timestamp);
  return out;
}

// Checkpoints made between two pushes (as peer exchanges make them) travel in the push, so a
// puller that holds the first links every later one and ends with the writer's whole chain.
TEST(RelayPullApply, ChainPushedOverHttpIsIngestedWhole) {
  ReplicaSet set(2);
  testing::TestRelay relay;
  Replica& writer = set[0];
  Replica& puller = set[1];
  const codec::Uuid w = writer.v().device_id();
  must(writer.v().create_checkpoint());
  tick(set);
  must(sync_over_http(writer, relay, set.vault_key()));
  must(sync_over_http(puller, relay, set.vault_key()));
  // The puller must already hold the start of the writer's chain; the checkpoints that follow are
  // linked to it.
  ASSERT_FALSE(chain_times(puller.v(), w).empty());
  // Two writes, each with its own checkpoint, and no push between them: the first of the two
  // reaches the relay only as part of the pushed chain.
  for (const char* t : {"b", "c"}) {
    tick(set);
    write_entry(writer, t);
    sok(sync::ensure_fresh_local_checkpoint(writer.v()));
  }
  tick(set);
  must(sync_over_http(writer, relay, set.vault_key()));
  const auto out = sync_over_http(puller, relay, set.vault_key());
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(chain_times(puller.v(), w), chain_times(writer.v(), w));
  EXPECT_EQ(logical_state(puller.v()), logical_state(writer.v()));
}

// A relay that hands over a device's checkpoint but keeps back operations it covers is caught
// before anything of the pull is stored, on every such pull, and an honest pull afterwards applies.
TEST(RelayPullApply, WithheldOperationsOfADeviceAreARollback) {
  struct Case {
    const char* name;
    std::size_t kept;  // of the writer's operations the relay hands over and declares
  };
  // The three writes take sequences held+1 to held+3. Keeping 0 hands over none of them; keeping 2
  // hands over "a" and "b" and holds back "c".
  for (const Case c : {Case{"all withheld", 0}, Case{"newest withheld", 2}}) {
    SCOPED_TRACE(c.name);
    ReplicaSet set(2);
    FakeRelay relay;
    Replica& writer = set[0];
    Replica& puller = set[1];
    for (const char* t : {"a", "b", "c"}) write_entry(writer, t);
    tick(set);
    sok(sync::ensure_fresh_local_checkpoint(writer.v()));
    must(relay_sync(writer, relay));
    const codec::Uuid w = writer.v().device_id();
    // The writer's last sequence, covered by its checkpoint, and so the lowest value the puller
    // may accept in the pull.
    const std::uint64_t top = must(writer.v().version_vector()).entries.at(w);
    const auto before = must(puller.v().version_vector());
    // What the puller already has of the writer from joining, or 0. The kept operations are
    // counted from here.
    const std::uint64_t held = before.entries.count(w) ? before.entries.at(w) : 0;
    const auto newest_known = [&] {
      const auto cp = must(sync::load_latest_checkpoint(puller.v().db(), w));
      return cp ? cp->timestamp : 0;
    };
    const std::uint64_t known = newest_known();

    // Pulls twice, because a refused pull that had stored its checkpoint or part of the operations
    // could let the next one through.
    for (int pull = 0; pull < 2; ++pull) {
      tick(set);
      const auto p = must(puller.v().prepare_relay_sync(puller.dir, false));
      relay.push(p);
      sync::PulledSyncData d = relay.pull(p.version_vector, p.checkpoint_cursor_map);
      std::erase_if(d.ops, [&](const crdt::Operation& op) { return op.device_id == w && op.seq > held + c.kept; });
      // The declared vector is lowered to match the remaining operations, so the answer is
      // consistent in itself and only the checkpoint reveals the gap.
      d.version_vector.entries[w] = held + c.kept;
      const auto r = puller.v().apply_pulled_relay_sync(puller.dir, d);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "rollback detected: expected seq >= " + std::to_string(top) + ", got " +
                                         std::to_string(held + c.kept));
      EXPECT_EQ(must(puller.v().version_vector()), before);
      // The writer's checkpoint must not be stored either; the newest one known for it stays what
      // it was before the pull.
      EXPECT_EQ(newest_known(), known);
    }
    tick(set);
    // The same relay, now with nothing taken out: the earlier refusals must not have left anything
    // that blocks a complete pull.
    must(relay_sync(puller, relay));
    EXPECT_EQ(must(puller.v().version_vector()).entries.at(w), top);
    EXPECT_EQ(logical_state(puller.v()), logical_state(writer.v()));
  }
}

}  // namespace
}  // namespace vault_core::sync_test
