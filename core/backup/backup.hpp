#pragma once
// Making and opening backup files. Namespace backup.
//
// A backup is one consistent picture of the vault: the rows are read in one read transaction,
// so writes of other connections land wholly before or wholly after it. Nothing in the vault
// directory or the database is changed. Every key copy made here wipes itself.
#include <cstdint>
#include <span>
#include <vector>

#include "core/backup/bundle.hpp"
#include "core/backup/file.hpp"
#include "core/codec/uuid.hpp"
#include "core/crypto/kdf_params.hpp"
#include "core/error.hpp"
#include "core/platform.hpp"

namespace vault_core::store {
class VaultDb;
}

namespace vault_core::backup {

// What the vault header contributes to a backup.
struct BackupHeaderInfo {
  std::span<const std::uint8_t> header_bytes;  // the header's own CBOR form
  codec::Uuid vault_id;
  std::uint32_t version = 0;
  std::uint64_t rekey_epoch = 0;
  std::span<const std::uint8_t> recovery_wrapped_vk;
};

// The file bytes. Reads every row of entries, devices, agents, policies and checkpoints, and the
// op_log rows not covered by the newest snapshot's version vector. Failures: Database (a
// statement, or a value of another type or range than the table should hold); Serialization
// "backup snapshot version_vector decode: ..."; the Encryption errors of key derivation and
// sealing (a cost over derive_master_key's caps among them).
Result<std::vector<std::uint8_t>> create_backup_with_params(store::VaultDb& db, const platform::Key32& vault_key,
                                                            const BackupHeaderInfo& header,
                                                            std::span<const std::uint8_t> passphrase,
                                                            const platform::Key32& recovery_key,
                                                            const crypto::KdfParams& params);

struct DecryptedBackup {
  BackupBundle bundle;
  platform::Key32 vault_key;
};

// parse_backup_file, then the data key from passphrase_wrapped_dek under the passphrase key
// (derived with the file's salt and costs, within derive_master_key's caps), then
// decrypt_payload_with_dek. A seal that does not open: InvalidPassword.
Result<DecryptedBackup> decrypt_backup_with_passphrase_full(std::span<const std::uint8_t> file_bytes,
                                                            std::span<const std::uint8_t> passphrase);
// The same with recovery_wrapped_dek opened by the recovery key itself.
Result<DecryptedBackup> decrypt_backup_with_recovery_key_full(std::span<const std::uint8_t> file_bytes,
                                                              const platform::Key32& recovery_key);
// A data key of another length than 32, or a vault key that is not 32 bytes: InvalidKeyLength.
// A seal that does not open: InvalidPassword. A bundle that does not decode: Serialization
// "backup bundle decode: ...".
Result<DecryptedBackup> decrypt_payload_with_dek(const BackupFile& file, std::span<const std::uint8_t> data_key);

// Writes the bundle's policies, entries (tombstones as they are) and agents (every one with the
// status 'revoked') in one transaction; the first failing statement rolls it back (Database).
// Devices, operations and checkpoints of the bundle are not written.
Status restore_to_db(store::VaultDb& db, const BackupBundle& bundle);

}  // namespace vault_core::backup
