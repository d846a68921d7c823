// A device catching up with itself after its folder was put back from an older copy: what it
// holds back while it cannot know, what it takes back from a peer, and the re-issue of its own
// operations whose numbers its later history had already used.
#include "core/vault/self_catchup.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/cbor.hpp"
#include "core/codec/text.hpp"
#include "core/crdt/hlc.hpp"
#include "core/crdt/op.hpp"
#include "core/fs.hpp"
#include "core/crdt/vv.hpp"
#include "core/sync/checkpoint.hpp"
#include "core/sync/engine.hpp"
#include "core/vault/meta.hpp"
#include "core/vault/op_log.hpp"
#include "core/vault/vault.hpp"

namespace vault_core {

namespace {

// Yields one row holding 0 or 1. A vault whose other devices are all revoked reads as 0, the same
// as one that has no other device.
constexpr std::string_view kOtherLiveDeviceSql =
    "SELECT EXISTS(SELECT 1 FROM devices WHERE device_id != ?1 AND revoked = 0)";
constexpr std::string_view kCatchupMetaValueSql = "SELECT value FROM vault_meta WHERE key = ?1";
// Keeps the value already stored under the key, where kMetaSetSql replaces it. mark_unsettled_from
// relies on that difference.
constexpr std::string_view kMetaKeepSql = "INSERT OR IGNORE INTO vault_meta (key, value) VALUES (?1, ?2)";
constexpr std::string_view kMetaSetSql = "INSERT OR REPLACE INTO vault_meta (key, value) VALUES (?1, ?2)";
constexpr std::string_view kMetaDeleteSql = "DELETE FROM vault_meta WHERE key = ?1";
constexpr std::string_view kTrackingAtSql = "SELECT tracking_id FROM op_log WHERE device_id = ?1 AND seq = ?2";
constexpr std::string_view kTrackingLoggedSql = "SELECT 1 FROM op_log WHERE tracking_id = ?1";
constexpr std::string_view kDeleteOwnAboveSql = "DELETE FROM op_log WHERE device_id = ?1 AND seq > ?2";

constexpr std::string_view kOtherLiveDevicesSql = "SELECT device_id FROM devices WHERE device_id != ?1 AND revoked = 0";
// Several isolated rows may share a number, so the tracking id settles their order and repeated
// reads come out the same.
constexpr std::string_view kIsolatedOfDeviceSql =
    "SELECT op_blob FROM isolated_ops WHERE device_id = ?1 AND seq > ?2 ORDER BY seq, tracking_id";
// The first own number whose successor the log lacks, read up the device's index; 0 without the
// first one, as a hole below the lowest number held breaks the run too.
constexpr std::string_view kOwnFirstGapSql =
    "SELECT CASE WHEN NOT EXISTS (SELECT 1 FROM op_log WHERE device_id = ?1 AND seq = 1) THEN 0 ELSE "
    "(SELECT o.seq FROM op_log o WHERE o.device_id = ?1 AND NOT EXISTS "
    "(SELECT 1 FROM op_log p WHERE p.device_id = ?1 AND p.seq = o.seq + 1) ORDER BY o.seq LIMIT 1) END";
// The tag itself contains a space, so a mark line splits into six words and read_mark joins the
// first two again before comparing.
constexpr std::string_view kMarkTag = "quillborn-own-history 1";
constexpr std::uint64_t kMaxMarkBytes = 512;

constexpr std::string_view kPutBackStatus =
    "This device's folder is an older copy of itself: its changes had gone further. Changes made now stay on this "
    "device until it has taken that later history back from the device or relay that holds it, or every other "
    "device has synced with it.";
constexpr std::string_view kUnsettledStatus =
    "This device has not synced since it was opened. Its folder may be an older copy of itself, so "
    "changes made now stay on this device until it has synced once with another device or the relay.";

// An absent key gives an empty optional, while a stored empty value gives an empty vector.
// opens_unsettled, waits_for_put_back and reissue_set_aside_ops decide on the presence of the key,
// not on its content.
Result<std::optional<std::vector<std::uint8_t>>> meta_value(store::VaultDb& db, std::string_view key) {
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kCatchupMetaValueSql));
  QB_TRY(s.bind_text(1, key));
  QB_ASSIGN_OR_RETURN(const bool row, s.step());
  if (!row) return std::optional<std::vector<std::uint8_t>>{};
  QB_ASSIGN_OR_RETURN(std::vector<std::uint8_t> v, s.column_blob(0));
  return std::optional<std::vector<std::uint8_t>>(std::move(v));
}

Status meta_write(store::VaultDb& db, std::string_view sql, std::string_view key, std::span<const std::uint8_t> v) {
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(sql));
  QB_TRY(s.bind_text(1, key));
  QB_TRY(s.bind_blob(2, v));
  QB_TRY(s.execute());
  return {};
}

Status meta_delete(store::VaultDb& db, std::string_view key) {
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kMetaDeleteSql));
  QB_TRY(s.bind_text(1, key));
  QB_TRY(s.execute());
  return {};
}

// Numbers are kept in vault_meta as ASCII digits, 42 as the two bytes "42", which is the form
// parse_decimal and unsettled_from read back.
std::vector<std::uint8_t> decimal(std::uint64_t n) {
  const std::string t = std::to_string(n);
  return {t.begin(), t.end()};
}

// Starts from 0 rather than from seq_cursor_, so the answer comes from the database and not from
// the number the open vault would issue next.
Result<std::uint64_t> own_max(store::VaultDb& db, const codec::Uuid& own) {
  std::uint64_t top = 0;
  QB_TRY(align_seq_cursor_with_db(db, own, top));
  return top;
}

// The own entry a vector declares while unsettled: below the provisional numbers and below any
// hole, so that a peer hands back what the device still lacks of itself.
void cap_own_entry(crdt::VersionVector& vv, const codec::Uuid& own, std::uint64_t cap) {
  // The cap lowers an entry and does not raise one: with a cap of 9, 12 becomes 9 and 7 stays 7.
  const auto it = vv.entries.find(own);
  if (it == vv.entries.end() || it->second <= cap) return;
  // A cap of 0 removes the entry instead of storing a zero; declared_of reads a missing entry as
  // 0.
  if (cap == 0) {
    vv.entries.erase(it);
  } else {
    it->second = cap;
  }
}

std::uint64_t declared_of(const crdt::VersionVector& vv, const codec::Uuid& device) {
  const auto it = vv.entries.find(device);
  return it == vv.entries.end() ? 0 : it->second;
}

// An absent key and an empty value both come back as an empty list, so a caller that must tell
// them apart has to read the key itself. A list that does not decode is an error, because taking
// it for empty would lose the operations it holds.
Result<std::vector<crdt::Operation>> read_set_aside(store::VaultDb& db) {
  QB_ASSIGN_OR_RETURN(const auto stored, meta_value(db, meta::kOwnOpsToReissue));
  if (!stored || stored->empty()) return std::vector<crdt::Operation>{};
  codec::CborReader r(*stored);
  auto ops = crdt::read_operations(r);
  if (!ops.ok()) return VaultError::serialization("own ops to reissue: " + ops.error().message);
  return std::move(ops).value();
}

Result<bool> has_other_live_device(store::VaultDb& db, const codec::Uuid& own) {
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kOtherLiveDeviceSql));
  QB_TRY(s.bind_text(1, own.to_string()));
  QB_ASSIGN_OR_RETURN(const bool row, s.step());
  if (!row) return false;
  return s.column_bool(0);
}

// Accepts digits and nothing else: a sign, a space or trailing text gives nullopt. The largest
// 64-bit value, 18446744073709551615, has 20 digits, hence the length limit; a 20-digit number
// above it is refused by from_chars as out of range.
std::optional<std::uint64_t> parse_decimal(std::string_view t) {
  if (t.empty() || t.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc{} || end != t.data() + t.size()) return std::nullopt;
  return v;
}

// The pieces are views into `t`, so the text behind it must outlive them. Empty text gives no
// pieces, "a,,b" gives an empty middle one, and a separator at the very end adds nothing: "a,"
// gives just "a".
std::vector<std::string_view> split(std::string_view t, char sep) {
  std::vector<std::string_view> out;
  while (!t.empty()) {
    const auto at = t.find(sep);
    out.push_back(t.substr(0, at));
    if (at == std::string_view::npos) break;
    t.remove_prefix(at + 1);
  }
  return out;
}

// How far the own history had gone, as the mark outside the folder keeps it.
struct OwnMark {
  std::uint64_t seq = 0;
  std::uint64_t checkpoint_ms = 0;
};

std::string mark_text(const codec::Uuid& vault, const codec::Uuid& device, const OwnMark& m) {
  return std::string(kMarkTag) + " " + vault.to_string() + " " + device.to_string() + " " + std::to_string(m.seq) +
         " " + std::to_string(m.checkpoint_ms) + "\n";
}

// A mark of another vault or device, or one that does not parse, counts as none: it is
// rewritten from the folder.
std::optional<OwnMark> read_mark(const std::filesystem::path& path, const codec::Uuid& vault, const codec::Uuid& device) {
  auto bytes = fs::read_file(path, kMaxMarkBytes);
  if (!bytes.ok()) return std::nullopt;
  std::string_view t = codec::text_of(*bytes);
  // The closing newline shows that the line is whole. Without this test, a mark cut off after the
  // "12" of "1234" would parse as a smaller number.
  if (t.empty() || t.back() != '\n') return std::nullopt;
  t.remove_suffix(1);
  const auto w = split(t, ' ');
  if (w.size() != 6 || std::string(w[0]) + " " + std::string(w[1]) != kMarkTag) return std::nullopt;
  if (w[2] != vault.to_string() || w[3] != device.to_string()) return std::nullopt;
  const auto seq = parse_decimal(w[4]);
  const auto ms = parse_decimal(w[5]);
  if (!seq || !ms) return std::nullopt;
  return OwnMark{*seq, *ms};
}

// What the own history must come back to, and since when the device waits for it.
struct Expected {
  std::uint64_t seq = 0;
  std::uint64_t checkpoint_ms = 0;
  std::uint64_t since_ms = 0;
};

std::string expected_text(const Expected& e) {
  return std::to_string(e.seq) + " " + std::to_string(e.checkpoint_ms) + " " + std::to_string(e.since_ms);
}

// No stored value means that no wait is recorded. A malformed one is an error and not "none",
// since settle_own_history would otherwise skip its test of whether the history came back and end
// the wait.
Result<std::optional<Expected>> read_expected(store::VaultDb& db) {
  QB_ASSIGN_OR_RETURN(const auto stored, meta_value(db, meta::kOwnHistoryExpected));
  if (!stored) return std::optional<Expected>{};
  const std::string text(codec::text_of(*stored));
  const auto w = split(text, ' ');
  // The three slots stay empty when the word count is wrong, so the one test below catches both a
  // wrong count and a bad number.
  std::optional<std::uint64_t> n[3];
  if (w.size() == 3)
    for (std::size_t i = 0; i < 3; ++i) n[i] = parse_decimal(w[i]);
  if (!n[0] || !n[1] || !n[2]) return VaultError::serialization("invalid own_history_expected: " + text);
  return std::optional<Expected>(Expected{*n[0], *n[1], *n[2]});
}

// Device ids joined by commas, as settle_own_history writes them between calls. The set drops
// duplicates, so a device that answers twice counts once.
Result<std::set<std::string>> read_answered(store::VaultDb& db) {
  QB_ASSIGN_OR_RETURN(const auto stored, meta_value(db, meta::kOwnHistoryAnswered));
  std::set<std::string> out;
  if (!stored) return out;
  for (std::string_view id : split(codec::text_of(*stored), ',')) out.emplace(id);
  return out;
}

}  // namespace

Result<std::uint64_t> held_elsewhere(store::VaultDb& db) {
  QB_ASSIGN_OR_RETURN(const auto stored, meta_value(db, meta::kOwnSeqHeldElsewhere));
  if (!stored) return std::uint64_t{0};
  const auto n = parse_decimal(codec::text_of(*stored));
  if (!n) return VaultError::serialization("invalid own_seq_held_elsewhere: " + std::string(codec::text_of(*stored)));
  return *n;
}

// The stored number can rise but not fall: after 20, noting 15 or 20 writes nothing. A peer that
// lags behind therefore does not hide what another one declared.
Status note_held_elsewhere(store::VaultDb& db, std::uint64_t seq) {
  QB_ASSIGN_OR_RETURN(const std::uint64_t before, held_elsewhere(db));
  if (seq <= before) return {};
  return meta_write(db, kMetaSetSql, meta::kOwnSeqHeldElsewhere, decimal(seq));
}

// With 1, 2, 3 and 5 in the log the result is 3; with 2 and 3 it is 0; with 1 to 5 it is 5, the
// highest number, whose successor is lacking too. Equality with own_max therefore means there is
// no hole.
Result<std::uint64_t> own_unbroken(store::VaultDb& db, const codec::Uuid& own) {
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kOwnFirstGapSql));
  QB_TRY(s.bind_text(1, own.to_string()));
  QB_ASSIGN_OR_RETURN(const bool row, s.step());
  if (!row) return std::uint64_t{0};
  return s.column_u64(0);
}

// The three stored leftovers are tested before the devices table, and one of them is enough. A
// vault left with provisional numbers thus opens unsettled even if every other device has been
// revoked in the meantime.
Result<bool> opens_unsettled(store::VaultDb& db, const codec::Uuid& own) {
  QB_ASSIGN_OR_RETURN(const auto from, meta_value(db, meta::kOwnSeqUnsettledFrom));
  if (from) return true;
  QB_ASSIGN_OR_RETURN(const auto waiting, meta_value(db, meta::kOwnOpsToReissue));
  if (waiting) return true;
  QB_ASSIGN_OR_RETURN(const bool put_back, waits_for_put_back(db));
  if (put_back) return true;
  return has_other_live_device(db, own);
}

Result<bool> waits_for_put_back(store::VaultDb& db) {
  QB_ASSIGN_OR_RETURN(const auto expected, meta_value(db, meta::kOwnHistoryExpected));
  return expected.has_value();
}

// Own numbers above `from` are the provisional ones; `from` itself may still be shared. The first
// record has to stand: if 10 was recorded and 11 and 12 were issued since, storing 12 at the next
// opening would let those two go out as settled history.
Status mark_unsettled_from(store::VaultDb& db, std::uint64_t from) {
  return meta_write(db, kMetaKeepSql, meta::kOwnSeqUnsettledFrom, decimal(from));
}

Result<std::optional<std::uint64_t>> unsettled_from(store::VaultDb& db) {
  QB_ASSIGN_OR_RETURN(const auto stored, meta_value(db, meta::kOwnSeqUnsettledFrom));
  if (!stored) return std::optional<std::uint64_t>{};
  const std::string text(stored->begin(), stored->end());
  std::uint64_t n = 0;
  for (const char c : text) {
    // The bound is tested before multiplying, so n * 10 + 9 cannot wrap around. It is slightly
    // strict: 18446744073709551609 is the largest value accepted, six below the 64-bit maximum.
    if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10)
      return VaultError::serialization("invalid own_seq_unsettled_from: " + text);
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // The loop does not run for an empty value and leaves n at 0, which would read as "everything is
  // provisional", so it is refused here.
  if (text.empty()) return VaultError::serialization("invalid own_seq_unsettled_from: ");
  return std::optional<std::uint64_t>(n);
}

std::string Vault::own_history_status() const {
  if (!own_unsettled_) return {};
  return own_put_back_ ? std::string(kPutBackStatus) : std::string(kUnsettledStatus);
}

// Lowers the device's own entry to the smaller of the recorded bound and the unbroken run. With 1
// to 7 and 9 logged and a bound of 9, an entry above 7 becomes 7, so a peer still sees that 8 is
// wanted. A settled vault returns its vector unchanged.
Result<crdt::VersionVector> Vault::shareable_version_vector() {
  QB_ASSIGN_OR_RETURN(crdt::VersionVector vv, version_vector());
  if (!own_unsettled_) return vv;
  QB_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> from, unsettled_from(db_));
  if (!from) return vv;
  QB_ASSIGN_OR_RETURN(const std::uint64_t unbroken, own_unbroken(db_, device_id_));
  cap_own_entry(vv, device_id_, std::min(*from, unbroken));
  return vv;
}

// Edits both arguments in place. The two limits differ: operations are dropped by the recorded
// bound alone, whereas the vector is also capped at the first hole. With a bound of 9 and 8
// missing, operation 9 stays in the list though the vector declares 7.
Status Vault::hold_back_provisional(std::vector<crdt::Operation>& ops, crdt::VersionVector& vv) {
  if (!own_unsettled_) return {};
  QB_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> from, unsettled_from(db_));
  if (!from) return {};
  std::erase_if(ops, [&](const crdt::Operation& op) { return op.device_id == device_id_ && op.seq > *from; });
  QB_ASSIGN_OR_RETURN(const std::uint64_t unbroken, own_unbroken(db_, device_id_));
  cap_own_entry(vv, device_id_, std::min(*from, unbroken));
  return {};
}

Result<std::vector<crdt::Operation>> Vault::shareable_ops_since(const crdt::VersionVector& peer) {
  QB_ASSIGN_OR_RETURN(std::vector<crdt::Operation> ops, ops_since(peer));
  // Only the list matters here. The empty vector has no own entry, so capping it does nothing.
  crdt::VersionVector unused;
  QB_TRY(hold_back_provisional(ops, unused));
  return ops;
}

// Must run before the incoming operations enter the log: on a collision it deletes every own row
// above the bound, which would include those just received. It moves the provisional operations to
// the re-issue list and frees their numbers; reissue_set_aside_ops later gives them new ones.
Status Vault::set_aside_colliding_own_ops(std::span<const crdt::Operation> ops, const crdt::VersionVector& peer) {
  if (!own_unsettled_) return {};
  QB_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> from, unsettled_from(db_));
  if (!from) return {};
  // The write lock is taken at the start, so the highest number, the rows copied and the rows
  // deleted all come from one state of the log.
  QB_ASSIGN_OR_RETURN(store::Transaction tx, db_.transaction(store::TransactionBehavior::Immediate));
  QB_ASSIGN_OR_RETURN(const std::uint64_t top, own_max(tx.db(), device_id_));
  // Nothing is logged above the bound, so there is no provisional operation that could collide.
  if (top <= *from) return {};
  // The peer holds own numbers this copy never reached, or holds one of ours with other bytes:
  // the provisional numbers were used before, by the history this copy lost.
  bool collides = declared_of(peer, device_id_) > top;
  for (const crdt::Operation& op : ops) {
    if (collides) break;
    // Just the provisional range can collide: numbers up to the bound are not provisional, and
    // above `top` the log has nothing to compare with.
    if (op.device_id != device_id_ || op.seq <= *from || op.seq > top) continue;
    QB_ASSIGN_OR_RETURN(store::Statement s, tx.db().prepare_cached(kTrackingAtSql));
    QB_TRY(s.bind_text(1, device_id_.to_string()));
    QB_TRY(s.bind_u64(2, op.seq));
    QB_ASSIGN_OR_RETURN(const bool row, s.step());
    // A hole in the log at this number leaves nothing to compare, so it is no collision.
    if (!row) continue;
    QB_ASSIGN_OR_RETURN(const std::string logged, s.column_text(0));
    collides = logged != op.tracking_id.to_string();
  }
  if (!collides) return {};

  // Begins with what an earlier collision set aside and appends to it. Starting from an empty list
  // would overwrite operations still waiting for their new numbers.
  QB_ASSIGN_OR_RETURN(std::vector<crdt::Operation> waiting, read_set_aside(tx.db()));
  {
    // Read in number order because the re-issue hands out new numbers in list order, so edits set
    // aside together keep their sequence.
    QB_ASSIGN_OR_RETURN(store::Statement s,
                        tx.db().prepare("SELECT " + std::string(kOpLogColumns) +
                                        " FROM op_log WHERE device_id = ?1 AND seq > ?2 ORDER BY seq"));
    QB_TRY(s.bind_text(1, device_id_.to_string()));
    QB_TRY(s.bind_u64(2, *from));
    for (;;) {
      QB_ASSIGN_OR_RETURN(const bool row, s.step());
      if (!row) break;
      QB_ASSIGN_OR_RETURN(crdt::Operation op, row_to_op(s));
      waiting.push_back(std::move(op));
    }
  }
  codec::CborWriter w;
  crdt::write_operations(w, waiting);
  // The list is stored in the same transaction as the delete below, so a failure between the two
  // cannot leave the operations in neither place.
  QB_TRY(meta_write(tx.db(), kMetaSetSql, meta::kOwnOpsToReissue, w.take()));
  {
    QB_ASSIGN_OR_RETURN(store::Statement s, tx.db().prepare_cached(kDeleteOwnAboveSql));
    QB_TRY(s.bind_text(1, device_id_.to_string()));
    QB_TRY(s.bind_u64(2, *from));
    QB_TRY(s.execute());
  }
  QB_TRY(tx.commit());
  // The numbers above `from` now belong to the history coming back; ours are issued after it.
  seq_cursor_ = *from;
  return {};
}

// A kind whose row the log decides was settled without this operation while it was set aside:
// it is settled again now that it is back in the log. Entry rows keep their own stamps.
Status Vault::resettle(store::VaultDb& db, const crdt::Operation& op) {
  const platform::Key32 key = vault_key_.unmask();
  // Starts as applied, so a kind without a case below passes through as success. Beyond errors the
  // outcome is not looked at: an operation the rules decline to apply is no failure here.
  Result<sync::ApplyResult> r = sync::ApplyResult::applied();
  switch (op.op_type) {
    case crdt::OpType::DeviceRevoke: r = sync::apply_device_revoke(db, op); break;
    case crdt::OpType::AgentRegister: r = sync::apply_agent_register(db, key, op); break;
    case crdt::OpType::AgentRevoke: r = sync::apply_agent_revoke(db, key, op); break;
    case crdt::OpType::PolicyUpdate: r = sync::apply_policy_update(db, key, op); break;
    case crdt::OpType::DeleteReview: r = sync::apply_delete_review_decision(db, op); break;
    default: break;
  }
  if (!r.ok()) return std::move(r).error();
  return {};
}

// Gives the waiting operations numbers above all that the log and the peer are known to hold. With
// three waiting, 15 as the highest logged and 17 declared by the peer, they become 18, 19 and 20.
// If the second is back in the log, it is skipped without using a number and the others become 18
// and 19.
Status Vault::reissue_set_aside_ops(const crdt::VersionVector& peer) {
  QB_ASSIGN_OR_RETURN(store::Transaction tx, db_.transaction(store::TransactionBehavior::Immediate));
  QB_ASSIGN_OR_RETURN(const std::vector<crdt::Operation> waiting, read_set_aside(tx.db()));
  QB_ASSIGN_OR_RETURN(const auto stored, meta_value(tx.db(), meta::kOwnOpsToReissue));
  // The list alone cannot show whether the key exists. Without the key there is nothing to do, and
  // the recorded bound must stay where it is.
  if (!stored) return {};
  QB_ASSIGN_OR_RETURN(const std::uint64_t logged, own_max(tx.db(), device_id_));
  const std::uint64_t known = std::max(logged, declared_of(peer, device_id_));
  std::uint64_t next = known;
  for (const crdt::Operation& old : waiting) {
    // Back in the log already (it came back from a peer under its first number): kept as it is.
    {
      QB_ASSIGN_OR_RETURN(store::Statement s, tx.db().prepare_cached(kTrackingLoggedSql));
      QB_TRY(s.bind_text(1, old.tracking_id.to_string()));
      QB_ASSIGN_OR_RETURN(const bool row, s.step());
      if (row) continue;
    }
    // Same content and stamp under a new number; the tracking id is not signed and the old row is
    // gone, so the rows that name it (conflicts, reviews) still find it.
    QB_ASSIGN_OR_RETURN(crdt::Operation op,
                        crdt::Operation::new_signed(device_id_, ++next, old.hlc, old.op_type, old.entry_id,
                                                    old.field_key, old.encrypted_delta, signing_key_));
    op.tracking_id = old.tracking_id;
    QB_TRY(insert_op_tx(tx, op));
    QB_TRY(resettle(tx.db(), op));
  }
  // Removed in the transaction that inserts the re-issued rows, so the same list is not issued
  // twice.
  QB_TRY(meta_delete(tx.db(), meta::kOwnOpsToReissue));
  // While the device is unsettled, the new numbers are provisional as well. The bound moves up to
  // `known`, 17 in the case above, which takes a replacing write because mark_unsettled_from would
  // keep the old value.
  if (own_unsettled_) {
    QB_TRY(meta_write(tx.db(), kMetaSetSql, meta::kOwnSeqUnsettledFrom, decimal(known)));
  }
  QB_TRY(tx.commit());
  // The cursor moves after the commit and cannot go back, even when everything waiting was skipped
  // and `next` is still `known`.
  seq_cursor_ = std::max(seq_cursor_, next);
  return {};
}

// Returns the highest own number and the time of the newest own checkpoint, 0 without one.
// Provisional numbers are left out: with a bound of 10 and new edits up to 16, the reach is 10.
// Counted in, they would make an expected 15 look regained and would raise the mark by numbers
// that may yet change.
Result<std::pair<std::uint64_t, std::uint64_t>> Vault::own_history_reach() {
  QB_ASSIGN_OR_RETURN(std::uint64_t seq, own_max(db_, device_id_));
  if (own_unsettled_) {
    QB_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> from, unsettled_from(db_));
    if (from) seq = std::min(seq, *from);
  }
  QB_ASSIGN_OR_RETURN(const std::optional<sync::Checkpoint> cp, sync::load_latest_checkpoint(db_, device_id_));
  return std::pair<std::uint64_t, std::uint64_t>{seq, cp ? cp->timestamp : 0};
}

Status Vault::watch_own_history(const std::filesystem::path& mark) {
  own_mark_path_ = mark;
  const std::optional<OwnMark> stored = read_mark(mark, header_.vault_id, device_id_);
  QB_ASSIGN_OR_RETURN(const auto reach, own_history_reach());
  own_mark_seq_ = stored ? stored->seq : 0;
  own_mark_checkpoint_ms_ = stored ? stored->checkpoint_ms : 0;
  // Either measure alone shows that the folder is older than the mark. The checkpoint time catches
  // a copy that lacks a later checkpoint though its operation numbers agree.
  if (stored && (stored->seq > reach.first || stored->checkpoint_ms > reach.second)) {
    QB_ASSIGN_OR_RETURN(const bool others, has_other_live_device(db_, device_id_));
    // Alone, what went further never left this device: nothing can collide with it.
    if (others) {
      QB_ASSIGN_OR_RETURN(const std::optional<Expected> before, read_expected(db_));
      Expected e{stored->seq, stored->checkpoint_ms, time_->wall_ms()};
      // Opening again while still waiting keeps the larger goals and the first start time. A newer
      // start would raise the time a checkpoint must pass in settle_own_history_after_pull and so
      // prolong the wait.
      if (before)
        e = Expected{std::max(e.seq, before->seq), std::max(e.checkpoint_ms, before->checkpoint_ms), before->since_ms};
      const std::string text = expected_text(e);
      QB_TRY(meta_write(db_, kMetaSetSql, meta::kOwnHistoryExpected,
                        codec::bytes_of(text)));
      // Set once the expectation is stored. The stored key makes the next opening unsettled too,
      // through waits_for_put_back.
      own_unsettled_ = true;
      own_put_back_ = true;
    }
  }
  // The file is left alone when it already covers the folder on both counts. A missing or unusable
  // mark is written even if the reach is 0 and 0.
  if (stored && own_mark_seq_ >= reach.first && own_mark_checkpoint_ms_ >= reach.second) return {};
  return write_own_history_mark(reach);
}

// Takes the larger value of each measure separately, so the mark does not fall back when the
// folder does: a mark of 15 and 1000 with a reach of 10 and 2000 becomes 15 and 2000. Without a
// path from watch_own_history it does nothing.
Status Vault::write_own_history_mark(std::pair<std::uint64_t, std::uint64_t> reach) {
  if (!own_mark_path_) return {};
  const OwnMark m{std::max(own_mark_seq_, reach.first), std::max(own_mark_checkpoint_ms_, reach.second)};
  const std::string text = mark_text(header_.vault_id, device_id_, m);
  QB_TRY(fs::write_file_atomic(*own_mark_path_,
                               codec::bytes_of(text), 0600));
  // The remembered values follow the file. If the write fails they keep their old state, and the
  // next mark_own_history_sent tries again.
  own_mark_seq_ = m.seq;
  own_mark_checkpoint_ms_ = m.checkpoint_ms;
  return {};
}

// Writes only when one of the two measures has passed the mark, so repeated calls without new
// history do not touch the file.
Status Vault::mark_own_history_sent() {
  if (!own_mark_path_) return {};
  QB_ASSIGN_OR_RETURN(const auto reach, own_history_reach());
  if (reach.first <= own_mark_seq_ && reach.second <= own_mark_checkpoint_ms_) return {};
  return write_own_history_mark(reach);
}

// Ends the unsettled state if the log has no hole and, where a put-back was noticed, the history
// is back or every other live device has answered. Otherwise it returns success with the state
// unchanged, so callers can try it after each exchange.
Status Vault::settle_own_history(std::span<const codec::Uuid> answered) {
  if (!own_unsettled_) return {};
  // Own numbers that a peer holds, or a hole below the highest: the message did not hand back the
  // whole history (one was lost on the way, left out, or came before its predecessor), and settled,
  // the device would declare the missing ones held or number new edits over them.
  {
    QB_ASSIGN_OR_RETURN(const std::uint64_t logged, own_max(db_, device_id_));
    QB_ASSIGN_OR_RETURN(const std::uint64_t unbroken, own_unbroken(db_, device_id_));
    QB_ASSIGN_OR_RETURN(const std::uint64_t elsewhere, held_elsewhere(db_));
    // With 1 to 12 and 14 logged, the run ends at 12, below 14, and the device keeps waiting. The
    // same holds for an unbroken 1 to 15 when a peer has declared 20.
    if (unbroken < std::max(logged, elsewhere)) return {};
  }
  QB_ASSIGN_OR_RETURN(const std::optional<Expected> expected, read_expected(db_));
  if (expected) {
    // Answers add up over several calls and openings, so the other devices need not all be reached
    // in one exchange.
    QB_ASSIGN_OR_RETURN(std::set<std::string> heard, read_answered(db_));
    for (const codec::Uuid& d : answered) heard.insert(d.to_string());
    QB_ASSIGN_OR_RETURN(const auto reach, own_history_reach());
    const bool back = reach.first >= expected->seq && reach.second >= expected->checkpoint_ms;
    // Stays true when the query gives no row: once the last other device is revoked, nobody is
    // left to wait for.
    bool everyone = true;
    {
      QB_ASSIGN_OR_RETURN(store::Statement s, db_.prepare_cached(kOtherLiveDevicesSql));
      QB_TRY(s.bind_text(1, device_id_.to_string()));
      for (;;) {
        QB_ASSIGN_OR_RETURN(const bool row, s.step());
        if (!row) break;
        QB_ASSIGN_OR_RETURN(const std::string id, s.column_text(0));
        if (!heard.contains(id)) everyone = false;
      }
    }
    if (!back && !everyone) {
      std::string list;
      for (const std::string& id : heard) list += (list.empty() ? "" : ",") + id;
      return meta_write(db_, kMetaSetSql, meta::kOwnHistoryAnswered,
                        codec::bytes_of(list));
    }
  }
  // Runs while own_unsettled_ is still set and before the bound is deleted, so a stop in between
  // leaves the re-issued numbers recorded as provisional. The empty vector suffices, because the
  // test above has already made the log reach every number noted as held elsewhere.
  QB_TRY(reissue_set_aside_ops(crdt::VersionVector{}));
  QB_TRY(meta_delete(db_, meta::kOwnSeqUnsettledFrom));
  QB_TRY(meta_delete(db_, meta::kOwnHistoryExpected));
  QB_TRY(meta_delete(db_, meta::kOwnHistoryAnswered));
  QB_TRY(meta_delete(db_, meta::kOwnSeqHeldElsewhere));
  // Cleared last: if one of the deletes fails, the vault stays unsettled and a later call goes
  // through the steps again.
  own_unsettled_ = false;
  own_put_back_ = false;
  return {};
}

// `tips` pairs a checkpoint's author with its time. Without a recorded expectation no answers are
// gathered, and the test for holes alone decides.
Status Vault::settle_own_history_after_pull(std::span<const std::pair<codec::Uuid, std::uint64_t>> tips) {
  if (!own_unsettled_) return {};
  QB_ASSIGN_OR_RETURN(const std::optional<Expected> expected, read_expected(db_));
  // A device pushes its whole log with every checkpoint: one made after the wait began (with
  // room for its clock running ahead) shows the relay holds all that device held by then.
  std::vector<codec::Uuid> answered;
  if (expected)
    for (const auto& [author, at] : tips)
      if (author != device_id_ && at > expected->since_ms + crdt::kMaxClockDriftMs) answered.push_back(author);
  return settle_own_history(answered);
}

// False covers a signature that does not match this device's key as well as a checkpoint that was
// not stored; neither stops the caller with an error. True is returned only after the commit.
Result<bool> Vault::ingest_own_checkpoint(const sync::Checkpoint& cp) {
  const auto& key = signing_key_.public_key();
  if (!cp.verify(std::span<const std::uint8_t, 32>(key.data(), key.size())).ok()) return false;
  QB_ASSIGN_OR_RETURN(store::Transaction tx, db_.transaction(store::TransactionBehavior::Immediate));
  // One that does not extend the chain (older, or off another branch) is passed over: refusing the
  // whole message would keep this device from catching up at all.
  Result<bool> stored = sync::ingest_remote_checkpoint(tx.db(), cp, key);
  if (!stored.ok() || !*stored) return false;
  QB_TRY(tx.commit());
  return true;
}

// Hands a device its own checkpoints back from this device's store. The result is empty if the
// requester is this device, if no checkpoint of it is stored, or if the newest one states exactly
// the vector it declared.
Result<std::vector<std::vector<std::uint8_t>>> Vault::own_chain_for_requester(const codec::Uuid& requester,
                                                                              const crdt::VersionVector& declared,
                                                                              std::size_t max_bytes) {
  std::vector<std::vector<std::uint8_t>> out;
  if (requester == device_id_) return out;
  QB_ASSIGN_OR_RETURN(const std::optional<sync::Checkpoint> newest, sync::load_latest_checkpoint(db_, requester));
  if (!newest || newest->version_vector == declared) return out;
  // Checkpoints stating less of the requester than it declares were made before what it holds,
  // so it has them; from there on it may not.
  const std::uint64_t held = declared_of(declared, requester);
  QB_ASSIGN_OR_RETURN(const std::vector<sync::Checkpoint> chain, sync::load_checkpoints_for_device(db_, requester));
  std::size_t total = 0;
  for (const sync::Checkpoint& cp : chain) {
    // If the requester declares 20 of itself, stored checkpoints stating 10, 20 and 25 give the
    // last two. The one at 20 is included because equal numbers do not prove that it has that
    // checkpoint.
    if (declared_of(cp.version_vector, requester) < held) continue;
    std::vector<std::uint8_t> blob = sync::encode_checkpoint(cp);
    // The first blob goes out whatever its size, so a single large checkpoint cannot block the
    // exchange. The loop then stops instead of looking for smaller ones, which keeps the run free
    // of gaps: with a limit of 100 and sizes of 60, 50 and 30, just the first is sent.
    if (!out.empty() && total + blob.size() > max_bytes) break;
    total += blob.size();
    out.push_back(std::move(blob));
  }
  return out;
}

// Returns operations of the requester that are kept in isolated_ops, above the number it declares
// for itself, or from the lowest above 0 if it declares none. They come in number order, so a cut
// at the size limit drops the highest.
Result<std::vector<crdt::Operation>> Vault::own_isolated_for_requester(const codec::Uuid& requester,
                                                                       const crdt::VersionVector& declared,
                                                                       std::size_t max_bytes) {
  std::vector<crdt::Operation> out;
  if (requester == device_id_) return out;
  QB_ASSIGN_OR_RETURN(store::Statement s, db_.prepare_cached(kIsolatedOfDeviceSql));
  QB_TRY(s.bind_text(1, requester.to_string()));
  QB_TRY(s.bind_u64(2, declared_of(declared, requester)));
  std::size_t total = 0;
  for (;;) {
    QB_ASSIGN_OR_RETURN(const bool row, s.step());
    if (!row) break;
    QB_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> blob, s.column_blob(0));
    if (!out.empty() && total + blob.size() > max_bytes) break;
    auto op = crdt::decode_operation(blob);
    // The receiver checks the signature; one that does not even decode is nobody's history.
    if (!op.ok() || op->device_id != requester) continue;
    total += blob.size();
    out.push_back(std::move(op).value());
  }
  return out;
}

}  // namespace vault_core
