// The relay sync client against a real HTTP relay on 127.0.0.1 (tests/fixtures/test_relay.hpp).
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

// Scripts name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/codec/hex.hpp"
#include "core/codec/text.hpp"
#include "core/sync/client.hpp"
#include "fixtures/test_relay.hpp"
#include "support/must.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certs.hpp"
#include "core/sync/relay_fixture.hpp"

namespace vault_core::sync {
namespace {

using test::kDeviceA;
using test::kDeviceB;
using test::kVaultId;
using test::must;
using testing::TestRelay;

// Runs SyncClient over real HTTP against a TestRelay on loopback and compares its results, its
// exact error texts and the requests that reached the relay. A test sets the relay's answers by
// method and path, builds a client from the relay's URL, makes its calls and then reads back
// relay.requests(). Answers have to be scripted before the call that needs them, while a relay
// left unscripted behaves as a small model that remembers tokens and pushed data. The vault id and
// this key are shared, so the token a client sends can be derived again for comparison. The tests
// at the end share one set of certificates and cover TLS and redirects.
const auto kKey = test::key_of(0);

// Shortens only the whole-call limit, from the default 30 s to 10 s, so that a stuck call fails
// sooner. The connect limit, redirect count and body limits keep their defaults, and several tests
// below count on those.
RelayAgentOptions quick() {
  RelayAgentOptions o;
  o.request_timeout = std::chrono::seconds(10);
  return o;
}

// Builds a client whose token is derived from kVaultId and kKey. Tests about calls without a token
// use SyncClient::create instead.
SyncClient authed(const TestRelay& relay, RelayAgentOptions o = quick()) {
  return must(SyncClient::with_auth(relay.url(), kVaultId, kKey, std::move(o)));
}


// Checks the derived token three ways: against a fixed value, against a second implementation run
// under node, and for a change when either the key or the vault id changes.
TEST(RelayAuthToken, MatchesNobleAndIsStable) {
  const auto token = derive_relay_auth_token(kVaultId, kKey);
  const std::string ours(codec::text_of(token.bytes()));
  EXPECT_EQ(ours.size(), 64u);
  // The token is permanent once shipped: every device of a vault must present it.
  EXPECT_TRUE(ours == "a502cc23381e6621c195bcb112855291e6ea38f3a38c8628a96e7a9cbe36664b");

  // The script path is quoted for the shell because the source directory may hold blanks. The
  // label and the two hex strings go in bare, so the label has to stay a single shell word.
  const std::string cmd = "node '" + std::string(QB_SOURCE_DIR) + "/tests/fixtures/relay_token.mjs' " +
                          std::string(kRelayAuthTokenLabel) + " " + codec::hex_lower(kVaultId.bytes) + " " +
                          codec::hex_lower(kKey);
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  // Reading one byte less than the buffer holds leaves a closing zero in place. The expected
  // output is 65 bytes, 64 digits and a newline, so 127 is ample, and n gives the exact length for
  // the comparison.
  char buf[128] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  // popen succeeds even when the shell cannot find node. The exit status from pclose is what tells
  // a script that did not run from a token that differs.
  ASSERT_EQ(pclose(p), 0);
  EXPECT_TRUE(std::string(buf, n) == ours + "\n");

  auto other_key = kKey;
  // A single flipped bit in byte 31 must already give another token. Below, a device id takes the
  // place of the vault id for the same check on the other input.
  other_key[31] ^= 1;
  EXPECT_NE(std::string(codec::text_of(derive_relay_auth_token(kVaultId, other_key).bytes())), ours);
  EXPECT_NE(std::string(codec::text_of(derive_relay_auth_token(kDeviceA, kKey).bytes())), ours);
}

// Pins how error texts are recognised, since callers have to tell these failures apart from the
// message alone.
TEST(RelayErrorTexts, HealthCodesAndUntrustedTest) {
  // A code counts only inside square brackets and in capitals, wherever it stands in the text. The
  // two nullopt cases below break one of these conditions each.
  EXPECT_EQ(relay_health_error_code("sync: [RELAY_HEALTH_BAD_STATUS] relay /health returned ..."),
            std::optional<std::string_view>(kRelayHealthBadStatus));
  // With two codes in one text the later one wins here, so the answer does not simply follow their
  // order in the text.
  EXPECT_EQ(relay_health_error_code("[RELAY_HEALTH_PROTOCOL_MISMATCH] x [RELAY_HEALTH_UNREACHABLE] y"),
            std::optional<std::string_view>(kRelayHealthUnreachable));
  EXPECT_EQ(relay_health_error_code("RELAY_HEALTH_BAD_STATUS without brackets"), std::nullopt);
  EXPECT_EQ(relay_health_error_code("[relay_health_bad_status]"), std::nullopt);
  // message() puts the kind of error in front, while text(), used by other tests here, starts
  // directly at the bracket.
  EXPECT_EQ(relay_health_error("CODE", "msg").message(), "serialization error: [CODE] msg");

  EXPECT_TRUE(is_relay_untrusted_node_error(std::string("pull ops: ") + std::string(kUntrustedRelayText)));
  EXPECT_TRUE(is_relay_untrusted_node_error("RELAY NODE IS UNTRUSTED"));
  EXPECT_TRUE(is_relay_untrusted_node_error("code RELAY_UNTRUSTED_NODE"));
  // This differs from the accepted phrase above by the missing "is": loose wording about an
  // untrusted node is not enough.
  EXPECT_FALSE(is_relay_untrusted_node_error("relay node untrusted"));
  EXPECT_EQ(kUntrustedRelayText.substr(kUntrustedRelayText.size() - 3), "）");  // U+FF09
}

// Shows which check speaks first when several would fail: the HTTP status, then the JSON, then
// "status" present and equal to "ok", then "protocol" present and equal. With both values wrong,
// the status is the one reported.
TEST(RelayHealth, StrictChecksInOrder) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    // A 204 is a success status, so that case gets past the HTTP check and fails on its empty
    // body. A field of the wrong type, such as status 1, is reported as missing.
    std::string expected;  // empty: healthy
  };
  // Shared start of the expected errors. Each case adds the rest of its code, the closing bracket
  // and the text.
  const std::string bad = "serialization error: [RELAY_HEALTH_";
  const std::vector<Case> cases = {
      {"healthy with blanks and extras", 200, " \n{\"protocol\":\"quillborn-relay-3\",\"x\":1,\"status\":\"ok\"}\r\n ", ""},
      {"204 without body", 204, "", bad + "INVALID_RESPONSE] relay /health must return JSON: "},
      {"an array", 200, "[]", bad + "INVALID_RESPONSE] relay /health missing string field 'status'"},
      {"status as a number", 200, "{\"status\":1}", bad + "INVALID_RESPONSE] relay /health missing string field 'status'"},
      {"OK in capitals", 200, "{\"status\":\"OK\",\"protocol\":\"quillborn-relay-3\"}",
       bad + "BAD_STATUS] relay /health returned status 'OK', expected 'ok'"},
      {"ok and a blank", 200, "{\"status\":\"ok \",\"protocol\":\"quillborn-relay-3\"}",
       bad + "BAD_STATUS] relay /health returned status 'ok ', expected 'ok'"},
      {"no protocol", 200, "{\"status\":\"ok\"}", bad + "INVALID_RESPONSE] relay /health missing string field 'protocol'"},
      {"both wrong", 200, "{\"status\":\"down\",\"protocol\":\"other\"}",
       bad + "BAD_STATUS] relay /health returned status 'down', expected 'ok'"},
      {"other protocol", 200, "{\"status\":\"ok\",\"protocol\":\"quillborn-relay-2\"}",
       bad + "PROTOCOL_MISMATCH] relay /health returned protocol 'quillborn-relay-2', expected 'quillborn-relay-3'"},
      {"error status", 500, "down for repair", bad + "UNREACHABLE] relay /health http 500: down for repair"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new relay for each case keeps the request count below at one and carries no script over.
    TestRelay relay;
    relay.script("GET", "/health", {.status = c.status, .body = c.body});
    // The client does hold a token here. That gives the header checks below their meaning: the
    // health call leaves the token out even when there is one to send.
    const Status s = authed(relay).health_check_strict();
    if (c.expected.empty()) {
      EXPECT_TRUE(s.ok()) << s.error().message();
    } else {
      ASSERT_FALSE(s.ok());
      // For the empty body the parser's own words follow the prefix, so only the start is
      // compared; rfind with position 0 tests for "starts with". The other cases are compared
      // whole.
      if (c.status == 204) EXPECT_EQ(s.error().message().rfind(c.expected, 0), 0u) << s.error().message();
      else EXPECT_EQ(s.error().message(), c.expected);
    }
    const auto seen = relay.requests();
    // Exactly one request also means that a failed check is not tried again.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].has_header("Authorization"));
    EXPECT_FALSE(seen[0].has_header("X-Quillborn-Protocol"));
  }
}

TEST(RelayHealth, ClosedPortIsUnreachable) {
  std::string url;
  {
    TestRelay gone;
    // The URL is copied out because the relay is destroyed at the end of this block. The call
    // below then goes to a port that the relay no longer serves.
    url = gone.url();
  }
  const Status s = must(SyncClient::create(url, kVaultId, quick())).health_check_strict();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message().rfind("serialization error: [RELAY_HEALTH_UNREACHABLE] relay /health transport error: ", 0), 0u)
      << s.error().message();
}

// Error answers to a pull become "pull ops: http <status>: <body>", except that a 401 gives the
// fixed untrusted text and drops the body.
TEST(RelayCalls, ErrorStatusesAndBodies) {
  struct Case {
    const char* name;
    TestRelay::Script script;
    std::string expected;
  };
  const std::string ops = "/vault/" + kVaultId.to_string() + "/ops";
  // A body that is not UTF-8, ends early or is too long leaves the text after the colon empty; no
  // partial body is shown. The size limit for error bodies is the default body_limit of 10,485,760
  // bytes, although a successful pull may use the larger limit: exactly that many bytes are still
  // quoted, one more is not.
  const std::vector<Case> cases = {
      {"401 is the untrusted text", {.status = 401, .body = "nope"}, "pull ops: " + std::string(kUntrustedRelayText)},
      {"500 with a short body", {.status = 500, .body = "boom"}, "pull ops: http 500: boom"},
      {"503 not UTF-8", {.status = 503, .body = "\xff\xfe bad"}, "pull ops: http 503: "},
      {"503 cut short", {.status = 503, .body = std::string(100, 'e'), .close_after = 10}, "pull ops: http 503: "},
      {"error body at the limit", {.status = 502, .filler_bytes = 10'485'760},
       "pull ops: http 502: " + std::string(10'485'760, 'x')},
      {"error body over the limit", {.status = 502, .filler_bytes = 10'485'761}, "pull ops: http 502: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRelay relay;
    relay.script("GET", ops, c.script);
    auto r = authed(relay).pull_ops({}, {}, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Serialization);
    // Compared inside EXPECT_TRUE and printed only up to 200 bytes, because one expected text is
    // over 10 MB long.
    EXPECT_TRUE(r.error().text() == c.expected) << r.error().text().substr(0, 200);
  }
}

// Checks the query string of a pull byte by byte. The relay's script is found by path alone, so
// the query does not take part in choosing the answer.
TEST(RelayPull, QueryForEmptyMapsAndForOneDevice) {
  TestRelay relay;
  const std::string ops = "/vault/" + kVaultId.to_string() + "/ops";
  relay.script("GET", ops, {.body = "{\"ops\":[]}"});
  const SyncClient c = authed(relay);
  // An answer with no ops may leave out the version vector; it then reads as empty. With ops
  // present the same gap is an error, as the next test shows.
  const PulledSyncData empty = must(c.pull_ops({}, {}, false));
  EXPECT_TRUE(empty.ops.empty());
  EXPECT_TRUE(empty.version_vector.entries.empty());
  EXPECT_FALSE(empty.checkpoints_has_more);

  crdt::VersionVector vv;
  // Decoded, the second request's since is {"<device A>":7} and its checkpoint_since is {"<device
  // B>":12}: braces, quotes and colons are all percent-encoded, hyphens are not. Empty maps are
  // still sent, as {}.
  vv.entries[kDeviceA] = 7;
  (void)must(c.pull_ops(vv, {{kDeviceB.to_string(), 12}}, true));

  const auto seen = relay.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, ops + "?since=%7B%7D&checkpoint_since=%7B%7D&checkpoints_only=false");
  EXPECT_EQ(seen[1].target, ops + "?since=%7B%22" + kDeviceA.to_string() + "%22%3A7%7D&checkpoint_since=%7B%22" +
                                kDeviceB.to_string() + "%22%3A12%7D&checkpoints_only=true");
  for (const auto& r : seen) {
    EXPECT_EQ(r.header("X-Quillborn-Protocol"), "3");
    // Compared without printing: no token in a test's output.
    EXPECT_TRUE(r.header("Authorization") ==
                "Bearer " + std::string(codec::text_of(derive_relay_auth_token(kVaultId, kKey).bytes())));
    EXPECT_FALSE(r.has_header("Expect"));
  }
}

// One success and several broken answers to a pull, each with the error prefix that tells which
// part of the answer failed.
TEST(RelayPull, AnswersAndTheirFailures) {
  const std::string op1 = test::json_bytes(codec::text_of(crdt::encode_operation(test::make_op(kDeviceA, 1))));
  const std::string op2 = test::json_bytes(codec::text_of(crdt::encode_operation(test::make_op(kDeviceA, 2))));
  // The labels x/9 and y/1 disagree on purpose with the operations inside the payloads, which are
  // from device A with seq 1 and 2. Success therefore shows that the labels are not what the
  // result is built from.
  const std::string two_ops = "\"ops\":[{\"device_id\":\"x\",\"seq\":9,\"payload\":" + op1 +
                              "},{\"device_id\":\"y\",\"seq\":1,\"payload\":" + op2 + "}]";
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // empty: success
  };
  // The vector is required beside ops but not matched against them: one that names only device B
  // is accepted with ops from device A. In the case that is not CBOR, 255 is the byte 0xFF, a stop
  // code that cannot begin a CBOR item.
  const std::vector<Case> cases = {
      {"ops without a vector", "{" + two_ops + "}", "relay response missing version_vector for non-empty op batch"},
      {"a vector naming another device", "{" + two_ops + ",\"version_vector\":{\"" + kDeviceB.to_string() + "\":1}}", ""},
      {"an op that is not CBOR", "{\"ops\":[{\"device_id\":\"x\",\"seq\":1,\"payload\":[255]}],\"version_vector\":{\"" +
                                     kDeviceA.to_string() + "\":1}}",
       "op decode: "},
      {"a bad vector key", "{\"ops\":[],\"version_vector\":{\"not-a-uuid\":1}}", "invalid relay VV device_id: "},
      {"no ops key", "{\"version_vector\":{},\"checkpoints\":[]}", "pull ops response: Failed to read JSON: missing field `ops`"},
      {"not JSON", "<html>", "pull ops response: Failed to read JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRelay relay;
    relay.script("GET", "/vault/" + kVaultId.to_string() + "/ops", {.body = c.body});
    auto r = authed(relay).pull_ops({}, {}, false);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      ASSERT_EQ(r->ops.size(), 2u);
      EXPECT_EQ(r->ops[1], test::make_op(kDeviceA, 2));  // the payload counts, not "seq"
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text().rfind(c.error, 0), 0u) << r.error().text();
    }
  }
}

// JSON sees three different keys, but all spell the id of device B: in capitals with 9, as usual
// with 3, and without hyphens with 5. The result must be one entry with 9, so a later, smaller
// value does not replace a larger one.
TEST(RelayPull, VectorKeysOfOneDeviceMergeToTheLargerValue) {
  TestRelay relay;
  std::string upper = kDeviceB.to_string();
  // toupper is undefined for negative values, hence the cast to unsigned char first. Digits and
  // hyphens pass through unchanged.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string plain;
  for (char ch : kDeviceB.to_string())
    if (ch != '-') plain.push_back(ch);
  relay.script("GET", "/vault/" + kVaultId.to_string() + "/ops",
               {.body = "{\"ops\":[],\"version_vector\":{\"" + upper + "\":9,\"" + kDeviceB.to_string() + "\":3,\"" +
                        plain + "\":5},\"checkpoints\":[{\"device_id\":\"d\",\"timestamp\":1,\"payload\":\"abc\"}]," +
                        "\"checkpoints_has_more\":true}"});
  const PulledSyncData d = must(authed(relay).pull_ops({}, {}, false));
  ASSERT_EQ(d.version_vector.entries.size(), 1u);
  EXPECT_EQ(d.version_vector.entries.at(kDeviceB), 9u);
  ASSERT_EQ(d.checkpoints.size(), 1u);
  // The payload came as the JSON string "abc", not as an array of numbers, and is taken as its
  // bytes.
  EXPECT_EQ(d.checkpoints[0], (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  EXPECT_TRUE(d.checkpoints_has_more);
}

// The caller passes only encoded records; the ids, times and seq beside each payload are read from
// those bytes. The checkpoint made with 5555, for example, must go out with "timestamp":5555 and
// its own payload unchanged.
TEST(RelayPush, SendsTheCallersBytesLabelledFromThem) {
  TestRelay relay;
  const std::string ops = "/vault/" + kVaultId.to_string() + "/ops";
  // "accepted":false is a valid answer and comes back as the value false, not as an error. Unknown
  // keys in the answer are ignored.
  relay.script("POST", ops, {.body = "{\"accepted\":false,\"extra\":[1]}"});
  const crdt::Operation op = test::make_op(kDeviceA, 3);
  const auto cp = test::checkpoint_record(5555);
  const auto snap = test::snapshot_record(6666);
  const std::vector<std::vector<std::uint8_t>> approvals = {test::envelope(test::approval_json(false)),
                                                            test::envelope(test::approval_json(true))};
  const std::vector<std::vector<std::uint8_t>> audits = {test::envelope(test::audit_json())};
  EXPECT_FALSE(must(authed(relay).push_ops(std::span(&op, 1), cp, snap, approvals, audits)));

  const auto seen = relay.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // The body is compared as one string, so the order of keys, the absence of blanks and the order
  // of the approvals are pinned too. The two approvals share a request id and differ in
  // updated_at, 1000 and 2000; both must be sent.
  const std::string expected =
      "{\"ops\":[{\"device_id\":\"" + kDeviceA.to_string() + "\",\"seq\":3,\"payload\":" +
      test::json_bytes(codec::text_of(crdt::encode_operation(op))) + "}]," +
      "\"checkpoints\":[{\"device_id\":\"" + kDeviceA.to_string() + "\",\"timestamp\":5555,\"payload\":" +
      test::json_bytes(codec::text_of(cp)) + ",\"device_seq\":0}]," +
      "\"snapshots\":[{\"device_id\":\"" + kDeviceB.to_string() + "\",\"created_at\":6666,\"payload\":" +
      test::json_bytes(codec::text_of(snap)) + "}]," +
      "\"approvals\":[{\"request_id\":\"33333333-4444-4555-8666-777777777777\",\"updated_at\":1000,\"payload\":" +
      test::json_bytes(codec::text_of(approvals[0])) +
      "},{\"request_id\":\"33333333-4444-4555-8666-777777777777\",\"updated_at\":2000,\"payload\":" +
      test::json_bytes(codec::text_of(approvals[1])) + "}]," +
      "\"audits\":[{\"audit_id\":\"44444444-5555-4666-8777-888888888888\",\"timestamp\":1234,\"payload\":" +
      test::json_bytes(codec::text_of(audits[0])) + "}]}";
  EXPECT_EQ(seen[0].body, expected);
}

// The timestamps of the checkpoints one push carried, in order.
std::vector<std::uint64_t> pushed_checkpoint_times(const TestRelay& relay) {
  const auto seen = relay.requests();
  EXPECT_EQ(seen.size(), 1u);
  std::vector<std::uint64_t> out;
  // The EXPECT above records a failure but does not leave the function, so this return is what
  // keeps seen[0] from being read on an empty list.
  if (seen.empty()) return out;
  const nlohmann::json body = nlohmann::json::parse(seen[0].body);
  for (const auto& cp : body.at("checkpoints")) out.push_back(cp.at("timestamp"));
  return out;
}

// The chain is an optional list of older checkpoints sent along with the current one. Covered are
// the cut to kPushCheckpointsMax, the order and a chain entry that cannot be decoded.
TEST(RelayPush, ChainGoesOldestFirstCutToTheNewestWithoutRepeatingTheCheckpoint) {
  const auto accepting = [](TestRelay& relay) {
    relay.script("POST", "/vault/" + kVaultId.to_string() + "/ops", {.body = "{\"accepted\":true}"});
  };
  std::vector<std::vector<std::uint8_t>> chain;
  std::vector<std::uint64_t> newest;
  // Makes two records more than one push may carry. For a maximum of N the times run from 1000 to
  // 1001 + N, and newest keeps the last N of them, from 1002 on.
  for (std::uint64_t i = 0; i < kPushCheckpointsMax + 2; ++i) {
    chain.push_back(test::checkpoint_record(1000 + i));
    if (i >= 2) newest.push_back(1000 + i);
  }
  {
    TestRelay relay;
    accepting(relay);
    // The last chain entry is also passed as the current checkpoint. It must appear once and count
    // once towards the maximum, otherwise the list would hold a repeated time or lose one more old
    // entry.
    must(authed(relay).push_ops({}, chain.back(), std::nullopt, {}, {}, chain));
    EXPECT_EQ(pushed_checkpoint_times(relay), newest);
  }
  {
    TestRelay relay;
    accepting(relay);
    const std::vector<std::vector<std::uint8_t>> two(chain.begin(), chain.begin() + 2);
    // Here the current checkpoint is not part of the chain, so it is added after it: 1000, 1001,
    // then 5000.
    must(authed(relay).push_ops({}, test::checkpoint_record(5000), std::nullopt, {}, {}, two));
    EXPECT_EQ(pushed_checkpoint_times(relay), (std::vector<std::uint64_t>{1000, 1001, 5000}));
  }
  {
    TestRelay relay;
    // The first entry is good and the second is not. The push must fail as a whole rather than
    // send the part that decodes, which the empty request list confirms.
    const std::vector<std::vector<std::uint8_t>> bad = {chain[0], {0xFF}};
    const auto r = authed(relay).push_ops({}, std::nullopt, std::nullopt, {}, {}, bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text().rfind("checkpoint decode: ", 0), 0u) << r.error().text();
    EXPECT_TRUE(relay.requests().empty());
  }
}

// Every record is decoded before the request goes out, so a push is never sent with some of its
// items missing.
TEST(RelayPush, AFailingItemStopsTheCallBeforeAnyRequest) {
  const crdt::Operation op = test::make_op(kDeviceA, 1);
  const std::vector<std::vector<std::uint8_t>> good = {test::envelope(test::approval_json(true))};
  const std::string broken = "{\"schema\":1}";
  // The faulty audit comes last, behind a good operation, a good approval and a good audit. An
  // error here shows that earlier good items do not cause an early request.
  const std::vector<std::vector<std::uint8_t>> audits = {test::envelope(test::audit_json()),
                                                         {broken.begin(), broken.end()}};
  // The envelope itself decodes; the approval inside it lacks request_id. The error therefore
  // names the payload, while the broken audit above fails at its envelope.
  const std::vector<std::vector<std::uint8_t>> bad_payload = {test::envelope("{\"request\":{}}")};
  const std::vector<std::uint8_t> not_cbor = {0xFF};
  struct Case {
    const char* name;
    // The lambdas capture the records above by reference, so those have to be declared before the
    // cases and outlive the loop.
    std::function<Result<bool>(const SyncClient&)> call;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"second audit", [&](const SyncClient& c) { return c.push_ops(std::span(&op, 1), std::nullopt, std::nullopt, good, audits); },
       "audit envelope decode: missing field `signer_device_id`"},
      {"approval payload", [&](const SyncClient& c) { return c.push_ops({}, std::nullopt, std::nullopt, bad_payload, {}); },
       "approval payload decode: missing field `request_id`"},
      {"checkpoint", [&](const SyncClient& c) { return c.push_ops({}, not_cbor, std::nullopt, {}, {}); }, "checkpoint decode: "},
      {"snapshot", [&](const SyncClient& c) { return c.push_ops({}, std::nullopt, not_cbor, {}, {}); }, "snapshot decode: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRelay relay;
    auto r = c.call(authed(relay));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text().rfind(c.error, 0), 0u) << r.error().text();
    EXPECT_TRUE(relay.requests().empty());
  }
}

// Sets the two answer records side by side: a register answer without its field reads as false,
// while a push answer without "accepted" is an error. A body that is empty is an error for
// register as well.
TEST(RelayCalls, AnswerRecords) {
  TestRelay relay;
  const std::string base = "/vault/" + kVaultId.to_string();
  const SyncClient c = authed(relay);
  relay.script("POST", base + "/register", {.body = ""});
  EXPECT_EQ(must(SyncClient::create(relay.url(), kVaultId)).register_vault().error().text().rfind(
                "register response: Failed to read JSON: ", 0),
            0u);
  // This relies on a second script for the same method and path taking over from the first one.
  relay.script("POST", base + "/register", {.body = "{}"});
  EXPECT_FALSE(must(c.register_vault()));
  relay.script("POST", base + "/ops", {.body = "{}"});
  EXPECT_EQ(c.push_ops({}, std::nullopt, std::nullopt, {}, {}).error().text(),
            "push ops response: Failed to read JSON: missing field `accepted`");
}

// No scripts here: the relay answers from what it has stored. The first token to register owns the
// vault, and registering again with that token still gives true.
TEST(RelayModel, FirstTokenOwnsTheVaultAndPushedOpsComeBack) {
  TestRelay relay;
  const SyncClient owner = authed(relay);
  EXPECT_TRUE(must(owner.register_vault()));
  EXPECT_TRUE(must(owner.register_vault()));
  // The same vault with another key gives another token. The relay refuses it, and both calls must
  // report the untrusted text, each behind its own prefix.
  const SyncClient intruder = must(SyncClient::with_auth(relay.url(), kVaultId, test::key_of(1), quick()));
  EXPECT_EQ(intruder.register_vault().error().text(), "relay register: " + std::string(kUntrustedRelayText));
  EXPECT_EQ(intruder.push_ops({}, std::nullopt, std::nullopt, {}, {}).error().text(),
            "push ops: " + std::string(kUntrustedRelayText));

  const std::vector<crdt::Operation> ops = {test::make_op(kDeviceA, 1), test::make_op(kDeviceA, 2)};
  EXPECT_TRUE(must(owner.push_ops(ops, test::checkpoint_record(10), std::nullopt, {}, {})));
  crdt::VersionVector seen;
  // Having seen seq 1 of device A, the owner must get back only seq 2, along with a vector that
  // has moved on to 2.
  seen.entries[kDeviceA] = 1;
  const PulledSyncData d = must(owner.pull_ops(seen, {}, false));
  ASSERT_EQ(d.ops.size(), 1u);
  EXPECT_EQ(d.ops[0], ops[1]);
  EXPECT_EQ(d.version_vector.entries.at(kDeviceA), 2u);
  ASSERT_EQ(d.checkpoints.size(), 1u);
  EXPECT_EQ(d.checkpoints[0], test::checkpoint_record(10));
}

TEST(RelayModel, ClientWithoutTokenNeverSendsAuthorization) {
  TestRelay relay;
  // The slash at the end of the URL is deliberate: a base URL written that way must work too.
  const SyncClient c = must(SyncClient::create(relay.url() + "/", kVaultId, quick()));
  EXPECT_FALSE(c.has_auth_token());
  (void)c.health_check_strict();
  (void)c.register_vault();
  (void)c.pull_ops({}, {}, false);
  (void)c.push_ops({}, std::nullopt, std::nullopt, {}, {});
  const auto seen = relay.requests();
  // The results above are dropped because only the headers matter. Four requests prove that each
  // call did reach the relay, so the loop below does not pass for want of requests.
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& r : seen) EXPECT_FALSE(r.has_header("Authorization")) << r.path;
}

// A changed default must be a deliberate one, made here as well. The two body limits are 10 MiB
// and 256 MiB.
TEST(RelayAgent, DefaultsArePinned) {
  const RelayAgentOptions o;
  EXPECT_EQ(o.connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(o.request_timeout, std::chrono::seconds(30));
  EXPECT_EQ(o.max_redirects, 5);
  EXPECT_EQ(o.body_limit, 10'485'760u);
  EXPECT_EQ(o.large_body_limit, 268'435'456u);
  EXPECT_FALSE(o.ca_file.has_value());
}

// Two limits apply to successful answers: body_limit to register and large_body_limit to pull.
// Both are inclusive, so 1000 and 2000 bytes pass while 1001 and 2001 fail.
TEST(RelayAgent, SuccessBodiesAreCappedAtTheirLimit) {
  RelayAgentOptions o = quick();
  o.body_limit = 1000;
  o.large_body_limit = 2000;
  const std::string base = "/vault/" + kVaultId.to_string();
  // Blanks after a JSON value are allowed, so padding changes the size and not the meaning: 19
  // bytes of JSON get 981 blanks to reach 1000. n must not be smaller than the JSON, or the
  // unsigned subtraction wraps.
  auto padded = [](std::string json, std::size_t n) { return json + std::string(n - json.size(), ' '); };
  struct Case {
    std::size_t register_size, pull_size;
    bool ok;
  };
  for (const Case& c : {Case{1000, 2000, true}, Case{1001, 2001, false}}) {
    SCOPED_TRACE(c.register_size);
    TestRelay relay;
    relay.script("POST", base + "/register", {.body = padded("{\"registered\":true}", c.register_size)});
    relay.script("GET", base + "/ops", {.body = padded("{\"ops\":[]}", c.pull_size)});
    const SyncClient client = authed(relay, o);
    auto reg = client.register_vault();
    auto pull = client.pull_ops({}, {}, false);
    if (c.ok) {
      EXPECT_TRUE(reg.ok() && pull.ok());
    } else {
      EXPECT_EQ(reg.error().text(), "register response: response body over 1000 bytes");
      EXPECT_EQ(pull.error().text(), "pull ops response: response body over 2000 bytes");
    }
  }
}

// Health, register and push answers are one small record each, read whole: past 64 KiB they
// are refused while they arrive, whatever the body limit.
TEST(RelayAgent, SmallRecordAnswersStopAt64KiB) {
  const std::string base = "/vault/" + kVaultId.to_string();
  auto padded = [](std::string json, std::size_t n) { return json + std::string(n - json.size(), ' '); };
  const std::string over = "response body over " + std::to_string(kRelayRecordAnswerLimit) + " bytes";
  for (const std::size_t size : {kRelayRecordAnswerLimit, kRelayRecordAnswerLimit + 1}) {
    SCOPED_TRACE(size);
    TestRelay relay;
    relay.script("GET", "/health", {.body = padded("{\"status\":\"ok\",\"protocol\":\"quillborn-relay-3\"}", size)});
    relay.script("POST", base + "/register", {.body = padded("{\"registered\":true}", size)});
    relay.script("POST", base + "/ops", {.body = padded("{\"accepted\":true}", size)});
    // This client keeps the default body_limit of 10 MiB, so a refusal just above 64 KiB can only
    // come from the record limit. In the test before, body_limit was the smaller of the two and
    // decided.
    const SyncClient client = authed(relay);
    const Status health = client.health_check_strict();
    auto reg = client.register_vault();
    auto push = client.push_ops({}, std::nullopt, std::nullopt, {}, {});
    if (size == kRelayRecordAnswerLimit) {
      EXPECT_TRUE(health.ok()) << health.error().message();
      EXPECT_TRUE(reg.ok() && *reg);
      EXPECT_TRUE(push.ok() && *push);
    } else {
      ASSERT_FALSE(health.ok());
      // The relay did answer, so an oversized health body is reported as an invalid response and
      // not as unreachable.
      EXPECT_EQ(health.error().message(), "serialization error: [RELAY_HEALTH_INVALID_RESPONSE] relay /health read failed: " + over);
      EXPECT_EQ(reg.error().text(), "register response: " + over);
      EXPECT_EQ(push.error().text(), "push ops response: " + over);
    }
  }
}

TEST(RelayAgent, ASilentRelayIsStoppedAtTheWholeCallLimit) {
  TestRelay relay;
  // The answer itself is valid and merely comes after 5 s, so the time limit is the one reason for
  // this call to fail.
  relay.script("GET", "/vault/" + kVaultId.to_string() + "/ops", {.body = "{\"ops\":[]}", .delay = std::chrono::seconds(5)});
  RelayAgentOptions o;
  o.request_timeout = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  auto r = authed(relay, o).pull_ops({}, {}, false);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("pull ops: ", 0), 0u);
  EXPECT_NE(r.error().text().find("timed out"), std::string::npos) << r.error().text();
  // The bound of 3 s lies well above the 300 ms limit, to allow for a busy machine, and below the
  // 5 s delay, so a client that waited for the answer would fail here.
  EXPECT_LT(took, std::chrono::seconds(3));
}

// ---- TLS and redirects ----

class RelayTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir("relay-tls");
    ca_ = new test::TestCa(dir_->path());
    good_ = new test::CertFiles(ca_->issue("loopback", "IP:127.0.0.1"));
    wrong_name_ = new test::CertFiles(ca_->issue("elsewhere", "DNS:relay.example"));
    self_signed_ = new test::CertFiles(ca_->self_signed("self"));
  }
  // Deletes in the reverse order of creation. The directory goes last because the CA was set up
  // inside it.
  static void TearDownTestSuite() {
    delete self_signed_;
    delete wrong_name_;
    delete good_;
    delete ca_;
    delete dir_;
  }
  // Adds the test CA to the quick options. It reads ca_, so it can be called only after
  // SetUpTestSuite has run.
  static RelayAgentOptions trusting() {
    RelayAgentOptions o = quick();
    o.ca_file = ca_->ca_file();
    return o;
  }
  // Static because the suite's setup and teardown are static and gtest makes a new fixture object
  // for each test. The tests only read what these point to.
  static inline testing::TempDir* dir_ = nullptr;
  static inline test::TestCa* ca_ = nullptr;
  static inline test::CertFiles* good_ = nullptr;
  static inline test::CertFiles* wrong_name_ = nullptr;
  static inline test::CertFiles* self_signed_ = nullptr;
};

TEST_F(RelayTls, OnlyACertificateOfTheGivenCaForThisAddressPasses) {
  {
    // The same relay and certificate are used twice: with the CA file the check passes, without it
    // the check must fail.
    TestRelay relay(good_->cert, good_->key);
    EXPECT_TRUE(must(SyncClient::create(relay.url("https"), kVaultId, trusting())).health_check_strict().ok());
    // The system's anchors do not know the test CA.
    const Status s = must(SyncClient::create(relay.url("https"), kVaultId, quick())).health_check_strict();
    EXPECT_FALSE(s.ok());
  }
  // Each certificate fails for one reason: the first has no trusted issuer, the second has the
  // right issuer but does not name 127.0.0.1.
  for (const test::CertFiles* bad : {self_signed_, wrong_name_}) {
    TestRelay relay(bad->cert, bad->key);
    auto r = must(SyncClient::with_auth(relay.url("https"), kVaultId, kKey, trusting())).pull_ops({}, {}, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text().rfind("pull ops: ", 0), 0u) << r.error().text();
    // The client has a token, so it matters that the connection ends before any request: the token
    // did not reach a relay whose certificate was refused.
    EXPECT_TRUE(relay.requests().empty());
  }
}

TEST_F(RelayTls, RedirectsThatBreakTheRulesAreRefused) {
  // Both refusals below are expected with this variable unset, so a value inherited from the
  // caller's environment must not decide the outcome.
  ASSERT_EQ(unsetenv(kAllowInsecureRelayEnv), 0);
  TestRelay tls(good_->cert, good_->key);
  TestRelay plain;
  const std::string ops = "/vault/" + kVaultId.to_string() + "/ops";

  // Plain http to loopback is accepted as a starting URL, yet a redirect to it from https is
  // refused. The target relay must see no request at all.
  tls.script("GET", ops, {.redirect = plain.url() + ops});
  auto down = must(SyncClient::with_auth(tls.url("https"), kVaultId, kKey, trusting())).pull_ops({}, {}, false);
  EXPECT_EQ(down.error().text(), "pull ops: redirect from https to http refused");
  EXPECT_TRUE(plain.requests().empty());

  // Going from http to http is no step down, so this redirect meets the other rule: a target over
  // plain http has to be local, just like a URL given at the start.
  plain.script("GET", ops, {.redirect = "http://relay.example" + ops});
  auto away = authed(plain).pull_ops({}, {}, false);
  EXPECT_EQ(away.error().text(),
            "pull ops: redirect refused: insecure relay URL rejected; use https:// (or localhost over http:// for "
            "local dev)");
}

TEST_F(RelayTls, AnotherPortGetsNoAuthorization) {
  TestRelay first, second;
  const std::string ops = "/vault/" + kVaultId.to_string() + "/ops";
  first.script("GET", ops, {.redirect = second.url() + ops, .redirect_status = 307});
  second.script("GET", ops, {.body = "{\"ops\":[]}"});
  EXPECT_TRUE(authed(first).pull_ops({}, {}, false).ok());
  ASSERT_EQ(first.requests().size(), 1u);
  ASSERT_EQ(second.requests().size(), 1u);
  EXPECT_TRUE(first.requests()[0].has_header("Authorization"));
  EXPECT_FALSE(second.requests()[0].has_header("Authorization"));
  EXPECT_EQ(second.requests()[0].header("X-Quillborn-Protocol"), "3");
}

TEST_F(RelayTls, FiveRedirectsAreFollowedAndTheSixthFails) {
  for (int hops : {5, 6}) {
    SCOPED_TRACE(hops);
    TestRelay relay(good_->cert, good_->key);
    // Builds a chain of redirects on one relay. With hops = 5 it runs /health to /h1 and on to
    // /h5, where the healthy answer waits; that is five redirects and six requests. With hops = 6
    // the sixth redirect exceeds the default max_redirects of 5.
    for (int i = 0; i < hops; ++i)
      relay.script("GET", i == 0 ? "/health" : "/h" + std::to_string(i),
                   {.redirect = relay.url("https") + "/h" + std::to_string(i + 1)});
    relay.script("GET", "/h" + std::to_string(hops), {.body = "{\"status\":\"ok\",\"protocol\":\"quillborn-relay-3\"}"});
    const Status s = must(SyncClient::create(relay.url("https"), kVaultId, trusting())).health_check_strict();
    if (hops == 5) {
      EXPECT_TRUE(s.ok()) << s.error().message();
    } else {
      // Too many redirects count as a transport failure, hence the unreachable code, even though
      // the relay answered each request.
      EXPECT_EQ(s.error().text(), "[RELAY_HEALTH_UNREACHABLE] relay /health transport error: maximum (5) redirects followed");
    }
  }
}

}  // namespace
}  // namespace vault_core::sync
