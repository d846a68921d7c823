// The bridge's request handling over a real vault in the window's session slot.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "desktop/commands/vault_commands_fixture.hpp"
#include "desktop/bridge/rpc.hpp"

namespace vault_desktop::commands::native_messaging {
namespace {

using nlohmann::json;

// A fixture whose calls share one slot, one limiter and one clock, so an unlocked session, a
// counted request or a passed second carries over from one request to the next within a test.
class BridgeMethodsTest : public commands::testing::VaultCommandsTest {
 protected:
  // Null params leave the member out of the request, so a call without them tests an absent
  // "params", not a null one. The fixed id 7 also makes two whole replies comparable with ==.
  json rpc(std::string_view method, const json& params = nullptr, std::uint64_t id = 7) {
    json req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) req["params"] = params;
    return raw(req.dump());
  }
  // Sends the body untouched, which lets tests pass text that is not valid JSON. The context is
  // rebuilt for each call but refers to the fixture's members, so no state is lost between calls.
  json raw(std::string_view body) {
    BridgeContext ctx{slot_, limiter_, clock_, [this] { return ticket_; }};
    return json::parse(handle_request(body, ctx).to_bytes());
  }
  void open_vault() { create(path("v")); }
  // Writes an entry straight into the session, not through the bridge, so open_vault() must come
  // first. Members of extra replace or extend the defaults and must be strings, because each value
  // is read with get<std::string>().
  std::string add(const std::string& title, const std::string& url, const std::string& extra = "{}") {
    json e = {{"title", title}, {"url", url}, {"username", "u-" + title}, {"password", "pw-" + title}};
    e.update(json::parse(extra));
    // The slot stays locked until this function returns, so no request may be sent from inside it.
    auto h = slot_.lock();
    VaultSession& s = *h.value().session();
    const auto id = vault_core::codec::Uuid::new_v4();
    vault_core::FieldList fields;
    std::vector<std::pair<std::string, std::string>> texts;
    for (auto& [k, v] : e.items()) {
      const std::string t = v.get<std::string>();
      fields.emplace_back(k, vault_core::FieldBytes(t.begin(), t.end()));
      // The password and the TOTP secret are stored with the record but kept out of the indexed
      // text, so a search cannot match on a secret.
      if (k != "password" && k != "totp_secret") texts.emplace_back(k, t);
    }
    EXPECT_TRUE(s.vault.create_entry_fields(id, fields).ok());
    std::vector<vault_core::search::FieldText> view(texts.begin(), texts.end());
    // The record went into the vault alone. The index is a separate part of the session and has to
    // be given the same id by hand.
    s.index.upsert(id, view);
    return id.to_string();
  }
  RateLimiter limiter_;
  // Only the path is set here. The directory does not exist until a test makes it, as TicketTest
  // does in SetUp.
  std::filesystem::path ticket_ = tmp_ / "tickets" / "browser-fill-ticket.json";
};

// Failures come in two stages. A body that cannot be read as a request answers -32700 with id 0,
// even when an id was legible, as in the row with a numeric "jsonrpc" and id 3. Once it has been
// read, a wrong version (-32600) or an unknown method (-32601) answers with the request's own id.
TEST_F(BridgeMethodsTest, RequestReaderIsStrict) {
  struct Case {
    std::string body;
    std::int64_t code;
    std::uint64_t id;
  };
  // The last row uses 2^64 - 1, which neither a signed 64-bit integer nor a double can hold, so an
  // id passed through either type would come back changed. Its capital P also shows that method
  // names are case-sensitive.
  const Case cases[] = {
      {"", -32700, 0},
      {R"({"jsonrpc":"2.0","method":"ping"})", -32700, 0},
      {R"({"jsonrpc":"2.0","id":-1,"method":"ping"})", -32700, 0},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", -32700, 0},
      {R"({"jsonrpc":"2.0","id":"7","method":"ping"})", -32700, 0},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", -32700, 0},
      {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"ping"})", -32700, 0},
      {R"({"jsonrpc":2,"id":3,"method":"ping"})", -32700, 0},
      {R"({"jsonrpc":"2","id":3,"method":"ping"})", -32600, 3},
      {R"({"jsonrpc":"2.0 ","id":3,"method":"ping"})", -32600, 3},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"Ping"})", -32601, 18446744073709551615ULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    json r = raw(c.body);
    EXPECT_EQ(r["error"]["code"], c.code);
    EXPECT_EQ(r["id"].get<std::uint64_t>(), c.id);
    EXPECT_FALSE(r.contains("result"));
  }
  EXPECT_EQ(raw(R"({"jsonrpc":"2.0","id":1,"method":"Ping"})")["error"]["message"], "Method not found: Ping");
  // Strictness covers the members the reader knows. An extra member and an unusual order are
  // accepted.
  EXPECT_TRUE(raw(R"({"x":[1],"method":"ping","id":5,"jsonrpc":"2.0"})").contains("result"));
}

TEST_F(BridgeMethodsTest, PingCountsLiveEntriesAndLockEmptiesTheWindowsSlot) {
  // Comparing the dumped text pins the whole reply, since the JSON library sorts object keys. With
  // no session the count is null, which stays distinct from 0 for an open but empty vault.
  EXPECT_EQ(rpc("ping")["result"].dump(),
            R"({"desktopVersion":"1.1.9","entryCount":null,"mode":"native","vaultUnlocked":false})");
  // Locking an already empty slot still answers true.
  EXPECT_EQ(rpc("lock")["result"], true);
  open_vault();
  add("a", "https://a.test");
  add("b", "https://b.test");
  add("c", "https://c.test");
  const std::string trashed = add("d", "https://d.test");
  {
    // The inner block drops the handle before the next request, because ping takes the same slot
    // lock.
    auto h = slot_.lock();
    ASSERT_TRUE(h.value().session()->vault.delete_entry(*vault_core::codec::Uuid::parse(trashed)).ok());
  }
  // Four entries were added and one deleted, so 3 are counted.
  EXPECT_EQ(rpc("ping")["result"]["entryCount"], 3);
  EXPECT_EQ(rpc("lock")["result"], true);
  EXPECT_FALSE(unlocked());
  // After an explicit lock the message is the plain one, unlike the auto-lock message that an
  // expired session gives.
  EXPECT_EQ(rpc("search", {{"query", "a"}})["error"]["message"], "Vault is locked");
}

TEST_F(BridgeMethodsTest, IdleSessionGivesAutoLockCode) {
  open_vault();
  clock_.advance(std::chrono::seconds(301));
  // After 301 idle seconds ping still reports the session as unlocked: it does not apply the
  // timeout. Nor does it count as activity, or the search that follows would find a fresh session.
  EXPECT_EQ(rpc("ping")["result"]["vaultUnlocked"], true);
  // The search is what notices the timeout. It answers with the auto-lock code and empties the
  // slot, so the ping after it reports a locked vault.
  json r = rpc("search", {{"query", "x"}});
  EXPECT_EQ(r["error"]["code"], -32001);
  EXPECT_EQ(r["error"]["message"], "VAULT_AUTO_LOCKED: vault auto-locked due to inactivity");
  EXPECT_EQ(rpc("ping")["result"]["vaultUnlocked"], false);
}

TEST_F(BridgeMethodsTest, EntriesForUrlFiltersEveryRecordInTitleOrder) {
  // The vault is still locked here, yet the answer is an empty list and not an error: a URL that
  // is missing or has no usable host is settled before the session is needed.
  EXPECT_EQ(rpc("get_entries_for_url", {{"url", "about:blank"}})["result"], json::array());
  EXPECT_EQ(rpc("get_entries_for_url", json::object())["result"], json::array());
  open_vault();
  // Zeta is added before Alpha, so the expected order can only come from sorting by title. Its
  // bare "example.com" has to match a page on the subdomain accounts.example.com.
  const std::string z = add("Zeta", "example.com");
  const std::string a = add("Alpha", "https://accounts.example.com/x");
  add("Other", "https://example.org");
  // This host merely begins with example.com, and the next entry's "com" is only the last label of
  // the page's host. Neither may match, so a plain prefix or suffix test on the text would not do.
  add("Evil", "https://example.com.evil.test");
  add("Suffix", "https://com");
  json r = rpc("get_entries_for_url", {{"url", "https://accounts.example.com/login"}})["result"];
  ASSERT_EQ(r.size(), 2u) << r.dump();
  EXPECT_EQ(r[0]["id"], a);
  EXPECT_EQ(r[1]["id"], z);
  // The full comparison shows that a listing holds four members and no password.
  EXPECT_EQ(r[1].dump(), json({{"id", z}, {"title", "Zeta"}, {"url", "example.com"}, {"username", "u-Zeta"}}).dump());
  // An https entry is not offered to an http page.
  r = rpc("get_entries_for_url", {{"url", "http://accounts.example.com/"}})["result"];
  // Zeta names no scheme, so it is still offered to the http page, while Alpha drops out.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["id"], z);
}

TEST_F(BridgeMethodsTest, GetEntryAndTotp) {
  // An id of the wrong type counts as missing. Both argument errors are reported with the vault
  // locked, so arguments are checked before the session.
  EXPECT_EQ(rpc("get_entry", {{"entry_id", 12}})["error"]["message"], "missing entry_id");
  EXPECT_TRUE(rpc("get_entry", {{"entry_id", "abc"}})["error"]["message"].get<std::string>().starts_with("invalid UUID: "));
  open_vault();
  const std::string id = add("T", "https://t.test", R"({"totp_secret":"jbswy3dpehpk3pxp"})");
  std::string upper = id;
  // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  json d = rpc("get_entry", {{"entry_id", upper}})["result"];
  // The id is found whatever its letter case, and the reply repeats the caller's spelling, not the
  // stored form.
  EXPECT_EQ(d["id"], upper);
  EXPECT_TRUE(d["notes"].is_null());
  EXPECT_EQ(d["password"], "pw-T");
  // The stored secret is returned as it was entered, even when it is a bare lower-case base32
  // string and not a URI. The same text yields a code below.
  EXPECT_EQ(d["totp_uri"], "jbswy3dpehpk3pxp");
  json t = rpc("get_totp", {{"entry_id", id}})["result"];
  EXPECT_EQ(t["period"], 30);
  EXPECT_EQ(t["code"].get<std::string>().size(), 6u);
  // The remaining time runs from 30 at the start of a period down to 1. Zero does not occur,
  // because that instant already belongs to the next period.
  EXPECT_GE(t["remaining_seconds"].get<int>(), 1);
  EXPECT_LE(t["remaining_seconds"].get<int>(), 30);

  // Spaces inside a secret are not stripped, so they reach the base32 decoder and fail there.
  const std::string blank = add("B", "x", R"({"totp_secret":"JBSW Y3DP"})");
  EXPECT_TRUE(rpc("get_totp", {{"entry_id", blank}})["error"]["message"].get<std::string>().starts_with("base32: "));
  // The URI scheme is matched in lower case only. This text is therefore taken as a bare secret,
  // and its colon and slashes are not base32.
  const std::string shout = add("S", "x", R"({"totp_secret":"OTPAUTH://TOTP/X?SECRET=JBSWY3DP"})");
  EXPECT_TRUE(rpc("get_totp", {{"entry_id", shout}})["error"]["message"].get<std::string>().starts_with("base32: "));
  // This entry serves twice: first for a missing secret, then, once deleted, for an entry that can
  // no longer be found.
  const std::string none = add("N", "x");
  EXPECT_EQ(rpc("get_totp", {{"entry_id", none}})["error"]["message"], "No TOTP secret");
  {
    auto h = slot_.lock();
    ASSERT_TRUE(h.value().session()->vault.delete_entry(*vault_core::codec::Uuid::parse(none)).ok());
  }
  EXPECT_EQ(rpc("get_entry", {{"entry_id", none}})["error"]["message"], "Entry not found");
}

TEST_F(BridgeMethodsTest, CredentialMethods) {
  // A missing password is assessed as an empty one, and so is a number in the next call. Neither
  // needs an open vault.
  EXPECT_EQ(rpc("assess_password")["result"].dump(), R"({"entropy_bits":0.0,"issues":["empty password"],"strength":"Weak"})");
  EXPECT_EQ(rpc("assess_password", {{"password", 5}})["result"]["strength"], "Weak");
  json g = rpc("generate_password")["result"];
  EXPECT_EQ(g["password"].get<std::string>().size(), 20u);
  // Entropy is length times log2 of the alphabet size: 20 characters from 88 symbols give about
  // 129.2 bits.
  EXPECT_DOUBLE_EQ(g["entropy_bits"].get<double>(), 20 * std::log2(88.0));
  // A negative, fractional or textual length is ignored in favour of the default of 20, not
  // reported as an error.
  for (const json& bad : {json{{"length", -1}}, json{{"length", 12.5}}, json{{"length", "16"}}}) {
    EXPECT_EQ(rpc("generate_password", bad)["result"]["password"].get<std::string>().size(), 20u);
  }
  // Zero is a valid length and must not be mistaken for an absent one: it gives an empty password,
  // not 20 characters.
  EXPECT_EQ(rpc("generate_password", {{"length", 0}})["result"].dump(), R"({"entropy_bits":0.0,"password":""})");
  const std::string alnum = rpc("generate_password", {{"charset", "alnum"}, {"length", 16}})["result"]["password"];
  EXPECT_EQ(alnum.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"), std::string::npos);
  const std::string words = rpc("generate_password", {{"charset", "passphrase"}})["result"]["password"];
  // For a passphrase the length counts words, so the default of 20 leaves 19 hyphens between them.
  EXPECT_EQ(std::count(words.begin(), words.end(), '-'), 19);
  // This value is a well-formed unsigned integer, so it reaches the upper limit and is refused,
  // where the malformed lengths above fell back to the default.
  json big = rpc("generate_password", {{"length", 18446744073709551615ULL}});
  EXPECT_EQ(big["error"]["code"], -32602);
  EXPECT_EQ(big["error"]["message"], "length must be at most 4096");

  // The empty password is reported although the vault is locked as well, which fixes the order of
  // the two checks.
  EXPECT_EQ(rpc("save_credentials", {{"password", ""}})["error"]["message"], "empty password");
  EXPECT_EQ(rpc("save_credentials", {{"password", "p"}})["error"]["message"], "Vault is locked");
  open_vault();
  // The title comes from the URL's host, in lower case and without the port, while the URL itself
  // is stored exactly as sent.
  const std::string id = rpc("save_credentials", {{"url", "https://Login.Example.COM:8443/a?b"}, {"password", "s3"}})["result"]["entry_id"];
  json d = rpc("get_entry", {{"entry_id", id}})["result"];
  EXPECT_EQ(d["title"], "login.example.com");
  EXPECT_EQ(d["url"], "https://Login.Example.COM:8443/a?b");
  EXPECT_TRUE(d["username"].is_null());
  // A URL without a scheme yields no host for the title, so a fixed title is used. Each save makes
  // a new entry, even with the same password.
  const std::string bare = rpc("save_credentials", {{"url", "example.com"}, {"password", "s3"}})["result"]["entry_id"];
  EXPECT_NE(bare, id);
  EXPECT_EQ(rpc("get_entry", {{"entry_id", bare}})["result"]["title"], "Saved from browser");
  // Finding the entry by a word from its derived title shows that saving also updates the search
  // index.
  EXPECT_EQ(rpc("search", {{"query", "login"}})["result"][0]["id"], id);
}

TEST_F(BridgeMethodsTest, RateLimitSlidesOverSixtySeconds) {
  // The first request is admitted at 0 s and the other 119 at 1 s. The id "x" is invalid, so each
  // of them fails, but a failed request still uses up its admission.
  for (int i = 0; i < 120; ++i) {
    ASSERT_FALSE(rpc("get_totp", {{"entry_id", "x"}})["error"]["message"].get<std::string>().starts_with("rate"));
    if (i == 0) clock_.advance(std::chrono::seconds(1));
  }
  json r = rpc("get_totp", {{"entry_id", "x"}}, 9);
  EXPECT_EQ(r["error"]["message"], "rate limit exceeded for method 'get_totp' (max 120/60s)");
  EXPECT_EQ(r["id"], 9);
  clock_.advance(std::chrono::milliseconds(59'000));  // the first admission is now exactly 60 s old: kept
  EXPECT_TRUE(rpc("get_totp", {{"entry_id", "x"}})["error"]["message"].get<std::string>().starts_with("rate"));
  // At 60.001 s the first admission drops out and 119 remain, which frees one place. The two
  // refused requests were not counted, or the window would still be full.
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(rpc("get_totp", {{"entry_id", "x"}})["error"]["message"].get<std::string>().starts_with("invalid UUID: "));
}

// A method that throws (here: the ticket's location cannot be worked out) answers with its id, and
// the next request is served. It threw while holding the session, so the session stays poisoned.
TEST_F(BridgeMethodsTest, AMethodThatThrowsIsAnsweredWithItsId) {
  open_vault();
  // This context has its own path function but the fixture's slot, so the poisoned lock left
  // behind is visible to the later rpc() calls.
  BridgeContext ctx{slot_, limiter_, clock_, []() -> std::filesystem::path { throw std::runtime_error("no home"); }};
  const json r = json::parse(
      handle_request(R"({"jsonrpc":"2.0","id":41,"method":"consume_browser_fill_ticket"})", ctx).to_bytes());
  EXPECT_EQ(r.dump(), R"({"error":{"code":-32000,"message":"internal error: no home"},"id":41,"jsonrpc":"2.0"})");
  // Generating a password does not touch the session, so it still works. The ping after it has to
  // lock the slot and reports the poisoning as an error.
  EXPECT_TRUE(rpc("generate_password", {{"length", 12}})["result"]["password"].is_string());
  EXPECT_TRUE(rpc("ping")["error"]["message"].get<std::string>().starts_with("lock: poisoned lock")) << rpc("ping");
}

// A ticket in a private directory; tests change its mode, size or kind.
class TicketTest : public BridgeMethodsTest {
 protected:
  // The mode is set explicitly because create_directories is subject to the umask, while these
  // tests need a directory open to its owner alone.
  void SetUp() override {
    std::filesystem::create_directories(ticket_.parent_path());
    std::filesystem::permissions(ticket_.parent_path(), std::filesystem::perms::owner_all);
  }
  // The temporary stream is closed at the end of its statement, so the content is complete before
  // the mode changes. Using chmod gives the exact mode whatever the umask is.
  void write_ticket(const json& t, mode_t mode = 0600) {
    std::ofstream(ticket_) << t.dump();
    ::chmod(ticket_.c_str(), mode);
  }
  // Expiry lies one second ahead on the test clock, which stands still unless advanced. The
  // optional source and target_tab_id are left out unless extra adds them.
  json ticket_for(const std::string& entry, json extra = json::object()) {
    json t = {{"entry_id", entry}, {"created_at_ms", 1}, {"expires_at_ms", clock_.wall_ms() + 1000},
              {"target_origin", "https://example.com"}, {"nonce", "n1"}};
    t.update(extra);
    return t;
  }
  json consume(const json& params) { return rpc("consume_browser_fill_ticket", params); }
  const json page = {{"tab_url", "https://Example.com:443/login?x=1"}};
};

TEST_F(TicketTest, UsedOnceForItsPageOnly) {
  // "e" is no valid entry id, so reading this ticket would give an error. The null result below
  // therefore shows that it was not read.
  write_ticket(ticket_for("e"));
  EXPECT_TRUE(consume(page)["result"].is_null());  // locked: not read, kept
  EXPECT_TRUE(std::filesystem::exists(ticket_));
  open_vault();
  const std::string id = add("A", "https://example.com");
  write_ticket(ticket_for(id, {{"target_tab_id", 5}}));
  // A wrong tab, a page without a matching origin and a malformed request each leave the ticket in
  // place, so the intended page can still use it.
  EXPECT_TRUE(consume({{"tab_id", 6}, {"tab_url", page["tab_url"]}})["result"].is_null());
  EXPECT_TRUE(consume({{"tab_url", "file:///tmp/x"}, {"tab_id", 5}})["result"].is_null());
  EXPECT_EQ(consume({{"tab_id", "7"}})["error"]["message"], "tab_id must be an integer when provided");
  EXPECT_TRUE(std::filesystem::exists(ticket_));
  json p = consume({{"tab_id", 5}, {"tab_url", page["tab_url"]}})["result"];
  EXPECT_EQ(p.dump(), json({{"created_at_ms", 1}, {"entry_id", id}, {"expires_at_ms", clock_.wall_ms() + 1000},
                            {"nonce", "n1"}, {"password", "pw-A"}, {"source", nullptr},
                            {"target_origin", "https://example.com"}, {"target_tab_id", 5}, {"username", "u-A"}})
                         .dump());
  EXPECT_FALSE(std::filesystem::exists(ticket_));
  EXPECT_TRUE(consume(page)["result"].is_null());
}

TEST_F(TicketTest, BadTicketsAreDeletedWithTheirReason) {
  open_vault();
  const std::string id = add("A", "https://example.com");
  struct Case {
    const char* name;
    std::function<void()> place;
    const char* message;  // nullptr: a null result
    bool kept;
  };
  // The lambdas run later, in the loop, after the previous ticket is removed. The padding is 16385
  // minus the size with an empty pad, which makes the file exactly one byte too large. An expiry
  // equal to the current time already counts as expired. The origin with a slash is compared as
  // text and simply belongs to another page, so it is the one ticket kept.
  const Case cases[] = {
      {"0644", [&] { write_ticket(ticket_for(id), 0644); }, "ticket file permissions too broad", false},
      {"too large", [&] { write_ticket(ticket_for(id, {{"pad", std::string(16385 - ticket_for(id, {{"pad", ""}}).dump().size(), 'x')}})); },
       "ticket file too large: 16385 bytes (max 16384)", false},
      {"symlink",
       [&] {
         // The target holds a valid ticket, so the link alone can be the reason for the refusal.
         std::ofstream(tmp_ / "target") << ticket_for(id).dump();
         std::filesystem::create_symlink(tmp_ / "target", ticket_);
       },
       "ticket path is not a regular file", false},
      {"no nonce", [&] { json t = ticket_for(id); t.erase("nonce"); write_ticket(t); }, "ticket decode failed: ", false},
      {"blank nonce", [&] { write_ticket(ticket_for(id, {{"nonce", "  "}})); }, "ticket nonce is missing", false},
      {"expired now", [&] { write_ticket(ticket_for(id, {{"expires_at_ms", clock_.wall_ms()}})); }, nullptr, false},
      {"origin with slash", [&] { write_ticket(ticket_for(id, {{"target_origin", "https://example.com/"}})); }, nullptr, true},
      {"bad entry id", [&] { write_ticket(ticket_for("nope")); }, "ticket entry_id invalid: ", false},
      {"short array", [&] { write_ticket(json::array({id, 1, clock_.wall_ms() + 1000, nullptr, "https://example.com", nullptr})); },
       "ticket decode failed: invalid length 6, expected struct BrowserFillTicket with 7 elements", false},
      {"array with a number for the id",
       [&] { write_ticket(json::array({5, 1, clock_.wall_ms() + 1000, nullptr, "https://example.com", nullptr, "n1"})); },
       "ticket decode failed: invalid type: integer `5`, expected a string", false},
      {"array with a negative expiry",
       [&] { write_ticket(json::array({id, 1, -1, nullptr, "https://example.com", nullptr, "n1"})); },
       "ticket decode failed: invalid value: integer `-1`, expected u64", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The kept ticket would otherwise remain for the next row, and create_symlink fails if the
    // path exists.
    std::filesystem::remove(ticket_);
    c.place();
    json r = consume(page);
    if (c.message == nullptr) {
      EXPECT_TRUE(r["result"].is_null()) << r.dump();
    } else {
      EXPECT_TRUE(r["error"]["message"].get<std::string>().starts_with(c.message)) << r.dump();
    }
    // symlink_status looks at the link itself, so a link left behind would be seen even if its
    // target were gone.
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(ticket_)), c.kept);
  }
  // Deleting the bad ticket removed the link, not the file behind it.
  EXPECT_TRUE(std::filesystem::exists(tmp_ / "target"));
}

TEST_F(TicketTest, TheArrayFormIsReadLikeTheObjectForm) {
  open_vault();
  const std::string id = add("A", "https://example.com");
  // The object form's whole reply is the yardstick. The clock does not move and both requests use
  // the same id, so the array form must give an identical reply.
  const json served = [&] {
    write_ticket(ticket_for(id, {{"source", "cli"}, {"target_tab_id", 5}}));
    return consume({{"tab_id", 5}, {"tab_url", page["tab_url"]}});
  }();
  ASSERT_TRUE(served["result"].is_object()) << served.dump();
  write_ticket(json::array({id, 1, clock_.wall_ms() + 1000, "cli", "https://example.com", 5, "n1"}));
  EXPECT_EQ(consume({{"tab_id", 5}, {"tab_url", page["tab_url"]}}), served);
  EXPECT_FALSE(std::filesystem::exists(ticket_));
  // Absent optional values are nulls in the array form.
  write_ticket(json::array({id, 1, clock_.wall_ms() + 1000, nullptr, "https://example.com", nullptr, "n1"}));
  EXPECT_EQ(consume(page)["result"]["username"], "u-A");
}

TEST_F(TicketTest, ATicketThisProcessMayNotOpenReadsAsAnOwnerMismatch) {
  // Only a process without root's override is refused an open: a child takes another user id,
  // whose private ticket directory holds a ticket of root's that it can see but not open.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the directory to another user";
  open_vault();
  const std::string id = add("A", "https://example.com");
  constexpr uid_t kOther = 65534;
  write_ticket(ticket_for(id));
  // Mode 0711 lets the other user pass through the directory to the ticket without being able to
  // list it.
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0711), 0);
  ASSERT_EQ(::chown(ticket_.parent_path().c_str(), kOther, kOther), 0);
  // The child inherits a copy of the open session, so it can go as far as the ticket without
  // opening the vault again.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group has to change first: once the root user id is given up, the process may no longer
    // change its group.
    if (::setresgid(kOther, kOther, kOther) != 0 || ::setresuid(kOther, kOther, kOther) != 0) ::_exit(2);
    const json r = consume(page);
    // Test assertions in the child would not reach the parent, so the outcome travels in the exit
    // status: 0 for the expected message, 1 for another, 2 for a failed switch of user. Leaving
    // through _exit also keeps the child out of the fixture's teardown.
    const bool mismatch = r.contains("error") && r["error"]["message"] == "ticket file owner mismatch";
    if (!mismatch) std::fprintf(stderr, "answered %s\n", r.dump().c_str());
    ::_exit(mismatch ? 0 : 1);
  }
  int status = 0;
  // Waiting comes before the file check, since the child is the one that deletes the ticket.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(std::filesystem::exists(ticket_));  // deleted like every foreign ticket
}

}  // namespace
}  // namespace vault_desktop::commands::native_messaging
