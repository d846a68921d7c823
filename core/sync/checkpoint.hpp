#pragma once
// Checkpoints: one device's signed statement of its vault state (version vector, state hash,
// time, optional agent-audit anchor summary), linked to that device's previous checkpoint by a
// BLAKE3 link hash. Namespace sync (module sync::checkpoint).
//
// Two CBOR forms that must not be mixed:
//   stored/wire form (write_checkpoint): map of 7 + one per audit field present, keys
//     "device_id" (bytes 16), "version_vector", "state_hash" (array of 32 integers),
//     "state_hash_version", "timestamp", "prev_hash" (array of 32 integers),
//     ["audit_anchor_hash" (array of integers)], ["audit_anchor_timestamp"], "signature" (bytes);
//   signing form (canonical_encode): the same without "signature", the two hashes as byte strings.
// Signed input: kCheckpointSigningLabel (with its zero byte), then the signing form.
//
// Link hash: BLAKE3(state_hash | version-vector bytes | timestamp u64 LE | prev_hash |
//   anchor hash present ? 0x01 hash : 0x00 | anchor time present ? 0x01 u64 LE : 0x00 | signature).
//
// The store functions run on the caller's connection, one statement at a time, with no
// transaction of their own; every SQL failure is Database.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <span>
#include <vector>

#include "core/clock.hpp"
#include "core/codec/decoded.hpp"
#include "core/codec/uuid.hpp"
#include "core/crdt/vv.hpp"
#include "core/crypto/keys.hpp"
#include "core/error.hpp"

namespace vault_core::store {
class VaultDb;
class Statement;
}  // namespace vault_core::store

namespace vault_core::sync {

using Hash32 = std::array<std::uint8_t, 32>;

inline constexpr std::uint32_t kStateHashVersion = 1;

struct Checkpoint {
  codec::Uuid device_id;
  crdt::VersionVector version_vector;
  Hash32 state_hash{};
  std::uint32_t state_hash_version = kStateHashVersion;
  std::uint64_t timestamp = 0;  // ms since the Unix epoch
  Hash32 prev_hash{};           // zeros for a device's first checkpoint
  std::optional<std::vector<std::uint8_t>> audit_anchor_hash;
  std::optional<std::uint64_t> audit_anchor_timestamp;
  std::vector<std::uint8_t> signature;

  // Checks the signature alone (not time, link or vector). A signature that is not 64 bytes, a
  // key that is no curve point, or a mismatch: InvalidSignature.
  Status verify(std::span<const std::uint8_t, 32> public_key) const;

  // Makes, signs and saves this device's next checkpoint over the current state: the state hash,
  // the device's newest agent-audit anchor (a summary only when its hash is 32 bytes), and the
  // time max(now, newest stored checkpoint of the device + 1), so two made within one
  // millisecond never share a timestamp. The checkpoint is returned only once stored.
  static Result<Checkpoint> create_with_prev_hash(store::VaultDb& db, const codec::Uuid& device_id,
                                                  const crdt::VersionVector& version_vector,
                                                  const crypto::keys::SigningKeyPair& signing_key,
                                                  const Hash32& prev_hash, const Clock& time = system_clock());

  // Inserts one row, after checking that the device's newest stored checkpoint keeps its audit
  // summary: none now where one was (InvalidHeader "checkpoint dropped audit anchor summary
  // relative to previous checkpoint"), an older anchor time (RollbackDetected), or another hash
  // at the same anchor time (InvalidHeader "checkpoint audit anchor hash mismatch at same anchor
  // timestamp").
  Status save(store::VaultDb& db) const;

  // Columns 0..7 of the current row, in the order version_vector, state_hash, state_hash_version,
  // timestamp, prev_hash, audit_anchor_hash, audit_anchor_timestamp, signature. Hashes of another
  // length than 32 read as zeros; a version below 1 reads as 1; an anchor hash that is empty or
  // NULL is absent, other lengths but 32 fail (Serialization "checkpoint audit anchor hash length
  // invalid: {n}"); a negative anchor time reads as 0; an undecodable vector is Serialization
  // "checkpoint vv: ..."; a negative timestamp is Database.
  static Result<Checkpoint> from_db_row(const codec::Uuid& device_id, const store::Statement& row);

  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

// The stored and wire form. Cannot fail.
void write_checkpoint(codec::CborWriter& w, const Checkpoint& cp);
std::vector<std::uint8_t> encode_checkpoint(const Checkpoint& cp);
// Accepts more than the writer makes: keys in any order as text or bytes, unknown keys skipped,
// hashes as byte strings too, the signature as an array too, either audit field absent, null or
// undefined on its own.
codec::Decoded<Checkpoint> read_checkpoint_cbor(codec::CborReader& r);
codec::Decoded<Checkpoint> decode_checkpoint(std::span<const std::uint8_t> bytes);

// The version vector's form, as stored in the version_vector column and fed to the link hash.
std::vector<std::uint8_t> canonical_encode(const crdt::VersionVector& vv);
// The signing form of the checkpoint (every field but the signature).
std::vector<std::uint8_t> canonical_encode(const Checkpoint& cp);
// kCheckpointSigningLabel followed by canonical_encode(cp).
std::vector<std::uint8_t> signing_input(const Checkpoint& cp);

Hash32 checkpoint_content_hash(const Checkpoint& cp);
// The same over a stored row's values, taken as they are.
Hash32 hash_checkpoint_row(std::span<const std::uint8_t> state_hash, std::span<const std::uint8_t> version_vector,
                           std::int64_t timestamp, std::span<const std::uint8_t> prev_hash,
                           std::optional<std::span<const std::uint8_t>> audit_anchor_hash,
                           std::optional<std::uint64_t> audit_anchor_timestamp, std::span<const std::uint8_t> signature);

// The device's checkpoint with the highest timestamp, or none.
Result<std::optional<Checkpoint>> load_latest_checkpoint(store::VaultDb& db, const codec::Uuid& device_id);
// All of the device's checkpoints, timestamp then row id ascending; the first row that does not
// read fails the whole call.
Result<std::vector<Checkpoint>> load_checkpoints_for_device(store::VaultDb& db, const codec::Uuid& device_id);
// Link hash of the newest checkpoint (of the device, or of any device when none is given), from
// the stored row as it is; 32 zero bytes when there is none.
Result<Hash32> load_latest_checkpoint_hash_impl(store::VaultDb& db, const std::optional<codec::Uuid>& device_id);

// Walks the device's stored rows in chain order: once a row carries an anchor time, each later row
// must carry one too (InvalidHeader "checkpoint chain dropped audit anchor summary"), not lower
// (RollbackDetected), and at the same time the same hash (InvalidHeader "checkpoint chain has
// conflicting audit anchor hash at same timestamp").
Status verify_audit_anchor_summary_consistency(store::VaultDb& db, const codec::Uuid& device_id);

// Stores another device's checkpoint after the chain walk above and its signature, when it is
// the device's first, or later than its newest and linked to it with a vector that does not go
// down. True when stored; false for an exact duplicate of the newest. Refusals, nothing stored:
// an anchor hash neither empty nor 32 bytes (Serialization "checkpoint audit anchor hash length
// invalid: {n}"), InvalidSignature, an older time (RollbackDetected with both times), other
// content at the same time (InvalidHeader "conflicting checkpoint payload at identical
// timestamp"), a broken link (InvalidHeader "checkpoint prev_hash does not match latest known
// checkpoint"), a device's number going down (RollbackDetected with both numbers), and the
// audit-summary refusals of save.
Result<bool> ingest_remote_checkpoint(store::VaultDb& db, const Checkpoint& cp,
                                      std::span<const std::uint8_t, 32> public_key);

// How another device's newest checkpoint compares with this device's.
enum class CheckpointSyncDecision : std::uint8_t {
  NotComparable = 0,
  SameState = 1,
  LocalAhead = 2,
  RemoteAhead = 3,
  Diverged = 4,
};

// A slice of this device's chain for transport, oldest first.
struct CheckpointChainSegment {
  std::vector<std::vector<std::uint8_t>> checkpoints;
  bool has_more = false;
};

// ---- Transport watermarks ----
// Per device and channel ("relay:default", "p2p:<device id>"), the highest sequence number of
// that device's operations handed over through the channel; a later peer that declares less is a
// rollback.

// Device -> highest max_seq over all channels; rows whose id is no UUID, or whose value is 0, are
// left out. A negative stored value is Database.
Result<std::map<codec::Uuid, std::uint64_t>> load_transport_watermark(store::VaultDb& db);
// RollbackDetected(expected = watermark, got = the peer's number or 0) for the first device of
// the evidence set (in id order) whose declared number is below its watermark.
Status check_transport_rollback(store::VaultDb& db, const crdt::VersionVector& peer_vv,
                                const std::set<codec::Uuid>& evidence);
// For each evidence device with a non-zero number in `reached`, raises its watermark on the
// channel to that number (never lowers it). The caller passes the highs it verified, never a
// number a peer merely declared. The first failing statement ends the call; rows before stay.
Status update_transport_watermark_for_evidence(store::VaultDb& db, std::string_view channel,
                                               const crdt::VersionVector& reached,
                                               const std::set<codec::Uuid>& evidence);

}  // namespace vault_core::sync
