// Creating, opening, recovering and locking the vault, and the steps the other opening commands
// share.
#include "desktop/commands/auth.hpp"

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <future>
#include <system_error>
#include <utility>

#include "core/codec/hex.hpp"
#include "core/codec/text.hpp"
#include "core/codec/white_space.hpp"
#include "core/crypto/bip39.hpp"
#include "core/fs.hpp"
#include "core/store/db.hpp"
#include "desktop/commands/guarded.hpp"
#include "desktop/commands/handlers.hpp"
#include "desktop/config.hpp"

namespace vault_desktop::commands {

namespace fsys = std::filesystem;
using vault_core::Vault;
using vault_core::codec::bytes_of;
using vault_core::codec::trim_white_space;
using vault_core::platform::Key32;

namespace {

// Shared by the two failures in the hex branch below that have no more exact reason: a wrong
// length and a decoding that yields nothing.
constexpr std::string_view kRecoveryKeyLength = "Recovery key must be 32 bytes (64 hex chars or 24 mnemonic words)";

// A backup holds the whole vault, its operation history included, and a restore keeps it in
// memory a few times over; this leaves room for vaults far beyond 10k entries and 100k operations.
constexpr std::uint64_t kMaxBackupFileBytes = std::uint64_t{512} << 20;

// Plain ASCII ranges, so the answer does not depend on the process locale.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// Creating and restoring both take their parameters from here, so an override set in the shared
// state reaches both.
vault_core::crypto::KdfParams new_vault_kdf(const SharedState& shared) {
  return shared.test_kdf != nullptr ? *shared.test_kdf : vault_core::crypto::KdfParams::defaults();
}

// Returns nothing when the password is acceptable, otherwise the whole error text. Trimming serves
// only the emptiness test: the length is that of the password as given, outer spaces included, and
// it counts bytes, so a two-byte UTF-8 character counts as two.
std::optional<std::string> check_master_password(std::string_view password, std::string_view empty_text,
                                                 std::string_view short_prefix) {
  if (trim_white_space(password).empty()) return std::string(empty_text);
  if (password.size() < kMinMasterPasswordBytes)
    return std::string(short_prefix) + "must be at least " + std::to_string(kMinMasterPasswordBytes) + " characters";
  return std::nullopt;
}

// Accepts the mnemonic or the hex form and returns the same kind of key for both. The hex checks
// run from parity through digits to length, which decides the message: "abc" has an odd number of
// digits, "zz" an invalid character at position 0, and "abcd" the wrong length.
Outcome<Key32> parse_recovery_key_input(std::string_view input) {
  const std::string_view text = trim_white_space(input);
  if (text.empty()) return Failure{"Recovery key cannot be empty"};
  // Outer white space is already gone, so a space here must separate words. Words separated only
  // by tabs or line breaks do not match and are judged as hex.
  if (text.find(' ') != std::string_view::npos) {
    auto key = vault_core::crypto::bip39::mnemonic_to_bytes(text);
    if (!key.ok()) return Failure{"Invalid recovery key mnemonic: " + key.error().message()};
    return *key;
  }
  if (text.size() % 2 != 0) return Failure{"Invalid recovery key hex: Odd number of digits"};
  // The reported position counts bytes from the start of the trimmed text, not of what was typed.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_hex_digit(text[i]))
      return Failure{"Invalid recovery key hex: Invalid character '" + std::string(1, text[i]) + "' at position " +
                     std::to_string(i)};
  }
  if (text.size() != 2 * Key32::size()) return Failure{std::string(kRecoveryKeyLength)};
  auto bytes = vault_core::codec::hex_decode(text);
  if (!bytes) return Failure{std::string(kRecoveryKeyLength)};
  Key32 key(std::span<const std::uint8_t, 32>(bytes->data(), 32));
  // The key has its own copy by now, so the decoded buffer is cleared before its memory is given
  // back.
  vault_core::platform::secure_wipe(bytes->data(), bytes->size());
  return key;
}

// Both texts encode the same 32 bytes, and parse_recovery_key_input takes either of them back.
nlohmann::ordered_json recovery_key_to_display(const Key32& key) {
  const auto words = vault_core::crypto::bip39::bytes_to_mnemonic(key.bytes());
  nlohmann::ordered_json j;
  j["mnemonic"] = std::string(vault_core::codec::text_of(words.bytes()));
  j["hex"] = vault_core::codec::hex_lower(key.bytes());
  return j;
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge time; it
  // becomes 0 instead.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

namespace {

// Kept outside the vault folder, so that the folder put back alone from an older copy is known
// for one: $XDG_STATE_HOME/quillborn/own-history/<vault>-<device> (else ~/.local/state/...).
std::optional<std::filesystem::path> own_history_mark_path(const Vault& vault) {
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  // A relative XDG_STATE_HOME is passed over, as the XDG convention asks, and so is an empty one,
  // which is not absolute either. The home folder is tried next.
  if (xdg != nullptr && std::filesystem::path(xdg).is_absolute()) {
    base = xdg;
  } else if (home != nullptr && *home != '\0') {
    base = std::filesystem::path(home) / ".local" / "state";
  } else {
    // With neither variable usable there is no place for a mark, and the caller goes on without
    // one.
    return std::nullopt;
  }
  // Both ids are in the name, so two vaults, or two devices of one vault, do not share a mark.
  return base / "quillborn" / "own-history" /
         (vault.header().vault_id.to_string() + "-" + vault.device_id().to_string());
}

// Without its mark the vault still opens: a put-back folder then settles at its first answer.
void watch_own_history(Vault& vault) {
  const auto mark = own_history_mark_path(vault);
  if (!mark) return;
  std::error_code ec;
  std::filesystem::create_directories(mark->parent_path(), ec);
  // Applied on every opening, so a folder that already existed with wider permissions is narrowed
  // to its owner too.
  if (!ec) std::filesystem::permissions(mark->parent_path(), std::filesystem::perms::owner_all, ec);
  const auto watched = vault.watch_own_history(*mark);
  // Either failure is only logged and never returned to the caller. The folder's error is tested
  // first because watched may have succeeded, and its error is read only when ec is clear.
  if (ec || !watched.ok())
    std::fprintf(stderr, "quillborn: own history mark %s unusable: %s\n", mark->c_str(),
                 ec ? ec.message().c_str() : watched.error().message().c_str());
}

}  // namespace

// The common last step of every command here that opens a vault. It takes ownership of the vault,
// so a failure closes the new one. The slow index pass runs before the state lock is taken, and
// until the slot is reset a failure leaves the previous session in place.
Outcome<bool> hand_over(SharedState& shared, Vault vault, const std::string& path, std::string_view index_prefix) {
  watch_own_history(vault);
  auto index = vault.build_search_index();
  // The pass leaves freed memory in the heaps of both its threads (rows read, entries decoded,
  // the previous session's pages): giving it back takes about 10 ms and keeps some 25 MiB off the
  // process of a 10k-entry vault.
  malloc_trim(0);
  if (!index.ok()) return Failure{std::string(index_prefix) + index.error().message()};
  auto holding = shared.state.lock();
  if (!holding.ok()) return Failure{"lock error: " + holding.error()};
  // The path is remembered only once the index is built and the lock is held, so an opening that
  // failed earlier does not replace the remembered path.
  persist_vault_path(path);
  VaultSession session = VaultSession::create(std::move(vault), path, holding.value().clock());
  session.index = std::move(*index);
  auto& slot = holding.value().session();
  slot.reset();  // the old vault closes before the new session is stored
  slot.emplace(std::move(session));
  return true;
}

namespace {

// The keyring answers over D-Bus: its round trips run while the index is built.
Outcome<bool> hand_over_refreshing_quick_unlock(SharedState& shared, Vault vault, const std::string& path) {
  // The key is copied into the task before the vault is moved away below. The path is only
  // borrowed, so the task must end before this function returns.
  std::future<void> refreshed =
      std::async(std::launch::async, [&path, key = vault.vault_key()] { refresh_quick_unlock_item(path, key); });
  auto done = hand_over(shared, std::move(vault), path, kIndexPrefixOpen);
  // Waits without calling get, so an exception from the refresh is not rethrown here and cannot
  // fail an opening that succeeded.
  refreshed.wait();
  return done;
}

}  // namespace

nlohmann::ordered_json backup_reminder(std::optional<std::uint64_t> last_backup_ms, std::uint64_t now) {
  constexpr std::uint64_t kThresholdMs = 2'592'000'000;
  constexpr std::uint64_t kDayMs = 86'400'000;
  nlohmann::ordered_json j;
  // With no backup on record only needs_backup is set; the other two keys are left out rather than
  // given as null.
  if (!last_backup_ms) {
    j["needs_backup"] = true;
    return j;
  }
  // A last backup later than now, as after the clock was set back, counts as no time elapsed
  // instead of wrapping.
  const std::uint64_t elapsed = now > *last_backup_ms ? now - *last_backup_ms : 0;
  // The threshold is 30 days and has to be exceeded: at exactly 30 days the answer is false, one
  // millisecond later it is true, and days_since_backup reads 30 in both cases because the
  // division rounds down.
  j["needs_backup"] = elapsed > kThresholdMs;
  j["last_backup_ms"] = *last_backup_ms;
  j["days_since_backup"] = elapsed / kDayMs;
  return j;
}

Outcome<Key32> decode_fixed_32(std::string_view name, std::span<const std::uint8_t> bytes) {
  // This test has to precede the fixed-size span, which takes 32 bytes from the pointer whatever
  // the real length. For 31 bytes the message ends in "(got 31)".
  if (bytes.size() != Key32::size())
    return Failure{std::string(name) + " must be exactly 32 bytes (got " + std::to_string(bytes.size()) + ")"};
  return Key32(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}

// ---- commands ----

Reply create_vault(CommandCall& call) {
  const std::string& path = text_arg(call, 0);
  const std::string& password = text_arg(call, 1);
  // Checked before the task starts, so a refused password leaves no folder behind.
  if (auto bad = check_master_password(password, "Master password cannot be empty", "Master password "))
    return Reply::error(*bad);
  return run_task([&]() -> Reply {
    std::error_code ec;
    (void)fsys::status(path, ec);
    // Set when the path cannot be looked up, in which case the folder and its missing parents are
    // made. A path that exists is left for Vault::create to judge.
    if (ec) {
      std::error_code mk;
      fsys::create_directories(path, mk);
      if (mk) return Reply::error("Cannot create directory " + path + ": " + mk.message());
    }
    auto created = Vault::create(path, bytes_of(password), new_vault_kdf(call.shared), call.shared.state.clock());
    if (!created.ok()) return Reply::error("Failed to create vault: " + created.error().message());
    // The display is made first because the next line wipes the raw key. It is answered only after
    // hand_over has put the session in place.
    nlohmann::ordered_json display = recovery_key_to_display(created->recovery_key);
    vault_core::platform::secure_wipe(created->recovery_key.data(), Key32::size());
    auto done = hand_over(call.shared, std::move(created->vault), path, kIndexPrefixCreate);
    if (!done.ok()) return Reply::error(done.error());
    return Reply::value(std::move(display));
  });
}

Reply unlock(CommandCall& call) {
  const std::string& path = text_arg(call, 0);
  const std::string& password = text_arg(call, 1);
  return run_task([&]() -> Reply {
    auto vault = Vault::open(path, bytes_of(password), call.shared.state.clock());
    if (!vault.ok()) return Reply::error("Failed to unlock vault: " + vault.error().message());
    // Goes through the refreshing variant, so the quick-unlock item is brought in line with the
    // key this opening ended up with.
    auto done = hand_over_refreshing_quick_unlock(call.shared, std::move(*vault), path);
    if (!done.ok()) return Reply::error(done.error());
    return Reply::value(nullptr);
  });
}

Reply lock(CommandCall& call) {
  auto holding = call.shared.state.lock();
  if (!holding.ok()) return Reply::error("lock error: " + holding.error());
  // Resetting an empty slot does nothing, so locking twice succeeds both times.
  holding.value().session().reset();
  return Reply::value(nullptr);
}

// Does more than report: a session found past its idle timeout is closed here. It does not touch
// last_activity, so asking repeatedly does not keep a session alive.
Reply is_unlocked(CommandCall& call) {
  auto holding = call.shared.state.lock();
  // A lock that cannot be taken is answered as not unlocked, not as an error.
  if (!holding.ok()) return Reply::value(false);
  auto& slot = holding.value().session();
  if (!slot) return Reply::value(false);
  const auto now = holding.value().clock().monotonic();
  // An activity time not earlier than now counts as zero idle time, so the difference cannot go
  // negative.
  const auto elapsed = now > slot->last_activity ? now - slot->last_activity : std::chrono::steady_clock::duration{};
  // Reaching the timeout exactly already counts as idle: with a limit of 300 s the session ends at
  // 300 s, not after it.
  if (elapsed >= slot->idle_timeout) {
    slot.reset();
    return Reply::value(false);
  }
  return Reply::value(true);
}

// Needs no open vault: it parses either form of the key and answers with both, so a typed key can
// be checked and shown before it is used.
Reply normalize_recovery_key(CommandCall& call) {
  auto key = parse_recovery_key_input(text_arg(call, 0));
  if (!key.ok()) return Reply::error(key.error());
  return Reply::value(recovery_key_to_display(key.value()));
}

// Guarded: the answer is a secret, never handed out by a session that has gone idle.
Reply get_pending_recovery_key(CommandCall& call) {
  Opened o = open_guarded(call);
  if (o.session == nullptr) return Reply::error(o.error);
  auto key = o.session->vault.unconfirmed_recovery_key();
  if (!key.ok()) return Reply::error("Failed to read the recovery key: " + key.error().message());
  // A null answer means that no recovery key is waiting for confirmation; it is not a failure.
  if (!*key) return Reply::value(nullptr);
  return Reply::value(recovery_key_to_display(**key));
}

Reply confirm_recovery_key(CommandCall& call) {
  Opened o = open_guarded(call);
  if (o.session == nullptr) return Reply::error(o.error);
  if (auto s = o.session->vault.confirm_recovery_key(); !s.ok())
    return Reply::error("Failed to confirm the recovery key: " + s.error().message());
  return Reply::value(nullptr);
}

Reply unlock_with_recovery_key(CommandCall& call) {
  const std::string& path = text_arg(call, 0);
  const std::string& new_password = text_arg(call, 2);
  // The new password and then the key are checked before anything touches the vault, so when both
  // are bad the password's message is the one returned.
  if (auto bad = check_master_password(new_password, "New master password cannot be empty", "New master password "))
    return Reply::error(*bad);
  auto key = parse_recovery_key_input(text_arg(call, 1));
  if (!key.ok()) return Reply::error(key.error());
  return run_task([&]() -> Reply {
    // A rotation another device left pending completes under the new password, as an opening
    // with it would; the quick-unlock item then follows the new key.
    auto vault = Vault::recover_access_with_recovery_key(path, key.value(), bytes_of(new_password),
                                                         call.shared.state.clock());
    if (!vault.ok()) return Reply::error("Failed to recover vault access: " + vault.error().message());
    auto done = hand_over_refreshing_quick_unlock(call.shared, std::move(*vault), path);
    if (!done.ok()) return Reply::error(done.error());
    return Reply::value(nullptr);
  });
}

namespace {

// Present (not null) and not empty after trimming: the trimmed text.
std::optional<std::string_view> supplied_text(const CommandCall& call, std::size_t i) {
  // An argument left out or null holds no string and so counts as not supplied. The returned view
  // points into the call's arguments and is valid only as long as they are.
  const auto* text = std::get_if<std::string>(&call.args[i]);
  if (text == nullptr) return std::nullopt;
  std::string_view trimmed = trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

Reply restore_vault(CommandCall& call) {
  const std::string& path = text_arg(call, 0);
  const std::string& password = text_arg(call, 1);
  const std::string& backup_path = text_arg(call, 2);
  if (auto bad = check_master_password(password, "Master password cannot be empty", "Master password "))
    return Reply::error(*bad);
  return run_task([&]() -> Reply {
    // The limit, 512 MiB or 536,870,912 bytes, bounds what is read into memory before any of the
    // backup is interpreted.
    auto file = vault_core::fs::read_file(backup_path, kMaxBackupFileBytes);
    if (!file.ok()) return Reply::error("Failed to read backup file " + backup_path + ": " + file.error().message());
    const auto params = new_vault_kdf(call.shared);
    const auto& clock = call.shared.state.clock();
    std::optional<vault_core::RestoredVault> restored;
    // A supplied passphrase wins over a recovery key, and if it fails the key is not tried. A
    // blank passphrase counts as absent and lets the key be used. The passphrase is passed on
    // trimmed, while the new master password goes in exactly as given.
    if (auto passphrase = supplied_text(call, 3)) {
      auto r = Vault::restore_from_backup_with_passphrase(path, bytes_of(password), *file, bytes_of(*passphrase),
                                                          true, params, clock);
      if (!r.ok()) return Reply::error("Restore failed with passphrase: " + r.error().message());
      restored.emplace(std::move(*r));
    } else if (auto input = supplied_text(call, 4)) {
      auto key = parse_recovery_key_input(*input);
      if (!key.ok()) return Reply::error(key.error());
      auto r = Vault::restore_from_backup_with_recovery_key(path, bytes_of(password), *file, key.value(), true,
                                                            params, clock);
      if (!r.ok()) return Reply::error("Restore failed with recovery key: " + r.error().message());
      restored.emplace(std::move(*r));
    } else {
      return Reply::error("Provide either backup passphrase or recovery key to restore.");
    }
    // Refers into restored, and hand_over moves the vault out at the end, so everything read from
    // it, the entries and the device count, has to come before that.
    Vault& vault = restored->vault;
    auto entries = vault.list_entries();
    if (!entries.ok()) return Reply::error("Failed to list restored entries: " + entries.error().message());
    std::uint64_t devices = 0;
    {
      // The count runs in a lambda of its own so that the assigning macros can return a vault
      // error from it; the surrounding task returns a Reply instead.
      auto counted = [&]() -> vault_core::Result<std::uint64_t> {
        QB_ASSIGN_OR_RETURN(vault_core::store::Statement s, vault.db().prepare("SELECT COUNT(*) FROM devices"));
        QB_ASSIGN_OR_RETURN(const bool row, s.step());
        // A plain COUNT(*) yields one row even for an empty table, so a missing row is reported as
        // a database error, not as zero devices.
        if (!row) return vault_core::VaultError::database(101, "no row");
        return s.column_u64(0);
      }();
      if (!counted.ok()) return Reply::error("Failed to count restored devices: " + counted.error().message());
      devices = *counted;
    }
    nlohmann::ordered_json result;
    result["entries_recovered"] = static_cast<std::uint64_t>(entries->size());
    result["devices_restored"] = devices;
    result["mode"] = "security";
    result["forced_rekey"] = true;
    // Present only when the restore produced a new key. It is rendered before the wipe, and the
    // reply then holds the copy to be shown.
    if (restored->recovery_key) {
      result["new_recovery_key"] = recovery_key_to_display(*restored->recovery_key);
      vault_core::platform::secure_wipe(restored->recovery_key->data(), Key32::size());
    }
    // Unlike unlock and unlock_with_recovery_key, this uses the plain hand_over, so restoring does
    // not refresh the quick-unlock item. The result is answered only once the session is in place.
    auto done = hand_over(call.shared, std::move(vault), path, kIndexPrefixOpen);
    if (!done.ok()) return Reply::error(done.error());
    return Reply::value(std::move(result));
  });
}

}  // namespace vault_desktop::commands
