// A key rotation on one replica while another is away: logged operations keep their signed bytes,
// the away replica catches up before and after it completes the rotation, and an edit it made
// under the old key before it heard of the rotation reaches the others.
#include <gtest/gtest.h>

#include "core/sync/session_fixture.hpp"

namespace vault_core::sync_test {
namespace {

void write(Replica& r, std::string_view title) {
  must_ok(r.v().create_entry_fields(codec::Uuid::new_v4(), {{"title", field_bytes(title)}}));
}

std::vector<std::string> titles(Vault& v) {
  std::vector<std::string> out;
  for (const auto& id : must(v.list_entries())) {
    const auto content = must(v.read_entry_content(id));
    if (!content) continue;
    const auto t = content->get_field_str("title");
    out.emplace_back(t ? std::string(*t) : "");
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Each replica hands each other one what it lacks, `rounds` times; with `strict`, no operation
// may fail on the way.
void deliver_all(ReplicaSet& set, int rounds = 1, bool strict = false) {
  for (int round = 0; round < rounds; ++round)
    for (std::size_t i = 0; i < set.size(); ++i)
      for (std::size_t j = 0; j < set.size(); ++j)
        if (i != j) {
          const auto out = deliver(set[i], set[j]);
          if (strict) {
            EXPECT_TRUE(out.failed.empty()) << i << "->" << j << ": " << out.failed.front().second;
          }
        }
}

// Every row a rotation may not touch: the op log whole, as signed.
std::vector<std::vector<std::string>> signed_rows(Vault& v) { return op_log_rows(v); }

TEST(RotationWhileAway, SignedBytesStayAndTheAwayReplicaCatchesUp) {
  ReplicaSet set(3);
  Replica& a = set[0];
  Replica& away = set[1];
  Replica& c = set[2];
  deliver_all(set);

  write(a, "before the rotation, not yet sent");
  write(away, "late edit under the old key");
  const auto logged_before = signed_rows(a.v());
  must(a.v().rotate_vault_key(codec::bytes_of(kPassword), std::nullopt));
  {
    auto after = signed_rows(a.v());
    ASSERT_EQ(after.size(), logged_before.size() + 1) << "only the announcement is new";
    after.pop_back();
    EXPECT_TRUE(after == logged_before) << "no logged operation changes";
  }
  write(a, "after the rotation");

  // The replica that was there completes at its next opening; both follow a at once.
  for (Replica* r : {&c, &away}) {
    SCOPED_TRACE(r == &c ? "present replica" : "away replica");
    const auto got = deliver(a, *r);
    EXPECT_TRUE(got.failed.empty()) << got.failed.front().second;
  }
  const auto late = deliver(away, a);
  EXPECT_TRUE(late.failed.empty()) << late.failed.front().second;
  EXPECT_EQ(late.applied, 1u);

  const auto away_log = signed_rows(away.v());
  away.vault.reset();
  away.vault.emplace(must(Vault::open(away.dir, codec::bytes_of(kPassword), *away.clock)));
  EXPECT_TRUE(away.v().vault_key() == a.v().vault_key());
  EXPECT_TRUE(signed_rows(away.v()) == away_log) << "completing the rotation changes no logged operation";

  write(away, "after completing");
  deliver_all(set, 2, true);
  const std::vector<std::string> all = {"after completing", "after the rotation", "before the rotation, not yet sent",
                                        "late edit under the old key"};
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(titles(set[i].v()), all) << "replica " << i;
  EXPECT_EQ(must(a.v().version_vector()), must(away.v().version_vector()));
  EXPECT_EQ(must(a.v().version_vector()), must(c.v().version_vector()));
}

// A device paired after the rotation gets the earlier keys with its vault: an edit sealed under
// the old key, arriving later from the device that made it or through the host, still applies,
// and nothing of that device waits behind it.
TEST(RotationWhileAway, ADeviceJoinedAfterTheRotationOpensWhatWasSealedBefore) {
  ReplicaSet set(3, kT0, 2);
  Replica& a = set[0];
  Replica& away = set[1];
  Replica& late = set[2];
  deliver(a, away);
  deliver(away, a);
  write(away, "late edit under the old key");
  must(a.v().rotate_vault_key(codec::bytes_of(kPassword), std::nullopt));
  write(a, "after the rotation");
  late.vault.emplace(join_new_device(a, late.dir, a.v().vault_key(), *late.clock));
  EXPECT_EQ(must(late.v().sealed_key_ring()), must(a.v().sealed_key_ring()));

  const auto direct = deliver(away, late);
  EXPECT_TRUE(direct.failed.empty()) << direct.failed.front().second;
  EXPECT_EQ(direct.applied, 1u);
  deliver(away, a);
  write(away, "after the late edit");
  deliver_all(set, 2, true);
  const std::vector<std::string> all = {"after the late edit", "after the rotation", "late edit under the old key"};
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(titles(set[i].v()), all) << "replica " << i;
  EXPECT_EQ(must(late.v().version_vector()), must(a.v().version_vector()));
}

// A replica that was away revokes the rotating device below its announcement, while another
// holds the announcement and has written under the new key since. That holder's raised bound
// comes after its writes under the new key, which the revoker can open only through the
// announcement that the bound lets in: the bound counts while it waits, and every replica ends on
// the new key with every edit.
TEST(RotationWhileAway, ARevokeBelowTheAnnouncementIsRaisedPastTheHoldersNewWrites) {
  ReplicaSet set(3);
  Replica& holder = set[0];
  Replica& rotator = set[1];
  Replica& away = set[2];
  deliver_all(set);
  must(rotator.v().rotate_vault_key(codec::bytes_of(kPassword), std::nullopt));
  deliver(rotator, holder);
  holder.vault.reset();
  holder.vault.emplace(must(Vault::open(holder.dir, codec::bytes_of(kPassword), *holder.clock)));
  ASSERT_TRUE(holder.v().vault_key() == rotator.v().vault_key());
  write(holder, "under the new key");

  const codec::Uuid victim = rotator.v().device_id();
  const std::uint64_t admitted = must(away.v().version_vector()).entries[victim];
  forge(away.v(), crdt::OpType::DeviceRevoke, victim, "{\"admitted_seq\":" + std::to_string(admitted) + "}", {});
  deliver(away, holder);
  for (int round = 0; round < 3; ++round) deliver(holder, away);
  away.vault.reset();
  away.vault.emplace(must(Vault::open(away.dir, codec::bytes_of(kPassword), *away.clock)));
  const auto last = deliver(holder, away);
  EXPECT_TRUE(last.failed.empty()) << last.failed.front().second;
  EXPECT_TRUE(away.v().vault_key() == holder.v().vault_key()) << "the away replica is on the new key";
  EXPECT_EQ(titles(away.v()), titles(holder.v()));
  EXPECT_EQ(titles(away.v()), std::vector<std::string>{"under the new key"});
  EXPECT_EQ(must(away.v().version_vector()), must(holder.v().version_vector()));
}

void reopen(Replica& r) {
  r.vault.reset();
  r.vault.emplace(must(Vault::open(r.dir, codec::bytes_of(kPassword), *r.clock)));
}

// Two replicas rotate while apart, each to a key of its own under the same epoch, and write under
// it; a third, away, hears of both rotations before its next opening. Whatever order the
// announcements come in, every replica opens what each wrote and ends with every edit.
TEST(RotationWhileAway, TwoRotationsMadeApartLeaveEveryEditReadableEverywhere) {
  for (const bool away_opens_between : {false, true}) {
    SCOPED_TRACE(away_opens_between ? "the away replica completes the first rotation before the second arrives"
                                    : "both announcements reach the away replica before it opens");
    ReplicaSet set(3);
    Replica& a = set[0];
    Replica& b = set[1];
    Replica& away = set[2];
    deliver_all(set);
    write(away, "late edit under the first key");
    must(a.v().rotate_vault_key(codec::bytes_of(kPassword), std::nullopt));
    must(b.v().rotate_vault_key(codec::bytes_of(kPassword), std::nullopt));
    ASSERT_FALSE(a.v().vault_key() == b.v().vault_key());
    write(a, "a under its key");
    write(b, "b under its key");

    deliver(a, away);
    if (away_opens_between) reopen(away);
    deliver(b, away);
    reopen(away);
    for (int round = 0; round < 3; ++round) {
      deliver_all(set);
      for (Replica* r : {&a, &b, &away}) reopen(*r);
    }
    deliver_all(set, 2, true);
    const std::vector<std::string> all = {"a under its key", "b under its key", "late edit under the first key"};
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(titles(set[i].v()), all) << "replica " << i;
    EXPECT_EQ(must(a.v().version_vector()), must(b.v().version_vector()));
    EXPECT_EQ(must(a.v().version_vector()), must(away.v().version_vector()));
  }
}

// A P2P answer carries a bootstrap snapshot sealed under the answerer's key whenever the asker
// lacks part of the newest stored snapshot (here the one a pairing made). An asker on the other
// side of a rotation must still take the answer's operations, the announcement among them, and
// so come to read what the answerer writes.
TEST(RotationWhileAway, AnAnswerWithASnapshotUnderAnotherKeyStillDeliversItsOperations) {
  for (const bool answerer_rotated : {true, false}) {
    SCOPED_TRACE(answerer_rotated ? "the answerer rotated" : "the asker rotated");
    ReplicaSet set(4, kT0, 3);
    Replica& a = set[0];  // answers
    Replica& b = set[1];  // asks
    Replica& c = set[2];
    for (Replica* from : {&a, &b, &c})
      for (Replica* to : {&a, &b, &c})
        if (from != to) deliver(*from, *to);
    must((answerer_rotated ? a : b).v().rotate_vault_key(codec::bytes_of(kPassword), std::nullopt));
    write(c, "c, reaching b only through a");
    deliver(c, a);
    write(a, "a after the rotation");
    write(b, "b after the rotation");
    set.join(3, 0);  // a pairs a new device: its stored snapshot holds c's edit, which b lacks
    for (int round = 0; round < 3; ++round) {
      try {
        p2p_exchange(b, a);
      } catch (const std::runtime_error&) {
        // sok has reported the failure
      }
      reopen(answerer_rotated ? b : a);  // completes a rotation once its announcement is in
    }
    EXPECT_TRUE(a.v().vault_key() == b.v().vault_key());
    EXPECT_EQ(titles(b.v()), titles(a.v()));
  }
}

// A ring that does not open under the joiner's vault key is refused, and the join writes nothing.
TEST(RotationWhileAway, AJoinWithAForeignRingWritesNothing) {
  ReplicaSet set(2, kT0, 1);
  Replica& a = set[0];
  must(a.v().rotate_vault_key(codec::bytes_of(kPassword), std::nullopt));
  const codec::Uuid id = codec::Uuid::new_v4();
  const auto pair = crypto::keys::SigningKeyPair::generate();
  const auto exchange = crypto::keys::generate_x25519_identity_keypair();
  const sync::Snapshot snap = must(a.v().admit_joining_device(id, exchange.second, pair.public_key()));
  const platform::Key32 other = crypto::keys::generate_random_key();
  const auto foreign = seal(other, "not this vault's ring");
  const auto joined = Vault::join_from_snapshot(set[1].dir, must(VaultHeader::read_from_file(a.dir / "vault.header")),
                                                a.v().vault_key(), id, pair, exchange.first, a.v().device_id(), snap,
                                                foreign, *set[1].clock);
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.error().message(), "incorrect master password or header tampered");
  EXPECT_FALSE(std::filesystem::exists(set[1].dir));
}

}  // namespace
}  // namespace vault_core::sync_test
