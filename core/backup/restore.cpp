// Writing a backup bundle's rows into the fresh database of a restored vault.
#include "core/backup/backup.hpp"
#include "core/store/db.hpp"

namespace vault_core::backup {

namespace {

// OR REPLACE lets a later row with the same key take the place of an earlier one instead of
// failing the restore.
constexpr std::string_view kInsertPolicySql =
    "INSERT OR REPLACE INTO policies (policy_id, name, config_enc, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view kInsertEntrySql =
    "INSERT OR REPLACE INTO entries (id, encrypted_blob, hlc_wall, hlc_logical, hlc_device, deleted, deleted_at, "
    "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
// The status is a literal, so each restored agent comes back revoked whatever status its row in
// the bundle carries; only five values are bound.
constexpr std::string_view kInsertAgentSql =
    "INSERT OR REPLACE INTO agents (agent_id, agent_type, policy_id, created_by, created_at, status) VALUES (?1, ?2, "
    "?3, ?4, ?5, 'revoked')";

// Executes the statement with its current bindings and resets it for the next row. A failed
// execute returns before the reset, and the caller then gives up the restore.
Status run(store::Statement& s) {
  QB_ASSIGN_OR_RETURN(const std::int64_t n, s.execute());
  (void)n;
  s.reset();
  return {};
}

}  // namespace

Status restore_to_db(store::VaultDb& db, const BackupBundle& bundle) {
  // Immediate takes SQLite's write lock at the start, so a competing writer shows up before the
  // first row. Every failure below returns before the commit.
  QB_ASSIGN_OR_RETURN(store::Transaction tx, db.transaction(store::TransactionBehavior::Immediate));
  {
    // Policies go in before the agents that name them by policy_id.
    QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare(kInsertPolicySql));
    for (const BackupPolicy& p : bundle.policies) {
      QB_TRY(s.bind_text(1, p.policy_id));
      QB_TRY(s.bind_text(2, p.name));
      QB_TRY(s.bind_blob(3, p.config_enc));
      QB_TRY(s.bind_u64(4, p.created_at));
      QB_TRY(s.bind_u64(5, p.updated_at));
      QB_TRY(run(s));
    }
  }
  {
    QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare(kInsertEntrySql));
    for (const BackupEntry& e : bundle.entries) {
      QB_TRY(s.bind_text(1, e.id));
      QB_TRY(s.bind_blob(2, e.encrypted_blob));
      QB_TRY(s.bind_u64(3, e.hlc_wall));
      QB_TRY(s.bind_i64(4, e.hlc_logical));
      QB_TRY(s.bind_text(5, e.hlc_device));
      QB_TRY(s.bind_i64(6, e.deleted ? 1 : 0));
      if (e.deleted_at) {
        QB_TRY(s.bind_u64(7, *e.deleted_at));
      } else {
        // Null is bound explicitly because a SQLite reset by itself keeps old bindings, and the
        // previous row's time could carry over.
        QB_TRY(s.bind_null(7));
      }
      QB_TRY(s.bind_u64(8, e.created_at));
      QB_TRY(run(s));
    }
  }
  {
    QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare(kInsertAgentSql));
    for (const BackupAgent& a : bundle.agents) {
      QB_TRY(s.bind_text(1, a.agent_id));
      QB_TRY(s.bind_text(2, a.agent_type));
      QB_TRY(s.bind_text(3, a.policy_id));
      QB_TRY(s.bind_text(4, a.created_by));
      QB_TRY(s.bind_u64(5, a.created_at));
      QB_TRY(run(s));
    }
  }
  return tx.commit();
}

}  // namespace vault_core::backup
