// Other devices' checkpoints arriving at a real vault: the ingest rules, the audit-summary walk,
// the schedule, chain slices, the cursor map and the comparison with this device's newest.
#include <gtest/gtest.h>

#include "core/sync/checkpoint.hpp"
#include "core/sync/replica_fixture.hpp"

namespace vault_core::sync_test {
namespace {

using sync::Checkpoint;
using sync::CheckpointSyncDecision;
using Bytes = std::vector<std::uint8_t>;

// Takes the checkpoint by value, so the caller's copy keeps its old signature. A test that edits a
// field signs the result again here; the refusal it then sees comes from an ingest rule and not
// from the signature check.
Checkpoint resign(Checkpoint cp, const crypto::keys::SigningKeyPair& key) {
  const auto sig = key.sign(sync::signing_input(cp));
  cp.signature.assign(sig.begin(), sig.end());
  return cp;
}

// Two replicas of one vault: a makes checkpoints and b receives them. Both databases are real, so
// a test can also plant or remove rows on b with SQL to set up a chain that ingest itself would
// not have stored.
class CheckpointIngest : public ::testing::Test {
 protected:
  Vault& a() { return set_[0].v(); }
  Vault& b() { return set_[1].v(); }
  ManualClock& a_clock() { return *set_[0].clock; }
  // a's next checkpoint, a second after the last.
  Checkpoint next_of_a() {
    // Moving the clock first keeps the timestamps a full second apart, so these tests do not lean
    // on the bump that separates two checkpoints of the same millisecond.
    a_clock().advance(std::chrono::seconds(1));
    return must(a().create_checkpoint());
  }
  // Counts the rows with SQL and not through the loader, so a row that the loader would refuse is
  // still counted. The device filter leaves out b's own checkpoints.
  std::int64_t stored_of_a_on_b() {
    return count(b(), "SELECT COUNT(*) FROM checkpoints WHERE device_id = '" + a().device_id().to_string() + "'");
  }
  // Encodes first, so the decoder runs too. True means stored, false means passed over without
  // fault (a duplicate, or a device that is not accepted), and an error means that a rule was
  // broken.
  Result<bool> ingest(const Checkpoint& cp) { return b().ingest_remote_checkpoint_bytes(sync::encode_checkpoint(cp)); }

  ReplicaSet set_{2};
};

TEST_F(CheckpointIngest, AChainIsTakenInOrderAndRefusedOutOfIt) {
  // Each declarator is initialised completely before the next one, so the three are made in this
  // order and each links to the one before it.
  const Checkpoint c1 = next_of_a(), c2 = next_of_a(), c3 = next_of_a();
  const struct {
    const char* name;
    std::vector<const Checkpoint*> order;
    std::string last_error;  // empty: every one stored
  } cases[] = {
      {"1, 2, 3", {&c1, &c2, &c3}, ""},
      {"1 then 3", {&c1, &c3}, "invalid header: checkpoint prev_hash does not match latest known checkpoint"},
      {"3 then 2", {&c3, &c2},
       "rollback detected: expected seq >= " + std::to_string(c3.timestamp) + ", got " + std::to_string(c2.timestamp)},
  };
  // The first checkpoint b takes from a may stand anywhere in a's chain: "3 then 2" begins with
  // c3, whose prev_hash names a checkpoint b does not hold. After that, an older timestamp is a
  // rollback and a newer one must link to the newest stored.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with nothing of a's chain on b.
    must_ok(b().db().execute_batch("DELETE FROM checkpoints WHERE device_id = '" + a().device_id().to_string() + "'"));
    for (std::size_t i = 0; i < c.order.size(); ++i) {
      const auto r = ingest(*c.order[i]);
      // Every checkpoint before the last must be stored; the last one is refused when the case
      // names an error. In "1 then 3", c1 is stored at i = 0 and c3 is refused at i = 1.
      if (i + 1 < c.order.size() || c.last_error.empty()) {
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_TRUE(*r);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.last_error);
      }
    }
    // A refusal must leave no row behind: "1 then 3" offers two and ends with one.
    EXPECT_EQ(stored_of_a_on_b(), static_cast<std::int64_t>(c.last_error.empty() ? c.order.size() : c.order.size() - 1));
  }
  // The same again is a duplicate; other content at that time is a conflict.
  EXPECT_FALSE(must(ingest(c3)));
  Checkpoint other = c3;
  // The timestamp stays that of c3 while the vector gains a device. Without the new signature the
  // conflict rule would not be what is tested.
  other.version_vector.entries[codec::Uuid::new_v4()] = 1;
  EXPECT_EQ(ingest(resign(other, a().signing_key())).error().message(),
            "invalid header: conflicting checkpoint payload at identical timestamp");
}

TEST_F(CheckpointIngest, OwnTimestampsRiseWithinOneMillisecondAndAcrossAClockStepBack) {
  const Checkpoint first = must(a().create_checkpoint());
  const Checkpoint same_ms = must(a().create_checkpoint());
  EXPECT_GT(same_ms.timestamp, first.timestamp);
  // One hour back. The next timestamp must come from the last checkpoint and not from the clock,
  // or the chain would run backwards and b would refuse it as a rollback.
  a_clock().set_wall_ms(a_clock().wall_ms() - 3'600'000);
  const Checkpoint after_step_back = must(a().create_checkpoint());
  EXPECT_GT(after_step_back.timestamp, same_ms.timestamp);
  // Offered in the order they were made, because each has to link to the one b stored just before.
  for (const Checkpoint* cp : {&first, &same_ms, &after_step_back}) EXPECT_TRUE(must(ingest(*cp)));
  EXPECT_EQ(stored_of_a_on_b(), 3);
}

TEST_F(CheckpointIngest, AVectorGoingDownIsARollbackAndNewDevicesAreNot) {
  const codec::Uuid x = codec::Uuid::new_v4();
  Checkpoint c1 = next_of_a();
  c1.version_vector.entries[x] = 7;
  // Must come before the content hash is taken below: the link hash covers the signature, so a
  // hash of the checkpoint with its old signature would not match what b stores.
  c1 = resign(c1, a().signing_key());
  ASSERT_TRUE(must(ingest(c1)));
  Checkpoint lower = c1;
  // A later timestamp and a correct link leave the falling count for x, from 7 to 5, as the one
  // thing wrong.
  lower.timestamp += 1;
  lower.prev_hash = sync::checkpoint_content_hash(c1);
  lower.version_vector.entries[x] = 5;
  EXPECT_EQ(ingest(resign(lower, a().signing_key())).error().message(), "rollback detected: expected seq >= 7, got 5");
  // The refused checkpoint was not stored, so its timestamp and prev_hash still follow c1 and can
  // be used again. Here x stays at 7 and a device is added, which is growth.
  Checkpoint wider = lower;
  wider.version_vector.entries[x] = 7;
  wider.version_vector.entries[codec::Uuid::new_v4()] = 1;
  EXPECT_TRUE(must(ingest(resign(wider, a().signing_key()))));
}

TEST_F(CheckpointIngest, AnAnchorHashOfAnotherLengthIsRefusedBeforeItCanBreakTheChain) {
  Checkpoint cp = next_of_a();
  // One byte short of a hash. The loader refuses a row with such a length, so storing it would
  // make every later read of a's chain on b fail.
  cp.audit_anchor_hash = Bytes(31, 0x17);
  cp.audit_anchor_timestamp = 5;
  const auto r = ingest(resign(cp, a().signing_key()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "serialization error: checkpoint audit anchor hash length invalid: 31");
  EXPECT_EQ(stored_of_a_on_b(), 0);
  // Loading without an error shows that the chain is still readable, which a bare row count would
  // not.
  EXPECT_TRUE(must(sync::load_checkpoints_for_device(b().db(), a().device_id())).empty());
  EXPECT_TRUE(must(ingest(next_of_a())));
}

TEST_F(CheckpointIngest, TheStoredChainsAuditSummariesAreWalkedBeforeEachIngest) {
  const std::string id = a().device_id().to_string();
  const struct {
    const char* name;
    // Pasted into the INSERT as SQL text, so it can hold NULL or a function call as well as a
    // number.
    const char* second_row;  // anchor time, anchor hash of the later row
    std::string error;
  } cases[] = {
      {"dropped", "NULL, NULL", "invalid header: checkpoint chain dropped audit anchor summary"},
      {"lower", "4, zeroblob(32)", "rollback detected: expected seq >= 5, got 4"},
      {"other hash", "5, randomblob(32)",
       "invalid header: checkpoint chain has conflicting audit anchor hash at same timestamp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Plants two rows past the ingest rules. The first has an anchor at time 5 and the second
    // varies it: none, time 4, or time 5 with another hash. Their signatures and links are only
    // zero bytes, yet the error expected is the one about the summaries.
    must_ok(b().db().execute_batch(
        "DELETE FROM checkpoints; INSERT INTO checkpoints (device_id, version_vector, state_hash, timestamp, "
        "prev_hash, signature, audit_anchor_timestamp, audit_anchor_hash) VALUES "
        "('" + id + "', x'a167656e7472696573a0', zeroblob(32), 1, zeroblob(32), zeroblob(64), 5, zeroblob(32)), "
        "('" + id + "', x'a167656e7472696573a0', zeroblob(32), 2, zeroblob(32), zeroblob(64), " + c.second_row + ")"));
    // The arriving checkpoint is properly made; it is refused because of what b already stores,
    // and the two planted rows stay as they are.
    const auto r = ingest(next_of_a());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(stored_of_a_on_b(), 2);
  }
}

TEST_F(CheckpointIngest, OnlyTrustedOthersAreIngestedAndAnOrderedListPassesOverWhatIsOlder) {
  const Checkpoint c1 = next_of_a(), c2 = next_of_a();
  EXPECT_FALSE(must(a().ingest_remote_checkpoint_bytes(sync::encode_checkpoint(c1))));  // its own
  const auto stranger = crypto::keys::SigningKeyPair::generate();
  Checkpoint foreign = c1;
  // b has no device with this id, so the result is false and not an error, although the signature
  // matches the stranger's own key.
  foreign.device_id = codec::Uuid::new_v4();
  EXPECT_FALSE(must(ingest(resign(foreign, stranger))));
  // Bytes that do not decode are an error, unlike a well-formed checkpoint from a device that is
  // not accepted.
  EXPECT_EQ(b().ingest_remote_checkpoint_bytes(Bytes{0x01}).error().kind(), ErrorKind::Serialization);

  // c2 is stored, c1 is then older, and the second c2 is a duplicate. Offered alone after c2, c1
  // would be a rollback error; the list call passes over it, so one row remains.
  const std::vector<Bytes> list = {sync::encode_checkpoint(c2), sync::encode_checkpoint(c1), sync::encode_checkpoint(c2)};
  must_ok(b().ingest_ordered_checkpoint_chain(list));
  EXPECT_EQ(stored_of_a_on_b(), 1);

  // A revoked device's next checkpoint is passed over with false, like that of an unknown one.
  must_ok(b().db().execute_batch("UPDATE devices SET revoked = 1 WHERE device_id = '" + a().device_id().to_string() +
                                 "'"));
  EXPECT_FALSE(must(ingest(next_of_a())));
}

// ---- The schedule ----

TEST_F(CheckpointIngest, ACheckpointIsDueAfterAnHourOrFiftyOwnOperations) {
  EXPECT_TRUE(must(a().maybe_create_checkpoint()));  // the first is always due
  const std::uint64_t made = must(sync::load_latest_checkpoint(a().db(), a().device_id()))->timestamp;
  a_clock().set_wall_ms(made + 1);
  // Each create counts as one operation, which leaves a one short of fifty.
  for (int i = 0; i < 49; ++i) must_ok(a().create_entry_fields(codec::Uuid::new_v4(), {{"title", field_bytes("t")}}));
  // One millisecond short of the hour, so both limits are just missed at once.
  a_clock().set_wall_ms(made + 3'599'999);
  EXPECT_FALSE(must(a().maybe_create_checkpoint()));
  // b's operations never count.
  must_ok(b().create_entry_fields(codec::Uuid::new_v4(), {{"title", field_bytes("b")}}));
  deliver(set_[1], set_[0]);
  EXPECT_FALSE(must(a().maybe_create_checkpoint()));
  // The fiftieth own operation, at an unchanged clock: the count alone makes the checkpoint due.
  must_ok(a().create_entry_fields(codec::Uuid::new_v4(), {{"title", field_bytes("t")}}));
  EXPECT_TRUE(must(a().maybe_create_checkpoint()));

  const std::uint64_t second = must(sync::load_latest_checkpoint(a().db(), a().device_id()))->timestamp;
  // An unsigned difference would wrap to a huge age here and make a checkpoint due at once.
  a_clock().set_wall_ms(second - 10);  // behind the checkpoint: age 0
  EXPECT_FALSE(must(a().maybe_create_checkpoint()));
  // Exactly one hour is enough. No operation was written since the second checkpoint, so age alone
  // decides.
  a_clock().set_wall_ms(second + 3'600'000);
  EXPECT_TRUE(must(a().maybe_create_checkpoint()));
}

TEST_F(CheckpointIngest, SegmentsAreBoundedByCountAndBytesButNeverEmptyForOneLargeCheckpoint) {
  auto seg = must(a().checkpoint_chain_segment_after_timestamp(std::nullopt, 128, 524'288));
  EXPECT_TRUE(seg.checkpoints.empty());
  EXPECT_FALSE(seg.has_more);
  std::vector<Checkpoint> chain;
  for (int i = 0; i < 3; ++i) chain.push_back(next_of_a());
  // The exact size of the first two encodings: this limit admits both, and one byte less admits
  // only the first.
  const std::size_t two = sync::encode_checkpoint(chain[0]).size() + sync::encode_checkpoint(chain[1]).size();

  const struct {
    std::optional<std::uint64_t> after;
    // A byte limit of 1 still yields one checkpoint, so a large one cannot stall the transfer. A
    // count limit of 0 yields none, but still reports more when some remain after the cursor.
    std::size_t max_count, max_bytes, want;
    bool more;
  } cases[] = {
      {std::nullopt, 128, 524'288, 3, false}, {std::nullopt, 0, 524'288, 0, true},
      {std::nullopt, 2, 524'288, 2, true},    {std::nullopt, 128, 1, 1, true},
      {std::nullopt, 128, two, 2, true},      {std::nullopt, 128, two - 1, 1, true},  {chain[0].timestamp, 128, 524'288, 2, false},
      {chain[2].timestamp, 0, 524'288, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.max_count) + "/" + std::to_string(c.max_bytes));
    seg = must(a().checkpoint_chain_segment_after_timestamp(c.after, c.max_count, c.max_bytes));
    EXPECT_EQ(seg.checkpoints.size(), c.want);
    EXPECT_EQ(seg.has_more, c.more);
    // The cursor is exclusive: starting after chain[0] gives chain[1] and chain[2]. The case that
    // starts after chain[2] returns nothing, so its offset is not used.
    const std::size_t skip = c.after ? 1 : 0;
    for (std::size_t i = 0; i < seg.checkpoints.size(); ++i)
      EXPECT_EQ(seg.checkpoints[i], sync::encode_checkpoint(chain[i + skip]));
  }
  for (const Checkpoint& cp : chain) ASSERT_TRUE(must(ingest(cp)));
  // The cursor map must also list the device that is asked, here with its own newest, beside the
  // newest it ingested from a.
  const Checkpoint own = must(b().create_checkpoint());
  EXPECT_EQ(must(b().checkpoint_cursor_map()),
            (std::map<std::string, std::uint64_t>{{a().device_id().to_string(), chain[2].timestamp},
                                                  {b().device_id().to_string(), own.timestamp}}));
  EXPECT_EQ(must(b().latest_checkpoint_bytes()), sync::encode_checkpoint(own));
}

// ---- The comparison ----

TEST_F(CheckpointIngest, TheDecisionComparesRulesStateAndVectors) {
  must_ok(b().db().execute_batch("DELETE FROM checkpoints"));  // b's first, made when it joined
  const Checkpoint remote = next_of_a();
  const Bytes blob = sync::encode_checkpoint(remote);
  EXPECT_EQ(must(b().checkpoint_sync_decision(std::nullopt)), CheckpointSyncDecision::NotComparable);
  EXPECT_EQ(must(b().checkpoint_sync_decision(blob)), CheckpointSyncDecision::NotComparable);  // b has none
  EXPECT_EQ(must(a().checkpoint_sync_decision(blob)), CheckpointSyncDecision::SameState);      // a's own
  const Checkpoint local = must(b().create_checkpoint());

  // Edits a copy of a's checkpoint and signs it as a, so that each variant passes the signature
  // check and reaches the comparison.
  auto variant = [&](auto change) {
    Checkpoint cp = remote;
    change(cp);
    return sync::encode_checkpoint(resign(cp, a().signing_key()));
  };
  const codec::Uuid x = codec::Uuid::new_v4();
  const struct {
    const char* name;
    Bytes blob;
    CheckpointSyncDecision want;
  } cases[] = {
      {"same state", variant([&](Checkpoint& c) { c.state_hash = local.state_hash; }),
       CheckpointSyncDecision::SameState},
      {"same hash, other rules", variant([&](Checkpoint& c) {
         // Equal hashes made under different state hash versions say nothing about equal state, so
         // the version has to be compared before the hash.
         c.state_hash = local.state_hash;
         c.state_hash_version = 2;
       }),
       CheckpointSyncDecision::Diverged},
      {"equal vectors", variant([&](Checkpoint& c) {
         c.version_vector = local.version_vector;
         // A hash unlike the local one, so that the vectors decide. Equal vectors count as the
         // local side covering the remote one, hence LocalAhead.
         c.state_hash.fill(9);
       }),
       CheckpointSyncDecision::LocalAhead},
      {"remote ahead", variant([&](Checkpoint& c) {
         c.version_vector = local.version_vector;
         // Everything the local vector has plus one device it lacks, so the remote covers the
         // local and not the reverse.
         c.version_vector.entries[x] = 3;
         c.state_hash.fill(9);
       }),
       CheckpointSyncDecision::RemoteAhead},
      {"neither", variant([&](Checkpoint& c) {
         c.version_vector = {};
         // The remote vector holds only x, which the local one lacks, and lacks what the local one
         // holds, so neither covers the other.
         c.version_vector.entries[x] = 3;
         c.state_hash.fill(9);
       }),
       CheckpointSyncDecision::Diverged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(must(b().checkpoint_sync_decision(c.blob)), c.want);
  }
  Bytes forged = blob;
  forged[forged.size() - 1] ^= 1;  // inside the signature
  EXPECT_EQ(b().checkpoint_sync_decision(forged).error().message(), "signature verification failed");
  // An empty CBOR map: well-formed, but without any of the required fields.
  EXPECT_EQ(b().checkpoint_sync_decision(Bytes{0xA0}).error().kind(), ErrorKind::Serialization);

  // The blob still carries a good signature, so the stored key's length must be what stops it,
  // before any verification.
  must_ok(b().db().execute_batch("UPDATE devices SET signing_key = x'00' WHERE device_id = '" +
                                 a().device_id().to_string() + "'"));
  EXPECT_EQ(b().checkpoint_sync_decision(blob).error().message(),
            "invalid header: remote checkpoint signer key length invalid: 1");
  // Revoked: not compared, its signature not even checked.
  must_ok(b().db().execute_batch("UPDATE devices SET revoked = 1 WHERE device_id = '" + a().device_id().to_string() +
                                 "'"));
  // The one-byte key is still stored too, so a revocation check placed after the key or signature
  // check would return an error here.
  EXPECT_EQ(must(b().checkpoint_sync_decision(forged)), CheckpointSyncDecision::NotComparable);
}

}  // namespace
}  // namespace vault_core::sync_test
