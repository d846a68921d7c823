/*
 * Moves a vault from one key to another in numbered phases recorded in its header, so that an
 * interrupted run can be picked up. start_rekey or prepare_remote_rekey seals the new key beside
 * the old one and writes the header. drive then repeats step, which re-encrypts entries, the ring
 * of earlier keys, conflict values and some sealed columns, then rekeys the database and swaps the
 * wraps. Data is committed before the header names the next phase, so a phase may be repeated but
 * not skipped. A resumed run recognises finished values by trying both keys.
 */
#include "core/rekey/rekey.hpp"

#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "core/agent/labels.hpp"
#include "core/codec/text.hpp"
#include "core/codec/utf8.hpp"
#include "core/codec/uuid.hpp"
#include "core/crypto/cipher.hpp"
#include "core/crypto/kdf.hpp"
#include "core/crypto/keys.hpp"
#include "core/store/db.hpp"
#include "core/vault/meta.hpp"

namespace vault_core::rekey {

namespace {

using platform::Key32;
using Bytes = std::vector<std::uint8_t>;

// Pages by key, not by offset: a batch asks for ids above the last one read, and the updates leave
// ids alone, so rewriting rows cannot shift the later pages.
constexpr std::string_view kSelectEntriesSql = "SELECT id, encrypted_blob FROM entries WHERE id > ?1 ORDER BY id LIMIT ?2";
constexpr std::string_view kUpdateEntrySql = "UPDATE entries SET encrypted_blob = ?1 WHERE id = ?2";
constexpr std::string_view kMetaValueSql = "SELECT value FROM vault_meta WHERE key = ?1";
constexpr std::string_view kPutMetaSql = "INSERT OR REPLACE INTO vault_meta (key, value) VALUES (?1, ?2)";
// One ring entry is an 8-byte big-endian epoch followed by the 32-byte key it belongs to. Entries
// lie back to back with no count in front, so a ring of two keys is 80 bytes of plaintext.
constexpr std::size_t kRingEntryBytes = 8 + 32;
constexpr std::string_view kSelectConflictsSql =
    "SELECT id, old_value FROM conflict_history\n"
    "         WHERE id > ?1 AND old_value IS NOT NULL\n"
    "         ORDER BY id LIMIT ?2";
constexpr std::string_view kUpdateConflictSql = "UPDATE conflict_history SET old_value = ?1 WHERE id = ?2";

struct Column {
  std::string_view table, id, sealed;
};
// Phase 5 handles these in order, each in its own transaction. The table name "agents" is also
// what blob_column compares against to choose the handling of unsealed names.
constexpr Column kPhase5Columns[] = {
    {"policies", "policy_id", "config_enc"}, {"agents", "agent_id", "name_enc"}, {"devices", "device_id", "name_enc"}};

// An old agent name is stored as it was typed; a sealed one is at least nonce + tag long and,
// being random bytes, practically never valid UTF-8.
constexpr std::size_t kMinSealedNameBytes = 40;

// Process-wide; null means no hook. It is called after a commit, a header write or the database
// rekey has succeeded, which are the points where the stored state has just changed.
StepHook g_hook = nullptr;

// How a step treats a value that does not open under the old key.
enum class Mode {
  Strict,  // InvalidPassword
  Resume,  // a value that opens under the new key was sealed by the interrupted run: done
};

// Holds references, not copies: both keys must outlive the call that is given this struct.
struct Keys {
  const Key32& old_key;
  const Key32& new_key;
  Mode mode;
};

// The value sealed under the new key, or nothing when it already is (resume only).
Result<std::optional<Bytes>> reseal(const Keys& k, std::span<const std::uint8_t> value,
                                    std::span<const std::uint8_t> ad) {
  Result<platform::SecureBytes> plain = crypto::cipher::decrypt(k.old_key, value, ad);
  if (!plain.ok()) {
    // The cipher authenticates, so a successful decrypt is proof of which key sealed the value. In
    // Strict mode the second trial is not made and the old key's error is returned.
    if (k.mode == Mode::Resume && crypto::cipher::decrypt(k.new_key, value, ad).ok()) return std::optional<Bytes>{};
    return std::move(plain).error();
  }
  QB_ASSIGN_OR_RETURN(Bytes sealed, crypto::cipher::encrypt(k.new_key, plain->bytes(), ad));
  return std::optional<Bytes>{std::move(sealed)};
}

// A column value as bytes: old agent names may have been stored as TEXT.
Result<Bytes> column_bytes(const store::Statement& s, int col) {
  Result<Bytes> blob = s.column_blob(col);
  if (blob.ok()) return blob;
  Result<std::string> text = s.column_text(col);
  // When neither read works, the caller gets the blob error, not the text error.
  if (!text.ok()) return std::move(blob).error();
  return Bytes(text->begin(), text->end());
}

// Length of the longest prefix of `b` that can begin a UTF-8 sequence (at least 1): the unit
// that one U+FFFD replaces.
std::size_t invalid_unit(std::span<const std::uint8_t> b) {
  const std::uint8_t c = b[0];
  std::size_t need = 0;
  // Bounds for the second byte, narrowed below for four lead bytes: E0 and F0 to refuse overlong
  // forms, ED to refuse surrogates, F4 to stop at U+10FFFF. Later bytes use the full 80 to BF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  // Counts the lead byte plus the continuation bytes that fit. F0 9F 41 gives 2, as 41 breaks the
  // sequence; ED A0 80 gives 1, as A0 is above 9F, so those three bytes end up as three
  // replacements.
  std::size_t i = 1;
  for (; i <= need && i < b.size(); ++i) {
    const std::uint8_t lo_i = i == 1 ? lo : 0x80, hi_i = i == 1 ? hi : 0xBF;
    if (b[i] < lo_i || b[i] > hi_i) break;
  }
  return i;
}

// The bytes as UTF-8 text, every invalid unit replaced by U+FFFD.
Bytes utf8_lossy(std::span<const std::uint8_t> b) {
  Bytes out;
  while (!b.empty()) {
    const std::size_t ok = codec::utf8_valid_up_to(b);
    out.insert(out.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(ok));
    b = b.subspan(ok);
    if (b.empty()) break;
    for (std::uint8_t r : {0xEF, 0xBF, 0xBD}) out.push_back(r);
    // The unit is at least one byte long, so each round shortens the input and the loop ends. The
    // bytes "caf" E9 come out as "caf" followed by one U+FFFD.
    b = b.subspan(invalid_unit(b));
  }
  return out;
}

// Ties a sealed name to its agent: the label followed by the id's bytes is authenticated with the
// name, so a blob copied to another agent's row does not open there. An id that does not parse
// contributes the bytes of a default Uuid, and sealing and opening must both go through here to
// agree.
Bytes agent_name_ad(std::string_view agent_id) {
  Bytes ad(agent::kAgentNameLabel.begin(), agent::kAgentNameLabel.end());
  const codec::Uuid id = codec::Uuid::parse(agent_id).value_or(codec::Uuid{});
  ad.insert(ad.end(), id.bytes.begin(), id.bytes.end());
  return ad;
}

// An agent name under the old key, under the new key (resume), or an old unsealed name; a value
// that is none of these stays as it is.
Result<std::optional<Bytes>> reseal_agent_name(const Keys& k, std::span<const std::uint8_t> value,
                                               std::string_view agent_id) {
  const Bytes ad = agent_name_ad(agent_id);
  if (Result<platform::SecureBytes> plain = crypto::cipher::decrypt(k.old_key, value, ad); plain.ok()) {
    QB_ASSIGN_OR_RETURN(Bytes sealed, crypto::cipher::encrypt(k.new_key, plain->bytes(), ad));
    return std::optional<Bytes>{std::move(sealed)};
  }
  // Tried in both modes, unlike in reseal. Without it a name that is already moved could reach the
  // fallback below and be sealed a second time.
  if (crypto::cipher::decrypt(k.new_key, value, ad).ok()) return std::optional<Bytes>{};
  // Long enough to be sealed and not text, yet neither key opens it: it is left untouched, since
  // treating it as a typed name would replace its bytes with U+FFFD for good. A shorter value, or
  // one that is valid UTF-8, is taken as a typed name and sealed below.
  if (value.size() >= kMinSealedNameBytes && !codec::is_valid_utf8(value)) return std::optional<Bytes>{};
  const platform::SecureBytes name = platform::SecureBytes::from_vec(utf8_lossy(value));
  QB_ASSIGN_OR_RETURN(Bytes sealed, crypto::cipher::encrypt(k.new_key, name.bytes(), ad));
  return std::optional<Bytes>{std::move(sealed)};
}

// Re-encrypts one column in a single transaction. The rows are read into memory first, and the
// select goes out of scope before the updates begin. Table and column names are pasted into the
// SQL because SQLite parameters can stand for values only; ids and blobs are bound.
Status blob_column(store::VaultDb& db, const Column& c, const Keys& k) {
  const std::string select = "SELECT " + std::string(c.id) + ", " + std::string(c.sealed) + " FROM " +
                             std::string(c.table) + " WHERE " + std::string(c.sealed) + " IS NOT NULL AND length(" +
                             std::string(c.sealed) + ") > 0";
  std::vector<std::pair<std::string, Bytes>> rows;
  {
    QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare(select));
    for (;;) {
      QB_ASSIGN_OR_RETURN(const bool row, s.step());
      if (!row) break;
      QB_ASSIGN_OR_RETURN(std::string id, s.column_text(0));
      QB_ASSIGN_OR_RETURN(Bytes value, column_bytes(s, 1));
      rows.emplace_back(std::move(id), std::move(value));
    }
  }
  if (rows.empty()) return {};
  const bool agent_names = c.table == "agents";
  const std::string update = "UPDATE " + std::string(c.table) + " SET " + std::string(c.sealed) + " = ?1 WHERE " +
                             std::string(c.id) + " = ?2";
  QB_ASSIGN_OR_RETURN(store::Transaction tx, db.transaction(store::TransactionBehavior::Immediate));
  QB_ASSIGN_OR_RETURN(store::Statement u, db.prepare(update));
  for (const auto& [id, value] : rows) {
    std::optional<Bytes> sealed;
    if (agent_names) {
      QB_ASSIGN_OR_RETURN(sealed, reseal_agent_name(k, value, id));
    } else {
      QB_ASSIGN_OR_RETURN(sealed, reseal(k, value, {}));
    }
    // Nothing to write: the value is already under the new key, or is an agent name that must stay
    // as it is.
    if (!sealed) continue;
    u.reset();
    QB_TRY(u.bind_blob(1, *sealed));
    QB_TRY(u.bind_text(2, id));
    QB_TRY(u.execute());
  }
  QB_TRY(tx.commit());
  step_hook("commit");
  return {};
}

// Makes a phase change durable. Call it only once the finished phase's data is committed: in the
// other order, an interruption in between would leave rows on the old key that no later phase
// visits.
Status enter_phase(VaultHeader& header, const std::filesystem::path& path, std::uint8_t phase) {
  header.rekey_phase = phase;
  header.rekey_cursor.clear();
  QB_TRY(header.write_to_file(path));
  step_hook("header");
  return {};
}

// Phases 2 and 4: rows keyed by a text id, read before any change.
Result<bool> text_id_batch(VaultHeader& header, const std::filesystem::path& path, store::VaultDb& db,
                           std::string_view select_sql, std::string_view update_sql, bool skip_empty,
                           std::uint8_t next_phase, const Keys& k) {
  // Handles one batch per call and returns false, meaning that more steps follow. The cursor is
  // kept in the header object and is cleared before the header writes made here, so it saves no
  // progress across a restart.
  std::vector<std::pair<std::string, Bytes>> rows;
  {
    QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare(select_sql));
    QB_TRY(s.bind_text(1, header.rekey_cursor));
    QB_TRY(s.bind_i64(2, kRekeyBatchRows));
    for (;;) {
      QB_ASSIGN_OR_RETURN(const bool row, s.step());
      if (!row) break;
      QB_ASSIGN_OR_RETURN(std::string id, s.column_text(0));
      QB_ASSIGN_OR_RETURN(Bytes value, s.column_blob(1));
      rows.emplace_back(std::move(id), std::move(value));
    }
  }
  if (!rows.empty()) {
    QB_ASSIGN_OR_RETURN(store::Transaction tx, db.transaction(store::TransactionBehavior::Immediate));
    QB_ASSIGN_OR_RETURN(store::Statement u, db.prepare_cached(update_sql));
    for (const auto& [id, value] : rows) {
      // A purged tombstone keeps a zero-length blob: there is nothing sealed to carry over.
      if (skip_empty && value.empty()) continue;
      QB_ASSIGN_OR_RETURN(const std::optional<Bytes> sealed, reseal(k, value, {}));
      if (!sealed) continue;
      u.reset();
      QB_TRY(u.bind_blob(1, *sealed));
      QB_TRY(u.bind_text(2, id));
      QB_TRY(u.execute());
    }
    QB_TRY(tx.commit());
    step_hook("commit");
    // Moved only after the commit, so that a failed batch is read again from the same place. It
    // takes the last row read, even if that row was skipped; otherwise a batch made up of skipped
    // rows would be fetched forever.
    header.rekey_cursor = rows.back().first;
  }
  // A short batch means the table is exhausted. If the row count is an exact multiple of the batch
  // size, the last full batch stays in this phase and the next call reads no rows and moves on.
  if (rows.size() < static_cast<std::size_t>(kRekeyBatchRows)) QB_TRY(enter_phase(header, path, next_phase));
  return false;
}

// An absent key gives an empty optional, which callers must tell apart from an error.
Result<std::optional<Bytes>> meta_blob(store::VaultDb& db, std::string_view key) {
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare(kMetaValueSql));
  QB_TRY(s.bind_text(1, key));
  QB_ASSIGN_OR_RETURN(const bool row, s.step());
  if (!row) return std::optional<Bytes>{};
  QB_ASSIGN_OR_RETURN(Bytes value, column_bytes(s, 0));
  return std::optional<Bytes>{std::move(value)};
}

std::span<const std::uint8_t> ring_ad() {
  return {reinterpret_cast<const std::uint8_t*>(kVaultKeyRingLabel.data()), kVaultKeyRingLabel.size()};
}

// The epoch the database's current key serves.
Result<std::uint64_t> current_epoch(store::VaultDb& db) {
  // Read from the database because header.rekey_epoch was already advanced when the rotation was
  // recorded. A missing or unreadable value counts as epoch 0.
  QB_ASSIGN_OR_RETURN(const std::optional<Bytes> text, meta_blob(db, meta::kRekeyEpoch));
  if (!text) return std::uint64_t{0};
  return parse_epoch(codec::text_of(*text)).value_or(0);
}

// Phase 3: the old key goes to the front of the ring, and the ring is sealed under the new key.
// Resumed after the ring was written, the ring opens under the new key already: done.
Result<bool> ring_step(VaultHeader& header, const std::filesystem::path& path, store::VaultDb& db, const Keys& k) {
  // The ring is read and rewritten under one immediate transaction, which takes SQLite's write
  // lock up front, so no other connection can change it in between.
  QB_ASSIGN_OR_RETURN(store::Transaction tx, db.transaction(store::TransactionBehavior::Immediate));
  QB_ASSIGN_OR_RETURN(const std::optional<Bytes> sealed, meta_blob(db, meta::kVaultKeyRing));
  std::optional<platform::SecureBytes> earlier;
  if (sealed) {
    Result<platform::SecureBytes> plain = crypto::cipher::decrypt(k.old_key, *sealed, ring_ad());
    if (plain.ok()) {
      earlier = std::move(plain).value();
    } else if (k.mode != Mode::Resume || !crypto::cipher::decrypt(k.new_key, *sealed, ring_ad()).ok()) {
      return VaultError::invalid_password();
    }
  }
  // Skipped only when the ring already opened under the new key. Writing again in that case would
  // add the old key a second time.
  if (!sealed || earlier) {
    QB_ASSIGN_OR_RETURN(const std::uint64_t epoch, current_epoch(db));
    Bytes plain;
    plain.reserve(kRingEntryBytes + (earlier ? earlier->size() : 0));
    // Big-endian, most significant byte first: epoch 258 is written as 0 0 0 0 0 0 1 2. open_ring
    // reads it back in the same order.
    for (int i = 7; i >= 0; --i) plain.push_back(static_cast<std::uint8_t>(epoch >> (8 * i)));
    plain.insert(plain.end(), k.old_key.bytes().begin(), k.old_key.bytes().end());
    if (earlier) plain.insert(plain.end(), earlier->bytes().begin(), earlier->bytes().end());
    const platform::SecureBytes ring = platform::SecureBytes::from_vec(std::move(plain));
    QB_ASSIGN_OR_RETURN(const Bytes resealed, crypto::cipher::encrypt(k.new_key, ring.bytes(), ring_ad()));
    QB_ASSIGN_OR_RETURN(store::Statement u, db.prepare(kPutMetaSql));
    QB_TRY(u.bind_text(1, meta::kVaultKeyRing));
    QB_TRY(u.bind_blob(2, resealed));
    QB_TRY(u.execute());
  }
  QB_TRY(tx.commit());
  step_hook("commit");
  QB_TRY(enter_phase(header, path, 4));
  return false;
}

// Performs one unit of work for the recorded phase. True means that no rotation is left in
// progress; false means call again. Phases 2 and 4 can take many calls, the others one each.
Result<bool> step(VaultHeader& header, const std::filesystem::path& path, store::VaultDb& db, const Keys& k,
                  bool db_on_new_key) {
  if (!header.rekey_in_progress) return true;
  switch (header.rekey_phase) {
    case 2:
      return text_id_batch(header, path, db, kSelectEntriesSql, kUpdateEntrySql, true, 3, k);
    case 3:
      return ring_step(header, path, db, k);
    case 4:
      return text_id_batch(header, path, db, kSelectConflictsSql, kUpdateConflictSql, false, 5, k);
    case 5:
      for (const Column& c : kPhase5Columns) QB_TRY(blob_column(db, c, k));
      QB_TRY(enter_phase(header, path, 6));
      return false;
    case 6: {
      // The database is rekeyed before the header drops the old wrap. If the run stops between the
      // two, the header still holds both wraps, and the resuming caller passes db_on_new_key so
      // that the rekey is not repeated.
      if (!db_on_new_key) {
        QB_TRY(db.rekey(k.new_key.bytes()));
        step_hook("db-rekey");
      }
      // The pending wraps become the current ones and their fields are left empty, all in the same
      // header write that ends the rotation.
      header.encrypted_vault_key = std::exchange(header.new_vault_key_enc, {});
      header.recovery_wrapped_vk = std::exchange(header.new_recovery_wrapped_vk, {});
      header.rekey_in_progress = false;
      header.rekey_phase = 0;
      header.rekey_cursor.clear();
      QB_TRY(header.write_to_file(path));
      step_hook("header");
      return true;
    }
    default:
      return VaultError::rekey_in_progress(header.rekey_phase);
  }
}

Status drive(VaultHeader& header, const std::filesystem::path& path, store::VaultDb& db, const Keys& k,
             bool db_on_new_key, const BeforeSwap& before_swap) {
  bool swapped_files = false;
  for (;;) {
    // before_swap runs once per drive, ahead of the step for kSwapPhase. If it fails, the header
    // stays in that phase and a resumed run calls it again, so it has to tolerate repetition.
    if (before_swap && !swapped_files && header.rekey_in_progress && header.rekey_phase == kSwapPhase) {
      QB_TRY(before_swap(k.new_key));
      swapped_files = true;
    }
    QB_ASSIGN_OR_RETURN(const bool done, step(header, path, db, k, db_on_new_key));
    if (done) return {};
  }
}

Result<Key32> key_from(const platform::SecureBytes& plain) {
  // Checked first because first<32>() requires at least 32 bytes.
  if (plain.size() != Key32::size()) return VaultError::invalid_key_length(Key32::size(), plain.size());
  return Key32(plain.bytes().first<32>());
}

// The master key, once it has opened the header's current password wrap.
Result<Key32> proven_master_key(const VaultHeader& header, std::span<const std::uint8_t> password) {
  // Pass the header as it was before the epoch is advanced: its current wrap was sealed with the
  // old epoch in the associated data and would not open with the new one.
  QB_ASSIGN_OR_RETURN(Key32 master, header.derive_master_key(password));
  if (!crypto::cipher::decrypt(master, header.encrypted_vault_key, header.password_wrap_data()).ok())
    return VaultError::invalid_password();
  return master;
}

// Writes the prepared copy first and replaces the caller's header only on success, so a failed
// write leaves the caller's object as it was.
Status record(VaultHeader& header, const std::filesystem::path& path, VaultHeader next) {
  next.rekey_in_progress = true;
  next.rekey_phase = kFirstPhase;
  next.rekey_cursor.clear();
  QB_TRY(next.write_to_file(path));
  step_hook("header");
  header = std::move(next);
  return {};
}

// The key sealed in `wrapped` under `key` for the newest epoch below `epoch` that opens it.
template <class MakeAd>
std::optional<Key32> open_earlier_epoch(const Key32& key, std::span<const std::uint8_t> wrapped, std::uint64_t epoch,
                                        MakeAd make_ad) {
  // The epoch is part of the authenticated data, so a wrap opens only with the epoch it was sealed
  // for. With epoch 6 and a wrap from epoch 3, the trials are 5, 4, then 3. The bound n <= epoch
  // keeps epoch - n from wrapping below zero.
  for (std::uint64_t n = 1; n <= kMaxEpochLookback && n <= epoch; ++n) {
    const auto ad = make_ad(epoch - n);
    Result<platform::SecureBytes> plain = crypto::cipher::decrypt(key, wrapped, ad);
    if (plain.ok() && plain->size() == Key32::size()) return Key32(plain->bytes().first<32>());
  }
  return std::nullopt;
}

}  // namespace

// Writes byte strings as JSON arrays of decimal numbers, so nothing needs escaping. Epoch 3 with
// the bytes 1 and 255 and an empty recovery wrap gives
// {"rekey_epoch":3,"wrapped_new_vault_key":[1,255],"recovery_wrapped_vk":[]}.
std::string rekey_complete_payload_json(std::uint64_t epoch, std::span<const std::uint8_t> wrapped_new_vault_key,
                                        std::span<const std::uint8_t> recovery_wrapped_vk) {
  auto array = [](std::string& out, std::span<const std::uint8_t> b) {
    out += '[';
    for (std::size_t i = 0; i < b.size(); ++i) {
      if (i != 0) out += ',';
      out += std::to_string(b[i]);
    }
    out += ']';
  };
  std::string out = "{\"rekey_epoch\":" + std::to_string(epoch) + ",\"wrapped_new_vault_key\":";
  array(out, wrapped_new_vault_key);
  out += ",\"recovery_wrapped_vk\":";
  array(out, recovery_wrapped_vk);
  out += '}';
  return out;
}

// Accepts decimal digits with at most one leading plus: "+7" and "007" both give 7. Empty text,
// "+", "-1", "7 " and numbers beyond 64 bits give nothing.
std::optional<std::uint64_t> parse_epoch(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

void set_step_hook(StepHook hook) { g_hook = hook; }
void step_hook(std::string_view point) {
  if (g_hook != nullptr) g_hook(point);
}

OpCursor split_op_cursor(std::string_view cursor) {
  OpCursor out;
  // Splits at the last colon, so the device part may contain colons itself: "a:b:12" gives device
  // "a:b" and seq 12. Without a colon the whole text is the device.
  const std::size_t colon = cursor.rfind(':');
  if (colon == std::string_view::npos) {
    out.device = std::string(cursor);
    return out;
  }
  out.device = std::string(cursor.substr(0, colon));
  std::string_view seq = cursor.substr(colon + 1);
  bool negative = false;
  if (!seq.empty() && (seq.front() == '+' || seq.front() == '-')) {
    negative = seq.front() == '-';
    seq.remove_prefix(1);
  }
  // From here on, a sequence that is missing, malformed or out of range leaves out.seq at its
  // default while the device is still returned.
  if (seq.empty()) return out;
  // Parsed as a magnitude so that the most negative value still reads.
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(seq.data(), seq.data() + seq.size(), magnitude);
  if (ec != std::errc() || end != seq.data() + seq.size()) return out;
  // Negative numbers reach one further than positive ones: 2^63 is allowed after a minus sign,
  // 2^63 - 1 otherwise.
  const std::uint64_t limit = negative ? (std::uint64_t{1} << 63) : (std::uint64_t{1} << 63) - 1;
  if (magnitude > limit) return out;
  // Negated in unsigned arithmetic, because 2^63 has no positive int64_t form: ~magnitude + 1
  // yields the bit pattern of the most negative value.
  out.seq = negative ? static_cast<std::int64_t>(~magnitude + 1) : static_cast<std::int64_t>(magnitude);
  return out;
}

// Records a locally started rotation without touching the database. The result holds a recovery
// key only if one was generated here; it is empty when the caller supplied one. The header gets
// the new vault key sealed under the recovery key, not the recovery key itself, so the caller must
// keep the returned one.
Result<std::optional<Key32>> start_rekey(VaultHeader& header, const std::filesystem::path& header_path,
                                         std::span<const std::uint8_t> password,
                                         const std::optional<Key32>& recovery_key) {
  if (header.rekey_in_progress) return VaultError::rekey_in_progress(header.rekey_phase);
  const Key32 new_key = crypto::keys::generate_random_key();
  VaultHeader next = header;
  // Advanced before the new wraps are sealed, so that they carry the new epoch. The old wraps are
  // copied unchanged and still carry the earlier one, which is how rotation_keys_from_password
  // tells the two apart.
  next.rekey_epoch += 1;
  QB_ASSIGN_OR_RETURN(const Key32 master, proven_master_key(header, password));
  QB_ASSIGN_OR_RETURN(next.new_vault_key_enc,
                      crypto::cipher::encrypt(master, new_key.bytes(), next.password_wrap_data()));
  std::optional<Key32> fresh;
  if (!recovery_key) fresh = crypto::keys::generate_random_key();
  const Key32& rk = recovery_key ? *recovery_key : *fresh;
  QB_ASSIGN_OR_RETURN(next.new_recovery_wrapped_vk,
                      crypto::cipher::encrypt(rk, new_key.bytes(), next.recovery_wrap_data()));
  QB_TRY(record(header, header_path, std::move(next)));
  return fresh;
}

// Records a rotation whose key, epoch and recovery wrap come from elsewhere. The recovery wrap is
// stored byte for byte, as there is no recovery key here to seal a new one with.
Status prepare_remote_rekey(VaultHeader& header, const std::filesystem::path& header_path,
                            std::span<const std::uint8_t> password, std::uint64_t epoch, const Key32& new_key,
                            std::span<const std::uint8_t> recovery_wrapped) {
  if (header.rekey_in_progress) return VaultError::rekey_in_progress(header.rekey_phase);
  // Must be strictly newer: with local epoch 4, a remote 4 is refused and 5 or 9 is accepted. A
  // jump of several epochs is why open_earlier_epoch looks back more than one.
  if (header.rekey_epoch >= epoch)
    return VaultError::invalid_header("remote rekey epoch " + std::to_string(epoch) + " is not newer than local " +
                                      std::to_string(header.rekey_epoch));
  VaultHeader next = header;
  next.rekey_epoch = epoch;
  QB_ASSIGN_OR_RETURN(const Key32 master, proven_master_key(header, password));
  QB_ASSIGN_OR_RETURN(next.new_vault_key_enc,
                      crypto::cipher::encrypt(master, new_key.bytes(), next.password_wrap_data()));
  next.new_recovery_wrapped_vk.assign(recovery_wrapped.begin(), recovery_wrapped.end());
  return record(header, header_path, std::move(next));
}

// Takes a single step for callers that pace the work themselves. There is no before_swap here, and
// Strict mode means that a sealed value already under the new key is an error, except for agent
// names.
Result<bool> continue_rekey(VaultHeader& header, const std::filesystem::path& header_path, store::VaultDb& db,
                            const Key32& old_key, const Key32& new_key) {
  return step(header, header_path, db, Keys{old_key, new_key, Mode::Strict}, false);
}

namespace {

Result<std::vector<EarlierKey>> open_ring(const Key32& current, std::span<const std::uint8_t> sealed) {
  std::vector<EarlierKey> out;
  Result<platform::SecureBytes> plain = crypto::cipher::decrypt(current, sealed, ring_ad());
  if (!plain.ok()) return VaultError::invalid_password();
  const std::span<const std::uint8_t> b = plain->bytes();
  // An empty ring passes and yields no keys; 80 bytes yield two, 41 are refused. The check also
  // keeps the fixed-size reads below within the buffer.
  if (b.size() % kRingEntryBytes != 0) return VaultError::serialization("vault key ring: truncated entry");
  for (std::size_t at = 0; at < b.size(); at += kRingEntryBytes) {
    EarlierKey e;
    for (std::size_t i = 0; i < 8; ++i) e.epoch = (e.epoch << 8) | b[at + i];
    e.key = Key32(b.subspan(at + 8).first<32>());
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

// Keys come back in stored order, which ring_step and keep_earlier_key maintain with later
// additions or higher epochs in front. A vault without a ring gives an empty list, not an error.
Result<std::vector<EarlierKey>> load_earlier_keys(store::VaultDb& db, const Key32& current) {
  QB_ASSIGN_OR_RETURN(const std::optional<Bytes> sealed, meta_blob(db, meta::kVaultKeyRing));
  if (!sealed) return std::vector<EarlierKey>{};
  return open_ring(current, *sealed);
}

Result<std::optional<std::vector<std::uint8_t>>> sealed_key_ring(store::VaultDb& db) {
  return meta_blob(db, meta::kVaultKeyRing);
}

// Adds one key to the ring, and does nothing if the key is the current one or is already present,
// even under a different epoch. The ring is opened and sealed again under the current key.
Status keep_earlier_key(store::VaultDb& db, const Key32& current, std::uint64_t epoch, const Key32& key) {
  if (key == current) return {};
  QB_ASSIGN_OR_RETURN(const std::vector<EarlierKey> ring, load_earlier_keys(db, current));
  for (const EarlierKey& e : ring)
    if (e.key == key) return {};
  Bytes plain;
  plain.reserve(kRingEntryBytes * (ring.size() + 1));
  const auto put = [&plain](std::uint64_t at, const Key32& k) {
    for (int i = 7; i >= 0; --i) plain.push_back(static_cast<std::uint8_t>(at >> (8 * i)));
    plain.insert(plain.end(), k.bytes().begin(), k.bytes().end());
  };
  bool placed = false;
  for (const EarlierKey& e : ring) {
    // Inserted before the first entry whose epoch is not higher: adding 4 to a ring of 5, 3 gives
    // 5, 4, 3. On a tie the new key goes in front; if every entry is higher, it is appended after
    // the loop.
    if (!placed && epoch >= e.epoch) {
      put(epoch, key);
      placed = true;
    }
    put(e.epoch, e.key);
  }
  if (!placed) put(epoch, key);
  const platform::SecureBytes whole = platform::SecureBytes::from_vec(std::move(plain));
  QB_ASSIGN_OR_RETURN(const Bytes sealed, crypto::cipher::encrypt(current, whole.bytes(), ring_ad()));
  QB_ASSIGN_OR_RETURN(store::Statement u, db.prepare(kPutMetaSql));
  QB_TRY(u.bind_text(1, meta::kVaultKeyRing));
  QB_TRY(u.bind_blob(2, sealed));
  QB_TRY(u.execute());
  return {};
}

Status adopt_key_ring(store::VaultDb& db, const Key32& current, std::span<const std::uint8_t> sealed) {
  // The opened keys are discarded; this only proves that the ring opens under the current key and
  // has whole entries before it replaces the stored one. The sealed bytes are then kept as they
  // came.
  QB_TRY(open_ring(current, sealed));
  QB_ASSIGN_OR_RETURN(store::Statement u, db.prepare(kPutMetaSql));
  QB_TRY(u.bind_text(1, meta::kVaultKeyRing));
  QB_TRY(u.bind_blob(2, sealed));
  QB_TRY(u.execute());
  return {};
}

// Runs in Strict mode, so repeating it on a column that is already moved fails, except for the
// agents table, where names under the new key are passed over.
Status rekey_blob_column(store::VaultDb& db, std::string_view table, std::string_view id_column,
                         std::string_view sealed_column, const Key32& old_key, const Key32& new_key) {
  return blob_column(db, Column{table, id_column, sealed_column}, Keys{old_key, new_key, Mode::Strict});
}

// For a rotation that was just recorded and has moved nothing yet. After an interruption use
// resume_recorded_phases, because Strict mode rejects most values that already open under the new
// key.
Status run_recorded_phases(VaultHeader& header, const std::filesystem::path& header_path, store::VaultDb& db,
                           const Key32& old_key, const Key32& new_key, const BeforeSwap& before_swap) {
  return drive(header, header_path, db, Keys{old_key, new_key, Mode::Strict}, false, before_swap);
}

// Continues from the phase in the header and succeeds at once when none is in progress.
// db_on_new_key must say which key the database opened with, since that decides whether the last
// phase still rekeys it.
Status resume_recorded_phases(VaultHeader& header, const std::filesystem::path& header_path, store::VaultDb& db,
                              const Key32& old_key, const Key32& new_key, bool db_on_new_key,
                              const BeforeSwap& before_swap) {
  if (!header.rekey_in_progress) return {};
  if (header.rekey_phase < kFirstPhase || header.rekey_phase > kSwapPhase)
    return VaultError::rekey_in_progress(header.rekey_phase);
  // Starts the current phase again from its first row. Rows that were finished earlier open under
  // the new key and are passed over, so rereading them costs time but changes nothing.
  header.rekey_cursor.clear();
  return drive(header, header_path, db, Keys{old_key, new_key, Mode::Resume}, db_on_new_key, before_swap);
}

// Records and drives a rotation in one call. old_key must be the key the stored values are sealed
// under now; the result is start_rekey's, a recovery key only when one was generated.
Result<std::optional<Key32>> run_rekey_to_completion(VaultHeader& header, const std::filesystem::path& header_path,
                                                     store::VaultDb& db, const Key32& old_key,
                                                     std::span<const std::uint8_t> password,
                                                     const std::optional<Key32>& recovery_key,
                                                     const BeforeSwap& before_swap) {
  QB_ASSIGN_OR_RETURN(std::optional<Key32> fresh, start_rekey(header, header_path, password, recovery_key));
  QB_ASSIGN_OR_RETURN(const Key32 master, header.derive_master_key(password));
  // start_rekey does not return the new key, so it is recovered from the header just written. This
  // also confirms that the recorded wrap opens with the password before any row is changed.
  Result<platform::SecureBytes> plain =
      crypto::cipher::decrypt(master, header.new_vault_key_enc, header.password_wrap_data());
  if (!plain.ok()) return VaultError::invalid_password();
  QB_ASSIGN_OR_RETURN(const Key32 new_key, key_from(*plain));
  QB_TRY(run_recorded_phases(header, header_path, db, old_key, new_key, before_swap));
  return fresh;
}

// Recovers both keys of a recorded rotation from the header alone, which is what resuming needs.
// The new wrap opens with the header's epoch, the old one with an earlier epoch found by trial.
Result<RotationKeys> rotation_keys_from_password(const VaultHeader& header, std::span<const std::uint8_t> password) {
  QB_ASSIGN_OR_RETURN(const Key32 master, header.derive_master_key(password));
  Result<platform::SecureBytes> plain =
      crypto::cipher::decrypt(master, header.new_vault_key_enc, header.password_wrap_data());
  if (!plain.ok()) return VaultError::invalid_password();
  QB_ASSIGN_OR_RETURN(Key32 new_key, key_from(*plain));
  std::optional<Key32> old_key =
      open_earlier_epoch(master, header.encrypted_vault_key, header.rekey_epoch, [&](std::uint64_t e) {
        return build_password_wrap_data(header.vault_id, header.version, header.device_id, e);
      });
  if (!old_key) return VaultError::invalid_password();
  return RotationKeys{*old_key, new_key};
}

// The same with the recovery key, whose associated data holds just the vault id and the epoch. One
// recovery key has to open both the pending and the current wrap; if either fails, the result is a
// mismatch error.
Result<RotationKeys> rotation_keys_from_recovery_key(const VaultHeader& header, const Key32& recovery_key) {
  Result<platform::SecureBytes> plain =
      crypto::cipher::decrypt(recovery_key, header.new_recovery_wrapped_vk, header.recovery_wrap_data());
  if (!plain.ok()) return VaultError::recovery_key_mismatch();
  QB_ASSIGN_OR_RETURN(Key32 new_key, key_from(*plain));
  std::optional<Key32> old_key =
      open_earlier_epoch(recovery_key, header.recovery_wrapped_vk, header.rekey_epoch,
                         [&](std::uint64_t e) { return build_recovery_wrap_data(header.vault_id, e); });
  if (!old_key) return VaultError::recovery_key_mismatch();
  return RotationKeys{*old_key, new_key};
}

}  // namespace vault_core::rekey
