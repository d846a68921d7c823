#pragma once
// Labels of the pairing exchange. Permanent: both devices of a pairing mix these exact bytes into
// their keys and proofs, so a value here is never changed, only a new label added beside it.
#include <string_view>

namespace vault_core::pairing {

// SPAKE2 identities of the host (side A) and of the joining device (side B).
inline constexpr std::string_view kHostIdentity = "quillborn-host";
static_assert(kHostIdentity.size() == 14);
inline constexpr std::string_view kClientIdentity = "quillborn-client";
static_assert(kClientIdentity.size() == 16);

// HKDF info of the key that wraps the vault key, and that box's associated data.
inline constexpr std::string_view kTransferKeyLabel = "quillborn-pair-transfer-key";
static_assert(kTransferKeyLabel.size() == 27);
inline constexpr std::string_view kVaultKeyWrapLabel = "qb-pair-vault-key";
static_assert(kVaultKeyWrapLabel.size() == 17);
// Associated data of the bundle's vault key box: this label, then the BLAKE3 hash of the bundle's
// header bytes. The bundle has no integrity check of its own, and in relay mode the relay holds it.
inline constexpr std::string_view kVaultKeyHeaderWrapLabel = "qb-pair-vault-key-header-v1";
static_assert(kVaultKeyHeaderWrapLabel.size() == 27);

// The proof of possession signs kProofSigningLabel followed by an HMAC-SHA256, keyed by HKDF of
// the shared key under kProofKeyLabel, over everything the joining device submits. A relay that
// swaps keys or the device id cannot recompute the HMAC without the PIN.
inline constexpr std::string_view kProofKeyLabel = "qb-pair-proof-key-v1";
static_assert(kProofKeyLabel.size() == 20);
inline constexpr std::string_view kProofSigningLabel = "qb-pair-proof-v1";
static_assert(kProofSigningLabel.size() == 16);

// HKDF info of the password scalar.
inline constexpr std::string_view kPasswordScalarInfo = "SPAKE2 pw";
static_assert(kPasswordScalarInfo.size() == 9);

}  // namespace vault_core::pairing
