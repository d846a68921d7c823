#include "core/sync/state_hash.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "core/codec/cbor.hpp"
#include "core/codec/text.hpp"
#include "core/crypto/blake3.hpp"
#include "core/store/db.hpp"
#include "core/store/utf8_column.hpp"
#include "core/sync/labels.hpp"

namespace vault_core::sync {

namespace {

using Leaf = std::array<std::uint8_t, 32>;

enum class Col { Text, Blob, Bool, Int, OptInt };

struct Table {
  std::string_view name;
  std::string_view sql;
  // The same columns as the query, its first the primary key.
  std::string_view column_list;
  std::span<const Col> columns;

  std::string_view key() const { return column_list.substr(0, column_list.find(',')); }
};

constexpr Col kEntryCols[] = {Col::Text, Col::Blob, Col::Bool, Col::OptInt,
                              Col::Int,  Col::Int,  Col::Int,  Col::Text};
constexpr Col kDeviceCols[] = {Col::Text, Col::Blob, Col::Blob, Col::Bool};
constexpr Col kAgentCols[] = {Col::Text, Col::Text, Col::Text, Col::Text, Col::Text};
constexpr Col kPolicyCols[] = {Col::Text, Col::Text, Col::Blob};

constexpr Table kTables[] = {
    {"entries",
     "SELECT id, encrypted_blob, deleted, deleted_at, created_at,\nhlc_wall, hlc_logical, hlc_device\n"
     "FROM entries ORDER BY id",
     "id, encrypted_blob, deleted, deleted_at, created_at, hlc_wall, hlc_logical, hlc_device", kEntryCols},
    {"devices", "SELECT device_id, exchange_key, signing_key, revoked\nFROM devices ORDER BY device_id",
     "device_id, exchange_key, signing_key, revoked", kDeviceCols},
    {"agents", "SELECT agent_id, agent_type, policy_id, created_by, status\nFROM agents ORDER BY agent_id",
     "agent_id, agent_type, policy_id, created_by, status", kAgentCols},
    {"policies", "SELECT policy_id, name, config_enc\nFROM policies ORDER BY policy_id", "policy_id, name, config_enc",
     kPolicyCols},
};
constexpr std::size_t kTableCount = std::size(kTables);

Status write_column(codec::CborWriter& w, const store::Statement& s, int col, Col kind) {
  switch (kind) {
    case Col::Text: {
      QB_ASSIGN_OR_RETURN(const std::string text, store::column_utf8(s, col));
      w.write_text(text);
      return {};
    }
    case Col::Blob: {
      QB_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> blob, s.column_blob(col));
      w.write_bytes(blob);
      return {};
    }
    case Col::Bool: {
      QB_ASSIGN_OR_RETURN(const bool b, s.column_bool(col));
      w.write_bool(b);
      return {};
    }
    case Col::Int: {
      QB_ASSIGN_OR_RETURN(const std::int64_t v, s.column_i64(col));
      w.write_int(v);
      return {};
    }
    case Col::OptInt: {
      QB_ASSIGN_OR_RETURN(const std::optional<std::int64_t> v, s.column_opt_i64(col));
      if (v)
        w.write_int(*v);
      else
        w.write_null();
      return {};
    }
  }
  return {};
}

// The leaf of the row the statement stands on.
Result<Leaf> row_leaf(const store::Statement& s, const Table& t) {
  codec::CborWriter w;
  w.begin_array(3);
  w.write_text(kStateHashTag);
  w.write_text(t.name);
  w.begin_array(t.columns.size());
  for (std::size_t i = 0; i < t.columns.size(); ++i) QB_TRY(write_column(w, s, static_cast<int>(i), t.columns[i]));
  return crypto::blake3::hash_public(w.bytes());
}

Leaf parent(const Leaf& left, const Leaf& right) {
  std::array<std::uint8_t, 64> both;
  std::memcpy(both.data(), left.data(), 32);
  std::memcpy(both.data() + 32, right.data(), 32);
  return crypto::blake3::hash_public(both);
}

// up[i] for every i from `from` on: the pairs below in one call, an odd last node carried up.
void nodes_from(const std::vector<Leaf>& low, std::vector<Leaf>& up, std::size_t from) {
  static_assert(sizeof(Leaf) == 32);
  const std::size_t n = low.size();
  const std::size_t pairs = n / 2;
  if (from < pairs) {
    const std::size_t count = pairs - from;
    crypto::blake3::hash_public_64_many(
        std::span(reinterpret_cast<const std::uint8_t*>(low.data() + 2 * from), count * 64),
        std::span(reinterpret_cast<std::uint8_t*>(up.data() + from), count * 32));
  }
  if (n % 2 == 1 && from <= pairs) up[pairs] = low[n - 1];
}

Leaf empty_state_hash() { return crypto::blake3::hash(codec::bytes_of(kEmptyStateLabel)); }

// A row's place among the leaves: its table, then its primary key byte by byte (the order of
// SQLite's default text comparison).
struct Key {
  std::uint8_t table = 0;
  std::string pk;
  friend bool operator<(const Key& a, const Key& b) {
    return a.table != b.table ? a.table < b.table : a.pk < b.pk;
  }
};

std::string row_sql(const Table& t) {
  return "SELECT " + std::string(t.column_list) + " FROM " + std::string(t.name) + " WHERE " + std::string(t.key()) +
         " = ?1";
}

// Connection-local triggers note every row of the four tables written since the tree was last
// brought up to date (a row written twice is noted twice: a trigger cannot ignore a conflict
// when the statement that fired it names its own conflict rule). They live in the temp schema,
// so a rolled-back write takes its note back, and nothing is stored in the vault file.
std::string install_sql() {
  std::string sql =
      "CREATE TEMP TABLE IF NOT EXISTS qb_state_dirty (tbl INTEGER NOT NULL, pk);\n"
      "CREATE TEMP TABLE IF NOT EXISTS qb_state_token (id INTEGER PRIMARY KEY CHECK (id = 1), token INTEGER NOT NULL);\n";
  for (std::size_t ti = 0; ti < kTableCount; ++ti) {
    const Table& t = kTables[ti];
    const std::string name(t.name), key(t.key()), note = "INSERT INTO qb_state_dirty VALUES (" + std::to_string(ti) + ", ";
    const auto trigger = [&](std::string_view suffix, std::string_view event, std::string_view body) {
      sql += "CREATE TEMP TRIGGER IF NOT EXISTS qb_state_" + name + "_" + std::string(suffix) + " AFTER " +
             std::string(event) + " ON main." + name + " BEGIN " + std::string(body) + " END;\n";
    };
    trigger("i", "INSERT", note + "NEW." + key + ");");
    trigger("u", "UPDATE OF " + std::string(t.column_list), note + "OLD." + key + "); " + note + "NEW." + key + ");");
    trigger("d", "DELETE", note + "OLD." + key + ");");
  }
  return sql;
}
constexpr int kTriggerCount = 3 * static_cast<int>(kTableCount);
constexpr std::string_view kTriggerCountSql =
    "SELECT count(*) FROM sqlite_temp_master WHERE type = 'trigger' AND name LIKE 'qb\\_state\\_%' ESCAPE '\\'";
constexpr std::string_view kTokenSql = "SELECT token FROM qb_state_token WHERE id = 1";
constexpr std::string_view kSetTokenSql = "INSERT OR REPLACE INTO qb_state_token (id, token) VALUES (1, ?1)";
constexpr std::string_view kDirtySql = "SELECT DISTINCT tbl, pk, typeof(pk) = 'text' FROM qb_state_dirty";
constexpr std::string_view kClearDirtySql = "DELETE FROM qb_state_dirty";
constexpr std::string_view kDataVersionSql = "PRAGMA main.data_version";
constexpr std::string_view kStateKey = "sync.state_hash";

// The tree of the last hash this connection computed, brought up to date from the noted rows.
// It is trusted only while the token it last wrote is still in the temp table (a rollback
// over that write takes the token back with the notes it cleared) and no other connection has
// committed since (data_version).
class StateTree final : public store::ConnectionState {
 public:
  Result<Leaf> hash(store::VaultDb& db);

 private:
  Status rebuild(store::VaultDb& db, std::int64_t data_version);
  Result<bool> current(store::VaultDb& db, std::int64_t& data_version);
  Status apply_noted(store::VaultDb& db);
  Status stamp(store::VaultDb& db);
  // Recomputes the inner nodes above the changed leaves: those listed, and all from `tail` on.
  void reduce(std::vector<std::size_t> changed, std::size_t tail);
  Leaf root() const { return levels_.front().empty() ? empty_state_hash() : levels_.back().front(); }

  bool valid_ = false;
  std::int64_t token_ = 0;
  std::int64_t data_version_ = 0;
  std::vector<Key> keys_;
  // levels_[0] are the leaves, in key order; the last level holds the root.
  std::vector<std::vector<Leaf>> levels_{1};
};

Result<std::int64_t> single_integer(store::VaultDb& db, std::string_view sql) {
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare(sql));
  QB_ASSIGN_OR_RETURN(const bool row, s.step());
  if (!row) return std::int64_t{-1};
  return s.column_i64(0);
}

Result<Leaf> StateTree::hash(store::VaultDb& db) {
  std::int64_t data_version = 0;
  QB_ASSIGN_OR_RETURN(const bool up_to_date, current(db, data_version));
  if (!up_to_date) {
    QB_TRY(rebuild(db, data_version));
  } else {
    QB_TRY(apply_noted(db));
  }
  return root();
}

Result<bool> StateTree::current(store::VaultDb& db, std::int64_t& data_version) {
  QB_ASSIGN_OR_RETURN(data_version, single_integer(db, kDataVersionSql));
  if (!valid_ || data_version != data_version_) return false;
  QB_ASSIGN_OR_RETURN(const std::int64_t triggers, single_integer(db, kTriggerCountSql));
  if (triggers != kTriggerCount) return false;
  QB_ASSIGN_OR_RETURN(const std::int64_t token, single_integer(db, kTokenSql));
  return token == token_;
}

Status StateTree::rebuild(store::VaultDb& db, std::int64_t data_version) {
  valid_ = false;
  QB_TRY(db.execute_batch(install_sql()));
  QB_TRY(db.execute_batch(kClearDirtySql));
  std::vector<Key> keys;
  std::vector<Leaf> leaves;
  for (std::size_t ti = 0; ti < kTableCount; ++ti) {
    const Table& t = kTables[ti];
    QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare(t.sql));
    for (;;) {
      QB_ASSIGN_OR_RETURN(const bool row, s.step());
      if (!row) break;
      QB_ASSIGN_OR_RETURN(Leaf leaf, row_leaf(s, t));
      QB_ASSIGN_OR_RETURN(std::string pk, store::column_utf8(s, 0));
      keys.push_back(Key{static_cast<std::uint8_t>(ti), std::move(pk)});
      leaves.push_back(leaf);
    }
  }
  keys_ = std::move(keys);
  levels_.assign(1, std::move(leaves));
  reduce({}, 0);
  data_version_ = data_version;
  return stamp(db);
}

Status StateTree::stamp(store::VaultDb& db) {
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare(kSetTokenSql));
  QB_TRY(s.bind_i64(1, token_ + 1));
  QB_TRY(s.execute());
  ++token_;
  valid_ = true;
  return {};
}

Status StateTree::apply_noted(store::VaultDb& db) {
  // Any failure below leaves the tree half changed: it is rebuilt next time.
  valid_ = false;
  std::vector<std::size_t> changed;
  std::size_t tail = std::numeric_limits<std::size_t>::max();
  bool any = false;
  {
    QB_ASSIGN_OR_RETURN(store::Statement noted, db.prepare(kDirtySql));
    std::array<std::optional<store::Statement>, kTableCount> rows;
    std::vector<Leaf>& leaves = levels_.front();
    for (;;) {
      QB_ASSIGN_OR_RETURN(const bool more, noted.step());
      if (!more) break;
      any = true;
      QB_ASSIGN_OR_RETURN(const std::int64_t ti, noted.column_i64(0));
      QB_ASSIGN_OR_RETURN(const bool text_key, noted.column_bool(2));
      // A key that is no text (NULL among them) was never a leaf: the full read reports it.
      if (ti < 0 || ti >= static_cast<std::int64_t>(kTableCount) || !text_key)
        return VaultError::database(0, "state hash: a row key of another type");
      QB_ASSIGN_OR_RETURN(std::string pk, noted.column_text(1));
      const Table& t = kTables[ti];
      auto& row = rows[static_cast<std::size_t>(ti)];
      if (!row) {
        QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare(row_sql(t)));
        row.emplace(std::move(s));
      }
      row->reset();
      QB_TRY(row->bind_text(1, pk));
      QB_ASSIGN_OR_RETURN(const bool present, row->step());
      Key key{static_cast<std::uint8_t>(ti), std::move(pk)};
      const auto it = std::lower_bound(keys_.begin(), keys_.end(), key);
      const auto pos = static_cast<std::size_t>(it - keys_.begin());
      const bool held = it != keys_.end() && it->table == key.table && it->pk == key.pk;
      if (present) {
        QB_ASSIGN_OR_RETURN(const Leaf leaf, row_leaf(*row, t));
        if (held) {
          if (leaves[pos] != leaf) {
            leaves[pos] = leaf;
            changed.push_back(pos);
          }
        } else {
          keys_.insert(it, std::move(key));
          leaves.insert(leaves.begin() + static_cast<std::ptrdiff_t>(pos), leaf);
          tail = std::min(tail, pos);
        }
      } else if (held) {
        keys_.erase(it);
        leaves.erase(leaves.begin() + static_cast<std::ptrdiff_t>(pos));
        tail = std::min(tail, pos);
      }
    }
  }
  // A later insert or removal moves only what lies at or past it, which tail already covers.
  reduce(std::move(changed), tail);
  if (!any) {
    valid_ = true;
    return {};
  }
  QB_TRY(db.execute_batch(kClearDirtySql));
  return stamp(db);
}

void StateTree::reduce(std::vector<std::size_t> changed, std::size_t tail) {
  std::sort(changed.begin(), changed.end());
  std::size_t k = 0;
  for (; levels_[k].size() > 1; ++k) {
    const std::size_t n = levels_[k].size();
    const std::size_t m = (n + 1) / 2;
    if (levels_.size() == k + 1) levels_.emplace_back();
    std::vector<Leaf>& up = levels_[k + 1];
    const std::vector<Leaf>& low = levels_[k];
    if (up.size() != m) tail = std::min(tail, std::min(up.size(), m) * 2);
    up.resize(m);
    const auto node = [&](std::size_t i) { up[i] = 2 * i + 1 < n ? parent(low[2 * i], low[2 * i + 1]) : low[2 * i]; };
    std::vector<std::size_t> next;
    for (const std::size_t c : changed) {
      if (c >= tail) break;
      const std::size_t i = c / 2;
      if (next.empty() || next.back() != i) {
        node(i);
        next.push_back(i);
      }
    }
    const std::size_t from = tail == std::numeric_limits<std::size_t>::max() ? m : tail / 2;
    nodes_from(low, up, from);
    changed = std::move(next);
    tail = from == m ? std::numeric_limits<std::size_t>::max() : from;
  }
  levels_.resize(k + 1);
}

Status append_leaves(store::VaultDb& db, const Table& t, std::vector<Leaf>& leaves) {
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare(t.sql));
  for (;;) {
    QB_ASSIGN_OR_RETURN(const bool row, s.step());
    if (!row) return {};
    QB_ASSIGN_OR_RETURN(const Leaf leaf, row_leaf(s, t));
    leaves.push_back(leaf);
  }
}

// Every row read afresh: the hash itself, and the error text any bad row gives.
Result<Leaf> compute_from_rows(store::VaultDb& db) {
  std::vector<Leaf> leaves;
  for (const Table& t : kTables) QB_TRY(append_leaves(db, t, leaves));
  if (leaves.empty()) return empty_state_hash();
  return reduce_state_leaves(std::move(leaves));
}

}  // namespace

Leaf reduce_state_leaves(std::vector<Leaf> level) {
  while (level.size() > 1) {
    std::vector<Leaf> next((level.size() + 1) / 2);
    nodes_from(level, next, 0);
    level = std::move(next);
  }
  return level.front();
}

Result<Leaf> compute_state_hash(store::VaultDb& db) {
  auto* tree = dynamic_cast<StateTree*>(db.connection_state(kStateKey));
  if (tree == nullptr) {
    auto fresh = std::make_unique<StateTree>();
    tree = fresh.get();
    db.set_connection_state(kStateKey, std::move(fresh));
    if (db.connection_state(kStateKey) != tree) return compute_from_rows(db);
  }
  auto hashed = tree->hash(db);
  if (hashed.ok()) return hashed;
  return compute_from_rows(db);
}

Result<Leaf> compute_state_hash_from_rows(store::VaultDb& db) { return compute_from_rows(db); }

}  // namespace vault_core::sync
