// Creating entries in batches: the same statuses, rows and operations as one create each.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tests/core/vault/entries_fixture.hpp"

namespace vault_core::entries_test {
namespace {

using Batch = std::vector<std::pair<codec::Uuid, FieldList>>;

// What a reader of the vault sees after the creates, device and nonces aside.
struct Picture {
  std::vector<std::string> statuses;
  std::vector<std::string> stored;  // per id: absent, or stamp, created_at and content
  std::vector<std::string> ops;     // seq, stamp, kind and entry of every operation
  std::uint64_t cursor = 0;
  bool operator==(const Picture&) const = default;
};

class EntriesBatch : public ::testing::Test {
 protected:
  struct Side {
    testing::TempDir dir{"qb-batch"};
    ManualClock clock{kT0};
    Vault vault = must(Vault::create(dir / "v", bytes_of("correct horse"), kSmall, clock)).vault;
  };

  // Refusals made real on the vault's own connection: an insert of `refused` aborts, and an
  // insert of `unfinished` leaves a deferred foreign-key fault that only a commit reports.
  static void arm(Vault& v, const codec::Uuid& refused, const codec::Uuid& unfinished) {
    must_ok(v.db().execute_batch("PRAGMA foreign_keys = ON"));
    must_ok(v.db().execute_batch(
        "CREATE TEMP TABLE parent (id TEXT PRIMARY KEY);"
        "CREATE TEMP TABLE child (p TEXT REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
        "CREATE TEMP TRIGGER refuse BEFORE INSERT ON entries WHEN NEW.id = '" + refused.to_string() +
        "' BEGIN SELECT RAISE(ABORT, 'refused'); END;"
        "CREATE TEMP TRIGGER unfinished AFTER INSERT ON entries WHEN NEW.id = '" + unfinished.to_string() +
        "' BEGIN INSERT INTO child VALUES ('nobody'); END;"));
  }

  static Picture picture(Vault& v, const Batch& batch, const std::vector<Status>& statuses, bool stamps) {
    Picture p;
    for (const Status& s : statuses) p.statuses.push_back(s.ok() ? "ok" : s.error().message());
    for (const auto& [id, fields] : batch) {
      auto st = must(v.db().prepare("SELECT hlc_wall, hlc_logical, created_at FROM entries WHERE id = ?1"));
      must_ok(st.bind_text(1, id.to_string()));
      if (!must(st.step())) {
        p.stored.push_back("absent");
        continue;
      }
      std::string line = stamps ? std::to_string(must(st.column_i64(0))) + "." + std::to_string(must(st.column_i64(1))) +
                                      " " + std::to_string(must(st.column_i64(2)))
                                : "";
      const EntryContent content = *must(v.read_entry_content(id));
      for (const auto& [name, value] : content.fields)
        line += " " + name + "=" + text_of(value.value);
      p.stored.push_back(line);
    }
    auto st = must(v.db().prepare("SELECT seq, hlc_wall, hlc_logical, CAST(op_type AS TEXT), COALESCE(entry_id, '') FROM op_log ORDER BY seq"));
    while (must(st.step())) {
      std::string line = std::to_string(must(st.column_i64(0)));
      if (stamps) line += " " + std::to_string(must(st.column_i64(1))) + "." + std::to_string(must(st.column_i64(2)));
      line += " " + must(st.column_text(3)) + " " + must(st.column_text(4));
      p.ops.push_back(line);
    }
    p.cursor = v.sequence_cursor();
    return p;
  }
};

TEST_F(EntriesBatch, ARefusedEntryInsideABatchEndsAsIfEachWereCreatedAlone) {
  const codec::Uuid refused = codec::Uuid::new_v4();
  const codec::Uuid unfinished = codec::Uuid::new_v4();
  const codec::Uuid twice = codec::Uuid::new_v4();
  FieldList bad_name;
  bad_name.emplace_back(std::string("\xff"), field_bytes(std::string_view("x")));
  const auto e = [](std::string_view title) { return fields({{"title", title}, {"password", "pw"}}); };
  struct Case {
    const char* name;
    Batch batch;
    bool commits;  // false: the batch's commit fails and it is redone one by one
    std::size_t accepted;
  };
  const std::vector<Case> cases = {
      {"all accepted", {{codec::Uuid::new_v4(), e("a")}, {codec::Uuid::new_v4(), e("b")}}, true, 2},
      {"refused by the database in the middle",
       {{codec::Uuid::new_v4(), e("a")}, {refused, e("r")}, {codec::Uuid::new_v4(), e("c")}},
       true, 2},
      {"refused before any number, and an id given twice",
       {{codec::Uuid::new_v4(), e("a")}, {codec::Uuid::new_v4(), bad_name}, {twice, e("b")}, {twice, e("b2")},
        {codec::Uuid::new_v4(), e("c")}},
       true, 3},
      {"a fault only the commit reports",
       {{codec::Uuid::new_v4(), e("a")}, {unfinished, e("u")}, {refused, e("r")}, {codec::Uuid::new_v4(), e("c")}},
       false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Side batched, alone;
    arm(batched.vault, refused, unfinished);
    arm(alone.vault, refused, unfinished);
    // One entry first, so both continue a log that is not empty.
    const codec::Uuid first = codec::Uuid::new_v4();
    must_ok(batched.vault.create_entry_fields(first, e("first")));
    must_ok(alone.vault.create_entry_fields(first, e("first")));

    const std::vector<Status> got = batched.vault.create_entries_fields(c.batch);
    std::vector<Status> want;
    for (const auto& [id, f] : c.batch) want.push_back(alone.vault.create_entry_fields(id, f));
    EXPECT_FALSE(batched.vault.db().in_transaction());
    // A redone batch took more stamps; those are free to skip, its numbers are not.
    const Picture a = picture(batched.vault, c.batch, got, c.commits);
    const Picture b = picture(alone.vault, c.batch, want, c.commits);
    EXPECT_EQ(a.statuses, b.statuses);
    EXPECT_EQ(a.stored, b.stored);
    EXPECT_EQ(a.ops, b.ops);
    EXPECT_EQ(a.cursor, b.cursor);
    EXPECT_EQ(static_cast<std::size_t>(std::count(b.statuses.begin(), b.statuses.end(), "ok")), c.accepted)
        << ::testing::PrintToString(b.statuses);
  }
}

}  // namespace
}  // namespace vault_core::entries_test
