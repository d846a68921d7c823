#pragma once
// Snapshots: one device's signed, sealed copy of the whole replicated state (entries with their
// tombstones, devices, agents, policies). Namespace sync (module sync::snapshot).
//
// CBOR form (write_snapshot): a map of 6, keys "device_id" (bytes 16), "version_vector",
// "state_hash" (array of 32 integers), "data" (bytes), "signature" (bytes), "created_at". The
// reader takes the keys in any order as text or bytes, skips unknown ones, all six required;
// state_hash also as a byte string, data and signature also as arrays of integers.
//
// Signed input (signing_payload, 72 + n bytes): kSnapshotSigningLabel (with its zero byte), the
// 16 id bytes, the version vector's n bytes, the state hash, created_at u64 little-endian. The
// bundle is bound to the signature only through the state hash, which verify_state_hash_against_bundle
// proves on a scratch database.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/clock.hpp"
#include "core/codec/decoded.hpp"
#include "core/codec/uuid.hpp"
#include "core/crdt/vv.hpp"
#include "core/crypto/keys.hpp"
#include "core/error.hpp"
#include "core/platform.hpp"
#include "core/sync/snapshot_bundle.hpp"

namespace vault_core::store {
class VaultDb;
}

namespace vault_core::sync {

// Stored snapshots kept per device after each creation.
inline constexpr int kSnapshotsKept = 3;

struct Snapshot {
  codec::Uuid device_id;
  crdt::VersionVector version_vector;
  std::array<std::uint8_t, 32> state_hash{};
  std::vector<std::uint8_t> data;       // sealed bundle
  std::vector<std::uint8_t> signature;  // 64 bytes as made
  std::uint64_t created_at = 0;         // ms since the Unix epoch

  std::vector<std::uint8_t> signing_payload() const;

  // State hash first, then the four tables, sealed under vault_key, signed, stored; afterwards at
  // most the kSnapshotsKept newest rows of device_id remain (created_at, then id). Failures:
  // Database, Serialization "snapshot bundle: ...", the cipher's error; nothing stored, except
  // that a failed prune keeps the new row.
  static Result<Snapshot> create(store::VaultDb& db, const codec::Uuid& device_id,
                                 const crdt::VersionVector& version_vector, const platform::Key32& vault_key,
                                 const crypto::keys::SigningKeyPair& signing_key, const Clock& time = system_clock());
  // The device's newest stored snapshot (created_at, then id); nothing when it has none. A stored
  // row that does not read: Database, or Serialization "snapshot vv decode: ...".
  static Result<std::optional<Snapshot>> load_latest(store::VaultDb& db, const codec::Uuid& device_id);
  // The version vector of the newest stored snapshot of any device; Serialization "vv decode: ...".
  static Result<std::optional<crdt::VersionVector>> load_latest_vv(store::VaultDb& db);

  // InvalidSignature for a key that is not 32 bytes or no curve point, a signature that is not
  // 64 bytes, or a mismatch.
  Status verify(std::span<const std::uint8_t> public_key) const;
  // InvalidPassword when data does not open; Serialization "snapshot bundle: ..." when the
  // plaintext is no bundle. The plaintext is wiped either way.
  Result<SnapshotBundle> decrypt(const platform::Key32& vault_key) const;
  // Applies the bundle to an empty in-memory database and compares its state hash:
  // InvalidHeader "snapshot state hash mismatch".
  Status verify_state_hash_against_bundle(const SnapshotBundle& bundle, const platform::Key32& vault_key) const;
  // Signature with the given key, decryption, state-hash proof; the first failure.
  Result<SnapshotBundle> verify_and_decrypt(const platform::Key32& vault_key,
                                            std::span<const std::uint8_t> signer_public_key) const;
  // Decryption, then the key of `signer` from the bundle's own devices (InvalidHeader "snapshot
  // signer {id} missing from bundle devices", InvalidKeyLength 32), signature, proof. Only for a
  // join, where the caller has checked that `signer` is the device it paired with.
  Result<SnapshotBundle> verify_and_decrypt_with_bundle_signer(const platform::Key32& vault_key,
                                                               const codec::Uuid& signer) const;

  // Writes the bundle in one transaction; nothing stays on failure. Absent rows are inserted as
  // the bundle has them. Present rows merge: entries field by field by stamp (both blobs opened
  // with vault_key; row clock and tombstone from the greater row stamp, the earlier created_at);
  // devices keep their keys and name, and take the greater revoked and last_seen; agents and
  // policies stay as they are, their operations settle them.
  static Status apply(const SnapshotBundle& bundle, store::VaultDb& db, const platform::Key32& vault_key);

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

void write_snapshot(codec::CborWriter& w, const Snapshot& s);
std::vector<std::uint8_t> encode_snapshot(const Snapshot& s);
codec::Decoded<Snapshot> read_snapshot_cbor(codec::CborReader& r);
codec::Decoded<Snapshot> decode_snapshot(std::span<const std::uint8_t> bytes);

}  // namespace vault_core::sync
