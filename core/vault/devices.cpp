/*
 * Admits, revokes and lists the devices of a vault, and loads the signing keys of those not
 * revoked. Admission and revocation run inside write_under_ops, so the logged operation and the
 * change to the devices row go through one OpContext. Plain authorization and the admission of a
 * joiner share one routine; the joiner's path also builds a snapshot in the same write and passes
 * it to a callback before that write ends. A revoked device keeps its row, which is how a later
 * attempt to admit the same id is recognised and refused.
 */
#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "core/codec/hex.hpp"
#include "core/crdt/vv.hpp"
#include "core/sync/engine.hpp"
#include "core/sync/snapshot.hpp"
#include "core/vault/op_log.hpp"
#include "core/vault/op_writer.hpp"
#include "core/vault/vault.hpp"
#include "core/codec/text.hpp"

namespace vault_core {

namespace {

// Serves both admission, which compares the two keys, and revocation, which reads only column 2.
// Both address columns by position, so the order here must not change.
constexpr std::string_view kSelectDeviceSql =
    "SELECT exchange_key, signing_key, revoked FROM devices WHERE device_id = ?1";
// last_seen only moves forward: with 500 stored, binding 400 keeps 500 and binding 600 stores 600.
// A NULL counts as 0 in the comparison, so a time above 0 replaces it.
constexpr std::string_view kRaiseLastSeenSql =
    "UPDATE devices SET last_seen = CASE WHEN COALESCE(last_seen, 0) >= ?2 THEN last_seen ELSE ?2 END "
    "WHERE device_id = ?1";
constexpr std::string_view kInsertDeviceSql =
    "INSERT INTO devices (device_id, exchange_key, signing_key, last_seen, revoked) VALUES (?1, ?2, ?3, ?4, 0)";
// SQLite sorts NULL below every value, so in this descending order devices without a last_seen
// come at the end.
constexpr std::string_view kListDevicesSql =
    "SELECT device_id, signing_key, last_seen, revoked FROM devices ORDER BY last_seen DESC";
constexpr std::string_view kRevokeDeviceSql = "UPDATE devices SET revoked = 1 WHERE device_id = ?1";
constexpr std::string_view kDeviceKeysSql = "SELECT device_id, signing_key FROM devices WHERE revoked = 0";

// The size test has to come first: a stored blob can have any length, and std::equal would read
// past the 32 given bytes if the blob were longer.
bool same_key(const std::vector<std::uint8_t>& stored, std::span<const std::uint8_t, 32> given) {
  return stored.size() == given.size() && std::equal(stored.begin(), stored.end(), given.begin());
}

std::array<std::uint8_t, 32> to_array(std::span<const std::uint8_t, 32> b) {
  std::array<std::uint8_t, 32> out{};
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

}  // namespace

// Logs a DeviceAuth operation and stores the device within the caller's write. A new id is
// inserted. A known, unrevoked id with the same two keys is logged again and only has its
// last_seen raised, so pairing twice succeeds. The vault's own id, a revoked id or different keys
// end in invalid_header.
Status Vault::authorize_device_in(OpContext& ctx, const codec::Uuid& device_id,
                                  std::span<const std::uint8_t, 32> exchange_key,
                                  std::span<const std::uint8_t, 32> signing_key) {
  if (device_id == device_id_) return VaultError::invalid_header("cannot authorize own device id via pairing");
  const std::string id = device_id.to_string();
  // Checked under the write lock and before numbering: a refusal takes no sequence number, and
  // a row another connection stored meanwhile is seen.
  bool known = false;
  {
    // The enclosing braces end this statement's life before the log and the table are written.
    QB_ASSIGN_OR_RETURN(store::Statement s, ctx.db().prepare_cached(kSelectDeviceSql));
    QB_TRY(s.bind_text(1, id));
    QB_ASSIGN_OR_RETURN(const bool row, s.step());
    if (row) {
      QB_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> stored_exchange, s.column_blob(0));
      QB_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> stored_signing, s.column_blob(1));
      QB_ASSIGN_OR_RETURN(const bool revoked, s.column_bool(2));
      if (revoked) return VaultError::invalid_header("cannot re-authorize revoked device " + id);
      // A device's keys never change once stored: a pairing must not swap them.
      if (!same_key(stored_exchange, exchange_key) || !same_key(stored_signing, signing_key))
        return VaultError::invalid_header("device " + id +
                                          " already exists with different keys; key overwrite is forbidden");
      known = true;
    }
  }

  // The payload carries the operation's own wall time, so the number is taken first.
  const OpContext::Number n = ctx.next();
  // One value feeds both the payload and the row, so for a new device the table and the log give
  // the same time.
  const std::uint64_t seen = n.stamp.wall_time;
  const DeviceAuthOpPayload payload{device_id, to_array(exchange_key), to_array(signing_key), seen};
  Result<std::string> json = payload.to_json();
  if (!json.ok()) return VaultError::serialization("device auth payload: " + json.error().text());
  // This span borrows from json, which must stay alive until seal has read it.
  const std::span<const std::uint8_t> plain = codec::bytes_of(*json);
  QB_ASSIGN_OR_RETURN(std::vector<std::uint8_t> delta, seal(plain));
  QB_ASSIGN_OR_RETURN(const crdt::Operation op,
                      ctx.emit(n, crdt::OpType::DeviceAuth, device_id, std::nullopt, std::move(delta)));
  (void)op;

  // The two statements number their parameters differently: ?2 is the time in the update but the
  // exchange key in the insert, hence the separate binds below.
  QB_ASSIGN_OR_RETURN(store::Statement s, ctx.db().prepare_cached(known ? kRaiseLastSeenSql : kInsertDeviceSql));
  QB_TRY(s.bind_text(1, id));
  if (known) {
    QB_TRY(s.bind_u64(2, seen));
  } else {
    QB_TRY(s.bind_blob(2, exchange_key));
    QB_TRY(s.bind_blob(3, signing_key));
    QB_TRY(s.bind_u64(4, seen));
  }
  QB_TRY(s.execute());
  return {};
}

// The admission alone, in a write of its own. It makes no snapshot and does not look at
// own_unsettled_, unlike admit_joining_device.
Status Vault::authorize_device(const codec::Uuid& device_id, std::span<const std::uint8_t, 32> exchange_key,
                               std::span<const std::uint8_t, 32> signing_key) {
  return write_under_ops(*this, [&](OpContext& ctx) -> Status {
    return authorize_device_in(ctx, device_id, exchange_key, signing_key);
  });
}

// Admits the device, builds its snapshot and returns whatever bytes hand_over makes of it. The
// callback runs inside the write: an error from it refuses the admission as well, so no device is
// admitted whose hand-over failed. It also runs under the write lock, so other writers wait while
// it works.
Result<std::vector<std::uint8_t>> Vault::admit_joining_device(const codec::Uuid& device_id,
                                                              std::span<const std::uint8_t, 32> exchange_key,
                                                              std::span<const std::uint8_t, 32> signing_key,
                                                              const HandOver& hand_over) {
  // Its admission and the snapshot's vector would carry numbers this copy may share with its
  // lost later history; the joiner would take them as its floor.
  if (own_unsettled_) return VaultError::invalid_header(own_history_status());
  QB_ASSIGN_OR_RETURN(std::vector<std::uint8_t> handed, write_under_ops(*this, [&](OpContext& ctx) -> Result<std::vector<std::uint8_t>> {
    QB_TRY(authorize_device_in(ctx, device_id, exchange_key, signing_key));
    // Read inside the write: the vector and the rows include the DeviceAuth just logged. The
    // vector becomes the joiner's floor, so it counts only what the rows settle.
    QB_ASSIGN_OR_RETURN(crdt::VersionVector vv, version_vector());
    QB_ASSIGN_OR_RETURN(vv, settled_vector(ctx.db(), std::move(vv)));
    const platform::Key32 key = vault_key();
    QB_ASSIGN_OR_RETURN(const sync::Snapshot snap,
                        sync::Snapshot::create(ctx.db(), device_id_, vv, key, signing_key_, *time_));
    return hand_over(snap);
  }));
  // The joiner's snapshot states everything up to the admission. The admission is committed:
  // a mark that cannot be written only weakens what a later put-back can tell.
  if (auto marked = mark_own_history_sent(); !marked.ok())
    std::fprintf(stderr, "quillborn: own history mark not raised after an admission: %s\n",
                 marked.error().message().c_str());
  return handed;
}

// For a caller that wants the snapshot itself. The callback copies it out, because the original is
// a local of the other overload, and returns an empty byte vector that nobody uses.
Result<sync::Snapshot> Vault::admit_joining_device(const codec::Uuid& device_id,
                                                   std::span<const std::uint8_t, 32> exchange_key,
                                                   std::span<const std::uint8_t, 32> signing_key) {
  std::optional<sync::Snapshot> made;
  QB_TRY(admit_joining_device(device_id, exchange_key, signing_key,
                              [&](const sync::Snapshot& s) -> Result<std::vector<std::uint8_t>> {
                                made = s;
                                return std::vector<std::uint8_t>{};
                              }));
  // Reached only when the write succeeded, which means the callback ran and filled made.
  return std::move(*made);
}

// Looks the device up, logs a DeviceRevoke and sets the flag, all in one write. An unknown id is
// an error, a device already revoked is a success that logs nothing, and the vault's own id is
// refused.
Status Vault::revoke_device(const codec::Uuid& device_id) {
  if (device_id == device_id_) return VaultError::invalid_header("cannot revoke own device");
  const std::string id = device_id.to_string();

  return write_under_ops(*this, [&](OpContext& ctx) -> Status {
    {
      QB_ASSIGN_OR_RETURN(store::Statement s, ctx.db().prepare_cached(kSelectDeviceSql));
      QB_TRY(s.bind_text(1, id));
      QB_ASSIGN_OR_RETURN(const bool row, s.step());
      if (!row) return VaultError::invalid_header("device " + id + " not found");
      QB_ASSIGN_OR_RETURN(const bool revoked, s.column_bool(2));
      // Revoked is final; a second operation would only repeat it.
      if (revoked) return {};
    }
    // Read under the write lock, so an operation of the device applied meanwhile is counted: peers
    // still accept what it signed up to here, and nothing after.
    QB_ASSIGN_OR_RETURN(const crdt::VersionVector vv, version_vector());
    // A device without an entry in the vector counts as 0. With an entry of 42, the revocation is
    // logged with 42 as the last number accepted from it.
    const auto held = vv.entries.find(device_id);
    const std::uint64_t admitted = held == vv.entries.end() ? 0 : held->second;
    // The cut-off travels in the field key and the payload stays empty, so there is nothing to
    // seal.
    QB_ASSIGN_OR_RETURN(const crdt::Operation op,
                        ctx.emit(crdt::OpType::DeviceRevoke, device_id, sync::revoke_field_key(admitted), {}));
    (void)op;
    QB_ASSIGN_OR_RETURN(store::Statement s, ctx.db().prepare_cached(kRevokeDeviceSql));
    QB_TRY(s.bind_text(1, id));
    QB_TRY(s.execute());
    return {};
  });
}

// Lists the stored devices, revoked ones included, latest last_seen first. A row whose id does not
// parse is skipped, while a column that cannot be read fails the whole call.
Result<std::vector<DeviceInfo>> Vault::list_devices() {
  QB_ASSIGN_OR_RETURN(store::Statement s, db_.prepare_cached(kListDevicesSql));
  std::vector<DeviceInfo> out;
  for (;;) {
    QB_ASSIGN_OR_RETURN(const bool row, s.step());
    if (!row) break;
    QB_ASSIGN_OR_RETURN(const std::string id_text, s.column_text(0));
    QB_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> signing, s.column_blob(1));
    QB_ASSIGN_OR_RETURN(const std::optional<std::int64_t> last_seen, s.column_opt_i64(2));
    QB_ASSIGN_OR_RETURN(const bool revoked, s.column_bool(3));
    const std::optional<codec::Uuid> id = codec::Uuid::parse(id_text);
    if (!id) continue;
    out.push_back(DeviceInfo{*id, codec::hex_lower(signing), last_seen, revoked, *id == device_id_});
  }
  return out;
}

// Maps each unrevoked device to its signing key. A revoked device is simply absent, so a lookup of
// its id finds no key.
Result<DeviceKeyMap> Vault::load_device_keys() {
  QB_ASSIGN_OR_RETURN(store::Statement s, db_.prepare_cached(kDeviceKeysSql));
  DeviceKeyMap out;
  for (;;) {
    QB_ASSIGN_OR_RETURN(const bool row, s.step());
    if (!row) break;
    QB_ASSIGN_OR_RETURN(const std::string id_text, s.column_text(0));
    QB_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> signing, s.column_blob(1));
    const std::optional<codec::Uuid> id = codec::Uuid::parse(id_text);
    // The length test guards the copy below: a longer blob would run past the end of key, and a
    // shorter one would leave zero bytes at its tail.
    if (!id || signing.size() != 32) continue;
    std::array<std::uint8_t, 32> key{};
    std::copy(signing.begin(), signing.end(), key.begin());
    out.emplace(*id, key);
  }
  return out;
}

}  // namespace vault_core
