// The pairing records on the wire: the client authentication payload, the bundle and the request
// and response frames. Fixed byte examples are checked exactly and against python3-cbor2, an
// independent reader that must re-encode them to the same bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "core/codec/hex.hpp"
#include "core/codec/text.hpp"
#include "core/pair/bundle.hpp"
#include "core/pair/p2p.hpp"
#include "core/pair/wire.hpp"
#include "support/cbor_build.hpp"
#include "support/must.hpp"
#include "support/temp_dir.hpp"

namespace vault_core::pair {
namespace {

using namespace vault_core::testing;  // NOLINT
using namespace p2p;                  // NOLINT
using test::must;
using wire::PairClientAuthPayload;

// Both ids have the bits of a version 4 UUID: a 4 in the high half of byte 6 (0x46 here) and
// binary 10 at the top of byte 8 (0x98).
const codec::Uuid kId{{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x46, 0x17, 0x98, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f}};
const codec::Uuid kOther{{0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0x46, 0xa7, 0x98, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf}};
const std::string kToken = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";  // 43 characters

PairClientAuthPayload payload() {
  return {"QgAB", kOther, "ZXhjaGFuZ2U", "c2lnbmluZw", "cHJvb2Y"};
}

Bytes uuid_item(std::size_t n = 16) { return item([&](codec::CborWriter& w) { w.write_bytes(Bytes(n, 0x42)); }); }
Bytes text_item(std::string_view s) { return item([&](codec::CborWriter& w) { w.write_text(s); }); }
Bytes uint_item(std::uint64_t v) { return item([&](codec::CborWriter& w) { w.write_uint(v); }); }
Bytes bool_item(bool b) { return item([&](codec::CborWriter& w) { w.write_bool(b); }); }
Bytes null_item() { return hx("f6"); }

// Every given encoding through python3-cbor2: decoded and dumped again, it must give the same bytes.
void expect_cbor2_reencodes(const std::vector<Bytes>& encodings) {
  // Each encoding becomes one hex line in a file, which the script reads in order. cbor2 writes
  // the shortest heads and keeps the order of map keys, so equal bytes mean that the encoder used
  // the shortest heads too.
  testing::TempDir dir;
  const auto in = dir.path() / "in.txt";
  {
    // The inner block closes the stream, and so flushes it, before python opens the file.
    std::ofstream f(in);
    for (const auto& e : encodings) f << codec::hex_lower(e) << "\n";
  }
  const std::string cmd = "/usr/bin/python3 -c \"import cbor2,sys\n"
                          "for line in open(sys.argv[1]):\n"
                          "  b=bytes.fromhex(line.strip())\n"
                          "  print('same' if cbor2.dumps(cbor2.loads(b))==b else 'differs')\" " +
                          in.string();
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  ASSERT_TRUE(p);
  std::string out;
  char buf[512];
  while (std::size_t n = fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
  std::string want;
  for (std::size_t i = 0; i < encodings.size(); ++i) want += "same\n";
  // Comparing the whole output also catches a script that stops early or cannot import cbor2,
  // since lines would then be missing.
  EXPECT_EQ(out, want);
}

TEST(PairRecordBytes, FixedExamplesAreExactAndAnIndependentReaderAgrees) {
  const Bytes ack = encode_response(Ack{});
  // A1 is a map of one entry, and 66 and 63 are the heads of texts of 6 and 3 bytes: a response
  // without fields still carries its result tag.
  EXPECT_EQ(ack, hx("A1 66 726573756C74 63 61636B"));

  const Bytes waiting = encode_response(BundleStatus{"waiting", std::nullopt});
  // An absent bundle is written as null (F6) and its key stays, so the map has three entries. The
  // size is 1 + 7 + 14 + 7 + 8 + 11 + 1 = 49.
  EXPECT_EQ(waiting, cat({hx("A3"), t("result"), t("bundle_status"), t("status"), t("waiting"), t("bundle_b64"), hx("F6")}));
  EXPECT_EQ(waiting.size(), 49u);

  // The error kind supplies both the code and the message. The message has 33 characters, more
  // than the 23 that a one-byte head can announce, hence 78 21.
  const Bytes not_found = encode_response(error_frame(PairError(PairErrorKind::NotFound)));
  EXPECT_EQ(not_found, cat({hx("A3"), t("result"), t("error"), t("code"), t("not_found"), t("message"), hx("7821"),
                            Bytes(codec::bytes_of("pair session not found or expired").begin(),
                                  codec::bytes_of("pair session not found or expired").end())}));
  EXPECT_EQ(not_found.size(), 72u);

  const Bytes recorded = encode_response(ConfirmationRecorded{"join", true});
  EXPECT_EQ(recorded, cat({hx("A3"), t("result"), item([](codec::CborWriter& w) { w.write_text("confirmation_recorded"); }),
                           t("side"), t("join"), t("accepted"), hx("F5")}));
  EXPECT_EQ(recorded.size(), 50u);

  // An id travels as a 16-byte string (head 50), not as text, and the tag op is written before the
  // fields.
  const Bytes join = encode_frame(GetJoinInfo{kId, kToken});
  EXPECT_EQ(join, cat({hx("A3 62 6F70"), t("get_join_info"), t("session_id"), hx("50"), Bytes(kId.bytes.begin(), kId.bytes.end()),
                       t("join_token"), hx("78 2B"), Bytes(kToken.begin(), kToken.end())}));

  const Bytes create = encode_frame(CreateSession{kId, kOther, "QQ", "Yw", 300'000});
  // The map head and op take 4 bytes, the text head 6E takes 1 and the name 14, which gives the 19
  // compared. A6 counts the tag and five fields.
  EXPECT_EQ(Bytes(create.begin(), create.begin() + 19), cat({hx("A6 62 6F70 6E"), Bytes(codec::bytes_of("create_session").begin(),
                                                                                     codec::bytes_of("create_session").end())}));
  EXPECT_TRUE(contains(create, cat({t("vault_id"), hx("50")})));
  EXPECT_TRUE(contains(create, cat({t("host_device_id"), hx("50")})));

  const Bytes auth = payload().to_bytes();
  // The payload is a plain map of its five fields without a tag. 74 is the head of a 20-character
  // key, so the compared part is 2 + 20 = 22 bytes.
  EXPECT_EQ(Bytes(auth.begin(), auth.begin() + 22), cat({hx("A5 74"), Bytes(codec::bytes_of("client_spake_msg_b64").begin(),
                                                                         codec::bytes_of("client_spake_msg_b64").end())}));

  pairing::PairingBundle bundle{kId, kOther, Bytes(72, 0xee), hx("a1 61 61 01"), hx("a0")};
  const Bytes b = bundle.to_bytes();
  // The sum follows the expected pieces in order and comes to 165: the map head and vault_id, the
  // two ids with their heads and the key between them, the 72-byte box with its key and the head
  // 58 48, and the header_data key.
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 2 + 8 + 1 + 16 + 15 + 1 + 16 + 20 + 2 + 72 + 12),
            cat({hx("A5 68"), Bytes(codec::bytes_of("vault_id").begin(), codec::bytes_of("vault_id").end()), hx("50"),
                 Bytes(kId.bytes.begin(), kId.bytes.end()), t("host_device_id"), hx("50"),
                 Bytes(kOther.bytes.begin(), kOther.bytes.end()), t("encrypted_vault_key"), hx("58 48"), Bytes(72, 0xee),
                 t("header_data")}));

  expect_cbor2_reencodes({ack, waiting, not_found, recorded, join, create, auth, b,
                          encode_frame(SubmitClientAuth{kId, kToken, payload()}),
                          encode_response(ClientAuthPoll{payload(), true, false, false}),
                          encode_response(SessionCreated{kId, kToken, kToken, 1'765'000'000'000ULL})});
}

TEST(PairRecordBytes, EveryVariantRoundTrips) {
  // A frame kind added to the variant needs an entry here by hand, since nothing checks that the
  // list is complete.
  const std::vector<PairFrame> frames = {
      CreateSession{kId, kOther, "QQ", "Yw", 0}, GetJoinInfo{kId, kToken}, SubmitClientAuth{kId, kToken, payload()},
      PollClientAuth{kId, kToken}, SubmitConfirmation{kId, kToken, true}, UploadBundle{kId, kToken, "YnVuZGxl"},
      ConsumeBundle{kId, kToken}};
  for (const auto& f : frames) {
    SCOPED_TRACE(f.index());
    EXPECT_EQ(must(decode_frame(encode_frame(f))), f);
  }
  // ~0ULL is the largest 64-bit expiry, and the poll appears both with and without a payload. The
  // first poll sets join_confirmed alone, so mixing it up with another flag on one side only would
  // show.
  const std::vector<PairFrameResponse> responses = {
      SessionCreated{kId, kToken, kToken, ~0ULL}, JoinInfo{kId, kOther, "QQ", "Yw", 5}, Ack{},
      ClientAuthPoll{std::nullopt, false, true, false}, ClientAuthPoll{payload(), true, true, true},
      ConfirmationRecorded{"host", false}, BundleStatus{"ready", "YnVuZGxl"}, Error{"too_many", "x"}};
  for (const auto& r : responses) {
    SCOPED_TRACE(r.index());
    EXPECT_EQ(must(decode_response(encode_response(r))), r);
  }
}

// One input with the exact error text it must give. run_cases turns a successful decode into an
// empty string, so success and failure go through the same comparison.
struct DecodeCase {
  const char* name;
  Bytes input;
  std::string error;  // empty: decodes
};

// A std::string handed over as a temporary is the form whose buffer the decoder can take over; a
// Bytes argument is only viewed.
std::string owned_copy(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Each case decodes from a view and from a body handed over; both must agree exactly.
void run_cases(const std::vector<DecodeCase>& cases, bool response) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got, got_owned;
    if (response) {
      auto d = decode_response(c.input);
      auto o = decode_response(owned_copy(c.input));
      got = d.ok() ? std::string() : d.error().message;
      got_owned = o.ok() ? std::string() : o.error().message;
      // The two results are compared with each other only if both decode; otherwise the error
      // texts decide further down.
      if (d.ok() && o.ok()) {
        EXPECT_EQ(*d, *o);
      }
    } else {
      auto d = decode_frame(c.input);
      auto o = decode_frame(owned_copy(c.input));
      got = d.ok() ? std::string() : d.error().message;
      got_owned = o.ok() ? std::string() : o.error().message;
      if (d.ok() && o.ok()) {
        EXPECT_EQ(*d, *o);
      }
    }
    EXPECT_EQ(got, c.error);
    EXPECT_EQ(got_owned, c.error);
  }
}

// A large bundle handed over in its body keeps the body's buffer (one copy, not two), wherever
// it stands among the fields, and nothing of the other fields stays behind in that buffer.
TEST(PairFrameDecoding, ALargeBundleTakesOverTheBodyItCameIn) {
  const std::string bundle(4096, 'b');
  // The two field lists differ in where the bundle stands, first or last. Taking over the buffer
  // means moving the text to its front from a different offset in each.
  const Fields before = {{"bundle_b64", text_item(bundle)}, {"op", text_item("upload_bundle")},
                         {"session_id", uuid_item()}, {"host_token", text_item(kToken)}};
  const Fields after = {{"op", text_item("upload_bundle")}, {"session_id", uuid_item()},
                        {"host_token", text_item(kToken)}, {"bundle_b64", text_item(bundle)}};
  for (const Fields* f : {&before, &after}) {
    std::string body = owned_copy(map_of(*f));
    // The address and the capacity have to be noted before the move, because body no longer owns
    // the buffer afterwards.
    const char* buffer = body.data();
    const std::size_t capacity = body.capacity();
    const auto up = std::get<UploadBundle>(must(decode_frame(std::move(body))));
    EXPECT_EQ(up.bundle_b64, bundle);
    EXPECT_EQ(up.host_token, kToken);
    // An equal address proves that no second buffer holds the bundle: it now lies at the start of
    // the one that held the whole frame.
    EXPECT_EQ(up.bundle_b64.data(), buffer);
    // The slack is the rest of the old buffer behind the bundle. The frame was longer than its
    // bundle, so the token could still be readable there if the decoder left the old bytes in
    // place.
    const std::string_view slack(up.bundle_b64.data() + bundle.size(), capacity - bundle.size());
    EXPECT_EQ(slack.find(kToken), std::string_view::npos);
  }
  std::string status = owned_copy(map_of({{"result", text_item("bundle_status")}, {"status", text_item("ready")},
                                          {"bundle_b64", text_item(bundle)}}));
  const char* buffer = status.data();
  const auto ready = std::get<BundleStatus>(must(decode_response(std::move(status))));
  ASSERT_TRUE(ready.bundle_b64);
  EXPECT_EQ(*ready.bundle_b64, bundle);
  EXPECT_EQ(ready.bundle_b64->data(), buffer);

  // A small bundle beside a large token is copied out: it must not pin the large buffer.
  const std::string token(4096, 't');
  const auto small = std::get<UploadBundle>(must(decode_frame(owned_copy(map_of(
      {{"op", text_item("upload_bundle")}, {"session_id", uuid_item()}, {"host_token", text_item(token)},
       {"bundle_b64", text_item("YnVuZGxl")}})))));
  EXPECT_EQ(small.bundle_b64, "YnVuZGxl");
  // A capacity below 4096 shows that the string has a buffer of its own; one taken over from the
  // body would be larger than the token.
  EXPECT_LT(small.bundle_b64.capacity(), 4096u);

  // A bundle in chunks is joined as usual.
  Bytes chunked = hx("7f");
  // 7f opens a text of open length, three chunks of 2000 follow and ff closes it. Each chunk has
  // its own head, so the 6000 characters do not lie together in the body and have to be joined.
  for (int i = 0; i < 3; ++i) chunked = cat({chunked, text_item(std::string(2000, 'c'))});
  chunked.push_back(0xff);
  const auto joined = std::get<UploadBundle>(must(decode_frame(owned_copy(map_of(
      {{"op", text_item("upload_bundle")}, {"session_id", uuid_item()}, {"host_token", text_item(kToken)},
       {"bundle_b64", chunked}})))));
  EXPECT_EQ(joined.bundle_b64, std::string(6000, 'c'));
}

// The unknown-variant error prints this list word for word, so its order and punctuation must
// follow the decoder's.
const char* kFrameTags =
    "one of `create_session`, `get_join_info`, `submit_client_auth`, `poll_client_auth`, `submit_confirmation`, "
    "`upload_bundle`, `consume_bundle`";

TEST(PairFrameDecoding, TagAnywhereOnceExactAndFieldsMatchedInOrderReceived) {
  const Fields consume = {{"op", text_item("consume_bundle")}, {"session_id", uuid_item()}, {"join_token", text_item(kToken)}};
  const Fields confirm = {{"op", text_item("submit_confirmation")}, {"session_id", uuid_item()},
                          {"token", text_item(kToken)}, {"accepted", bool_item(true)}};
  const Fields create = {{"op", text_item("create_session")}, {"vault_id", uuid_item()}, {"host_device_id", uuid_item()},
                         {"host_spake_msg_b64", text_item("QQ")}, {"challenge_b64", text_item("Yw")},
                         {"ttl_ms", uint_item(0)}};
  const Fields upload = {{"op", text_item("upload_bundle")}, {"session_id", uuid_item()},
                         {"host_token", text_item(kToken)}, {"bundle_b64", text_item(std::string(300, 'b'))}};
  // The full map is 416 bytes: 1 for the head, 17 for the tag entry, 28 for the id, 56 for the
  // token and 314 for the bundle entry. Dropping the last byte leaves 415, the position the error
  // reports.
  Bytes cut = map_of(upload);
  cut.pop_back();
  // The tag is moved behind its fields, so the decoder must hold both of them until it knows the
  // frame's kind.
  Fields tag_last(consume.begin() + 1, consume.end());
  tag_last.push_back(consume.front());
  // In these cases the byte 20 is CBOR for -1, and with both token and accepted missing the error
  // names token. Unknown keys and bytes after the map are ignored. The invalid byte is reported at
  // 115 because the bundle's value starts at 113 and ff is its third byte.
  run_cases(
      {
          {"tag first", map_of(consume), ""},
          {"bundle", map_of(upload), ""},
          {"bundle repeated", map_of(plus(upload, "bundle_b64", text_item("YQ"))), "duplicate field `bundle_b64`"},
          {"bundle as bytes", map_of(with(upload, "bundle_b64", uuid_item())), "invalid type: bytes, expected string"},
          {"bundle with invalid UTF-8", map_of(with(upload, "bundle_b64", hx("63 61 ff 62"))),
           "invalid UTF-8 in text string at byte 115"},
          {"bundle cut short", cut, "unexpected end of input at byte 415"},
          {"tag last", map_of(tag_last), ""},
          {"tag repeated with the same value", map_of(plus(consume, "op", text_item("consume_bundle"))), "duplicate field `op`"},
          {"no tag", map_of(without(consume, {"op"})), "missing field `op`"},
          {"tag in other case", map_of(with(consume, "op", text_item("Consume_bundle"))),
           std::string("unknown variant `Consume_bundle`, expected ") + kFrameTags},
          {"tag with a trailing blank", map_of(with(consume, "op", text_item("consume_bundle "))),
           std::string("unknown variant `consume_bundle `, expected ") + kFrameTags},
          {"tag not a string", map_of(with(consume, "op", uint_item(1))), "invalid type: integer `1`, expected str or bytes"},
          {"unknown key with a nested map", map_of(plus(consume, "extra", map_of({{"deep", map_of({{"x", hx("f6")}})}}))), ""},
          {"field repeated", map_of(plus(consume, "session_id", uuid_item())), "duplicate field `session_id`"},
          {"field missing", map_of(without(confirm, {"accepted"})), "missing field `accepted`"},
          {"first missing field named", map_of(without(confirm, {"token", "accepted"})), "missing field `token`"},
          {"15-byte id", map_of(with(consume, "session_id", uuid_item(15))),
           "UUID parsing failed: invalid length: expected 16 bytes, found 15"},
          {"17-byte id", map_of(with(consume, "session_id", uuid_item(17))),
           "UUID parsing failed: invalid length: expected 16 bytes, found 17"},
          {"accepted as 1", map_of(with(confirm, "accepted", uint_item(1))), "invalid type: integer `1`, expected a boolean"},
          {"ttl -1", map_of(with(create, "ttl_ms", hx("20"))), "unexpected negative integer"},
          {"ttl 0", map_of(create), ""},
          {"trailing bytes after the map", cat({map_of(consume), hx("ff ff")}), ""},
          {"a text as the body", text_item("op"), "invalid type: string, expected internally tagged enum PairFrame"},
          {"an integer as the body", uint_item(5), "invalid type: integer `5`, expected internally tagged enum PairFrame"},
          {"bytes as the body", uuid_item(), "invalid type: bytes, expected internally tagged enum PairFrame"},
          {"empty body", {}, "unexpected end of input at byte 0"},
      },
      false);
}

// Entries before the tag are held until it is read, and one may take two bytes on the wire: what
// is held stays within the frame's size, so a peer's 80 MiB frame cannot cost gigabytes.
TEST(PairFrameDecoding, HeldEntriesAreBoundedByTheFramesSize) {
  // The tag stands last, so the entries that with_extra puts in front all come before the frame's
  // kind is known.
  const Fields consume = {{"session_id", uuid_item()}, {"join_token", text_item(kToken)}, {"op", text_item("consume_bundle")}};
  auto with_extra = [&](std::size_t n, std::size_t value_bytes) {
    Fields f;
    // With value_bytes at 0 the key is empty too, so an entry is just the two bytes 60 60;
    // otherwise the keys k0, k1 and so on keep the entries distinct.
    for (std::size_t i = 0; i < n; ++i)
      f.emplace_back(value_bytes ? "k" + std::to_string(i) : "", text_item(std::string(value_bytes, 'v')));
    f.insert(f.end(), consume.begin(), consume.end());
    return map_of(f);
  };
  // Twenty entries of over 100 bytes each are in proportion to their frame and pass, which shows
  // that unknown keys before the tag are not refused as such.
  const Bytes sized = with_extra(20, 100);
  // Two thousand entries fit in about 4,100 bytes here. Held in memory an entry takes far more
  // than its two bytes, so the decoder stops with an error that names the frame's size.
  const Bytes tiny = with_extra(2000, 0);
  run_cases({{"unknown entries of some size", sized, ""},
             {"two thousand empty entries", tiny,
              "more map entries than a frame of " + std::to_string(tiny.size()) + " bytes can hold"}},
            false);
}

TEST(PairResponseDecoding, TagRulesOptionalFieldsAndStrictValueKinds) {
  // Null and a missing key mean the same for bundle_b64; the cases below use this map with and
  // without the key.
  const Fields bundle = {{"result", text_item("bundle_status")}, {"status", text_item("waiting")}, {"bundle_b64", null_item()}};
  const Fields poll = {{"result", text_item("client_auth_poll")}, {"client_auth", null_item()},
                       {"host_confirmed", bool_item(false)}, {"join_confirmed", bool_item(false)}, {"rejected", bool_item(false)}};
  const Fields joined = {{"result", text_item("join_info")}, {"vault_id", uuid_item()}, {"host_device_id", uuid_item()},
                         {"host_spake_msg_b64", text_item("QQ")}, {"challenge_b64", text_item("Yw")},
                         {"expires_at_ms", uint_item(1)}};
  Fields last(bundle.begin() + 1, bundle.end());
  last.push_back(bundle.front());
  const std::string tags =
      "one of `session_created`, `join_info`, `ack`, `client_auth_poll`, `confirmation_recorded`, `bundle_status`, `error`";
  // The response decoder is strict on kinds and lax on content: an unfamiliar side or error code
  // passes as text and an ack may carry further keys, while a 1 or a null is not taken for a
  // boolean.
  run_cases(
      {
          {"result last", map_of(last), ""},
          {"result twice", map_of(plus(bundle, "result", text_item("bundle_status"))), "duplicate field `result`"},
          {"no result", map_of(without(bundle, {"result"})), "missing field `result`"},
          {"Ack", map_of({{"result", text_item("Ack")}}), "unknown variant `Ack`, expected " + tags},
          {"ack with a blank", map_of({{"result", text_item("ack ")}}), "unknown variant `ack `, expected " + tags},
          {"ack with further keys", map_of({{"result", text_item("ack")}, {"note", map_of({{"x", uint_item(1)}})}}), ""},
          {"bundle without bundle_b64", map_of(without(bundle, {"bundle_b64"})), ""},
          {"bundle without status", map_of(without(bundle, {"status"})), "missing field `status`"},
          {"poll without client_auth", map_of(without(poll, {"client_auth"})), ""},
          {"poll without rejected", map_of(without(poll, {"rejected"})), "missing field `rejected`"},
          {"poll without host_confirmed and rejected", map_of(without(poll, {"host_confirmed", "rejected"})),
           "missing field `host_confirmed`"},
          {"host_confirmed as 1", map_of(with(poll, "host_confirmed", uint_item(1))),
           "invalid type: integer `1`, expected a boolean"},
          {"host_confirmed null", map_of(with(poll, "host_confirmed", null_item())), "invalid type: null, expected a boolean"},
          {"client_auth not a map", map_of(with(poll, "client_auth", uint_item(3))),
           "invalid type: integer `3`, expected struct PairClientAuthPayload"},
          {"expires -1", map_of(with(joined, "expires_at_ms", hx("20"))), "unexpected negative integer"},
          {"15-byte id", map_of(with(joined, "vault_id", uuid_item(15))),
           "UUID parsing failed: invalid length: expected 16 bytes, found 15"},
          {"17-byte id", map_of(with(joined, "vault_id", uuid_item(17))),
           "UUID parsing failed: invalid length: expected 16 bytes, found 17"},
          {"any side text", map_of({{"result", text_item("confirmation_recorded")}, {"side", text_item("other")},
                                    {"accepted", bool_item(true)}}),
           ""},
          {"any error code", map_of({{"result", text_item("error")}, {"code", text_item("nope")}, {"message", text_item("")}}), ""},
          {"a boolean as the body", bool_item(true),
           "invalid type: boolean `true`, expected internally tagged enum PairFrameResponse"},
      },
      true);
  EXPECT_EQ(must(decode_response(map_of(without(bundle, {"bundle_b64"})))), PairFrameResponse(BundleStatus{"waiting", {}}));
}

TEST(PairResponseDecoding, DiagnosticTextsHideTokensAndTheBundle) {
  EXPECT_EQ(debug_text(ConfirmationRecorded{"host", false}), "ConfirmationRecorded { side: \"host\", accepted: false }");
  EXPECT_EQ(debug_text(BundleStatus{"waiting", std::nullopt}), "BundleStatus { status: \"waiting\", bundle_b64: None }");
  // Some(<redacted>) still tells that a bundle is there, so its presence can be read from the text
  // without its content.
  EXPECT_EQ(debug_text(BundleStatus{"ready", "c2VjcmV0LWhlYWRlcg"}),
            "BundleStatus { status: \"ready\", bundle_b64: Some(<redacted>) }");
  EXPECT_EQ(debug_text(Ack{}), "Ack");
  const std::string created = debug_text(SessionCreated{kId, kToken, "join-secret", 7});
  EXPECT_EQ(created, "SessionCreated { session_id: 10111213-1415-4617-9819-1a1b1c1d1e1f, host_token: <redacted>, "
                     "join_token: <redacted>, expires_at_ms: 7 }");
  EXPECT_EQ(debug_text(Error{"x\"y", "a\\b\n\x01"}), "Error { code: \"x\\\"y\", message: \"a\\\\b\\n\\u{1}\" }");
  // The payload's fields are printed in full and the id in its dashed form; the redaction covers
  // the session tokens and the bundle, not these.
  EXPECT_EQ(debug_text(ClientAuthPoll{payload(), true, false, false}),
            "ClientAuthPoll { client_auth: Some(PairClientAuthPayload { client_spake_msg_b64: \"QgAB\", device_id: "
            "a0a1a2a3-a4a5-46a7-98a9-aaabacadaeaf, exchange_key_b64: \"ZXhjaGFuZ2U\", signing_key_b64: \"c2lnbmluZw\", "
            "proof_signature_b64: \"cHJvb2Y\" }), host_confirmed: true, join_confirmed: false, rejected: false }");
}

TEST(PairClientAuthPayloadDecoding, KeysInAnyOrderUnknownSkippedEachOnceAllRequired) {
  const Fields f = {{"client_spake_msg_b64", text_item("QgAB")}, {"device_id", uuid_item()},
                    {"exchange_key_b64", text_item("ZQ")}, {"signing_key_b64", text_item("cw")},
                    {"proof_signature_b64", text_item("cA")}};
  Fields reversed(f.rbegin(), f.rend());
  const auto want = must(PairClientAuthPayload::from_bytes(map_of(f)));
  EXPECT_EQ(must(PairClientAuthPayload::from_bytes(map_of(reversed))), want);
  // The unknown value is an array, so the reader has to step over a nested item and not just a
  // single value.
  EXPECT_EQ(must(PairClientAuthPayload::from_bytes(map_of(plus(f, "zzz", array_of({uint_item(1), null_item()}))))), want);
  // Keys given as CBOR byte strings instead of texts are accepted and match the same fields.
  EXPECT_EQ(must(PairClientAuthPayload::from_bytes(map_of(f, /*byte_keys=*/true))), want);
  // The array is refused although its item would suit the first field: fields are matched by name,
  // not by position.
  const std::vector<std::pair<Bytes, std::string>> bad = {
      {map_of(without(f, {"signing_key_b64"})), "missing field `signing_key_b64`"},
      {map_of(plus(f, "device_id", uuid_item())), "duplicate field `device_id`"},
      {map_of(with(f, "device_id", uuid_item(15))), "UUID parsing failed: invalid length: expected 16 bytes, found 15"},
      {array_of({text_item("QgAB")}), "invalid type: sequence, expected struct PairClientAuthPayload"},
  };
  for (const auto& [input, error] : bad) EXPECT_EQ(PairClientAuthPayload::from_bytes(input).error().message, error);
}

TEST(PairingBundleCodec, FiveOrNineKeysRoundTripAndTheReaderIsLenientOnlyWhereAllowed) {
  pairing::PairingBundle five{kId, kOther, Bytes(72, 1), hx("a0"), hx("a1 61 61 02")};
  const Bytes five_bytes = five.to_bytes();
  // A5 is a map of five entries: optional fields that are unset are left out, not written as null.
  EXPECT_EQ(five_bytes[0], 0xA5);
  const auto back = must(pairing::PairingBundle::from_bytes(five_bytes));
  EXPECT_EQ(back, five);
  EXPECT_EQ(back.to_bytes(), five_bytes);

  pairing::PairingBundle nine = five;
  nine.provisioned_device_id = kId;
  // This key is written as an array of integers, not as a byte string: 83 for three items, 00,
  // then 18ff for 255 and 1818 for 24, the first value that no longer fits in the head byte.
  nine.encrypted_provisioned_signing_key = Bytes{0, 255, 24};
  // Empty but set. It still counts toward the nine keys and must come back as an empty value, not
  // as an absent one.
  nine.encrypted_provisioned_exchange_key = Bytes{};
  nine.provisioned_exchange_public_key = Bytes(32, 9);
  const Bytes nine_bytes = nine.to_bytes();
  EXPECT_EQ(nine_bytes[0], 0xA9);
  EXPECT_TRUE(contains(nine_bytes, cat({item([](codec::CborWriter& w) { w.write_text("encrypted_provisioned_signing_key"); }),
                                        hx("83 00 18ff 1818")})));
  EXPECT_EQ(must(pairing::PairingBundle::from_bytes(nine_bytes)), nine);

  // The key ring after a rotation: a byte string after the rest, optional on the way back in.
  pairing::PairingBundle ringed = five;
  // The ring is the sixth entry here and does not depend on the four provisioned fields. It is
  // written as a byte string, in contrast to the integer array above.
  ringed.vault_key_ring = Bytes(80, 7);
  const Bytes ringed_bytes = ringed.to_bytes();
  EXPECT_EQ(ringed_bytes[0], 0xA6);
  EXPECT_TRUE(contains(ringed_bytes, cat({item([](codec::CborWriter& w) { w.write_text("vault_key_ring"); }),
                                          item([](codec::CborWriter& w) { w.write_bytes(Bytes(80, 7)); })})));
  EXPECT_EQ(must(pairing::PairingBundle::from_bytes(ringed_bytes)), ringed);

  // This map is built by hand and not by to_bytes, so the reader can be given input that the
  // writer does not produce, such as reversed keys or nulls.
  const Fields f = {{"vault_id", uuid_item()}, {"host_device_id", uuid_item()},
                    {"encrypted_vault_key", item([](codec::CborWriter& w) { w.write_bytes(Bytes(72, 3)); })},
                    {"header_data", item([](codec::CborWriter& w) { w.write_bytes(hx("a0")); })},
                    {"snapshot_data", item([](codec::CborWriter& w) { w.write_bytes(hx("a0")); })}};
  const auto want = must(pairing::PairingBundle::from_bytes(map_of(f)));
  Fields reversed(f.rbegin(), f.rend());
  EXPECT_EQ(must(pairing::PairingBundle::from_bytes(map_of(reversed))), want);
  EXPECT_EQ(must(pairing::PairingBundle::from_bytes(map_of(plus(f, "other", map_of({{"a", hx("f5")}}))))), want);
  EXPECT_EQ(must(pairing::PairingBundle::from_bytes(map_of(plus(f, "provisioned_device_id", null_item())))), want);
  EXPECT_EQ(must(pairing::PairingBundle::from_bytes(map_of(plus(f, "vault_key_ring", null_item())))), want);
  // d8 18 is the two-byte head of CBOR tag 24. The reader passes over it and reads the map behind.
  EXPECT_EQ(must(pairing::PairingBundle::from_bytes(cat({hx("d8 18"), map_of(f)}))), want) << "a tag in front";
  // The leniency ends here: a missing required field, a repeated key, an id of the wrong length
  // and a body that is no map are refused.
  EXPECT_EQ(pairing::PairingBundle::from_bytes(map_of(without(f, {"header_data"}))).error().message,
            "missing field `header_data`");
  EXPECT_EQ(pairing::PairingBundle::from_bytes(map_of(plus(f, "vault_id", uuid_item()))).error().message,
            "duplicate field `vault_id`");
  EXPECT_EQ(pairing::PairingBundle::from_bytes(map_of(with(f, "host_device_id", uuid_item(17)))).error().message,
            "UUID parsing failed: invalid length: expected 16 bytes, found 17");
  EXPECT_EQ(pairing::PairingBundle::from_bytes(text_item("x")).error().message, "invalid type: string, expected map");
}

}  // namespace
}  // namespace vault_core::pair
