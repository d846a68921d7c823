// The host's pairing session store: lifetimes and limits, the order of its checks, one bundle
// for one taker, and the host's transport over it carrying a whole real exchange.
#include "core/pair/machine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "core/codec/base64.hpp"
#include "core/pair/bundle.hpp"
#include "core/pair/p2p.hpp"
#include "core/pair/pairing.hpp"
#include "core/pair/transport.hpp"
#include "support/must.hpp"

namespace vault_core::pair {
namespace {

using BundleKind = PairBundleStatus::Kind;
// Every expiry asserted on the fixture is this value plus a lifetime, so the tests compare exact
// numbers instead of wall-clock ranges.
constexpr std::uint64_t kStart = 1'700'000'000'000ULL;

// The store takes its time from `now`, which a test moves by plain assignment. `now` stands before
// `store`, so it is initialised before the store can call its clock and outlives the store at
// destruction. It is atomic because the eight-thread test calls the store from several threads at
// once.
struct PairSessionStore : ::testing::Test {
  std::atomic<std::uint64_t> now{kStart};
  PairSessionMachine store{PairSessionMachine::Settings{.clock = [this] { return now.load(); }}};
  codec::Uuid vault = codec::Uuid::new_v4();
  codec::Uuid host = codec::Uuid::new_v4();

  // A null `v` means the fixture's own vault. A refusal is thrown, which lets tests write
  // EXPECT_NO_THROW(create()) to say that a session fits; tests that expect a refusal call
  // create_session directly to read its error.
  PairSessionCreated create(std::uint64_t ttl = 300'000, const codec::Uuid* v = nullptr) {
    auto r = store.create_session(v ? *v : vault, host, "QQ", "Yw", ttl);
    if (!r.ok()) throw std::runtime_error(r.error().message());
    return r.value();
  }
  // The store takes these short texts as they are, which is enough for tests about session state.
  // The device id is fresh on each call.
  static wire::PairClientAuthPayload auth() { return {"Qg", codec::Uuid::new_v4(), "ZQ", "cw", "cA"}; }
  // Authenticated, both sides accepted, bundle uploaded.
  PairSessionCreated ready_session(const codec::Uuid* v = nullptr) {
    // The order matters: a new client authentication clears acceptances given earlier, and
    // upload_bundle answers sas_pending until both sides have accepted. The EXPECTs do not stop
    // the caller if a step fails.
    auto s = create(300'000, v);
    EXPECT_TRUE(store.submit_client_auth(s.session_id, s.join_token, auth()).ok());
    EXPECT_TRUE(store.submit_confirmation(s.session_id, s.host_token, true).ok());
    EXPECT_TRUE(store.submit_confirmation(s.session_id, s.join_token, true).ok());
    EXPECT_TRUE(store.upload_bundle(s.session_id, s.host_token, "YnVuZGxl").ok());
    return s;
  }
};

// Turns a result into one comparable string. "ok" is not one of the error codes, so a success
// cannot be mistaken for a failure.
std::string err(const auto& r) { return r.ok() ? "ok" : std::string(r.error().code()); }

TEST_F(PairSessionStore, LifetimesAreBoundedAndTheExpirySaturates) {
  // Pairs of requested ttl and granted lifetime. Requests are clamped to 300,000..1,800,000 ms:
  // 299,999 is raised to 300,000, 600,000 passes unchanged, and 2,000,000 is cut to 1,800,000. A
  // ttl of 0 is thus a request for the shortest lifetime.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 300'000}, {1'000, 300'000}, {299'999, 300'000}, {600'000, 600'000}, {2'000'000, 1'800'000}};
  for (const auto& [ttl, lifetime] : cases) {
    SCOPED_TRACE(ttl);
    EXPECT_EQ(create(ttl).expires_at_ms, kStart + lifetime);
  }
  // With 100 ms left before the largest value, adding 300,000 would wrap round to 299,899, an
  // expiry far in the past. The sum must stop at the maximum instead, or the session would be born
  // expired.
  now = std::numeric_limits<std::uint64_t>::max() - 100;
  EXPECT_EQ(create().expires_at_ms, std::numeric_limits<std::uint64_t>::max());

  const auto s = create();
  EXPECT_EQ(s.host_token.size(), kTokenChars);
  EXPECT_EQ(s.join_token.size(), kTokenChars);
  EXPECT_TRUE(codec::base64url_decode(s.join_token).ok());
  // The two tokens decide which side a caller is, so they must differ within a session.
  EXPECT_NE(s.host_token, s.join_token);
  // The version of a UUID is the upper half of byte 6, hence the shift by four bits.
  EXPECT_EQ(s.session_id.bytes[6] >> 4, 4) << "a version 4 id";
}

TEST_F(PairSessionStore, ASessionLivesThroughItsLastMillisecondAndIsDroppedAfter) {
  const auto s = create();
  // The boundary is inclusive: a session is still served when the clock equals its expiry and is
  // gone one millisecond later.
  now = s.expires_at_ms;
  EXPECT_EQ(err(store.get_join_info(s.session_id, s.join_token)), "ok");
  now = s.expires_at_ms + 1;
  // The lookup that discovers the expiry also removes the session, so the same call answers
  // "expired" once and "not_found" from then on. Swapping these two lines' expectations would test
  // a different rule.
  EXPECT_EQ(err(store.get_join_info(s.session_id, s.join_token)), "expired");
  EXPECT_EQ(err(store.get_join_info(s.session_id, s.join_token)), "not_found");

  const auto t = create();
  // consume_bundle does not fail on an unknown id: it succeeds with the kind Expired, the same
  // answer an outdated session gets below. A host token on a live session is an error, though,
  // since taking the bundle belongs to the joining side.
  EXPECT_EQ(store.consume_bundle(codec::Uuid::new_v4(), t.join_token).value().kind, BundleKind::Expired);
  EXPECT_EQ(err(store.consume_bundle(t.session_id, t.host_token)), "unauthorized");
  now = t.expires_at_ms + 1;
  EXPECT_EQ(store.consume_bundle(t.session_id, t.join_token).value().kind, BundleKind::Expired);
}

TEST_F(PairSessionStore, SixtyFourActiveSessionsPerVaultAndRejectedOnesCount) {
  std::vector<PairSessionCreated> open;
  // The ready session goes in first so that open[0] can be consumed later. The loop starts at 1
  // and brings the vault to exactly 64.
  open.push_back(ready_session());
  for (int i = 1; i < 64; ++i) open.push_back(create());
  // Rejecting a session does not free its place, so the vault still counts 64 and the next
  // creation is refused.
  ASSERT_TRUE(store.submit_confirmation(open[1].session_id, open[1].join_token, false).ok());
  auto refused = store.create_session(vault, host, "QQ", "Yw", 0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), "too_many");
  EXPECT_EQ(refused.error().message(), "too many active pair sessions for vault (max=64)");
  const codec::Uuid other_vault = codec::Uuid::new_v4();
  EXPECT_NO_THROW(create(300'000, &other_vault)) << "the limit is per vault";

  // Consuming one leaves 63 counted sessions, the create() below makes 64 again, and the creation
  // after that is refused once more.
  ASSERT_EQ(store.consume_bundle(open[0].session_id, open[0].join_token).value().kind, BundleKind::Ready);
  EXPECT_NO_THROW(create()) << "a consumed session no longer counts";
  EXPECT_FALSE(store.create_session(vault, host, "QQ", "Yw", 0).ok());
  // All sessions so far were created at kStart with a lifetime of 300,000, the other vault's
  // included. One millisecond past that, a single creation purges them all and leaves itself,
  // hence the count of 1.
  now = kStart + 300'001;
  EXPECT_NO_THROW(create()) << "expired sessions are purged";
  EXPECT_EQ(store.session_count(), 1u);
}

TEST_F(PairSessionStore, TheTableHoldsAtMost2048AndExpiredOnesArePurgedFirst) {
  for (int i = 0; i < 2048; ++i) {
    // A new vault for each session keeps the limit of 64 per vault out of play, so the size of the
    // whole table is what refuses the next one. The first 1000 expire at 300,000 ms and the other
    // 1048 at 600,000 ms.
    const codec::Uuid v = codec::Uuid::new_v4();
    create(i < 1000 ? 300'000 : 600'000, &v);
  }
  const codec::Uuid fresh_vault = codec::Uuid::new_v4();
  auto refused = store.create_session(fresh_vault, host, "QQ", "Yw", 0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "pair session capacity reached (max=2048); retry later");
  now = kStart + 300'001;
  // The purge has to run before the capacity check, or this would be refused as well. It drops the
  // 1000 short-lived sessions: 2048 - 1000 + 1 = 1049.
  EXPECT_NO_THROW(create(300'000, &fresh_vault));
  EXPECT_EQ(store.session_count(), 1049u);
}

TEST_F(PairSessionStore, ChecksRunInTheirFixedOrder) {
  // Each row: how to prepare a session, then one operation and what it must answer.
  enum class Prep { Open, Authenticated, HostAccepted, Consumed, Rejected };
  // `op` receives the store and the prepared session and reduces the answer to a string, so one
  // table can hold operations with different result types.
  struct Row {
    const char* name;
    Prep prep;
    std::function<std::string(PairSessionMachine&, const PairSessionCreated&)> op;
    std::string want;
  };
  // 43 characters is what 32 bytes take in unpadded base64url.
  const std::string wrong = std::string(43, 'A');
  // The rows pin which check wins when several would fail. get_join_info and submit_client_auth
  // look at the token before the state: a wrong token on a consumed session gives "unauthorized".
  // submit_confirmation looks at the state first: the same wrong token gives "consumed" or
  // "rejected". upload_bundle checks the token, then the client authentication, then the
  // acceptances.
  const std::vector<Row> rows = {
      {"upload before any auth", Prep::Open,
       [](auto& m, auto& s) { return err(m.upload_bundle(s.session_id, s.host_token, "b")); }, "client_auth_missing"},
      {"upload with auth, no confirmation", Prep::Authenticated,
       [](auto& m, auto& s) { return err(m.upload_bundle(s.session_id, s.host_token, "b")); }, "sas_pending"},
      {"upload with the host's acceptance only", Prep::HostAccepted,
       [](auto& m, auto& s) { return err(m.upload_bundle(s.session_id, s.host_token, "b")); }, "sas_pending"},
      {"upload with the join token", Prep::HostAccepted,
       [](auto& m, auto& s) { return err(m.upload_bundle(s.session_id, s.join_token, "b")); }, "unauthorized"},
      {"second client auth", Prep::Authenticated,
       [](auto& m, auto& s) { return err(m.submit_client_auth(s.session_id, s.join_token, auth())); },
       "client_auth_already_submitted"},
      {"client auth on a rejected session", Prep::Rejected,
       [](auto& m, auto& s) { return err(m.submit_client_auth(s.session_id, s.join_token, auth())); }, "rejected"},
      {"client auth with the host token", Prep::Rejected,
       [](auto& m, auto& s) { return err(m.submit_client_auth(s.session_id, s.host_token, auth())); }, "unauthorized"},
      {"join info once consumed", Prep::Consumed,
       [](auto& m, auto& s) { return err(m.get_join_info(s.session_id, s.join_token)); }, "consumed"},
      {"join info, wrong token, consumed", Prep::Consumed,
       [&](auto& m, auto& s) { return err(m.get_join_info(s.session_id, wrong)); }, "unauthorized"},
      {"confirmation, wrong token, consumed", Prep::Consumed,
       [&](auto& m, auto& s) { return err(m.submit_confirmation(s.session_id, wrong, true)); }, "consumed"},
      {"confirmation, wrong token, rejected", Prep::Rejected,
       [&](auto& m, auto& s) { return err(m.submit_confirmation(s.session_id, wrong, true)); }, "rejected"},
      {"confirmation, wrong token", Prep::Open,
       [&](auto& m, auto& s) { return err(m.submit_confirmation(s.session_id, wrong, true)); }, "unauthorized"},
      {"confirmation, a token one character short", Prep::Open,
       [](auto& m, auto& s) { return err(m.submit_confirmation(s.session_id, s.host_token.substr(1), true)); },
       "unauthorized"},
      {"poll once consumed", Prep::Consumed,
       [](auto& m, auto& s) { return err(m.poll_client_auth(s.session_id, s.host_token)); }, "ok"},
      {"poll with the join token", Prep::Open,
       [](auto& m, auto& s) { return err(m.poll_client_auth(s.session_id, s.join_token)); }, "unauthorized"},
      {"consume on rejected", Prep::Rejected,
       [](auto& m, auto& s) {
         // consume_bundle reports the session's state as a kind inside a successful result, so
         // err() would say "ok" here. "?" stands for a kind other than the wanted one.
         return m.consume_bundle(s.session_id, s.join_token).value().kind == BundleKind::Rejected ? "Rejected" : "?";
       },
       "Rejected"},
      {"consume before upload", Prep::HostAccepted,
       [](auto& m, auto& s) {
         return m.consume_bundle(s.session_id, s.join_token).value().kind == BundleKind::Waiting ? "Waiting" : "?";
       },
       "Waiting"},
      {"consume again", Prep::Consumed,
       [](auto& m, auto& s) {
         return m.consume_bundle(s.session_id, s.join_token).value().kind == BundleKind::Consumed ? "Consumed" : "?";
       },
       "Consumed"},
  };
  // Rows do not share a session, since many of the operations change it. They do share the
  // fixture's vault, so the table has to stay below 64 sessions that count.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A bundle can be consumed only after authentication, two acceptances and an upload, so that
    // preparation starts from ready_session(); the others build on a bare session.
    PairSessionCreated s = row.prep == Prep::Consumed ? ready_session() : create();
    if (row.prep == Prep::Authenticated || row.prep == Prep::HostAccepted) {
      ASSERT_TRUE(store.submit_client_auth(s.session_id, s.join_token, auth()).ok());
    }
    // The acceptance comes after the authentication above, which would otherwise clear it.
    if (row.prep == Prep::HostAccepted) {
      ASSERT_TRUE(store.submit_confirmation(s.session_id, s.host_token, true).ok());
    }
    if (row.prep == Prep::Consumed) {
      ASSERT_EQ(store.consume_bundle(s.session_id, s.join_token).value().kind, BundleKind::Ready);
    }
    // One side's refusal is enough to reject a session, even with no client authentication
    // submitted.
    if (row.prep == Prep::Rejected) {
      ASSERT_TRUE(store.submit_confirmation(s.session_id, s.join_token, false).ok());
    }
    EXPECT_EQ(row.op(store, s), row.want);
  }
}

TEST_F(PairSessionStore, ConfirmationsAndRejectionMoveTheSessionAsTheHostSeesIt) {
  const auto s = create();
  // The returned side is derived from the token presented. The host may accept before a client has
  // authenticated, and the poll shows that acceptance until the authentication below resets it.
  ASSERT_EQ(store.submit_confirmation(s.session_id, s.host_token, true).value(), PairSide::Host);
  ASSERT_TRUE(store.poll_client_auth(s.session_id, s.host_token).value().host_confirmed);
  ASSERT_TRUE(store.submit_client_auth(s.session_id, s.join_token, auth()).ok());
  auto poll = store.poll_client_auth(s.session_id, s.host_token).value();
  EXPECT_TRUE(poll.client_auth.has_value());
  EXPECT_FALSE(poll.host_confirmed) << "a new client authentication clears earlier acceptances";

  EXPECT_EQ(store.submit_confirmation(s.session_id, s.join_token, true).value(), PairSide::Join);
  // A refusal outweighs the acceptance the joining side has just given. Polling a rejected session
  // still succeeds, but shows the rejection and no longer hands out the client's authentication.
  EXPECT_EQ(store.submit_confirmation(s.session_id, s.host_token, false).value(), PairSide::Host);
  poll = store.poll_client_auth(s.session_id, s.host_token).value();
  EXPECT_TRUE(poll.rejected);
  EXPECT_FALSE(poll.client_auth.has_value());
  EXPECT_EQ(err(store.get_join_info(s.session_id, s.join_token)), "rejected");

  const auto r = ready_session();
  const auto first = store.consume_bundle(r.session_id, r.join_token).value();
  EXPECT_EQ(first, (PairBundleStatus{BundleKind::Ready, "YnVuZGxl"}));
  // The session held an uploaded bundle and was then consumed; the consumed state is reported
  // ahead of bundle_already_uploaded.
  EXPECT_EQ(err(store.upload_bundle(r.session_id, r.host_token, "again")), "consumed");
}

TEST_F(PairSessionStore, EightThreadsTakingOneBundleGetOneReady) {
  // A race may not show in one attempt, so it is repeated on fresh sessions. Each round consumes
  // its session, so the 20 rounds do not add up towards the vault's limit.
  for (int round = 0; round < 20; ++round) {
    const auto s = ready_session();
    // `go` holds the threads at the gate until all eight have been started, so that their calls
    // overlap instead of running one after another.
    std::atomic<int> ready{0}, consumed{0}, go{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&] {
        while (go.load() == 0) std::this_thread::yield();
        const auto k = store.consume_bundle(s.session_id, s.join_token).value().kind;
        (k == BundleKind::Ready ? ready : consumed)++;
      });
    go = 1;
    for (auto& t : threads) t.join();
    EXPECT_EQ(ready.load(), 1);
    EXPECT_EQ(consumed.load(), 7);
  }
}

TEST(PairErrorCodes, EachKindHasItsWireCodeAndMessageInTheErrorFrame) {
  const std::tuple<PairError, const char*, const char*> rows[] = {
      {PairError(PairErrorKind::NotFound), "not_found", "pair session not found or expired"},
      {PairError(PairErrorKind::Expired), "expired", "pair session expired"},
      {PairError(PairErrorKind::Consumed), "consumed", "pair session already consumed"},
      {PairError(PairErrorKind::Rejected), "rejected", "pair session rejected"},
      {PairError(PairErrorKind::Unauthorized), "unauthorized", "unauthorized"},
      {PairError(PairErrorKind::ClientAuthAlreadySubmitted), "client_auth_already_submitted",
       "pair client auth already submitted; create a new session to retry join"},
      {PairError(PairErrorKind::BundleAlreadyUploaded), "bundle_already_uploaded", "pair bundle already uploaded"},
      {PairError(PairErrorKind::SasPending), "sas_pending", "pair SAS confirmation pending"},
      {PairError(PairErrorKind::ClientAuthMissing), "client_auth_missing", "pair client auth not submitted"},
      {PairError::capacity_reached(2048), "too_many", "pair session capacity reached (max=2048); retry later"},
  };
  for (const auto& [e, code, message] : rows) {
    EXPECT_EQ(e.code(), code);
    EXPECT_EQ(e.message(), message);
    // The error frame carries the code and message unchanged. The expected value is wrapped in
    // PairFrameResponse so that both sides of the comparison have the same type.
    EXPECT_EQ(p2p::error_frame(e), p2p::PairFrameResponse(p2p::Error{code, message}));
  }
}

TEST(P2pHostLocalTransport, CarriesAWholeExchangeBetweenTheHostAndItsStore) {
  auto machine = std::make_shared<PairSessionMachine>();
  P2pHostLocal local(machine);
  const codec::Uuid vault = codec::Uuid::new_v4(), host_id = codec::Uuid::new_v4();
  pairing::PairingHost host(host_id);
  const auto msg = test::must(host.start_spake());
  std::array<std::uint8_t, 32> challenge{};
  pairing::os_bytes().fill(challenge);
  // This store runs on the real clock, so the expiry cannot be matched exactly. It is bracketed by
  // readings taken before and after the creation, each plus the 300,000 ms that a ttl of 0 is
  // raised to.
  const std::uint64_t before = system_now_ms();
  const auto created = test::must(local.create_session(vault, host_id, msg, challenge, 0, ""));
  EXPECT_GE(created.expires_at_ms, before + 300'000);
  EXPECT_LE(created.expires_at_ms, system_now_ms() + 300'000);

  // With no client yet, the poll succeeds with an empty status; waiting is not an error.
  auto status = test::must(local.poll_client_auth(created.session_id, created.host_token));
  EXPECT_EQ(status, pair_relay::PairRelayClientAuthStatus{});

  // The joining side, through the store as the P2P pairing host would serve it.
  const auto info = machine->get_join_info(created.session_id, created.join_token).value();
  EXPECT_EQ(info.vault_id, vault);
  // The PIN goes straight from host to client and never through the store, which carries just the
  // messages of the exchange.
  pairing::PairingClient client(host.pin());
  ASSERT_TRUE(client.finish_spake(test::must(decode_b64("host_spake_msg", info.host_spake_msg_b64))).ok());
  const auto signing = crypto::keys::SigningKeyPair::generate();
  const auto exchange = crypto::keys::generate_x25519_identity_keypair().second;
  const codec::Uuid device = codec::Uuid::new_v4();
  const auto wire_challenge = test::must(decode_b64("challenge", info.challenge_b64));
  // The span below takes 32 bytes from a bare pointer, so the size has to be established first;
  // ASSERT stops the test if it is wrong.
  ASSERT_EQ(wire_challenge.size(), 32u);
  const auto proof = test::must(client.prove_possession(
      signing, std::span<const std::uint8_t, 32>(wire_challenge.data(), 32), device, exchange));
  const pair_relay::PairRelayClientAuth auth{
      {client.client_message().begin(), client.client_message().end()}, device, {exchange.begin(), exchange.end()},
      {signing.public_key().begin(), signing.public_key().end()}, {proof.begin(), proof.end()}};
  ASSERT_TRUE(machine->submit_client_auth(created.session_id, created.join_token, to_payload(auth)).ok());

  status = test::must(local.poll_client_auth(created.session_id, created.host_token));
  ASSERT_TRUE(status.client_auth);
  // The fields went into the store as base64 text through to_payload and came back decoded, so
  // equality shows that the two conversions undo each other.
  EXPECT_EQ(*status.client_auth, auth);
  const auto& got = *status.client_auth;
  // The host checks the proof against the challenge it generated itself; the client signed the
  // copy it read from the store, so both must be the same 32 bytes.
  ASSERT_TRUE(host.finish_spake({got.client_spake_msg, got.device_id,
                                 std::span<const std::uint8_t, 32>(got.exchange_key.data(), 32),
                                 std::span<const std::uint8_t, 32>(got.signing_key.data(), 32), got.proof_signature},
                                challenge)
                  .ok());
  // Each side derives its words from its own finished exchange, so equal words show that both
  // ended with the same secret.
  EXPECT_EQ(test::must(host.sas_words()), test::must(client.sas_words()));

  test::must_ok(local.submit_confirmation(created.session_id, created.host_token, true));
  const std::array<std::uint8_t, 32> vault_key{7, 7, 7};
  pairing::PairingBundle bundle{vault, host_id, test::must(host.encrypt_vault_key(vault_key)), {0xa0}, {0xa0}};
  // With the host's acceptance alone the store refuses, and the transport puts the name of its
  // operation in front of the store's message. The refusal leaves the session usable: the same
  // bytes are uploaded after the joiner accepts.
  EXPECT_EQ(local.upload_bundle(created.session_id, created.host_token, bundle.to_bytes()).error().message(),
            "serialization error: pair p2p host upload: pair SAS confirmation pending");
  ASSERT_TRUE(machine->submit_confirmation(created.session_id, created.join_token, true).ok());
  test::must_ok(local.upload_bundle(created.session_id, created.host_token, bundle.to_bytes()));

  const auto taken = machine->consume_bundle(created.session_id, created.join_token).value();
  ASSERT_EQ(taken.kind, BundleKind::Ready);
  const auto decoded = test::must(pairing::PairingBundle::from_bytes(test::must(decode_b64("bundle", taken.bundle_b64))));
  // The key began with the byte 7, so reading it back shows that the joiner decrypted what the
  // host encrypted.
  EXPECT_EQ(test::must(client.decrypt_vault_key(decoded.encrypted_vault_key)).bytes()[0], 7);
  EXPECT_EQ(local.submit_confirmation(created.session_id, created.host_token, true).error().message(),
            "serialization error: pair p2p host confirm: pair session already consumed");
}

TEST(P2pHostLocalTransport, MalformedStoredFieldsAndStrictBase64) {
  auto machine = std::make_shared<PairSessionMachine>();
  P2pHostLocal local(machine);
  const std::array<std::uint8_t, 32> challenge{};
  const auto created = test::must(local.create_session(codec::Uuid::new_v4(), codec::Uuid::new_v4(),
                                                       std::vector<std::uint8_t>(33, 0x41), challenge, 0, ""));
  // The third field is the exchange key. The store keeps its text undecoded, so the stray "=" at
  // index 2 is accepted here and surfaces when the host's transport decodes it.
  ASSERT_TRUE(machine->submit_client_auth(created.session_id, created.join_token,
                                          {"QQ", codec::Uuid::new_v4(), "ZQ=", "cw", "cA"}).ok());
  // Polling twice shows that a decoding failure does not use up or alter the stored
  // authentication.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(local.poll_client_auth(created.session_id, created.host_token).error().message(),
              "serialization error: pair p2p decode exchange_key: invalid symbol at 2");
  EXPECT_EQ(local.poll_client_auth(codec::Uuid::new_v4(), created.host_token).error().message(),
            "serialization error: pair p2p host poll: pair session not found or expired");

  EXPECT_TRUE(test::must(decode_b64("x", "")).empty());
  // Three characters carry 18 bits: two bytes and two bits left over. In "AAA" those bits are
  // zero; in "AAB" the last character has the value 1, so they are not and the text is refused at
  // index 2. A lone "A" has six bits, less than one byte.
  EXPECT_EQ(test::must(decode_b64("x", "AAA")), (std::vector<std::uint8_t>{0, 0}));
  EXPECT_EQ(decode_b64("bundle", "AAB").error().message(), "serialization error: pair p2p decode bundle: non-zero trailing bits at 2");
  EXPECT_EQ(decode_b64("bundle", "A").error().kind(), ErrorKind::Serialization);
}

}  // namespace
}  // namespace vault_core::pair
