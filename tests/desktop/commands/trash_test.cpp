// Trash, batch delete and held deletes of revoked devices through the dispatcher, on real vaults.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "core/crypto/cipher.hpp"
#include "core/rekey/rekey.hpp"
#include "core/sync/engine.hpp"
#include "core/codec/text.hpp"
#include "tests/desktop/commands/vault_commands_fixture.hpp"

namespace vault_desktop::commands {
namespace {

using vault_core::codec::Uuid;
using testing::VaultCommandsTest;

// Milliseconds in one day: 24 * 3,600,000 = 86,400,000. The 64-bit type matters, since 60 * kDay
// is 5,184,000,000 and does not fit in 32 bits.
constexpr std::uint64_t kDay = 86'400'000;

// Reads the whole file in binary mode, so two results can be compared byte for byte. A file that
// cannot be opened gives an empty string.
std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class TrashTest : public VaultCommandsTest {
 protected:
  // The vault is created through the dispatcher with the fixture's default password, "password1",
  // which the confirmation tests below pass back. It stays open afterwards, so the helpers can use
  // the slot's session at once.
  TrashTest() { create(path("v")); }

  // An entry written through the open vault and indexed, as the entry commands leave it.
  std::string add(const std::string& title, const std::string& username = "", const std::string& password = "") {
    // The handle lives until the helper returns, so the slot is free again before a test sends its
    // next command.
    auto h = slot_.lock();
    VaultSession& s = *h.value().session();
    const Uuid id = Uuid::new_v4();
    vault_core::FieldList f;
    f.emplace_back("title", vault_core::field_bytes(title));
    // An empty argument leaves the field out of the entry altogether instead of storing an empty
    // value.
    if (!username.empty()) f.emplace_back("username", vault_core::field_bytes(username));
    if (!password.empty()) f.emplace_back("password", vault_core::field_bytes(password));
    EXPECT_TRUE(s.vault.create_entry_fields(id, f).ok());
    // Only title and user name go into the index. The password is left out, so a later search hit
    // on it could only come from the command under test.
    std::vector<vault_core::search::FieldText> t = {{"title", title}, {"username", username}};
    s.index.upsert(id, t);
    return id.to_string();
  }
  // Asks the session's search index, not the vault, so it shows whether a command kept the index
  // in step with the entries.
  bool found(const std::string& query) {
    auto h = slot_.lock();
    return !h.value().session()->index.search(query).empty();
  }
  // A failed read and an entry without content both count as not live. The id must be a valid UUID
  // text, because the parse result is dereferenced unchecked.
  bool live(const std::string& id) {
    auto h = slot_.lock();
    auto c = h.value().session()->vault.read_entry_content(*Uuid::parse(id));
    return c.ok() && c->has_value();
  }
  // Moves the wall clock only: the idle clocks stay where they are.
  void days_later(std::uint64_t days, std::uint64_t extra_ms = 0) {
    // Moves on from the current reading, so repeated calls add up; days_later(0, 1000) is one
    // second.
    clock_.set_wall_ms(clock_.wall_ms() + days * kDay + extra_ms);
  }
};

TEST_F(TrashTest, PhasesListingRecoveryAndPurge) {
  const std::string a = add("Bank", "alice");
  // Written directly because add() always stores a title. The lambda also ends the slot handle
  // before the next command runs.
  const std::string untitled = [&] {
    auto h = slot_.lock();
    const Uuid id = Uuid::new_v4();
    EXPECT_TRUE(h.value().session()->vault.create_entry_fields(id, {{"notes", vault_core::field_bytes("n")}}).ok());
    return id.to_string();
  }();
  EXPECT_EQ(ok("delete_entries_batch", {{"entryIds", {a}}}), "1");
  EXPECT_FALSE(found("Bank"));
  // The clock is manual and has not moved since the command, so this reading is also the time of
  // the deletion.
  const std::uint64_t at_a = clock_.wall_ms();
  // One second between the deletions gives them different times, which makes the newest-first
  // order below definite.
  days_later(0, 1000);
  EXPECT_EQ(ok("delete_entries_batch", {{"entryIds", {untitled}}}), "1");
  const std::uint64_t at_u = clock_.wall_ms();

  // Builds the exact text of one listed item, key order included, because ok() returns the dumped
  // JSON and the tests compare strings. Nothing is escaped, so titles and user names must be
  // plain.
  auto item = [](const std::string& id, const std::string& title, const std::string& user, std::uint64_t at,
                 std::uint64_t age, bool adv) {
    return R"({"id":")" + id + R"(","title":")" + title + R"(","username":")" + user + R"(","deleted_at_ms":)" +
           std::to_string(at) + R"(,"age_days":)" + std::to_string(age) + R"(,"advanced":)" + (adv ? "true" : "false") +
           "}";
  };
  // Newest deletion first; no title gives the placeholder, no user name an empty text.
  EXPECT_EQ(ok("list_deleted_entries"), "[" + item(untitled, "(untitled)", "", at_u, 0, false) + "," +
                                            item(a, "Bank", "alice", at_a, 0, false) + "]");
  // Age counts whole days, rounded down: 47 hours is one day and 23 hours, so age_days is 1. Index
  // 1 is "Bank", the older deletion.
  clock_.set_wall_ms(at_a + 47 * 3'600'000ULL);
  EXPECT_EQ(nlohmann::json::parse(ok("list_deleted_entries"))[1]["age_days"], 1);

  // Exactly 30 days after the first deletion: phase 2, listed only for the advanced view.
  clock_.set_wall_ms(at_a + 30 * kDay);
  // The second deletion is one second short of 30 days old, so its age is 29 and it is still in
  // the ordinary list. A null "advanced" acts like a missing one.
  EXPECT_EQ(ok("list_deleted_entries", {{"advanced", nullptr}}), "[" + item(untitled, "(untitled)", "", at_u, 29, false) + "]");
  EXPECT_EQ(ok("list_deleted_entries", {{"advanced", true}}), "[" + item(untitled, "(untitled)", "", at_u, 29, false) +
                                                                   "," + item(a, "Bank", "alice", at_a, 30, true) + "]");
  // The plain call is refused from exactly 30 days on, and the same id then succeeds with
  // "advanced" set.
  EXPECT_EQ(error("recover_deleted_entry", {{"entryId", a}}),
            "recover: invalid header: entry is in advanced-recovery window (30-60 days); use advanced recover");
  EXPECT_EQ(ok("recover_deleted_entry", {{"entryId", a}, {"advanced", true}}), "null");
  // The batch delete took the title out of the index, so this hit shows that recovery put it back.
  EXPECT_TRUE(found("Bank"));
  EXPECT_EQ(error("recover_deleted_entry", {{"entryId", a}}), "recover: invalid header: entry is not deleted");

  // From 60 days after the second deletion it is past recovery and never listed again; the purge
  // erases what is older than that.
  clock_.set_wall_ms(at_u + 60 * kDay);
  // At exactly 60 days even the advanced view leaves the entry out, although its tombstone still
  // exists: the next error says "expired", not "not found".
  EXPECT_EQ(ok("list_deleted_entries", {{"advanced", true}}), "[]");
  EXPECT_EQ(error("recover_deleted_entry", {{"entryId", untitled}, {"advanced", true}}),
            "recover: invalid header: entry tombstone expired and cannot be recovered");
  // One millisecond past the limit makes the tombstone old enough to purge. The changed error
  // text, "entry not found", shows that the record itself is gone.
  clock_.set_wall_ms(at_u + 60 * kDay + 1);
  EXPECT_EQ(ok("purge_tombstones"), "null");
  EXPECT_EQ(error("recover_deleted_entry", {{"entryId", untitled}, {"advanced", true}}),
            "recover: entry not found: " + untitled);
}

TEST_F(TrashTest, RecoveredEntryIsSearchableButNotByItsPassword) {
  const std::string a = add("Mail", "bob", "s3cret-Pass");
  ok("delete_entries_batch", {{"entryIds", {a}}});
  {  // a fresh index, as after an unlock
    auto h = slot_.lock();
    // With an empty index, whatever the searches below find must have been added by the recovery.
    h.value().session()->index = vault_core::search::SearchIndex{};
  }
  // The id is passed in braces, a form this command accepts as well.
  ok("recover_deleted_entry", {{"entryId", "{" + a + "}"}});
  EXPECT_TRUE(found("Mail"));
  EXPECT_FALSE(found("s3cret-Pass"));
}

TEST_F(TrashTest, IdTextsAndLockedVault) {
  const std::string a = add("One");
  std::string upper = a;
  // The cast to unsigned char is needed because std::toupper is undefined for negative char
  // values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string plain = a;
  // Without its hyphens the id is the bare 32-digit form.
  std::erase(plain, '-');
  // Six forms of one id count once and need no confirmation.
  EXPECT_EQ(ok("delete_entries_batch",
               {{"entryIds", {a, upper, "{" + a + "}", "  " + a + "\t", "urn:uuid:" + a, plain}}}),
            "1");
  const std::string b = add("Two");
  // The valid id comes first, yet the entry stays live: one bad id rejects the whole batch before
  // anything is deleted.
  EXPECT_EQ(error("delete_entries_batch", {{"entryIds", {b, "xyz"}}}),
            "invalid UUID: invalid length: expected 32, 36, 38 or 45 characters, found 3");
  EXPECT_TRUE(live(b));
  // This command does not trim its id, while the batch delete accepts surrounding blanks. The
  // rfind call with position 0 tests for a prefix.
  EXPECT_EQ(error("recover_deleted_entry", {{"entryId", " " + a}}).rfind("invalid UUID: ", 0), 0u);
  EXPECT_EQ(error("resolve_pending_delete_review", {{"reviewId", "nope"}, {"approve", true}}).rfind("invalid UUID: ", 0),
            0u);
  EXPECT_EQ(error("resolve_pending_delete_review", {{"reviewId", a}}),
            "invalid args `approve` for command `resolve_pending_delete_review`: missing field `approve`");

  ok("lock");
  // The empty list is refused before the lock state matters, so the answer differs from the one
  // for a non-empty list on the same locked vault.
  EXPECT_EQ(error("delete_entries_batch", {{"entryIds", nlohmann::json::array()}}), "No entries provided");
  for (const char* name : {"list_deleted_entries", "purge_tombstones", "list_pending_delete_reviews"})
    EXPECT_EQ(error(name), "Vault is locked") << name;
  EXPECT_EQ(error("delete_entries_batch", {{"entryIds", {a}}}), "Vault is locked");
}

// Confirmation starts above five distinct ids, so the test covers both sides of the limit with
// batches of five and six.
TEST_F(TrashTest, BatchOfSixNeedsTheMasterPassword) {
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(add("E" + std::to_string(i)));
  const std::vector<std::string> five(ids.begin(), ids.begin() + 5);
  struct Case {
    nlohmann::json args;
    std::string answer;
    bool ok;
  } cases[] = {
      {{{"entryIds", ids}}, "Secondary confirmation required for >5 deletes", false},
      {{{"entryIds", ids}, {"confirmPassword", nullptr}}, "Secondary confirmation required for >5 deletes", false},
      {{{"entryIds", ids}, {"confirmPassword", "wrong-password"}}, "Secondary confirmation failed", false},
      {{{"entryIds", ids}, {"confirmPassword", " password1"}}, "Secondary confirmation failed", false},
      {{{"entryIds", ids}, {"confirmPassword", ""}}, "Secondary confirmation failed", false},
  };
  // Each refused case must leave all six entries live, so no part of a batch may run before the
  // password check. The case with a leading space shows that the password is compared untrimmed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(error("delete_entries_batch", c.args), c.answer);
    for (const auto& id : ids) EXPECT_TRUE(live(id));
  }
  // Five ids: the password is not looked at.
  EXPECT_EQ(ok("delete_entries_batch", {{"entryIds", five}, {"confirmPassword", "wrong-password"}}), "5");
  // Puts the five back so that the confirmed batch finds six live entries and answers 6.
  for (const auto& id : five) ok("recover_deleted_entry", {{"entryId", id}});
  EXPECT_EQ(ok("delete_entries_batch", {{"entryIds", ids}, {"confirmPassword", "password1"}}), "6");
  for (const auto& id : ids) EXPECT_FALSE(live(id));
}

TEST_F(TrashTest, ConfirmationWritesNothingAndLeavesAPendingRotation) {
  std::vector<std::string> ids;
  for (int i = 0; i < 7; ++i) ids.push_back(add("R" + std::to_string(i), "u", "pw" + std::to_string(i)));
  // Another device's rotation, as replication leaves it: the next opening would complete it.
  {
    auto h = slot_.lock();
    vault_core::Vault& v = h.value().session()->vault;
    std::array<std::uint8_t, 32> raw{};
    raw.fill(0x5a);
    const vault_core::platform::Key32 fresh{std::span<const std::uint8_t, 32>(raw)};
    auto wrapped = vault_core::crypto::cipher::encrypt(v.vault_key(), fresh.bytes(),
                                                       vault_core::codec::bytes_of(vault_core::rekey::kRekeyWrapLabel));
    ASSERT_TRUE(wrapped.ok());
    // The generic bind argument lets one helper store both text and blob values. An ASSERT inside
    // a lambda leaves only that lambda, so the test itself carries on after such a failure.
    auto put = [&](std::string_view k, auto bind) {
      auto s = v.db().prepare("INSERT OR REPLACE INTO vault_meta (key, value) VALUES (?1, ?2)");
      ASSERT_TRUE(s.ok());
      ASSERT_TRUE(s->bind_text(1, k).ok());
      bind(*s);
      ASSERT_TRUE(s->execute().ok());
    };
    // The pending epoch is the header's current one plus 1, the next step after the vault's
    // present state.
    put("rekey_pending_epoch", [&](auto& s) { ASSERT_TRUE(s.bind_text(2, std::to_string(v.header().rekey_epoch + 1)).ok()); });
    put("rekey_pending_wrapped_new_vault_key", [&](auto& s) { ASSERT_TRUE(s.bind_blob(2, *wrapped).ok()); });
    put("rekey_pending_recovery_wrapped_vk", [&](auto& s) { ASSERT_TRUE(s.bind_blob(2, *wrapped).ok()); });
  }
  // Both files are read after the pending rows are in place, so any difference later comes from
  // the batch delete.
  const std::string header = slurp(path("v") + "/vault.header");
  const std::string device_key = slurp(path("v") + "/device.key");
  // Six ids are needed here; with five the password would not be looked at and the test would
  // prove nothing.
  EXPECT_EQ(ok("delete_entries_batch", {{"entryIds", std::vector<std::string>(ids.begin(), ids.begin() + 6)},
                                        {"confirmPassword", "password1"}}),
            "6");
  EXPECT_EQ(slurp(path("v") + "/vault.header"), header);
  EXPECT_EQ(slurp(path("v") + "/device.key"), device_key);
  EXPECT_TRUE(live(ids[6]));
  // Recovering and reading the entries shows that the open session still works with them after the
  // password check.
  for (int i = 0; i < 6; ++i) ok("recover_deleted_entry", {{"entryId", ids[i]}});
  for (const auto& id : ids) EXPECT_TRUE(live(id));
}

// ---- held deletes ----

class DeleteReviewTest : public TrashTest {
 protected:
  // A delete signed by a revoked device, held by the replication engine.
  void hold_delete(const std::string& entry, std::uint64_t seq, std::uint64_t at) {
    auto h = slot_.lock();
    vault_core::crdt::Operation op;
    op.device_id = revoked_;
    op.seq = seq;
    op.tracking_id = Uuid::new_v4();
    op.hlc = {at, 0, revoked_};
    op.op_type = vault_core::crdt::OpType::Delete;
    op.entry_id = Uuid::parse(entry);
    // Filler of 64 equal bytes, not a real signature; the call below is expected to hold the
    // delete all the same.
    op.signature.assign(64, 1);
    // Goes straight to the sync engine on the vault's database, as no dispatcher command is
    // involved in receiving an operation.
    auto r = vault_core::sync::apply_delete_from_revoked_device(h.value().session()->vault.db(), op);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  // One id for the whole test, so all held deletes come from the same device and the listing can
  // be checked against it.
  Uuid revoked_ = Uuid::new_v4();
};

TEST_F(DeleteReviewTest, ApproveAndRejectHeldDeletes) {
  EXPECT_EQ(ok("list_pending_delete_reviews"), "[]");
  const std::string kept = add("Keep me");
  const std::string gone = add("Drop me");
  hold_delete(kept, 4, 1'700'000'000'100);
  hold_delete(gone, 5, 1'700'000'000'200);
  // Holding a delete changes nothing yet: the entry stays live until a review is approved.
  EXPECT_TRUE(live(gone));

  auto listed = nlohmann::json::parse(ok("list_pending_delete_reviews"));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["entry_id"], gone);  // newest request first
  EXPECT_EQ(listed[0]["source_device_id"], revoked_.to_string());
  EXPECT_EQ(listed[0]["source_seq"], 5);
  EXPECT_EQ(listed[0]["requested_at_ms"], 1'700'000'000'200ULL);
  std::vector<std::string> keys;
  // nlohmann::json keeps object keys sorted, so the expected names are in alphabetical order
  // whatever order the command wrote them in.
  for (const auto& [k, v] : listed[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"entry_id", "requested_at_ms", "review_id", "source_device_id",
                                            "source_seq", "source_tracking_id"}));  // all six, no more
  const std::string drop_review = listed[0]["review_id"];
  const std::string keep_review = listed[1]["review_id"];

  EXPECT_EQ(ok("resolve_pending_delete_review", {{"reviewId", drop_review}, {"approve", true}}), "null");
  EXPECT_FALSE(live(gone));
  EXPECT_FALSE(found("Drop"));
  // An approved delete lands in the trash like an ordinary one.
  EXPECT_EQ(nlohmann::json::parse(ok("list_deleted_entries"))[0]["id"], gone);
  EXPECT_EQ(ok("resolve_pending_delete_review", {{"reviewId", keep_review}, {"approve", false}}), "null");
  EXPECT_TRUE(live(kept));
  EXPECT_TRUE(found("Keep"));
  EXPECT_EQ(ok("list_pending_delete_reviews"), "[]");

  // A review is decided once; even the opposite decision is refused afterwards.
  EXPECT_EQ(error("resolve_pending_delete_review", {{"reviewId", drop_review}, {"approve", false}}),
            "delete review resolve: invalid header: review " + drop_review + " is already resolved");
  const std::string unknown = Uuid::new_v4().to_string();
  EXPECT_EQ(error("resolve_pending_delete_review", {{"reviewId", unknown}, {"approve", true}}),
            "delete review resolve: invalid header: pending review not found: " + unknown);

  // The decision travels as a DeleteReview operation before the approval's Delete.
  auto h = slot_.lock();
  vault_core::Vault& v = h.value().session()->vault;
  // Limited to this device's own operations, newest first. An approval writes two and a rejection
  // one, so three rows cover both decisions.
  auto s = v.db().prepare("SELECT seq, op_type, field_key FROM op_log WHERE device_id = ?1 ORDER BY seq DESC LIMIT 3");
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s->bind_text(1, v.device_id().to_string()).ok());
  std::vector<std::pair<std::int64_t, std::optional<std::string>>> ops;
  while (*s->step()) ops.emplace_back(*s->column_i64(1), *s->column_opt_text(2));
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[0].first, 9);  // the rejection
  EXPECT_EQ(ops[1].first, 2);  // the approval's Delete, after its decision
  EXPECT_EQ(ops[2].first, 9);
  // The decision's JSON payload is carried in the operation's field_key column.
  auto payload = vault_core::sync::DeleteReviewDecisionPayload::from_json(*ops[2].second);
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ(payload->decision, vault_core::sync::DeleteReviewDecision::Approve);
  EXPECT_EQ(payload->entry_id.to_string(), gone);
  EXPECT_EQ(payload->decided_by_device, v.device_id());
}

}  // namespace
}  // namespace vault_desktop::commands
