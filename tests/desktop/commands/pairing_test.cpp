// Pairing two real vault directories through the test relay, each device with its own slot,
// dispatcher and pairing tables; the pairing faults and the mode rules of the pairing commands.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/crypto/keys.hpp"
#include "core/pair/bundle.hpp"
#include "core/sync/engine.hpp"
#include "core/sync/snapshot.hpp"
#include "core/vault/header.hpp"
#include "core/vault/vault.hpp"
#include "desktop/commands/auth.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/commands/pairing.hpp"
#include "core/codec/base64.hpp"
#include "core/codec/text.hpp"
#include "core/pair/relay.hpp"
#include "fixtures/tampering_relay.hpp"
#include "fixtures/test_relay.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "tests/desktop/commands/pairing_fixture.hpp"

namespace vault_desktop::commands {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;
using testing::kSmallKdf;
using vault_core::codec::Uuid;
using vault_core::testing::TestRelay;

// Fixture for a pairing over one relay between two independent devices. A test goes through start
// on the host, prepare on the joiner, check on the host, then the join's completion and the host's
// confirm side by side, because each of those two waits for something the other sends. Tests break
// into that sequence by scripting relay answers, hooking relay requests or replacing the joiner's
// pause.
class RelayPairing : public ::testing::Test {
 protected:
  // Runs after all members are built, so the relay, both devices and the config directory are in
  // place before the first command. The two entries are what a full join later reports as
  // entries_synced == 2, and the create_vault reply is kept for its recovery key.
  RelayPairing() {
    recovery_ = host_.ok("create_vault", {{"path", host_dir()}, {"password", "host password"}});
    for (const char* title : {"mail", "bank"})
      host_.ok("create_entry", {{"entry", {{"title", title}, {"password", std::string(title) + "-secret"}}}});
  }
  std::string host_dir() const { return (tmp_.path() / "host").string(); }
  // Nothing here creates the "deep" parent, so a successful join has to make the missing
  // directories itself. The failure tests rely on this path not existing beforehand.
  std::string join_dir() const { return (tmp_.path() / "deep" / "joined").string(); }

  // The blanks around the URL are deliberate: the command has to trim them, and the first test
  // compares the returned relay_url with the bare one.
  ordered_json start() {
    return host_.ok("start_pairing_session", {{"mode", "relay"}, {"relayUrl", " " + relay_.url() + " "}});
  }
  // The trailing newline imitates a pasted code and has to be tolerated. A wrong PIN still gets
  // through here, since `ok` is expected even then; the verdict falls at the host's next check.
  ordered_json prepare(const ordered_json& started, const std::string& pin) {
    return joiner_.ok("prepare_pairing_join", {{"mode", "relay"},
                                               {"relayUrl", relay_.url()},
                                               {"sessionCode", started["session_code"].get<std::string>() + "\n"},
                                               {"pin", pin}});
  }
  // More than a read: this is the call in which the host judges what the joiner sent, so it can
  // answer "rejected" and drop the session. Tests call it between prepare and confirm for that
  // reason.
  ordered_json check(const ordered_json& started) {
    return host_.ok("check_pairing_session", {{"mode", "relay"}, {"sessionId", started["session_id"]}});
  }
  // Runs on its own thread because the join does not return until the host decides or its polls
  // run out. The arguments are captured by value, so the caller's may go away. The future's
  // destructor waits for the thread, so even a test that leaves early on a failed ASSERT does not
  // tear down the fixture under a running join.
  std::future<Reply> complete_async(const ordered_json& prepared, std::string password = "joiner password") {
    return std::async(std::launch::async, [this, prepared, password] {
      return joiner_.call("complete_pairing_join", {{"mode", "relay"},
                                                    {"joinId", prepared["join_id"]},
                                                    {"path", join_dir()},
                                                    {"password", password}});
    });
  }
  // Confirms on the host until the joining side's confirmation is there.
  ordered_json confirm_until_done(const ordered_json& started, bool accept = true) {
    return host_.confirm_until_done({{"mode", "relay"}, {"sessionId", started["session_id"]}, {"accept", accept}});
  }
  // A whole pairing that both sides accept: the host's last confirm status and the join's reply.
  std::pair<ordered_json, Reply> pair_through() {
    // EXPECT is used here rather than ASSERT because ASSERT needs a function returning void. A
    // failure is therefore recorded and the pairing carries on.
    const ordered_json started = start();
    const ordered_json prepared = prepare(started, started["pin"]);
    EXPECT_EQ(check(started)["status"], "waiting_join_confirmation");
    auto completing = complete_async(prepared);
    // Has to come before completing.get(): the join ends only after the host has confirmed, so
    // waiting for it first would leave both sides stuck until the polls run out.
    ordered_json done = confirm_until_done(started);
    return {std::move(done), completing.get()};
  }
  // Waits until the joining side's confirmation has reached the host.
  void await_join_confirmation(const ordered_json& started) {
    // A failed ASSERT leaves only this helper, not the calling test, so after a timeout the test
    // goes on with the failure recorded.
    ASSERT_TRUE(vault_core::testing::wait_until([&] { return check(started)["status"] == "awaiting_host_confirmation"; }));
  }

  // Order matters: members are destroyed in reverse, so both devices go before the relay they talk
  // to, and the directory holding their vaults goes last. config_home_ also needs tmp_ built
  // before it.
  vault_core::testing::TempDir tmp_{"qb-pair"};
  TestRelay relay_;
  Device host_;
  Device joiner_;
  ordered_json recovery_;
  vault_core::testing::ScopedConfigHome config_home_{tmp_.path() / "config"};
};

TEST_F(RelayPairing, TwoVaultsPairAndTheJoinedCopyOpensWithItsPasswordAndTheRecoveryKey) {
  joiner_.shared.test_kdf = nullptr;  // the joined copy at the program's own cost
  const ordered_json started = start();
  EXPECT_EQ(started["relay_url"], relay_.url());
  // The PIN is handled as a string throughout, so a leading zero counts towards its eight
  // characters.
  EXPECT_EQ(started["pin"].get<std::string>().size(), 8u);
  // Comparing the dumped text pins the order of the keys and the absence of further ones, not just
  // the two values.
  EXPECT_EQ(check(started).dump(),
            ordered_json({{"status", "waiting_client"}, {"session_id", started["session_id"]}}).dump());

  // Blanks around the PIN must not change it; if they did, the check below would come back as
  // rejected.
  const ordered_json prepared = prepare(started, " " + started["pin"].get<std::string>() + " ");
  const ordered_json checked = check(started);
  EXPECT_EQ(checked["status"], "waiting_join_confirmation");
  EXPECT_EQ(checked["sas_words"], prepared["sas_words"]);
  // ordered_json keeps insertion order, so this list fixes both the set of keys and their sequence
  // in the reply.
  std::vector<std::string> keys;
  for (auto& [k, v] : checked.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "session_id", "client_device_id", "sas_words"}));

  auto completing = complete_async(prepared);
  const ordered_json done = confirm_until_done(started);
  EXPECT_EQ(done["status"], "completed");
  EXPECT_FALSE(done.contains("sas_words"));
  const Reply joined = completing.get();
  ASSERT_TRUE(joined.ok) << joined.body.dump();
  EXPECT_EQ(joined.body["entries_synced"], 2);
  EXPECT_EQ(joined.body["device_id"], done["client_device_id"]);
  // The session is gone once finalised.
  EXPECT_EQ(host_.error("check_pairing_session", {{"mode", "relay"}, {"sessionId", started["session_id"]}}),
            "pairing session " + started["session_id"].get<std::string>() + " not found");

  bool listed = false;
  // && binds tighter than |=, so one device has to match the id and be unrevoked at once; two
  // different devices meeting one condition each would not count.
  for (const auto& d : host_.devices()) listed |= d.device_id.to_string() == done["client_device_id"] && !d.revoked;
  EXPECT_TRUE(listed);

  struct stat st {};
  ASSERT_EQ(::stat(join_dir().c_str(), &st), 0);
  // The mask drops the file type bits that stat puts in st_mode. What remains must be access for
  // the owner alone: 0700 for the directory, 0600 for the header and both key files.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* f : {"vault.header", "device.key", "device.exchange.key"}) {
    ASSERT_EQ(::stat((std::filesystem::path(join_dir()) / f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }

  // The two headers split into shared and own parts. Vault id, key epoch and recovery wrap must be
  // equal, which is why the host's recovery key opens the copy further down. Device id and salt
  // must be the joiner's own, as its password is a different one.
  const auto host_header = vault_core::VaultHeader::read_from_file(std::filesystem::path(host_dir()) / "vault.header");
  const auto own_header = vault_core::VaultHeader::read_from_file(std::filesystem::path(join_dir()) / "vault.header");
  ASSERT_TRUE(host_header.ok() && own_header.ok());
  EXPECT_EQ(own_header->vault_id, host_header->vault_id);
  EXPECT_EQ(own_header->rekey_epoch, host_header->rekey_epoch);
  EXPECT_EQ(own_header->recovery_wrapped_vk, host_header->recovery_wrapped_vk);
  EXPECT_EQ(own_header->device_id.to_string(), done["client_device_id"]);
  EXPECT_NE(own_header->salt, host_header->salt);
  // Holds only because test_kdf was cleared at the top of the test; with the fixture's small cost
  // left in place, the header would not carry the default parameters.
  EXPECT_EQ(own_header->kdf_params, vault_core::crypto::KdfParams{});

  // The joiner lists entries without an unlock first: a completed join leaves its vault open.
  const ordered_json host_list = host_.ok("list_entries");
  EXPECT_EQ(joiner_.ok("list_entries"), host_list);
  const std::string id = host_list[0]["id"];
  EXPECT_EQ(joiner_.ok("get_entry", {{"entryId", id}})["password"],
            host_.ok("get_entry", {{"entryId", id}})["password"]);

  // The copy is locked so that each way in is tried afresh: the host's password must fail, the
  // joiner's must work, and the recovery key issued to the host must work and set a new password.
  joiner_.ok("lock");
  EXPECT_NE(joiner_.error("unlock", {{"path", join_dir()}, {"password", "host password"}}), "");
  joiner_.ok("unlock", {{"path", join_dir()}, {"password", "joiner password"}});
  joiner_.ok("lock");
  joiner_.ok("unlock_with_recovery_key", {{"path", join_dir()},
                                          {"recoveryKeyInput", recovery_["hex"]},
                                          {"newPassword", "after recovery"}});
  EXPECT_EQ(joiner_.ok("list_entries"), host_list);
}

// The bundle carries the earlier vault keys, so the new device opens what was sealed before it.
TEST_F(RelayPairing, AJoinAfterAKeyRotationGetsTheEarlierKeys) {
  // Holds the host's sealed key ring, copied out while the slot is locked, to compare with the
  // joiner's after the pairing.
  std::optional<std::vector<std::uint8_t>> ring;
  {
    // The lock lives only to the closing brace. The pairing below runs host commands that need the
    // same slot, so it must be released first.
    auto h = host_.slot.lock();
    vault_core::Vault& v = h.value().session()->vault;
    ASSERT_TRUE(v.rotate_vault_key(vault_core::codec::bytes_of(std::string_view("host password")), std::nullopt).ok());
    auto stored = v.sealed_key_ring();
    ASSERT_TRUE(stored.ok() && stored->has_value());
    ring = *stored;
  }
  const auto [done, joined] = pair_through();
  EXPECT_EQ(done["status"], "completed");
  ASSERT_TRUE(joined.ok) << joined.body.dump();
  auto j = joiner_.slot.lock();
  auto kept = j.value().session()->vault.sealed_key_ring();
  ASSERT_TRUE(kept.ok());
  // Equality of the sealed bytes shows that the ring was carried over as it stood, not rebuilt on
  // the joiner with a different content.
  EXPECT_EQ(*kept, ring);
}

TEST_F(RelayPairing, AWrongPinIsRejectedAtOnceAndAuthorisesNothing) {
  const ordered_json started = start();
  std::string pin = started["pin"];
  // Changes exactly one character and keeps the length, whatever the PIN was: "40318822" becomes
  // "00318822" and "07315520" becomes "17315520". The refusal is then due to the value, not the
  // format.
  pin[0] = pin[0] == '0' ? '1' : '0';
  const ordered_json prepared = prepare(started, pin);
  // Counted before the check, because the check is the step that must not add a device.
  const auto before = host_.devices().size();
  EXPECT_EQ(check(started)["status"], "rejected");
  EXPECT_EQ(host_.devices().size(), before);
  // Returns although the host never ran a confirm: the check alone passed the rejection on to the
  // relay, where the joiner finds it.
  const Reply r = complete_async(prepared).get();
  EXPECT_EQ(r.body, "Pairing was rejected by the host device");
  EXPECT_FALSE(std::filesystem::exists(join_dir()));
}

TEST_F(RelayPairing, AJoinersRejectionEndsTheHostsSessionUnfinalised) {
  const ordered_json started = start();
  const ordered_json prepared = prepare(started, started["pin"]);
  ASSERT_EQ(check(started)["status"], "waiting_join_confirmation");
  EXPECT_TRUE(joiner_.ok("reject_pairing_join", {{"mode", "relay"}, {"joinId", prepared["join_id"]}}).is_null());
  // Unknown now: null without a relay call.
  EXPECT_TRUE(joiner_.ok("reject_pairing_join", {{"mode", "relay"}, {"joinId", prepared["join_id"]}}).is_null());
  // The host has not heard of the rejection yet at this point. Its next check reports it once and
  // forgets the session, so the confirm after it finds nothing to accept.
  const auto before = host_.devices().size();
  EXPECT_EQ(check(started)["status"], "rejected");
  EXPECT_EQ(host_.error("confirm_pairing_session",
                        {{"mode", "relay"}, {"sessionId", started["session_id"]}, {"accept", true}}),
            "pairing session " + started["session_id"].get<std::string>() + " not found");
  EXPECT_EQ(host_.devices().size(), before);
}

TEST_F(RelayPairing, TheHostsRejectionReachesAWaitingJoiner) {
  const ordered_json started = start();
  const ordered_json prepared = prepare(started, started["pin"]);
  ASSERT_EQ(check(started)["status"], "waiting_join_confirmation");
  // The join is already under way when the host refuses, so this covers the refusal arriving
  // through polling rather than being there from the start.
  auto completing = complete_async(prepared);
  EXPECT_EQ(confirm_until_done(started, false)["status"], "rejected");
  EXPECT_EQ(completing.get().body, "Pairing was rejected by the host device");
}

TEST_F(RelayPairing, CompleteChecksThePasswordFirstAndKeepsTheJoinForARetry) {
  const ordered_json started = start();
  const ordered_json prepared = prepare(started, started["pin"]);
  // Eight blanks would satisfy a length check alone, so they show that a blank password is refused
  // separately. "seven77" is seven characters, one short of the minimum.
  const std::pair<std::string, std::string> cases[] = {
      {"        ", "Master password cannot be empty"},
      {"seven77", "Master password must be at least 8 characters"},
  };
  // Each get() returns with no host confirmation given, so the password is judged before any
  // waiting starts.
  for (const auto& [password, text] : cases) EXPECT_EQ(complete_async(prepared, password).get().body, text);
  // Still waiting for the joiner: the two refused attempts sent no confirmation to the relay, and
  // the same join id can be used again below.
  ASSERT_EQ(check(started)["status"], "waiting_join_confirmation");
  auto completing = complete_async(prepared, "\u00e9\u00e9\u00e9\u00e9");  // four two-byte letters: 8 bytes
  EXPECT_EQ(confirm_until_done(started)["status"], "completed");
  EXPECT_TRUE(completing.get().ok);
  // Success uses the join up. A repeat with the same id is refused for the unknown join, though
  // its password would pass.
  EXPECT_EQ(joiner_.error("complete_pairing_join", {{"mode", "relay"},
                                                    {"joinId", prepared["join_id"]},
                                                    {"path", join_dir()},
                                                    {"password", "whatever1"}}),
            "join session " + prepared["join_id"].get<std::string>() + " not found");
}

TEST_F(RelayPairing, TheBundleWaitGivesUpAfterSixtyPolls) {
  // Atomic because the replaced pause runs on the thread of complete_async while this variable
  // belongs to the test's thread.
  std::atomic<int> pauses{0};
  // Counts the pauses instead of taking them. In real time the wait would last 60 x 2000 ms, two
  // minutes. The lambda refers to a local, which holds because the join is finished by get()
  // before the test returns.
  joiner_.dispatcher.pairing().sleep = [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d, 2000ms);
    ++pauses;
  };
  const ordered_json started = start();
  const ordered_json prepared = prepare(started, started["pin"]);
  EXPECT_EQ(complete_async(prepared).get().body,
            "Timed out waiting for host approval; ask host to complete pairing session");
  EXPECT_EQ(pauses.load(), 60);
}

// A timeout leaves open whether the relay received the bundle, so the host must keep its session
// for another confirm. That second confirm has to repeat the upload without admitting the device
// again, which the unchanged device count shows.
TEST_F(RelayPairing, AnUnansweredUploadCompletesAtTheNextConfirmWithoutAdmittingTwice) {
  // Long enough for the host's other calls on a loaded machine; the held upload outlasts it.
  host_.dispatcher.pairing().relay_options.request_timeout = 2s;
  const ordered_json started = start();
  const ordered_json prepared = prepare(started, started["pin"]);
  ASSERT_EQ(check(started)["status"], "waiting_join_confirmation");
  const std::string path = "/pair/sessions/" + started["session_id"].get<std::string>() + "/bundle";
  TestRelay::Script slow;
  slow.held = true;  // never answered within the host's timeout
  relay_.script("POST", path, slow);
  auto completing = complete_async(prepared);
  await_join_confirmation(started);
  const ordered_json args = {{"mode", "relay"}, {"sessionId", started["session_id"]}, {"accept", true}};
  // rfind with position 0 tests for a prefix only, so the rest of the message, which depends on
  // how the request failed, is left open.
  EXPECT_EQ(host_.error("confirm_pairing_session", args).rfind("pair relay upload bundle: ", 0), 0u);
  const auto admitted = host_.devices().size();
  // The script goes before the held request is released, so that the next upload gets the relay's
  // normal handling and is not held as well.
  relay_.unscript("POST", path);
  relay_.release();
  EXPECT_EQ(host_.ok("confirm_pairing_session", args)["status"], "completed");
  EXPECT_EQ(host_.devices().size(), admitted);
  const Reply joined = completing.get();
  EXPECT_TRUE(joined.ok) << joined.body.dump();
}

// In contrast to a timeout, an answered refusal is final: the session goes, and the device
// admitted just before the upload is revoked. The revocation must also travel in the operation
// log, which is why a third vault takes part.
TEST_F(RelayPairing, ARefusedUploadEndsThePairingAndRevokesTheAdmittedDevice) {
  // A device of the host's vault from before the pairing, which later syncs the host's log.
  const Uuid peer_id = Uuid::new_v4();
  // Built inside the locked scope but used after the pairing, hence the optional that outlives the
  // scope.
  std::optional<vault_core::Vault> peer;
  {
    auto h = host_.slot.lock();
    vault_core::Vault& host = h.value().session()->vault;
    const auto pair = vault_core::crypto::keys::SigningKeyPair::generate();
    const auto exchange = vault_core::crypto::keys::generate_x25519_identity_keypair();
    // Admits the peer and joins it from the returned snapshot directly, without the relay. It
    // knows the vault as it was before the pairing, so both the later admission and the revocation
    // have to reach it by sync.
    auto snap = host.admit_joining_device(peer_id, exchange.second, pair.public_key());
    ASSERT_TRUE(snap.ok()) << snap.error().message();
    auto joined = vault_core::Vault::join_from_snapshot(tmp_.path() / "peer", host.header(), host.vault_key(), peer_id,
                                                        pair, exchange.first, host.device_id(), *snap,
                                                        std::nullopt);
    ASSERT_TRUE(joined.ok()) << joined.error().message();
    peer.emplace(std::move(*joined));
  }
  const ordered_json started = start();
  const ordered_json prepared = prepare(started, started["pin"]);
  ASSERT_EQ(check(started)["status"], "waiting_join_confirmation");
  TestRelay::Script refuse;
  refuse.status = 500;
  refuse.body = "no";
  relay_.script("POST", "/pair/sessions/" + started["session_id"].get<std::string>() + "/bundle", refuse);
  // With no pause the join's polls run out quickly. Whether it sees no bundle or a rejection is
  // left open, as only its failure is asserted.
  joiner_.dispatcher.pairing().sleep = [](std::chrono::milliseconds) {};
  auto completing = complete_async(prepared);
  await_join_confirmation(started);
  const ordered_json args = {{"mode", "relay"}, {"sessionId", started["session_id"]}, {"accept", true}};
  EXPECT_EQ(host_.error("confirm_pairing_session", args).rfind("pair relay upload bundle: ", 0), 0u);
  EXPECT_EQ(host_.error("confirm_pairing_session", args),
            "pairing session " + started["session_id"].get<std::string>() + " not found");
  EXPECT_FALSE(completing.get().ok);
  EXPECT_FALSE(std::filesystem::exists(join_dir()));

  // Leaves out the host itself and the earlier peer, so exactly one device may remain: the joiner,
  // admitted once and now revoked.
  std::optional<Uuid> admitted;
  for (const auto& d : host_.devices()) {
    if (d.is_current || d.device_id == peer_id) continue;
    EXPECT_FALSE(admitted) << "a second device was admitted";
    admitted = d.device_id;
    EXPECT_TRUE(d.revoked);
  }
  ASSERT_TRUE(admitted);
  {
    auto h = host_.slot.lock();
    vault_core::Vault& host = h.value().session()->vault;
    // Asks for just the operations the peer's version vector lacks, that is, what the host logged
    // since the peer joined. A revoke recorded only in the host's own tables would not be among
    // them.
    auto ops = host.ops_since(*peer->version_vector());
    ASSERT_TRUE(ops.ok()) << ops.error().message();
    auto synced = peer->apply_remote_ops_with_peer_vv(*ops, *host.version_vector(), "p2p:" + host.device_id().to_string());
    ASSERT_TRUE(synced.ok()) << synced.error().message();
    EXPECT_TRUE(synced->failed.empty());
  }
  auto on_peer = peer->list_devices();
  ASSERT_TRUE(on_peer.ok());
  bool revoked_on_peer = false;
  for (const auto& d : *on_peer) revoked_on_peer |= d.device_id == *admitted && d.revoked;
  EXPECT_TRUE(revoked_on_peer);
}

// The cleanup after a refused upload needs an open vault. If the vault is locked at that moment,
// the session has to stay, or nothing would be left to revoke the admitted device from later.
TEST_F(RelayPairing, ARefusalWhileTheVaultIsLockedKeepsTheEntryUntilTheRevokeRuns) {
  const ordered_json started = start();
  const ordered_json prepared = prepare(started, started["pin"]);
  ASSERT_EQ(check(started)["status"], "waiting_join_confirmation");
  const std::string path = "/pair/sessions/" + started["session_id"].get<std::string>() + "/bundle";
  TestRelay::Script refuse;
  refuse.status = 500;
  refuse.body = "no";
  refuse.held = true;
  relay_.script("POST", path, refuse);
  joiner_.dispatcher.pairing().sleep = [](std::chrono::milliseconds) {};
  auto completing = complete_async(prepared);
  await_join_confirmation(started);
  const ordered_json args = {{"mode", "relay"}, {"sessionId", started["session_id"]}, {"accept", true}};
  // On its own thread because the confirm is stuck in the held upload until release(). `args` is
  // declared earlier and so outlives the future that refers to it.
  auto confirming = std::async(std::launch::async, [&] { return host_.call("confirm_pairing_session", args); });
  // Locked while the upload is on its way: the refusal finds no vault to revoke in.
  ASSERT_TRUE(relay_.wait_held());
  // Can only return if the confirm does not hold the vault slot during the upload; otherwise it
  // would wait for a release that comes one line later.
  host_.ok("lock");
  relay_.release();
  const Reply first = confirming.get();
  ASSERT_FALSE(first.ok);
  const std::string text = first.body.get<std::string>();
  // Both faults must be told in one message: the upload error in front and the failed revoke
  // behind it.
  const std::string tail = "; revoking the paired device failed: Vault is locked";
  EXPECT_EQ(text.rfind("pair relay upload bundle: ", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with(tail)) << text;

  host_.ok("unlock", {{"path", host_dir()}, {"password", "host password"}});
  // Refuses again, this time without holding the request, so the retry reaches the revoke in the
  // same call with the vault open.
  refuse.held = false;
  relay_.script("POST", path, refuse);
  // The confirm still fails with the upload error, but without the addition about revoking: the
  // revoke went through this time.
  EXPECT_EQ(host_.error("confirm_pairing_session", args).find("revoking"), std::string::npos);
  std::size_t revoked = 0;
  for (const auto& d : host_.devices()) revoked += d.revoked ? 1 : 0;
  // One revoked out of two devices, the host and the joiner. A retry that admitted the joiner
  // again would have made it three.
  EXPECT_EQ(revoked, 1u);
  EXPECT_EQ(host_.devices().size(), 2u);
  EXPECT_EQ(host_.error("confirm_pairing_session", args),
            "pairing session " + started["session_id"].get<std::string>() + " not found");
  EXPECT_FALSE(completing.get().ok);
}

TEST_F(RelayPairing, ASnapshotThatFailsAtConfirmAuthorisesNothingAndUsesNoNumber) {
  {
    // A TEMP trigger belongs to this database connection alone and aborts every insert into
    // snapshots. The admission thus fails at its snapshot step, and nothing of it may remain.
    auto h = host_.slot.lock();
    ASSERT_TRUE(h.value().session()->vault.db().execute_batch(
        "CREATE TEMP TRIGGER no_snapshot BEFORE INSERT ON snapshots BEGIN SELECT RAISE(ABORT, 'disk full'); END").ok());
  }
  const auto before = host_.footprint();
  const ordered_json started = start();
  const ordered_json prepared = prepare(started, started["pin"]);
  ASSERT_EQ(check(started)["status"], "waiting_join_confirmation");
  // No bundle ever comes: the joiner fails however soon its polls run out.
  joiner_.dispatcher.pairing().sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(5ms); };
  auto completing = complete_async(prepared);
  await_join_confirmation(started);
  const std::string text = host_.error("confirm_pairing_session",
                                       {{"mode", "relay"}, {"sessionId", started["session_id"]}, {"accept", true}});
  EXPECT_EQ(text.rfind("Failed to create snapshot for paired device: ", 0), 0u) << text;
  // Comparing the whole footprint shows that the device and its operation were undone together
  // with the snapshot, not just that no device is listed.
  EXPECT_EQ(host_.footprint(), before);
  EXPECT_FALSE(completing.get().ok);
  EXPECT_FALSE(std::filesystem::exists(join_dir()));

  // The next pairing's DeviceAuth takes the very number the failed one would have.
  {
    auto h = host_.slot.lock();
    ASSERT_TRUE(h.value().session()->vault.db().execute_batch("DROP TRIGGER no_snapshot").ok());
  }
  joiner_.pause_for_host();
  const auto [done, second_join] = pair_through();
  EXPECT_EQ(done["status"], "completed");
  ASSERT_TRUE(second_join.ok) << second_join.body.dump();
  // Exactly one more than before both attempts. Had the failed confirm used up a number, the
  // difference would be two.
  EXPECT_EQ(std::get<1>(host_.footprint()), std::get<1>(before) + 1);
}

TEST_F(RelayPairing, ARelayThatSwapsTheJoinersKeysGetsTheSessionRejectedAndNothingAuthorised) {
  using vault_core::testing::KeySwap;
  // Each key is swapped alone as well as together, because a check that covered just one of them
  // would still catch the case of both.
  const std::pair<KeySwap, const char*> cases[] = {
      {KeySwap::Both, "both keys, challenge signed by the relay"},
      {KeySwap::ExchangeOnly, "exchange key only, the joiner's proof kept"},
      {KeySwap::SigningOnly, "signing key only, challenge signed by the relay"},
  };
  joiner_.dispatcher.pairing().sleep = [](std::chrono::milliseconds) {};
  // Taken once ahead of the loop, so a leftover from one case also shows up in the later ones.
  const auto before = host_.footprint();
  for (const auto& [what, label] : cases) {
    SCOPED_TRACE(label);
    vault_core::testing::swap_client_keys(relay_, what);
    const ordered_json started = start();
    // Uses the correct PIN and succeeds, so the joiner notices nothing; only the host's check that
    // follows can tell the keys were exchanged.
    const ordered_json prepared = prepare(started, started["pin"]);
    EXPECT_EQ(check(started)["status"], "rejected");
    EXPECT_EQ(complete_async(prepared).get().body, "Pairing was rejected by the host device");
    EXPECT_EQ(host_.error("confirm_pairing_session",
                          {{"mode", "relay"}, {"sessionId", started["session_id"]}, {"accept", true}}),
              "pairing session " + started["session_id"].get<std::string>() + " not found");
    EXPECT_EQ(host_.footprint(), before);
    EXPECT_FALSE(std::filesystem::exists(join_dir()));
  }
}

// The joiner's acceptance and its later rejection can both be set when the host looks. The
// rejection has to win, or a device would be admitted that had already withdrawn.
TEST_F(RelayPairing, AJoinerThatConfirmsThenRejectsIsNeverFinalised) {
  const ordered_json started = start();
  const ordered_json prepared = prepare(started, started["pin"]);
  ASSERT_EQ(check(started)["status"], "waiting_join_confirmation");
  // The session code contains the session id and the join token, with which the hook below can
  // submit confirmations in the joiner's place.
  auto code = vault_core::pair_relay::decode_session_code(started["session_code"].get<std::string>());
  ASSERT_TRUE(code.ok());
  const std::string poll = "/pair/sessions/" + started["session_id"].get<std::string>() + "/client-auth";
  // Between the host's accepting confirmation and its poll, the joining side confirms and then
  // takes it back: the poll sees both flags.
  bool host_confirmed = false;
  // Steps in at one exact point. The host's own POST to /confirm arms the hook, and the next GET
  // of client-auth submits the acceptance and then the rejection before the relay answers it.
  // Clearing the flag makes this happen once.
  relay_.before_model([&](const TestRelay::Recorded& r, vault_core::pair::PairSessionMachine& store) {
    if (r.method == "POST" && r.path.ends_with("/confirm")) host_confirmed = true;
    if (host_confirmed && r.method == "GET" && r.path == poll) {
      (void)store.submit_confirmation(code->session_id, code->join_token, true);
      (void)store.submit_confirmation(code->session_id, code->join_token, false);
      host_confirmed = false;
    }
  });
  const auto before = host_.footprint();
  // The confirm itself succeeds as a command and reports "rejected" as its status, so the caller
  // sees an outcome and not an error.
  EXPECT_EQ(host_.ok("confirm_pairing_session",
                     {{"mode", "relay"}, {"sessionId", started["session_id"]}, {"accept", true}})["status"],
            "rejected");
  relay_.before_model(nullptr);
  EXPECT_EQ(host_.footprint(), before);
  EXPECT_EQ(host_.error("check_pairing_session", {{"mode", "relay"}, {"sessionId", started["session_id"]}}),
            "pairing session " + started["session_id"].get<std::string>() + " not found");
  joiner_.dispatcher.pairing().sleep = [](std::chrono::milliseconds) {};
  EXPECT_EQ(complete_async(prepared).get().body, "Pairing was rejected by the host device");
}

TEST_F(RelayPairing, StartAndPrepareSweepExpiredEntriesAndEachTableHoldsAtMostSixtyFour) {
  PairingTables& host_tables = host_.dispatcher.pairing();
  PairingTables& join_tables = joiner_.dispatcher.pairing();
  const Uuid stale = Uuid::new_v4();
  // operator[] creates the entry. An expiry of 1 ms after the epoch is long past, so any sweep has
  // to remove it.
  host_tables.relay_hosts[stale].expires_at_ms = 1;
  join_tables.relay_joins[stale].expires_at_ms = 1;
  const ordered_json started = start();
  EXPECT_EQ(host_tables.relay_hosts.count(stale), 0u);
  // Only the session just started is left, so the sweep ran within start and not at some later
  // call.
  EXPECT_EQ(host_tables.relay_hosts.size(), 1u);

  // The stale entry is still there, so the table now holds one more than the limit. Prepare sweeps
  // first, which leaves exactly kMaxPendingPerTable entries that never expire, and then refuses:
  // the table is full even after the sweep.
  for (std::size_t i = 0; i < kMaxPendingPerTable; ++i)
    join_tables.relay_joins[Uuid::new_v4()].expires_at_ms = UINT64_MAX;
  EXPECT_EQ(joiner_.error("prepare_pairing_join", {{"mode", "relay"},
                                                   {"relayUrl", relay_.url()},
                                                   {"sessionCode", started["session_code"]},
                                                   {"pin", started["pin"]}}),
            "too many pending pairings");
  EXPECT_EQ(join_tables.relay_joins.count(stale), 0u);
  EXPECT_EQ(join_tables.relay_joins.size(), kMaxPendingPerTable);
}

// Waits up to a minute for `done()`, checking every 10 ms.
template <class Pred>
bool eventually(Pred done) {
  // A steady clock keeps the limit unaffected by changes to the system time. The condition is
  // tested before the deadline, so it is tried at least once and a late success still counts.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A confirm belongs to the unlocked session it began in. If the vault is exchanged while the
// confirm waits for the relay, the admission must not land in whatever is open afterwards.
TEST_F(RelayPairing, AVaultLockedAndReopenedWhileConfirmWaitsOnTheRelayAdmitsNothing) {
  // A second vault of the same user, made on its own device and closed again.
  const std::string other_dir = (tmp_.path() / "other").string();
  std::tuple<std::size_t, std::uint64_t, std::int64_t> other_before;
  {
    Device other;
    other.ok("create_vault", {{"path", other_dir}, {"password", "other password"}});
    // Measured while this device has the vault open, to compare later with what the host finds in
    // the same vault.
    other_before = other.footprint();
  }
  struct Case {
    const char* label;
    std::string path;
    std::string password;
  };
  // The second case reopens the same directory with the same password. Comparing vault ids would
  // let it pass, so it shows that a new unlock alone already breaks the pairing.
  const Case cases[] = {{"another vault opened", other_dir, "other password"},
                        {"the same vault locked and opened again", host_dir(), "host password"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto before = host_.footprint();
    const ordered_json started = start();
    const ordered_json prepared = prepare(started, started["pin"]);
    ASSERT_EQ(check(started)["status"], "waiting_join_confirmation");
    auto completing = complete_async(prepared);
    ASSERT_TRUE(eventually([&] { return check(started)["status"] == "awaiting_host_confirmation"; }));
    // The confirm's poll is held at the relay while the user switches vaults.
    const std::string poll = "/pair/sessions/" + started["session_id"].get<std::string>() + "/client-auth";
    bool switched = false;
    // Installed only after the wait above, so the first matching GET is the confirm's and not one
    // caused by a check. It runs host commands while the confirm is waiting, which requires that
    // the confirm has let go of the slot. `switched` limits it to one run.
    relay_.before_model([&](const TestRelay::Recorded& r, vault_core::pair::PairSessionMachine&) {
      if (switched || r.method != "GET" || r.path != poll) return;
      switched = true;
      host_.ok("lock");
      host_.ok("unlock", {{"path", c.path}, {"password", c.password}});
    });
    EXPECT_EQ(host_.error("confirm_pairing_session",
                          {{"mode", "relay"}, {"sessionId", started["session_id"]}, {"accept", true}}),
              "pairing session vault context mismatch; restart pairing");
    // The hook refers to locals of this loop pass, so it has to go before they do.
    relay_.before_model(nullptr);
    EXPECT_TRUE(switched);
    const Reply joined = completing.get();
    EXPECT_FALSE(joined.ok);
    // The host's error also ends the session for the joiner, which learns of a rejection rather
    // than polling until it times out.
    EXPECT_EQ(joined.body, "Pairing was rejected by the host device");
    EXPECT_FALSE(std::filesystem::exists(join_dir()));
    // Neither vault gained a device, an operation or a snapshot.
    EXPECT_EQ(host_.footprint(), c.path == other_dir ? other_before : before);
    // Goes back to the host's vault, both to show that it is unchanged too and to give the next
    // case the state it starts from.
    host_.ok("lock");
    host_.ok("unlock", {{"path", host_dir()}, {"password", "host password"}});
    EXPECT_EQ(host_.footprint(), before);
  }
}

TEST_F(RelayPairing, AHeaderRewrittenByTheRelayFailsTheJoinAndWritesNothing) {
  using vault_core::VaultHeader;
  using vault_core::pairing::PairingBundle;
  struct Case {
    const char* label;
    std::function<void(PairingBundle&, VaultHeader&)> rewrite;
    const char* text;
  };
  // The cases keep only a pointer into this string, so it must stay alive and unchanged as long as
  // they do.
  const std::string integrity =
      "pairing bundle failed its integrity check: its vault key or header was changed after the host made it; "
      "nothing was written";
  // The first three change the header alone, and one flipped bit is enough. The last sets both
  // vault ids to the same new value, so comparing them with each other would find nothing; a
  // different check with its own message answers that case.
  const Case cases[] = {
      {"a bit of the recovery wrap", [](PairingBundle&, VaultHeader& h) { h.recovery_wrapped_vk.at(20) ^= 1; },
       integrity.c_str()},
      {"the key epoch", [](PairingBundle&, VaultHeader& h) { h.rekey_epoch += 1; }, integrity.c_str()},
      {"the header's vault id", [](PairingBundle&, VaultHeader& h) { h.vault_id = Uuid::new_v4(); },
       integrity.c_str()},
      {"both vault ids", [](PairingBundle& b, VaultHeader& h) { h.vault_id = b.vault_id = Uuid::new_v4(); },
       "pair relay returned mismatched vault_id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Decodes the bundle in transit, edits it and encodes it again, so the joiner receives
    // something well formed and has to notice the change by content. The function is copied into
    // the filter. A failed ASSERT leaves only the lambda, and the bundle then passes unchanged.
    relay_.filter_bundle([rewrite = c.rewrite](std::string& b64) {
      auto bytes = vault_core::codec::base64url_decode(b64);
      ASSERT_TRUE(bytes.ok());
      auto bundle = PairingBundle::from_bytes(*bytes);
      ASSERT_TRUE(bundle.ok());
      auto header = VaultHeader::from_bytes(bundle->header_data);
      ASSERT_TRUE(header.ok());
      rewrite(*bundle, *header);
      bundle->header_data = header->to_bytes().value();
      b64 = vault_core::codec::base64url_encode(bundle->to_bytes());
    });
    const ordered_json started = start();
    const ordered_json prepared = prepare(started, started["pin"]);
    ASSERT_EQ(check(started)["status"], "waiting_join_confirmation");
    auto completing = complete_async(prepared);
    // The host finishes normally, since the change happens after its upload; the joiner alone can
    // detect it.
    EXPECT_EQ(confirm_until_done(started)["status"], "completed");
    const Reply joined = completing.get();
    EXPECT_FALSE(joined.ok);
    EXPECT_EQ(joined.body, c.text);
    EXPECT_FALSE(std::filesystem::exists(join_dir()));
    // Taken out under the relay's lock, so its last run is ordered before anything that follows.
    relay_.filter_bundle(nullptr);
  }
}

TEST_F(RelayPairing, ARelaysFarExpiryIsKeptNoLongerThanAPairingLasts) {
  // A hundred years in milliseconds is 3,153,600,000,000, too much for 32 bits. Starting with an
  // int64_t makes the whole product 64 bits wide.
  relay_.skew_pair_clock(std::int64_t{100} * 365 * 24 * 3600 * 1000);
  const ordered_json started = start();
  const ordered_json prepared = prepare(started, started["pin"]);
  // Read after both commands, so it is no earlier than the time either of them used. The bound
  // thus cannot fail merely because the clock moved on between the calls.
  const std::uint64_t latest = now_ms() + vault_core::pair_relay::kPairSessionTtlMs;
  EXPECT_LE(started["expires_at_ms"].get<std::uint64_t>(), latest);
  EXPECT_LE(prepared["expires_at_ms"].get<std::uint64_t>(), latest);
  // The stored expiry decides when a sweep drops an entry, so the limit has to hold in the tables
  // as well as in the replies.
  for (const auto& [id, e] : host_.dispatcher.pairing().relay_hosts) EXPECT_LE(e.expires_at_ms, latest);
  for (const auto& [id, e] : joiner_.dispatcher.pairing().relay_joins) EXPECT_LE(e.expires_at_ms, latest);
}

// Needs neither a vault nor a relay that answers: a mode fault has to be found before anything
// else is looked at, so each call gets by with placeholder arguments.
TEST(PairingModes, TheModeIsTrimmedAndCaseSensitiveInAllSixCommands) {
  Device d;
  const std::string id = "00000000-0000-4000-8000-000000000000";
  const std::pair<std::string_view, ordered_json> calls[] = {
      {"start_pairing_session", {{"relayUrl", "http://127.0.0.1:1"}}},
      {"check_pairing_session", {{"sessionId", id}}},
      {"confirm_pairing_session", {{"sessionId", id}, {"accept", true}}},
      {"prepare_pairing_join", {{"relayUrl", ""}, {"sessionCode", "x"}, {"pin", "1"}}},
      {"complete_pairing_join", {{"joinId", id}, {"path", "/nonexistent"}, {"password", "password1"}}},
      {"reject_pairing_join", {{"joinId", id}}},
  };
  // Copies each pair, because the mode is written into the arguments twice.
  for (auto [name, args] : calls) {
    args["mode"] = "P2P";
    EXPECT_EQ(d.error(name, args), "unknown pairing transport mode 'P2P' (expected 'relay' or 'p2p')") << name;
    args["mode"] = " p2p ";
    // The call may well fail for another reason, such as an unknown session. Only a complaint
    // about the mode would show that the blanks were not trimmed; dump() allows the search
    // whatever type the body has.
    EXPECT_EQ(d.call(name, args).body.dump().find("unknown pairing transport"), std::string::npos) << name;
  }
  // No vault is open in any of these three calls, yet the first two report the URL. The URL is
  // therefore checked before the vault, and the locked vault shows only once a usable URL is
  // given.
  EXPECT_EQ(d.error("start_pairing_session", {{"mode", "relay"}}), "relay_url is required for mode=relay");
  EXPECT_EQ(d.error("start_pairing_session", {{"mode", "relay"}, {"relayUrl", "  "}}), "Relay URL cannot be empty");
  EXPECT_EQ(d.error("start_pairing_session", {{"mode", "relay"}, {"relayUrl", "http://127.0.0.1:1"}}),
            "Vault is locked");
  // These commands carry the relay in their name and are called without a mode. The blank PIN is
  // reported although the session code "x" is no real code either.
  EXPECT_EQ(d.error("prepare_join_vault_via_relay", {{"relayUrl", "http://127.0.0.1:1"}, {"sessionCode", "x"},
                                                     {"pin", "  "}}),
            "Pairing PIN cannot be empty");
  // The id is trimmed before it is parsed and quoted: " nope " is six characters long, but the
  // message shows 'nope' and counts four.
  EXPECT_EQ(d.error("check_relay_pairing_session", {{"sessionId", " nope "}}),
            "invalid session id 'nope': invalid length: expected 32, 36, 38 or 45 characters, found 4");
}

}  // namespace
}  // namespace vault_desktop::commands
