// Building the search index from a real vault.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/tools/search.hpp"
#include "core/vault/entries_fixture.hpp"

namespace vault_core::entries_test {
namespace {

class BuildSearchIndex : public VaultFixture {};

TEST_F(BuildSearchIndex, IndexesLiveEntriesWithoutSecretsOrInvalidText) {
  const codec::Uuid bank = new_entry({{"title", "Bank"}, {"username", "alice"}, {"password", "hunter2secret"},
                                      {"totp_secret", "otpauth://totp/Bank?secret=JBFHX9CSUMMI2IFV"},
                                      {"url", "https://bank.example"}, {"folder", "Money"}, {"notes", "vaultnote"}});
  const codec::Uuid gone = new_entry({{"title", "Deleted one"}});
  must_ok(vault_.delete_entry(gone));
  const codec::Uuid odd = codec::Uuid::new_v4();
  FieldList f = fields({{"url", "https://odd.example"}});
  f.emplace_back("title", FieldBytes{0xff, 0xfe});  // not UTF-8: left out
  must_ok(vault_.create_entry_fields(odd, f));

  const search::SearchIndex index = must(vault_.build_search_index());
  // Two of the three entries count: the deleted one is absent, while the one with the unusable
  // title is kept and loses only that field.
  EXPECT_EQ(index.entries().size(), 2u);
  const search::IndexedEntry* e = index.get(bank);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string_view(e->title), "Bank");
  EXPECT_EQ(std::string_view(e->username), "alice");
  EXPECT_EQ(std::string_view(e->category), "Money");
  EXPECT_EQ(index.get(gone), nullptr);
  const search::IndexedEntry* o = index.get(odd);
  ASSERT_NE(o, nullptr);
  EXPECT_TRUE(o->title.empty());
  // The title is empty, so the match can only come from the host in the entry's URL.
  EXPECT_EQ(index.search("odd").size(), 1u);
  // The TOTP secret and the deleted title are spelled in lower case here, unlike in the entries
  // above.
  for (const std::string_view secret : {"hunter2secret", "jbakq3syrdoz7pza", "otpauth", "vaultnote", "deleted"})
    EXPECT_FALSE(index.tokens().contains(search::Text(secret))) << secret;
}

TEST_F(BuildSearchIndex, AnIdleVaultBuildsNothing) {
  new_entry();
  // One millisecond past the limit on the fixture's clock, so no real waiting is needed.
  clock_.advance(kAutoLockTimeout + std::chrono::milliseconds(1));
  auto r = vault_.build_search_index();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::AutoLocked);
}

TEST_F(BuildSearchIndex, AnEntryThatDoesNotUnsealStopsTheBuild) {
  const codec::Uuid id = new_entry();
  // Four bytes are too few to be a sealed entry, so unsealing is certain to fail.
  exec("UPDATE entries SET encrypted_blob = x'00112233' WHERE id = '" + id.to_string() + "'");
  EXPECT_FALSE(vault_.build_search_index().ok());
}

// Several batches' worth, so the rows are read ahead of the fill and wait for room; an entry that
// does not unseal, wherever it is, fails the build without leaving the reader waiting.
TEST_F(BuildSearchIndex, AVaultOfManyBatchesIndexesEveryEntryOrFailsAtAnyBadOne) {
  // Large enough to need more than one batch; with fewer entries the hand-over between reader and
  // fill would not be exercised.
  constexpr int kEntries = 600;
  std::vector<codec::Uuid> ids;
  for (int i = 0; i < kEntries; ++i) ids.push_back(new_entry({{"title", "site" + std::to_string(i)}}));
  {
    const search::SearchIndex index = must(vault_.build_search_index());
    ASSERT_EQ(index.entries().size(), static_cast<std::size_t>(kEntries));
    // Samples seven entries from 0 to 582 instead of checking all 600.
    for (int i = 0; i < kEntries; i += 97) {
      const search::IndexedEntry* e = index.get(ids[static_cast<std::size_t>(i)]);
      ASSERT_NE(e, nullptr) << i;
      EXPECT_EQ(std::string_view(e->title), "site" + std::to_string(i));
    }
  }
  // The first and last entries, one well inside, and 63 and 64, which lie on either side of a
  // multiple of 64.
  for (const int bad : {0, 63, 64, 450, kEntries - 1}) {
    const std::string id = ids[static_cast<std::size_t>(bad)].to_string();
    exec("UPDATE entries SET encrypted_blob = x'00112233' WHERE id = '" + id + "'");
    auto r = vault_.build_search_index();
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidPassword) << bad;
    // The damaged row is removed so that the next pass can fail only at its own bad entry.
    exec("DELETE FROM entries WHERE id = '" + id + "'");
  }
}

}  // namespace
}  // namespace vault_core::entries_test
