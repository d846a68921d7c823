/*
 * Checks the signed envelopes that carry audit rows and approval records between devices as JSON
 * text. The encode functions sign a payload with a device key; the decode functions look up the
 * signer in a DeviceKeyMap, verify the signature and return the rows. The signing bytes are
 * compared with a layout built by hand and read again by Python. Later tests rewrite an envelope,
 * either keeping its old signature or signing it anew, to reach one particular check.
 */
#include "core/agent/envelope.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/agent/labels.hpp"
#include "core/codec/text.hpp"
#include "support/must.hpp"
#include "support/temp_dir.hpp"

namespace vault_core::agent {
namespace {

using codec::Uuid;
using crypto::keys::SigningKeyPair;
using test::must;
using Bytes = std::vector<std::uint8_t>;

const Uuid kDevA = *Uuid::parse("0a0a0a0a-0000-4000-8000-00000000000a");
const Uuid kDevB = *Uuid::parse("0b0b0b0b-0000-4000-8000-00000000000b");

// Collects standard output only. If the process cannot be started, or the script fails before
// printing, the result is empty and the caller's comparison fails; the exit status is not looked
// at.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

// The random id makes two rows unequal even with the same action, so a changed order shows up in
// comparisons.
audit_log::AuditEntry audit_row(std::string action) {
  audit_log::AuditEntry e;
  e.id = Uuid::new_v4();
  e.timestamp = 1700000000000;
  e.agent_id = kDevA;
  e.session_id = kDevB;
  e.action = std::move(action);
  e.prev_hash = Bytes(32, 9);
  return e;
}

approval::ApprovalRecord approval_record() {
  approval::ApprovalRecord r;
  r.request.request_id = Uuid::new_v4();
  r.request.created_at_ms = 1;
  r.request.expires_at_ms = 2;
  r.request.tool_name = "t";
  r.request.operation = "o";
  r.decision = approval::ApprovalDecision{approval::ApprovalDecisionKind::Approved, "me", "desktop_channel", 3};
  return r;
}

TEST(Envelope, SigningInputIsTheLabelThenAFourPairMap) {
  // 300 does not fit in one byte, so the payload header below needs CBOR's two-byte length: 0x59,
  // then 0x012C.
  const Bytes payload(300, 0x5a);
  const std::uint64_t at = 0x0000018BCFE56800ULL;
  const Bytes input = audit_log::audit_sync_signing_payload(1, kDevA, at, payload);
  Bytes want(kAuditEnvelopeLabel.begin(), kAuditEnvelopeLabel.end());
  const auto put = [&](std::initializer_list<int> bytes) { for (int b : bytes) want.push_back(static_cast<std::uint8_t>(b)); };
  const auto text = [&](std::string_view s) { want.insert(want.end(), s.begin(), s.end()); };
  // 0xA4 opens a CBOR map of four pairs. A short text header is 0x60 plus the length, so 0x66
  // announces the six letters of `schema` and 0x70 the sixteen of `signer_device_id`.
  put({0xA4, 0x66});
  text("schema");
  put({0x01, 0x70});
  text("signer_device_id");
  // A byte string of 16: the id is signed as raw UUID bytes, not as its text.
  put({0x50});
  want.insert(want.end(), kDevA.bytes.begin(), kDevA.bytes.end());
  put({0x6C});
  text("signed_at_ms");
  // 0x1B introduces an eight-byte big-endian integer, here 1700000000000. The last byte, 0x67,
  // already belongs to the next key, the seven letters of `payload`.
  put({0x1B, 0x00, 0x00, 0x01, 0x8B, 0xCF, 0xE5, 0x68, 0x00, 0x67});
  text("payload");
  put({0x59, 0x01, 0x2C});
  want.insert(want.end(), payload.begin(), payload.end());
  EXPECT_EQ(input, want);

  // Only the label may differ between the families. It takes 23 bytes for audit and 26 for
  // approval, so the total grows by three and the maps match from those offsets on.
  const Bytes approval_input = approval::approval_signing_payload(1, kDevA, at, payload);
  EXPECT_EQ(approval_input.size(), input.size() + 3);
  EXPECT_TRUE(std::equal(input.begin() + 23, input.end(), approval_input.begin() + 26));
  EXPECT_EQ(codec::text_of(std::span(approval_input).first(26)), kApprovalEnvelopeLabel);

  // python3-cbor2 as a reader that shares no code with ours.
  testing::TempDir tmp("qb-envelope");
  // Skips the 23 label bytes, which are not part of the map. The unnamed stream is destroyed at
  // the end of this statement, so the file is flushed and closed before Python opens it.
  std::ofstream(tmp / "m.cbor", std::ios::binary)
      .write(reinterpret_cast<const char*>(input.data() + 23), static_cast<std::streamsize>(input.size() - 23));
  // `list(m)` prints the keys in the order they were written, so the order of the pairs is checked
  // along with the values.
  EXPECT_EQ(run("/usr/bin/python3 -c \"import cbor2,sys; m=cbor2.load(open(sys.argv[1],'rb')); "
                "print(list(m), m['schema'], len(m['signer_device_id']), m['signed_at_ms'], len(m['payload']))\" " +
                (tmp / "m.cbor").string()),
            "['schema', 'signer_device_id', 'signed_at_ms', 'payload'] 1 16 " + std::to_string(at) + " 300\n");
}

TEST(Envelope, BothFamiliesRoundTripBetweenTwoDevices) {
  const SigningKeyPair a = SigningKeyPair::generate();
  const SigningKeyPair b = SigningKeyPair::generate();
  const DeviceKeyMap known = {{kDevA, a.public_key()}, {kDevB, b.public_key()}};
  // A fixed clock makes `signed_at_ms` predictable for the text prefix compared further down.
  ManualClock clock(1700000000000);

  EXPECT_TRUE(must(audit_log::encode_signed_entries_for_sync({}, kDevA, a, clock)).empty());
  EXPECT_TRUE(must(audit_log::decode_signed_entries_from_sync({}, {})).empty());

  const std::vector<audit_log::AuditEntry> rows = {audit_row("read"), audit_row("purge")};
  std::vector<std::string> texts = must(audit_log::encode_signed_entries_for_sync(rows, kDevA, a, clock));
  // The first row again, signed by the other device: decoding must choose the key per envelope,
  // keep the order of the texts and not drop the repeated row.
  const std::vector<std::string> from_b = must(audit_log::encode_signed_entries_for_sync({rows[0]}, kDevB, b, clock));
  texts.push_back(from_b[0]);
  const std::vector<audit_log::AuditEntry> back = must(audit_log::decode_signed_entries_from_sync(texts, known));
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0], rows[0]);
  EXPECT_EQ(back[1], rows[1]);
  EXPECT_EQ(back[2], rows[0]);

  const std::vector<approval::ApprovalRecord> recs = {approval_record()};
  const std::vector<std::string> atexts = must(approval::encode_signed_records_for_sync(recs, kDevB, b, clock));
  EXPECT_EQ(must(approval::decode_signed_records_from_sync(atexts, known)), recs);
  const SignedEnvelope env = envelope_from_json(atexts[0]).value();
  EXPECT_EQ(codec::text_of(env.payload), must(approval::record_to_compact_json(recs[0])));
  // With position 0, `rfind` can match only at the start, so this is a prefix test. The payload is
  // written as an array of byte values, and 123 is the code of `{`.
  EXPECT_EQ(atexts[0].rfind("{\"schema\":1,\"signer_device_id\":\"0b0b0b0b-0000-4000-8000-00000000000b\","
                            "\"signed_at_ms\":1700000000000,\"payload\":[123,",
                            0),
            0u);
  // An audit envelope is no approval envelope: the labels differ.
  EXPECT_FALSE(approval::decode_signed_records_from_sync({texts[0]}, known).ok());
}

// Verification depends on the decoded fields, not on the JSON text, so spacing and notation may
// vary. The variants are extra whitespace, reversed members with an unknown `x`, a bare array in
// field order, and a braced id with the payload as a string.
TEST(Envelope, OtherSpellingsOfOneEnvelopeStillVerify) {
  const SigningKeyPair a = SigningKeyPair::generate();
  const DeviceKeyMap known = {{kDevA, a.public_key()}};
  const audit_log::AuditEntry row = audit_row("read");
  const std::string text = must(audit_log::encode_signed_entries_for_sync({row}, kDevA, a))[0];
  const SignedEnvelope e = envelope_from_json(text).value();
  const auto nums = [](const Bytes& b) {
    std::string s = "[";
    for (std::size_t i = 0; i < b.size(); ++i) s += (i ? ", " : "") + std::to_string(b[i]);
    return s + "]";
  };
  const std::string sig = nums(e.signature);
  const std::string id = e.signer_device_id.to_string();
  const std::string at = std::to_string(e.signed_at_ms);
  const std::string payload_text = std::string(codec::text_of(e.payload));
  // Assigning a string stores it as a JSON string value without parsing it, so `dump` returns the
  // payload quoted and escaped.
  nlohmann::json escaped = payload_text;
  const std::string variants[] = {
      "{ \"schema\" : 1 ,\n \"signer_device_id\": \"" + id + "\", \"signed_at_ms\": " + at +
          ", \"payload\": " + nums(e.payload) + ", \"signature\": " + sig + " }",
      "{\"signature\":" + sig + ",\"payload\":" + nums(e.payload) + ",\"x\":null,\"signed_at_ms\":" + at +
          ",\"signer_device_id\":\"" + id + "\",\"schema\":1}",
      "[1,\"" + id + "\"," + at + "," + nums(e.payload) + "," + sig + "]",
      "{\"schema\":1,\"signer_device_id\":\"{" + id + "}\",\"signed_at_ms\":" + at + ",\"payload\":" +
          escaped.dump() + ",\"signature\":" + sig + "}",
  };
  for (const std::string& v : variants) {
    SCOPED_TRACE(v.substr(0, 60));
    const std::vector<audit_log::AuditEntry> got = must(audit_log::decode_signed_entries_from_sync({v}, known));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], row);
  }
}

TEST(Envelope, FaultsAreReportedInCheckOrder) {
  const SigningKeyPair a = SigningKeyPair::generate();
  const DeviceKeyMap known = {{kDevA, a.public_key()}};
  const SigningKeyPair stranger = SigningKeyPair::generate();
  const std::string good = must(audit_log::encode_signed_entries_for_sync({audit_row("read")}, kDevA, a))[0];
  const std::string unknown = must(audit_log::encode_signed_entries_for_sync({audit_row("read")}, kDevB, stranger))[0];
  SignedEnvelope e = envelope_from_json(good).value();
  // Changes a copy and writes it out with the old signature, which no longer matches if a signed
  // field was changed.
  const auto with = [&](auto change) {
    SignedEnvelope c = e;
    change(c);
    return envelope_to_json(c);
  };
  std::string schema256 = good;
  // 256 is one above the u8 range, so this text already fails to decode, while schema 2 decodes
  // and is then refused as unsupported.
  schema256.replace(schema256.find("\"schema\":1"), 10, "\"schema\":256");
  const std::string schema2 = with([](SignedEnvelope& c) { c.schema = 2; });
  const std::string short_sig = with([](SignedEnvelope& c) { c.signature.pop_back(); });
  const std::string flipped = with([](SignedEnvelope& c) { c.payload[10] ^= 1; });
  // Signed anew after the payload is replaced, so the signature holds and the missing `id` is what
  // fails.
  const std::string bad_payload = [&] {
    SignedEnvelope c = e;
    c.payload = Bytes{'{', '}'};
    const auto sig = a.sign(audit_log::audit_sync_signing_payload(1, kDevA, c.signed_at_ms, c.payload));
    c.signature.assign(sig.begin(), sig.end());
    return envelope_to_json(c);
  }();
  // One bad envelope fails the whole batch, even when a good one precedes it. The 63-byte
  // signature from an unknown device has two faults, and the signer is the one reported.
  const struct {
    const char* name;
    std::vector<std::string> batch;
    DeviceKeyMap signers;
    std::string message;
  } cases[] = {
      {"schema 256", {schema256}, known, "serialization error: audit envelope decode: invalid value: integer `256`, expected u8"},
      {"schema 2", {schema2}, known, "invalid header: unsupported audit sync schema 2"},
      {"unknown second signer", {good, unknown}, known, "invalid header: unknown audit signer " + kDevB.to_string()},
      {"no signers known", {good}, {}, "invalid header: unknown audit signer " + kDevA.to_string()},
      {"63-byte signature from an unknown device", {with([](SignedEnvelope& c) {
         c.signature.pop_back();
         c.signer_device_id = kDevB;
       })}, known, "invalid header: unknown audit signer " + kDevB.to_string()},
      {"63-byte signature", {short_sig}, known, "signature verification failed"},
      {"one flipped payload byte", {flipped}, known, "signature verification failed"},
      {"signed payload that is no row", {bad_payload}, known, "serialization error: audit payload decode: missing field `id`"},
      {"missing key", {"{\"schema\":1}"}, known, "serialization error: audit envelope decode: missing field `signer_device_id`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<audit_log::AuditEntry>> r = audit_log::decode_signed_entries_from_sync(c.batch, c.signers);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }

  // The approval family words its faults the same way.
  const std::string rec = must(approval::encode_signed_records_for_sync({approval_record()}, kDevA, a))[0];
  SignedEnvelope ae = envelope_from_json(rec).value();
  // The signature still covers schema 1, yet the schema is what gets reported: it is checked
  // before the signature.
  ae.schema = 2;
  EXPECT_EQ(approval::decode_signed_records_from_sync({envelope_to_json(ae)}, known).error().message(),
            "invalid header: unsupported approval sync schema 2");
  EXPECT_EQ(approval::decode_signed_records_from_sync({rec}, {}).error().message(),
            "invalid header: unknown approval signer " + kDevA.to_string());
  EXPECT_EQ(approval::decode_signed_records_from_sync({"[]"}, known).error().message().rfind(
                "serialization error: approval envelope decode: ", 0),
            0u);
  // Back to the supported schema and signed again over `[]`, so that only the payload's shape is
  // left to fail.
  ae.schema = 1;
  ae.payload = Bytes{'[', ']'};
  const auto sig = a.sign(approval::approval_signing_payload(1, kDevA, ae.signed_at_ms, ae.payload));
  ae.signature.assign(sig.begin(), sig.end());
  EXPECT_EQ(approval::decode_signed_records_from_sync({envelope_to_json(ae)}, known).error().message(),
            "serialization error: approval payload decode: invalid type: sequence, expected struct ApprovalRecord");
}

}  // namespace
}  // namespace vault_core::agent
