// The sync messages and their frames: exact bytes, what a reader takes and refuses, and the
// frame reader's limits.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "core/codec/hex.hpp"
#include "core/sync/transport.hpp"
#include "support/cbor_build.hpp"
#include "support/must.hpp"
#include "support/temp_dir.hpp"

namespace vault_core::sync {
namespace {

using testing::Bytes;
using testing::cat;
using testing::hx;
using testing::t;
using test::must;

const codec::Uuid kVault = *codec::Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
const codec::Uuid kDevice = *codec::Uuid::parse("ffeeddcc-bbaa-4988-8776-655443322110");

// The fields not set here keep their defaults, and kBareRequestHex spells out the result. The two
// vector bytes cover both integer forms: 5 fits in its head byte, while 255 is written as 18 ff.
SyncRequest bare_request() {
  SyncRequest r;
  r.vault_id = kVault;
  r.device_id = kDevice;
  r.version_vector = {0x05, 0xFF};
  return r;
}

// Matches kBareResponseHex byte for byte; a change to either one must be made in the other.
SyncResponse bare_response() {
  SyncResponse r;
  r.device_id = kDevice;
  r.version_vector = {0x05, 0xFF};
  r.accepted = true;
  return r;
}

SyncRequest full_request() {
  SyncRequest r = bare_request();
  // The three operations have lengths that need different heads or none of the payload: 3 bytes,
  // empty, and 300, which no longer fits a one-byte length.
  r.ops = {{1, 2, 3}, {}, Bytes(300, 0x80)};
  // As CBOR integers 23 is the largest value held in the head byte, and 24 the first that needs a
  // second byte.
  r.snapshot = Bytes{9, 24, 23};
  r.checkpoint_cursor = 18'446'744'073'709'551'615ull;
  // An empty tip is present, not absent, and the round trip must keep the two apart.
  r.checkpoint_tip = Bytes{};
  r.checkpoints = {{4}};
  r.checkpoints_has_more = true;
  r.approvals = {{'{', '}'}};
  r.audits = {{0}, {255}};
  return r;
}

// a5 opens a map of five pairs. Each key is a text string whose head is 60 plus its length, so 68
// stands before the eight letters of vault_id. 50 announces 16 bytes, 82 a list of two, 80 an
// empty list, and f4 is false. Optional fields that are unset have no key at all.
const std::string kBareRequestHex =
    "a5 68 7661756c745f6964 50 00112233445566778899aabbccddeeff"
    " 69 6465766963655f6964 50 ffeeddccbbaa49888776655443322110"
    " 6e 76657273696f6e5f766563746f72 82 05 18ff"
    " 63 6f7073 80"
    " 74 636865636b706f696e74735f6861735f6d6f7265 f4";
// Unlike the unset checkpoint fields, error keeps its key and is written as null (f6), which makes
// six pairs.
const std::string kBareResponseHex =
    "a6 69 6465766963655f6964 50 ffeeddccbbaa49888776655443322110"
    " 6e 76657273696f6e5f766563746f72 82 05 18ff"
    " 63 6f7073 80"
    " 74 636865636b706f696e74735f6861735f6d6f7265 f4"
    " 68 6163636570746564 f5"
    " 65 6572726f72 f6";

TEST(SyncMessages, BareRecordsAreFiveAndSixKeys) {
  EXPECT_EQ(encode_sync_request(bare_request()), hx(kBareRequestHex));
  EXPECT_EQ(encode_sync_response(bare_response()), hx(kBareResponseHex));
}

// An independent CBOR reader (Debian's python3-cbor2) sees the same records.
TEST(SyncMessages, Cbor2ReadsThemBack) {
  testing::TempDir dir("qb-sync-cbor2");
  const auto req = (dir.path() / "req.cbor").string(), resp = (dir.path() / "resp.cbor").string();
  // Each stream is a temporary that closes at the end of its statement, so the file is complete on
  // disk before python3 is started.
  std::ofstream(req, std::ios::binary).write(reinterpret_cast<const char*>(hx(kBareRequestHex).data()),
                                             static_cast<std::streamsize>(hx(kBareRequestHex).size()));
  std::ofstream(resp, std::ios::binary).write(reinterpret_cast<const char*>(hx(kBareResponseHex).data()),
                                              static_cast<std::streamsize>(hx(kBareResponseHex).size()));
  const std::string script =
      "import cbor2,sys\n"
      "q=cbor2.loads(open(sys.argv[1],'rb').read()); s=cbor2.loads(open(sys.argv[2],'rb').read())\n"
      "print(','.join(q), q['vault_id'].hex(), q['device_id'].hex(), q['version_vector'], q['ops'], "
      "q['checkpoints_has_more'])\n"
      "print(','.join(s), s['device_id'].hex(), s['version_vector'], s['ops'], s['accepted'], s['error'])\n";
  const std::string py = (dir.path() / "read.py").string();
  std::ofstream(py) << script;
  // The test needs python3 at this path with the cbor2 module. If either is missing, the command
  // exits with a non-zero status and the pclose check fails. The quotes keep a path with spaces in
  // one argument.
  FILE* p = popen(("/usr/bin/python3 '" + py + "' '" + req + "' '" + resp + "'").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[1024] = {};
  // fread collects output until the script ends or the buffer is full, so the pipe is drained
  // before pclose waits for the exit status.
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ASSERT_EQ(pclose(p), 0);
  // Joining a map prints its keys in the order they were read, so this pins the key order as well
  // as the values.
  EXPECT_EQ(std::string(buf, n),
            "vault_id,device_id,version_vector,ops,checkpoints_has_more 00112233445566778899aabbccddeeff "
            "ffeeddccbbaa49888776655443322110 [5, 255] [] False\n"
            "device_id,version_vector,ops,checkpoints_has_more,accepted,error ffeeddccbbaa49888776655443322110 "
            "[5, 255] [] True None\n");
}

TEST(SyncMessages, RoundTripAndExactSize) {
  SyncResponse resp = bare_response();
  resp.ops = {{1}, {200, 201}};
  // A cursor of 0 is a set value and must come back as 0, not as an absent field.
  resp.checkpoint_cursor = 0;
  resp.accepted = false;
  resp.error = "vault ID mismatch";
  const SyncRequest req = full_request();
  const auto req_bytes = encode_sync_request(req);
  const auto resp_bytes = encode_sync_response(resp);
  EXPECT_EQ(must(decode_sync_request(req_bytes)), req);
  EXPECT_EQ(must(decode_sync_response(resp_bytes)), resp);
  // The frame writer trusts these sizes to refuse a body it cannot announce.
  EXPECT_EQ(encoded_size(req), req_bytes.size());
  EXPECT_EQ(encoded_size(resp), resp_bytes.size());
  // The bare records cover the sizes when optional fields are missing, where the response must
  // still count its null error.
  EXPECT_EQ(encoded_size(bare_request()), hx(kBareRequestHex).size());
  EXPECT_EQ(encoded_size(bare_response()), hx(kBareResponseHex).size());
}

TEST(SyncMessages, ReaderTakesAndRefuses) {
  const Bytes vault = cat({hx("50"), Bytes(kVault.bytes.begin(), kVault.bytes.end())});
  const Bytes device = cat({hx("50"), Bytes(kDevice.bytes.begin(), kDevice.bytes.end())});
  const Bytes vv = hx("82 05 18ff");
  const Bytes ops = hx("80");
  // Builds a request from the four fields given in each accepted case and appends the extra ones.
  // checkpoints_has_more is not among the four, so these requests also show that it may be left
  // out.
  auto request = [&](testing::Fields extra, bool byte_keys = false) {
    testing::Fields f = {{"vault_id", vault}, {"device_id", device}, {"version_vector", vv}, {"ops", ops}};
    f.insert(f.end(), extra.begin(), extra.end());
    return testing::map_of(f, byte_keys);
  };
  struct Case {
    const char* name;
    Bytes input;
    bool response;
    std::string error;  // empty: accepted
  };
  // Refusals are matched by their exact message. The chunked case opens a map with bf, splits the
  // vector into 41 05 and 41 ff inside 5f, and closes each open item with its own ff. A byte list
  // may come as integers, but a UUID may not. A null snapshot still counts as seen, so the second
  // one is a duplicate. With two fields missing, ops is the one named.
  const std::vector<Case> cases = {
      {"byte-string keys", request({}, true), false, ""},
      {"blob as a byte string", testing::map_of({{"vault_id", vault}, {"device_id", device}, {"version_vector", hx("42 05ff")}, {"ops", ops}}), false, ""},
      {"chunked blob, indefinite list and map",
       cat({hx("bf"), t("vault_id"), vault, t("device_id"), device, t("version_vector"), hx("5f 41 05 41 ff ff"), t("ops"),
            hx("9f 5f 41 01 ff ff"), hx("ff")}),
       false, ""},
      {"an unknown key", request({{"later_field", hx("a1 01 02")}}), false, ""},
      {"15-byte vault id", testing::map_of({{"vault_id", hx("4f 000102030405060708090a0b0c0d0e")}, {"device_id", device}, {"version_vector", vv}, {"ops", ops}}), false,
       "UUID parsing failed: invalid length: expected 16 bytes, found 15"},
      {"vault id as integers", testing::map_of({{"vault_id", hx("90 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f")}, {"device_id", device}, {"version_vector", vv}, {"ops", ops}}), false,
       "invalid type: sequence, expected bytes"},
      {"has_more as 1", request({{"checkpoints_has_more", hx("01")}}), false, "expected bool"},
      {"snapshot twice, first null", request({{"snapshot", hx("f6")}, {"snapshot", hx("80")}}), false,
       "duplicate field `snapshot`"},
      {"a byte above 255", request({{"checkpoint_tip", hx("81 190100")}}), false,
       "invalid value: integer `256`, expected u8"},
      {"cursor at the top of 64 bits", request({{"checkpoint_cursor", hx("1b ffffffffffffffff")}}), false, ""},
      {"not a map", hx("80"), false, "invalid type: sequence, expected map"},
      {"response lacking ops and accepted",
       testing::map_of({{"device_id", device}, {"version_vector", vv}}), true, "missing field `ops`"},
      {"response lacking accepted", testing::map_of({{"device_id", device}, {"version_vector", vv}, {"ops", ops}}), true,
       "missing field `accepted`"},
      {"response without error",
       testing::map_of({{"device_id", device}, {"version_vector", vv}, {"ops", ops}, {"accepted", hx("f4")}}), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty when decoding succeeds, so one comparison at the end covers both outcomes.
    std::string got;
    if (c.response) {
      auto r = decode_sync_response(c.input);
      // No accepted response in the table carries an error, so a missing key must read as no
      // value.
      if (!r) got = r.error().message;
      else EXPECT_FALSE(r->error.has_value());
    } else {
      auto r = decode_sync_request(c.input);
      // Both spellings of the vector, a list of integers and a byte string, must give the same two
      // bytes.
      if (!r) got = r.error().message;
      else EXPECT_EQ(r->version_vector, (Bytes{5, 255}));
    }
    EXPECT_EQ(got, c.error);
  }
  // The table only shows that the largest cursor is taken; this checks that its value survives
  // without being cut or turned negative.
  auto top = must(decode_sync_request(request({{"checkpoint_cursor", hx("1b ffffffffffffffff")}})));
  EXPECT_EQ(top.checkpoint_cursor, 18'446'744'073'709'551'615ull);
}

// Each list item held costs more than the byte an empty one takes on the wire, so what a record's
// lists hold in all is bounded by the message's size: a peer cannot make a 64 MiB body cost gigabytes.
TEST(SyncMessages, ListItemsAreBoundedByTheMessagesSize) {
  const Bytes vault = cat({hx("50"), Bytes(kVault.bytes.begin(), kVault.bytes.end())});
  const Bytes device = cat({hx("50"), Bytes(kDevice.bytes.begin(), kDevice.bytes.end())});
  // Writes n byte strings of the given length, each with a three-byte head: 59 and a 16-bit
  // length. n must fit 16 bits and each must fit 8, since the high length byte is fixed at 0. For
  // n = 1000 the count bytes are 03 e8.
  auto list = [](std::size_t n, std::size_t each) {
    Bytes out = hx("99");  // an array of a 16-bit count
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
    for (std::size_t i = 0; i < n; ++i) out = cat({out, hx("59"), Bytes{0, static_cast<std::uint8_t>(each)},
                                                  Bytes(each, 7)});
    return out;
  };
  auto request = [&](const Bytes& ops, const Bytes& audits) {
    return testing::map_of(
        {{"vault_id", vault}, {"device_id", device}, {"version_vector", hx("80")}, {"ops", ops}, {"audits", audits}});
  };
  struct Case {
    const char* name;
    Bytes input;
    bool response;
    bool accepted;
  };
  // Forty operations of 200 bytes take 40 * 203 = 8120 bytes, plenty for forty items. A thousand
  // empty ones take only 3000. The two lists of 600 hold 1200 items in 3600 bytes and show that
  // lists are counted together, not one by one.
  const Case cases[] = {
      {"operations of a real size", request(list(40, 200), hx("80")), false, true},
      {"a thousand empty operations", request(list(1000, 0), hx("80")), false, false},
      {"empty items spread over two lists", request(list(600, 0), list(600, 0)), false, false},
      {"a response of a thousand empty operations",
       testing::map_of({{"device_id", device}, {"version_vector", hx("80")}, {"ops", list(1000, 0)},
                        {"accepted", hx("f5")}}),
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> error;
    if (c.response) {
      if (auto r = decode_sync_response(c.input); !r) error = r.error().message;
    } else {
      if (auto r = decode_sync_request(c.input); !r) error = r.error().message;
    }
    if (c.accepted) {
      // gtest evaluates the streamed part only when the check fails, so *error is not read from an
      // empty optional.
      EXPECT_FALSE(error) << *error;
    } else {
      // An empty optional equals no string, so a message that was wrongly accepted fails here too.
      // The size named is that of the whole input.
      EXPECT_EQ(error, "more list items than a message of " + std::to_string(c.input.size()) + " bytes can hold");
    }
  }
}

// ---- Frames ----

TEST(SyncFrames, ExactBytesAndAnnouncedLengths) {
  const auto frame = std::get<0>(write_sync_frame(bare_request()));
  // The length is four bytes, highest first, and counts the body without itself: 0x64 is 100
  // bytes.
  EXPECT_EQ(frame, cat({hx("00000064"), hx(kBareRequestHex)}));
  EXPECT_EQ(hx(kBareRequestHex).size(), 0x64u);

  // The header can announce up to 2^32 - 1. One more would wrap to 0 in four bytes, so it must be
  // refused. This is the limit of the length field, far above the 64 MiB that the reader takes.
  EXPECT_EQ(std::get<0>(frame_header_for(4'294'967'295ull)), (std::array<std::uint8_t, 4>{0xFF, 0xFF, 0xFF, 0xFF}));
  const auto wrapped = std::get<IoError>(frame_header_for(4'294'967'296ull));
  EXPECT_EQ(wrapped, (IoError{IoError::Kind::InvalidData, "message too large: 4294967296 > 4294967295"}));
}

// A request whose body is exactly `size` bytes: the bare record and an unknown key's padding.
Bytes request_body_of(std::size_t size) {
  // size must leave room for the bare record, the key and the five-byte head, or the unsigned
  // subtraction wraps. For 67108864 the padding is 67108864 - 100 - 4 - 5 = 67108755 bytes.
  const Bytes bare = hx(kBareRequestHex);
  const std::size_t pad = size - bare.size() - t("pad").size() - 5;  // 5: head of a long byte string
  Bytes body = bare;
  // The map head goes from a5 to a6 because a sixth pair is appended.
  body[0] = 0xA6;
  const Bytes key = t("pad");
  body.insert(body.end(), key.begin(), key.end());
  const Bytes head = {0x5A, static_cast<std::uint8_t>(pad >> 24), static_cast<std::uint8_t>(pad >> 16),
                      static_cast<std::uint8_t>(pad >> 8), static_cast<std::uint8_t>(pad)};
  body.insert(body.end(), head.begin(), head.end());
  // Growing the body to size adds the padding itself, as zero bytes.
  body.resize(size, 0);
  return body;
}

TEST(SyncFrames, TheLimitIsInclusiveAndTheNextLengthIsRefusedAtOnce) {
  {
    // 67108864 is 64 MiB, the largest body taken. The header alone yields no result yet, and the
    // request comes out once the last body byte is in.
    const Bytes body = request_body_of(67'108'864);
    SyncFrameReader<SyncRequest> reader;
    const auto header = net::encode_frame_length(67'108'864);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(reader.feed(header)));
    auto step = reader.feed(body);
    ASSERT_TRUE(std::holds_alternative<SyncRequest>(step));
    EXPECT_EQ(std::get<SyncRequest>(step), bare_request());
  }
  SyncFrameReader<SyncRequest> reader;
  // 04000001 is 67108865, one over the limit. The refusal must come from the length alone: only
  // its four bytes are consumed, the hundred after it are left, and no buffer is set aside.
  const Bytes more = cat({hx("04000001"), Bytes(100, 0)});
  std::size_t consumed = 0;
  auto step = reader.feed(more, &consumed);
  EXPECT_EQ(consumed, 4u);
  EXPECT_EQ(std::get<IoError>(step), (IoError{IoError::Kind::InvalidData, "message too large: 67108865 > 67108864"}));
  EXPECT_EQ(reader.buffered_capacity(), 0u);
}

TEST(SyncFrames, StreamEndsAndOddBodies) {
  const Bytes frame = std::get<0>(write_sync_frame(bare_request()));
  struct Case {
    const char* name;
    Bytes input;
    std::optional<IoError::Kind> error;
  };
  // 0x67 is 103: the 100 bytes of the record and three more that the length also covers.
  Bytes trailing = cat({hx("00000067"), hx(kBareRequestHex), hx("010203")});
  const std::vector<Case> cases = {
      {"2 of 4 length bytes", hx("0000"), IoError::Kind::UnexpectedEof},
      {"part of the body", Bytes(frame.begin(), frame.begin() + 20), IoError::Kind::UnexpectedEof},
      {"an empty body", hx("00000000"), IoError::Kind::InvalidData},
      {"a body that is no record", cat({hx("00000001"), hx("80")}), IoError::Kind::InvalidData},
      {"bytes after the record inside the body", trailing, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncFrameReader<SyncRequest> reader;
    // Byte by byte, as a slow stream delivers it.
    SyncFrameReader<SyncRequest>::Step step;
    for (std::uint8_t b : c.input) {
      // monostate means that more bytes are needed. The loop stops at the first result or error,
      // so a finished reader is not fed again.
      step = reader.feed(std::span(&b, 1));
      if (!std::holds_alternative<std::monostate>(step)) break;
    }
    // Only a reader still waiting is told that the stream ended; that call turns an incomplete
    // frame into an error.
    if (std::holds_alternative<std::monostate>(step)) step = reader.end_of_stream();
    if (c.error) {
      ASSERT_TRUE(std::holds_alternative<IoError>(step));
      EXPECT_EQ(std::get<IoError>(step).kind, *c.error);
    } else {
      ASSERT_TRUE(std::holds_alternative<SyncRequest>(step));
      EXPECT_EQ(std::get<SyncRequest>(step), bare_request());
    }
  }
  // The frame ends where its length says: what follows is left to the stream.
  SyncFrameReader<SyncResponse> reader;
  // With both in one feed, consumed tells the caller where the next bytes begin: the two ff bytes
  // are not counted.
  const Bytes two = cat({std::get<0>(write_sync_frame(bare_response())), hx("ffff")});
  std::size_t consumed = 0;
  auto step = reader.feed(two, &consumed);
  EXPECT_EQ(consumed, two.size() - 2);
  EXPECT_EQ(std::get<SyncResponse>(step), bare_response());
}

TEST(SyncFrames, MemoryFollowsTheBytesReceivedNotTheAnnouncement) {
  SyncFrameReader<SyncRequest> reader;
  // 04000000 announces exactly the 64 MiB limit, so the length is accepted, yet only ten body
  // bytes follow. The buffer must hold those ten and stay below 1 MiB, so an announcement by
  // itself costs little memory.
  const Bytes start = cat({hx("04000000"), Bytes(10, 0xA5)});
  EXPECT_TRUE(std::holds_alternative<std::monostate>(reader.feed(start)));
  EXPECT_LT(reader.buffered_capacity(), 1u << 20);
  EXPECT_GE(reader.buffered_capacity(), 10u);
}

}  // namespace
}  // namespace vault_core::sync
