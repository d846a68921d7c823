/*
 * Checks how policy JSON is read, written back in one canonical form and sealed. `canonical` sends
 * text through the reader and the writer, and two tables compare its result, one for accepted
 * inputs and one for refused ones. The remaining tests cover the reduction of duplicate members
 * and the encryption of the canonical text. Expected outputs are exact strings, so a change in
 * member order or in a default shows up here.
 */
#include "core/agent/policy.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/codec/text.hpp"
#include "core/crypto/cipher.hpp"
#include "support/must.hpp"

namespace vault_core::agent::policy {
namespace {

using test::must;

// The canonical text of a record with every member at its default.
const std::string kDefaults =
    R"("allowed_fields":[],"denied_fields":[],"allowed_injection_targets":[],"denied_injection_targets":[],)"
    R"("read_mode":"auto","create_mode":"auto","update_mode":"prompt","delete_mode":"prompt",)"
    R"("rate_limit_per_hour":0,"max_session_secs":3600,"idle_timeout_secs":600,"access_limit_per_session":100)";

// Turns a read error into text with the prefix `error: `, so both tables can compare plain
// strings. A failure while writing is not expected and goes through `must` instead.
std::string canonical(std::string_view input) {
  codec::Decoded<PolicyConfig> p = policy_config_from_json(input);
  if (!p.ok()) return "error: " + p.error().message;
  return must(policy_config_to_json(p.value()));
}

// Fits only policies whose other members are at their defaults. `permissions`, `approval` and
// `rate_limits` are left out when absent and otherwise stand before `read_mode`, so cases that set
// them spell out the whole text.
std::string with_scope(std::string_view scope_json) {
  return R"({"access_scope":)" + std::string(scope_json) + "," + kDefaults + "}";
}

// A missing member takes its default, and null for one of the three optional groups counts as
// missing. An empty group is still present: `permissions` then writes eight false flags, while
// `approval` writes `{}`. Unknown keys are ignored and names are case-sensitive, so `Read_Mode`
// leaves `read_mode` at auto.
TEST(PolicyJson, InputsReadToOneCanonicalText) {
  const std::string all = with_scope(R"({"type":"all"})");
  // Not the same as a missing scope, which means `all`. An `access_scope` of `{}` gives empty
  // allow and deny lists, and so does a typed one that lacks its content, such as `entryids`
  // without `ids`.
  const std::string empty_scoped = with_scope(R"({"allow":[],"deny":[]})");
  // Structs may also be given as arrays in member order: `rate_limits` of [1,2] sets reads per
  // minute to 1 and per session to 2, and creates per session stays 0. A mode may be a string or a
  // one-key map with null, so {"notify":null} reads as notify. In scopes, type 2 is read as
  // entryids, whereas 4 matches no typed form and falls back to the allow and deny lists. A rule's
  // `ids` is written back as `entry_ids`, and its empty or null members are dropped.
  const struct {
    const char* input;
    std::string text;
  } cases[] = {
      {"{}", all},
      {"[]", all},
      {R"({"permissions":null,"approval":null,"rate_limits":null})", all},
      {R"({"permissions":{}})",
       R"({"access_scope":{"type":"all"},"allowed_fields":[],"denied_fields":[],"allowed_injection_targets":[],)"
       R"("denied_injection_targets":[],"permissions":{"search":false,"read_metadata":false,"read_sensitive":false,)"
       R"("inject":false,"create":false,"update":false,"delete":false,"rotate":false},"read_mode":"auto",)"
       R"("create_mode":"auto","update_mode":"prompt","delete_mode":"prompt","rate_limit_per_hour":0,)"
       R"("max_session_secs":3600,"idle_timeout_secs":600,"access_limit_per_session":100})"},
      {R"({"approval":{"search":null,"rotate":null}})",
       R"({"access_scope":{"type":"all"},"allowed_fields":[],"denied_fields":[],"allowed_injection_targets":[],)"
       R"("denied_injection_targets":[],"approval":{},"read_mode":"auto","create_mode":"auto","update_mode":"prompt",)"
       R"("delete_mode":"prompt","rate_limit_per_hour":0,"max_session_secs":3600,"idle_timeout_secs":600,)"
       R"("access_limit_per_session":100})"},
      {R"({"approval":{"rotate":"deny","search":{"notify":null}},"update_mode":{"deny":null},"Read_Mode":"x",)"
       R"("rate_limits":[1,2],"allowed_fields":["b","a","b"],"max_session_secs":18446744073709551615})",
       R"({"access_scope":{"type":"all"},"allowed_fields":["b","a","b"],"denied_fields":[],)"
       R"("allowed_injection_targets":[],"denied_injection_targets":[],"approval":{"search":"notify","rotate":"deny"},)"
       R"("rate_limits":{"max_reads_per_minute":1,"max_reads_per_session":2,"max_creates_per_session":0},)"
       R"("read_mode":"auto","create_mode":"auto","update_mode":"deny","delete_mode":"prompt",)"
       R"("rate_limit_per_hour":0,"max_session_secs":18446744073709551615,"idle_timeout_secs":600,)"
       R"("access_limit_per_session":100})"},
      {R"({"read_mode":"deny","read_mode":"notify"})",
       R"({"access_scope":{"type":"all"},"allowed_fields":[],"denied_fields":[],"allowed_injection_targets":[],)"
       R"("denied_injection_targets":[],"read_mode":"notify","create_mode":"auto","update_mode":"prompt",)"
       R"("delete_mode":"prompt","rate_limit_per_hour":0,"max_session_secs":3600,"idle_timeout_secs":600,)"
       R"("access_limit_per_session":100})"},
      {R"({"access_scope":{}})", empty_scoped},
      {R"({"access_scope":{"type":"all","patterns":7}})", all},
      {R"({"access_scope":{"type":"whitelist","patterns":["a","b"]}})",
       with_scope(R"({"type":"whitelist","patterns":["a","b"]})")},
      {R"({"access_scope":{"type":"entryids","ids":[]}})", with_scope(R"({"type":"entryids","ids":[]})")},
      {R"({"access_scope":{"type":"entryids"}})", empty_scoped},
      {R"({"access_scope":{"type":2,"ids":["e"]}})", with_scope(R"({"type":"entryids","ids":["e"]})")},
      {R"({"access_scope":{"type":4,"ids":["e"]}})", empty_scoped},
      {R"({"access_scope":{"type":"Scoped","allow":[{}]}})", with_scope(R"({"allow":[{}],"deny":[]})")},
      {R"({"access_scope":{"type":"scoped","deny":[{"ids":["e1"],"tags":[],"category":null}]}})",
       with_scope(R"({"allow":[],"deny":[{"entry_ids":["e1"]}]})")},
      {R"({"access_scope":{"allow":[["work",["t"]]],"deny":[[null,[],["x"]]]}})",
       with_scope(R"({"allow":[{"category":"work","tags":["t"]}],"deny":[{"entry_ids":["x"]}]})")},
      {R"({"access_scope":["entryids",["x"]]})", with_scope(R"({"type":"entryids","ids":["x"]})")},
      {R"({"access_scope":[]})", empty_scoped},
      {R"({"access_scope":[[{"category":"c"}]]})", with_scope(R"({"allow":[{"category":"c"}],"deny":[]})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(canonical(c.input), c.text);
    // Writing must be stable: reading the output again may not change it, or the same policy could
    // have two texts.
    EXPECT_EQ(canonical(c.text), c.text) << "the canonical text reads back to itself";
  }
}

TEST(PolicyJson, RefusedInputsNameTheirFault) {
  // A scope is tried against several forms, and when none fits the individual reasons are lost. A
  // wrong type, a rule with both `ids` and `entry_ids`, and an array that is too long all give
  // this one message.
  const std::string scope_error = "error: data did not match any variant of untagged enum AccessScopeSerde";
  // Modes match by exact case, so `Auto` and `Prompt` are refused with this list.
  const std::string modes = "expected one of `auto`, `notify`, `prompt`, `prompt_session`, `auto_trusted`, `deny`";
  // Limits are tested just past the edge: the policy array has 17 elements for 16 members, the
  // approval array has nine entries, and 4294967296 is one more than a u32 holds. Null is accepted
  // for a whole group or an approval entry, but not for a mode, a permission flag or a list.
  const struct {
    const char* input;
    std::string error;
  } cases[] = {
      {"null", "error: invalid type: null, expected struct PolicyConfig"},
      {R"("x")", "error: invalid type: string \"x\", expected struct PolicyConfig"},
      {"[{},[],[],[],[],null,null,null,\"auto\",\"auto\",\"auto\",\"auto\",0,0,0,0,0]",
       "error: invalid length 17, expected fewer elements in array"},
      {R"({"read_mode":"Auto"})", "error: unknown variant `Auto`, " + modes},
      {R"({"read_mode":null})", "error: invalid type: null, expected string or map"},
      {R"({"read_mode":7})", "error: invalid type: integer `7`, expected string or map"},
      {R"({"read_mode":{}})", "error: invalid value: map, expected map with a single key"},
      {R"({"read_mode":{"auto":null,"deny":null}})", "error: invalid value: map, expected map with a single key"},
      {R"({"read_mode":{"deny":1}})", "error: invalid type: integer `1`, expected unit variant"},
      {R"({"approval":{"inject":"Prompt"}})", "error: unknown variant `Prompt`, " + modes},
      {R"({"permissions":{"search":null}})", "error: invalid type: null, expected a boolean"},
      {R"({"permissions":"all"})", "error: invalid type: string \"all\", expected struct Permissions"},
      {R"({"rate_limits":true})", "error: invalid type: boolean `true`, expected struct RateLimits"},
      {R"({"approval":[null,null,null,null,null,null,null,null,null]})",
       "error: invalid length 9, expected fewer elements in array"},
      {R"({"rate_limit_per_hour":4294967296})", "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"max_session_secs":-1})", "error: invalid value: integer `-1`, expected u64"},
      {R"({"max_session_secs":1.5})", "error: invalid type: floating point `1.5`, expected u64"},
      {R"({"rate_limits":{"max_reads_per_minute":4294967296}})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"allowed_fields":null})", "error: invalid type: null, expected a sequence"},
      {R"({"denied_fields":["a",1]})", "error: invalid type: integer `1`, expected a string"},
      {R"({"access_scope":null})", scope_error},
      {R"({"access_scope":"all"})", scope_error},
      {R"({"access_scope":3})", scope_error},
      {R"({"access_scope":["x"]})", scope_error},
      {R"({"access_scope":{"allow":null}})", scope_error},
      {R"({"access_scope":{"deny":[5]}})", scope_error},
      {R"({"access_scope":{"allow":[{"category":1}]}})", scope_error},
      {R"({"access_scope":{"allow":[{"ids":["a"],"entry_ids":["b"]}]}})", scope_error},
      {R"({"access_scope":[[],[],[]]})", scope_error},
      {R"({"access_scope":{"allow":[["c",[],[],[]]]}})", scope_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(canonical(c.input), c.error);
  }
}

// Duplicates are resolved inside nested objects and arrays too. Here `a` ends as 3, and the first
// `x` gives way to the array, in which `y` becomes 2. The key `a` still comes first in the result,
// although its value is taken from the last member.
TEST(PolicyJson, DuplicatesAreReducedToTheLastOccurrenceAtEveryLevel) {
  const codec::JsonValue v = must(codec::parse_json(R"({"a":1,"b":{"x":1,"x":[{"y":1,"y":2}]},"a":3})"));
  const codec::JsonValue r = last_members_win(v);
  ASSERT_EQ(r.get_object()->size(), 2u);
  EXPECT_EQ(r.get_object()->at(0).key, "a");
  EXPECT_EQ(r.find("a")->get_u64(), 3u);
  const codec::JsonValue* x = r.find("b")->find("x");
  ASSERT_NE(x, nullptr);
  const codec::JsonValue& y = x->get_array()->at(0);
  EXPECT_EQ(y.get_object()->size(), 1u);
  EXPECT_EQ(y.find("y")->get_u64(), 2u);
}

TEST(PolicySeal, SealedPolicyOpensToItsCanonicalText) {
  std::array<std::uint8_t, 32> key{};
  key.fill(0x42);
  const PolicyConfig policy = policy_config_from_json(R"({"allowed_fields":["username"]})").value();
  const std::string json = must(policy_config_to_json(policy));
  // The same policy is sealed twice under one key. The results must differ, yet both open to the
  // same JSON.
  const std::vector<std::uint8_t> a = must(encrypt_policy_config(key, policy));
  const std::vector<std::uint8_t> b = must(encrypt_policy_config(key, policy));
  // Sealing adds a fixed 40 bytes to the length of the canonical text.
  EXPECT_EQ(a.size(), json.size() + 40);
  EXPECT_NE(a, b);
  for (const auto& sealed : {a, b}) {
    platform::SecureBytes opened = must(crypto::cipher::decrypt(key, sealed, {}));
    EXPECT_EQ(codec::text_of(opened.bytes()), json);
  }
  // A single zero byte is not the same as no associated data, so opening with it has to fail.
  const std::uint8_t ad[] = {0};
  EXPECT_FALSE(crypto::cipher::decrypt(key, a, ad).ok()) << "sealed with empty associated data only";
}

}  // namespace
}  // namespace vault_core::agent::policy
