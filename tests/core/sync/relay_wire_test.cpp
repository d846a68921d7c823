// The one-pass reader of pull answers: what it takes and the texts of what it refuses.
#include <gtest/gtest.h>

#include "core/sync/relay_wire.hpp"
#include "support/must.hpp"

namespace vault_core::sync {
namespace {

// Each body is read on its own and its outcome compared as text, so a changed message fails here
// just as a changed verdict does.
TEST(PullOpsReader, Table) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // empty: read
  };
  // Leaves device_seq out and gives the payload as an array, so the checks after the table can set
  // it against an item with device_seq and a string payload.
  const std::string item = R"({"device_id":"d","timestamp":7,"payload":[1,2]})";
  // Bodies differ from a readable one in one respect, which ties each message to one cause. With
  // both seq and payload absent the error names seq, so the order of those checks counts too. 256
  // is the first integer past a u8.
  const std::vector<Case> cases = {
      {"only ops", R"({"ops":[]})", ""},
      {"unknown keys anywhere", R"({"x":{"a":[1,{"b":null}]},"ops":[{"z":[[]],"device_id":"d","seq":1,"payload":"abc","y":1}],"w":"s"})", ""},
      {"no ops", R"({"version_vector":{},"checkpoints":[],"snapshots":[],"approvals":[],"audits":[],"checkpoints_has_more":true})",
       "missing field `ops`"},
      {"ops twice", R"({"ops":[],"ops":[]})", "duplicate field `ops`"},
      {"device_seq null", R"({"ops":[],"checkpoints":[{"device_id":"d","timestamp":1,"payload":[],"device_seq":null}]})",
       "invalid type: null, expected u64"},
      {"payload missing", R"({"ops":[{"device_id":"d","seq":1}]})", "missing field `payload`"},
      {"seq missing before payload", R"({"ops":[{"device_id":"d"}]})", "missing field `seq`"},
      {"a byte of 256", R"({"ops":[{"device_id":"d","seq":1,"payload":[256]}]})", "invalid value: integer `256`, expected u8"},
      {"a negative seq", R"({"ops":[{"device_id":"d","seq":-1,"payload":[]}]})", "invalid value: integer `-1`, expected u64"},
      {"a fractional seq", R"({"ops":[{"device_id":"d","seq":1.5,"payload":[]}]})", "invalid type: floating point `1.5`, expected u64"},
      {"an item that is a string", R"({"ops":["x"]})", "invalid type: string \"x\", expected struct RelayOp"},
      {"ops null", R"({"ops":null})", "invalid type: null, expected a sequence"},
      {"a string body", R"("x")", "invalid type: string \"x\", expected struct PullOpsResponse"},
      {"text after the value", R"({"ops":[]} x)", "trailing characters"},
      {"approvals keyed by request", R"({"ops":[],"approvals":[{"request_id":"r","updated_at":1,"payload":[]}]})", ""},
      {"an audit without its id", R"({"ops":[],"audits":[{"timestamp":1,"payload":[]}]})", "missing field `audit_id`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_pull_ops_response(c.body);
    // A successful read maps to the empty string, so one comparison covers both outcomes, and
    // EXPECT lets the remaining cases run after a mismatch.
    EXPECT_EQ(r ? std::string() : r.error().message, c.error);
  }

  const PullOpsResponse r = test::must(read_pull_ops_response(
      R"({"ops":[],"checkpoints":[)" + item + R"(,{"device_id":"e","timestamp":8,"payload":"\u0001\u0002","device_seq":4}],"version_vector":{"a":1,"a":2}})"));
  // Must stop the test on a mismatch, since the lines below index both elements.
  ASSERT_EQ(r.checkpoints.size(), 2u);
  EXPECT_EQ(r.checkpoints[0].payload, r.checkpoints[1].payload);  // a string reads as its bytes
  // An absent device_seq reads as 0, while an explicit null is refused in the table above.
  EXPECT_EQ(r.checkpoints[0].device_seq, 0u);
  EXPECT_EQ(r.checkpoints[1].device_seq, 4u);
  // The repeated key "a" keeps both entries, unlike a repeated `ops`, which is an error.
  EXPECT_EQ(r.version_vector.size(), 2u);
  EXPECT_FALSE(r.checkpoints_has_more);
}

// An entry of the version vector or of a list may take a few bytes of text, and each one held costs
// tens: beyond a few dozen, what an answer holds stays within its size, so a relay's 256 MiB answer
// cannot cost gigabytes.
TEST(PullOpsReader, WhatAnAnswerHoldsIsBoundedByItsSize) {
  // Joins n copies with commas and none in front of the first, so the result fits straight between
  // brackets or braces.
  auto repeated = [](std::size_t n, const std::string& each) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + each;
    return out;
  };
  // 40 bytes of text, against 4 for the empty entry used below.
  const std::string uuid_entry = R"("00112233-4455-6677-8899-aabbccddeeff":1)";
  const std::string small_item = R"({"device_id":"","seq":0,"payload":[]})";
  const std::string real_item = R"({"device_id":"d","seq":1,"payload":")" + std::string(200, 'p') + R"("})";
  struct Case {
    const char* name;
    std::string body;
    bool read;
  };
  const Case cases[] = {
      {"a vector of devices", R"({"ops":[],"version_vector":{)" + repeated(300, uuid_entry) + "}}", true},
      {"ops of a real size", R"({"ops":[)" + repeated(300, real_item) + "]}", true},
      {"ten thousand empty vector entries", R"({"ops":[],"version_vector":{)" + repeated(10'000, R"("":0)") + "}}", false},
      {"ten thousand empty snapshots",
       R"({"ops":[],"snapshots":[)" + repeated(10'000, R"({"device_id":"","created_at":0,"payload":[]})") + "]}", false},
      {"empty items over two lists", R"({"ops":[)" + repeated(3'000, small_item) + R"(],"audits":[)" +
           repeated(3'000, R"({"audit_id":"","timestamp":0,"payload":[]})") + "]}",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_pull_ops_response(c.body);
    if (c.read) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      // Stops the test if the body was read, because error() on the next line needs a failed
      // result.
      ASSERT_FALSE(r);
      // The size named is that of the whole body: the empty vector entries make 28 + 49,999 + 2 =
      // 50,029 bytes.
      EXPECT_EQ(r.error().message, "more entries than a body of " + std::to_string(c.body.size()) + " bytes can hold");
    }
  }
}

}  // namespace
}  // namespace vault_core::sync
