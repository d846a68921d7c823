// The snapshot bundle's one written form and its tolerant reader. The expected bytes come from
// python3-cbor2, a writer that shares no code with ours, and from two fixed examples.
#include "core/sync/snapshot_bundle.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <memory>

#include "core/codec/hex.hpp"
#include "support/cbor_build.hpp"
#include "support/temp_dir.hpp"

namespace vault_core::sync {
namespace {

using namespace vault_core::testing;  // NOLINT

// Each case: name, then the value cbor2 encodes. Rows are built in field order.
constexpr const char* kScript = R"PY(
import cbor2
entry = {'id': 'e1', 'encrypted_blob': b'\x01\x02', 'hlc_wall': 1765000000000, 'hlc_logical': 3,
         'hlc_device': 'd1', 'deleted': True, 'deleted_at': None, 'created_at': -5}
device = {'device_id': 'd1', 'exchange_key': b'', 'signing_key': bytes(range(32)), 'last_seen': None,
          'revoked': False}
agent = {'agent_id': 'a1', 'name_enc': b'', 'agent_type': 'cli', 'policy_id': 'p', 'created_by': 'd1',
         'created_at': 7, 'status': 'active'}
policy = {'policy_id': 'p', 'name': 'n', 'config_enc': b'\x00', 'created_at': 1, 'updated_at': -1}
def bundle(entries=[], devices=[], agents=[], policies=[]):
    return {'entries': entries, 'devices': devices, 'agents': agents, 'policies': policies}
def reorder(d, bytes_keys=False):
    items = list(d.items())[::-1] + [('zz_unknown', {'x': [1, None, 2.5]})]
    return {(k.encode() if bytes_keys else k): v for k, v in items}
def entry_with(**kw):
    e = dict(entry); e.update(kw); return e
cases = {
  'empty': bundle(),
  'policy_row': policy,
  'full': bundle([entry], [device], [agent], [policy]),
  'full_reordered': reorder(bundle([reorder(entry, True)], [reorder(device)], [reorder(agent, True)],
                                   [reorder(policy)]), True),
  'two_keys': {'entries': [], 'devices': []},
  'no_devices': {'entries': [], 'agents': []},
  'neither': {'agents': []},
  'deleted_as_one': bundle([entry_with(deleted=1)]),
  'wall_2_63': bundle([entry_with(hlc_wall=2**63)]),
  'wall_min': bundle([entry_with(hlc_wall=-2**63)]),
  'blob_as_array': bundle([entry_with(encrypted_blob=[1, 2])]),
  'blob_array_256': bundle([entry_with(encrypted_blob=[1, 256])]),
  'blob_array_negative': bundle([entry_with(encrypted_blob=[-1])]),
  'deleted_at_undefined': bundle([entry_with(deleted_at=cbor2.undefined)]),
  'row_as_array': bundle([list(entry.values())]),
  'id_as_bytes': bundle([entry_with(id=b'e1')]),
  'list_as_bytes': {'entries': b'\x07', 'devices': []},
  'list_as_empty_bytes': {'entries': b'', 'devices': []},
  'trailing': bundle(),
}
for name, value in cases.items():
    b = cbor2.dumps(value)
    if name == 'trailing': b += b'\xff\x00'
    print(name, b.hex())
)PY";

// Runs the script above and turns its output into a map from case name to bytes. A line such as
// "empty a467..." becomes the key "empty" with the decoded hex. If the interpreter or cbor2 is
// absent, no lines arrive and the map is empty, which the tests then report as unknown case names.
std::map<std::string, Bytes> cbor2_cases() {
  TempDir dir;
  const auto script = dir / "cases.py";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the interpreter reads it.
  std::ofstream(script) << kScript;
  const std::string cmd = "/usr/bin/python3 " + script.string();
  // Ties the pipe to pclose, so the child is waited for when the function returns.
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
  std::map<std::string, Bytes> cases;
  std::size_t pos = 0;
  while (pos < out.size()) {
    // A last line without a newline gives npos: substr then takes the rest, and the position moves
    // to the end so the loop stops.
    const std::size_t end = out.find('\n', pos);
    const std::string line = out.substr(pos, end - pos);
    pos = end == std::string::npos ? out.size() : end + 1;
    const std::size_t space = line.find(' ');
    cases[line.substr(0, space)] = hx(line.substr(space + 1));
  }
  return cases;
}

// The same values as the script's 'full' case, field by field, with the key holding bytes 0 to 31.
// The two must be changed together, since the tests compare them in both directions.
SnapshotBundle full_bundle() {
  SnapshotBundle b;
  b.entries.push_back({"e1", {1, 2}, 1765000000000, 3, "d1", true, std::nullopt, -5});
  Bytes key(32);
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
  b.devices.push_back({"d1", {}, key, std::nullopt, false});
  b.agents.push_back({"a1", {}, "cli", "p", "d1", 7, "active"});
  b.policies.push_back({"p", "n", {0}, 1, -1});
  return b;
}

// A failed decode is reported with its message and yields an empty bundle, so the caller can go on
// and compare without reading an absent value.
SnapshotBundle must_decode(const Bytes& bytes) {
  auto got = decode_snapshot_bundle(bytes);
  EXPECT_TRUE(got) << got.error().message;
  return got ? *got : SnapshotBundle{};
}

// Holds the generated cases for the whole suite, so the interpreter is started once and not for
// each test.
class SnapshotBundleBytes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cases_ = new std::map<std::string, Bytes>(cbor2_cases()); }
  static void TearDownTestSuite() { delete cases_; }
  // A name missing from the map is reported, and the index then inserts empty bytes, so the
  // returned reference stays valid and the test fails instead of crashing.
  static const Bytes& c(const std::string& name) {
    EXPECT_TRUE(cases_->count(name)) << name;
    return (*cases_)[name];
  }
  static std::map<std::string, Bytes>* cases_;
};
std::map<std::string, Bytes>* SnapshotBundleBytes::cases_ = nullptr;

// Checks the writer against two sources, bytes written out here and the generated ones, first for
// an empty bundle, then for a single row and last for one row of each kind.
TEST_F(SnapshotBundleBytes, TheWriterMakesExactlyTheIndependentEncoding) {
  const Bytes empty = encode_snapshot_bundle({});
  EXPECT_EQ(empty, hx("A4 67 656E7472696573 80 67 64657669636573 80 66 6167656E7473 80 68 706F6C6963696573 80"));
  // One byte for the map, then key head, key text and empty list for each field: 1 + 9 + 9 + 8 +
  // 10 = 37.
  EXPECT_EQ(empty.size(), 37u);
  EXPECT_EQ(empty, c("empty"));

  SnapshotBundle one_policy;
  one_policy.policies.push_back({"p", "n", {0}, 1, -1});
  const Bytes with_policy = encode_snapshot_bundle(one_policy);
  const Bytes policy_row = hx(
      "A5 69 706F6C6963795F6964 61 70 64 6E616D65 61 6E 6A 636F6E6669675F656E63 41 00 6A 637265617465645F6174 01"
      " 6A 757064617465645F6174 20");
  EXPECT_EQ(policy_row.size(), 57u);
  EXPECT_EQ(policy_row, c("policy_row"));
  // Looks for the row behind its key and the head of a one-element list, which shows that the row
  // is written unchanged and in the right list.
  EXPECT_TRUE(contains(with_policy, cat({hx("68"), Bytes{'p', 'o', 'l', 'i', 'c', 'i', 'e', 's'}, hx("81"), policy_row})));

  // Nulls for absent optionals, 0x40 for empty bytes, signed integers, booleans.
  EXPECT_EQ(encode_snapshot_bundle(full_bundle()), c("full"));
  EXPECT_EQ(must_decode(c("full")), full_bundle());
}

TEST_F(SnapshotBundleBytes, TheReaderToleratesWhatOtherWritersMayProduce) {
  // The expected result for several altered rows: a blob given as the list [1, 2] and a deleted_at
  // given as undefined have to read the same as the writer's own form.
  SnapshotBundle only_entry;
  only_entry.entries = full_bundle().entries;
  SnapshotBundle min_entry = only_entry;
  // The lowest signed 64-bit value is accepted. Its counterpart in the table, 2^63, is one above
  // the highest and is refused as too large.
  min_entry.entries[0].hlc_wall = std::numeric_limits<std::int64_t>::min();

  const struct {
    const char* name;
    // Set for input that must decode, absent for input that must be refused; `error` is then the
    // exact message. The "neither" case lacks both required lists and names the first, `entries`.
    // Agents and policies may be missing, as "two_keys" shows. A byte string in place of a list is
    // read as a list of integers, so an empty one is an empty list and 0x07 fails as an integer
    // where a row belongs.
    std::optional<SnapshotBundle> want;
    const char* error;
  } cases[] = {
      {"full_reordered", full_bundle(), nullptr},
      {"two_keys", SnapshotBundle{}, nullptr},
      {"trailing", SnapshotBundle{}, nullptr},
      {"list_as_empty_bytes", SnapshotBundle{}, nullptr},
      {"wall_min", min_entry, nullptr},
      {"blob_as_array", only_entry, nullptr},
      {"deleted_at_undefined", only_entry, nullptr},
      {"no_devices", std::nullopt, "missing field `devices`"},
      {"neither", std::nullopt, "missing field `entries`"},
      {"deleted_as_one", std::nullopt, "expected bool"},
      {"wall_2_63", std::nullopt, "integer too large"},
      {"blob_array_256", std::nullopt, "integer too large"},
      {"blob_array_negative", std::nullopt, "unexpected negative integer"},
      {"row_as_array", std::nullopt, "invalid type: sequence, expected map"},
      {"id_as_bytes", std::nullopt, "invalid type: bytes, expected string"},
      {"list_as_bytes", std::nullopt, "invalid type: integer `7`, expected struct SnapshotEntry"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto got = decode_snapshot_bundle(c(k.name));
    if (k.want) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *k.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, k.error);
    }
  }
}

// Every column kind, optionals present, negative and extreme integers, non-empty name_enc. The
// bytes were taken from the writer when the row codec was shared with the backup bundle.
SnapshotBundle golden_bundle() {
  SnapshotBundle b;
  // Values chosen to need different integer widths, with deleted_at present, unlike the entry of
  // full_bundle.
  b.entries.push_back({"e", {9}, std::numeric_limits<std::int64_t>::min(), 2, "d", true, 70000, -300});
  b.devices.push_back({"d", {1}, {2}, 1765000000000, true});
  b.agents.push_back({"a", {3}, "cli", "p", "o", -1, "active"});
  b.policies.push_back({"p", "n", {7}, 1, 2});
  return b;
}

// Needs no interpreter, so it holds the format in place on its own: a changed key order, integer
// width or form of an optional would alter these bytes.
TEST(SnapshotBundleWriter, AFixedBundleKeepsItsExactBytes) {
  constexpr std::string_view kGolden =
      "a467656e747269657381a862696461656e656e637279707465645f626c6f62410968686c635f77616c6c3b7fffffffff"
      "ffffff6b686c635f6c6f676963616c026a686c635f64657669636561646764656c65746564f56a64656c657465645f61"
      "741a000111706a637265617465645f617439012b676465766963657381a5696465766963655f696461646c6578636861"
      "6e67655f6b657941016b7369676e696e675f6b65794102696c6173745f7365656e1b0000019af232b200677265766f6b"
      "6564f5666167656e747381a7686167656e745f69646161686e616d655f656e6341036a6167656e745f7479706563636c"
      "6969706f6c6963795f696461706a637265617465645f6279616f6a637265617465645f61742066737461747573666163"
      "7469766568706f6c696369657381a569706f6c6963795f69646170646e616d65616e6a636f6e6669675f656e6341076a"
      "637265617465645f6174016a757064617465645f617402";
  // Compared as hex text, so a mismatch prints in a form that can be held against the constant.
  EXPECT_EQ(codec::hex_lower(encode_snapshot_bundle(golden_bundle())), kGolden);
  EXPECT_EQ(must_decode(hx(kGolden)), golden_bundle());
}

// Unlike the backup bundle, an optional column is absent only as an untagged null or undefined,
// and a byte array's element beyond a byte is "integer too large".
TEST(SnapshotBundleReader, KeepsItsOwnRulesForOptionalAndByteColumns) {
  // Columns as pairs of key and already encoded value, so a case can put in forms the writer does
  // not produce. Here f4 is false, f6 is null and 40 is an empty byte string.
  const Fields entry = {{"id", t("e")},          {"encrypted_blob", hx("40")}, {"hlc_wall", hx("01")},
                        {"hlc_logical", hx("00")}, {"hlc_device", t("d")},     {"deleted", hx("f4")},
                        {"deleted_at", hx("f6")},  {"created_at", hx("00")}};
  // Wraps the row in a bundle with just the two required lists and returns "ok" or the error
  // message, so one string comparison covers both acceptance and refusal.
  auto outcome = [](const Fields& e) {
    auto got = decode_snapshot_bundle(map_of({{"entries", array_of({map_of(e)})}, {"devices", hx("80")}}));
    return got ? std::string("ok") : got.error().message;
  };
  const struct {
    const char* name;
    // Each case differs from the accepted row in at most one column, so the outcome belongs to
    // that column. A tag is skipped before an integer or a byte string, but a tagged null no
    // longer counts as absent and is refused as a wrong type.
    Fields entry;
    const char* expected;
  } cases[] = {
      {"writer's form", entry, "ok"},
      {"deleted_at undefined", with(entry, "deleted_at", hx("f7")), "ok"},
      {"deleted_at as a tagged null", with(entry, "deleted_at", hx("c1 f6")),
       "invalid type: null, expected integer"},
      {"deleted_at as a tagged integer", with(entry, "deleted_at", hx("c1 05")), "ok"},
      {"encrypted_blob as a tagged byte string", with(entry, "encrypted_blob", hx("c1 4109")), "ok"},
      {"encrypted_blob as an integer", with(entry, "encrypted_blob", hx("05")),
       "invalid type: integer `5`, expected byte buffer"},
      {"encrypted_blob element 256", with(entry, "encrypted_blob", hx("81 190100")), "integer too large"},
      {"hlc_logical of 2^32", with(entry, "hlc_logical", hx("1b 0000000100000000")), "ok"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(outcome(k.entry), k.expected);
  }
}

TEST(SnapshotBundleReader, ARepeatedRowKeyIsRefused) {
  // Carries hlc_wall twice, as 1 and later as 2. The pairs are encoded as listed, repetition
  // included.
  const Fields entry = {{"id", t("e")},          {"encrypted_blob", hx("40")}, {"hlc_wall", hx("01")},
                        {"hlc_logical", hx("00")}, {"hlc_device", t("d")},     {"deleted", hx("f4")},
                        {"created_at", hx("00")},  {"hlc_wall", hx("02")}};
  const Bytes bundle = map_of({{"entries", array_of({map_of(entry)})}, {"devices", hx("80")}});
  const auto got = decode_snapshot_bundle(bundle);
  ASSERT_FALSE(got);
  // The reader keeps neither the first nor the last value: a repeated key fails the whole bundle
  // and names the column.
  EXPECT_EQ(got.error().message, "duplicate field `hlc_wall`");
}

}  // namespace
}  // namespace vault_core::sync
