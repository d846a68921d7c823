// Master password change, backup export and the backup reminder: synchronous commands on the
// open vault that test only that a session is there (no idle guard).
#include <filesystem>
#include <system_error>

#include "core/codec/text.hpp"
#include "core/codec/white_space.hpp"
#include "core/fs.hpp"
#include "desktop/commands/auth.hpp"
#include "desktop/commands/handlers.hpp"

namespace vault_desktop::commands {

namespace fsys = std::filesystem;
using vault_core::codec::bytes_of;
using vault_core::codec::trim_white_space;

// Both passwords are tested before the lock is taken, so malformed input is refused without
// waiting for the slot or renewing its activity time. The current password is trimmed only for the
// empty test; the vault receives both texts untrimmed.
Reply change_master_password(CommandCall& call) {
  const std::string& current = text_arg(call, 0);
  const std::string& next = text_arg(call, 1);
  if (trim_white_space(current).empty()) return Reply::error("Current master password cannot be empty");
  // The new password's length is counted in UTF-8 bytes: seven ASCII letters are refused, while
  // four two-byte letters make 8 and pass.
  if (auto bad = check_master_password(next, "Master password cannot be empty", "Master password "))
    return Reply::error(*bad);
  auto holding = call.shared.state.lock();
  if (!holding.ok()) return Reply::error("lock error: " + holding.error());
  auto& slot = holding.value().session();
  if (!slot) return Reply::error(kVaultLocked);
  // Restarted before the check, so a failed attempt also counts as activity.
  slot->last_activity = holding.value().clock().monotonic();
  if (auto s = slot->vault.change_password(bytes_of(current), bytes_of(next)); !s.ok()) {
    const std::string text = s.error().message();
    // The wrong-password case is recognised by the vault error's wording, compared in lower case.
    // If that wording changes in the core, this case falls through to the general failure text
    // below.
    if (vault_core::codec::ascii_lower(text).find("incorrect master password or header tampered") != std::string::npos)
      return Reply::error("Current master password is incorrect");
    return Reply::error("Failed to change master password: " + text);
  }
  return Reply::value(nullptr);
}

// Input is checked first, then the backup is built in memory, then the disk is touched, and the
// time is recorded last. The slot stays locked from the session test to the reply, so the session
// cannot be replaced halfway.
Reply export_backup(CommandCall& call) {
  const fsys::path out = text_arg(call, 0);
  // The backup is made under the trimmed passphrase, so blanks around the typed text are not part
  // of it. The view points into the call's arguments, which outlive its use here.
  const std::string_view passphrase = trim_white_space(text_arg(call, 1));
  if (passphrase.empty()) return Reply::error("Backup passphrase cannot be empty");
  auto key = parse_recovery_key_input(text_arg(call, 2));
  if (!key.ok()) return Reply::error(key.error());
  auto holding = call.shared.state.lock();
  if (!holding.ok()) return Reply::error("lock error: " + holding.error());
  auto& slot = holding.value().session();
  if (!slot) return Reply::error(kVaultLocked);
  auto bytes = slot->vault.create_backup_with_kdf(bytes_of(passphrase), key.value(), new_vault_kdf(call.shared));
  if (!bytes.ok()) return Reply::error("Failed to create backup: " + bytes.error().message());
  // A bare file name such as "vault.bak" has no parent and goes to the working directory, so there
  // is nothing to create.
  if (out.has_parent_path()) {
    std::error_code ec;
    fsys::create_directories(out.parent_path(), ec);
    if (ec) return Reply::error("Failed to create backup directory: " + ec.message());
  }
  remove_stale_export_temporaries(text_arg(call, 0));
  // A temporary beside the target, renamed over it: a failed export leaves an older backup whole.
  if (auto s = vault_core::fs::write_file_atomic(out, *bytes, 0600); !s.ok())
    return Reply::error("Failed to write backup file " + text_arg(call, 0) + ": " + file_failure_text(s.error()));
  // The time is taken only after the file is in place, so a failed write never counts as a backup.
  // If recording it fails, the command reports an error although the new file stays on disk.
  const std::uint64_t now = holding.value().clock().wall_ms();
  if (auto s = slot->vault.set_last_backup_ms(now); !s.ok())
    return Reply::error("Failed to record backup timestamp: " + s.error().message());
  nlohmann::ordered_json j;
  j["bytes_written"] = static_cast<std::uint64_t>(bytes->size());
  j["last_backup_ms"] = now;
  return Reply::value(std::move(j));
}

void remove_stale_export_temporaries(const std::string& path) {
  const fsys::path p(path);
  // A path ending in a separator names no file, so there is no name to match leftovers against.
  if (!p.has_filename()) return;
  vault_core::fs::remove_stale_temporaries(p.has_parent_path() ? p.parent_path() : fsys::path("."),
                                           p.filename().string(), vault_core::fs::kStaleTemporaryAgeS);
}

// Reading the status leaves the session's activity time alone. A vault never backed up is not an
// error: the empty time goes on to backup_reminder. The wall clock is the one export_backup stamps
// with, so the two times are comparable.
Reply get_backup_reminder_status(CommandCall& call) {
  auto holding = call.shared.state.lock();
  if (!holding.ok()) return Reply::error("lock error: " + holding.error());
  auto& slot = holding.value().session();
  if (!slot) return Reply::error(kVaultLocked);
  auto last = slot->vault.get_last_backup_ms();
  if (!last.ok()) return Reply::error("Failed to load backup metadata: " + last.error().message());
  return Reply::value(backup_reminder(*last, holding.value().clock().wall_ms()));
}

}  // namespace vault_desktop::commands
