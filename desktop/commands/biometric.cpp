// Quick unlock: a copy of the vault key in the Secret Service, per vault path text.
#include <string>

#include "core/codec/base64.hpp"
#include "core/codec/text.hpp"
#include "core/codec/white_space.hpp"
#include "desktop/commands/auth.hpp"
#include "desktop/commands/handlers.hpp"
#include "desktop/commands/keyring.hpp"

namespace vault_desktop::commands {

using vault_core::platform::Key32;
using vault_core::platform::secure_wipe;

namespace {

}  // namespace

// Reads the stored text, decodes it and checks its length, with a separate failure for each stage.
// The text and the decoded bytes are wiped on the way out of their stages, so on success only the
// returned key remains.
Outcome<Key32> load_biometric_vault_key(std::string_view vault_path) {
  auto secret = keyring::read_secret(keyring::account_for(vault_path));
  if (!secret.ok()) return Failure{"No secure unlock credential found: " + secret.error()};
  std::string& text = secret.value();
  auto bytes = vault_core::codec::base64_decode(vault_core::codec::trim_white_space(text));
  // The trimmed view points into this text, so the wipe has to follow the decoding.
  secure_wipe(text.data(), text.size());
  if (!bytes.ok()) return Failure{"Invalid secure unlock credential encoding: " + bytes.error().message};
  std::vector<std::uint8_t>& raw = bytes.value();
  // The length is tested on the decoded bytes because the text cannot show it: with padding, 31
  // and 32 bytes both encode to 44 characters.
  if (raw.size() != Key32::size()) {
    secure_wipe(raw.data(), raw.size());
    return Failure{"Invalid secure unlock credential key length"};
  }
  Key32 key(std::span<const std::uint8_t, 32>(raw.data(), 32));
  secure_wipe(raw.data(), raw.size());
  return key;
}

void refresh_quick_unlock_item(const std::string& path, const Key32& current) {
  auto stored = load_biometric_vault_key(path);
  // A stored item that does not decode to 32 bytes also ends here and is left as it is.
  if (!stored.ok()) return;
  if (stored.value() == current) return;
  std::string text = vault_core::codec::base64_encode(current.bytes());
  (void)keyring::store_secret(keyring::account_for(path), text);
  secure_wipe(text.data(), text.size());
}

// Configured means that a well-formed key can be loaded, not merely that an item exists. It needs
// no open vault, and whether the key still opens the file is not tested.
Reply biometric_status(CommandCall& call) {
  nlohmann::ordered_json j;
  j["configured"] = load_biometric_vault_key(text_arg(call, 0)).ok();
  return Reply::value(std::move(j));
}

// The account comes from the open session's path, while status and unlock use the path the caller
// passes; the item is found again only if both texts give the same account.
Reply enable_biometric_unlock(CommandCall& call) {
  auto holding = call.shared.state.lock();
  if (!holding.ok()) return Reply::error("lock error: " + holding.error());
  auto& slot = holding.value().session();
  if (!slot) return Reply::error(kVaultLocked);
  std::string text;
  {
    // The block ends this key object's life before the keyring is called.
    const Key32 key = slot->vault.vault_key();
    text = vault_core::codec::base64_encode(key.bytes());
  }
  auto stored = keyring::store_secret(keyring::account_for(slot->vault_path), text);
  // Wiped before the result is tested, so the failure path clears the encoded key too.
  secure_wipe(text.data(), text.size());
  if (!stored.ok()) return Reply::error("Failed to store secure unlock credential: " + stored.error());
  return Reply::value(nullptr);
}

// Removes only the keyring item; the vault and its session stay as they are.
Reply disable_biometric_unlock(CommandCall& call) {
  auto holding = call.shared.state.lock();
  if (!holding.ok()) return Reply::error("lock error: " + holding.error());
  auto& slot = holding.value().session();
  if (!slot) return Reply::error(kVaultLocked);
  auto removed = keyring::delete_secret(keyring::account_for(slot->vault_path));
  if (!removed.ok()) return Reply::error("Failed to clear secure unlock credential: " + removed.error());
  return Reply::value(nullptr);
}

// The keyring read and the opening run without the slot's lock. hand_over takes that lock itself,
// so it must not be held here. A failure at any stage leaves the session that was open before.
Reply unlock_with_biometric(CommandCall& call) {
  const std::string& path = text_arg(call, 0);
  auto key = load_biometric_vault_key(path);
  if (!key.ok()) return Reply::error(key.error());
  try {
    auto vault = vault_core::Vault::open_with_vault_key(path, key.value(), call.shared.state.clock());
    if (!vault.ok()) return Reply::error("Failed to unlock with secure unlock credential: " + vault.error().message());
    auto done = hand_over(call.shared, std::move(*vault), path, kIndexPrefixOpen);
    if (!done.ok()) return Reply::error(done.error());
  } catch (const std::exception& e) {
    return Reply::error(std::string("task join error: ") + e.what());
  }
  return Reply::value(nullptr);
}

}  // namespace vault_desktop::commands
