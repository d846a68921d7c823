/*
 * Lets a test write through the vault's own methods and then inspect what was stored with SQL on
 * the same connection. new_entry creates the data, row, ops_of, op_count and audit_rows read it
 * back, and open_box decrypts sealed bytes for comparison. Each test gets its own directory, clock
 * and vault, and stamps start from the fixed time kT0.
 */
#pragma once
// A real vault on disk (cheap Argon2 costs, a manual clock) and readers of its rows, for the
// entry and trash tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/agent/audit_log.hpp"
#include "core/crypto/cipher.hpp"
#include "core/vault/op_log.hpp"
#include "core/vault/vault.hpp"
#include "core/store/store_fixture.hpp"
#include "core/codec/text.hpp"
#include "support/temp_dir.hpp"

namespace vault_core::entries_test {

using store::test::must;
using store::test::must_ok;
using store::test::query_i64;

inline constexpr crypto::KdfParams kSmall{8, 1, 1};
inline constexpr std::uint64_t kT0 = 1'700'000'000'000ULL;

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return codec::bytes_of(s);
}

inline FieldList fields(std::initializer_list<std::pair<std::string_view, std::string_view>> list) {
  FieldList out;
  // Fields keep the order given, and a repeated name is not merged here.
  for (const auto& [name, value] : list) out.emplace_back(std::string(name), field_bytes(value));
  return out;
}

inline std::string text_of(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

// deleted_at, favorite and last_accessed stay optional so that a test can tell NULL from 0; for
// `deleted`, row() reads NULL as 0.
struct EntryRow {
  std::vector<std::uint8_t> blob;
  crdt::HLC stamp;
  std::int64_t created_at = 0;
  std::int64_t deleted = 0;
  std::optional<std::int64_t> deleted_at;
  std::optional<std::int64_t> favorite;
  std::optional<std::int64_t> last_accessed;
};

class VaultFixture : public ::testing::Test {
 protected:
  // Connection-local failures for the vault's own writes.
  void exec(std::string_view sql) { must_ok(vault_.db().execute_batch(sql)); }

  // The query does not filter on `deleted`, so a tombstone is returned like a live entry, and an
  // empty result means the row does not exist.
  std::optional<EntryRow> row(const codec::Uuid& id) {
    auto s = must(vault_.db().prepare(
        "SELECT encrypted_blob, hlc_wall, hlc_logical, hlc_device, created_at, deleted, deleted_at, favorite, "
        "last_accessed FROM entries WHERE id = ?1"));
    must_ok(s.bind_text(1, id.to_string()));
    if (!must(s.step())) return std::nullopt;
    EntryRow r;
    r.blob = must(s.column_blob(0));
    r.stamp.wall_time = must(s.column_u64(1));
    r.stamp.logical = must(s.column_u32(2));
    // The stamp is put together from three columns; the device column must hold a valid UUID, as
    // the parse result is dereferenced unchecked.
    r.stamp.device_id = *codec::Uuid::parse(must(s.column_text(3)));
    r.created_at = must(s.column_i64(4));
    r.deleted = must(s.column_opt_i64(5)).value_or(0);
    r.deleted_at = must(s.column_opt_i64(6));
    r.favorite = must(s.column_opt_i64(7));
    r.last_accessed = must(s.column_opt_i64(8));
    return r;
  }

  // This entry's operations, in sequence order.
  std::vector<crdt::Operation> ops_of(const codec::Uuid& id) {
    auto s = must(vault_.db().prepare("SELECT " + std::string(kOpLogColumns) +
                                      " FROM op_log WHERE entry_id = ?1 ORDER BY seq"));
    must_ok(s.bind_text(1, id.to_string()));
    std::vector<crdt::Operation> out;
    while (must(s.step())) out.push_back(must(row_to_op(s)));
    return out;
  }

  // Counts the whole log, including what creating the vault wrote, so tests compare it with a
  // count taken beforehand.
  std::int64_t op_count() { return query_i64(vault_.db(), "SELECT COUNT(*) FROM op_log"); }

  std::vector<agent::audit_log::AuditEntry> audit_rows() {
    auto s = must(vault_.db().prepare("SELECT * FROM agent_audit_log ORDER BY rowid"));
    return must(agent::audit_log::rows_to_entries(s));
  }

  std::vector<std::uint8_t> open_box(std::span<const std::uint8_t> sealed) {
    const auto plain = must(crypto::cipher::decrypt(vault_.vault_key(), sealed, {}));
    return {plain.bytes().begin(), plain.bytes().end()};
  }

  // Goes through the normal create path, so it also logs a Create operation; take any baseline
  // count after calling it.
  codec::Uuid new_entry(std::initializer_list<std::pair<std::string_view, std::string_view>> list = {
                            {"title", "t"}, {"password", "p"}}) {
    const codec::Uuid id = codec::Uuid::new_v4();
    must_ok(vault_.create_entry_fields(id, fields(list)));
    return id;
  }

  // The vault's initializer uses the directory and the clock, so it must stay declared after them.
  // It is also destroyed before them.
  testing::TempDir dir_{"qb-entries"};
  ManualClock clock_{kT0};
  Vault vault_ = must(Vault::create(dir_ / "v", bytes_of("correct horse"), kSmall, clock_)).vault;
};

}  // namespace vault_core::entries_test
