/*
 * Makes a backup of the open vault. The recovery key must first unlock this vault's own header;
 * then the serialized header and its identifying fields, the vault key and the database go to the
 * backup encoder together with the passphrase and KDF parameters.
 */
#include "core/backup/backup.hpp"
#include "core/vault/vault.hpp"

namespace vault_core {

Result<std::vector<std::uint8_t>> Vault::create_backup(std::span<const std::uint8_t> passphrase,
                                                       const platform::Key32& recovery_key) {
  return create_backup_with_kdf(passphrase, recovery_key, crypto::KdfParams::defaults());
}

Result<std::vector<std::uint8_t>> Vault::create_backup_with_kdf(std::span<const std::uint8_t> passphrase,
                                                                const platform::Key32& recovery_key,
                                                                const crypto::KdfParams& params) {
  {
    // Only proves the key; whatever made the unwrap fail, the user gave the wrong key.
    Result<platform::Key32> proven = header_.unlock_with_recovery_key(recovery_key);
    if (!proven.ok()) return VaultError::recovery_key_mismatch();
  }
  // The block above has ended, so the key unwrapped for the proof is already gone.
  Result<std::vector<std::uint8_t>> header_bytes = header_.to_bytes();
  if (!header_bytes.ok()) return VaultError::serialization("header: " + header_bytes.error().text());
  const backup::BackupHeaderInfo info{*header_bytes, header_.vault_id, header_.version, header_.rekey_epoch,
                                      header_.recovery_wrapped_vk};
  // Unmasked only after the checks that can return early, which keeps the plain key's life short.
  const platform::Key32 key = vault_key_.unmask();
  return backup::create_backup_with_params(db_, key, info, passphrase, recovery_key, params);
}

}  // namespace vault_core
