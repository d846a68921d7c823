#pragma once
// BackupFile: the outer record of a backup file, one CBOR map of 8 in this key order: "magic"
// (array of 8 integers, "QBBACKUP"), "format_version" (2), "passphrase_salt" (array of 32
// integers), "kdf_params", then four byte strings: "passphrase_wrapped_dek",
// "recovery_wrapped_dek", "backup_wrapped_vault_key", "encrypted_bundle". Nothing follows the
// map. Namespace backup.
//
// Key layers: a random data key seals the bundle and the vault key; the data key is sealed
// twice, under the passphrase key (Argon2id over passphrase, salt and costs) and under the
// recovery key itself. Each seal has its own label as associated data (core/sync/labels.hpp).
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/codec/decoded.hpp"
#include "core/crypto/kdf_params.hpp"
#include "core/error.hpp"

namespace vault_core::backup {

inline constexpr std::array<std::uint8_t, 8> kBackupMagic = {'Q', 'B', 'B', 'A', 'C', 'K', 'U', 'P'};
inline constexpr std::uint32_t kBackupFormatVersion = 2;

struct BackupFile {
  std::array<std::uint8_t, 8> magic = kBackupMagic;
  std::uint32_t format_version = kBackupFormatVersion;
  std::array<std::uint8_t, 32> passphrase_salt{};
  crypto::KdfParams kdf_params;
  std::vector<std::uint8_t> passphrase_wrapped_dek;
  std::vector<std::uint8_t> recovery_wrapped_dek;
  std::vector<std::uint8_t> backup_wrapped_vault_key;  // empty when the file lacks it
  std::vector<std::uint8_t> encrypted_bundle;

  // The exact bytes above. Cannot fail.
  std::vector<std::uint8_t> to_bytes() const;
  bool operator==(const BackupFile&) const = default;
};

// The decoder alone: a map (definite or not, tags skipped), keys as text or byte strings, others
// skipped; magic and salt as arrays or byte strings of exactly 8 and 32; backup_wrapped_vault_key
// may be missing (then empty). Nothing is checked beyond the form.
codec::Decoded<BackupFile> decode_backup_file(std::span<const std::uint8_t> bytes);

// Decodes and checks, using no key. Every failure is InvalidHeader carrying, in this order:
// "backup file: " + the decoder's text; "not a Quillborn backup"; "unsupported backup format
// version {n} (expected 2)"; "missing backup_wrapped_vault_key (legacy backup format is
// unsupported or file is corrupted)". The sealed values' lengths are left to their opening.
Result<BackupFile> parse_backup_file(std::span<const std::uint8_t> bytes);

}  // namespace vault_core::backup
