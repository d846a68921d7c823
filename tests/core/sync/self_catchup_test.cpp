// A device whose folder is put back from an older copy of itself, on real vault files: it takes its
// own later history back from its peers and the relay, its new edits survive under fresh numbers,
// and no peer refuses its chain.
#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "core/sync/session_fixture.hpp"

namespace vault_core::sync_test {
namespace {

namespace fsys = std::filesystem;

class RestoredFolder {
 public:
  explicit RestoredFolder(Replica& r) : r_(r) {}

  void close() { r_.vault.reset(); }
  void open() { r_.vault.emplace(must(Vault::open(r_.dir, codec::bytes_of(kPassword), *r_.clock))); }
  // The whole folder (vault files and the database's sidecar files) while the vault is closed.
  void copy_now() {
    close();
    fsys::remove_all(copy_.path() / "saved");
    fsys::copy(r_.dir, copy_.path() / "saved", fsys::copy_options::recursive);
    open();
  }
  void put_copy_back() {
    close();
    fsys::remove_all(r_.dir);
    fsys::copy(copy_.path() / "saved", r_.dir, fsys::copy_options::recursive);
    open();
  }

 private:
  Replica& r_;
  ScratchDir copy_;
};

std::set<std::string> titles(Vault& v) {
  std::set<std::string> out;
  for (const codec::Uuid& id : must(v.list_entries())) {
    const auto content = must(v.read_entry_content(id));
    if (!content) continue;
    if (const auto title = content->get_field_str("title")) out.emplace(*title);
  }
  return out;
}

std::uint64_t own_seq(Vault& v) { return must(v.version_vector()).entries[v.device_id()]; }
std::set<std::string> titles(Replica& r) { return titles(r.v()); }
std::uint64_t own_seq(Replica& r) { return own_seq(r.v()); }

// a writes "before" and sends it to b; replica `d` of the two copies its folder, the first
// exchange after reopening settles it, then it writes each of `later` and sends it to the other.
void edit_past_a_copy(ReplicaSet& set, RestoredFolder& folder, std::initializer_list<const char*> later,
                      std::size_t d = 0) {
  Replica& a = set[0];
  Replica& b = set[1];
  Replica& dev = set[d];
  Replica& peer = set[1 - d];
  write_entry(a, "before");
  p2p_exchange(a, b);
  folder.copy_now();
  tick(set);
  p2p_exchange(dev, peer);
  for (const char* t : later) {
    tick(set);
    write_entry(dev, t);
    p2p_exchange(dev, peer);
  }
}

TEST(SessionRestoredFolder, PeersHandBackItsHistoryAndItsNewEditSurvives) {
  ReplicaSet set(2);
  Replica& a = set[0];
  Replica& b = set[1];
  RestoredFolder folder(a);
  edit_past_a_copy(set, folder, {"later-1", "later-2"});
  const std::uint64_t later_top = own_seq(a);
  ASSERT_EQ(titles(b), (std::set<std::string>{"before", "later-1", "later-2"}));

  folder.put_copy_back();
  ASSERT_LT(own_seq(a), later_top);
  EXPECT_FALSE(a.v().own_history_settled());
  EXPECT_NE(a.v().own_history_status(), "");
  tick(set);
  write_entry(a, "after-restore");  // takes a number its later history already used
  // It cannot admit a device yet: the joiner would take the colliding number as its floor.
  const auto refused = a.v().admit_joining_device(codec::Uuid::new_v4(), crypto::keys::generate_x25519_identity_keypair().second,
                                                  crypto::keys::SigningKeyPair::generate().public_key());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), VaultError::invalid_header(a.v().own_history_status()));
  folder.close();  // what is provisional survives closing
  folder.open();
  for (int round = 0; round < 2; ++round) {
    tick(set);
    p2p_exchange(a, b);
    p2p_exchange(b, a);
  }
  EXPECT_TRUE(a.v().own_history_settled());
  EXPECT_EQ(titles(a), (std::set<std::string>{"before", "later-1", "later-2", "after-restore"}));
  EXPECT_EQ(titles(b), titles(a));
  EXPECT_GT(own_seq(a), later_top);
  expect_same(a, b);  // the op logs agree byte for byte: nothing logged changed

  // Both go on: new edits on either side and a's chain continued from its newest known link.
  tick(set);
  write_entry(a, "next-a");
  write_entry(b, "next-b");
  p2p_exchange(a, b);
  p2p_exchange(b, a);
  expect_same(a, b);
  const auto chain = must(sync::load_checkpoints_for_device(b.v().db(), a.v().device_id()));
  const auto own = must(sync::load_checkpoints_for_device(a.v().db(), a.v().device_id()));
  ASSERT_FALSE(chain.empty());
  EXPECT_EQ(own.back(), chain.back());
}

// A lost frame or a relay that leaves out one of its own operations, or a reordered answer whose
// later ones come first: they wait behind the gap, so that answer is not its whole history. It
// keeps waiting, its new edit with it, until an answer brings the missing one; nothing is
// numbered twice. A joined device's copy may hold none of its own operations: then the one left
// out is its first, and the edit issued again above the rest is the lowest it holds.
TEST(SessionRestoredFolder, AnAnswerThatLeavesOneOfItsOwnOperationsBehindAGapDoesNotSettleIt) {
  struct Case {
    const char* name;
    bool reversed;     // the own operations in reverse order (else the first one left out)
    bool edit_before;  // the new edit made before that answer (else after it)
    bool joined;       // the device put back is the joined one, its copy without own operations
  };
  for (const Case& k : {Case{"one left out, edit before", false, true, false},
                        Case{"one left out, edit after", false, false, false},
                        Case{"later ones first, edit after", true, false, false},
                        Case{"its first left out, edit before", false, true, true}}) {
    SCOPED_TRACE(k.name);
    ReplicaSet set(2);
    Replica& a = set[k.joined ? 1 : 0];
    Replica& b = set[k.joined ? 0 : 1];
    RestoredFolder folder(a);
    edit_past_a_copy(set, folder, {"later-1", "later-2", "later-3"}, k.joined ? 1 : 0);
    const std::uint64_t later_top = own_seq(a);
    folder.put_copy_back();
    const std::uint64_t copy_top = own_seq(a);
    if (k.joined) {
      ASSERT_EQ(copy_top, 0u);
    }
    tick(set);
    if (k.edit_before) write_entry(a, "after-restore");

    const codec::Uuid aid = a.v().device_id();
    const auto request =
        sok(sync::build_sync_request_for_peer(a.v(), a.dir, b.v().device_id(), std::nullopt, std::nullopt));
    const auto incoming = sok(sync::handle_incoming(b.v(), b.dir, request));
    auto response = sok(sync::build_sync_response_for_peer(b.v(), b.dir, request.version_vector, incoming.decision,
                                                           request.device_id, request.checkpoint_cursor));
    const auto own = [&](const sync::Blob& blob, std::uint64_t seq) {
      const auto op = crdt::decode_operation(blob);
      return op.ok() && op->device_id == aid && (seq == 0 || op->seq == seq);
    };
    if (k.reversed) {
      std::vector<sync::Blob> mine, others;
      for (const auto& blob : response.ops) (own(blob, 0) ? mine : others).push_back(blob);
      ASSERT_EQ(mine.size(), later_top - copy_top);
      others.insert(others.end(), mine.rbegin(), mine.rend());
      response.ops = others;
    } else {
      const auto before = response.ops.size();
      std::erase_if(response.ops, [&](const sync::Blob& blob) { return own(blob, copy_top + 1); });
      ASSERT_EQ(response.ops.size(), before - 1);
    }
    sok(sync::apply_incoming_response(a.v(), a.dir, response));
    EXPECT_FALSE(a.v().own_history_settled());
    EXPECT_NE(a.v().own_history_status(), "");
    if (!k.edit_before) write_entry(a, "after-restore");

    for (int round = 0; round < 2; ++round) {
      tick(set);
      p2p_exchange(a, b);
      p2p_exchange(b, a);
    }
    EXPECT_TRUE(a.v().own_history_settled());
    EXPECT_EQ(titles(a), (std::set<std::string>{"before", "later-1", "later-2", "later-3", "after-restore"}));
    EXPECT_EQ(titles(b), titles(a));
    EXPECT_GT(own_seq(a), later_top);
    expect_same(a, b);
  }
}

// The mark of how far its own history went stays outside the folder: the folder put back alone
// waits for what only a better informed device holds; edits that never left it collide with
// nothing, so the first answer settles it then.
TEST(SessionRestoredFolder, APeerThatKnowsLessOfItDoesNotSettleIt) {
  struct Case {
    const char* name;
    bool later_reached_c;  // the edits after the copy went to c (else they never left a)
    bool c_revoked;        // then b revoked c: only a live device's answer counts
  };
  for (const Case& k : {Case{"later edits at c only", true, false}, Case{"later edits never left", false, false},
                        Case{"their only holder revoked", true, true}}) {
    SCOPED_TRACE(k.name);
    ReplicaSet set(3);
    Replica& a = set[0];
    Replica& b = set[1];
    Replica& c = set[2];
    ScratchDir marks;
    RestoredFolder folder(a);
    auto watch = [&] { must_ok(a.v().watch_own_history(marks.path() / "a.mark")); };
    watch();
    write_entry(a, "before");
    p2p_exchange(a, b);
    p2p_exchange(a, c);
    folder.copy_now();
    watch();
    p2p_exchange(a, b);  // settles the reopened a, so that its later edits may leave it
    ASSERT_TRUE(a.v().own_history_settled());
    for (const char* t : {"later-1", "later-2"}) {
      tick(set);
      write_entry(a, t);
      if (k.later_reached_c) p2p_exchange(a, c);
    }
    if (k.c_revoked) must_ok(b.v().revoke_device(c.v().device_id()));
    folder.put_copy_back();
    watch();
    tick(set);
    write_entry(a, "after-restore");
    EXPECT_EQ(a.v().own_history_status() != "", true);
    p2p_exchange(a, b);  // b heard nothing after the copy
    // b's answer carries c's revoke: then b is every other live device.
    EXPECT_EQ(a.v().own_history_settled(), !k.later_reached_c || k.c_revoked);
    EXPECT_EQ(titles(b).count("after-restore"), 0u);  // nothing that could collide left a
    std::vector<Replica*> live{&a, &b};
    if (!k.c_revoked) {
      p2p_exchange(a, c);
      EXPECT_TRUE(a.v().own_history_settled());
      live.push_back(&c);
    }
    for (int round = 0; round < 2; ++round) {
      tick(set);
      for (Replica* x : live)
        for (Replica* y : live)
          if (x != y) p2p_exchange(*x, *y);
    }
    std::set<std::string> expected{"before", "after-restore"};
    if (k.later_reached_c && !k.c_revoked) expected.insert({"later-1", "later-2"});
    for (Replica* r : live) EXPECT_EQ(titles(*r), expected);
    for (Replica* r : live) expect_same(a, *r);
  }
}

TEST(SessionRestoredFolder, ACopyThatWroteNothingTakesItsChainBackBeforeItsNextLink) {
  ReplicaSet set(2);
  Replica& a = set[0];
  Replica& b = set[1];
  RestoredFolder folder(a);
  folder.copy_now();
  tick(set);
  p2p_exchange(b, a);
  p2p_exchange(a, b);
  // Only b writes after the copy: a's later checkpoints state b's operations, none of its own.
  for (const char* t : {"b-1", "b-2"}) {
    tick(set);
    write_entry(b, t);
    p2p_exchange(a, b);
  }
  folder.put_copy_back();
  tick(set);
  p2p_exchange(a, b);
  tick(set);
  write_entry(b, "b-3");
  p2p_exchange(a, b);
  p2p_exchange(b, a);
  expect_same(a, b);
  const auto chain = must(sync::load_checkpoints_for_device(b.v().db(), a.v().device_id()));
  const auto own = must(sync::load_checkpoints_for_device(a.v().db(), a.v().device_id()));
  EXPECT_EQ(own.back(), chain.back());
}

TEST(SessionRestoredFolder, AReopenedDeviceThatWasNotPutBackKeepsItsNumbersAndBytes) {
  ReplicaSet set(2);
  Replica& a = set[0];
  Replica& b = set[1];
  p2p_exchange(a, b);
  RestoredFolder folder(a);
  folder.close();
  folder.open();
  ASSERT_FALSE(a.v().own_history_settled());
  write_entry(a, "kept");
  const auto written = op_log_rows(a.v());
  const auto first = p2p_exchange(a, b);
  EXPECT_TRUE(a.v().own_history_settled());
  // Held back while it could not know; the next exchange carries it unchanged.
  EXPECT_EQ(titles(b).count("kept"), 0u);
  EXPECT_EQ(must(crdt::VersionVector::from_bytes(first.request.version_vector)).entries[a.v().device_id()] + 1,
            own_seq(a));
  p2p_exchange(a, b);
  EXPECT_EQ(titles(b).count("kept"), 1u);
  EXPECT_EQ(op_log_rows(a.v()), written);
  expect_same(a, b);
}

TEST(SessionRestoredFolder, AnEditSetAsideWhenTheProcessDiesIsIssuedByTheNextSync) {
  ReplicaSet set(2);
  Replica& a = set[0];
  Replica& b = set[1];
  RestoredFolder folder(a);
  folder.copy_now();
  p2p_exchange(a, b);
  write_entry(a, "later");
  p2p_exchange(a, b);
  const std::uint64_t later_top = own_seq(a);
  folder.put_copy_back();
  write_entry(a, "after-restore");

  // The re-issue fails after the edit was set aside and the later history taken back.
  must_ok(a.v().db().execute_batch("CREATE TEMP TRIGGER die BEFORE INSERT ON op_log WHEN NEW.device_id = '" +
                                   a.v().device_id().to_string() + "' AND NEW.seq > " +
                                   std::to_string(later_top) + " BEGIN SELECT RAISE(ABORT, 'killed'); END"));
  const auto req = sok(sync::build_sync_request_for_peer(a.v(), a.dir, b.v().device_id(), std::nullopt));
  const auto in = sok(sync::handle_incoming(b.v(), b.dir, req));
  const auto resp = sok(sync::build_sync_response_for_peer(b.v(), b.dir, req.version_vector, in.decision,
                                                          req.device_id, req.checkpoint_cursor));
  ASSERT_FALSE(sync::apply_incoming_response(a.v(), a.dir, resp).ok());
  EXPECT_EQ(own_seq(a), later_top);  // the taken-back history, and no colliding number

  folder.close();  // the trigger goes with the connection, as the process would
  folder.open();
  EXPECT_FALSE(a.v().own_history_settled());
  for (int round = 0; round < 2; ++round) {
    tick(set);
    p2p_exchange(a, b);
  }
  EXPECT_EQ(titles(b).count("after-restore"), 1u);
  EXPECT_GT(own_seq(a), later_top);
  expect_same(a, b);
}

TEST(RelayRestoredFolder, TheRelayHandsBackItsHistoryAndAThirdDeviceKeepsSyncing) {
  ReplicaSet set(3);
  Replica& a = set[0];
  Replica& b = set[1];
  Replica& c = set[2];
  FakeRelay relay;
  auto sync_all = [&] {
    for (Replica* r : {&a, &b, &c}) {
      tick(set);
      auto done = relay_sync(*r, relay);
      ASSERT_TRUE(done.ok()) << done.error().message();
    }
  };
  // a keeps its mark: put back, it waits until the relay has handed its later history back.
  ScratchDir marks;
  auto watch = [&] { must_ok(a.v().watch_own_history(marks.path() / "a.mark")); };
  watch();
  write_entry(a, "before");
  sync_all();
  RestoredFolder folder(a);
  folder.copy_now();
  watch();
  sync_all();
  for (const char* t : {"later-1", "later-2"}) {
    write_entry(a, t);
    sync_all();
  }
  // Enough own operations after its newest checkpoint that the next pull makes one.
  for (int i = 0; i < 50; ++i) write_entry(a, "bulk-" + std::to_string(i));
  sync_all();
  const std::uint64_t later_top = own_seq(a);

  folder.put_copy_back();
  watch();
  EXPECT_NE(a.v().own_history_status(), "");
  write_entry(a, "after-restore");
  sync_all();
  sync_all();
  EXPECT_TRUE(a.v().own_history_settled());
  EXPECT_GT(own_seq(a), later_top);
  for (Replica* r : {&b, &c}) {
    EXPECT_EQ(titles(r->v()), titles(a.v()));
    expect_same(a, *r);
  }
  EXPECT_EQ(titles(c.v()).count("after-restore"), 1u);
  EXPECT_EQ(titles(a.v()).count("later-2"), 1u);
}

TEST(EngineRestoredFolder, OwnOperationsComeBackOnlyWhenTheyVerify) {
  ReplicaSet set(2);
  Replica& a = set[0];
  Replica& b = set[1];
  RestoredFolder folder(a);
  folder.copy_now();
  deliver(a, b);
  write_entry(a, "later");
  deliver(a, b);
  folder.put_copy_back();
  auto ops = must(b.v().ops_since(must(a.v().version_vector())));
  ASSERT_FALSE(ops.empty());
  auto forged = ops;
  forged[0].signature[0] ^= 1;
  const auto refused = must(a.v().apply_remote_ops_with_peer_vv(forged, must(b.v().version_vector()), b.channel()));
  ASSERT_FALSE(refused.failed.empty());
  EXPECT_EQ(refused.failed[0].second, "invalid signature");
  const auto taken = must(a.v().apply_remote_ops_with_peer_vv(ops, must(b.v().version_vector()), b.channel()));
  EXPECT_EQ(taken.applied, ops.size());
  EXPECT_EQ(titles(a.v()).count("later"), 1u);
}

}  // namespace
}  // namespace vault_core::sync_test
