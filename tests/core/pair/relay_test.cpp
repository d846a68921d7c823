// The relay pairing client against the test relay on 127.0.0.1: a whole pairing through the
// relay's model, then scripted answers for each failure.
#include <gtest/gtest.h>

#include <functional>

#include "core/codec/base64.hpp"
#include "core/codec/text.hpp"
#include "core/pair/relay.hpp"
#include "core/sync/client.hpp"
#include "fixtures/test_relay.hpp"
#include "support/must.hpp"

// Scripts name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vault_core::pair_relay {
namespace {

using test::must;
using test::must_ok;
using testing::TestRelay;

// These parses are dereferenced unchecked while statics are initialized, so a malformed literal
// would fail before any test could report it.
const Uuid kVault = *Uuid::parse("0f5d2a7e-8c1b-4c3d-9e2f-1a2b3c4d5e6f");
const Uuid kHost = *Uuid::parse("11111111-2222-4333-8444-555555555555");
const Uuid kJoiner = *Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
// The hex letters give DecodeTable's upper-case row something to change. No relay session is ever
// created under this id: FailureTable scripts the answers for it.
const Uuid kSession = *Uuid::parse("c0ffee00-1234-4abc-8def-0123456789ab");

// Caps a request at ten seconds, so a relay that never answers ends in a failed test instead of a
// stalled run.
sync::RelayAgentOptions quick() {
  sync::RelayAgentOptions o;
  o.request_timeout = std::chrono::seconds(10);
  return o;
}

// Derived from fixed inputs, so each call gives the same string and a test can compare a recorded
// header with a fresh call. The copy into std::string is finished before the temporary token is
// destroyed.
std::string relay_token() {
  std::array<std::uint8_t, 32> key{};
  key.fill(3);
  return std::string(codec::text_of(sync::derive_relay_auth_token(kVault, key).bytes()));
}

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t v) { return std::vector<std::uint8_t>(n, v); }

TEST(PairSessionCode, DecodeTable) {
  const std::string id = kSession.to_string();
  std::string upper = id;
  // toupper is undefined for negative values, hence the cast through unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The id without its dashes, 32 hex digits, which the decoder must accept as well as the
  // 36-character form.
  std::string plain;
  for (char c : id)
    if (c != '-') plain.push_back(c);
  struct Case {
    std::string code;
    std::string token;  // expected token, or the error message
    bool ok;
  };
  // White space is trimmed from the ends of the whole code, and the first colon splits id from
  // token, so "a:b" survives as a token. A blank before the colon is inside the code and counts
  // towards the id: 36 + 1 = 37 characters, a length error. With no colon at all the format is
  // refused before the id is looked at. The position in the `z` message counts from 1.
  const std::vector<Case> cases = {
      {" \n" + id + ":tok-1\t\n", "tok-1", true},
      {id + ":a:b", "a:b", true},
      {upper + ":t", "t", true},
      {plain + ":t", "t", true},
      {id + " :t", "serialization error: invalid session id: invalid length: expected 32, 36, 38 or 45 characters, found 37", false},
      {id + ":", "invalid header: join token cannot be empty", false},
      {id + ":   ", "invalid header: join token cannot be empty", false},
      {id, "invalid header: invalid session code format", false},
      {"", "invalid header: invalid session code format", false},
      {"zz" + id.substr(2) + ":t", "serialization error: invalid session id: invalid character: expected [0-9a-fA-F-], found `z` at 1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    auto r = decode_session_code(c.code);
    if (c.ok) {
      // Must be fatal, since the next lines read through the result.
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->session_id, kSession);
      EXPECT_EQ(r->join_token, c.token);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.token);
    }
  }
  // A token holding a colon needs no escaping, because decoding splits at the first colon only.
  const auto back = must(decode_session_code(encode_session_code(kSession, "x:y")));
  EXPECT_EQ(back.session_id, kSession);
  EXPECT_EQ(back.join_token, "x:y");
}

// Host and joiner are separate clients sharing one relay, so whatever one learns from the other
// has passed through the relay or the session code. The steps build on each other: register,
// create, join, authenticate, confirm twice, upload, consume.
TEST(PairRelay, AWholePairingThroughTheRelay) {
  TestRelay relay;
  const PairRelayClient host = must(PairRelayClient::create(relay.url(), quick()));
  const std::vector<std::uint8_t> spake = bytes(33, 0x21);
  std::array<std::uint8_t, 32> challenge{};
  // Filled with a nonzero value because get_join_info refuses an all-zero challenge, as
  // FailureTable shows.
  challenge.fill(0x42);

  // The vault token is registered before the session is created with it. The blanks around it are
  // deliberate: the header check at the end expects the bare token.
  must_ok(host.register_vault_token(kVault, "  " + relay_token() + "\n"));
  const auto created = must(host.create_session(kVault, kHost, spake, challenge, kPairSessionTtlMs, relay_token()));
  const std::string code = encode_session_code(created.session_id, created.join_token);

  // The joining device.
  const SessionCode parsed = must(decode_session_code(code));
  const PairRelayClient join = must(PairRelayClient::create(relay.url(), quick()));
  const PairRelayJoinInfo info = must(join.get_join_info(parsed.session_id, parsed.join_token));
  EXPECT_EQ(info.vault_id, kVault);
  EXPECT_EQ(info.host_device_id, kHost);
  EXPECT_EQ(info.host_spake_msg, spake);
  EXPECT_EQ(info.challenge, challenge);
  EXPECT_EQ(info.expires_at_ms, created.expires_at_ms);

  // Polling before the joiner has answered is a success with no client_auth, not an error, so the
  // host can tell waiting from failure.
  EXPECT_FALSE(must(host.get_client_auth_status(created.session_id, created.host_token)).client_auth.has_value());
  // Each byte field has its own fill value, so two fields swapped on the way would break the
  // equality below.
  const PairRelayClientAuth auth{bytes(33, 1), kJoiner, bytes(32, 2), bytes(32, 3), bytes(64, 4)};
  must_ok(join.submit_client_auth(parsed.session_id, parsed.join_token, auth));
  const auto status = must(host.get_client_auth_status(created.session_id, created.host_token));
  ASSERT_TRUE(status.client_auth.has_value());
  EXPECT_EQ(*status.client_auth, auth);
  // Submitting the authentication confirms nothing by itself; both flags wait for
  // submit_confirmation.
  EXPECT_FALSE(status.host_confirmed || status.join_confirmed || status.rejected);

  // The 0x00 and 0xFF bytes would expose a bundle that was handled as text anywhere along the way.
  const std::vector<std::uint8_t> bundle = {0xA2, 0x00, 0xFF, 0x10, 0x20};
  must_ok(host.submit_confirmation(created.session_id, created.host_token, true));
  // The host uploads only once both sides have confirmed the words.
  const Status early = host.upload_bundle(created.session_id, created.host_token, bundle);
  ASSERT_FALSE(early);
  // text() gives the operation, the status and the relay's body, without the "serialization error:
  // " prefix that message() puts in front in FailureTable.
  EXPECT_EQ(early.error().text(), "pair upload bundle: http 409: pair SAS confirmation pending");
  must_ok(join.submit_confirmation(parsed.session_id, parsed.join_token, true));
  // Both sides have confirmed but nothing is uploaded yet. This early poll must not use up the
  // delivery, since the poll after the upload still has to get the bundle.
  EXPECT_EQ(must(join.consume_bundle(parsed.session_id, parsed.join_token)).kind, PairRelayBundleStatus::Kind::Waiting);
  must_ok(host.upload_bundle(created.session_id, created.host_token, bundle));
  const auto ready = must(join.consume_bundle(parsed.session_id, parsed.join_token));
  EXPECT_EQ(ready.kind, PairRelayBundleStatus::Kind::Ready);
  EXPECT_EQ(ready.bundle, bundle);
  // A bundle is handed out once: the second read after the upload reports Consumed.
  EXPECT_EQ(must(join.consume_bundle(parsed.session_id, parsed.join_token)).kind, PairRelayBundleStatus::Kind::Consumed);

  // The relay auth token went out trimmed; session tokens as given; never a token in the body.
  for (const auto& r : relay.requests()) {
    EXPECT_EQ(r.header("X-Quillborn-Protocol"), "3");
    // Creating a session and registering a vault are the calls checked for the relay token; the
    // other calls were given a host or join token instead.
    if (r.path == "/pair/sessions" || r.path.find("/register") != std::string::npos) {
      EXPECT_TRUE(r.header("Authorization") == "Bearer " + relay_token());  // not printed
    }
    EXPECT_EQ(r.body.find(relay_token()), std::string::npos);
  }
  const auto first = relay.requests().front();
  EXPECT_EQ(first.path, "/vault/" + kVault.to_string() + "/register");
  // With no body, the token of a registration travels in the header alone.
  EXPECT_TRUE(first.body.empty());
}

TEST(PairRelay, TheRelayRefusesAnotherVaultToken) {
  TestRelay relay;
  const PairRelayClient c = must(PairRelayClient::create(relay.url(), quick()));
  // The first registration binds the vault to this token, which is what makes the other one wrong
  // below.
  must_ok(c.register_vault_token(kVault, relay_token()));
  std::array<std::uint8_t, 32> challenge{};
  challenge.fill(1);
  const std::string other(64, 'a');
  // A refused relay token gives a fixed text in place of the status and body, for registration and
  // session creation alike.
  EXPECT_EQ(c.register_vault_token(kVault, other).error().text(),
            "pair register vault token: " + std::string(sync::kUntrustedRelayText));
  EXPECT_EQ(c.create_session(kVault, kHost, {}, challenge, 1000, other).error().text(),
            "pair create session: " + std::string(sync::kUntrustedRelayText));
}

TEST(PairRelay, BlankRelayTokenSendsNothing) {
  TestRelay relay;
  const PairRelayClient c = must(PairRelayClient::create(relay.url(), quick()));
  std::array<std::uint8_t, 32> challenge{};
  EXPECT_EQ(c.register_vault_token(kVault, " \t\n").error().message(), "invalid header: relay auth token cannot be empty");
  // The challenge is all zeros here, yet the error is the one about the token.
  EXPECT_EQ(c.create_session(kVault, kHost, {}, challenge, 1, "").error().message(),
            "invalid header: relay auth token cannot be empty");
  // An empty request log shows that the blank token was caught before anything was sent.
  EXPECT_TRUE(relay.requests().empty());
}

TEST(PairRelay, FailureTable) {
  // Common path of the session calls; each row adds its own ending.
  const std::string s = "/pair/sessions/" + kSession.to_string();
  // 32 bytes make 43 unpadded base64url characters, so an added "=" sits at index 43, the position
  // the padded challenge row expects.
  const std::string b32 = codec::base64url_encode(bytes(32, 7));
  // A payload that decodes in full, so rows using it turn on the flags around it and not on its
  // contents.
  const std::string wire = "{\"client_spake_msg_b64\":\"AQ\",\"device_id\":\"" + kJoiner.to_string() +
                           "\",\"exchange_key_b64\":\"" + b32 + "\",\"signing_key_b64\":\"" + b32 +
                           "\",\"proof_signature_b64\":\"" + codec::base64url_encode(bytes(64, 8)) + "\"}";
  // Both keys are malformed, which fixes the order of decoding: the error must name exchange_key,
  // where "+" at index 1 is outside the URL alphabet.
  const std::string bad_keys = "{\"client_spake_msg_b64\":\"AQ\",\"device_id\":\"" + kJoiner.to_string() +
                               "\",\"exchange_key_b64\":\"a+b\",\"signing_key_b64\":\"==\",\"proof_signature_b64\":\"\"}";
  // The unknown "extra" key and the empty SPAKE message must not stop decoding, or the rows built
  // on this would never reach their challenge errors.
  auto join_body = [&](const std::string& challenge) {
    return "{\"vault_id\":\"" + kVault.to_string() + "\",\"host_device_id\":\"" + kHost.to_string() +
           "\",\"host_spake_msg_b64\":\"\",\"extra\":null,\"challenge_b64\":\"" + challenge + "\",\"expires_at_ms\":5}";
  };
  std::array<std::uint8_t, 32> challenge{};
  challenge.fill(9);

  using Call = std::function<std::string(const PairRelayClient&)>;
  // Success becomes the string "ok", so an unexpected success shows up as an ordinary mismatch.
  auto err = [](const auto& r) { return r.ok() ? std::string("ok") : r.error().message(); };
  const Call join_info = [&](const PairRelayClient& c) { return err(c.get_join_info(kSession, "j")); };
  // Flattens the status into words in a fixed order: a payload with the rejected flag set reads
  // "auth rejected", and no payload with no flags reads "none".
  const Call poll = [&](const PairRelayClient& c) {
    auto r = c.get_client_auth_status(kSession, "h");
    if (!r) return r.error().message();
    return std::string(r->client_auth ? "auth" : "none") + (r->rejected ? " rejected" : "") +
           (r->host_confirmed ? " host" : "") + (r->join_confirmed ? " join" : "");
  };
  // Prints the kind as its number, so reordering the enum changes these strings: a ready answer is
  // 1 and an expired one is 4.
  const Call consume = [&](const PairRelayClient& c) {
    auto r = c.consume_bundle(kSession, "j");
    return r ? "kind " + std::to_string(static_cast<int>(r->kind)) + " size " + std::to_string(r->bundle.size())
             : r.error().message();
  };
  const Call upload = [&](const PairRelayClient& c) { return err(c.upload_bundle(kSession, "h", bytes(3, 1))); };
  const Call create = [&](const PairRelayClient& c) {
    return err(c.create_session(kVault, kHost, {}, challenge, 1, relay_token()));
  };

  // The method and path must be those the call really requests, because the script is registered
  // under them. A script that names only a body counts as a successful answer.
  struct Case {
    const char* name;
    std::string method, path;
    TestRelay::Script script;
    Call call;
    std::string expected;
  };
  const std::string ser = "serialization error: ";
  // On client-auth, `ready` decides: false hides even a full payload, true demands one, and
  // leaving it out is an error, while the other flags may be absent but not null. On bundle, the
  // status must match exactly, case and blanks included. An empty bundle string is a valid bundle
  // of size 0, but null counts as missing, and an expired answer never has its "!!" decoded. A 401
  // keeps the relay's body on join info and is replaced by the fixed text on session creation.
  const std::vector<Case> cases = {
      {"16-byte challenge", "GET", s + "/join", {.body = join_body(codec::base64url_encode(bytes(16, 1)))}, join_info,
       "invalid key length: expected 32, got 16"},
      {"zero challenge", "GET", s + "/join", {.body = join_body(codec::base64url_encode(bytes(32, 0)))}, join_info,
       "invalid header: challenge must not be zero"},
      {"padded challenge", "GET", s + "/join", {.body = join_body(b32 + "=")}, join_info,
       ser + "challenge decode: invalid symbol at 43"},
      {"401 on join info keeps the body", "GET", s + "/join", {.status = 401, .body = "who?"}, join_info,
       ser + "pair join info: http 401: who?"},
      {"join info not JSON", "GET", s + "/join", {.body = "ok"}, join_info, ser + "pair join info decode: Failed to read JSON: "},
      {"401 on create session", "POST", "/pair/sessions", {.status = 401, .body = "who?"}, create,
       ser + "pair create session: " + std::string(sync::kUntrustedRelayText)},
      {"create answer lacks a key", "POST", "/pair/sessions",
       {.body = "{\"session_id\":\"" + kSession.to_string() + "\",\"host_token\":\"h\",\"join_token\":\"j\"}"}, create,
       ser + "pair create response decode: Failed to read JSON: missing field `expires_at_ms`"},
      {"not ready but a full payload", "GET", s + "/client-auth", {.body = "{\"ready\":false,\"client_auth\":" + wire + "}"},
       poll, "none"},
      {"ready and rejected", "GET", s + "/client-auth",
       {.body = "{\"rejected\":true,\"client_auth\":" + wire + ",\"ready\":true}"}, poll, "auth rejected"},
      {"only ready false", "GET", s + "/client-auth", {.body = "{\"ready\":false}"}, poll, "none"},
      {"an empty object", "GET", s + "/client-auth", {.body = "{}"}, poll,
       ser + "pair client auth decode: Failed to read JSON: missing field `ready`"},
      {"a flag given as null", "GET", s + "/client-auth", {.body = "{\"ready\":false,\"rejected\":null}"}, poll,
       ser + "pair client auth decode: Failed to read JSON: invalid type: null, expected a boolean"},
      {"ready without payload", "GET", s + "/client-auth", {.body = "{\"ready\":true,\"client_auth\":null}"}, poll,
       ser + "pair client auth marked ready but payload missing"},
      {"two bad keys: the exchange key's error", "GET", s + "/client-auth",
       {.body = "{\"ready\":true,\"client_auth\":" + bad_keys + "}"}, poll, ser + "exchange_key decode: invalid symbol at 1"},
      {"READY in capitals", "GET", s + "/bundle", {.body = "{\"status\":\"READY\",\"bundle_b64\":\"AA\"}"}, consume,
       ser + "pair consume bundle unknown status: READY"},
      {"ready and a blank", "GET", s + "/bundle", {.body = "{\"status\":\"ready \"}"}, consume,
       ser + "pair consume bundle unknown status: ready "},
      {"ready with a null bundle", "GET", s + "/bundle", {.body = "{\"status\":\"ready\",\"bundle_b64\":null}"}, consume,
       ser + "pair consume bundle marked ready but payload missing"},
      {"ready with an empty bundle", "GET", s + "/bundle", {.body = "{\"status\":\"ready\",\"bundle_b64\":\"\"}"}, consume,
       "kind 1 size 0"},
      {"expired ignores the bundle", "GET", s + "/bundle", {.body = "{\"bundle_b64\":\"!!\",\"status\":\"expired\"}"}, consume,
       "kind 4 size 0"},
      {"500 with an empty body", "POST", s + "/bundle", {.status = 500, .body = ""}, upload, ser + "pair upload bundle: http 500: "},
      {"a success body that is not JSON", "POST", s + "/bundle", {.body = "<html>"}, upload, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh relay for each row keeps one row's script from answering another's call.
    TestRelay relay;
    relay.script(c.method, c.path, c.script);
    const std::string got = c.call(must(PairRelayClient::create(relay.url(), quick())));
    // Only an expectation that ends in a blank and mentions the JSON reader is matched as a
    // prefix, leaving the parser's own wording open. The "http 500: " and "ready " rows also end
    // in a blank but are compared whole. back() needs a non-empty expectation, which each row has.
    if (c.expected.back() == ' ' && c.expected.find("Failed to read JSON") != std::string::npos)
      EXPECT_EQ(got.rfind(c.expected, 0), 0u) << got;
    else
      EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
}  // namespace vault_core::pair_relay
