/*
 * Turns the outer record of a backup into CBOR bytes and back. decode_backup_file matches the keys
 * of the map against kFields and fills a BackupFile by field index, looking at form alone;
 * parse_backup_file runs it first and then checks the contents, so a caller that wants a usable
 * file goes through the latter. to_bytes writes the same keys in the order of kFields, so the
 * table, the writer and the decoder's switch have to change together.
 */
#include "core/backup/file.hpp"

#include <string>

#include "core/codec/cbor.hpp"

namespace vault_core::backup {

namespace {

// A row's position is the index the switch in decode_backup_file receives, so moving a row without
// its case would store values in the wrong member. The false marks the one key that may be absent.
constexpr codec::RecordField kFields[] = {
    {"magic"},
    {"format_version"},
    {"passphrase_salt"},
    {"kdf_params"},
    {"passphrase_wrapped_dek"},
    {"recovery_wrapped_dek"},
    {"backup_wrapped_vault_key", false},
    {"encrypted_bundle"},
};

}  // namespace

std::vector<std::uint8_t> BackupFile::to_bytes() const {
  codec::CborWriter w;
  // The head states the number of pairs up front, so another key needs a higher count here.
  w.begin_map(8);
  w.write_text("magic");
  w.write_byte_array(magic);
  w.write_text("format_version");
  w.write_uint(format_version);
  w.write_text("passphrase_salt");
  w.write_byte_array(passphrase_salt);
  w.write_text("kdf_params");
  crypto::write_kdf_params(w, kdf_params);
  w.write_text("passphrase_wrapped_dek");
  w.write_bytes(passphrase_wrapped_dek);
  w.write_text("recovery_wrapped_dek");
  w.write_bytes(recovery_wrapped_dek);
  w.write_text("backup_wrapped_vault_key");
  w.write_bytes(backup_wrapped_vault_key);
  w.write_text("encrypted_bundle");
  w.write_bytes(encrypted_bundle);
  return w.take();
}

codec::Decoded<BackupFile> decode_backup_file(std::span<const std::uint8_t> bytes) {
  codec::CborReader r(bytes);
  BackupFile f;
  QB_TRY(codec::read_record(r, kFields, [&](std::size_t field) -> codec::DecodeStatus {
    switch (field) {
      case 0: return r.read_byte_array(f.magic);
      case 1: { QB_ASSIGN_OR_RETURN(f.format_version, r.read_u32()); break; }
      case 2: return r.read_byte_array(f.passphrase_salt);
      case 3: { QB_ASSIGN_OR_RETURN(f.kdf_params, crypto::read_kdf_params(r)); break; }
      case 4: { QB_ASSIGN_OR_RETURN(f.passphrase_wrapped_dek, r.read_bytes()); break; }
      case 5: { QB_ASSIGN_OR_RETURN(f.recovery_wrapped_dek, r.read_bytes()); break; }
      case 6: { QB_ASSIGN_OR_RETURN(f.backup_wrapped_vault_key, r.read_bytes()); break; }
      // Index 7, the last row of kFields.
      default: { QB_ASSIGN_OR_RETURN(f.encrypted_bundle, r.read_bytes()); break; }
    }
    return {};
  }));
  return f;
}

Result<BackupFile> parse_backup_file(std::span<const std::uint8_t> bytes) {
  auto decoded = decode_backup_file(bytes);
  if (!decoded.ok()) return VaultError::invalid_header("backup file: " + decoded.error().message);
  BackupFile f = std::move(decoded).value();
  // Tested before the version, so a foreign record is not reported as an unsupported version.
  if (f.magic != kBackupMagic) return VaultError::invalid_header("not a Quillborn backup");
  if (f.format_version != kBackupFormatVersion) {
    return VaultError::invalid_header("unsupported backup format version " + std::to_string(f.format_version) +
                                      " (expected " + std::to_string(kBackupFormatVersion) + ")");
  }
  // An absent key and a present but empty string look the same here, and both are refused.
  if (f.backup_wrapped_vault_key.empty()) {
    return VaultError::invalid_header(
        "missing backup_wrapped_vault_key (legacy backup format is unsupported or file is corrupted)");
  }
  return f;
}

}  // namespace vault_core::backup
