/*
 * Holds the vault schema as a ladder of fixed SQL batches and hands them out by version number.
 * VaultDb runs the batches that a file still lacks and commits each one together with its
 * user_version bump. Later batches build on earlier ones, since they alter or drop tables created
 * further up, so the order is part of the schema. A file that has passed a step does not run it
 * again, which means a schema change belongs in a new step and not in the text of an old one.
 */
#include "core/store/migrations.hpp"

#include <array>

namespace vault_core::store {
namespace {

// IF NOT EXISTS lets this step run over a file that already has some of the tables, but such a
// table keeps the columns it has. In op_log an operation is unique twice over: by (device_id, seq)
// and by tracking_id, so an insert that repeats either one conflicts.
constexpr std::string_view kStep1 = R"sql(
CREATE TABLE IF NOT EXISTS vault_meta (
  key TEXT PRIMARY KEY,
  value BLOB
);
CREATE TABLE IF NOT EXISTS entries (
  id TEXT PRIMARY KEY,
  encrypted_blob BLOB NOT NULL,
  hlc_wall INTEGER NOT NULL,
  hlc_logical INTEGER NOT NULL,
  hlc_device TEXT NOT NULL,
  deleted INTEGER DEFAULT 0,
  deleted_at INTEGER,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS op_log (
  device_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  tracking_id TEXT NOT NULL UNIQUE,
  hlc_wall INTEGER NOT NULL,
  hlc_logical INTEGER NOT NULL,
  op_type INTEGER NOT NULL,
  entry_id TEXT,
  field_key TEXT,
  encrypted_delta BLOB,
  signature BLOB NOT NULL,
  PRIMARY KEY (device_id, seq)
);
CREATE TABLE IF NOT EXISTS devices (
  device_id TEXT PRIMARY KEY,
  name_enc BLOB,
  exchange_key BLOB NOT NULL,
  signing_key BLOB NOT NULL,
  last_seen INTEGER,
  revoked INTEGER DEFAULT 0
);
CREATE TABLE IF NOT EXISTS conflict_history (
  id TEXT PRIMARY KEY,
  entry_id TEXT NOT NULL,
  field_key TEXT NOT NULL,
  old_value BLOB,
  resolved_at INTEGER,
  source_op TEXT
);
CREATE TABLE IF NOT EXISTS agents (
  agent_id TEXT PRIMARY KEY,
  name_enc BLOB,
  agent_type TEXT NOT NULL,
  policy_id TEXT NOT NULL,
  created_by TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  status TEXT NOT NULL DEFAULT 'active'
);
CREATE TABLE IF NOT EXISTS policies (
  policy_id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  config_enc BLOB NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS checkpoints (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  device_id TEXT NOT NULL,
  version_vector BLOB NOT NULL,
  state_hash BLOB NOT NULL,
  timestamp INTEGER NOT NULL,
  prev_hash BLOB NOT NULL,
  signature BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS snapshots (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  device_id TEXT NOT NULL,
  version_vector BLOB NOT NULL,
  state_hash BLOB NOT NULL,
  data BLOB NOT NULL,
  signature BLOB NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS agent_sessions (
  session_id TEXT PRIMARY KEY,
  agent_id TEXT NOT NULL,
  token_hash BLOB NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  last_active INTEGER,
  access_count INTEGER DEFAULT 0,
  process_info TEXT
);
CREATE TABLE IF NOT EXISTS agent_audit_log (
  id TEXT PRIMARY KEY,
  timestamp INTEGER NOT NULL,
  agent_id TEXT NOT NULL,
  session_id TEXT NOT NULL,
  action TEXT NOT NULL,
  entry_id TEXT,
  fields_accessed TEXT,
  purpose TEXT,
  approval_method TEXT,
  approved_by TEXT,
  result TEXT,
  process_info TEXT,
  ip_source TEXT,
  prev_hash BLOB
);
CREATE INDEX IF NOT EXISTS idx_op_log_hlc ON op_log (hlc_wall, hlc_logical);
CREATE INDEX IF NOT EXISTS idx_op_log_device ON op_log (device_id, seq);
CREATE INDEX IF NOT EXISTS idx_entries_updated ON entries (hlc_wall DESC);
CREATE INDEX IF NOT EXISTS idx_entries_deleted ON entries (deleted, deleted_at);
CREATE INDEX IF NOT EXISTS idx_audit_agent ON agent_audit_log (agent_id, timestamp);
CREATE INDEX IF NOT EXISTS idx_audit_entry ON agent_audit_log (entry_id, timestamp);
CREATE INDEX IF NOT EXISTS idx_sessions_agent ON agent_sessions (agent_id, expires_at);
CREATE INDEX IF NOT EXISTS idx_agents_status ON agents (status);
CREATE INDEX IF NOT EXISTS idx_checkpoints_device ON checkpoints (device_id, timestamp);
)sql";

// SQLite has no IF NOT EXISTS for ADD COLUMN, so running this step twice fails on a duplicate
// column; the version bump in the same transaction prevents that. Existing entries read favorite
// as 0 and last_accessed as NULL.
constexpr std::string_view kStep2 = R"sql(
ALTER TABLE entries ADD COLUMN favorite INTEGER DEFAULT 0;
ALTER TABLE entries ADD COLUMN last_accessed INTEGER;
CREATE INDEX IF NOT EXISTS idx_entries_favorite ON entries (favorite DESC, hlc_wall DESC);
CREATE INDEX IF NOT EXISTS idx_entries_accessed ON entries (last_accessed DESC);
)sql";

// Entries that exist before this step get NULL in password_changed_at, so readers must allow for
// an unknown time.
constexpr std::string_view kStep3 = R"sql(
ALTER TABLE entries ADD COLUMN password_changed_at INTEGER;
CREATE TABLE IF NOT EXISTS checkpoint_anchors (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  device_id TEXT NOT NULL,
  checkpoint_hash BLOB NOT NULL,
  timestamp INTEGER NOT NULL,
  anchor_type TEXT NOT NULL DEFAULT 'local',
  anchor_uri TEXT,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_checkpoint_anchors_device ON checkpoint_anchors (device_id, timestamp DESC);
)sql";

// The index keeps the anchors of one device newest first, so finding its latest row by created_at
// needs no sort.
constexpr std::string_view kStep4 = R"sql(
CREATE TABLE IF NOT EXISTS agent_audit_anchors (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  device_id TEXT NOT NULL,
  latest_rowid INTEGER NOT NULL,
  latest_hash BLOB NOT NULL,
  latest_timestamp INTEGER NOT NULL,
  window_start INTEGER NOT NULL,
  window_end INTEGER NOT NULL,
  entries_in_window INTEGER NOT NULL,
  total_entries INTEGER NOT NULL,
  signature BLOB NOT NULL,
  reason TEXT NOT NULL DEFAULT 'periodic',
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_agent_audit_anchor_device ON agent_audit_anchors (device_id, created_at DESC);
)sql";

// Both columns are nullable because older checkpoints have no audit summary.
// Checkpoint::from_db_row reads NULL as absent, and the row hash marks absence with a byte of its
// own.
constexpr std::string_view kStep5 = R"sql(
ALTER TABLE checkpoints ADD COLUMN audit_anchor_hash BLOB;
ALTER TABLE checkpoints ADD COLUMN audit_anchor_timestamp INTEGER;
)sql";

// SQLite adds a NOT NULL column only with a non-null default. Checkpoints stored earlier therefore
// count as state hash version 1.
constexpr std::string_view kStep6 = R"sql(
ALTER TABLE checkpoints ADD COLUMN state_hash_version INTEGER NOT NULL DEFAULT 1;
)sql";

// The UNIQUE source_tracking_id allows one review per source operation. The decision columns are
// nullable because a new row starts as 'pending' with nothing decided.
constexpr std::string_view kStep7 = R"sql(
CREATE TABLE IF NOT EXISTS pending_delete_reviews (
  review_id TEXT PRIMARY KEY,
  entry_id TEXT NOT NULL,
  source_device_id TEXT NOT NULL,
  source_seq INTEGER NOT NULL,
  source_tracking_id TEXT NOT NULL UNIQUE,
  requested_at INTEGER NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  decided_at INTEGER,
  decided_by_device TEXT,
  decision_tracking_id TEXT
);
CREATE INDEX IF NOT EXISTS idx_pending_delete_reviews_status ON pending_delete_reviews (status, requested_at DESC);
CREATE INDEX IF NOT EXISTS idx_pending_delete_reviews_source ON pending_delete_reviews (source_device_id, source_seq);
)sql";

// The index on (device_id, seq) is not unique, unlike the key of op_log. Two operations that claim
// the same device and sequence number can both be held here under different tracking ids.
constexpr std::string_view kStep8 = R"sql(
CREATE TABLE IF NOT EXISTS isolated_ops (
  tracking_id TEXT PRIMARY KEY,
  device_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  reason TEXT NOT NULL,
  isolated_at INTEGER NOT NULL,
  op_blob BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_isolated_ops_device_seq ON isolated_ops (device_id, seq);
CREATE INDEX IF NOT EXISTS idx_isolated_ops_time ON isolated_ops (isolated_at DESC);
)sql";

// Step 10 drops this table again. The step stays so that the later ones keep their numbers, and a
// new file creates the table and then loses it.
constexpr std::string_view kStep9 = R"sql(
CREATE TABLE IF NOT EXISTS relay_watermarks (
  device_id TEXT PRIMARY KEY,
  max_seq INTEGER NOT NULL DEFAULT 0
);
)sql";

// The old marks are dropped, not copied, since they name no channel. After this step a device has
// no mark until one is written for a channel, and a missing mark counts as 0 in the rollback
// check.
constexpr std::string_view kStep10 = R"sql(
DROP TABLE IF EXISTS relay_watermarks;
CREATE TABLE IF NOT EXISTS transport_watermarks (
  device_id TEXT NOT NULL,
  channel TEXT NOT NULL,
  max_seq INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (device_id, channel)
);
CREATE INDEX IF NOT EXISTS idx_transport_watermarks_channel ON transport_watermarks (channel);
)sql";

// The alerts read the newest rows of a time window and each agent's first access to each entry;
// the listing reads a window too. Without these indexes every call sorts the whole log. Indexes
// only: a program that stops at version 10 still opens a file at this version.
constexpr std::string_view kStep11 = R"sql(
CREATE INDEX IF NOT EXISTS idx_audit_timestamp ON agent_audit_log (timestamp);
CREATE INDEX IF NOT EXISTS idx_audit_agent_entry ON agent_audit_log (agent_id, entry_id, timestamp);
)sql";

// The step for version v sits at index v - 1. The array takes its size from kSchemaVersion: a
// surplus step does not compile, but raising the constant without adding a step leaves an empty
// view at the end, so change both together.
constexpr std::array<std::string_view, kSchemaVersion> kSteps = {
    kStep1, kStep2, kStep3, kStep4, kStep5, kStep6, kStep7, kStep8, kStep9, kStep10, kStep11,
};

}  // namespace

// The returned view points into a string literal and stays valid for the life of the program.
std::string_view migration_batch(int version) {
  // Without this check version 0 would turn into a huge unsigned index. Version 1 maps to index 0
  // and version 11 to index 10.
  if (version < 1 || version > kSchemaVersion) return {};
  return kSteps[static_cast<std::size_t>(version - 1)];
}

}  // namespace vault_core::store
