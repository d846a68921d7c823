// Two Vaults of one device on one directory (a second window, an agent process), with a third
// connection holding the write lock so that both writers have started before either can write.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/vault/entries_fixture.hpp"

namespace vault_core::entries_test {
namespace {

using namespace std::chrono_literals;

// Holds the database's write lock until released, like any other writer would.
class Blocker {
 public:
  Blocker(const std::filesystem::path& db_path, const platform::Key32& key)
      : db_(must(store::VaultDb::open(db_path, key.bytes()))) {
    must_ok(db_.execute_batch("BEGIN IMMEDIATE"));
  }
  void release() { must_ok(db_.execute_batch("ROLLBACK")); }

 private:
  store::VaultDb db_;
};

class TwoVaults : public VaultFixture {
 protected:
  Vault open_second() { return must(Vault::open_with_vault_key(dir_ / "v", vault_.vault_key(), clock_)); }

  // Starts `first`, then `second`, each on its own thread while the lock is held, then releases
  // it. The pauses only let each thread reach its wait for the lock.
  std::pair<Status, Status> race(std::function<Status()> first, std::function<Status()> second) {
    Blocker blocker(dir_ / "v" / "vault.db", vault_.vault_key());
    auto a = std::async(std::launch::async, std::move(first));
    std::this_thread::sleep_for(150ms);
    auto b = std::async(std::launch::async, std::move(second));
    std::this_thread::sleep_for(150ms);
    blocker.release();
    return {a.get(), b.get()};
  }

  std::optional<std::string> field(Vault& v, const codec::Uuid& id, std::string_view name) {
    const auto content = must(v.read_entry_content(id));
    if (!content) return std::nullopt;
    const auto text = content->get_field_str(name);
    return text ? std::optional<std::string>(*text) : std::nullopt;
  }

  // (seq, stamp) of every operation of this device, in sequence order.
  std::vector<std::pair<std::uint64_t, crdt::HLC>> own_ops() {
    auto s = must(vault_.db().prepare("SELECT " + std::string(kOpLogColumns) +
                                      " FROM op_log WHERE device_id = ?1 ORDER BY seq"));
    must_ok(s.bind_text(1, vault_.device_id().to_string()));
    std::vector<std::pair<std::uint64_t, crdt::HLC>> out;
    while (must(s.step())) {
      const crdt::Operation op = must(row_to_op(s));
      out.emplace_back(op.seq, op.hlc);
    }
    return out;
  }
};

TEST_F(TwoVaults, UpdatesOfOneEntryFromBothKeepBothFields) {
  const codec::Uuid id = new_entry({{"title", "t"}, {"username", "u0"}, {"password", "p0"}});
  Vault second = open_second();
  auto [a, b] = race([&] { return vault_.update_entry_fields(id, fields({{"username", "u1"}})); },
                     [&] { return second.update_entry_fields(id, fields({{"password", "p1"}})); });
  must_ok(a);
  must_ok(b);
  EXPECT_EQ(field(vault_, id, "username"), "u1");
  EXPECT_EQ(field(vault_, id, "password"), "p1");
  EXPECT_EQ(ops_of(id).size(), 3u);  // Create and both Updates
}

TEST_F(TwoVaults, NumbersAndStampsContinueAcrossBothVaults) {
  // The clock stands still: every stamp of this millisecond must still differ.
  Vault second = open_second();
  must_ok(vault_.create_entry_fields(codec::Uuid::new_v4(), fields({{"title", "a"}})));
  must_ok(second.create_entry_fields(codec::Uuid::new_v4(), fields({{"title", "b"}})));
  const codec::Uuid id = new_entry();
  must_ok(second.update_entry_fields(id, fields({{"title", "c"}, {"notes", "n"}})));
  must_ok(vault_.delete_entry(id));

  const auto ops = own_ops();
  ASSERT_EQ(ops.size(), 7u);  // DeviceAuth, three Creates, two Updates, Delete
  for (std::size_t i = 1; i < ops.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ops[i].first, ops[i - 1].first + 1);
    EXPECT_GT(ops[i].second, ops[i - 1].second);
  }
  // The tombstone carries the stamp of its Delete, the newest write of the row.
  EXPECT_EQ(row(id)->stamp, ops[6].second);
}

TEST_F(TwoVaults, RecoveringOneTombstoneFromBothBringsItBackOnce) {
  const codec::Uuid id = new_entry();
  must_ok(vault_.delete_entry(id));
  Vault second = open_second();
  const std::int64_t before = op_count();
  auto [a, b] = race([&] { return vault_.recover_entry(id); }, [&] { return second.recover_entry(id); });
  const bool first_won = a.ok();
  const Status& loser = first_won ? b : a;
  EXPECT_TRUE(a.ok() != b.ok());
  ASSERT_FALSE(loser.ok());
  EXPECT_EQ(loser.error(), VaultError::invalid_header("entry is not deleted"));
  EXPECT_EQ(op_count(), before + 1);
}

TEST_F(TwoVaults, DecidingOneHeldDeleteFromBothDecidesItOnce) {
  const codec::Uuid id = new_entry();
  const codec::Uuid review = codec::Uuid::new_v4();
  exec("INSERT INTO pending_delete_reviews (review_id, entry_id, source_device_id, source_seq, source_tracking_id, "
       "requested_at, status) VALUES ('" + review.to_string() + "', '" + id.to_string() + "', '" +
       codec::Uuid::new_v4().to_string() + "', 7, '" + codec::Uuid::new_v4().to_string() + "', 1, 'pending')");
  Vault second = open_second();
  const std::int64_t before = op_count();
  auto [a, b] = race([&] { return vault_.resolve_pending_delete_review(review, true); },
                     [&] { return second.resolve_pending_delete_review(review, false); });
  EXPECT_TRUE(a.ok() != b.ok());
  const Status& loser = a.ok() ? b : a;
  ASSERT_FALSE(loser.ok());
  EXPECT_EQ(loser.error(), VaultError::invalid_header("review " + review.to_string() + " is already resolved"));
  // The approval writes its decision and its Delete, the rejection its decision alone.
  EXPECT_EQ(op_count(), before + (a.ok() ? 2 : 1));
  EXPECT_EQ(query_i64(vault_.db(), "SELECT COUNT(*) FROM pending_delete_reviews WHERE status = '" +
                                       std::string(a.ok() ? "approved" : "rejected") + "'"),
            1);
}

TEST_F(TwoVaults, AuthorizingOneDeviceWithOtherKeysFromBothIsRefusedWithoutANumber) {
  const codec::Uuid device = codec::Uuid::new_v4();
  std::array<std::uint8_t, 32> x1{}, x2{}, s1{};
  x1.fill(1);
  x2.fill(2);
  s1.fill(3);
  Vault second = open_second();
  auto [a, b] = race([&] { return vault_.authorize_device(device, x1, s1); },
                     [&] { return second.authorize_device(device, x2, s1); });
  const Status& loser = a.ok() ? b : a;
  EXPECT_TRUE(a.ok() != b.ok());
  ASSERT_FALSE(loser.ok());
  EXPECT_EQ(loser.error(), VaultError::invalid_header("device " + device.to_string() +
                                                      " already exists with different keys; key overwrite is forbidden"));
  // The refusal took no number: the winner's operation is the last one.
  EXPECT_EQ(query_i64(vault_.db(), "SELECT MAX(seq) FROM op_log"), 2);
  must_ok(vault_.create_entry_fields(codec::Uuid::new_v4(), fields({{"title", "x"}})));
  EXPECT_EQ(query_i64(vault_.db(), "SELECT MAX(seq) FROM op_log"), 3);
}

}  // namespace
}  // namespace vault_core::entries_test
