// The open vault's side of key rotation: the local rotation and its announcement, the completion
// of another device's rotation, finishing an interrupted rotation, and recovery-key access.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/codec/text.hpp"
#include "core/crypto/cipher.hpp"
#include "core/crypto/keys.hpp"
#include "core/rekey/rekey.hpp"
#include "core/vault/meta.hpp"
#include "core/vault/op_writer.hpp"

namespace vault_core {

namespace {

namespace fsys = std::filesystem;
using platform::Key32;

constexpr std::string_view kPutMetaSql = "INSERT OR REPLACE INTO vault_meta (key, value) VALUES (?1, ?2)";
constexpr std::string_view kMetaTextSql = "SELECT CAST(value AS TEXT) FROM vault_meta WHERE key = ?1";
constexpr std::string_view kMetaBlobSql = "SELECT value FROM vault_meta WHERE key = ?1";
constexpr std::string_view kClearPendingSql = "DELETE FROM vault_meta WHERE key IN (?1, ?2, ?3)";
constexpr std::string_view kDeleteMetaSql = "DELETE FROM vault_meta WHERE key = ?1";
constexpr std::string_view kOwnAnnouncementSql =
    "SELECT 1 FROM op_log WHERE device_id = ?1 AND op_type = ?2 AND substr(field_key, 1, length(?3)) = ?3 LIMIT 1";
constexpr int kSqliteDone = 101;

std::span<const std::uint8_t> label() { return codec::bytes_of(rekey::kRekeyWrapLabel); }

Status put_meta_text(store::VaultDb& db, std::string_view key, const std::string& value) {
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kPutMetaSql));
  QB_TRY(s.bind_text(1, key));
  QB_TRY(s.bind_text(2, value));
  QB_ASSIGN_OR_RETURN(const std::int64_t n, s.execute());
  (void)n;
  return {};
}

Status put_meta_blob(store::VaultDb& db, std::string_view key, std::span<const std::uint8_t> value) {
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kPutMetaSql));
  QB_TRY(s.bind_text(1, key));
  QB_TRY(s.bind_blob(2, value));
  QB_ASSIGN_OR_RETURN(const std::int64_t n, s.execute());
  (void)n;
  return {};
}

Status delete_meta(store::VaultDb& db, std::string_view key) {
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kDeleteMetaSql));
  QB_TRY(s.bind_text(1, key));
  QB_ASSIGN_OR_RETURN(const std::int64_t n, s.execute());
  (void)n;
  return {};
}

Result<std::optional<std::string>> meta_text(store::VaultDb& db, std::string_view key) {
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kMetaTextSql));
  QB_TRY(s.bind_text(1, key));
  QB_ASSIGN_OR_RETURN(const bool row, s.step());
  if (!row) return std::optional<std::string>{};
  QB_ASSIGN_OR_RETURN(std::string text, s.column_text(0));
  return std::optional<std::string>(std::move(text));
}

Result<std::vector<std::uint8_t>> meta_blob(store::VaultDb& db, std::string_view key) {
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kMetaBlobSql));
  QB_TRY(s.bind_text(1, key));
  QB_ASSIGN_OR_RETURN(const bool row, s.step());
  if (!row) return VaultError::database(kSqliteDone, "Query returned no rows");
  return s.column_blob(0);
}

Status clear_pending(store::VaultDb& db) {
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kClearPendingSql));
  QB_TRY(s.bind_text(1, meta::kRekeyPendingEpoch));
  QB_TRY(s.bind_text(2, meta::kRekeyPendingWrappedNewVaultKey));
  QB_TRY(s.bind_text(3, meta::kRekeyPendingRecoveryWrappedVk));
  QB_ASSIGN_OR_RETURN(const std::int64_t n, s.execute());
  (void)n;
  return {};
}

bool rekey_nonempty_file(const fsys::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && st.st_size > 0;
}

fsys::path rekey_full_path(const fsys::path& p) {
  std::error_code ec;
  fsys::path abs = fsys::absolute(p, ec);
  return ec ? p : abs;
}

// Runs before the header swap: after it a crash would strand files still under the old key,
// which nothing holds any more.
Status seal_key_files(const fsys::path& dir, const Key32& new_key, const crypto::keys::SigningKeyPair& signing,
                      const std::optional<Key32>& exchange) {
  QB_TRY(Vault::save_device_key(dir, new_key, signing));
  rekey::step_hook("device-key");
  if (exchange) {
    QB_TRY(Vault::save_device_exchange_key(dir, new_key, *exchange));
    rekey::step_hook("exchange-key");
  }
  return {};
}

// Whether this device has logged its RekeyComplete for `epoch`. It wrote the payload itself, so
// the text begins with exactly this member.
Result<bool> rekey_announced_in_log(store::VaultDb& db, const codec::Uuid& device, std::uint64_t epoch) {
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kOwnAnnouncementSql));
  QB_TRY(s.bind_text(1, device.to_string()));
  QB_TRY(s.bind_i64(2, crdt::op_type_index(crdt::OpType::RekeyComplete)));
  QB_TRY(s.bind_text(3, "{\"rekey_epoch\":" + std::to_string(epoch) + ","));
  return s.step();
}

// The announcement of the header's epoch, once: `new_key` sealed under `old_key`, and the recovery
// wrap the header holds once the rotation has ended. Called before the header swap, which is
// where a rotation becomes invisible to the next opening.
Status announce_rotation(Vault& vault, const Key32& old_key, const Key32& new_key) {
  const VaultHeader& h = vault.header();
  QB_ASSIGN_OR_RETURN(const bool logged, rekey_announced_in_log(vault.db(), vault.device_id(), h.rekey_epoch));
  if (logged) return {};
  QB_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> wrapped,
                      crypto::cipher::encrypt(old_key, new_key.bytes(), label()));
  const std::string payload = rekey::rekey_complete_payload_json(
      h.rekey_epoch, wrapped, h.rekey_in_progress ? h.new_recovery_wrapped_vk : h.recovery_wrapped_vk);
  const std::string epoch = std::to_string(h.rekey_epoch);
  QB_TRY(write_under_ops(vault, [&](OpContext& ctx) -> Status {
    QB_ASSIGN_OR_RETURN(const crdt::Operation op, ctx.emit(crdt::OpType::RekeyComplete, std::nullopt, payload, {}));
    (void)op;
    return put_meta_text(ctx.db(), meta::kRekeyEpoch, epoch);
  }));
  rekey::step_hook("announce");
  return {};
}

}  // namespace

Status Vault::clear_pending_remote_rekey_meta() { return clear_pending(db_); }

Status Vault::reencrypt_device_exchange_key(const fsys::path& dir, const Key32& old_key, const Key32& new_key) {
  QB_ASSIGN_OR_RETURN(const std::optional<Key32> secret, load_device_exchange_key(dir, old_key));
  if (!secret) return {};
  return save_device_exchange_key(dir, new_key, *secret);
}

Status Vault::emit_rekey_complete_op(const Key32& old_key) {
  return announce_rotation(*this, old_key, vault_key_.unmask());
}

Result<std::optional<Key32>> Vault::rotate_vault_key(std::span<const std::uint8_t> password,
                                                     const std::optional<Key32>& recovery_key) {
  const Key32 old_key = vault_key_.unmask();
  const fsys::path dir = directory();
  QB_ASSIGN_OR_RETURN(const std::optional<Key32> exchange, load_device_exchange_key(dir, old_key));
  const rekey::BeforeSwap before_swap = [&](const Key32& new_key) -> Status {
    QB_TRY(seal_key_files(dir, new_key, signing_key_, exchange));
    return announce_rotation(*this, old_key, new_key);
  };
  std::optional<Key32> fresh;
  if (!recovery_key) {
    // Kept in the vault before the rotation is recorded: a process that ends before the caller
    // shows the key leaves it readable at the next unlock. The database key change of the last
    // phase carries it to the new key.
    fresh = crypto::keys::generate_random_key();
    QB_TRY(put_meta_blob(db_, meta::kUnconfirmedRecoveryKey, fresh->bytes()));
  }
  const std::optional<Key32>& sealing_key = recovery_key ? recovery_key : fresh;
  QB_ASSIGN_OR_RETURN(const std::optional<Key32> drawn, rekey::run_rekey_to_completion(header_, header_path_, db_,
                                                                                     old_key, password, sealing_key,
                                                                                     before_swap));
  (void)drawn;  // none: a key was always passed in
  QB_ASSIGN_OR_RETURN(const Key32 new_key, header_.unlock(password));
  vault_key_ = platform::MaskedKey(new_key);
  return fresh;
}

Result<std::optional<std::vector<std::uint8_t>>> Vault::sealed_key_ring() { return rekey::sealed_key_ring(db_); }

Result<std::optional<Key32>> Vault::unconfirmed_recovery_key() {
  std::optional<Key32> key;
  {
    QB_ASSIGN_OR_RETURN(store::Statement s, db_.prepare_cached(kMetaBlobSql));
    QB_TRY(s.bind_text(1, meta::kUnconfirmedRecoveryKey));
    QB_ASSIGN_OR_RETURN(const bool row, s.step());
    if (!row) return std::optional<Key32>{};
    QB_ASSIGN_OR_RETURN(std::vector<std::uint8_t> kept, s.column_blob(0));
    if (kept.size() == Key32::size()) key.emplace(std::span<const std::uint8_t, 32>(kept.data(), 32));
    platform::secure_wipe(kept.data(), kept.size());
  }
  // A key kept for a rotation that was never recorded, or one a later rotation replaced, opens
  // nothing: showing it would be worse than showing none.
  if (key && !header_.rekey_in_progress && header_.unlock_with_recovery_key(*key).ok()) return key;
  // Best effort: the answer is the same whether or not the row could go now.
  (void)delete_meta(db_, meta::kUnconfirmedRecoveryKey);
  return std::optional<Key32>{};
}

Status Vault::confirm_recovery_key() { return delete_meta(db_, meta::kUnconfirmedRecoveryKey); }

Result<bool> Vault::apply_pending_remote_rekey(std::span<const std::uint8_t> password) {
  QB_ASSIGN_OR_RETURN(const std::optional<std::string> pending_text, meta_text(db_, meta::kRekeyPendingEpoch));
  if (!pending_text) return false;
  const std::optional<std::uint64_t> epoch = rekey::parse_epoch(*pending_text);
  if (!epoch) return VaultError::invalid_header("invalid pending rekey epoch: " + *pending_text);
  if (*epoch <= header_.rekey_epoch) {
    QB_TRY(clear_pending(db_));
    return false;
  }
  QB_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> wrapped, meta_blob(db_, meta::kRekeyPendingWrappedNewVaultKey));
  QB_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> recovery_wrapped,
                      meta_blob(db_, meta::kRekeyPendingRecoveryWrappedVk));

  const Key32 old_key = vault_key_.unmask();
  Result<platform::SecureBytes> plain = crypto::cipher::decrypt(old_key, wrapped, label());
  if (!plain.ok()) return VaultError::invalid_password();
  if (plain->size() != Key32::size()) return VaultError::invalid_key_length(Key32::size(), plain->size());
  const Key32 announced(plain->bytes().first<32>());

  const fsys::path dir = directory();
  QB_ASSIGN_OR_RETURN(const std::optional<Key32> exchange, load_device_exchange_key(dir, old_key));
  QB_TRY(rekey::prepare_remote_rekey(header_, header_path_, password, *epoch, announced, recovery_wrapped));
  const rekey::BeforeSwap before_swap = [&](const Key32& new_key) {
    return seal_key_files(dir, new_key, signing_key_, exchange);
  };
  // Operations the rotating device wrote after its rotation may have arrived already, sealed
  // under the announced key: they count as done, or one of them would lock this vault for good.
  QB_TRY(rekey::resume_recorded_phases(header_, header_path_, db_, old_key, announced, false, before_swap));
  QB_ASSIGN_OR_RETURN(const Key32 new_key, header_.unlock(password));
  vault_key_ = platform::MaskedKey(new_key);
  QB_TRY(put_meta_text(db_, meta::kRekeyEpoch, std::to_string(*epoch)));
  QB_TRY(clear_pending(db_));
  return true;
}

Result<Vault> Vault::open_finishing_rotation(const fsys::path& dir, VaultHeader header, const Key32& old_key,
                                             const Key32& new_key, const Clock& time) {
  const fsys::path header_path = rekey_full_path(dir / fsys::path(kHeaderFileName));
  const fsys::path db_path = dir / fsys::path(kDatabaseFileName);
  {
    if (!rekey_nonempty_file(db_path)) return VaultError::invalid_header("vault database missing: " + db_path.string());
    // Phase 6 may have changed the database key before the header recorded it.
    bool db_on_new_key = false;
    Result<store::VaultDb> opened = store::VaultDb::open(db_path, old_key.bytes());
    if (!opened.ok() && opened.error().kind() == ErrorKind::InvalidPassword) {
      opened = store::VaultDb::open(db_path, new_key.bytes());
      db_on_new_key = true;
    }
    if (!opened.ok()) return std::move(opened).error();

    // The key files follow just before the swap, so either key may hold them now.
    Result<crypto::keys::SigningKeyPair> signing = load_device_key(dir, new_key);
    if (!signing.ok()) signing = load_device_key(dir, old_key);
    if (!signing.ok()) return std::move(signing).error();
    Result<std::optional<Key32>> exchange = load_device_exchange_key(dir, new_key);
    if (!exchange.ok()) exchange = load_device_exchange_key(dir, old_key);
    if (!exchange.ok()) return std::move(exchange).error();

    // Another device's rotation leaves its epoch pending until the completion's last step.
    QB_ASSIGN_OR_RETURN(const std::optional<std::string> pending, meta_text(*opened, meta::kRekeyPendingEpoch));
    const bool remote = pending && rekey::parse_epoch(*pending) == header.rekey_epoch;

    // Held for the op writer: the announcement of a rotation of this device's own is logged
    // before the swap, as rotate_vault_key logs it.
    QB_ASSIGN_OR_RETURN(Vault rotating, assemble(std::move(header), header_path, std::move(*opened),
                                                 db_on_new_key ? new_key : old_key, *signing, time));
    const rekey::BeforeSwap before_swap = [&](const Key32& key) -> Status {
      QB_TRY(seal_key_files(dir, key, rotating.signing_key_, *exchange));
      return remote ? Status{} : announce_rotation(rotating, old_key, key);
    };
    QB_TRY(rekey::resume_recorded_phases(rotating.header_, header_path, rotating.db_, old_key, new_key, db_on_new_key,
                                         before_swap));
    if (remote) {
      QB_TRY(put_meta_text(rotating.db_, meta::kRekeyEpoch, std::to_string(rotating.header_.rekey_epoch)));
      QB_TRY(clear_pending(rotating.db_));
    }
    header = std::move(rotating.header_);
  }
  return open_unlocked(dir, std::move(header), new_key, time);
}

Result<Vault> Vault::recover_access_with_recovery_key(const fsys::path& dir, const Key32& recovery_key,
                                                      std::span<const std::uint8_t> new_password, const Clock& time) {
  QB_ASSIGN_OR_RETURN(Vault vault, open_with_recovery_key(dir, recovery_key, time));
  QB_TRY(vault.reset_master_password_from_recovery(new_password));
  QB_TRY(vault.apply_pending_remote_rekey(new_password));
  return vault;
}

}  // namespace vault_core
