/*
 * Creates, stores and opens the vault header, which holds the vault key wrapped twice: under a
 * master key derived from the password and under a random recovery key. Both wraps give the cipher
 * extra data built from header fields, and unwrapping rebuilds that data from the fields as they
 * are then. Encoding and decoding share one table of field names. Opening with a password checks
 * the cost parameters, derives the master key and then unwraps the vault key.
 */
#include "core/vault/header.hpp"

#include <cstring>
#include <utility>

#include "core/codec/cbor.hpp"
#include "core/codec/utf8.hpp"
#include "core/crypto/cipher.hpp"
#include "core/crypto/kdf.hpp"
#include "core/crypto/keys.hpp"
#include "core/fs.hpp"

namespace vault_core {

namespace {

// Every field has a fixed size but the rotation cursor (an entry id or "device:seq"); a real
// header is well under 1 KiB.
constexpr std::uint64_t kMaxHeaderFileBytes = 64 * 1024;

// Must match the Field enum position for position: read_cbor casts the position found to Field,
// and write_cbor looks names up by it. A new field goes into both at the same place.
constexpr codec::RecordField kFields[] = {
    {"vault_id"},
    {"version"},
    {"device_id"},
    {"salt"},
    {"kdf_params"},
    {"encrypted_vault_key"},
    {"rekey_epoch"},
    {"recovery_wrapped_vk"},
    {"rekey_in_progress", false},
    {"new_vault_key_enc", false},
    {"new_recovery_wrapped_vk", false},
    {"rekey_phase", false},
    {"rekey_cursor", false},
};
constexpr std::size_t kFieldCount = std::size(kFields);
// Checks the count, not the order; the enum has to be kept in step by hand.
static_assert(kFieldCount == 13);

enum Field : std::size_t {
  kVaultId,
  kVersion,
  kDeviceId,
  kSalt,
  kKdfParams,
  kEncryptedVaultKey,
  kRekeyEpoch,
  kRecoveryWrappedVk,
  kRekeyInProgress,
  kNewVaultKeyEnc,
  kNewRecoveryWrappedVk,
  kRekeyPhase,
  kRekeyCursor,
};

// Lowest byte first on any machine: 0x01020304 in 4 bytes becomes 04 03 02 01. bytes must not
// exceed 8, as a shift by 64 is undefined.
void put_le(std::uint8_t* out, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The plaintext of a key wrap, checked to be a 32-byte key.
Result<platform::Key32> key_from(const platform::SecureBytes& plain) {
  // Has to come before first<32>(), which is undefined on a shorter span.
  if (plain.size() != platform::Key32::size()) return VaultError::invalid_key_length(platform::Key32::size(), plain.size());
  return platform::Key32(plain.bytes().first<32>());
}

}  // namespace

// Fills 44 bytes: vault id at 0, version at 16, device id at 20, epoch at 36, the numbers in
// little-endian. Wrapping and unwrapping must produce identical bytes, so a changed layout would
// leave existing password wraps unreadable.
PasswordWrapData build_password_wrap_data(const codec::Uuid& vault_id, std::uint32_t version,
                                          const codec::Uuid& device_id, std::uint64_t rekey_epoch) {
  PasswordWrapData d{};
  std::memcpy(d.data(), vault_id.bytes.data(), 16);
  put_le(d.data() + 16, version, 4);
  std::memcpy(d.data() + 20, device_id.bytes.data(), 16);
  put_le(d.data() + 36, rekey_epoch, 8);
  return d;
}

// Fills 24 bytes: vault id at 0, epoch at 16. Version and device id are left out, so the recovery
// wrap does not depend on them, while a new epoch needs a new wrap.
RecoveryWrapData build_recovery_wrap_data(const codec::Uuid& vault_id, std::uint64_t rekey_epoch) {
  RecoveryWrapData d{};
  std::memcpy(d.data(), vault_id.bytes.data(), 16);
  put_le(d.data() + 16, rekey_epoch, 8);
  return d;
}

// Draws new ids, a salt, a vault key and a recovery key, and wraps the vault key under both the
// master key and the recovery key. The header keeps only the wraps; the plain keys go back to the
// caller in CreatedHeader. The recovery key is random and stored nowhere here, so it cannot be
// derived again later.
Result<CreatedHeader> VaultHeader::create_new(std::span<const std::uint8_t> password, const crypto::KdfParams& params) {
  CreatedHeader created;
  VaultHeader& h = created.header;
  h.vault_id = codec::Uuid::new_v4();
  h.device_id = codec::Uuid::new_v4();
  h.salt = crypto::keys::generate_salt();
  h.kdf_params = params;
  created.vault_key = crypto::keys::generate_random_key();
  created.recovery_key = crypto::keys::generate_random_key();

  // On any failure `created` goes out of scope and both keys wipe themselves.
  QB_ASSIGN_OR_RETURN(const platform::Key32 master, crypto::kdf::derive_master_key(password, h.salt, params));
  // Built only after both ids are set, because the wrap data copies them.
  const PasswordWrapData pw_data = h.password_wrap_data();
  const RecoveryWrapData rc_data = h.recovery_wrap_data();
  QB_ASSIGN_OR_RETURN(h.encrypted_vault_key, crypto::cipher::encrypt(master, created.vault_key.bytes(), pw_data));
  QB_ASSIGN_OR_RETURN(h.recovery_wrapped_vk,
                      crypto::cipher::encrypt(created.recovery_key, created.vault_key.bytes(), rc_data));
  return created;
}

// Writes the whole table in order, including the rekey fields when no rekey is running. The map
// size is announced first, so the pairs that follow must number exactly kFieldCount.
Status VaultHeader::write_cbor(codec::CborWriter& w) const {
  // CBOR text must be UTF-8. Testing this before begin_map leaves w untouched when the cursor is
  // refused.
  if (!codec::is_valid_utf8(rekey_cursor)) return VaultError::serialization("header write: rekey_cursor is not valid UTF-8");
  w.begin_map(kFieldCount);
  w.write_text(kFields[kVaultId].name);
  w.write_uuid(vault_id);
  w.write_text(kFields[kVersion].name);
  w.write_uint(version);
  w.write_text(kFields[kDeviceId].name);
  w.write_uuid(device_id);
  w.write_text(kFields[kSalt].name);
  w.write_byte_array(salt);
  w.write_text(kFields[kKdfParams].name);
  crypto::write_kdf_params(w, kdf_params);
  w.write_text(kFields[kEncryptedVaultKey].name);
  w.write_bytes(encrypted_vault_key);
  w.write_text(kFields[kRekeyEpoch].name);
  w.write_uint(rekey_epoch);
  w.write_text(kFields[kRecoveryWrappedVk].name);
  w.write_bytes(recovery_wrapped_vk);
  w.write_text(kFields[kRekeyInProgress].name);
  w.write_bool(rekey_in_progress);
  w.write_text(kFields[kNewVaultKeyEnc].name);
  w.write_bytes(new_vault_key_enc);
  w.write_text(kFields[kNewRecoveryWrappedVk].name);
  w.write_bytes(new_recovery_wrapped_vk);
  w.write_text(kFields[kRekeyPhase].name);
  w.write_uint(rekey_phase);
  w.write_text(kFields[kRekeyCursor].name);
  w.write_text(rekey_cursor);
  return {};
}

Result<std::vector<std::uint8_t>> VaultHeader::to_bytes() const {
  codec::CborWriter w;
  QB_TRY(write_cbor(w));
  return w.take();
}

// Starts from a default VaultHeader, so a field that is absent from the input, where read_record
// permits that, keeps its default.
codec::Decoded<VaultHeader> VaultHeader::read_cbor(codec::CborReader& r) {
  VaultHeader h;
  codec::DecodeStatus read = codec::read_record(r, kFields, [&](std::size_t field) -> codec::DecodeStatus {
    // There is no default branch, so a compiler that checks switches over enums can point out a
    // Field without a case.
    switch (static_cast<Field>(field)) {
      case kVaultId: {
        QB_ASSIGN_OR_RETURN(h.vault_id, r.read_uuid());
        break;
      }
      case kVersion: {
        QB_ASSIGN_OR_RETURN(h.version, r.read_u32());
        break;
      }
      case kDeviceId: {
        QB_ASSIGN_OR_RETURN(h.device_id, r.read_uuid());
        break;
      }
      // Fills the fixed-size salt in place, so there is a status to test but no value to assign.
      case kSalt: QB_TRY(r.read_byte_array(h.salt)); break;
      case kKdfParams: {
        QB_ASSIGN_OR_RETURN(h.kdf_params, crypto::read_kdf_params(r));
        break;
      }
      case kEncryptedVaultKey: {
        QB_ASSIGN_OR_RETURN(h.encrypted_vault_key, r.read_bytes());
        break;
      }
      case kRekeyEpoch: {
        QB_ASSIGN_OR_RETURN(h.rekey_epoch, r.read_u64());
        break;
      }
      case kRecoveryWrappedVk: {
        QB_ASSIGN_OR_RETURN(h.recovery_wrapped_vk, r.read_bytes());
        break;
      }
      case kRekeyInProgress: {
        QB_ASSIGN_OR_RETURN(h.rekey_in_progress, r.read_bool());
        break;
      }
      case kNewVaultKeyEnc: {
        QB_ASSIGN_OR_RETURN(h.new_vault_key_enc, r.read_bytes());
        break;
      }
      case kNewRecoveryWrappedVk: {
        QB_ASSIGN_OR_RETURN(h.new_recovery_wrapped_vk, r.read_bytes());
        break;
      }
      case kRekeyPhase: {
        QB_ASSIGN_OR_RETURN(h.rekey_phase, r.read_u8());
        break;
      }
      case kRekeyCursor: {
        QB_ASSIGN_OR_RETURN(h.rekey_cursor, r.read_text());
        break;
      }
    }
    return {};
  });
  if (!read.ok()) return std::move(read).error();
  return h;
}

// A decoder failure becomes invalid_header, with the decoder's description appended.
Result<VaultHeader> VaultHeader::from_bytes(std::span<const std::uint8_t> bytes) {
  codec::CborReader r(bytes);
  auto h = read_cbor(r);
  if (!h.ok()) return VaultError::invalid_header("header read: " + h.error().message);
  return std::move(h).value();
}

// The file holds the wraps of the vault key, so a half-written one could leave the vault
// impossible to open; hence the atomic write. Mode 0600 lets only the owner read and write it.
Status VaultHeader::write_to_file(const std::filesystem::path& path) const {
  QB_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> bytes, to_bytes());
  return fs::write_file_atomic(path, bytes, 0600);
}

// The size limit goes to read_file, so it applies before any decoding starts.
Result<VaultHeader> VaultHeader::read_from_file(const std::filesystem::path& path) {
  QB_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> bytes, fs::read_file(path, kMaxHeaderFileBytes));
  return from_bytes(bytes);
}

Result<platform::Key32> VaultHeader::derive_master_key(std::span<const std::uint8_t> password) const {
  // The header file's costs are bounded before Argon2 takes any memory.
  QB_TRY(crypto::check_file_kdf_params(kdf_params, "vault header"));
  return crypto::kdf::derive_master_key(password, salt, kdf_params);
}

// A failed unwrap is reported as a wrong password, though a damaged wrap or a changed vault id,
// version, device id or epoch ends the same way. Errors from the cost check or the key derivation
// are passed on as they are.
Result<platform::Key32> VaultHeader::unlock(std::span<const std::uint8_t> password) const {
  QB_ASSIGN_OR_RETURN(const platform::Key32 master, derive_master_key(password));
  auto plain = crypto::cipher::decrypt(master, encrypted_vault_key, password_wrap_data());
  if (!plain.ok()) return VaultError::invalid_password();
  return key_from(*plain);
}

// Uses the recovery key directly as the wrapping key, so the password, the salt and the cost
// parameters play no part. A wrong recovery key also comes back as invalid_password.
Result<platform::Key32> VaultHeader::unlock_with_recovery_key(std::span<const std::uint8_t, 32> recovery_key) const {
  auto plain = crypto::cipher::decrypt(recovery_key, recovery_wrapped_vk, recovery_wrap_data());
  if (!plain.ok()) return VaultError::invalid_password();
  return key_from(*plain);
}

}  // namespace vault_core
