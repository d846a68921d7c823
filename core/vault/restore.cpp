// Restoring a backup into a new vault. The vault is built whole in a staging directory beside the
// target and only then moved into place, so that neither a failure nor a killed process leaves a
// partial vault where the user will look for it. A rotation's fresh recovery key stays in the
// vault until the user confirms it, so a restore killed after the move still shows it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "core/backup/backup.hpp"
#include "core/crypto/cipher.hpp"
#include "core/crypto/kdf.hpp"
#include "core/fs.hpp"
#include "core/sync/checkpoint.hpp"
#include "core/vault/staging.hpp"
#include "core/vault/vault.hpp"

namespace vault_core {

namespace {

namespace fsys = std::filesystem;
using platform::Key32;

// Parameter 4 fills last_seen, and the device starts unrevoked. A row with the same device_id
// would be replaced rather than cause an error.
constexpr std::string_view kRestoreInsertDeviceSql =
    "INSERT OR REPLACE INTO devices (device_id, exchange_key, signing_key, last_seen, revoked) VALUES (?1, ?2, ?3, "
    "?4, 0)";

// A dangling symbolic link counts: it would be followed by the later writes.
bool restore_entry_exists(const fsys::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Gives the target one absolute spelling with a real last component. From /home/u, "x/../new/"
// becomes "/home/u/new/", whose filename is empty, so the parent "/home/u/new" is taken. Without
// that step a trailing slash would leave no directory name to place a staging directory beside.
fsys::path normal_target(const fsys::path& dir) {
  std::error_code ec;
  fsys::path abs = fsys::absolute(dir, ec);
  if (ec) abs = dir;
  abs = abs.lexically_normal();
  if (abs.filename().empty()) abs = abs.parent_path();
  return abs;
}

}  // namespace

// Both public entry points differ only in how the backup is opened, then share one path. A
// passphrase yields no recovery key, so nullopt is passed on to a possible rotation.
Result<RestoredVault> Vault::restore_from_backup_with_passphrase(const fsys::path& dir,
                                                                 std::span<const std::uint8_t> new_password,
                                                                 std::span<const std::uint8_t> file_bytes,
                                                                 std::span<const std::uint8_t> passphrase, bool rotate,
                                                                 const crypto::KdfParams& params, const Clock& time) {
  QB_ASSIGN_OR_RETURN(const backup::DecryptedBackup opened,
                      backup::decrypt_backup_with_passphrase_full(file_bytes, passphrase));
  return restore_from_decrypted_backup(dir, new_password, opened, rotate, params, std::nullopt, time);
}

Result<RestoredVault> Vault::restore_from_backup_with_recovery_key(const fsys::path& dir,
                                                                   std::span<const std::uint8_t> new_password,
                                                                   std::span<const std::uint8_t> file_bytes,
                                                                   const Key32& recovery_key, bool rotate,
                                                                   const crypto::KdfParams& params,
                                                                   const Clock& time) {
  QB_ASSIGN_OR_RETURN(const backup::DecryptedBackup opened,
                      backup::decrypt_backup_with_recovery_key_full(file_bytes, recovery_key));
  // The recovery key travels along because a rotation takes it as an argument.
  return restore_from_decrypted_backup(dir, new_password, opened, rotate, params, recovery_key, time);
}

Result<RestoredVault> Vault::restore_from_decrypted_backup(const fsys::path& dir,
                                                           std::span<const std::uint8_t> new_password,
                                                           const backup::DecryptedBackup& backup, bool rotate,
                                                           const crypto::KdfParams& params,
                                                           const std::optional<Key32>& recovery_key,
                                                           const Clock& time) {
  // Checked before anything on disk is touched. The length is in bytes, so a character outside
  // ASCII counts more than once in UTF-8.
  if (new_password.size() < kMinPasswordBytes) return VaultError::password_too_short(kMinPasswordBytes);
  const fsys::path target = normal_target(dir);
  // A killed restore's staging directory holds key material; one killed while linking its files
  // in would otherwise make this target look like a vault for ever.
  remove_stale_staging(target, kRestoreStagingKind);
  // Either file alone is enough to refuse. Other files in the directory do not block the restore.
  // Stale staging has to be cleared first, or its leftovers could trigger this.
  if (restore_entry_exists(target / fsys::path(kHeaderFileName)) || restore_entry_exists(target / fsys::path(kDatabaseFileName)))
    return VaultError::invalid_header("restore target already contains an existing vault");
  std::error_code ec;
  fsys::create_directories(target, ec);
  if (ec) return VaultError::io(ec.value());
  // Sets the mode explicitly, since the directory may have existed before with wider permissions
  // and the umask affects new ones.
  if (::chmod(target.c_str(), 0700) != 0) return VaultError::io(errno);

  QB_ASSIGN_OR_RETURN(StagingDir work, StagingDir::create(target, kRestoreStagingKind));
  Key32 vault_key;
  std::optional<Key32> fresh;
  {
    QB_ASSIGN_OR_RETURN(RestoredVault built,
                        restore_into(work.path(), new_password, backup, rotate, params, recovery_key, time));
    // Taken from the built vault and not from the backup, because a rotation inside restore_into
    // may have replaced the key.
    vault_key = built.vault.vault_key();
    fresh = built.recovery_key;
  }  // the database is closed here, before its file moves
  QB_TRY(work.move_into(target));
  // Reopened at its final path with the key already in hand, so the password is not derived again.
  // An error here is reported after the files have moved.
  QB_ASSIGN_OR_RETURN(Vault vault, open_with_vault_key(target, vault_key, time));
  return RestoredVault{std::move(vault), fresh};
}

// Builds the complete vault inside `work`: header, database, device keys, the device's first
// operation, a checkpoint and, if asked for, a rotation. It never touches the target, so an error
// at any step leaves that to the caller.
Result<RestoredVault> Vault::restore_into(const fsys::path& work, std::span<const std::uint8_t> new_password,
                                          const backup::DecryptedBackup& backup, bool rotate,
                                          const crypto::KdfParams& params, const std::optional<Key32>& recovery_key,
                                          const Clock& time) {
  const backup::BackupBundle& bundle = backup.bundle;
  const Key32& vault_key = backup.vault_key;

  VaultHeader header;
  // The restored vault gets its own vault and device ids, while the format version and rekey epoch
  // carry over from the bundle to match its contents.
  header.vault_id = codec::Uuid::new_v4();
  header.version = bundle.version;
  header.device_id = codec::Uuid::new_v4();
  header.salt = crypto::keys::generate_salt();
  header.kdf_params = params;
  header.rekey_epoch = bundle.rekey_epoch;
  {
    // The master key lives only in this block; it is needed just to wrap the vault key.
    QB_ASSIGN_OR_RETURN(const Key32 master, crypto::kdf::derive_master_key(new_password, header.salt, params));
    // The backup's vault key is kept and wrapped under the new password. The wrap data is computed
    // from the header, so the fields it draws on must be set before this call and stay unchanged
    // afterwards.
    QB_ASSIGN_OR_RETURN(header.encrypted_vault_key,
                        crypto::cipher::encrypt(master, vault_key.bytes(), header.password_wrap_data()));
  }
  // Still sealed for the backed-up vault's id: the recovery key opens it only after a rotation.
  header.recovery_wrapped_vk = bundle.recovery_wrapped_vk;
  QB_TRY(header.write_to_file(work / fsys::path(kHeaderFileName)));

  {
    const fsys::path db_path = work / fsys::path(kDatabaseFileName);
    QB_ASSIGN_OR_RETURN(store::VaultDb db, store::VaultDb::open(db_path, vault_key.bytes()));
    // Narrowed before the backup's rows are written into the file.
    if (::chmod(db_path.c_str(), 0600) != 0) return VaultError::io(errno);
    QB_TRY(backup::restore_to_db(db, bundle));

    // Fresh key pairs go with the fresh device id: the restored copy acts as a new device and does
    // not sign as the one that was backed up.
    const crypto::keys::SigningKeyPair signing = crypto::keys::SigningKeyPair::generate();
    const auto [exchange_secret, exchange_public] = crypto::keys::generate_x25519_identity_keypair();
    QB_TRY(save_device_key(work, vault_key, signing));
    QB_TRY(save_device_exchange_key(work, vault_key, exchange_secret));

    const codec::Uuid device = header.device_id;
    {
      QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare(kRestoreInsertDeviceSql));
      QB_TRY(s.bind_text(1, device.to_string()));
      QB_TRY(s.bind_blob(2, exchange_public));
      // Stores the public half of the pair that signs the operation below, so that its signature
      // can be checked against this row.
      QB_TRY(s.bind_blob(3, signing.public_key()));
      QB_TRY(s.bind_u64(4, crdt::HLC::now(device, time).wall_time));
      QB_ASSIGN_OR_RETURN(const std::int64_t n, s.execute());
      (void)n;
    }
    // Numbering starts at 1 because the device id is new. If the old device's log ended at 57, the
    // next entry is (new id, 1) and not a second claim to (old id, 58).
    QB_ASSIGN_OR_RETURN(const crdt::Operation first,
                        crdt::Operation::new_signed(device, 1, crdt::HLC::now(device, time), crdt::OpType::DeviceAuth,
                                                    std::nullopt, std::nullopt, {}, signing));
    QB_TRY(insert_op(db, first));
  }

  // The block above has closed its database handle by now. Opening with the password also proves
  // that the header just written unwraps with it, before anything reaches the target.
  QB_ASSIGN_OR_RETURN(Vault vault, open(work, new_password, time));
  {
    QB_ASSIGN_OR_RETURN(const sync::Checkpoint checkpoint, vault.create_checkpoint());
    (void)checkpoint;
  }
  std::optional<Key32> fresh;
  if (rotate) {
    // Runs last, on a vault that already has its device and first checkpoint. Without a rotation
    // `fresh` stays empty and the caller has no new recovery key to show.
    QB_ASSIGN_OR_RETURN(fresh, vault.rotate_vault_key(new_password, recovery_key));
  }
  return RestoredVault{std::move(vault), fresh};
}

}  // namespace vault_core
