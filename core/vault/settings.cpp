/*
 * Reads and writes vault settings as rows of vault_meta, one key to a row, with no cached copy:
 * each getter runs its query again. Settings other than the identity seed are stored as text
 * through put_text, and the getters turn that text back into a flag, a number or a URL. A missing
 * row is not an error; it reads as no URL, a flag that is off, the default interval or no backup
 * time. The identity seed is a blob, and its getter creates it when no usable one is stored.
 */
#include <sodium.h>

#include <algorithm>
#include <limits>
#include <string>

#include "core/sync/client.hpp"
#include "core/vault/vault.hpp"
#include "core/vault/meta.hpp"

namespace vault_core {

namespace {

constexpr std::string_view kSettingsPutSql = "INSERT OR REPLACE INTO vault_meta (key, value) VALUES (?1, ?2)";
// The cast lets a value of another storage type still read as text, and COALESCE turns a NULL
// value into the empty text, so get_text treats it like a missing row.
constexpr std::string_view kSettingsTextSql = "SELECT COALESCE(CAST(value AS TEXT), '') FROM vault_meta WHERE key = ?1";
constexpr std::string_view kMetaIntegerSql =
    "SELECT COALESCE(CAST(value AS INTEGER), 0) FROM vault_meta WHERE key = ?1";
constexpr std::string_view kSettingsValueSql = "SELECT value FROM vault_meta WHERE key = ?1";

// p2p_identity_seed compares the stored length with Key32 and then takes 32 bytes, so the two
// sizes must agree.
static_assert(meta::kP2pIdentitySeedLen == platform::Key32::size());

Status put_text(store::VaultDb& db, std::string_view key, std::string_view value) {
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kSettingsPutSql));
  QB_TRY(s.bind_text(1, key));
  QB_TRY(s.bind_text(2, value));
  QB_TRY(s.execute());
  return {};
}

// The value must be bound as a blob: p2p_identity_seed reads it back with column_blob, which
// refuses text.
Status put_blob(store::VaultDb& db, std::string_view key, std::span<const std::uint8_t> value) {
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kSettingsPutSql));
  QB_TRY(s.bind_text(1, key));
  QB_TRY(s.bind_blob(2, value));
  QB_TRY(s.execute());
  return {};
}

// The value as text; a missing row is the empty text.
Result<std::string> get_text(store::VaultDb& db, std::string_view key) {
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kSettingsTextSql));
  QB_TRY(s.bind_text(1, key));
  QB_ASSIGN_OR_RETURN(const bool row, s.step());
  if (!row) return std::string();
  return s.column_text(0);
}

// Only the exact text "1" is on; a missing row, "true" or "01" reads as off.
Result<bool> get_flag(store::VaultDb& db, std::string_view key) {
  // Not QB_ASSIGN_OR_RETURN: g++ 12 warns that the moved string may be uninitialized.
  Result<std::string> text = get_text(db, key);
  if (!text.ok()) return std::move(text).error();
  return *text == "1";
}

// An unsigned 32-bit decimal: an optional "+", then at least one digit and nothing else.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // The check below keeps value under 2^32 between digits, so this step cannot overflow 64 bits.
    // "4294967295" is accepted, while "4294967296" passes the limit at its last digit and is
    // refused.
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Applied on writing and again on reading, so a row that holds an out-of-range number still yields
// a usable interval.
std::uint32_t clamp_interval(std::uint32_t secs) {
  return std::clamp(secs, meta::kMinAutoRelaySyncIntervalSecs, meta::kMaxAutoRelaySyncIntervalSecs);
}

}  // namespace

Result<std::optional<std::string>> Vault::get_relay_url() {
  QB_ASSIGN_OR_RETURN(std::string text, get_text(db_, meta::kRelayUrl));
  if (text.empty()) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(text));
}

Status Vault::set_relay_url(std::string_view url) {
  // A URL that fails to normalize returns here, leaving the stored one as it was.
  QB_ASSIGN_OR_RETURN(const std::string normalized, sync::normalize_relay_base_url(url));
  return put_text(db_, meta::kRelayUrl, normalized);
}

Result<bool> Vault::get_p2p_enabled() { return get_flag(db_, meta::kP2pEnabled); }

Status Vault::set_p2p_enabled(bool enabled) { return put_text(db_, meta::kP2pEnabled, enabled ? "1" : "0"); }

Result<bool> Vault::get_auto_relay_sync() { return get_flag(db_, meta::kAutoRelaySync); }

Status Vault::set_auto_relay_sync(bool enabled) { return put_text(db_, meta::kAutoRelaySync, enabled ? "1" : "0"); }

Result<std::uint32_t> Vault::get_auto_relay_sync_interval_secs() {
  Result<std::string> text = get_text(db_, meta::kAutoRelaySyncIntervalSecs);
  if (!text.ok()) return std::move(text).error();
  const std::optional<std::uint32_t> secs = parse_u32(*text);
  // Missing or malformed text gives the default, but a well-formed number out of range is clamped
  // instead: "0" becomes the minimum, not the default.
  if (!secs) return meta::kDefaultAutoRelaySyncIntervalSecs;
  return clamp_interval(*secs);
}

Status Vault::set_auto_relay_sync_interval_secs(std::uint32_t secs) {
  return put_text(db_, meta::kAutoRelaySyncIntervalSecs, std::to_string(clamp_interval(secs)));
}

Result<std::optional<std::uint64_t>> Vault::get_last_backup_ms() {
  QB_ASSIGN_OR_RETURN(store::Statement s, db_.prepare_cached(kMetaIntegerSql));
  QB_TRY(s.bind_text(1, meta::kLastBackupMs));
  QB_ASSIGN_OR_RETURN(const bool row, s.step());
  if (!row) return std::optional<std::uint64_t>{};
  QB_ASSIGN_OR_RETURN(const std::int64_t ms, s.column_i64(0));
  // SQLite casts text without a leading number to 0, so such a value, like a stored 0, reads as no
  // backup.
  if (ms <= 0) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(ms));
}

Status Vault::set_last_backup_ms(std::uint64_t ms) { return put_text(db_, meta::kLastBackupMs, std::to_string(ms)); }

Result<platform::Key32> Vault::p2p_identity_seed() {
  {
    QB_ASSIGN_OR_RETURN(store::Statement s, db_.prepare_cached(kSettingsValueSql));
    QB_TRY(s.bind_text(1, meta::kP2pIdentitySeed));
    QB_ASSIGN_OR_RETURN(const bool row, s.step());
    if (row) {
      // Any stored value other than a blob (NULL and text included) is a Database error.
      QB_ASSIGN_OR_RETURN(std::vector<std::uint8_t> blob, s.column_blob(0));
      const platform::SecureBytes stored = platform::SecureBytes::from_vec(std::move(blob));
      // A blob of any other length falls through and is replaced by a new seed.
      if (stored.size() == platform::Key32::size()) return platform::Key32(stored.bytes().first<32>());
    }
  }
  platform::Key32 seed;
  randombytes_buf(seed.data(), seed.size());
  // Stored before it is returned: if the write fails the caller gets the error, not a seed that
  // the next call could not find again.
  QB_TRY(put_blob(db_, meta::kP2pIdentitySeed, seed.bytes()));
  return seed;
}

}  // namespace vault_core
