// Remote completion of a vault key rotation. Not built yet: a RekeyComplete operation is refused
// with an error rather than recorded, so no device believes it took the new key.
#include "core/sync/engine.hpp"

namespace vault_core::sync {

Result<ApplyResult> apply_rekey_complete(store::VaultDb&, const platform::Key32&, const crdt::Operation&) {
  return VaultError::invalid_header("remote vault key rotation is not built");
}

}  // namespace vault_core::sync
