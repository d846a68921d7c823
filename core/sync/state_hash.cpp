#include "core/sync/state_hash.hpp"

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
  std::span<const Col> columns;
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
     kEntryCols},
    {"devices", "SELECT device_id, exchange_key, signing_key, revoked\nFROM devices ORDER BY device_id", kDeviceCols},
    {"agents", "SELECT agent_id, agent_type, policy_id, created_by, status\nFROM agents ORDER BY agent_id",
     kAgentCols},
    {"policies", "SELECT policy_id, name, config_enc\nFROM policies ORDER BY policy_id", kPolicyCols},
};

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

Status append_leaves(store::VaultDb& db, const Table& t, std::vector<Leaf>& leaves) {
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare(t.sql));
  for (;;) {
    QB_ASSIGN_OR_RETURN(const bool row, s.step());
    if (!row) return {};
    codec::CborWriter w;
    w.begin_array(3);
    w.write_text(kStateHashTag);
    w.write_text(t.name);
    w.begin_array(t.columns.size());
    for (std::size_t i = 0; i < t.columns.size(); ++i) QB_TRY(write_column(w, s, static_cast<int>(i), t.columns[i]));
    leaves.push_back(crypto::blake3::hash(w.bytes()));
  }
}

}  // namespace

Leaf reduce_state_leaves(std::vector<Leaf> level) {
  while (level.size() > 1) {
    std::vector<Leaf> next;
    next.reserve((level.size() + 1) / 2);
    for (std::size_t i = 0; i + 1 < level.size(); i += 2) {
      crypto::blake3::Hasher h;
      h.update(level[i]).update(level[i + 1]);
      next.push_back(h.finalize());
    }
    if (level.size() % 2 == 1) next.push_back(level.back());
    level = std::move(next);
  }
  return level.front();
}

Result<Leaf> compute_state_hash(store::VaultDb& db) {
  std::vector<Leaf> leaves;
  for (const Table& t : kTables) QB_TRY(append_leaves(db, t, leaves));
  if (leaves.empty()) return crypto::blake3::hash(codec::bytes_of(kEmptyStateLabel));
  return reduce_state_leaves(std::move(leaves));
}

}  // namespace vault_core::sync
