#pragma once
// VaultHeader: the record in `vault.header`. It names the vault and the owning device, holds the
// Argon2id salt and costs of the master password, and the vault key wrapped twice: under the
// master key and under the recovery key. The same CBOR form is embedded in backups and read by
// every device of the vault, so its bytes are fixed.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/codec/decoded.hpp"
#include "core/codec/uuid.hpp"
#include "core/crypto/kdf_params.hpp"
#include "core/error.hpp"
#include "core/platform.hpp"

namespace vault_core::codec {
class CborWriter;
class CborReader;
}  // namespace vault_core::codec

namespace vault_core {

struct CreatedHeader;

inline constexpr std::uint32_t kHeaderVersion = 1;
inline constexpr std::size_t kPasswordWrapDataBytes = 44;
inline constexpr std::size_t kRecoveryWrapDataBytes = 24;

using PasswordWrapData = std::array<std::uint8_t, kPasswordWrapDataBytes>;
using RecoveryWrapData = std::array<std::uint8_t, kRecoveryWrapDataBytes>;

// Associated data of the password wrap: vault_id | version (u32 LE) | device_id | rekey_epoch (u64 LE).
PasswordWrapData build_password_wrap_data(const codec::Uuid& vault_id, std::uint32_t version,
                                          const codec::Uuid& device_id, std::uint64_t rekey_epoch);
// Associated data of the recovery wrap: vault_id | rekey_epoch (u64 LE).
RecoveryWrapData build_recovery_wrap_data(const codec::Uuid& vault_id, std::uint64_t rekey_epoch);

struct VaultHeader {
  // Fields in the order of the CBOR map.
  codec::Uuid vault_id;
  std::uint32_t version = kHeaderVersion;
  codec::Uuid device_id;
  std::array<std::uint8_t, 32> salt{};
  crypto::KdfParams kdf_params;
  std::vector<std::uint8_t> encrypted_vault_key;  // sealed under the master key
  std::uint64_t rekey_epoch = 0;
  std::vector<std::uint8_t> recovery_wrapped_vk;  // sealed under the recovery key
  bool rekey_in_progress = false;
  std::vector<std::uint8_t> new_vault_key_enc;        // empty outside a rotation
  std::vector<std::uint8_t> new_recovery_wrapped_vk;  // empty outside a rotation
  std::uint8_t rekey_phase = 0;
  std::string rekey_cursor;  // UTF-8; empty outside a rotation

  // New ids, salt, vault key and recovery key; the vault key wrapped under both. The caller owns
  // (and must let wipe) the two keys. Key derivation and sealing failures are returned unchanged.
  static Result<CreatedHeader> create_new(std::span<const std::uint8_t> password, const crypto::KdfParams& params);

  // A map of exactly 13 entries in field order. Fails only for a rekey_cursor that is not UTF-8:
  // Serialization "header write: ...". Nothing is written to `w` on failure.
  Status write_cbor(codec::CborWriter& w) const;
  Result<std::vector<std::uint8_t>> to_bytes() const;
  // Reads the map that comes next; keys in any order, unknown keys skipped, the last five
  // fields default when absent. Bytes after the map are not looked at.
  static codec::Decoded<VaultHeader> read_cbor(codec::CborReader& r);
  // As read_cbor; failures are InvalidHeader "header read: ...".
  static Result<VaultHeader> from_bytes(std::span<const std::uint8_t> bytes);

  // Atomic replacement (temporary file, fsync, rename, mode 0600). Encoder failure: Serialization;
  // file failures: Io.
  Status write_to_file(const std::filesystem::path& path) const;
  // Io when the file cannot be read (also one that is not a regular file, or is far larger than
  // any header); InvalidHeader when it does not decode.
  static Result<VaultHeader> read_from_file(const std::filesystem::path& path);

  // The master key: Argon2id of the password under this header's salt and costs. The costs come
  // from the file, so they are bounded first (the backup file's limits); key derivation failures
  // unchanged.
  Result<platform::Key32> derive_master_key(std::span<const std::uint8_t> password) const;
  // The vault key from the master password. Key derivation failures unchanged; a failed unwrap
  // (wrong password, altered id, version or epoch): InvalidPassword; a wrapped value that is not
  // 32 bytes: InvalidKeyLength.
  Result<platform::Key32> unlock(std::span<const std::uint8_t> password) const;
  // The vault key from the recovery key; the same failures, wrong key or altered vault id or
  // epoch giving InvalidPassword.
  Result<platform::Key32> unlock_with_recovery_key(std::span<const std::uint8_t, 32> recovery_key) const;
  Result<platform::Key32> unlock_with_recovery_key(const platform::Key32& recovery_key) const {
    return unlock_with_recovery_key(recovery_key.bytes());
  }

  PasswordWrapData password_wrap_data() const {
    return build_password_wrap_data(vault_id, version, device_id, rekey_epoch);
  }
  RecoveryWrapData recovery_wrap_data() const { return build_recovery_wrap_data(vault_id, rekey_epoch); }

  bool operator==(const VaultHeader&) const = default;
};

struct CreatedHeader {
  VaultHeader header;
  platform::Key32 vault_key;
  platform::Key32 recovery_key;
};

}  // namespace vault_core
