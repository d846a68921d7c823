/*
 * Runs the agent listing and the lookup by name against an in-memory database whose rows are
 * inserted with plain SQL. Names may be stored as plain bytes or sealed under the vault key and
 * bound to the agent's id; listing seals the plain ones in place. The tests therefore look at both
 * the returned identities and the stored blob, since a read can also write.
 */
#include "core/agent/identity.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/agent/labels.hpp"
#include "core/codec/text.hpp"
#include "core/crypto/cipher.hpp"
#include "core/store/store_fixture.hpp"

namespace vault_core::agent::identity {
namespace {

using store::Statement;
using store::VaultDb;
using store::test::must;
using store::test::must_ok;
using Bytes = std::vector<std::uint8_t>;

const Uuid kA = *Uuid::parse("aaaaaaaa-1111-4111-8111-111111111111");
const Uuid kB = *Uuid::parse("bbbbbbbb-2222-4222-8222-222222222222");
const Uuid kPolicy = *Uuid::parse("cccccccc-3333-4333-8333-333333333333");

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// An in-memory vault database and the key its names are sealed under.
class IdentityTest : public ::testing::Test {
 protected:
  // Takes id, status and type as free text so that tests can store values the module has to
  // convert. `created_by` is deliberately no UUID, and an absent name is stored as NULL.
  void insert(std::string_view id_text, const std::optional<Bytes>& name_enc, std::int64_t created_at,
              std::string_view status = "active", std::string_view type = "mcp") {
    Statement s = must(db_.prepare(
        "INSERT INTO agents (agent_id, name_enc, agent_type, policy_id, created_by, created_at, status) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
    must_ok(s.bind_text(1, id_text));
    if (name_enc) {
      must_ok(s.bind_blob(2, *name_enc));
    } else {
      must_ok(s.bind_null(2));
    }
    must_ok(s.bind_text(3, type));
    must_ok(s.bind_text(4, kPolicy.to_string()));
    must_ok(s.bind_text(5, "not-a-uuid"));
    must_ok(s.bind_i64(6, created_at));
    must_ok(s.bind_text(7, status));
    EXPECT_EQ(must(s.execute()), 1);
  }
  // The id goes in as associated data, so the result opens only for the same agent.
  Bytes seal(std::string_view name, const Uuid& id) {
    return must(crypto::cipher::encrypt(key_, codec::bytes_of(name), agent_name_associated_data(id)));
  }
  // Reads the column as it stands, without opening it; an empty result means SQL NULL. The row has
  // to exist.
  std::optional<Bytes> stored(std::string_view id_text) {
    Statement s = must(db_.prepare("SELECT name_enc FROM agents WHERE agent_id = ?1"));
    must_ok(s.bind_text(1, id_text));
    EXPECT_TRUE(must(s.step()));
    return must(s.column_opt_blob(0));
  }
  std::string opened(const Bytes& sealed, const Uuid& id) {
    platform::SecureBytes b = must(crypto::cipher::decrypt(key_, sealed, agent_name_associated_data(id)));
    return std::string(codec::text_of(b.bytes()));
  }

  // Must stay above `db_`: members are initialised in declaration order, and `db_` is opened with
  // this key.
  store::test::KeyBytes key_ = store::test::key_of(9);
  VaultDb db_ = must(VaultDb::open_in_memory(key_));
};

TEST_F(IdentityTest, AssociatedDataIsTheLabelAndTheUuidBytes) {
  const Bytes ad = agent_name_associated_data(kA);
  // 23 label bytes plus 16 UUID bytes.
  ASSERT_EQ(ad.size(), 39u);
  EXPECT_EQ(codec::text_of(std::span(ad).first(23)), kAgentNameLabel);
  EXPECT_TRUE(std::equal(kA.bytes.begin(), kA.bytes.end(), ad.begin() + 23));
}

TEST_F(IdentityTest, APlainNameIsSealedInPlaceOnce) {
  insert(kA.to_string(), bytes("build-bot"), 100);
  const std::vector<AgentIdentity> first = must(list_agents(db_, key_));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].name, "build-bot");
  const Bytes sealed = stored(kA.to_string()).value();
  EXPECT_EQ(sealed.size(), 9u + crypto::cipher::kOverheadBytes);
  EXPECT_EQ(opened(sealed, kA), "build-bot");

  // The second listing finds a sealed value and must return the same identities without changing
  // the stored bytes.
  EXPECT_EQ(must(list_agents(db_, key_)), first);
  EXPECT_EQ(stored(kA.to_string()), sealed) << "a sealed name is not sealed again";
}

// The first two blobs do not open, one being bound to another id and one sealed under another key;
// they list with an empty name and stay as stored. The third opens, but its two invalid bytes each
// become U+FFFD. A NULL name is listed as empty and remains NULL. Falling creation times fix the
// order as newest first.
TEST_F(IdentityTest, ValuesThatMayBeSealedElsewhereAreNeverOverwritten) {
  const Bytes for_other_row = seal("copied", kB);
  const Bytes other_key = must(crypto::cipher::encrypt(store::test::key_of(3), codec::bytes_of("k"),
                                                       agent_name_associated_data(kA)));
  const std::string idB = kB.to_string();
  const std::string idC = "cccccccc-0000-4000-8000-000000000000";
  const Uuid kC = *Uuid::parse(idC);
  insert(kA.to_string(), for_other_row, 300);
  insert(idB, other_key, 200);
  insert(idC, seal("\xff\xfe" "x", kC), 100);
  insert("dddddddd-0000-4000-8000-000000000000", std::nullopt, 50, "revoked");

  const std::vector<AgentIdentity> agents = must(list_agents(db_, key_));
  ASSERT_EQ(agents.size(), 4u);
  EXPECT_EQ(agents[0].name, "");
  EXPECT_EQ(agents[1].name, "");
  EXPECT_EQ(agents[2].name, "\xEF\xBF\xBD\xEF\xBF\xBD" "x");
  EXPECT_EQ(agents[3].name, "");
  EXPECT_EQ(agents[3].status, AgentStatus::Revoked);
  EXPECT_EQ(stored(kA.to_string()), for_other_row);
  EXPECT_EQ(stored(idB), other_key);
  EXPECT_FALSE(stored("dddddddd-0000-4000-8000-000000000000").has_value());
}

// 0xC3 starts a two-byte character that never ends. The replacement character takes its place both
// in the result and in the text that is sealed.
TEST_F(IdentityTest, PlainBytesThatAreNotUtf8AreReplacedAndSealed) {
  insert(kA.to_string(), bytes("bot\xC3"), 1);
  EXPECT_EQ(must(list_agents(db_, key_))[0].name, "bot\xEF\xBF\xBD");
  EXPECT_EQ(opened(stored(kA.to_string()).value(), kA), "bot\xEF\xBF\xBD");
}

// The update has to find the row by the text as stored, since the parsed id prints in lower case.
// The associated data uses the UUID bytes, so `kA` still opens the name.
TEST_F(IdentityTest, AnUpperCaseIdIsConvertedUnderItsStoredText) {
  const std::string upper = "AAAAAAAA-1111-4111-8111-111111111111";
  insert(upper, bytes("Loud"), 1);
  EXPECT_EQ(must(list_agents(db_, key_))[0].agent_id, kA);
  EXPECT_EQ(opened(stored(upper).value(), kA), "Loud");
}

// Unusable text does not fail the listing: an id that is no UUID becomes nil, and the type `HTTP`
// is read as Mcp. The row created at 8 comes before the one created at 7.
TEST_F(IdentityTest, ColumnsConvertAsListed) {
  insert("not a uuid", bytes("x"), 7, "Active", "socket");
  insert(kB.to_string(), bytes("y"), 8, "suspended", "HTTP");
  const std::vector<AgentIdentity> agents = must(list_agents(db_, key_));
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(agents[0].agent_id, kB);
  EXPECT_EQ(agents[0].agent_type, AgentType::Mcp);
  EXPECT_EQ(agents[0].status, AgentStatus::Suspended);
  EXPECT_EQ(agents[0].policy_id, kPolicy);
  EXPECT_TRUE(agents[0].created_by.is_nil());
  EXPECT_TRUE(agents[1].agent_id.is_nil());
  EXPECT_EQ(agents[1].agent_type, AgentType::Socket);
  EXPECT_EQ(agents[1].status, AgentStatus::Active);
}

TEST_F(IdentityTest, ARowOfTheWrongStorageClassFailsTheListing) {
  insert(kA.to_string(), bytes("plain"), 1);
  // 'soon' stands where `created_at` needs an integer. The error must leave the other row's plain
  // name unsealed, so a listing converts all or nothing here.
  must_ok(db_.execute_batch("INSERT INTO agents VALUES ('x', NULL, 'mcp', 'p', 'c', 'soon', 'active')"));
  Result<std::vector<AgentIdentity>> got = list_agents(db_, key_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), ErrorKind::Database);
  EXPECT_EQ(stored(kA.to_string()), bytes("plain")) << "nothing converted by a failed listing";
}

// Case folding covers letters beyond ASCII, so `ÄGENT` matches both rows and the one created at
// 200 wins although it is revoked. Spaces are not trimmed, and `agent` without the umlaut finds
// nothing.
TEST_F(IdentityTest, LookupByNameFoldsCaseAndPrefersTheNewest) {
  EXPECT_FALSE(must(get_agent_by_name(db_, key_, "anyone")).has_value());
  insert(kA.to_string(), seal("Ägent", kA), 100);
  insert(kB.to_string(), seal("ägent", kB), 200, "revoked");
  insert("eeeeeeee-0000-4000-8000-000000000000", bytes("Other"), 150);
  const struct {
    const char* query;
    std::optional<Uuid> found;
  } cases[] = {
      {"ÄGENT", kB}, {"ägent", kB}, {" ägent", std::nullopt}, {"ägent ", std::nullopt},
      {"OTHER", *Uuid::parse("eeeeeeee-0000-4000-8000-000000000000")}, {"agent", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const std::optional<AgentIdentity> got = must(get_agent_by_name(db_, key_, c.query));
    EXPECT_EQ(got ? std::optional<Uuid>(got->agent_id) : std::nullopt, c.found);
  }
}

}  // namespace
}  // namespace vault_core::agent::identity
