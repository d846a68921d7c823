// Applying remote operations: admission, isolation, tampering, replay, the entry and registry
// merge rules, delete reviews and the peer-aware entry point, on real vaults.
#include <gtest/gtest.h>

#include <functional>

#include "core/crypto/keys.hpp"
#include "core/sync/checkpoint.hpp"
#include "core/sync/replica_fixture.hpp"

namespace vault_core::sync_test {
namespace {

using crdt::Operation;
using crdt::OpType;
using sync::ApplyResult;
using sync::SyncOutcome;

// Lets replicas of one vault write operations, carries these between them in chosen orders and
// checks the outcome counts, the database rows and whether the replicas agree. Operations come
// from ordinary vault calls, from forge, or from new_signed when a test needs an exact number or
// stamp. They travel by deliver, or by apply, which builds the sender's version vector itself. A
// test notes a sequence cursor before writing so that it can cut out just the operations written
// after it. The last tests need no vault and feed JSON text to the payload readers.
constexpr std::string_view kRelay = "relay:default";

class EngineTest : public ::testing::Test {
 protected:
  // Brings the first replica's log to the others. Nothing is delivered back, so a test in which a
  // must hold the log of c delivers it first.
  void SetUp() override {
    for (std::size_t i = 1; i < set_.size(); ++i) deliver(set_[0], set_[i]);
  }

  Replica& a() { return set_[0]; }
  Replica& b() { return set_[1]; }
  Replica& c() { return set_[2]; }

  // a's operations after `from`, in seq order.
  std::vector<Operation> ops_of(Replica& r, std::uint64_t from) {
    // Start from everything r holds and lower only its own entry, so that ops_since has just r's
    // own later operations to return. The device check in the loop keeps the result to r's
    // operations in any case.
    crdt::VersionVector vv = must(r.v().version_vector());
    vv.entries[r.v().device_id()] = from;
    std::vector<Operation> out;
    for (auto& op : must(r.v().ops_since(vv)))
      if (op.device_id == r.v().device_id()) out.push_back(std::move(op));
    return out;
  }

  // Offers operations with a declared vector that covers them, because a vector below an offered
  // number refuses the whole batch as an error. must() expects success, so tests that await a
  // batch error call apply_remote_ops_with_peer_vv themselves.
  SyncOutcome apply(Replica& dst, const std::vector<Operation>& ops, std::string_view label = kRelay) {
    crdt::VersionVector declared;
    for (std::size_t i = 0; i < set_.size(); ++i) declared.merge(must(set_[i].v().version_vector()));
    // A signer unknown to all replicas has no entry yet. The lookup creates it as 0 and the
    // maximum raises it to the operation's number, for example from 0 to 1 for a stranger's first
    // operation.
    for (const auto& op : ops) declared.entries[op.device_id] = std::max(declared.entries[op.device_id], op.seq);
    return must(dst.v().apply_remote_ops_with_peer_vv(ops, declared, label));
  }

  // With a title alone this writes one operation, which the tests rely on when they count numbers
  // from a cursor: three calls after n give n+1, n+2 and n+3.
  codec::Uuid new_entry(Replica& r, std::string_view title) {
    const codec::Uuid id = codec::Uuid::new_v4();
    must_ok(r.v().create_entry_fields(id, {{"title", field_bytes(title)}}));
    return id;
  }

  // Opens the stored blob with the vault key instead of asking the vault, and does not look at the
  // deleted flag, so a tombstone's content can be read too. A missing entry and a missing field
  // both give nullopt.
  std::optional<std::string> field(Replica& r, const codec::Uuid& id, const std::string& name) {
    auto s = must(r.v().db().prepare("SELECT encrypted_blob FROM entries WHERE id = ?1"));
    must_ok(s.bind_text(1, id.to_string()));
    if (!must(s.step())) return std::nullopt;
    const EntryContent c = open_content(set_.vault_key(), must(s.column_blob(0)));
    const auto f = c.get_field_str(name);
    return f ? std::optional<std::string>(std::string(*f)) : std::nullopt;
  }

  std::int64_t deleted(Replica& r, const codec::Uuid& id) {
    return count(r.v(), "SELECT deleted FROM entries WHERE id = '" + id.to_string() + "'");
  }

  // The number of the last operation r wrote; its next one gets this plus one.
  std::uint64_t seq_of(Replica& r) { return r.v().sequence_cursor(); }

  ReplicaSet set_{3};
};

// r's own operations after `from`, in seq order.
std::vector<Operation> ops_since_of(Replica& r, std::uint64_t from) {
  // The same cut as EngineTest::ops_of, as a free function for tests that build their own
  // ReplicaSet.
  crdt::VersionVector vv = must(r.v().version_vector());
  vv.entries[r.v().device_id()] = from;
  std::vector<Operation> out;
  for (auto& op : must(r.v().ops_since(vv)))
    if (op.device_id == r.v().device_id()) out.push_back(std::move(op));
  return out;
}

// Each operation should land in exactly one of the four outcomes, so this sum must equal the size
// of the batch.
std::size_t total(const SyncOutcome& o) { return o.applied + o.superseded + o.duplicates + o.failed.size(); }

TEST_F(EngineTest, AdmissionDecidesEachOperationInBatchOrder) {
  const std::uint64_t n = seq_of(a());
  for (int i = 0; i < 3; ++i) new_entry(a(), "e" + std::to_string(i));
  const auto ops = ops_of(a(), n);  // n+1, n+2, n+3
  ASSERT_EQ(ops.size(), 3u);

  // Out of order: n+3 waits as a causal gap; n+1 twice is a duplicate the second time.
  const SyncOutcome first = apply(b(), {ops[0], ops[2], ops[1], ops[0]});
  // In batch order: n+1 is applied, n+3 fails because n+2 is still absent, n+2 is applied, and the
  // second n+1 is already held. The waiting n+3 is not taken up by itself when n+2 arrives later
  // in the same batch.
  EXPECT_EQ(first.applied, 2u);
  EXPECT_EQ(first.duplicates, 1u);
  ASSERT_EQ(first.failed.size(), 1u);
  EXPECT_EQ(first.failed[0].first, ops[2].tracking_id);
  // The bound in the text is the next number that would be admitted. With n+1 applied that is n+2,
  // and n+3 lies beyond it.
  EXPECT_EQ(first.failed[0].second, "isolated: causal gap: expected seq <= " + std::to_string(n + 2) + " for device " +
                                        a().v().device_id().to_string() + ", got " + std::to_string(n + 3));
  // Offered again after the gap is filled, it is admitted.
  EXPECT_EQ(apply(b(), {ops[2]}).applied, 1u);

  // The receiver's own operation is a duplicate whatever its signature.
  new_entry(b(), "own");
  Operation own = ops_of(b(), 0).front();
  // With a spoiled signature the two receivers can be told apart: b recognises its own operation
  // before the signature matters, while a has to check it.
  own.signature[0] ^= 1;
  EXPECT_EQ(apply(a(), {own}).duplicates, 0u);  // not own for a: refused as tampered
  EXPECT_EQ(must(b().v().apply_remote_ops_with_peer_vv({&own, 1}, must(b().v().version_vector()), kRelay)).duplicates,
            1u);

  // A signer that is no device of the vault.
  const auto stranger_key = crypto::keys::SigningKeyPair::generate();
  const codec::Uuid stranger = codec::Uuid::new_v4();
  // Correctly signed by its own key and numbered 1, so the unknown signer is what is left to
  // refuse.
  const Operation foreign = must(Operation::new_signed(stranger, 1, crdt::HLC{kT0, 0, stranger}, OpType::Delete,
                                                      codec::Uuid::new_v4(), std::nullopt, {}, stranger_key));
  const SyncOutcome unknown = apply(b(), {foreign});
  ASSERT_EQ(unknown.failed.size(), 1u);
  EXPECT_EQ(unknown.failed[0].second, "unknown device " + stranger.to_string());
}

TEST_F(EngineTest, TheClockBoundIsFiveMinutesAndIsolationKeepsTheFirstRow) {
  // Both cases are measured from this one reading of b's clock; a's clock is then set ahead of it
  // so that its next operation carries the future stamp.
  const std::uint64_t now = b().clock->wall_ms();
  struct Case {
    std::uint64_t ahead;
    bool admitted;
  };
  // The bound is inclusive: 300'000 ms, exactly five minutes, is admitted, and one millisecond
  // more is isolated.
  for (const Case k : {Case{300'000, true}, Case{300'001, false}}) {
    SCOPED_TRACE(k.ahead);
    a().clock->set_wall_ms(now + k.ahead);
    const std::uint64_t n = seq_of(a());
    new_entry(a(), "ahead");
    const auto ops = ops_of(a(), n);
    const SyncOutcome out = apply(b(), ops);
    EXPECT_EQ(out.applied, k.admitted ? 1u : 0u) << (out.failed.empty() ? "" : out.failed[0].second);
    // The rest concerns an isolated operation, so the admitted case ends here.
    if (k.admitted) continue;
    ASSERT_EQ(out.failed.size(), 1u);
    EXPECT_EQ(out.failed[0].second, "isolated: clock drift: op wall_time " + std::to_string(now + k.ahead) +
                                        " > local " + std::to_string(now) + " + max_drift");
    const auto first_row = rows(b().v().db(), "SELECT isolated_at, reason FROM isolated_ops");
    // Going back 5 ms leaves the operation too far ahead, now by 300'006 ms. A rewritten row would
    // show it, since both its time and the local time in its reason would differ.
    b().clock->set_wall_ms(now - 5);
    EXPECT_EQ(apply(b(), ops).failed.size(), 1u);
    EXPECT_EQ(rows(b().v().db(), "SELECT isolated_at, reason FROM isolated_ops"), first_row);
    // Once the local clock has caught up, the same operation is admitted.
    b().clock->set_wall_ms(now + k.ahead);
    EXPECT_EQ(apply(b(), ops).applied, 1u);
  }
}

// The tracking id is not signed, so a relay can offer one waiting operation again and again under
// fresh ids: it is set aside once. A different operation at the same number (a device's forked
// history) is kept beside it.
TEST_F(EngineTest, AnOperationOfferedUnderFreshTrackingIdsIsSetAsideOnce) {
  const std::uint64_t n = seq_of(a());
  for (int i = 0; i < 2; ++i) new_entry(a(), "e" + std::to_string(i));
  // Only n+2 is ever offered and n+1 stays back, so each offer meets the same gap.
  const Operation waiting = ops_of(a(), n).at(1);  // n+2, behind n+1
  auto set_aside = [&] { return rows(b().v().db(), "SELECT device_id, seq FROM isolated_ops"); };
  for (int i = 0; i < 3; ++i) {
    Operation replay = waiting;
    // The first pass keeps the real tracking id; the two later ones carry new ids on an otherwise
    // identical operation, whose signature still holds.
    if (i > 0) replay.tracking_id = codec::Uuid::new_v4();
    EXPECT_EQ(apply(b(), {replay}).failed.size(), 1u);
  }
  EXPECT_EQ(set_aside().size(), 1u);

  // Same device, number and stamp as the waiting operation but other content, signed with a's real
  // key. It therefore passes the signature check and waits at the same gap as a second row.
  const Operation fork = must(Operation::new_signed(waiting.device_id, waiting.seq, waiting.hlc, OpType::Delete,
                                                    codec::Uuid::new_v4(), std::nullopt, {}, a().v().signing_key()));
  EXPECT_EQ(apply(b(), {fork}).failed.size(), 1u);
  EXPECT_EQ(set_aside().size(), 2u);
}

TEST_F(EngineTest, TamperedOperationsAreRefusedAndChangeNothing) {
  const codec::Uuid id = new_entry(a(), "original");
  deliver(a(), b());
  const std::uint64_t n = seq_of(a());
  must_ok(a().v().update_entry_fields(id, {{"title", field_bytes("changed")}}));
  const Operation good = ops_of(a(), n).at(0);
  // Two dumps are kept because two strengths of "unchanged" are tested. A bad signature must leave
  // even the watermarks alone; an authentic operation refused for its tracking id may raise one,
  // so it is compared with the dump taken with false.
  const std::string before = full_dump(b().v());
  const std::string before_marks = full_dump(b().v(), false);

  // Each change touches one part of the operation and leaves the rest, so the signature has to
  // cover every part named here. The changes need an operation with an entry id and more than 30
  // bytes of delta, which is why the sample is a field update.
  const std::vector<std::pair<const char*, std::function<void(Operation&)>>> flips = {
      {"seq", [](Operation& o) { o.seq += 1; }},
      {"hlc wall", [](Operation& o) { o.hlc.wall_time ^= 1; }},
      {"hlc logical", [](Operation& o) { o.hlc.logical ^= 1; }},
      {"op type", [](Operation& o) { o.op_type = OpType::Delete; }},
      {"entry id", [](Operation& o) { o.entry_id->bytes[3] ^= 1; }},
      {"field key", [](Operation& o) { o.field_key = "password"; }},
      {"delta", [](Operation& o) { o.encrypted_delta[30] ^= 1; }},
      {"signature", [](Operation& o) { o.signature[10] ^= 1; }},
  };
  for (const auto& [name, flip] : flips) {
    SCOPED_TRACE(name);
    Operation bad = good;
    flip(bad);
    crdt::VersionVector declared = must(a().v().version_vector());
    // The first change raises the number from n+1 to n+2, above what a's vector declares. Without
    // this the batch would be refused for under-reporting before the signature was looked at.
    declared.entries[bad.device_id] = std::max<std::uint64_t>(bad.seq, declared.entries[bad.device_id]);
    const SyncOutcome out = must(b().v().apply_remote_ops_with_peer_vv({&bad, 1}, declared, kRelay));
    ASSERT_EQ(out.failed.size(), 1u);
    EXPECT_EQ(out.failed[0].second, "invalid signature");
    EXPECT_EQ(total(out), 1u);
    EXPECT_EQ(full_dump(b().v()), before);
  }

  // A device id changed to another device of the vault is a wrong signature too.
  Operation other_device = good;
  other_device.device_id = c().v().device_id();
  // The stamp names a device as well; both are changed so that the operation agrees with itself
  // and fails by its signature.
  other_device.hlc.device_id = other_device.device_id;
  EXPECT_EQ(apply(b(), {other_device}).failed.at(0).second, "invalid signature");

  // The tracking id is not signed: rewritten to an existing one, the op would apply unlogged.
  Operation collide = good;
  // Number n is the create that b already holds, so its tracking id is taken in b's log.
  collide.tracking_id = ops_of(a(), n - 1).at(0).tracking_id;
  const SyncOutcome collided = apply(b(), {collide});
  ASSERT_EQ(collided.failed.size(), 1u);
  EXPECT_NE(collided.failed[0].second.find("collides"), std::string::npos);
  EXPECT_EQ(full_dump(b().v(), false), before_marks);  // authentic: only its watermark rose
  EXPECT_EQ(field(b(), id, "title"), "original");

  // The genuine operation still applies afterwards.
  EXPECT_EQ(apply(b(), {good}).applied, 1u);
  EXPECT_EQ(field(b(), id, "title"), "changed");
}

// After a revoke that names a bound, the kind of a later operation decides: an update is refused
// outright, while a delete is accepted into the log of reviews and waits there without touching
// the entry.
TEST_F(EngineTest, ARevokedDevicesLaterOperationsAreRefusedAndItsDeletesHeld) {
  const codec::Uuid id = new_entry(a(), "keep me");
  deliver(a(), c());
  deliver(a(), b());
  // c's operations so far are admitted everywhere; a revokes c with that bound.
  deliver(c(), a());
  const std::uint64_t bound = seq_of(c());
  // The bound is c's last number that everyone holds. Operations up to it still count; c's next
  // one, bound + 1, is the first beyond it.
  forge(a().v(), OpType::DeviceRevoke, c().v().device_id(), "{\"admitted_seq\":" + std::to_string(bound) + "}", {});
  deliver(a(), b());
  EXPECT_EQ(count(b().v(), "SELECT revoked FROM devices WHERE device_id = '" + c().v().device_id().to_string() + "'"),
            1);

  // c, its key not yet revoked locally, goes on writing (or backdates with its old key).
  must_ok(c().v().update_entry_fields(id, {{"title", field_bytes("hijacked")}}));
  // Number bound + 1, genuinely signed by c, so nothing but the revoke stands against it.
  const Operation update = ops_of(c(), bound).at(0);
  const std::string before = full_dump(b().v(), false);
  const SyncOutcome refused = apply(b(), {update});
  ASSERT_EQ(refused.failed.size(), 1u);
  EXPECT_EQ(refused.failed[0].second, "device " + c().v().device_id().to_string() + " is revoked");
  EXPECT_EQ(full_dump(b().v(), false), before);

  // A delete signed after the bound is held for review; the entry stays.
  const Operation del = must(Operation::new_signed(c().v().device_id(), bound + 1, crdt::HLC{kT0 + 9, 0, c().v().device_id()},
                                                   OpType::Delete, id, std::nullopt, {}, c().v().signing_key()));
  // The delete also carries bound + 1, which is still free on b because the update was refused.
  // Being held counts as applied, so the sender does not see a failure.
  const SyncOutcome held = apply(b(), {del});
  EXPECT_EQ(held.applied, 1u);
  EXPECT_EQ(deleted(b(), id), 0);
  EXPECT_EQ(field(b(), id, "title"), "keep me");
  // The review keeps the number and tracking id of the delete it came from. A later decision names
  // the delete by that tracking id.
  EXPECT_EQ(rows(b().v().db(), "SELECT entry_id, source_seq, source_tracking_id, status FROM pending_delete_reviews"),
            (std::vector<std::vector<std::string>>{
                {id.to_string(), std::to_string(bound + 1), del.tracking_id.to_string(), "pending"}}));
}

// a revokes c while b already holds more of c's log than a did. b keeps what it holds and answers
// with a revoke of its own at that height, so a takes those operations too and every replica
// ends on one bound; c, the revoked device, never answers for itself.
TEST(RevokeBound, AReplicaHoldingMoreOfTheDeviceRaisesTheBoundForAll) {
  // In the second case the revoke has no field key and so names no height; b must still answer
  // with what it holds.
  const struct {
    const char* name;
    bool b_holds_more;
    bool bounded;  // the revoke names the height its writer held
  } cases[] = {
      {"b holds more than the revoker", true, true},
      {"a revoke without a bound", true, false},
      {"b holds no more than the revoker", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplicaSet set(3);
    Replica& a = set[0];
    Replica& b = set[1];
    Replica& v = set[2];
    // After these two loops a and b have the log of v from its start, so the later counts differ
    // only by what the case adds.
    for (std::size_t i = 1; i < 3; ++i) deliver(a, set[i]);
    for (std::size_t i = 0; i < 2; ++i) deliver(v, set[i]);
    must_ok(v.v().create_entry_fields(codec::Uuid::new_v4(), {{"title", field_bytes("seen by all")}}));
    deliver(v, a);
    deliver(v, b);
    // At this point a and b hold v equally far. This is the height a knows when it revokes.
    const std::uint64_t revoker_held = v.v().sequence_cursor();
    if (c.b_holds_more) {
      // One more create that a does not get, which puts b one number above the revoker.
      must_ok(v.v().create_entry_fields(codec::Uuid::new_v4(), {{"title", field_bytes("only b has it")}}));
      deliver(v, b);
    }
    const std::uint64_t b_held = must(b.v().version_vector()).entries.at(v.v().device_id());
    ASSERT_EQ(b_held, v.v().sequence_cursor());

    // revoke_device writes the bound by itself, so the case without one has to be forged.
    if (c.bounded) {
      must_ok(a.v().revoke_device(v.v().device_id()));
    } else {
      forge(a.v(), OpType::DeviceRevoke, v.v().device_id(), std::nullopt, {});
    }
    // Read before the revoke arrives: the answer is written while b applies it, and so shows up as
    // b's first operation after this number.
    const std::uint64_t b_seq = b.v().sequence_cursor();
    const SyncOutcome at_b = deliver(a, b);
    EXPECT_TRUE(at_b.failed.empty());
    const std::vector<Operation> answer = must(b.v().ops_since(must(a.v().version_vector())));
    if (!c.b_holds_more) {
      EXPECT_EQ(b.v().sequence_cursor(), b_seq) << "nothing to answer";
      EXPECT_TRUE(answer.empty());
    } else {
      const std::vector<Operation> own = ops_since_of(b, b_seq);
      // Makes sure the case is the intended one: had both heights been equal, there would be
      // nothing to raise.
      EXPECT_LT(revoker_held, b_held);
      EXPECT_EQ(own.size(), 1u);
      if (!own.empty()) {
        EXPECT_EQ(own[0].op_type, OpType::DeviceRevoke);
        EXPECT_EQ(own[0].entry_id, v.v().device_id());
        // The answer names b's own height rather than the one in the revoke it received. If the
        // revoker held up to k, this says k+1.
        EXPECT_EQ(own[0].field_key, "{\"admitted_seq\":" + std::to_string(b_held) + "}");
      }
    }

    // Everyone meets everyone; the revoked device's later writes go nowhere.
    must_ok(v.v().create_entry_fields(codec::Uuid::new_v4(), {{"title", field_bytes("after the revoke")}}));
    // The second round carries on what a replica learned or wrote only after its turn as sender in
    // the first, such as an answer from b that still has to reach the others.
    for (int round = 0; round < 2; ++round)
      for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j)
          if (i != j) deliver(set[i], set[j]);
    // Only a and b are compared, since v keeps its own write made after the revoke.
    EXPECT_EQ(logical_state(a.v()), logical_state(b.v()));
    EXPECT_EQ(above_floor(op_log_rows(a.v()), b.v()), above_floor(op_log_rows(b.v()), a.v()));
    // The end is b's height on both sides: a has gained what b held beyond it, and neither has
    // taken the create that v wrote after the revoke.
    EXPECT_EQ(must(a.v().version_vector()).entries.at(v.v().device_id()), b_held);
    EXPECT_EQ(must(b.v().version_vector()).entries.at(v.v().device_id()), b_held);
    EXPECT_EQ(count(v.v(), "SELECT COUNT(*) FROM op_log WHERE op_type = 4 AND device_id = '" +
                             v.v().device_id().to_string() + "'"),
              0)
        << "the revoked device answers nothing";
  }
}

// The revoked device's delete reaches the revoker only after the revoke and is held for review
// there, while b took it before hearing of the revoke. The held delete does not count as held for
// the revoker's bound; once b's higher bound arrives it counts as the delete it is.
TEST(RevokeBound, ADeleteHeldBelowTheRaisedBoundBecomesTheDeleteItIs) {
  ReplicaSet set(3);
  Replica& a = set[0];
  Replica& b = set[1];
  Replica& v = set[2];
  for (std::size_t i = 1; i < 3; ++i) deliver(a, set[i]);
  for (std::size_t i = 0; i < 2; ++i) deliver(v, set[i]);
  const codec::Uuid id = codec::Uuid::new_v4();
  must_ok(v.v().create_entry_fields(id, {{"title", field_bytes("doomed")}}));
  // Sent before the delete is written, so a holds v up to the create, while b later receives both.
  // The bound that a writes therefore ends just below the delete.
  deliver(v, a);
  must_ok(v.v().delete_entry(id));
  deliver(v, b);
  must_ok(a.v().revoke_device(v.v().device_id()));
  // Read after the revoke, which is itself an operation of a, so that a change from here on could
  // only be an answer.
  const std::uint64_t a_seq = a.v().sequence_cursor();
  deliver(v, a);  // the delete, after the revoke: held
  EXPECT_EQ(count(a.v(), "SELECT COUNT(*) FROM pending_delete_reviews WHERE status = 'pending'"), 1);
  EXPECT_EQ(a.v().sequence_cursor(), a_seq) << "a held delete is no operation a holds: nothing to answer";

  // The revoked device takes no part: b already holds the delete, and its raised bound has to
  // reach a for the review there to be settled.
  for (int round = 0; round < 2; ++round)
    for (std::size_t i = 0; i < 2; ++i)
      for (std::size_t j = 0; j < 2; ++j)
        if (i != j) deliver(set[i], set[j]);
  const std::string deleted = "SELECT deleted FROM entries WHERE id = '" + id.to_string() + "'";
  EXPECT_EQ(count(a.v(), deleted), 1);
  EXPECT_EQ(count(b.v(), deleted), 1);
  // The review is gone altogether, not marked as decided, so that a looks like b, which never had
  // to hold the delete.
  EXPECT_EQ(count(a.v(), "SELECT COUNT(*) FROM pending_delete_reviews"), 0);
  EXPECT_EQ(logical_state(a.v()), logical_state(b.v()));
}

// Uses the vault's own revoke_device instead of a forged operation and checks each part of what it
// writes, then that a replica which hears of it all in one delivery ends the same way.
TEST_F(EngineTest, TheVaultsOwnRevokeBindsTheDeviceAtWhatItHeldOnEveryReplica) {
  const codec::Uuid id = new_entry(c(), "from c");
  deliver(c(), a());
  // The height of c that a holds when it revokes, expected again as the bound in the operation.
  const std::uint64_t held = seq_of(c());
  const std::size_t log_before = ops_of(a(), 0).size();
  must_ok(a().v().revoke_device(c().v().device_id()));

  const std::vector<Operation> written = ops_of(a(), 0);
  ASSERT_EQ(written.size(), log_before + 1);
  // The operations come in order of number, so the last one is the revoke just written.
  const Operation& op = written.back();
  EXPECT_EQ(op.op_type, OpType::DeviceRevoke);
  EXPECT_EQ(op.entry_id, c().v().device_id());
  EXPECT_EQ(op.field_key, "{\"admitted_seq\":" + std::to_string(held) + "}");
  // Nothing is sealed here: the target stands in the entry id and the bound in the field key, both
  // covered by the signature.
  EXPECT_TRUE(op.encrypted_delta.empty());
  must_ok(op.verify(a().v().signing_key().public_key()));
  const std::string revoked_sql =
      "SELECT revoked FROM devices WHERE device_id = '" + c().v().device_id().to_string() + "'";
  EXPECT_EQ(count(a().v(), revoked_sql), 1);
  // The device row remains, marked as revoked, but its key is no longer among those loaded.
  EXPECT_FALSE(must(a().v().load_device_keys()).contains(c().v().device_id()));

  // A revoked device stays as it is; the own and unknown ids are refused. None writes an operation.
  must_ok(a().v().revoke_device(c().v().device_id()));
  for (const auto& [target, text] : std::vector<std::pair<codec::Uuid, std::string>>{
           {a().v().device_id(), "cannot revoke own device"},
           {*codec::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e"),
            "device 0f8fad5b-d9cb-469f-a165-70867728950e not found"}}) {
    // Both targets fail for different reasons: the vault's own id, and an id that has no device
    // row.
    const Status s = a().v().revoke_device(target);
    ASSERT_FALSE(s.ok()) << text;
    EXPECT_EQ(s.error().text(), text);
  }
  EXPECT_EQ(ops_of(a(), 0).size(), log_before + 1);
  // The cursor has not moved either, so the refused and repeated calls have not used up a number,
  // which peers would see as a gap.
  EXPECT_EQ(seq_of(a()), written.back().seq);

  // b learns it all from a: c's operations up to the bound count, the revoke holds, later ones fail.
  const SyncOutcome synced = deliver(a(), b());
  // This one delivery brings c's operations and the revoke together. None may fail, because those
  // of c lie at or below the bound.
  EXPECT_TRUE(synced.failed.empty());
  EXPECT_EQ(count(b().v(), revoked_sql), 1);
  EXPECT_EQ(field(b(), id, "title"), "from c");
  must_ok(c().v().update_entry_fields(id, {{"title", field_bytes("after revoke")}}));
  // c has not heard of the revoke and goes on writing; its next operation, held + 1, is offered to
  // b directly.
  const SyncOutcome late = apply(b(), ops_of(c(), held));
  ASSERT_EQ(late.failed.size(), 1u);
  EXPECT_EQ(late.failed[0].second, "device " + c().v().device_id().to_string() + " is revoked");
  EXPECT_EQ(field(b(), id, "title"), "from c");
}

TEST_F(EngineTest, ReplayingEveryReceivedBatchGivesOnlyDuplicates) {
  std::vector<std::pair<std::vector<Operation>, crdt::VersionVector>> received;
  // Passes a batch on and, when the receiver is b, keeps the operations together with the vector
  // they came with, so that b can be given exactly the same calls again.
  auto relay = [&](Replica& src, Replica& dst) {
    auto ops = must(src.v().ops_since(must(dst.v().version_vector())));
    auto vv = must(src.v().version_vector());
    must(dst.v().apply_remote_ops_with_peer_vv(ops, vv, kRelay));
    if (&dst == &b()) received.emplace_back(std::move(ops), std::move(vv));
  };
  const codec::Uuid id = new_entry(a(), "x");
  relay(a(), b());
  relay(a(), c());
  must_ok(c().v().update_entry_fields(id, {{"title", field_bytes("y")}}));
  must_ok(a().v().delete_entry(id));
  // A registry operation among the entry operations, so that the replay covers more than creates,
  // updates and deletes.
  forge(a().v(), OpType::PolicyUpdate, codec::Uuid::new_v4(), std::nullopt,
        seal(set_.vault_key(), "{\"name\":\"p\",\"config\":{\"max\":3}}"));
  relay(c(), b());
  relay(a(), b());

  // Taken with the watermarks included: a replay must not move even those.
  const std::string before = full_dump(b().v());
  for (const auto& [ops, vv] : received) {
    const SyncOutcome again = must(b().v().apply_remote_ops_with_peer_vv(ops, vv, kRelay));
    // A duplicate is recognised by what b already holds, so the whole batch lands there, including
    // the create of an entry that has since been deleted.
    EXPECT_EQ(again.duplicates, ops.size());
    EXPECT_EQ(total(again), ops.size());
  }
  EXPECT_EQ(full_dump(b().v()), before);
}

TEST_F(EngineTest, ChangesOfAnEntryNotHeldYetAreReappliedByItsCreate) {
  const codec::Uuid id = new_entry(a(), "first");
  deliver(a(), c());
  must_ok(c().v().update_entry_fields(id, {{"username", field_bytes("carol")}}));
  // b hears of c's update before a's create: logged, nothing to change yet.
  std::vector<Operation> from_c = ops_of(c(), 0);
  // The whole log of c is offered from its first number; the update alone would wait behind a gap.
  // All of it is new to b, and the update is logged although its entry has no row yet.
  EXPECT_EQ(apply(b(), from_c).applied, from_c.size());
  EXPECT_EQ(field(b(), id, "title"), std::nullopt);
  deliver(a(), b());
  EXPECT_EQ(field(b(), id, "title"), "first");
  // a has not received c's update, so the username can only come from what b logged earlier and
  // applied again once the create gave it a row.
  EXPECT_EQ(field(b(), id, "username"), "carol");

  // A delete that arrives before the create leaves the entry created deleted.
  const codec::Uuid gone = new_entry(a(), "short-lived");
  deliver(a(), c());
  must_ok(c().v().delete_entry(gone));
  // The earlier operations of c are duplicates this time; only the delete is new, so the counts
  // are not checked.
  apply(b(), ops_of(c(), 0));
  deliver(a(), b());
  EXPECT_EQ(deleted(b(), gone), 1);
  EXPECT_EQ(logical_state(b().v()), logical_state(c().v()));
}

// Whether an entry is deleted follows the greater stamp, while its fields merge on their own. The
// clocks are set to 10, 20 and 30 after kT0, so the expected winner is known whatever the order of
// delivery.
TEST_F(EngineTest, TombstonesFollowTheGreatestStamp) {
  const codec::Uuid id = new_entry(a(), "t");
  deliver(a(), b());
  deliver(a(), c());
  // Concurrently: b updates (older), c deletes (newer).
  b().clock->set_wall_ms(kT0 + 10);
  must_ok(b().v().update_entry_fields(id, {{"title", field_bytes("older edit")}}));
  c().clock->set_wall_ms(kT0 + 20);
  must_ok(c().v().delete_entry(id));
  deliver(b(), c());  // the older update merges into the tombstone, which stays
  EXPECT_EQ(deleted(c(), id), 1);
  // The edit stamped 10 loses against the delete stamped 20 as far as the tombstone goes, yet its
  // title is newer than the one from the create and is taken.
  EXPECT_EQ(field(c(), id, "title"), "older edit");
  // A newer update brings it back.
  a().clock->set_wall_ms(kT0 + 30);
  deliver(c(), a());
  // a must know both the delete and the edit first, so that its recovery at 30 is written on top
  // of the tombstone.
  deliver(b(), a());
  must_ok(a().v().recover_entry(id));
  deliver(a(), c());
  deliver(a(), b());
  deliver(c(), b());
  for (Replica* r : {&a(), &b(), &c()}) EXPECT_EQ(deleted(*r, id), 0);
  EXPECT_EQ(logical_state(a().v()), logical_state(b().v()));
  EXPECT_EQ(logical_state(a().v()), logical_state(c().v()));
}

// An update of two fields writes one operation per field. When the second fails, the first must be
// undone together with its number; if that number stayed used, every later operation of a would
// wait at its peers behind a gap.
TEST_F(EngineTest, AWriteFailingAtItsSecondOpLeavesNoGapForPeers) {
  const codec::Uuid id = new_entry(a(), "t");
  // The trigger lets the operation for "a" into the log and aborts the one for "b", so the failure
  // comes when part of the write is already done.
  must_ok(a().v().db().execute_batch("CREATE TEMP TRIGGER fail_b BEFORE INSERT ON op_log WHEN NEW.field_key = 'b' "
                                     "BEGIN SELECT RAISE(ABORT, 'boom'); END"));
  EXPECT_FALSE(a().v().update_entry_fields(id, {{"a", field_bytes("1")}, {"b", field_bytes("2")}}).ok());
  must_ok(a().v().db().execute_batch("DROP TRIGGER fail_b"));
  must_ok(a().v().update_entry_fields(id, {{"a", field_bytes("3")}}));
  must_ok(a().v().update_entry_fields(id, {{"b", field_bytes("4")}}));
  const SyncOutcome out = deliver(a(), b());
  // No failure here means that the two later updates carried on directly from the last number b
  // knew.
  EXPECT_TRUE(out.failed.empty());
  EXPECT_EQ(field(b(), id, "a"), "3");
  EXPECT_EQ(field(b(), id, "b"), "4");
}

// Separates two kinds of bad content. A payload that opens but makes no sense is logged without
// effect and the signer goes on; one that does not open under the vault key is isolated.
TEST_F(EngineTest, ContentRefusalsAreRecordedSoTheSignerIsNotStalled) {
  const codec::Uuid policy = codec::Uuid::new_v4();
  // Malformed payloads from an authentic, in-order writer.
  forge(a().v(), OpType::PolicyUpdate, policy, std::nullopt, seal(set_.vault_key(), "{\"name\":\"no config\"}"));
  forge(a().v(), OpType::AgentRegister, std::nullopt, std::nullopt, seal(set_.vault_key(), "{}"));
  // The field key is cut-off JSON. The operation does name a real device, so the count of revoked
  // devices below shows that it was not taken as a revoke without a bound.
  forge(a().v(), OpType::DeviceRevoke, c().v().device_id(), "{", {});
  const codec::Uuid id = new_entry(a(), "after");
  const SyncOutcome out = deliver(a(), b());
  // Superseded operations still take their place in the sequence. Without that, the create that
  // follows them would be stuck behind the first of the three.
  EXPECT_EQ(out.superseded, 3u);
  EXPECT_TRUE(out.failed.empty());
  EXPECT_EQ(field(b(), id, "title"), "after");
  EXPECT_EQ(count(b().v(), "SELECT COUNT(*) FROM policies"), 0);
  EXPECT_EQ(count(b().v(), "SELECT COUNT(*) FROM devices WHERE revoked = 1"), 0);

  // A delta under a key this device does not hold is isolated, not a batch error.
  const std::uint64_t n = seq_of(a());
  platform::Key32 other = crypto::keys::generate_random_key();
  // Written through the normal path, so number and signature are genuine and only the sealing key
  // is wrong.
  must(write_under_ops(a().v(), [&](OpContext& ctx) {
    return ctx.emit(OpType::Create, codec::Uuid::new_v4(), std::nullopt, seal(other, "not an entry"));
  }));
  const SyncOutcome isolated = apply(b(), ops_of(a(), n));
  ASSERT_EQ(isolated.failed.size(), 1u);
  // rfind with position 0 tests for a prefix; the rest of the reason is left open.
  EXPECT_EQ(isolated.failed[0].second.rfind("isolated: ", 0), 0u);
}

// Each operation stands on its own: an error inside one stops the batch, but what was applied
// before it stays, and the failing one leaves neither a log row nor an open transaction.
TEST_F(EngineTest, AHandlerErrorEndsTheBatchAndKeepsWhatCameBefore) {
  const codec::Uuid target = new_entry(a(), "t");
  deliver(a(), b());
  const std::uint64_t n = seq_of(a());
  const codec::Uuid before = new_entry(a(), "before");
  must_ok(a().v().update_entry_fields(target, {{"title", field_bytes("u")}}));
  const codec::Uuid after = new_entry(a(), "after");
  // b's stored row no longer opens under the vault key.
  must_ok(b().v().db().execute_batch("UPDATE entries SET encrypted_blob = zeroblob(60) WHERE id = '" +
                                     target.to_string() + "'"));
  // In order: n+1 creates "before", n+2 updates the entry whose row on b was spoiled, n+3 creates
  // "after".
  const auto ops = ops_of(a(), n);
  crdt::VersionVector declared = must(a().v().version_vector());
  auto failed = b().v().apply_remote_ops_with_peer_vv(ops, declared, kRelay);
  ASSERT_FALSE(failed.ok());
  // The failure to open b's own row is an error of the call, unlike a remote payload that does not
  // open, which is reported for that operation alone.
  EXPECT_EQ(failed.error().kind(), ErrorKind::InvalidPassword);
  EXPECT_EQ(field(b(), before, "title"), "before");
  EXPECT_EQ(field(b(), after, "title"), std::nullopt);
  // Just n+1 is in the log. As n+2 was not recorded, it is not taken for a duplicate when it is
  // offered again.
  EXPECT_EQ(count(b().v(), "SELECT COUNT(*) FROM op_log WHERE device_id = '" + a().v().device_id().to_string() +
                               "' AND seq > " + std::to_string(n)),
            1);
  EXPECT_FALSE(b().v().db().in_transaction());
}

// Two writers touch the same agent and policy at stamps 100 and 200. One replica hears the newer
// first and another hears it last, and all must end with the same rows.
TEST_F(EngineTest, RegistryOperationsMergeByStampNotArrival) {
  const codec::Uuid agent = codec::Uuid::new_v4();
  const codec::Uuid policy = codec::Uuid::new_v4();
  const auto key = set_.vault_key();
  b().clock->set_wall_ms(kT0 + 100);
  forge(b().v(), OpType::AgentRegister, agent, std::nullopt, seal(key, "{\"name\":\"old\"}"));
  forge(b().v(), OpType::PolicyUpdate, policy, std::nullopt, seal(key, "{\"name\":\"first\",\"config\":{\"max_session_secs\":1}}"));
  c().clock->set_wall_ms(kT0 + 200);
  forge(c().v(), OpType::AgentRegister, agent, std::nullopt, seal(key, "{\"name\":\"new\",\"agent_type\":\"cli\"}"));
  forge(c().v(), OpType::AgentRevoke, agent, std::nullopt, {});
  forge(c().v(), OpType::PolicyUpdate, policy, std::nullopt, seal(key, "{\"name\":\"second\",\"config\":{\"max_session_secs\":2}}"));
  // a hears the newer writer first.
  deliver(c(), a());
  // The older registration and policy reach a second and must not replace the newer ones.
  deliver(b(), a());
  deliver(b(), c());
  deliver(c(), b());
  agent::policy::PolicyConfig newest;
  // The rows hold the configuration as written by the serializer, with its other members at their
  // defaults, so the expected text is produced the same way and not copied from the payload.
  newest.max_session_secs = 2;
  const std::string newest_config = must(agent::policy::policy_config_to_json(newest));
  for (Replica* r : {&a(), &b(), &c()}) {
    const auto state = logical_state(r->v());
    // The newer registration wins with its name, type and stamp, and the older one arriving on top
    // does not undo the revoke.
    EXPECT_NE(std::find(state.begin(), state.end(),
                        "agent " + agent.to_string() + " new cli  " + c().v().device_id().to_string() + " " +
                            std::to_string(kT0 + 200) + " revoked"),
              state.end());
    // The policy is a mixture: the name comes from the update stamped 100, the configuration from
    // the one stamped 200, and the row shows both stamps.
    EXPECT_NE(std::find(state.begin(), state.end(),
                        "policy " + policy.to_string() + " first " + newest_config + " " + std::to_string(kT0 + 100) + " " +
                            std::to_string(kT0 + 200)),
              state.end());
  }

  // A DeviceAuth that arrives after the revoke of its device inserts the device revoked.
  const codec::Uuid late = codec::Uuid::new_v4();
  forge(b().v(), OpType::DeviceRevoke, late, std::nullopt, {});
  deliver(b(), c());
  const auto pair = crypto::keys::SigningKeyPair::generate();
  // a has not heard of the revoke and authorizes the device as usual. The operation thus reaches b
  // and c after the revoke of an id they had no row for.
  must_ok(a().v().authorize_device(late, crypto::keys::generate_x25519_identity_keypair().second, pair.public_key()));
  deliver(a(), c());
  deliver(a(), b());
  // Only b and c are checked, because the revoke has not been delivered to a.
  for (Replica* r : {&b(), &c()})
    EXPECT_EQ(count(r->v(), "SELECT revoked FROM devices WHERE device_id = '" + late.to_string() + "'"), 1);
}

TEST_F(EngineTest, ApproveOnOneDeviceRejectOnAnotherAgreeEverywhere) {
  const codec::Uuid id = new_entry(a(), "reviewed");
  for (Replica* r : {&b(), &c()}) deliver(a(), *r);
  deliver(c(), a());
  deliver(c(), b());
  const std::uint64_t bound = seq_of(c());
  forge(a().v(), OpType::DeviceRevoke, c().v().device_id(), "{\"admitted_seq\":" + std::to_string(bound) + "}", {});
  deliver(a(), b());
  // Beyond the bound by one, so a and b each hold it for review before either decides.
  const Operation del = must(Operation::new_signed(c().v().device_id(), bound + 1, crdt::HLC{kT0 + 5, 0, c().v().device_id()},
                                                   OpType::Delete, id, std::nullopt, {}, c().v().signing_key()));
  for (Replica* r : {&a(), &b()}) EXPECT_EQ(apply(*r, {del}).applied, 1u);

  // Writes a decision as its own operation. The clock is set to the same time as the payload
  // names, so the stamp of the operation and the decision time inside it agree.
  auto decide = [&](Replica& r, sync::DeleteReviewDecision d, std::uint64_t at) {
    r.clock->set_wall_ms(at);
    sync::DeleteReviewDecisionPayload p{del.tracking_id, id, d, at, r.v().device_id()};
    forge(r.v(), OpType::DeleteReview, id, p.to_json(), {});
  };
  decide(a(), sync::DeleteReviewDecision::Approve, kT0 + 1000);
  decide(b(), sync::DeleteReviewDecision::Reject, kT0 + 2000);
  deliver(a(), b());
  deliver(b(), a());
  deliver(a(), c());
  deliver(b(), c());
  const std::string status_sql =
      "SELECT status, decided_at, decided_by_device FROM pending_delete_reviews WHERE source_tracking_id = '" +
      del.tracking_id.to_string() + "'";
  // The rejection at 2000 beats the approval at 1000 on all three, though a hears it after its own
  // decision and b made it before hearing of the approval.
  const auto expected = std::vector<std::vector<std::string>>{
      {"rejected", std::to_string(kT0 + 2000), b().v().device_id().to_string()}};
  for (Replica* r : {&a(), &b(), &c()}) {
    EXPECT_EQ(rows(r->v().db(), status_sql), expected);
    EXPECT_EQ(deleted(*r, id), 1);  // the approval's tombstone stays after the later rejection
  }
  EXPECT_EQ(logical_state(a().v()), logical_state(c().v()));
}

// a approves a held delete through its own resolve; b applies the two operations a wrote. Both
// rows must end alike: the approver's tombstone carries the removal's stamp, so an update stamped
// before it cannot bring the entry back on a alone, and the removal settles the entry's other
// held delete on a as it does on b.
TEST(LocalApproval, LeavesTheRowAndTheReviewsAsThePeersThatApplyItsOperations) {
  const struct {
    const char* name;
    bool second_held;     // c held two deletes of the entry
    bool update_between;  // b updates the entry between its clock and the removal
  } cases[] = {
      {"the entry's one held delete", false, false},
      {"beside a second held delete of the entry", true, false},
      {"then an update stamped before the removal", false, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ReplicaSet set(3);
    Replica& a = set[0];
    Replica& b = set[1];
    Replica& c = set[2];
    for (std::size_t i = 1; i < 3; ++i) deliver(a, set[i]);
    const codec::Uuid id = codec::Uuid::new_v4();
    must_ok(a.v().create_entry_fields(id, {{"title", field_bytes("held")}}));
    for (Replica* r : {&b, &c}) deliver(a, *r);
    deliver(c, a);
    deliver(c, b);
    // The deletes are numbered from here: bound + 1, and bound + 2 when the case has a second one.
    const std::uint64_t bound = c.v().sequence_cursor();
    forge(a.v(), OpType::DeviceRevoke, c.v().device_id(), "{\"admitted_seq\":" + std::to_string(bound) + "}", {});
    deliver(a, b);
    std::vector<Operation> held;
    // Both deletes bear the same stamp, so their numbers and tracking ids are what tells them
    // apart.
    for (std::uint64_t n = 1; n <= (k.second_held ? 2u : 1u); ++n)
      held.push_back(must(Operation::new_signed(c.v().device_id(), bound + n, crdt::HLC{kT0 + 5, 0, c.v().device_id()},
                                                OpType::Delete, id, std::nullopt, {}, c.v().signing_key())));
    for (Replica* r : {&a, &b}) {
      crdt::VersionVector declared = must(r->v().version_vector());
      // Raises the declared number of c to the last held delete, for example bound + 2, so that
      // the vector does not under-report the batch.
      declared.entries[c.v().device_id()] = bound + held.size();
      EXPECT_EQ(must(r->v().apply_remote_ops_with_peer_vv(held, declared, kRelay)).applied, held.size());
    }
    if (k.update_between) {
      // The edit at 500 lies between the held delete's stamp of 5 and the approval at 1000. It is
      // not sent to a yet, so a decides without knowing of it.
      b.clock->set_wall_ms(kT0 + 500);
      must_ok(b.v().update_entry_fields(id, {{"notes", field_bytes("kept")}}));
    }

    a.clock->set_wall_ms(kT0 + 1000);
    const auto pending = must(a.v().list_pending_delete_reviews());
    // The list may hold two reviews of one entry; the source tracking id picks the one for the
    // first delete.
    const auto review = std::find_if(pending.begin(), pending.end(), [&](const PendingDeleteReview& p) {
      return p.source_tracking_id == held[0].tracking_id;
    });
    ASSERT_NE(review, pending.end());
    must_ok(a.v().resolve_pending_delete_review(review->review_id, true));
    deliver(a, b);
    // Only now does a see the edit stamped 500. If its tombstone bore the held delete's stamp of
    // 5, the edit would bring the entry back here, while on b it stays deleted.
    deliver(b, a);

    // The review id is not selected, so the rows are compared by everything that comes from the
    // operations, in an order that does not depend on the replica.
    const std::string reviews_sql =
        "SELECT source_tracking_id, entry_id, source_device_id, source_seq, requested_at, status, decided_at, "
        "decided_by_device, decision_tracking_id FROM pending_delete_reviews ORDER BY source_tracking_id";
    EXPECT_EQ(rows(a.v().db(), reviews_sql), rows(b.v().db(), reviews_sql));
    EXPECT_EQ(count(a.v(), "SELECT COUNT(*) FROM pending_delete_reviews WHERE status = 'pending'"), 0);
    for (Replica* r : {&a, &b})
      EXPECT_EQ(count(r->v(), "SELECT deleted FROM entries WHERE id = '" + id.to_string() + "'"), 1);
    EXPECT_EQ(logical_state(a.v()), logical_state(b.v()));
  }
}

// Errors of the whole batch come first, then what the watermark may learn from a peer's vector,
// then when a checkpoint is made. The batches hold ten operations because that is the smallest
// number that makes one.
TEST_F(EngineTest, PeerVectorAndWatermarksGuardTheBatch) {
  const std::uint64_t n = seq_of(a());
  for (int i = 0; i < 10; ++i) new_entry(a(), "w" + std::to_string(i));
  const auto ops = ops_of(a(), n);
  const std::string a_id = a().v().device_id().to_string();

  // The channel label of a says that the vector is a's own claim; that matters for the later
  // steps, where kRelay offers the same claim.
  auto refused = b().v().apply_remote_ops_with_peer_vv(ops, crdt::VersionVector{}, a().channel());
  EXPECT_EQ(refused.error(), VaultError::serialization("missing peer version vector for non-empty op batch"));
  crdt::VersionVector short_vv = must(a().v().version_vector());
  // One number short of the last operation, n+9 against n+10. That refuses the whole batch,
  // including the nine operations the vector does cover, as the empty entries table shows.
  short_vv.entries[a().v().device_id()] = n + 9;
  refused = b().v().apply_remote_ops_with_peer_vv(ops, short_vv, a().channel());
  EXPECT_EQ(refused.error(), VaultError::serialization("peer version vector under-reports device " + a_id +
                                                       ": declared " + std::to_string(n + 9) + ", op seq " +
                                                       std::to_string(n + 10)));
  EXPECT_EQ(count(b().v(), "SELECT COUNT(*) FROM entries"), 0);

  // The peer declares far more than it hands over: the watermark rises to what verified only.
  crdt::VersionVector boasting = must(a().v().version_vector());
  boasting.entries[a().v().device_id()] = 1'000;
  // Counted beforehand, so the check holds however many checkpoints exist already.
  const std::int64_t checkpoints = count(b().v(), "SELECT COUNT(*) FROM checkpoints");
  const SyncOutcome out = must(b().v().apply_remote_ops_with_peer_vv(ops, boasting, a().channel()));
  EXPECT_EQ(out.applied, 10u);
  EXPECT_EQ(count(b().v(), "SELECT COUNT(*) FROM checkpoints"), checkpoints + 1);  // 10 applied
  // It stands at n+10, the last operation that verified, and not at the 1'000 claimed. Had the
  // claim been believed, honest later vectors would look like a step back.
  EXPECT_EQ(count(b().v(), "SELECT MAX(max_seq) FROM transport_watermarks WHERE device_id = '" + a_id + "'"),
            static_cast<std::int64_t>(n + 10));

  // Later, that peer claims less of itself: its folder was put back from an older copy, and it is
  // answered so that it can take its own history back. The watermark stays where it was.
  crdt::VersionVector rolled = must(a().v().version_vector());
  rolled.entries[a().v().device_id()] = n + 3;
  // An empty batch with a lower claim from the device itself is accepted; must() would fail on a
  // refusal.
  must(b().v().apply_remote_ops_with_peer_vv({}, rolled, a().channel()));
  EXPECT_EQ(count(b().v(), "SELECT MAX(max_seq) FROM transport_watermarks WHERE device_id = '" + a_id + "'"),
            static_cast<std::int64_t>(n + 10));
  // Another channel handing over nothing of a's is no evidence; a label that is no device id neither.
  must(b().v().apply_remote_ops_with_peer_vv({}, rolled, kRelay));
  must(b().v().apply_remote_ops_with_peer_vv({}, rolled, "p2p:not-a-device"));

  // Every batch of ten or more applied makes one, however fresh the last: its state hash reads
  // only the rows written since.
  const std::uint64_t m = seq_of(a());
  for (int i = 0; i < 10; ++i) new_entry(a(), "x" + std::to_string(i));
  // Only one second passes between the two batches, so the second checkpoint cannot be owed to the
  // age of the first.
  b().clock->advance(std::chrono::seconds(1));
  const SyncOutcome later = must(b().v().apply_remote_ops_with_peer_vv(ops_of(a(), m), must(a().v().version_vector()),
                                                                       a().channel()));
  EXPECT_EQ(later.applied, 10u);
  EXPECT_EQ(count(b().v(), "SELECT COUNT(*) FROM checkpoints"), checkpoints + 2);
}

TEST_F(EngineTest, OpsSinceAndTheFloorDescribeTheLog) {
  const crdt::VersionVector full = must(a().v().version_vector());
  EXPECT_TRUE(must(a().v().ops_since(full)).empty());
  crdt::VersionVector behind = full;
  // Two less than a holds of itself, so exactly its last two operations are missing, lower number
  // first.
  behind.entries[a().v().device_id()] -= 2;
  const auto missing = must(a().v().ops_since(behind));
  ASSERT_EQ(missing.size(), 2u);
  EXPECT_EQ(missing[0].seq + 1, missing[1].seq);
  EXPECT_EQ(missing[1].seq, full.entries.at(a().v().device_id()));

  crdt::VersionVector floor;
  const codec::Uuid elsewhere = codec::Uuid::new_v4();
  floor.entries[elsewhere] = 40;
  // Below what a really holds, while the other device appears in no log at all; the two entries
  // show both sides of the maximum.
  floor.entries[a().v().device_id()] = 1;
  must_ok(a().v().set_sync_vv_floor(floor));
  crdt::VersionVector raised = full;
  raised.entries[elsewhere] = 40;
  // Each device gets the greater of log and floor: the unknown one rises to 40, and a keeps its
  // own higher number instead of falling to 1.
  EXPECT_EQ(must(a().v().version_vector()), raised);
  EXPECT_TRUE(must(a().v().ops_since(raised)).empty());  // the floor brings no operations
  must_ok(a().v().db().execute_batch("UPDATE vault_meta SET value = x'' WHERE key = 'sync_vv_floor'"));
  // Once the stored floor is emptied, the vector is again what the log alone gives.
  EXPECT_EQ(must(a().v().version_vector()), full);
}

// A batch large enough to have its signatures checked ahead on other threads is decided exactly
// as its operations offered one at a time: the ones already held, a forged one, and those that
// then wait behind it.
TEST_F(EngineTest, ALargeBatchIsDecidedAsItsOperationsOneAtATime) {
  const std::uint64_t n = seq_of(a());
  for (int i = 0; i < 150; ++i) new_entry(a(), "e" + std::to_string(i));
  std::vector<Operation> ops = ops_of(a(), n);
  ASSERT_EQ(ops.size(), 150u);
  // Ten operations are given to both replicas beforehand, so the large batch begins with
  // duplicates.
  const std::vector<Operation> held(ops.begin(), ops.begin() + 10);
  for (Replica* r : {&b(), &c()}) EXPECT_EQ(apply(*r, held).applied, 10u);
  // Index 100 is number n+101. The intact copy is kept to fill the gap at the end.
  const Operation genuine = ops[100];
  ops[100].signature[5] ^= 1;

  const SyncOutcome batch = apply(b(), ops);
  // The same operations go to c in 150 calls, and the counts and failures are added up in order
  // for comparison with the one call to b.
  SyncOutcome single;
  for (const Operation& op : ops) {
    const SyncOutcome one = apply(c(), {op});
    single.applied += one.applied;
    single.duplicates += one.duplicates;
    single.failed.insert(single.failed.end(), one.failed.begin(), one.failed.end());
  }
  // Of 150, the first 10 are held already, indexes 10 to 99 give 90 applied, and the remaining 50
  // fail: the forged one by its signature, the 49 behind it by the gap it leaves.
  EXPECT_EQ(batch.applied, 90u);
  EXPECT_EQ(batch.duplicates, 10u);
  ASSERT_EQ(batch.failed.size(), 50u);
  EXPECT_EQ(batch.failed[0], std::make_pair(genuine.tracking_id, std::string("invalid signature")));
  EXPECT_EQ(batch.applied, single.applied);
  EXPECT_EQ(batch.duplicates, single.duplicates);
  EXPECT_EQ(batch.failed, single.failed);
  // Restricts the comparison to a's operations of this test, since b and c also hold rows of their
  // own.
  const std::string mine = "device_id = '" + a().v().device_id().to_string() + "' AND seq > " + std::to_string(n);
  const auto same = [&](const std::string& sql) { EXPECT_EQ(rows(b().v().db(), sql), rows(c().v().db(), sql)) << sql; };
  // The log, the entries with their stamps, and the isolated operations with their reasons must
  // match. It runs twice: with the gap open and after it is closed.
  const auto compare = [&] {
    same("SELECT seq, tracking_id, signature FROM op_log WHERE " + mine + " ORDER BY seq");
    same("SELECT id, hlc_wall, hlc_logical, hlc_device, deleted FROM entries WHERE id IN (SELECT entry_id FROM op_log "
         "WHERE " + mine + ") ORDER BY id");
    same("SELECT tracking_id, reason FROM isolated_ops WHERE " + mine + " ORDER BY 1");
  };
  compare();

  // The genuine operation brings the rest in, in one batch as one at a time.
  ops[100] = genuine;
  // Starts with the genuine operation, so each one after it finds its predecessor applied,
  // including those set aside before.
  const std::vector<Operation> rest(ops.begin() + 100, ops.end());
  EXPECT_EQ(apply(b(), rest).applied, 50u);
  for (const Operation& op : rest) EXPECT_EQ(apply(c(), {op}).applied, 1u);
  compare();
}

TEST(DeviceAuthPayloadReader, TakesTheWritersFormAndMore) {
  const std::string id = "6f1c2a4e-8b3d-4c5e-9f10-112233445566";
  // The JSON array [0,1,...,31], 32 numbers, used for both keys.
  const std::string k32 = "[" + [] {
    std::string s;
    for (int i = 0; i < 32; ++i) s += (i ? "," : "") + std::to_string(i);
    return s;
  }() + "]";
  // No error means that the text is read; "*" means refused with any text.
  struct Case {
    std::string text;
    std::optional<std::string> error;
  };
  // Accepted are unknown members, any order, a null last_seen, an upper-case id in braces,
  // trailing white space, the array form and a key given as a string. Refused are a repeated
  // member, a missing one, text after the object and an array that is too short.
  const std::vector<Case> cases = {
      {"{\"device_id\":\"" + id + "\",\"exchange_key\":" + k32 + ",\"signing_key\":" + k32 + ",\"last_seen\":5}", {}},
      {"{\"last_seen\":null,\"signing_key\":" + k32 + ",\"x\":{\"y\":[1]},\"exchange_key\":" + k32 +
           ",\"device_id\":\"{6F1C2A4E-8B3D-4C5E-9F10-112233445566}\"} \n",
       {}},
      {"[\"" + id + "\"," + k32 + "," + k32 + "]", {}},
      {"{\"device_id\":\"" + id + "\",\"exchange_key\":\"abc\",\"signing_key\":" + k32 + "}", {}},
      {"{\"device_id\":\"" + id + "\",\"device_id\":\"" + id + "\",\"exchange_key\":" + k32 + ",\"signing_key\":" + k32 +
           "}",
       "duplicate field `device_id`"},
      {"{\"device_id\":\"" + id + "\",\"signing_key\":" + k32 + "}", "missing field `exchange_key`"},
      {"{\"device_id\":\"" + id + "\",\"exchange_key\":" + k32 + ",\"signing_key\":" + k32 + "} x", "*"},
      {"[\"" + id + "\"," + k32 + "]", "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = sync::DeviceAuthPayload::from_json(c.text);
    if (!c.error) {
      ASSERT_TRUE(p.ok()) << p.error().message();
      // The braced upper-case id must come out equal to the plain one, so ids are compared as
      // parsed values.
      EXPECT_EQ(p->device_id, *codec::Uuid::parse(id));
      EXPECT_EQ(p->signing_key.size(), 32u);
    } else {
      ASSERT_FALSE(p.ok());
      if (*c.error != "*") {
        EXPECT_EQ(p.error().text(), *c.error);
      }
    }
  }
}

TEST(DeleteReviewPayloadReader, TakesTheWritersTextReorderedKeysAndTheArrayForm) {
  const sync::DeleteReviewDecisionPayload p{*codec::Uuid::parse("11111111-2222-4333-8444-555555555555"),
                                            *codec::Uuid::parse("66666666-7777-4888-9999-aaaaaaaaaaaa"),
                                            sync::DeleteReviewDecision::Approve, 1700000000123ULL,
                                            *codec::Uuid::parse("bbbbbbbb-cccc-4ddd-8eee-ffffffffffff")};
  const std::string written = p.to_json();
  // The exact text matters because it travels as the signed field key of the operation: the member
  // order and the lack of spaces are fixed here.
  EXPECT_EQ(written,
            "{\"source_tracking_id\":\"11111111-2222-4333-8444-555555555555\",\"entry_id\":\"66666666-7777-4888-9999-"
            "aaaaaaaaaaaa\",\"decision\":\"approve\",\"decided_at_ms\":1700000000123,\"decided_by_device\":\"bbbbbbbb-"
            "cccc-4ddd-8eee-ffffffffffff\"}");
  struct Case {
    std::string text;
    std::optional<std::string> error;
  };
  const std::string ids = "\"source_tracking_id\":\"11111111-2222-4333-8444-555555555555\",\"entry_id\":\"66666666-"
                          "7777-4888-9999-aaaaaaaaaaaa\"";
  const std::string by = "\"decided_by_device\":\"bbbbbbbb-cccc-4ddd-8eee-ffffffffffff\"";
  // A decision may also be written as an object with a null value, but its spelling is strict:
  // "Approve" is refused. A time of -1 is refused as well, since the time is unsigned.
  const std::vector<Case> cases = {
      {written, {}},
      {"{" + by + ",\"decided_at_ms\":1700000000123,\"extra\":[1,{}]," + ids + ",\"decision\":\"approve\"}", {}},
      {"[\"11111111-2222-4333-8444-555555555555\",\"66666666-7777-4888-9999-aaaaaaaaaaaa\",\"approve\","
       "1700000000123,\"bbbbbbbb-cccc-4ddd-8eee-ffffffffffff\"]",
       {}},
      {"{" + ids + ",\"decision\":{\"approve\":null},\"decided_at_ms\":1700000000123," + by + "}", {}},
      {"{" + ids + ",\"decision\":\"Approve\",\"decided_at_ms\":1700000000123," + by + "}", "*"},
      {"{" + ids + ",\"decision\":\"approve\",\"decided_at_ms\":1700000000123}", "missing field `decided_by_device`"},
      {"{" + ids + ",\"decision\":\"approve\",\"decision\":\"reject\",\"decided_at_ms\":1," + by + "}",
       "duplicate field `decision`"},
      {"{" + ids + ",\"decision\":\"approve\",\"decided_at_ms\":-1," + by + "}", "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = sync::DeleteReviewDecisionPayload::from_json(c.text);
    if (!c.error) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      // Every accepted form must give the same value as the writer's text, in all members.
      EXPECT_EQ(*r, p);
    } else {
      ASSERT_FALSE(r.ok());
      if (*c.error != "*") {
        EXPECT_EQ(r.error().text(), *c.error);
      }
    }
  }
}

// More lenient than the two readers above: a repeated member is not an error and the last one
// counts, and a name that is missing or no string becomes "default". Only the configuration is
// required.
TEST(PolicyUpdatePayloadReader, TakesAnyJsonAndNeedsAConfig) {
  struct Case {
    std::string text;
    std::string name;                      // when read
    std::uint64_t max_session_secs = 0;    // when read
    std::optional<std::string> error;      // exact text, or a prefix ending in ": "
  };
  // An empty configuration is enough and gives 3600 seconds. Valid JSON that is no object, such as
  // an array or the string "config", counts as lacking the configuration, while text that does not
  // parse gets the shorter prefix.
  const std::vector<Case> cases = {
      {R"({"name":"ops","config":{"max_session_secs":5}})", "ops", 5, {}},
      {R"({"config":{"max_session_secs":5},"extra":[1,{}],"name":"ops"})", "ops", 5, {}},
      {R"({"config":{}})", "default", 3600, {}},
      {R"({"name":7,"config":{}})", "default", 3600, {}},
      {R"({"name":"a","name":"b","config":{"max_session_secs":1},"config":{"max_session_secs":2}})", "b", 2, {}},
      {R"({"name":"no config"})", "", 0, "policy update payload missing `config`"},
      {R"([{"config":{}}])", "", 0, "policy update payload missing `config`"},
      {R"("config")", "", 0, "policy update payload missing `config`"},
      {R"({"config":5})", "", 0,
       "policy update payload config: " + agent::policy::policy_config_from_json("5").error().message},
      {R"({"config":{"max_session_secs":"long"}})", "", 0, "policy update payload config: "},
      {R"({"config":{}} x)", "", 0, "policy update payload: "},
      {"{", "", 0, "policy update payload: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = sync::PolicyUpdatePayload::from_json(c.text);
    if (!c.error) {
      ASSERT_TRUE(p.ok()) << p.error().message();
      EXPECT_EQ(p->name, c.name);
      EXPECT_EQ(p->config.max_session_secs, c.max_session_secs);
      continue;
    }
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().kind(), ErrorKind::Serialization);
    // Where the rest of the message comes from the JSON or policy parser, only the prefix is
    // fixed, and some detail must follow it.
    if (c.error->ends_with(": ")) {
      EXPECT_TRUE(p.error().text().starts_with(*c.error)) << p.error().text();
      EXPECT_GT(p.error().text().size(), c.error->size());
    } else {
      EXPECT_EQ(p.error().text(), *c.error);
    }
  }
}

}  // namespace
}  // namespace vault_core::sync_test
