/*
 * Pins the JSON form of DeviceAuthOpPayload in both directions. One sample with known key bytes
 * must serialize to a fixed string and parse back to an equal value. The parser is then given
 * reordered members and an unknown one, which it must accept, and a table of malformed inputs,
 * which it must refuse with a Serialization error whose text is compared in full.
 */
#include "core/vault/device_payload.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vault_core {
namespace {

// The payload every peer reads; its exact bytes are fixed.
constexpr std::string_view kPayloadJson =
    R"({"device_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
    R"("exchange_key":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31],)"
    R"("signing_key":[255,248,241,234,227,220,213,206,199,192,185,178,171,164,157,150,143,136,129,122,115,108,101,)"
    R"(94,87,80,73,66,59,52,45,38],"last_seen":1700000000123})";

DeviceAuthOpPayload sample() {
  DeviceAuthOpPayload p;
  p.device_id = *codec::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  // The two keys run in opposite directions, so swapping or reversing them would change the JSON.
  // The signing bytes fall from 255 to 255 - 7 * 31 = 38 and never wrap below zero.
  for (std::size_t i = 0; i < 32; ++i) {
    p.exchange_key[i] = static_cast<std::uint8_t>(i);
    p.signing_key[i] = static_cast<std::uint8_t>(255 - 7 * i);
  }
  p.last_seen = 1700000000123ULL;
  return p;
}

// Length and element value vary separately, so a case can have a wrong count (31 or 33) with good
// bytes, or 32 elements outside the byte range (256 or -1).
std::string ints(std::size_t n, int value = 1) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(value);
  return out + "]";
}

TEST(DeviceAuthOpPayloadTest, WritesExactCompactJson) {
  const Result<std::string> json = sample().to_json();
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json, kPayloadJson);
}

TEST(DeviceAuthOpPayloadTest, ReadsWhatItWritesAndMembersInAnyOrder) {
  const Result<DeviceAuthOpPayload> read = DeviceAuthOpPayload::from_json(kPayloadJson);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(*read, sample());

  // The unknown member `extra` must be skipped although its value is a nested array, and the
  // upper-case UUID must parse to the same id as the sample's lower-case one.
  const std::string k = ints(32, 7);
  const std::string reordered = R"({"last_seen":5,"extra":[1,"x"],"signing_key":)" + k + R"(,"exchange_key":)" + k +
                                R"(,"device_id":"0F8FAD5B-D9CB-469F-A165-70867728950E"})";
  const Result<DeviceAuthOpPayload> other = DeviceAuthOpPayload::from_json(reordered);
  ASSERT_TRUE(other.ok()) << other.error().message();
  EXPECT_EQ(other->device_id, sample().device_id);
  EXPECT_EQ(other->last_seen, 5u);
  EXPECT_EQ(other->signing_key[31], 7);
}

// Each object in the table departs from a valid payload in one respect, so the expected text can
// name exactly that fault. The last case is not an object at all.
TEST(DeviceAuthOpPayloadTest, RefusesMalformedPayloads) {
  const std::string id = R"("device_id":"0f8fad5b-d9cb-469f-a165-70867728950e")";
  const std::string k = ints(32);
  const std::string ok_keys = R"("exchange_key":)" + k + R"(,"signing_key":)" + k;
  const struct {
    std::string json;
    std::string text;
  } cases[] = {
      {"{" + id + "," + ok_keys + "}", "missing field `last_seen`"},
      {"{" + ok_keys + R"(,"last_seen":1})", "missing field `device_id`"},
      {"{" + id + R"(,"signing_key":)" + k + R"(,"last_seen":1})", "missing field `exchange_key`"},
      {"{" + id + "," + id + "," + ok_keys + R"(,"last_seen":1})", "duplicate field `device_id`"},
      {"{" + id + "," + ok_keys + R"(,"last_seen":1,"last_seen":2})", "duplicate field `last_seen`"},
      {"{" + id + R"(,"exchange_key":)" + ints(31) + R"(,"signing_key":)" + k + R"(,"last_seen":1})",
       "invalid length 31, expected an array of length 32"},
      {"{" + id + R"(,"exchange_key":)" + k + R"(,"signing_key":)" + ints(33) + R"(,"last_seen":1})",
       "invalid length 33, expected an array of length 32"},
      {"{" + id + R"(,"exchange_key":)" + ints(32, 256) + R"(,"signing_key":)" + k + R"(,"last_seen":1})",
       "invalid value: integer `256`, expected u8"},
      {"{" + id + R"(,"exchange_key":)" + ints(32, -1) + R"(,"signing_key":)" + k + R"(,"last_seen":1})",
       "invalid value: integer `-1`, expected u8"},
      {"{" + id + "," + ok_keys + R"(,"last_seen":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"device_id":"not-a-uuid",)" + ok_keys + R"(,"last_seen":1})",
       R"(invalid value: string "not-a-uuid", expected a UUID string)"},
      {"[]", "invalid type: sequence, expected struct DeviceAuthOpPayload"},
  };
  for (const auto& c : cases) {
    const Result<DeviceAuthOpPayload> r = DeviceAuthOpPayload::from_json(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().kind(), ErrorKind::Serialization) << c.json;
    EXPECT_EQ(r.error().text(), c.text) << c.json;
  }
  // A complete object followed by other text must fail too; otherwise two different strings would
  // read as the same payload. Just the failure is checked here, not its wording.
  EXPECT_FALSE(DeviceAuthOpPayload::from_json(std::string(kPayloadJson) + " x").ok());
}

}  // namespace
}  // namespace vault_core
