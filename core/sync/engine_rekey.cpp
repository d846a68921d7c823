// Storing another device's vault key rotation as pending rows of vault_meta, and the keys of
// rotations made apart from this device's in its key ring.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/codec/json.hpp"
#include "core/codec/text.hpp"
#include "core/crypto/cipher.hpp"
#include "core/rekey/rekey.hpp"
#include "core/sync/engine.hpp"
#include "core/vault/meta.hpp"
#include "core/vault/op_log.hpp"

namespace vault_core::sync {

namespace {

using codec::JsonValue;
using Bytes = std::vector<std::uint8_t>;

// Each vault_meta row this file writes goes through this statement, so on a key conflict a newer
// announcement's value replaces the stored one instead of failing.
constexpr std::string_view kPutMetaSql = "INSERT OR REPLACE INTO vault_meta (key, value) VALUES (?1, ?2)";
// The order is fixed: an index here is the field number set_field switches on, and also the
// position of that field when the payload comes as an array.
constexpr std::string_view kRekeyFields[] = {"rekey_epoch", "wrapped_new_vault_key", "recovery_wrapped_vk"};

VaultError bad(std::string text) { return VaultError::serialization(std::move(text)); }

// A number of kind Float is refused even when get_u64 yields a value for it, so the epoch has to
// be written as an integer.
Result<std::uint64_t> read_epoch(const JsonValue& v) {
  const std::optional<std::uint64_t> n = v.get_u64();
  if (!n || v.kind() == JsonValue::Kind::Float) return bad("invalid type: " + v.describe() + ", expected u64");
  return *n;
}

// Bytes come in two spellings: a string, whose characters are taken raw with no decoding, or an
// array of numbers. "AB" and [65, 66] both give the bytes 65, 66; an element such as 256 fails the
// whole field.
Result<Bytes> read_bytes(const JsonValue& v) {
  if (const std::string* s = v.get_string()) return Bytes(s->begin(), s->end());
  const JsonValue::Array* a = v.get_array();
  if (a == nullptr) return bad("invalid type: " + v.describe() + ", expected a sequence");
  Bytes out;
  out.reserve(a->size());
  for (const JsonValue& item : *a) {
    const std::optional<std::uint64_t> b = item.get_u64();
    if (!b || *b > 255) return bad("invalid value: " + item.describe() + ", expected u8");
    out.push_back(static_cast<std::uint8_t>(*b));
  }
  return out;
}

// Callers pass only 0 to 2, so the default branch stands for field 2, the recovery-wrapped key.
Status set_field(RekeyCompleteFieldPayload& p, std::size_t field, const JsonValue& v) {
  switch (field) {
    case 0: {
      QB_ASSIGN_OR_RETURN(p.rekey_epoch, read_epoch(v));
      return {};
    }
    case 1: {
      QB_ASSIGN_OR_RETURN(p.wrapped_new_vault_key, read_bytes(v));
      return {};
    }
    default: {
      QB_ASSIGN_OR_RETURN(p.recovery_wrapped_vk, read_bytes(v));
      return {};
    }
  }
}

// The value is bound as text when text is given and as a blob otherwise, so blob may be null only
// if text is not.
Status put_meta(store::VaultDb& db, std::string_view key, const std::string* text, const Bytes* blob) {
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kPutMetaSql));
  QB_TRY(s.bind_text(1, key));
  if (text != nullptr) {
    QB_TRY(s.bind_text(2, *text));
  } else {
    QB_TRY(s.bind_blob(2, *blob));
  }
  QB_ASSIGN_OR_RETURN(const std::int64_t n, s.execute());
  (void)n;
  return {};
}

// The announced key, when `wrapped` opens under `under` as a 32-byte key.
std::optional<platform::Key32> unwrap(const platform::Key32& under, std::span<const std::uint8_t> wrapped) {
  Result<platform::SecureBytes> key = crypto::cipher::decrypt(under, wrapped, codec::bytes_of(rekey::kRekeyWrapLabel));
  // A failed decryption and a key of the wrong length both end as nullopt. The length has to be
  // checked before first<>() below, which requires that many bytes to be present.
  if (!key.ok() || key->size() != platform::Key32::size()) return std::nullopt;
  return platform::Key32(key->bytes().first<platform::Key32::size()>());
}

// The announced key when `wrapped` opens under one of the vault's earlier keys: the announcement
// of a rotation made while that key was current, here or on a device that rotated apart.
std::optional<platform::Key32> unwrap_under_earlier_key(store::VaultDb& db, const platform::Key32& vault_key,
                                                        std::span<const std::uint8_t> wrapped) {
  Result<std::vector<rekey::EarlierKey>> ring = rekey::load_earlier_keys(db, vault_key);
  // A ring that cannot be loaded counts as no match, so apply_rekey_complete then reports a failed
  // operation, not a storage error.
  if (!ring.ok()) return std::nullopt;
  for (const rekey::EarlierKey& e : *ring)
    if (auto key = unwrap(e.key, wrapped)) return key;
  return std::nullopt;
}

// An empty optional means there is no such row; a row holding an empty blob still comes back as a
// value.
Result<std::optional<std::vector<std::uint8_t>>> meta_blob(store::VaultDb& db, std::string_view key) {
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached("SELECT value FROM vault_meta WHERE key = ?1"));
  QB_TRY(s.bind_text(1, key));
  QB_ASSIGN_OR_RETURN(const bool row, s.step());
  if (!row) return std::optional<std::vector<std::uint8_t>>{};
  QB_ASSIGN_OR_RETURN(std::vector<std::uint8_t> value, s.column_blob(0));
  return std::optional<std::vector<std::uint8_t>>{std::move(value)};
}

// A pending rotation that a later announcement replaces keeps its key in the ring: the device
// that made it writes under it.
Status keep_replaced_pending_key(store::VaultDb& db, const platform::Key32& vault_key) {
  QB_ASSIGN_OR_RETURN(const auto wrapped, meta_blob(db, meta::kRekeyPendingWrappedNewVaultKey));
  // With nothing pending, or a pending key that does not open under the current vault key, there
  // is nothing to keep, and success lets the new announcement go on.
  if (!wrapped) return {};
  const std::optional<platform::Key32> key = unwrap(vault_key, *wrapped);
  if (!key) return {};
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached("SELECT CAST(value AS TEXT) FROM vault_meta WHERE key = ?1"));
  QB_TRY(s.bind_text(1, meta::kRekeyPendingEpoch));
  QB_ASSIGN_OR_RETURN(const bool row, s.step());
  // The key matters more than its number: when the pending epoch row is absent or does not parse,
  // the key is still kept, under epoch 0.
  std::uint64_t epoch = 0;
  if (row) {
    QB_ASSIGN_OR_RETURN(const std::string text, s.column_text(0));
    epoch = rekey::parse_epoch(text).value_or(0);
  }
  return rekey::keep_earlier_key(db, vault_key, epoch, *key);
}

}  // namespace

// Takes an array of exactly three values in kRekeyFields order, or an object with those names in
// any order. In the object form unknown names are skipped, while a repeated or absent field is an
// error.
Result<RekeyCompleteFieldPayload> parse_rekey_complete_payload(std::string_view text) {
  QB_ASSIGN_OR_RETURN(const JsonValue doc, codec::parse_json(text));
  RekeyCompleteFieldPayload p;
  if (const JsonValue::Array* a = doc.get_array()) {
    if (a->size() != 3) return bad("invalid length " + std::to_string(a->size()) + ", expected 3 elements");
    for (std::size_t i = 0; i < 3; ++i) QB_TRY(set_field(p, i, (*a)[i]));
    return p;
  }
  const JsonValue::Object* o = doc.get_object();
  if (o == nullptr) return bad("invalid type: " + doc.describe() + ", expected struct RekeyCompleteFieldPayload");
  bool seen[3] = {false, false, false};
  for (const JsonValue::Member& m : *o) {
    for (std::size_t i = 0; i < 3; ++i) {
      if (m.key != kRekeyFields[i]) continue;
      if (seen[i]) return bad("duplicate field `" + std::string(kRekeyFields[i]) + "`");
      seen[i] = true;
      QB_TRY(set_field(p, i, m.value));
    }
  }
  for (std::size_t i = 0; i < 3; ++i)
    if (!seen[i]) return bad("missing field `" + std::string(kRekeyFields[i]) + "`");
  return p;
}

// The field key decides the path: none only logs the operation, a bare epoch records that number,
// and anything else must parse as a payload with keys. Unusable payloads return a failed result
// before anything is written; storage errors propagate as errors.
Result<ApplyResult> apply_rekey_complete(store::VaultDb& db, const platform::Key32& vault_key,
                                         const crdt::Operation& op) {
  if (!op.field_key) {
    QB_TRY(insert_remote_op(db, op));
    return ApplyResult::applied();
  }
  // This form carries no key, so only the current epoch changes and the pending rows stay as they
  // are.
  if (const std::optional<std::uint64_t> epoch = rekey::parse_epoch(*op.field_key)) {
    const std::string text = std::to_string(*epoch);
    QB_ASSIGN_OR_RETURN(store::Transaction tx, db.transaction(store::TransactionBehavior::Immediate));
    QB_TRY(put_meta(db, meta::kRekeyEpoch, &text, nullptr));
    QB_TRY(insert_remote_op_tx(tx, op));
    QB_TRY(tx.commit());
    return ApplyResult::applied();
  }
  Result<RekeyCompleteFieldPayload> payload = parse_rekey_complete_payload(*op.field_key);
  if (!payload.ok()) return ApplyResult::failed("invalid rekey complete payload");
  {
    // This is a trial opening: the plain key is checked for length and dropped at the end of the
    // block, and only its wrapped form is stored below.
    Result<platform::SecureBytes> key =
        crypto::cipher::decrypt(vault_key, payload->wrapped_new_vault_key, codec::bytes_of(rekey::kRekeyWrapLabel));
    if (!key.ok()) {
      // A rotation this vault is already past, as on a device that joined after it, or one that
      // another device made from an earlier key while this one rotated too: logged, and its key
      // kept in the ring, since that device writes under it.
      const std::optional<platform::Key32> announced =
          unwrap_under_earlier_key(db, vault_key, payload->wrapped_new_vault_key);
      if (!announced) return ApplyResult::failed("invalid rekey wrapped key payload");
      QB_ASSIGN_OR_RETURN(store::Transaction tx, db.transaction(store::TransactionBehavior::Immediate));
      // Only the ring and the log change on this path; the epoch and pending rows keep describing
      // this vault's own state.
      QB_TRY(rekey::keep_earlier_key(db, vault_key, payload->rekey_epoch, *announced));
      QB_TRY(insert_remote_op_tx(tx, op));
      QB_TRY(tx.commit());
      return ApplyResult::applied();
    }
    if (key->size() != platform::Key32::size() || payload->recovery_wrapped_vk.empty())
      return ApplyResult::failed("invalid rekey payload key material");
  }
  const std::string epoch = std::to_string(payload->rekey_epoch);
  QB_ASSIGN_OR_RETURN(store::Transaction tx, db.transaction(store::TransactionBehavior::Immediate));
  // This must run before the writes below, which overwrite the pending key and epoch it reads.
  QB_TRY(keep_replaced_pending_key(db, vault_key));
  QB_TRY(put_meta(db, meta::kRekeyEpoch, &epoch, nullptr));
  QB_TRY(put_meta(db, meta::kRekeyPendingEpoch, &epoch, nullptr));
  QB_TRY(put_meta(db, meta::kRekeyPendingWrappedNewVaultKey, nullptr, &payload->wrapped_new_vault_key));
  QB_TRY(put_meta(db, meta::kRekeyPendingRecoveryWrappedVk, nullptr, &payload->recovery_wrapped_vk));
  // Logging shares the transaction with the rows above, so the operation is not committed as
  // received without its pending rotation.
  QB_TRY(insert_remote_op_tx(tx, op));
  QB_TRY(tx.commit());
  return ApplyResult::applied();
}

}  // namespace vault_core::sync
