// Entry merges: a Create, Update or Delete, or a snapshot's row, settled on the entry row.
#include <algorithm>
#include <optional>
#include <sodium.h>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/cipher.hpp"
#include "core/sync/engine.hpp"
#include "core/sync/engine_internal.hpp"
#include "core/vault/entry.hpp"
#include "core/vault/op_log.hpp"

namespace vault_core::sync {

using namespace detail;

namespace {

// load_entry reads these columns by position, 0 to 6, so a reordering here must be matched there.
// The blob comes first and is left unread when the caller passes no key.
constexpr std::string_view kLoadEntrySql =
    "SELECT encrypted_blob, hlc_wall, hlc_logical, hlc_device, deleted, deleted_at, created_at FROM entries "
    "WHERE id = ?1";
// created_at sits at ?6, ahead of deleted and deleted_at, while kSnapshotEntrySql below puts it
// last at ?8. The binds of the two inserts are therefore not interchangeable.
constexpr std::string_view kInsertEntrySql =
    "INSERT INTO entries (id, encrypted_blob, hlc_wall, hlc_logical, hlc_device, created_at, deleted, deleted_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
constexpr std::string_view kWriteEntrySql =
    "UPDATE entries SET encrypted_blob = ?1, hlc_wall = ?2, hlc_logical = ?3, hlc_device = ?4, deleted = ?5, "
    "deleted_at = ?6, created_at = ?7 WHERE id = ?8";
// The blob and created_at stay as they are, so a tombstone keeps its fields and a later, newer
// Create or Update can bring the entry back with its content.
constexpr std::string_view kTombstoneSql =
    "UPDATE entries SET deleted = 1, deleted_at = ?1, hlc_wall = ?2, hlc_logical = ?3, hlc_device = ?4 WHERE id = ?5";
// Only reviews still pending are closed, and COALESCE keeps decision details that are already
// filled in.
constexpr std::string_view kSettleReviewsSql =
    "UPDATE pending_delete_reviews\n"
    "         SET status = 'approved',\n"
    "             decided_at = COALESCE(decided_at, ?1),\n"
    "             decided_by_device = COALESCE(decided_by_device, ?2),\n"
    "             decision_tracking_id = COALESCE(decision_tracking_id, ?3)\n"
    "         WHERE entry_id = ?4 AND status = 'pending'";
constexpr std::string_view kConflictSql =
    "INSERT INTO conflict_history (id, entry_id, field_key, old_value, resolved_at, source_op)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
// Everything logged about one entry that a Create re-applies; held deletes stay held.
constexpr std::string_view kEntryHistorySql =
    "SELECT device_id, seq, tracking_id, hlc_wall, hlc_logical, op_type, entry_id, field_key, encrypted_delta, "
    "signature FROM op_log WHERE entry_id = ?1 AND op_type IN (1, 2, 9) AND tracking_id NOT IN "
    "(SELECT source_tracking_id FROM pending_delete_reviews WHERE entry_id = ?1)";
constexpr std::string_view kSnapshotEntrySql =
    "INSERT INTO entries (id, encrypted_blob, hlc_wall, hlc_logical, hlc_device, deleted, deleted_at, created_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

// The plaintext of one operation's delta, in a locked buffer that the thread keeps: locking and
// unlocking fresh memory for every operation of a batch costs more than the decryption itself.
// The bytes are wiped when the holder goes; deltas larger than the buffer get their own.
class LockedPlain {
 public:
  // The limit is on the plaintext: 65536 bytes still use the thread's buffer, 65537 get one of
  // their own.
  static constexpr std::size_t kScratchBytes = 64 * 1024;

  // False when the box opens neither under the key nor under one of the batch's other keys (or
  // is too short to be one).
  bool open(const platform::Key32& key, std::span<const std::uint8_t> sealed) {
    // The given key goes first, so the other keys cost nothing for a delta sealed under it. The
    // pointer is null when neither apply_remote_ops nor an OtherKeysScope has installed a list.
    if (open_with(key, sealed)) return true;
    if (t_other_keys == nullptr) return false;
    for (const platform::Key32& other : *t_other_keys)
      if (open_with(other, sealed)) return true;
    return false;
  }
  // The span points into the scratch buffer or into own_, so it must not be used after the holder
  // is gone.
  std::span<const std::uint8_t> bytes() const { return view_; }

  LockedPlain() = default;
  // A copy would point at the same scratch, and the first of the two to go would wipe and release
  // it under the other.
  LockedPlain(const LockedPlain&) = delete;
  LockedPlain& operator=(const LockedPlain&) = delete;
  // Only the plaintext's own length is wiped, not the whole 64 KiB. used_ is null when nothing
  // opened or when the bytes live in own_, and then the shared buffer is not this holder's to
  // release.
  ~LockedPlain() {
    if (used_ == nullptr) return;
    platform::secure_wipe(used_->bytes.data(), view_.size());
    used_->busy = false;
  }

 private:
  bool open_with(const platform::Key32& key, std::span<const std::uint8_t> sealed) {
    // Without this check the subtraction below would wrap around for a short input and give a huge
    // n.
    if (sealed.size() < crypto::cipher::kOverheadBytes) return false;
    const std::size_t n = sealed.size() - crypto::cipher::kOverheadBytes;
    Scratch& s = scratch();
    // A second holder alive on the same thread finds the buffer busy and must not decrypt over the
    // first one's bytes, so it takes the allocating path, as an oversized delta does.
    if (n > kScratchBytes || s.busy) {
      auto plain = crypto::cipher::decrypt(key, sealed, no_ad());
      if (!plain.ok()) return false;
      own_ = std::move(plain).value();
      view_ = own_.bytes();
      return true;
    }
    // sodium_init may be called repeatedly: it returns 1 when the library is already set up, and
    // only a negative result is a failure.
    if (sodium_init() < 0) return false;
    unsigned long long written = 0;
    // The box is the nonce followed by ciphertext and tag, which is why the input starts at
    // kNonceBytes and the nonce is read from the front. Both this call and the allocating path
    // must accept the same layout, since size alone can decide between them.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(s.bytes.data(), &written, nullptr,
                                                   sealed.data() + crypto::cipher::kNonceBytes,
                                                   sealed.size() - crypto::cipher::kNonceBytes, nullptr, 0,
                                                   sealed.data(), key.data()) != 0) {
      // used_ is not set yet, so the destructor would not clean up after a failed attempt.
      platform::secure_wipe(s.bytes.data(), n);
      return false;
    }
    // The buffer is claimed only after a success. A wrong key leaves it free, so open can try the
    // next key in the same buffer.
    used_ = &s;
    s.busy = true;
    view_ = std::span<const std::uint8_t>(s.bytes.data(), n);
    return true;
  }

  // The member order matters: the guard is built from the address of bytes, and being declared
  // later it is destroyed first, while that memory still exists. The vector must never be resized,
  // or the guard would cover the old address.
  struct Scratch {
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kScratchBytes);
    std::optional<platform::SensitiveMemoryGuard> guard =
        platform::SensitiveMemoryGuard::create(bytes.data(), bytes.size());
    bool busy = false;
  };
  // One per thread; an opened delta that finds it taken gets its own buffer.
  static Scratch& scratch() {
    // Built on a thread's first use. Because no other thread sees it, busy can be a plain bool.
    thread_local Scratch s;
    return s;
  }
  // Set only while view_ lies in the shared scratch; for a buffer of its own the holder leaves it
  // null.
  Scratch* used_ = nullptr;
  platform::SecureBytes own_;
  std::span<const std::uint8_t> view_;
};

// Opens a row's blob under `key` alone. The batch's other keys are not tried, because write_entry
// seals rows again under `key` even when the operation's delta came under another one.
Result<EntryContent> open_content(const platform::Key32& key, std::span<const std::uint8_t> blob) {
  if (blob.empty()) return EntryContent{};  // purged data: nothing left to merge into
  QB_ASSIGN_OR_RETURN(const platform::SecureBytes plain, crypto::cipher::decrypt(key, blob, no_ad()));
  return EntryContent::from_bytes(plain.bytes());
}

// Fills three consecutive parameters, wall time, logical counter and device, starting at `first`:
// 3 fills ?3 to ?5 in the insert, 2 fills ?2 to ?4 in the update.
Status bind_state(store::Statement& s, int first, const EntryState& st) {
  QB_TRY(s.bind_u64(first, st.clock.wall_time));
  QB_TRY(s.bind_i64(first + 1, st.clock.logical));
  return s.bind_text(first + 2, st.clock.device_id.to_string());
}

// `as_received`: the content's bytes when they are exactly what arrived, sealed again as they are.
Status write_entry(store::VaultDb& db, const platform::Key32& key, const std::string& id, const EntryState& st,
                   bool insert, std::optional<std::span<const std::uint8_t>> as_received = std::nullopt) {
  std::vector<std::uint8_t> blob;
  // Passing the received bytes saves serialising the content again. It is valid only while
  // st.content still equals those bytes; after a merge or a replay they would store the state from
  // before it.
  if (as_received) {
    QB_ASSIGN_OR_RETURN(blob, crypto::cipher::encrypt(key, *as_received, no_ad()));
  } else {
    QB_ASSIGN_OR_RETURN(const platform::SecureBytes plain, st.content.to_bytes());
    QB_ASSIGN_OR_RETURN(blob, crypto::cipher::encrypt(key, plain.bytes(), no_ad()));
  }
  if (insert) {
    QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kInsertEntrySql));
    QB_TRY(s.bind_text(1, id));
    QB_TRY(s.bind_blob(2, blob));
    QB_TRY(bind_state(s, 3, st));
    QB_TRY(s.bind_i64(6, st.created_at));
    QB_TRY(s.bind_i64(7, st.deleted ? 1 : 0));
    if (st.deleted_at) {
      QB_TRY(s.bind_i64(8, *st.deleted_at));
    } else {
      QB_TRY(s.bind_null(8));
    }
    QB_TRY(s.execute());
    return {};
  }
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kWriteEntrySql));
  QB_TRY(s.bind_blob(1, blob));
  QB_TRY(bind_state(s, 2, st));
  QB_TRY(s.bind_i64(5, st.deleted ? 1 : 0));
  if (st.deleted_at) {
    QB_TRY(s.bind_i64(6, *st.deleted_at));
  } else {
    QB_TRY(s.bind_null(6));
  }
  QB_TRY(s.bind_i64(7, st.created_at));
  QB_TRY(s.bind_text(8, id));
  QB_TRY(s.execute());
  return {};
}

// Keeps the value that lost a field, sealed under the vault key. apply_update calls it with the
// overwritten value when the operation wins and with the operation's own value when it loses.
Status record_conflict(store::VaultDb& db, const platform::Key32& key, const std::string& entry_id,
                       const std::string& field, std::span<const std::uint8_t> value, const Operation& op) {
  QB_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> sealed, crypto::cipher::encrypt(key, value, no_ad()));
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kConflictSql));
  QB_TRY(s.bind_text(1, codec::Uuid::new_v4().to_string()));
  QB_TRY(s.bind_text(2, entry_id));
  QB_TRY(s.bind_text(3, field));
  QB_TRY(s.bind_blob(4, sealed));
  // resolved_at is the operation's wall time, not the local clock, so it does not depend on when
  // the operation arrived here.
  QB_TRY(s.bind_u64(5, op.hlc.wall_time));
  QB_TRY(s.bind_text(6, op.tracking_id.to_string()));
  QB_TRY(s.execute());
  return {};
}

// A newer stamp becomes the row clock and brings a tombstone back.
bool raise_live(EntryState& st, const HLC& stamp) {
  // The comparison is strict, so a Create or Update whose stamp equals a delete's does not revive
  // the entry. False means nothing was touched.
  if (!(stamp > st.clock)) return false;
  st.clock = stamp;
  st.deleted = false;
  st.deleted_at.reset();
  return true;
}

// A stamp not lower than the row clock deletes (ties go to the delete).
bool raise_deleted(EntryState& st, const HLC& stamp) {
  // Equality passes here but not in raise_live, and that pair makes the outcome independent of
  // order. With an Update and a Delete both stamped 5 on a row at 3, Update first gives live at 5
  // and then deleted; Delete first gives deleted at 5, and the Update is not newer.
  if (stamp < st.clock) return false;
  st.clock = stamp;
  st.deleted = true;
  st.deleted_at = static_cast<std::int64_t>(stamp.wall_time);
  return true;
}

// An Update's target field and new value, ready for apply_lww.
struct OpenedDelta {
  std::string field;
  FieldBytes value;
};

// Nothing when the delta does not open or does not read: such an op was refused for its content.
std::optional<OpenedDelta> open_update(const platform::Key32& key, const Operation& op) {
  auto plain = open_delta(key, op.encrypted_delta);
  if (!plain.ok()) return std::nullopt;
  auto delta = FieldDelta::from_bytes(plain->bytes());
  if (!delta.ok()) return std::nullopt;
  // The operation's own field key goes before the one inside the delta, the same choice
  // apply_update makes, so a replayed Update lands on the same field as one applied directly.
  return OpenedDelta{op.field_key.value_or(delta->field_key), std::move(delta->value)};
}

// Reads the decision from field_key, where it travels as JSON. Rejections, unreadable payloads and
// payloads naming another entry than the operation does give nothing, so replay_history deletes
// only for a matching approval.
std::optional<DeleteReviewDecisionPayload> approving_review(const Operation& op) {
  if (!op.field_key || !op.entry_id) return std::nullopt;
  auto p = DeleteReviewDecisionPayload::from_json(*op.field_key);
  if (!p.ok() || p->entry_id != *op.entry_id || p->decision != DeleteReviewDecision::Approve) return std::nullopt;
  return *p;
}

// Re-applies what the log holds about an entry that was absent until now; false when it held
// nothing.
Result<bool> replay_history(store::VaultDb& db, const platform::Key32& key, const std::string& id, EntryState& st) {
  // Turns true for each logged row, even one whose delta does not open. It tells that the log held
  // something, not that `st` changed.
  bool any = false;
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kEntryHistorySql));
  QB_TRY(s.bind_text(1, id));
  // The query has no ORDER BY and needs none for the row state, because raise_live and
  // raise_deleted end at the same clock and flag in either order.
  for (;;) {
    QB_ASSIGN_OR_RETURN(const bool row, s.step());
    if (!row) break;
    QB_ASSIGN_OR_RETURN(const Operation op, row_to_op(s));
    any = true;
    if (op.op_type == OpType::Update) {
      if (auto d = open_update(key, op)) {
        // The field is merged even when the stamp is too old to move the row clock: field order
        // and row order are decided separately.
        st.content.apply_lww(d->field, std::move(d->value), op.hlc);
        raise_live(st, op.hlc);
      }
    } else if (op.op_type == OpType::Delete || approving_review(op)) {
      raise_deleted(st, op.hlc);
    }
  }
  return any;
}

}  // namespace

namespace detail {

// `key` null: the row without its content.
Result<std::optional<EntryState>> load_entry(store::VaultDb& db, const platform::Key32* key, const std::string& id) {
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kLoadEntrySql));
  QB_TRY(s.bind_text(1, id));
  QB_ASSIGN_OR_RETURN(const bool row, s.step());
  if (!row) return std::optional<EntryState>{};
  EntryState st;
  // A state loaded without a key has empty content. It must not go to write_entry, which would
  // seal that emptiness over the stored fields; tombstone_at uses its own statement for this
  // reason.
  if (key != nullptr) {
    QB_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> blob, s.column_blob(0));
    QB_ASSIGN_OR_RETURN(st.content, open_content(*key, blob));
  }
  QB_ASSIGN_OR_RETURN(const std::int64_t wall, s.column_i64(1));
  QB_ASSIGN_OR_RETURN(const std::int64_t logical, s.column_i64(2));
  QB_ASSIGN_OR_RETURN(const std::string device, s.column_text(3));
  st.clock.wall_time = wall < 0 ? 0 : static_cast<std::uint64_t>(wall);
  // Clamping comes before the cast. A stored 5000000000 becomes 4294967295, where a bare cast
  // would wrap to 705032704 and make the clock look older.
  st.clock.logical = logical < 0 ? 0 : static_cast<std::uint32_t>(std::min<std::int64_t>(logical, UINT32_MAX));
  const std::optional<codec::Uuid> dev = codec::Uuid::parse(device);
  // An unreadable device does not stop the load; the flag lets the caller decide, and apply_delete
  // answers it with a failure.
  st.clock_device_ok = dev.has_value();
  if (dev) st.clock.device_id = *dev;
  QB_ASSIGN_OR_RETURN(const std::optional<std::int64_t> deleted, s.column_opt_i64(4));
  st.deleted = deleted.value_or(0) != 0;
  QB_ASSIGN_OR_RETURN(st.deleted_at, s.column_opt_i64(5));
  QB_ASSIGN_OR_RETURN(st.created_at, s.column_i64(6));
  return std::optional<EntryState>(std::move(st));
}

// A Delete at `stamp` (a plain one, or an approval) applied to an entry row, when there is one.
Result<bool> tombstone_at(store::VaultDb& db, const std::string& id, const HLC& stamp, const Operation& op,
                          bool settle_reviews) {
  QB_ASSIGN_OR_RETURN(std::optional<EntryState> row, load_entry(db, nullptr, id));
  // A missing row and a row with a newer clock both answer false. apply_delete tells them apart by
  // loading the row itself first.
  if (!row) return false;
  if (!raise_deleted(*row, stamp)) return false;
  {
    QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kTombstoneSql));
    QB_TRY(s.bind_u64(1, stamp.wall_time));
    QB_TRY(bind_state(s, 2, *row));
    QB_TRY(s.bind_text(5, id));
    QB_TRY(s.execute());
  }
  // A plain Delete closes the entry's pending reviews along with the tombstone. A review decision
  // passes false, because it writes its own review row afterwards.
  if (settle_reviews) {
    QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kSettleReviewsSql));
    QB_TRY(s.bind_u64(1, stamp.wall_time));
    QB_TRY(s.bind_text(2, op.device_id.to_string()));
    QB_TRY(s.bind_text(3, op.tracking_id.to_string()));
    QB_TRY(s.bind_text(4, id));
    QB_TRY(s.execute());
  }
  return true;
}

}  // namespace detail

// ---- Entries ----

Status merge_snapshot_entry(store::VaultDb& db, const platform::Key32& key, const SnapshotEntry& in) {
  // Loaded without the key first: a row that is absent here can take the snapshot's blob as it
  // stands, with no decryption.
  QB_ASSIGN_OR_RETURN(std::optional<EntryState> row, load_entry(db, nullptr, in.id));
  if (!row) {
    QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kSnapshotEntrySql));
    QB_TRY(s.bind_text(1, in.id));
    QB_TRY(s.bind_blob(2, in.encrypted_blob));
    QB_TRY(s.bind_i64(3, in.hlc_wall));
    QB_TRY(s.bind_i64(4, in.hlc_logical));
    QB_TRY(s.bind_text(5, in.hlc_device));
    QB_TRY(s.bind_i64(6, in.deleted ? 1 : 0));
    if (in.deleted_at) {
      QB_TRY(s.bind_i64(7, *in.deleted_at));
    } else {
      QB_TRY(s.bind_null(7));
    }
    QB_TRY(s.bind_i64(8, in.created_at));
    QB_TRY(s.execute());
    // Updates and Deletes logged while the row was missing are in the vector already and will
    // not come again: they settle on the new row now, as a Create's arrival would settle them.
    bool logged_ahead = false;
    {
      QB_ASSIGN_OR_RETURN(store::Statement h, db.prepare_cached(kEntryHistorySql));
      QB_TRY(h.bind_text(1, in.id));
      // One step is enough to learn whether anything was logged; with no history the new row is
      // finished without being opened.
      QB_ASSIGN_OR_RETURN(logged_ahead, h.step());
    }
    if (!logged_ahead) return {};
    QB_ASSIGN_OR_RETURN(std::optional<EntryState> inserted, load_entry(db, &key, in.id));
    if (!inserted) return VaultError::invalid_header("snapshot entry " + in.id + " missing after insert");
    QB_ASSIGN_OR_RETURN(const bool replayed, replay_history(db, key, in.id, *inserted));
    if (replayed) QB_TRY(write_entry(db, key, in.id, *inserted, false));
    return {};
  }
  const std::optional<codec::Uuid> device = codec::Uuid::parse(in.hlc_device);
  if (!device) return VaultError::invalid_header("snapshot entry " + in.id + " clock device invalid");
  HLC stamp;
  // The same clamps as in load_entry, so that a snapshot clock and a stored clock compare on equal
  // terms.
  stamp.wall_time = in.hlc_wall < 0 ? 0 : static_cast<std::uint64_t>(in.hlc_wall);
  stamp.logical = in.hlc_logical < 0 ? 0 : static_cast<std::uint32_t>(std::min<std::int64_t>(in.hlc_logical, UINT32_MAX));
  stamp.device_id = *device;
  auto incoming = open_content(key, in.encrypted_blob);
  if (!incoming) return VaultError::invalid_header("snapshot entry " + in.id + " does not open");
  // Loaded again, now with the key, because the merge needs the fields.
  QB_ASSIGN_OR_RETURN(row, load_entry(db, &key, in.id));
  EntryState& st = *row;
  bool changed = false;
  // `|=` evaluates its right side even when changed is already true. A short-circuiting `||` would
  // stop merging after the first field that won.
  for (auto& [name, field] : incoming->fields) changed |= st.content.apply_lww(name, std::move(field.value), field.hlc);
  // The newer clock brings its deleted state along, whichever way it goes: it can bury a live row
  // or revive a tombstone. The fields were merged on their own stamps above.
  if (stamp > st.clock) {
    st.clock = stamp;
    st.deleted = in.deleted;
    st.deleted_at = in.deleted ? in.deleted_at : std::nullopt;
    changed = true;
  } else if (stamp == st.clock && in.deleted && !st.deleted) {
    // At equal clocks the delete wins, as in raise_deleted; the clock itself needs no change.
    st.deleted = true;
    st.deleted_at = in.deleted_at;
    changed = true;
  }
  // The earliest creation time seen is kept, so the order of arrival does not matter.
  if (in.created_at < st.created_at) {
    st.created_at = in.created_at;
    changed = true;
  }
  if (changed) QB_TRY(write_entry(db, key, in.id, st, false));
  return {};
}

Result<ApplyResult> apply_create(store::VaultDb& db, const platform::Key32& key, const Operation& op) {
  const OtherKeysScope other_keys(db, key);
  if (!op.entry_id) return logged(db, op, ApplyResult::superseded());
  LockedPlain plain;
  // A delta that opens under no key is isolated without going through logged(). One that opens but
  // does not parse is logged as superseded below.
  if (!plain.open(key, op.encrypted_delta)) return ApplyResult::isolate(std::string(kUndecryptableReason));
  auto incoming = EntryContent::from_bytes(plain.bytes());
  if (!incoming.ok()) return logged(db, op, ApplyResult::superseded());
  const std::string id = op.entry_id->to_string();
  const auto created = static_cast<std::int64_t>(op.hlc.wall_time);

  QB_ASSIGN_OR_RETURN(std::optional<EntryState> row, load_entry(db, &key, id));
  if (!row) {
    EntryState st;
    st.content = std::move(*incoming);
    st.clock = op.hlc;
    st.created_at = created;
    // History is folded in before the first write, so the row is inserted once, already in its
    // final state. A logged Delete newer than this Create makes it a tombstone from the start.
    QB_ASSIGN_OR_RETURN(const bool replayed, replay_history(db, key, id, st));
    if (replayed) {
      QB_TRY(write_entry(db, key, id, st, true));
    } else {
      QB_TRY(write_entry(db, key, id, st, true, plain.bytes()));
    }
    return logged(db, op, ApplyResult::applied());
  }
  EntryState& st = *row;
  // Taken before raise_live, which may clear the flag; the result below needs the earlier state.
  const bool was_deleted = st.deleted;
  bool changed = false;
  for (auto& [name, field] : incoming->fields) changed |= st.content.apply_lww(name, std::move(field.value), field.hlc);
  if (created < st.created_at) {
    st.created_at = created;
    changed = true;
  }
  const bool newer = raise_live(st, op.hlc);
  if (changed || newer) QB_TRY(write_entry(db, key, id, st, false));
  // Fields merged into an entry that stays deleted do not count as a win. With a tombstone at 100,
  // a Create at 90 that fills a missing field is written, but reported as superseded.
  const bool wins = newer || (changed && !was_deleted);
  return logged(db, op, wins ? ApplyResult::applied() : ApplyResult::superseded());
}

Result<ApplyResult> apply_update(store::VaultDb& db, const platform::Key32& key, const Operation& op) {
  const OtherKeysScope other_keys(db, key);
  if (!op.entry_id) return logged(db, op, ApplyResult::superseded());
  LockedPlain plain;
  if (!plain.open(key, op.encrypted_delta)) return ApplyResult::isolate(std::string(kUndecryptableReason));
  auto delta = FieldDelta::from_bytes(plain.bytes());
  if (!delta.ok()) return logged(db, op, ApplyResult::superseded());
  const std::string id = op.entry_id->to_string();
  const std::string field = op.field_key.value_or(delta->field_key);

  QB_ASSIGN_OR_RETURN(std::optional<EntryState> row, load_entry(db, &key, id));
  // Logged only: the Create that brings the entry re-applies it.
  if (!row) return logged(db, op, ApplyResult::applied());
  EntryState& st = *row;
  const bool was_deleted = st.deleted;
  std::optional<FieldBytes> old;
  // Read before apply_lww overwrites it. A field that had no value leaves `old` empty, and then a
  // win has nothing to record.
  if (auto f = st.content.get_field(field)) old = field_bytes(*f);
  // A copy, because the value is moved into the merge on the next line and a losing Update still
  // has to record it.
  const FieldBytes incoming = delta->value;
  const bool won = st.content.apply_lww(field, std::move(delta->value), op.hlc);
  const bool newer = raise_live(st, op.hlc);
  // The two tests are independent. With the row clock at 60 and the field last set at 40, an
  // Update at 50 wins the field without moving the clock, and it still has to be written.
  if (won || newer) QB_TRY(write_entry(db, key, id, st, false));
  if (won && old) QB_TRY(record_conflict(db, key, id, field, *old, op));
  if (!won) QB_TRY(record_conflict(db, key, id, field, incoming, op));
  const bool wins = newer || (won && !was_deleted);
  return logged(db, op, wins ? ApplyResult::applied() : ApplyResult::superseded());
}

Result<ApplyResult> apply_delete(store::VaultDb& db, const Operation& op) {
  if (!op.entry_id) return logged(db, op, ApplyResult::superseded());
  const std::string id = op.entry_id->to_string();
  QB_ASSIGN_OR_RETURN(std::optional<EntryState> row, load_entry(db, nullptr, id));
  // A clock without a valid device cannot be ordered against the Delete, so the operation fails
  // before the row is changed or the operation logged.
  if (row && !row->clock_device_ok) return ApplyResult::failed("entry has invalid hlc_device UUID");
  // Logging is all a Delete without a row needs: replay_history finds it when a Create or a
  // snapshot brings the entry.
  if (!row) return logged(db, op, ApplyResult::applied());
  QB_ASSIGN_OR_RETURN(const bool deleted, tombstone_at(db, id, op.hlc, op, true));
  return logged(db, op, deleted ? ApplyResult::applied() : ApplyResult::superseded());
}

}  // namespace vault_core::sync
