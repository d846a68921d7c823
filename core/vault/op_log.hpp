#pragma once
// The operation log: how a signed operation becomes a row of op_log and back, and how a device
// finds the sequence number of its next operation. The open vault calls these with its own
// connection or write transaction.
//
// Row layout (also the order of the insert parameters ?1..?10 and of the columns a reading query
// selects, see kOpLogColumns): device_id text, seq integer, tracking_id text, hlc_wall integer,
// hlc_logical integer, op_type integer (the kind's index), entry_id text or NULL, field_key text
// or NULL, encrypted_delta blob (zero-length when empty, never NULL), signature blob. UUIDs are
// hyphenated lower-case text. The stamp's device is not stored: a row reads back with the stamp
// of its device_id.
#include <cstdint>
#include <string_view>

#include "core/codec/uuid.hpp"
#include "core/crdt/op.hpp"
#include "core/crdt/vv.hpp"
#include "core/error.hpp"
#include "core/store/db.hpp"

namespace vault_core {

// The ten columns in the order row_to_op reads them: "SELECT " + kOpLogColumns + " FROM op_log ...".
inline constexpr std::string_view kOpLogColumns =
    "device_id, seq, tracking_id, hlc_wall, hlc_logical, op_type, entry_id, field_key, encrypted_delta, signature";

// Binds ?1..?10 of an op_log insert in the row layout above. Every insert of the log (plain or
// OR IGNORE) goes through this one binder, so the two cannot drift apart.
Status bind_op_row(store::Statement& s, const crdt::Operation& op);

// One plain INSERT (no OR IGNORE / OR REPLACE) inside the caller's transaction. A (device_id,
// seq) or tracking_id already in the log fails with Database and the SQL library's message.
Status insert_op_tx(store::Transaction& tx, const crdt::Operation& op);
// The same insert on a connection outside a transaction.
Status insert_op(store::VaultDb& db, const crdt::Operation& op);

// Reads columns 0..9 of the current row. A column of another SQL type, a NULL in a required
// column or an integer out of range fails with the SQL library's conversion error (Database).
// Rows no insert can produce (id text that is no UUID, op_type 10..255) are Database errors too.
Result<crdt::Operation> row_to_op(const store::Statement& row);

// Raises cursor to this device's highest seq in the log; never lowers it. The caller's next
// operation takes cursor + 1. Database on any failure of the query.
Status align_seq_cursor_with_db(store::VaultDb& db, const codec::Uuid& device, std::uint64_t& cursor);

// Raises clock to the stamp of this device's highest-numbered operation in the log (read through
// the (device_id, seq) index); never lowers it. Another Vault of the same device may have written
// since this one last numbered. Database on any failure of the query.
Status align_clock_with_db(store::VaultDb& db, const codec::Uuid& device, crdt::HLC& clock);

// The current row of a per-device query of the log: column 0 the device's id text, column 1 an
// unsigned number (a seq). Id text that is no UUID: InvalidHeader "bad device UUID: invalid UUID
// text `{}`"; a column of another type: Database.
struct DeviceSeqRow {
  codec::Uuid device;
  std::uint64_t seq = 0;
};
Result<DeviceSeqRow> read_device_seq_row(const store::Statement& row);

// `vv` cut, per device, to just below its first logged operation whose effect a snapshot's rows
// cannot carry (registry kinds, entry operations without their entry's row, deletes held for
// review): what a device built from a snapshot holds without the log. Defined with the snapshots.
Result<crdt::VersionVector> settled_vector(store::VaultDb& db, crdt::VersionVector vv);

}  // namespace vault_core
