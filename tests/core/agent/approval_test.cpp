/*
 * Checks how approval requests and their decisions are stored, merged, listed and answered.
 * Records live as one JSON file per request inside the vault and, when the environment names a
 * usable bus directory, as a second copy there under a namespace. The plain tests cover the JSON
 * reader and the two rules for choosing between copies; the fixture tests work on real files,
 * directory modes and owners in a temporary directory. Many of them plant files directly with put
 * or spit and then look at what reading, listing or resolving makes of them.
 */
#include "core/agent/approval.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/vault/header.hpp"
#include "support/must.hpp"
#include "support/temp_dir.hpp"

namespace vault_core::agent::approval {
namespace {

namespace stdfs = std::filesystem;
using test::must;
using test::must_ok;

const Uuid kId1 = *Uuid::parse("0b6f3c1e-8a52-4d0f-9c3e-2f1a7b9d4e61");
const Uuid kId2 = *Uuid::parse("1c7e4d2f-9b63-4e1a-8d4f-3a2b8c0e5f72");
const Uuid kAgent = *Uuid::parse("7d444840-9dc0-41d1-b245-5ffdce74fad2");
const Uuid kVaultId = *Uuid::parse("3b241101-e2bb-4255-8caf-4136c566a962");

// A file that cannot be opened reads as an empty string, not as a test failure.
std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates missing parents and overwrites what is there. The modes come from the process umask,
// unlike the private ones write_record sets.
void spit(const stdfs::path& p, const std::string& text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Uses lstat, so a symlink reports its own mode, not its target's. The mask keeps the setuid,
// setgid and sticky bits, so a stray one would fail the comparison.
mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

ApprovalRecord request(const Uuid& id, std::uint64_t created, std::uint64_t expires) {
  ApprovalRecord r;
  r.request.request_id = id;
  r.request.created_at_ms = created;
  r.request.expires_at_ms = expires;
  r.request.tool_name = "vault.read";
  r.request.operation = "read";
  return r;
}

// Always builds an approval; tests that need a denial change decision->kind afterwards.
ApprovalRecord decided(ApprovalRecord r, std::uint64_t at, std::string approver = "alice") {
  r.decision = ApprovalDecision{ApprovalDecisionKind::Approved, std::move(approver), "desktop_channel", at};
  return r;
}

// A vault directory with a header naming kVaultId, a bus directory beside it, and the bus
// variables cleared before and after every test.
class ApprovalTest : public ::testing::Test {
 protected:
  // The variables are process-wide, so one left over from the caller or another test would switch
  // the bus on. Only the path of bus_ is set here: the directory appears once a test or
  // write_record creates it.
  void SetUp() override {
    ::unsetenv("QUILLBORN_APPROVAL_BUS_DIR");
    ::unsetenv("QUILLBORN_APPROVAL_BUS_NAMESPACE");
    vault_ = tmp_.path() / "vault";
    bus_ = tmp_.path() / "bus";
    stdfs::create_directories(vault_);
    VaultHeader h;
    h.vault_id = kVaultId;
    must_ok(h.write_to_file(vault_ / "vault.header"));
  }
  void TearDown() override {
    ::unsetenv("QUILLBORN_APPROVAL_BUS_DIR");
    ::unsetenv("QUILLBORN_APPROVAL_BUS_NAMESPACE");
  }
  void bus_on(const std::string& dir_text) { ::setenv("QUILLBORN_APPROVAL_BUS_DIR", dir_text.c_str(), 1); }
  // The namespace falls back to the vault id from the header when its variable is unset or blank.
  stdfs::path ns_dir() const { return bus_ / kVaultId.to_string(); }
  stdfs::path local(const Uuid& id) const { return record_path(vault_, id); }
  stdfs::path on_bus(const Uuid& id) const { return ns_dir() / (id.to_string() + ".json"); }
  // Bypasses write_record, so a test can place a record under a wrong name, in one location only,
  // or over an existing copy.
  void put(const stdfs::path& p, const ApprovalRecord& r) { spit(p, must(record_to_pretty_json(r))); }

  testing::TempDir tmp_{"qb-approval"};
  stdfs::path vault_;
  stdfs::path bus_;
};

TEST_F(ApprovalTest, RecordFileIsThePrettyFormWithNullsAndNoFinalNewline) {
  must_ok(write_record(vault_, request(kId1, 1700000000000, 1700000300000)));
  const stdfs::path p = local(kId1);
  EXPECT_EQ(p, vault_ / ".quillborn/approvals/0b6f3c1e-8a52-4d0f-9c3e-2f1a7b9d4e61.json");
  // The exact text pins the key order, the two-space indent, explicit nulls for absent fields and
  // the missing final newline.
  EXPECT_EQ(slurp(p),
            "{\n"
            "  \"request\": {\n"
            "    \"request_id\": \"0b6f3c1e-8a52-4d0f-9c3e-2f1a7b9d4e61\",\n"
            "    \"created_at_ms\": 1700000000000,\n"
            "    \"expires_at_ms\": 1700000300000,\n"
            "    \"tool_name\": \"vault.read\",\n"
            "    \"operation\": \"read\",\n"
            "    \"purpose\": null,\n"
            "    \"agent_id\": null,\n"
            "    \"session_id\": null\n"
            "  },\n"
            "  \"decision\": null\n"
            "}");
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_EQ(mode_of(vault_ / ".quillborn/approvals"), 0700u);
  EXPECT_EQ(mode_of(vault_ / ".quillborn"), 0700u);
  // The record must be the only entry in its directory, so a temporary file left behind by the
  // write would fail here.
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(p.parent_path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{p.filename().string()});
}

TEST_F(ApprovalTest, CompactFormRoundTripsEveryField) {
  ApprovalRecord r = request(kId1, 5, 9);
  r.request.purpose = "rotate \"db\"";
  r.request.agent_id = kAgent;
  r.request.session_id = kId2;
  // An empty approver is a value of its own: it is written as "" and reads back as present, not as
  // null.
  r.decision = ApprovalDecision{ApprovalDecisionKind::Denied, "", "cli", 7};
  const std::string text = must(record_to_compact_json(r));
  EXPECT_EQ(text,
            "{\"request\":{\"request_id\":\"0b6f3c1e-8a52-4d0f-9c3e-2f1a7b9d4e61\",\"created_at_ms\":5,"
            "\"expires_at_ms\":9,\"tool_name\":\"vault.read\",\"operation\":\"read\",\"purpose\":\"rotate \\\"db\\\"\","
            "\"agent_id\":\"7d444840-9dc0-41d1-b245-5ffdce74fad2\",\"session_id\":\"1c7e4d2f-9b63-4e1a-8d4f-3a2b8c0e5f72\"},"
            "\"decision\":{\"kind\":\"denied\",\"approver\":\"\",\"channel\":\"cli\",\"decided_at_ms\":7}}");
  EXPECT_EQ(must(record_from_json(text)), r);
}

TEST(ApprovalJson, ReaderAcceptsLooseFormsAndRefusesBadOnes) {
  // The fields are out of order, "x" is unknown, and the id is upper-case in braces. The reader
  // accepts all of this, and an absent decision or purpose reads as none.
  const std::string req =
      R"({"tool_name":"t","operation":"o","expires_at_ms":2,"created_at_ms":1,"x":[1],)"
      R"("request_id":"{0B6F3C1E-8A52-4D0F-9C3E-2F1A7B9D4E61}"})";
  const ApprovalRecord r = must(record_from_json(R"({"extra":1,"request":)" + req + "}"));
  EXPECT_EQ(r.request.request_id, kId1);
  EXPECT_FALSE(r.decision.has_value());
  EXPECT_FALSE(r.request.purpose.has_value());

  // An empty message means that only the "approval decode: " prefix is checked, because the rest
  // of the text is not pinned for that case.
  const struct {
    std::string text;
    std::string message;
  } bad[] = {
      {"[]", "approval decode: invalid type: sequence, expected struct ApprovalRecord"},
      {R"({"decision":null})", "approval decode: missing field `request`"},
      {R"({"request":)" + req + R"(,"request":)" + req + "}", "approval decode: duplicate field `request`"},
      {R"({"request":)" + req + R"(,"decision":{"kind":"maybe","approver":"a","channel":"c","decided_at_ms":1}})",
       "approval decode: unknown variant `maybe`, expected `approved` or `denied`"},
      {R"({"request":)" + req + R"(,"decision":{"kind":"approved","approver":"a","channel":"c"}})",
       "approval decode: missing field `decided_at_ms`"},
      {R"({"request":{"request_id":"x","created_at_ms":1,"expires_at_ms":2,"tool_name":"t","operation":"o"}})",
       ""},
      {"{", ""},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    Result<ApprovalRecord> got = record_from_json(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), ErrorKind::Serialization);
    if (c.message.empty()) {
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(got.error().text().rfind("approval decode: ", 0), 0u) << got.error().text();
    } else {
      EXPECT_EQ(got.error().text(), c.message);
    }
  }
}

// A decided existing record stays whatever the incoming one says; otherwise a decided incoming
// record wins. With neither decided, the later created_at_ms wins and a tie goes to the incoming
// copy: 3 against 3 gives open3b.
TEST(ApprovalReconcile, DecisionsWinAndTheLocalDecisionStands) {
  const ApprovalRecord open3 = request(kId1, 3, 100);
  const ApprovalRecord open5 = request(kId1, 5, 100);
  const ApprovalRecord dec10 = decided(open3, 10, "local");
  const ApprovalRecord dec20 = decided(open3, 20, "bus");
  const ApprovalRecord dec10b = decided(open3, 10, "bus");
  const ApprovalRecord open3b = request(kId1, 3, 999);
  const struct {
    const char* name;
    // References, not copies: the check below compares addresses, so each case must point at the
    // named records above.
    const ApprovalRecord& existing;
    const ApprovalRecord& incoming;
    const ApprovalRecord& winner;
  } cases[] = {
      {"decided incoming beats undecided", open3, dec10, dec10},
      {"decided existing beats undecided", dec10, open5, dec10},
      {"later incoming decision loses", dec10, dec20, dec10},
      {"earlier incoming decision loses", dec20, dec10, dec20},
      {"equal decision times keep existing", dec10, dec10b, dec10},
      {"undecided: newer incoming wins", open3, open5, open5},
      {"undecided: older incoming loses", open5, open3, open5},
      {"undecided: tie goes to incoming", open3, open3b, open3b},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // reconcile returns a reference to one of its arguments, so comparing addresses shows which
    // one was picked even where the contents are close.
    EXPECT_EQ(&reconcile(c.existing, c.incoming), &c.winner);
  }
}

// Between devices there is no existing copy to favour: the same pair gives the same winner
// whichever device holds which.
TEST(ApprovalReplicationWinner, EveryPairHasOneWinnerWhicheverCopyIsHeld) {
  const ApprovalRecord open3 = request(kId1, 3, 100);
  const ApprovalRecord open5 = request(kId1, 5, 100);
  const ApprovalRecord dec10 = decided(open3, 10, "local");
  const ApprovalRecord dec20 = decided(open3, 20, "bus");
  const ApprovalRecord dec10b = decided(open3, 10, "bus");
  // Its approver is "bus", which loses to "local" between two approvals at the same time. Since
  // denied10 must still beat dec10, the kind has to be compared before the approver.
  ApprovalRecord denied10 = dec10b;
  denied10.decision->kind = ApprovalDecisionKind::Denied;
  ApprovalRecord denied20 = dec10;
  denied20.decision->kind = ApprovalDecisionKind::Denied;
  denied20.decision->decided_at_ms = 20;
  const ApprovalRecord open3b = request(kId1, 3, 999);
  const struct {
    const char* name;
    const ApprovalRecord& one;
    const ApprovalRecord& other;
    const ApprovalRecord& winner;
  } cases[] = {
      {"a decision beats an undecided copy", open3, dec10, dec10},
      {"even one of an earlier request", open5, dec10, dec10},
      {"the later decision wins", dec10, dec20, dec20},
      {"a later denial overturns an approval", dec10, denied20, denied20},
      {"a later approval overturns a denial", denied10, dec20, dec20},
      {"at one time a denial beats an approval", dec10, denied10, denied10},
      {"at one time and kind the approver decides", dec10, dec10b, dec10},
      {"undecided: the newer request wins", open3, open5, open5},
      {"undecided at one time: the later expiry wins", open3, open3b, open3b},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replication_winner(c.one, c.other), c.winner);
    // Swapping the arguments must not change the winner, or two devices holding opposite copies
    // would never settle on one record.
    EXPECT_EQ(replication_winner(c.other, c.one), c.winner);
  }
  const ApprovalRecord same = dec10;
  // With equal contents only the address can tell the copies apart; the first argument, the held
  // one, must come back.
  EXPECT_EQ(&replication_winner(dec10, same), &dec10) << "an equal copy keeps the one held";
}

// The fixture has made no approvals directory, so a missing directory has to read as an empty list
// and a missing record as no value, not as errors.
TEST_F(ApprovalTest, NothingStoredReadsAsNothing) {
  EXPECT_TRUE(must(read_all_records(vault_)).empty());
  EXPECT_FALSE(must(read_record(vault_, kId1)).has_value());
  EXPECT_TRUE(must(list_pending_requests(vault_)).empty());
}

TEST_F(ApprovalTest, BusLocationFromTheEnvironment) {
  EXPECT_FALSE(bus_record_path(vault_, kId1).has_value());
  // A bus directory of blanks counts as unset.
  bus_on("   ");
  EXPECT_FALSE(bus_record_path(vault_, kId1).has_value());

  // Surrounding spaces and tabs are trimmed from both variables, and a namespace that is blank
  // after trimming falls back to the vault id. The path is worked out although bus_ does not exist
  // yet.
  bus_on("  " + bus_.string() + "\t");
  ::setenv("QUILLBORN_APPROVAL_BUS_NAMESPACE", " \t ", 1);
  EXPECT_EQ(bus_record_path(vault_, kId1), on_bus(kId1));

  ::setenv("QUILLBORN_APPROVAL_BUS_NAMESPACE", " team ", 1);
  EXPECT_EQ(bus_record_path(vault_, kId1), bus_ / "team" / (kId1.to_string() + ".json"));

  // A namespace must be a single plain directory name. These values would lead out of the bus, to
  // the bus itself or to a nested directory, so they turn the bus off.
  for (const char* ns : {"..", ".", "a/b"}) {
    SCOPED_TRACE(ns);
    ::setenv("QUILLBORN_APPROVAL_BUS_NAMESPACE", ns, 1);
    EXPECT_FALSE(bus_record_path(vault_, kId1).has_value());
  }

  ::unsetenv("QUILLBORN_APPROVAL_BUS_NAMESPACE");
  // With no namespace variable the vault id is needed, so a header that is unreadable or gone
  // leaves no bus path.
  spit(vault_ / "vault.header", "not cbor");
  EXPECT_FALSE(bus_record_path(vault_, kId1).has_value());
  stdfs::remove(vault_ / "vault.header");
  EXPECT_FALSE(bus_record_path(vault_, kId1).has_value());
}

TEST_F(ApprovalTest, UnsafeBusDirectoriesTurnTheBusOffWithOneWarning) {
  bus_on(bus_.string());
  const struct {
    const char* name;
    bool namespace_level;
    mode_t mode;
    // Zero stands for the user running the test, whose id is filled in below; another value is
    // used as it is.
    uid_t owner;
    const char* problem;
  } cases[] = {
      {"world-writable bus", false, 0777, 0, "is writable by group or others"},
      {"group-writable namespace", true, 0770, 0, "is writable by group or others"},
      {"bus of another user", false, 0700, 65534, "is owned by another user"},
      {"namespace of another user", true, 0700, 65534, "is owned by another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(bus_);
    stdfs::create_directories(ns_dir());
    // A valid request that never expires: if the bus were read despite its mode or owner, both
    // calls below would find it.
    put(on_bus(kId1), request(kId1, 1, UINT64_MAX));
    const stdfs::path target = c.namespace_level ? ns_dir() : bus_;
    // chmod sets the exact mode, which create_directories cannot do because the umask applies to
    // it.
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
    const uid_t owner = c.owner == 0 ? ::geteuid() : c.owner;
    ASSERT_EQ(::chown(target.c_str(), owner, static_cast<gid_t>(-1)), 0) << "tests run as root";

    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(must(list_pending_requests(vault_)).empty());
    EXPECT_FALSE(must(read_record(vault_, kId1)).has_value());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.problem), std::string::npos) << err;
    // Equal first and last positions mean the text does not occur twice, although both the listing
    // and the read by id met the same bad directory.
    EXPECT_EQ(err.find("warning:"), err.rfind("warning:")) << "one warning, not one per call: " << err;

    // An unusable bus does not fail the write; the record goes to the vault only.
    must_ok(write_record(vault_, request(kId2, 1, 2)));
    EXPECT_FALSE(stdfs::exists(on_bus(kId2)));
    ASSERT_EQ(::chown(target.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
  }
}

TEST_F(ApprovalTest, WritingMakesTheNamespaceDirectoryPrivate) {
  bus_on(bus_.string());
  // Neither bus directory exists yet, so this write has to create both levels with mode 0700 and
  // put the same bytes in both copies.
  must_ok(write_record(vault_, request(kId1, 1, 2)));
  EXPECT_EQ(slurp(on_bus(kId1)), slurp(local(kId1)));
  EXPECT_EQ(mode_of(ns_dir()), 0700u);
  EXPECT_EQ(mode_of(bus_), 0700u);
  EXPECT_EQ(mode_of(on_bus(kId1)), 0600u);
}

TEST_F(ApprovalTest, ASymlinkAtARecordPathIsReplacedNotFollowed) {
  const stdfs::path target = tmp_.path() / "elsewhere.txt";
  spit(target, "keep me");
  stdfs::create_directories(local(kId1).parent_path());
  stdfs::create_symlink(target, local(kId1));

  Result<std::optional<ApprovalRecord>> by_id = read_record(vault_, kId1);
  ASSERT_FALSE(by_id.ok()) << "a symlink is never read as a record";
  // The target text is not JSON either, so the Io kind shows that the link was refused before its
  // contents were parsed.
  EXPECT_EQ(by_id.error().kind(), ErrorKind::Io);

  // The write puts a new regular file in place of the link. Writing through the link would have
  // overwritten the file outside the vault.
  must_ok(write_record(vault_, request(kId1, 1, 2)));
  EXPECT_FALSE(stdfs::is_symlink(local(kId1)));
  EXPECT_EQ(slurp(target), "keep me");
  EXPECT_EQ(must(read_record(vault_, kId1)), request(kId1, 1, 2));
}

// Every planted record has an expiry that never passes, so one that was wrongly accepted would
// raise the count above one.
TEST_F(ApprovalTest, ListingSkipsUnusableFilesOnceAndKeepsTheRest) {
  put(local(kId1), request(kId1, 1, UINT64_MAX));
  const stdfs::path dir = local(kId1).parent_path();
  const Uuid broken = *Uuid::parse("22222222-2222-4222-8222-222222222222");
  const Uuid fifo = *Uuid::parse("33333333-3333-4333-8333-333333333333");
  const Uuid misnamed = *Uuid::parse("44444444-4444-4444-8444-444444444444");
  spit(local(broken), "{\"request\":");
  // Nothing ever writes to this FIFO, so a reader that opened it in blocking mode would hang the
  // test.
  ASSERT_EQ(::mkfifo(local(fifo).c_str(), 0600), 0);
  // The record inside carries kId2, so it does not match the id in its file name.
  put(local(misnamed), request(kId2, 2, UINT64_MAX));
  // The suffix match is case-sensitive and must end the name, and subdirectories are not searched,
  // so this file and the next two are passed over.
  put(dir / "notes.JSON", request(kId2, 2, UINT64_MAX));
  put(dir / (kId2.to_string() + ".json.tmp"), request(kId2, 2, UINT64_MAX));
  stdfs::create_directories(dir / "sub");
  put(dir / "sub" / (kId2.to_string() + ".json"), request(kId2, 2, UINT64_MAX));
  // One byte over the size limit.
  spit(dir / ("55555555-5555-4555-8555-555555555555.json"), std::string(kMaxRecordFileBytes + 1, ' '));

  ::testing::internal::CaptureStderr();
  // Repeated polls stand in for a caller that lists over and over: the result must stay the same
  // while each bad file is reported once.
  for (int poll = 0; poll < 3; ++poll) {
    const std::vector<ApprovalRequest> pending = must(list_pending_requests(vault_));
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].request_id, kId1);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  for (const Uuid& id : {broken, fifo, misnamed}) {
    const std::string name = "approvals/" + id.to_string() + ".json: ";
    EXPECT_NE(err.find(name), std::string::npos) << err;
    EXPECT_EQ(err.find(name), err.rfind(name)) << "warned at every poll: " << err;
  }
  EXPECT_NE(err.find("55555555"), std::string::npos) << err;

  for (const Uuid& id : {broken, fifo, misnamed}) {
    SCOPED_TRACE(id.to_string());
    // A listing skips a bad file to keep the others usable, but a caller asking for that one id
    // must learn that it could not be read.
    EXPECT_FALSE(read_record(vault_, id).ok()) << "read by id, a bad file is an error";
  }
}

TEST_F(ApprovalTest, PendingListHonoursExpiryDecisionsAndOrder) {
  ManualClock clock(1000);
  const Uuid expired = *Uuid::parse("66666666-6666-4666-8666-666666666666");
  const Uuid answered = *Uuid::parse("77777777-7777-4777-8777-777777777777");
  // At clock 1000 an expiry of 1001 is still open, while the expired request's 1000 is already
  // over: a request ends at its expiry time, not after it.
  put(local(kId1), request(kId1, 5, 1001));
  put(local(kId2), request(kId2, 3, 5000));
  put(local(expired), request(expired, 1, 1000));
  put(local(answered), decided(request(answered, 2, 5000), 9));
  const std::vector<ApprovalRequest> pending = must(list_pending_requests(vault_, clock));
  ASSERT_EQ(pending.size(), 2u);
  // Oldest first by created_at_ms: 3 comes before 5, although kId2 has the later expiry.
  EXPECT_EQ(pending[0].request_id, kId2);
  EXPECT_EQ(pending[1].request_id, kId1);
  // kId1 now reaches its expiry of 1001, which leaves only kId2.
  clock.set_wall_ms(1001);
  EXPECT_EQ(must(list_pending_requests(vault_, clock)).size(), 1u);
}

TEST_F(ApprovalTest, ResolvingStoresTheFirstAnswerOnly) {
  bus_on(bus_.string());
  ManualClock clock(100);
  must_ok(write_record(vault_, request(kId1, 1, 1000)));
  must_ok(resolve_request(vault_, kId1, false, "", "desktop_channel", clock));
  const ApprovalRecord stored = must(read_record(vault_, kId1)).value();
  ASSERT_TRUE(stored.decision.has_value());
  EXPECT_EQ(stored.decision->kind, ApprovalDecisionKind::Denied);
  EXPECT_EQ(stored.decision->approver, "");
  EXPECT_EQ(stored.decision->decided_at_ms, 100u);

  const std::string local_before = slurp(local(kId1));
  const std::string bus_before = slurp(on_bus(kId1));
  clock.set_wall_ms(200);
  // Repeating or reversing the answer reports success but writes nothing. Both files are compared
  // byte for byte, so a changed approver or time would show too.
  must_ok(resolve_request(vault_, kId1, false, "bob", "cli", clock));
  must_ok(resolve_request(vault_, kId1, true, "bob", "cli", clock));
  EXPECT_EQ(slurp(local(kId1)), local_before);
  EXPECT_EQ(slurp(on_bus(kId1)), bus_before);
  // Past the expiry of 1000 the call still succeeds, so an existing decision has to be looked at
  // before the expiry.
  clock.set_wall_ms(5000);
  must_ok(resolve_request(vault_, kId1, true, "bob", "cli", clock));
  EXPECT_EQ(slurp(local(kId1)), local_before) << "an expired, decided request keeps its answer";
}

TEST_F(ApprovalTest, ResolvingRefusesUnknownAndExpiredRequests) {
  ManualClock clock(1000);
  Status missing = resolve_request(vault_, kId1, true, "a", "c", clock);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "invalid header: approval request not found: " + kId1.to_string());

  // Expiry equal to the clock already counts as expired, as in the pending list, and the refusal
  // leaves the file as it was.
  put(local(kId1), request(kId1, 1, 1000));
  const std::string before = slurp(local(kId1));
  Status expired = resolve_request(vault_, kId1, true, "a", "c", clock);
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(expired.error().message(), "invalid header: approval request expired: " + kId1.to_string());
  EXPECT_EQ(slurp(local(kId1)), before);
}

TEST_F(ApprovalTest, ABusOnlyRequestIsListedAndResolvingGivesItALocalCopy) {
  bus_on(bus_.string());
  stdfs::create_directories(ns_dir());
  // The umask may leave these directories writable by the group, which would turn the bus off, so
  // the modes are set by hand.
  ASSERT_EQ(::chmod(bus_.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(ns_dir().c_str(), 0700), 0);
  put(on_bus(kId1), request(kId1, 1, UINT64_MAX));
  ASSERT_EQ(must(list_pending_requests(vault_)).size(), 1u);
  EXPECT_FALSE(stdfs::exists(local(kId1))) << "listing writes nothing";

  // Resolving finds the request on the bus and writes the decided record to both places, after
  // which it is no longer pending.
  must_ok(resolve_request(vault_, kId1, true, "alice", "desktop_channel"));
  ASSERT_TRUE(stdfs::exists(local(kId1)));
  EXPECT_EQ(slurp(local(kId1)), slurp(on_bus(kId1)));
  EXPECT_TRUE(must(list_pending_requests(vault_)).empty());
}

TEST_F(ApprovalTest, ABusDecisionCannotOverturnTheLocalAnswer) {
  bus_on(bus_.string());
  must_ok(write_record(vault_, decided(request(kId1, 1, UINT64_MAX), 10, "user")));
  ApprovalRecord forged = decided(request(kId1, 1, UINT64_MAX), 99, "intruder");
  forged.decision->kind = ApprovalDecisionKind::Denied;
  // write_record has already put the user's approval on the bus; this overwrites only that copy
  // with a later denial. The private directories from that write stay, so the bus is still read.
  put(on_bus(kId1), forged);
  EXPECT_EQ(must(read_record(vault_, kId1))->decision->approver, "user");
  const std::vector<ApprovalRecord> all = must(read_all_records(vault_));
  // The local and bus copies share an id and merge into one record, chosen by the same rule as the
  // read by id.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].decision->approver, "user");

  // An undecided local copy does take the bus's decision.
  put(local(kId2), request(kId2, 1, UINT64_MAX));
  put(on_bus(kId2), decided(request(kId2, 1, UINT64_MAX), 5, "peer"));
  EXPECT_EQ(must(read_record(vault_, kId2))->decision->approver, "peer");
}

}  // namespace
}  // namespace vault_core::agent::approval
