#pragma once
// The vault commands' shared steps: the master password rule, the typed recovery key reader, the
// recovery key's display form, the session hand-over and the backup reminder's arithmetic
// (namespace vault_desktop::commands). The commands themselves are in handlers.hpp.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/crypto/kdf_params.hpp"
#include "core/platform.hpp"
#include "core/vault/vault.hpp"
#include "desktop/outcome.hpp"
#include "desktop/shared_state.hpp"

namespace vault_desktop::commands {

inline constexpr std::size_t kMinMasterPasswordBytes = 8;
inline constexpr std::string_view kIndexPrefixCreate = "search index: ";
inline constexpr std::string_view kIndexPrefixOpen = "Failed to build search index: ";

// The cost of every vault the commands create or restore, unless a test host set its own.
vault_core::crypto::KdfParams new_vault_kdf(const SharedState& shared);

// Trimmed (Unicode White_Space) not empty, else `empty_text`; untrimmed at least 8 bytes of
// UTF-8, else `short_prefix` + "must be at least 8 characters". The password is used untrimmed.
std::optional<std::string> check_master_password(std::string_view password, std::string_view empty_text,
                                                 std::string_view short_prefix);

// 24 words when the trimmed text holds a blank (U+0020), otherwise 64 hex digits. Failures:
// "Recovery key cannot be empty", "Invalid recovery key mnemonic: {}", "Invalid recovery key hex: {}"
// ("Odd number of digits" / "Invalid character '{c}' at position {n}"), and
// "Recovery key must be 32 bytes (64 hex chars or 24 mnemonic words)". The texts never hold the key.
Outcome<vault_core::platform::Key32> parse_recovery_key_input(std::string_view input);

// {"mnemonic": 24 words joined by single blanks, "hex": 64 lower-case digits}.
nlohmann::ordered_json recovery_key_to_display(const vault_core::platform::Key32& key);

// Milliseconds since the Unix epoch on the system clock; 0 before it.
std::uint64_t now_ms();

// Makes an opened vault the process's open vault: builds its index (failure: `index_prefix` + the
// vault error), then under one holding of the slot remembers `path` in the configuration file and
// replaces the session. Any failure leaves the slot as it was.
Outcome<bool> hand_over(SharedState& shared, vault_core::Vault vault, const std::string& path,
                        std::string_view index_prefix);

// The reminder record for a recorded backup time (none: never backed up) at wall time `now`.
nlohmann::ordered_json backup_reminder(std::optional<std::uint64_t> last_backup_ms, std::uint64_t now);

// Exactly 32 bytes, else "{name} must be exactly 32 bytes (got {n})".
Outcome<vault_core::platform::Key32> decode_fixed_32(std::string_view name, std::span<const std::uint8_t> bytes);

// The quick-unlock key stored for this path text: "No secure unlock credential found: {}",
// "Invalid secure unlock credential encoding: {}", "Invalid secure unlock credential key length".
Outcome<vault_core::platform::Key32> load_biometric_vault_key(std::string_view vault_path);

// After an opening: when a quick-unlock item for `path` holds a key other than the vault's (a key
// rotation completed meanwhile), it is replaced with the current key. Silent; no item, no change.
void refresh_quick_unlock_item(const std::string& path, const vault_core::platform::Key32& current);

}  // namespace vault_desktop::commands
