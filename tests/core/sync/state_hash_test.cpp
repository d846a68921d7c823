#include "core/sync/state_hash.hpp"

#include <gtest/gtest.h>

#include "core/crypto/blake3.hpp"
#include "core/store/db.hpp"
#include "core/sync/labels.hpp"
#include "support/cbor_build.hpp"
#include "support/must.hpp"

namespace vault_core::sync {
namespace {

using testing::Bytes;
using testing::cat;
using testing::hx;
using vault_core::test::must;
using vault_core::test::must_ok;
using Leaf = std::array<std::uint8_t, 32>;

Leaf h(const Bytes& b) { return crypto::blake3::hash(b); }
Leaf h2(const Leaf& a, const Leaf& b) {
  Bytes both(a.begin(), a.end());
  both.insert(both.end(), b.begin(), b.end());
  return h(both);
}

std::string device_id(int i) { return "0000000" + std::to_string(i) + "-0000-4000-8000-000000000000"; }

// One devices record written out by hand: 136 bytes for an active device.
Bytes device_record(const std::string& id, std::uint8_t exchange, std::uint8_t signing) {
  return cat({hx("83 72"), Bytes(kStateHashTag.begin(), kStateHashTag.end()), hx("67"), Bytes{'d', 'e', 'v', 'i', 'c', 'e', 's'},
              hx("84 7824"), Bytes(id.begin(), id.end()), hx("5820"), Bytes(32, exchange), hx("5820"),
              Bytes(32, signing), hx("f4")});
}

class StateHashTest : public ::testing::Test {
 protected:
  void exec(const std::string& sql) { must_ok(db_.execute_batch(sql)); }
  void add_device(int i) {
    exec("INSERT INTO devices (device_id, exchange_key, signing_key, last_seen, revoked) VALUES ('" + device_id(i) +
         "', zeroblob(32), x'" + std::string(64, 'a') + "', 1, 0)");
  }
  Leaf device_leaf(int i) { return h(device_record(device_id(i), 0x00, 0xAA)); }
  Leaf hash() { return must(compute_state_hash(db_)); }

  store::VaultDb db_ = must(store::VaultDb::open_in_memory(std::array<std::uint8_t, 32>{}));
};

TEST_F(StateHashTest, AnEmptyStateHashesItsLabelAndOneRowIsItsOwnLeaf) {
  EXPECT_EQ(hash(), h(Bytes(kEmptyStateLabel.begin(), kEmptyStateLabel.end())));
  add_device(1);
  ASSERT_EQ(device_record(device_id(1), 0x00, 0xAA).size(), 136u);
  EXPECT_EQ(hash(), device_leaf(1));
}

TEST_F(StateHashTest, AnOddLastNodeIsCarriedUpUnchanged) {
  for (int i : {3, 1, 2}) add_device(i);  // rows come back in id order whatever the insert order
  const Leaf a = device_leaf(1), b = device_leaf(2), c = device_leaf(3);
  EXPECT_EQ(hash(), h2(h2(a, b), c));
  EXPECT_NE(hash(), h2(h2(a, b), h2(c, c)));
  for (int i : {5, 4}) add_device(i);
  const Leaf d = device_leaf(4), e = device_leaf(5);
  EXPECT_EQ(hash(), h2(h2(h2(a, b), h2(c, d)), e));
}

TEST_F(StateHashTest, OnlyTheSharedColumnsCount) {
  add_device(1);
  exec("INSERT INTO entries (id, encrypted_blob, hlc_wall, hlc_logical, hlc_device, deleted, deleted_at, created_at) "
       "VALUES ('e1', x'01', 5, 0, 'd', 1, NULL, 3)");
  exec("INSERT INTO agents (agent_id, name_enc, agent_type, policy_id, created_by, created_at, status) VALUES "
       "('a1', x'00', 'cli', 'p1', 'me', 1, 'active')");
  exec("INSERT INTO policies VALUES ('p1', 'n', x'02', 1, 2)");
  const Leaf base = hash();
  struct Case {
    const char* sql;
    bool changes;
  };
  const Case cases[] = {
      {"UPDATE devices SET last_seen = 99, name_enc = x'07'", false},
      {"UPDATE agents SET name_enc = x'08', created_at = 42", false},
      {"UPDATE policies SET created_at = 7, updated_at = 8", false},
      {"UPDATE entries SET favorite = 1, last_accessed = 5, password_changed_at = 6", false},
      {"UPDATE entries SET deleted = 2", false},  // any non-zero value is true
      {"UPDATE entries SET deleted_at = 0", true},
      {"UPDATE entries SET hlc_logical = 1", true},
      {"UPDATE devices SET revoked = 1", true},
      {"UPDATE agents SET status = 'revoked'", true},
      {"UPDATE policies SET config_enc = x'03'", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    exec("SAVEPOINT s");
    exec(c.sql);
    EXPECT_EQ(hash() != base, c.changes);
    exec("ROLLBACK TO s; RELEASE s");
  }
  EXPECT_EQ(hash(), base);
}

TEST_F(StateHashTest, ValuesOfAnotherTypeFailWithADatabaseError) {
  for (const char* sql : {"INSERT INTO devices (device_id, exchange_key, signing_key, revoked) VALUES ('d', x'', x'', NULL)",
                          "INSERT INTO policies VALUES (CAST(x'ff' AS TEXT), 'n', x'', 1, 2)",
                          "INSERT INTO policies VALUES ('p', 'n', 'text, not a blob', 1, 2)"}) {
    SCOPED_TRACE(sql);
    exec("SAVEPOINT s");
    exec(sql);
    auto r = compute_state_hash(db_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Database);
    exec("ROLLBACK TO s; RELEASE s");
  }
}

}  // namespace
}  // namespace vault_core::sync
