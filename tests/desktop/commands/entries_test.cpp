// The entry commands on a real vault behind the real dispatcher, and their record readers.
#include <gtest/gtest.h>

#include <set>

#include "core/codec/json.hpp"
#include "desktop/commands/args.hpp"
#include "support/clipboard_stubs.hpp"
#include "tests/desktop/commands/vault_commands_fixture.hpp"

namespace vault_desktop::commands {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::VaultCommandsTest;

// The text must be valid JSON. EXPECT_TRUE only records a failure, because the ASSERT macros need
// a function returning void, and value() is taken straight afterwards.
vault_core::codec::JsonValue parse(std::string_view text) {
  auto v = vault_core::codec::parse_json(text, vault_core::codec::JsonLimits{});
  EXPECT_TRUE(v.ok()) << text;
  return std::move(v).value();
}

// Each case: JSON, the reader's failure ("" when it reads), and the texts it gives.
struct RecordCase {
  std::string_view json;
  std::string_view error;
  std::string_view fields;  // fields joined by "|"; "~" for a field not given (UpdateEntry)
};

// Flattens a record into one comparable text, in field order: title, username, password, url,
// notes, totp_secret, category, tags. Eight fields give seven bars, so a record with just the
// title "t" reads "t|||||||".
template <class R>
std::string joined(const R& r) {
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i) out += '|';
    // The branch has to be chosen at compile time: UpdateEntry holds optional values that are
    // dereferenced, which would not compile for the plain strings of the other record.
    if constexpr (std::is_same_v<R, UpdateEntry>) {
      // A field given as an empty string adds nothing between its bars, while one not given adds
      // "~". So {"notes": ""} yields "~|~|~|~||~|~|~", and the two cases cannot be confused.
      out += r.fields[i] ? *r.fields[i] : "~";
    } else {
      out += r.fields[i];
    }
  }
  return out;
}

// A new entry reads from an object or from an array filled by position. Just the title is
// required, and it may be empty. Key names are case-sensitive and unknown keys are skipped, so
// "Username" leaves the username empty. Null is refused here, unlike in an update, and a repeated
// key is an error instead of the last one winning.
TEST(EntryRecords, NewEntryForms) {
  const RecordCase cases[] = {
      {R"({"title": ""})", "", "|||||||"},
      {R"({"title": "t", "folder": "f", "Username": "x"})", "", "t|||||||"},
      {R"(["t", "u"])", "", "t|u||||||"},
      {R"(["1","2","3","4","5","6","7","8"])", "", "1|2|3|4|5|6|7|8"},
      {R"({"username": "u"})", "missing field `title`", ""},
      {R"({"title": "t", "username": null})", "invalid type: null, expected a string", ""},
      {R"({"title": "t", "tags": ["a"]})", "invalid type: sequence, expected a string", ""},
      {R"({"title": "t", "title": "u"})", "duplicate field `title`", ""},
      {"[]", "invalid length 0, expected struct NewEntry with 1 to 8 elements", ""},
      {R"(["1","2","3","4","5","6","7","8","9"])", "invalid length 9, expected struct NewEntry with 1 to 8 elements",
       ""},
      {R"(["t", 1])", "invalid type: integer `1`, expected a string", ""},
      {R"("t")", "invalid type: string \"t\", expected struct NewEntry", ""},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = read_new_entry(parse(c.json));
    // An empty error text marks a case that must read. In the other cases the whole message is
    // compared, so its wording is part of the contract.
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(joined(r.value()), c.fields);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// In an update, null and a missing key both mean "not given", while an empty string is a real
// value. An empty object or array is therefore a valid change that gives nothing. The array length
// is still checked: nine nulls fail although none of them carries a value.
TEST(EntryRecords, UpdateEntryForms) {
  const RecordCase cases[] = {
      {"{}", "", "~|~|~|~|~|~|~|~"},
      {R"({"notes": null})", "", "~|~|~|~|~|~|~|~"},
      {R"({"notes": "", "other": 1})", "", "~|~|~|~||~|~|~"},
      {R"([null, "u"])", "", "~|u|~|~|~|~|~|~"},
      {"[]", "", "~|~|~|~|~|~|~|~"},
      {R"([null,null,null,null,null,null,null,null,null])",
       "invalid length 9, expected struct UpdateEntry with at most 8 elements", ""},
      {R"({"url": false})", "invalid type: boolean `false`, expected a string", ""},
      {"7", "invalid type: integer `7`, expected struct UpdateEntry", ""},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = read_update_entry(parse(c.json));
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(joined(r.value()), c.fields);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// Length is the one required option; the rest default to the charset "full", no exclusion and the
// separator "-", which is why {"length": 12} reads as "12 full 0 -". A negative integer is
// reported as an invalid value, a fraction as an invalid type. A null charset is refused instead
// of falling back to the default.
TEST(EntryRecords, PwgenOptionsForms) {
  struct Case {
    std::string_view json;
    std::string_view error;
    std::string_view read;  // length charset exclude separator
  } cases[] = {
      {R"({"length": 12})", "", "12 full 0 -"},
      {"[12]", "", "12 full 0 -"},
      {R"([4, "words", true, "."])", "", "4 words 1 ."},
      {R"({"separator": ".", "length": 4, "charset": "alnum", "exclude_ambiguous": true, "x": null})", "",
       "4 alnum 1 ."},
      {"{}", "missing field `length`", ""},
      {"[]", "invalid length 0, expected struct PwgenOptions with 1 to 4 elements", ""},
      {R"([1, "a", false, "-", 5])", "invalid length 5, expected struct PwgenOptions with 1 to 4 elements", ""},
      {R"({"length": -1})", "invalid value: integer `-1`, expected u64", ""},
      {R"({"length": 1.5})", "invalid type: floating point `1.5`, expected u64", ""},
      {R"({"length": 4, "charset": null})", "invalid type: null, expected a string", ""},
      {R"({"length": 4, "length": 5})", "duplicate field `length`", ""},
      {R"([4, "full", "yes"])", "invalid type: string \"yes\", expected a boolean", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = read_pwgen_options(parse(c.json));
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      const PwgenOptions& o = r.value();
      // Puts the four options on one line, the flag as 0 or 1, so that defaults and given values
      // are checked by a single comparison.
      EXPECT_EQ(std::to_string(o.length) + " " + o.charset + " " + (o.exclude_ambiguous ? "1" : "0") + " " + o.separator,
                c.read);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

class EntriesTest : public VaultCommandsTest {
 protected:
  // Each test starts with a new vault already open, because the constructor runs before the test
  // body.
  EntriesTest() { create(path("v")); }
  // One second apart, so creation and access orders are strict.
  std::string add(const json& entry) {
    clock_.advance(1s);
    // The command answers with the id as a JSON string, so it is parsed to strip the quotes before
    // it is used as an argument elsewhere.
    return json::parse(ok("create_entry", {{"entry", entry}})).get<std::string>();
  }
  json rows(std::string_view cmd, const json& args = json::object()) { return json::parse(ok(cmd, args)); }
  // Takes its own copy of the extra arguments and adds the query, so one case's options never leak
  // into the next.
  json search(const std::string& q, const json& extra = json::object()) {
    json args = extra;
    args["query"] = q;
    return rows("search_entries", args);
  }
  // Tests take this number before and after a command to see whether the vault recorded an
  // operation: an update of one field moves it by one, a refused command leaves it alone.
  std::uint64_t cursor() {
    auto h = slot_.lock();
    return h.value().session()->vault.sequence_cursor();
  }
  // The handle from lock() is destroyed on return, so the caller works on the session without
  // holding it. Use the reference between commands on the test's own thread, and do not keep it
  // past a command that ends the session.
  VaultSession& session_unlocked() {
    auto h = slot_.lock();
    return *h.value().session();
  }
};

TEST_F(EntriesTest, CreateReadListAndFavourites) {
  // An empty title is accepted, and the fields that were not given come back as empty strings, not
  // as null or missing keys.
  const std::string bare = add({{"title", ""}});
  const std::string full = add(json::array({"Bank", "alice", "s3cret", "https://bank", "n", "JBFHX9CSUMMI2IFV",
                                            "Finance", "a, b"}));
  EXPECT_EQ(ok("get_entry", {{"entryId", bare}}),
            R"({"id":")" + bare +
                R"(","title":"","username":"","password":"","url":"","notes":"","totp_secret":"","category":"","tags":"","favorite":false})");
  // The answer is the new state, not the old one: true on this call, false on the second toggle
  // further down.
  EXPECT_EQ(ok("toggle_favorite", {{"entryId", full}}), "true");
  clock_.advance(1s);
  std::string upper = full;
  // The cast to unsigned char is required because std::toupper is undefined for negative values
  // other than EOF.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // An id in capitals finds the same entry, and the reply repeats the id as the caller spelt it
  // instead of the stored form.
  EXPECT_EQ(ok("get_entry", {{"entryId", upper}}),
            R"({"id":")" + upper +
                R"(","title":"Bank","username":"alice","password":"s3cret","url":"https://bank","notes":"n","totp_secret":"JBFHX9CSUMMI2IFV","category":"Finance","tags":"a, b","favorite":true})");
  // Newest first; rows carry the index's texts and never a secret.
  EXPECT_EQ(ok("list_entries"),
            R"([{"id":")" + full + R"(","title":"Bank","username":"alice","url":"https://bank","category":"Finance","favorite":true},)" +
                R"({"id":")" + bare + R"(","title":"","username":"","url":"","category":"","favorite":false}])");
  EXPECT_EQ(rows("list_favorites").size(), 1u);
  // Password and TOTP secret are not searchable: looking for either exact text finds nothing,
  // although the entry holds both.
  EXPECT_TRUE(search("s3cret").empty());
  EXPECT_TRUE(search("JBFHX9CSUMMI2IFV").empty());
  EXPECT_EQ(ok("toggle_favorite", {{"entryId", full}}), "false");
  EXPECT_EQ(ok("list_favorites"), "[]");
  // Recent: used ones only, the last used first.
  EXPECT_EQ(rows("list_recent")[0]["id"], full);
  clock_.advance(1s);
  ok("get_entry", {{"entryId", bare}});
  EXPECT_EQ(rows("list_recent")[0]["id"], bare);
}

// These entries are written straight into the vault, because create_entry has no way to store a
// "folder" field or bytes that are not valid UTF-8.
TEST_F(EntriesTest, CategoryFallsBackToFolderOnlyWhenAbsent) {
  auto& s = session_unlocked();
  const auto folder_only = vault_core::codec::Uuid::new_v4();
  const auto empty_category = vault_core::codec::Uuid::new_v4();
  const auto bad_utf8 = vault_core::codec::Uuid::new_v4();
  ASSERT_TRUE(s.vault.create_entry_fields(folder_only, {{"title", vault_core::field_bytes("a")},
                                                        {"folder", vault_core::field_bytes("Work")}}).ok());
  ASSERT_TRUE(s.vault.create_entry_fields(empty_category, {{"title", vault_core::field_bytes("b")},
                                                           {"category", vault_core::field_bytes("")},
                                                           {"folder", vault_core::field_bytes("Work")}}).ok());
  // Neither 0xff nor 0xfe can occur anywhere in valid UTF-8, so these bytes cannot be read as
  // text.
  const std::uint8_t bad[] = {0xff, 0xfe};
  ASSERT_TRUE(s.vault.create_entry_fields(bad_utf8, {{"title", vault_core::field_bytes(std::span(bad))},
                                                     {"category", vault_core::field_bytes(std::span(bad))},
                                                     {"folder", vault_core::field_bytes("F")}}).ok());
  EXPECT_EQ(rows("get_entry", {{"entryId", folder_only.to_string()}})["category"], "Work");
  // A stored empty category counts as present, so the folder "Work" is not used in its place.
  EXPECT_EQ(rows("get_entry", {{"entryId", empty_category.to_string()}})["category"], "");
  const json d = rows("get_entry", {{"entryId", bad_utf8.to_string()}});
  // An unreadable title is shown as empty instead of failing the whole read. An unreadable
  // category counts as absent, which is why the folder "F" appears on the next check.
  EXPECT_EQ(d["title"], "");
  EXPECT_EQ(d["category"], "F");
  // Not in the session's index: left out of lists without an error.
  EXPECT_EQ(ok("list_entries"), "[]");
}

TEST_F(EntriesTest, IdsAndMissingEntries) {
  const std::string id = add({{"title", "gone"}});
  // Dropping the four dashes leaves 32 characters. Braces around the normal 36 make 38, and the
  // prefix "urn:uuid:" adds 9 to make 45. With the plain form these are the four lengths named in
  // the error message.
  const std::string hex32 = [&] {
    std::string h;
    for (char ch : id) if (ch != '-') h += ch;
    return h;
  }();
  for (const std::string& form : {hex32, "{" + id + "}", "urn:uuid:" + id}) {
    SCOPED_TRACE(form);
    // The reply echoes the id in whichever form was sent, so a caller can match the answer to its
    // own request text.
    EXPECT_EQ(rows("get_entry", {{"entryId", form}})["id"], form);
  }
  ok("delete_entry", {{"entryId", id}});
  EXPECT_TRUE(search("gone").empty());
  // Taken after the deletion, which is a recorded change of its own. What follows must leave the
  // number as it is.
  const std::uint64_t before = cursor();
  for (std::string_view cmd : {"get_entry", "copy_password", "get_totp_code"}) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(error(cmd, {{"entryId", id}}), "Entry not found");
    // Ids are not trimmed: one leading space makes 37 characters, and the parse fails before the
    // vault is asked for the entry.
    EXPECT_EQ(error(cmd, {{"entryId", " " + id}}), "invalid UUID: invalid length: expected 32, 36, 38 or 45 characters, found 37");
  }
  // Commands that change an entry name the operation and the id in their error, unlike the reading
  // commands above with their fixed "Entry not found".
  EXPECT_EQ(error("update_entry", {{"entryId", id}, {"entry", {{"notes", "x"}}}}),
            "update: entry not found: " + id);
  EXPECT_EQ(error("toggle_favorite", {{"entryId", id}}), "favorite: entry not found: " + id);
  // A change that gives nothing succeeds without touching the vault, even for a trashed entry.
  EXPECT_EQ(ok("update_entry", {{"entryId", id}, {"entry", {{"notes", nullptr}}}}), "null");
  // The id is parsed before the change is examined, so a malformed id fails even when the change
  // is empty.
  EXPECT_EQ(error("update_entry", {{"entryId", "nope"}, {"entry", json::object()}}),
            "invalid UUID: invalid length: expected 32, 36, 38 or 45 characters, found 4");
  const std::string unknown = vault_core::codec::Uuid::new_v4().to_string();
  EXPECT_EQ(error("delete_entry", {{"entryId", unknown}}), "delete: entry not found: " + unknown);
  // The text has a valid length of 32, and its last character "g" is not a hex digit. Position 32
  // shows that positions in this message count from 1.
  EXPECT_EQ(error("get_entry", {{"entryId", "0123456789abcdef0123456789abcdeg"}}),
            "invalid UUID: invalid character at position 32");
  EXPECT_EQ(cursor(), before);  // nothing above replicated anything
}

TEST_F(EntriesTest, UpdatesStoreGivenFieldsAndReindexOnlyForShownOnes) {
  const std::string id = add({{"title", "Mail"}, {"username", "bob"}, {"notes", "keep"}});
  const auto uuid = *vault_core::codec::Uuid::parse(id);
  // Mark the index so a reindex would show.
  const std::pair<std::string_view, std::string_view> marker[] = {{"title", "marker"}};
  // Overwrites the title in the index alone; the vault still holds "Mail". As long as "marker"
  // shows in the list, the entry has not been indexed again.
  session_unlocked().index.upsert(uuid, marker);
  const std::uint64_t before = cursor();
  // A password does not appear in list rows, so this update is stored as one operation and the
  // index is left with its marker.
  ok("update_entry", {{"entryId", id}, {"entry", {{"password", "new pw"}}}});
  EXPECT_EQ(cursor(), before + 1);
  EXPECT_EQ(rows("list_entries")[0]["title"], "marker");
  EXPECT_EQ(rows("get_entry", {{"entryId", id}})["password"], "new pw");

  // By position, null leaves the title alone and the empty string clears the username. The
  // username is a shown field, so this update makes the index entry be rebuilt and the marker
  // disappears.
  ok("update_entry", {{"entryId", id}, {"entry", json::array({nullptr, ""})}});
  const json d = rows("get_entry", {{"entryId", id}});
  EXPECT_EQ(d["username"], "");
  EXPECT_EQ(d["notes"], "keep");
  EXPECT_EQ(rows("list_entries")[0]["title"], "Mail");  // rebuilt from the stored fields
  EXPECT_EQ(rows("list_entries")[0]["username"], "");
}

TEST_F(EntriesTest, RecentLimits) {
  std::vector<std::string> ids;
  // Two more entries than the default limit of 20, so the default, an explicit 0 and a large limit
  // each give a different count.
  for (int i = 0; i < 22; ++i) ids.push_back(add({{"title", "e" + std::to_string(i)}}));
  EXPECT_EQ(ok("list_recent"), "[]");  // never opened
  for (const auto& id : ids) ok("get_entry", {{"entryId", id}});
  EXPECT_EQ(rows("list_recent").size(), 20u);
  // A null limit means the default, as if it were left out, whereas 0 is taken literally and gives
  // an empty list. A limit above the number of used entries returns just those 22.
  EXPECT_EQ(rows("list_recent", {{"limit", nullptr}}).size(), 20u);
  EXPECT_EQ(ok("list_recent", {{"limit", 0}}), "[]");
  EXPECT_EQ(rows("list_recent", {{"limit", 100}}).size(), 22u);
}

// Category and tag filters ignore case and surrounding spaces, and a blank filter value counts as
// no filter. Stored tags are split at the semicolon, so "Alpha; beta" matches " ALPHA ". A query
// that is empty or holds nothing but separators finds nothing, even when a filter alone would
// match an entry.
TEST_F(EntriesTest, SearchOptions) {
  const std::string a = add({{"title", "zebraphone"}, {"category", "Work"}, {"tags", "Alpha; beta"}});
  add({{"title", "zebraphone two"}, {"category", "Home"}});
  // The typo cases are measured against "zebraphone": "zebrphone" lacks one letter, distance 1,
  // and "qqqqaphone" replaces z, e, b and r, distance 4. A requested distance of 10 still does not
  // admit "qqqqqphone" at distance 5, so large requests are cut down.
  struct Case {
    std::string query;
    json extra;
    std::size_t hits;
  } cases[] = {
      {"zebra", json::object(), 2},
      {"zebrphone", json::object(), 2},                          // one typo, the default distance
      {"zebrphone", {{"fuzzyMaxDistance", 0}}, 0},
      {"qqqqaphone", {{"fuzzyMaxDistance", 10}}, 2},             // distance 4: within the cap
      {"qqqqqphone", {{"fuzzyMaxDistance", 10}}, 0},             // distance 5: beyond it
      {"zebra", {{"category", "  work "}}, 1},
      {"zebra", {{"category", "   "}}, 2},
      {"zebra", {{"tags", {"", "  ALPHA "}}}, 1},
      {"", {{"category", "Work"}}, 0},
      {" ,; ", {{"tags", {"alpha"}}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query + " " + c.extra.dump());
    EXPECT_EQ(search(c.query, c.extra).size(), c.hits);
  }
  // The counts above do not say which entry was found; this checks that the category filter kept
  // the right one.
  EXPECT_EQ(search("zebra", {{"category", "work"}})[0]["id"], a);
}

TEST_F(EntriesTest, SearchAloneDoesNotKeepTheVaultOpen) {
  add({{"title", "x"}});
  // The search at 290 s still works. Eleven seconds later, 301 s after the entry was created, the
  // vault is past its idle limit in spite of that search.
  clock_.advance(290s);
  EXPECT_EQ(search("x").size(), 1u);  // the session's clock restarts, the vault's does not
  clock_.advance(11s);
  // The command that runs into the expired limit gets the auto-lock message. The session is gone
  // after that, so the next command gets the ordinary locked message.
  EXPECT_EQ(error("search_entries", {{"query", "x"}}), kAutoLocked);
  EXPECT_EQ(error("list_entries"), kVaultLocked);
}

TEST_F(EntriesTest, TotpCodes) {
  struct Case {
    std::string secret;
    std::string answer;  // the code, or the failure
  } cases[] = {
      {"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", "287082"},  // RFC 6238 SHA-1 at 59 s
      {"gezdgnbvgy3tqojqgezdgnbvgy3tqojq", "287082"},
      {"otpauth://totp/x?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&digits=8&period=30", "94287082"},
      {"GEZDGNA", "336582"},
      {"GEZDGNA=", "336582"},
      {"GEZD GNBV GY3T QOJQ", "base32 decode: invalid length at 16"},
      {"OTPAUTH://totp/x?secret=GEZDGNBVGY3TQOJQ", "base32 decode: invalid symbol at 7"},
      {"otpauth://totp/x?secret=GEZDGNBVGY3TQOJQ&period=0", "totp parse: invalid header: invalid period"},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) ids.push_back(add({{"title", "t"}, {"totp_secret", c.secret}}));
  const std::string none = add({{"title", "plain"}});
  // Set after the entries are added, because add() moves the clock. With 30-second periods, 59 s
  // is the last second of the period from 30 to 59, hence one second remaining.
  clock_.set_wall_ms(59'000);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].secret);
    Reply r = call("get_totp_code", {{"entryId", ids[i]}});
    // Success is not asserted separately: if a case goes the wrong way, its answer is compared
    // with the wrong kind of body and fails there.
    if (r.ok) {
      EXPECT_EQ(r.body["code"], cases[i].answer);
      EXPECT_EQ(r.body["remaining_seconds"], 1);
      EXPECT_EQ(r.body["period"], 30);
    } else {
      EXPECT_EQ(r.body, cases[i].answer);
    }
  }
  // Makes the next access strictly later than the ones before it, so the first row of the recent
  // list is unambiguous.
  clock_.advance(1s);
  EXPECT_EQ(error("get_totp_code", {{"entryId", none}}), "No TOTP secret on this entry");
  EXPECT_EQ(rows("list_recent", {{"limit", 1}})[0]["id"], none);  // the access counts even so
}

// Digits and period come from the URI. At 100 s with a period of 60, 40 s of the second period
// have passed and 20 remain.
TEST_F(EntriesTest, TotpUriParameters) {
  const std::string id = add({{"title", "t"}, {"totp_secret", "otpauth://totp/x?secret=GEZDGNBVGY3TQOJQ&digits=8&period=60"}});
  clock_.set_wall_ms(100'000);
  const json r = rows("get_totp_code", {{"entryId", id}});
  EXPECT_EQ(r["code"].get<std::string>().size(), 8u);
  EXPECT_EQ(r["period"], 60);
  EXPECT_EQ(r["remaining_seconds"], 20);
}

TEST_F(EntriesTest, CopyPasswordHandsItToTheClipboardTool) {
  vault_core::testing::ClipboardStubs stubs;
  stubs.add("xclip", 0);
  // Puts the stub directory on the search path, so the command finds the stub xclip and the test
  // can read back what it was handed.
  vault_core::testing::PathOverride path_env(stubs.path());
  const std::string with = add({{"title", "a"}, {"password", "pa ss"}});
  const std::string without = add({{"title", "b"}});
  clock_.advance(1s);
  // An entry without a password is no error: the command succeeds, starts no clipboard tool, and
  // still counts as a use in the recent list.
  EXPECT_EQ(ok("copy_password", {{"entryId", without}}), "null");
  EXPECT_EQ(stubs.calls(), "");
  EXPECT_EQ(rows("list_recent", {{"limit", 1}})[0]["id"], without);
  EXPECT_EQ(ok("copy_password", {{"entryId", with}}), "null");
  // The password reaches the tool through its input and in one piece, space included, with no line
  // break added to it.
  EXPECT_EQ(stubs.inputs(), "[pa ss]\n");
  // Lies on top of the first override. Locals are destroyed in reverse order, so the stub path
  // comes back first and then the original one.
  vault_core::testing::PathOverride empty_path("/nonexistent");
  EXPECT_EQ(error("copy_password", {{"entryId", with}}),
            "clipboard: no clipboard tool found (install xclip, xsel, or wl-copy)");
}

TEST_F(EntriesTest, GeneratePassword) {
  // Generating a password needs no open vault, so the rest of the test runs locked.
  ok("lock");
  const auto gen = [&](const json& options) { return json::parse(ok("generate_password", {{"options", options}})).get<std::string>(); };
  const std::string symbols = "!@#$%^&*()-_=+[]{}|;:,.<>?";
  EXPECT_EQ(gen({{"length", 20}}).size(), 20u);
  EXPECT_EQ(gen(json::array({12})).size(), 12u);
  EXPECT_EQ(gen({{"length", 0}}), "");
  // The output is random, so one password could miss an unwanted character by luck; twenty rounds
  // of 40 characters make that very unlikely.
  for (int round = 0; round < 20; ++round) {
    const std::string p = gen({{"length", 40}, {"charset", "alnum"}, {"exclude_ambiguous", true}});
    ASSERT_EQ(p.size(), 40u);
    EXPECT_EQ(p.find_first_of("01IOl" + symbols), std::string::npos) << p;
  }
  // With "words" the length counts words, not characters: four words are joined by three
  // separators.
  const std::string words = gen(json::array({4, "words", false, "."}));
  EXPECT_EQ(std::count(words.begin(), words.end(), '.'), 3);
  // 4096 is the largest length accepted, and one more is refused with a message. The charset name
  // is accepted with a capital letter too.
  EXPECT_EQ(gen({{"length", 4096}, {"charset", "Alnum"}}).size(), 4096u);
  EXPECT_EQ(error("generate_password", {{"options", {{"length", 4097}}}}), "Password length must be at most 4096");
  // The record reader's own message is kept and prefixed with the argument and command names, so
  // the caller learns which argument was wrong.
  EXPECT_EQ(error("generate_password", {{"options", json::array()}}),
            "invalid args `options` for command `generate_password`: invalid length 0, expected struct PwgenOptions "
            "with 1 to 4 elements");
}

}  // namespace
}  // namespace vault_desktop::commands
