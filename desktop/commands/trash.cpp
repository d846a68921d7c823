// The trash, the batch delete and the held deletes of revoked devices: synchronous commands on the
// open vault, each under one holding of the session slot. The session's search index follows
// every entry that leaves or re-enters the live set.
#include <sodium.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/json.hpp"
#include "core/codec/text.hpp"
#include "core/codec/utf8.hpp"
#include "core/codec/white_space.hpp"
#include "core/crypto/cipher.hpp"
#include "core/vault/header.hpp"
#include "desktop/commands/guarded.hpp"
#include "desktop/commands/handlers.hpp"

namespace vault_desktop::commands {

using vault_core::EntryContent;
using vault_core::codec::Uuid;

namespace {

constexpr std::uint64_t kDayMs = 86'400'000;
// Compared with a strict greater-than, after duplicates are gone: five distinct ids pass without a
// password, six need one.
constexpr std::size_t kBatchWithoutConfirmation = 5;
constexpr std::string_view kTrashBlobSql = "SELECT encrypted_blob FROM entries WHERE id = ?1";

// An argument that holds any alternative other than bool reads as false, so an omitted flag means
// "off" here, where std::get would throw.
bool flag_arg(const CommandCall& call, std::size_t i) {
  const auto* b = std::get_if<bool>(&call.args[i]);
  return b != nullptr && *b;
}

// Title and user name of a tombstone, read past the deleted mark. Anything unreadable gives the
// placeholders: one damaged entry never hides the rest of the trash.
std::pair<std::string, std::string> trash_names(vault_core::Vault& vault, const vault_core::platform::Key32& key,
                                                const std::string& id_text) {
  // The placeholders are set first, so each early return below already carries them. The two names
  // are replaced separately: an entry with a user name but no title still shows as "(untitled)"
  // beside that user name.
  std::pair<std::string, std::string> out{"(untitled)", ""};
  auto s = vault.db().prepare_cached(kTrashBlobSql);
  if (!s.ok() || !s->bind_text(1, id_text).ok()) return out;
  auto row = s->step();
  // A step can succeed and still find no row, so both levels are tested before a column is read.
  if (!row.ok() || !*row) return out;
  auto blob = s->column_opt_blob(0);
  // Covers three cases in turn: the column cannot be read, it holds NULL, or it holds a blob of no
  // bytes.
  if (!blob.ok() || !*blob || (*blob)->empty()) return out;
  auto plain = vault_core::crypto::cipher::decrypt(key, **blob, {});
  if (!plain.ok()) return out;
  auto content = EntryContent::from_bytes(plain->bytes());
  plain = vault_core::platform::SecureBytes{};  // wiped as soon as decoded
  if (!content.ok()) return out;
  if (auto t = content->get_field_str("title")) out.first = std::string(*t);
  if (auto u = content->get_field_str("username")) out.second = std::string(*u);
  return out;
}

// Every text field of a live entry but the secrets, in key order, into the index.
void reindex(VaultSession& session, const Uuid& id) {
  // If the content cannot be read or is absent, the index stays as it was and the caller is not
  // told: the change in the vault has already succeeded and does not depend on search.
  auto content = session.vault.read_entry_content(id);
  if (!content.ok() || !*content) return;
  std::vector<vault_core::search::FieldText> fields;
  for (const auto& [name, field] : (*content)->fields) {
    // Keeps the password and the TOTP secret out of the search index.
    if (name == "password" || name == "totp_secret") continue;
    // Leaves out only the field that is not valid text; the entry's other fields are still
    // indexed.
    if (!vault_core::codec::is_valid_utf8(field.value)) continue;
    // The views borrow the bytes held by `content`, which therefore has to outlive the upsert
    // below.
    fields.emplace_back(name, std::string_view(reinterpret_cast<const char*>(field.value.data()), field.value.size()));
  }
  session.index.upsert(id, fields);
}

// Whether `password` unwraps the vault key of the header on disk, the key the open vault holds:
// the header's own costs, nothing written, no pending rotation completed.
bool confirms(const vault_core::Vault& vault, const std::string& password) {
  // Reads the header from disk afresh. An unreadable header and a wrong password both end as
  // false, so neither can confirm a delete.
  auto header = vault_core::VaultHeader::read_from_file(vault.header_path());
  if (!header.ok()) return false;
  auto key = header->unlock(vault_core::codec::bytes_of(password));
  if (!key.ok()) return false;
  const vault_core::platform::Key32 held = vault.vault_key();
  // A successful unlock is not enough: the unwrapped key must also equal the one the open vault
  // uses. sodium_memcmp takes the same time wherever the bytes differ.
  return sodium_memcmp(key->bytes().data(), held.bytes().data(), held.bytes().size()) == 0;
}

}  // namespace

Reply list_deleted_entries(CommandCall& call) {
  const bool advanced = flag_arg(call, 0);
  Opened o = open_guarded(call);
  if (o.session == nullptr) return Reply::error(o.error);
  vault_core::Vault& vault = o.session->vault;
  auto listed = vault.list_deleted_entries_with_phase(advanced);
  if (!listed.ok()) return Reply::error("trash: " + listed.error().message());
  // One reading of the clock serves the whole listing, so the ages of all items are measured from
  // the same moment.
  const std::uint64_t now = o.holding->clock().wall_ms();
  const vault_core::platform::Key32 key = vault.vault_key();  // wiped when the listing ends
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const vault_core::DeletedEntry& d : *listed) {
    const std::string id_text = d.entry_id.to_string();
    auto [title, username] = trash_names(vault, key, id_text);
    // A negative stamp becomes 0 before the cast, which would otherwise turn it into a huge
    // unsigned number.
    const std::uint64_t at = d.deleted_at < 0 ? 0 : static_cast<std::uint64_t>(d.deleted_at);
    nlohmann::ordered_json item;
    item["id"] = id_text;
    item["title"] = std::move(title);
    item["username"] = std::move(username);
    item["deleted_at_ms"] = at;
    // Whole days, rounded down: 216,000,000 ms is two and a half days and gives 2. A stamp later
    // than `now` gives 0, since the unsigned subtraction would wrap.
    item["age_days"] = (now > at ? now - at : 0) / kDayMs;
    item["advanced"] = d.in_phase2;
    items.push_back(std::move(item));
  }
  return Reply::value(std::move(items));
}

Reply recover_deleted_entry(CommandCall& call) {
  const std::string& id_text = std::get<std::string>(call.args[0]);
  const bool advanced = flag_arg(call, 1);
  Opened o = open_guarded(call);
  if (o.session == nullptr) return Reply::error(o.error);
  auto id = parse_uuid_text(id_text);
  if (!id.ok()) return Reply::error("invalid UUID: " + id.error());
  vault_core::Vault& vault = o.session->vault;
  const vault_core::Status s = advanced ? vault.recover_entry_advanced(id.value()) : vault.recover_entry(id.value());
  if (!s.ok()) return Reply::error("recover: " + s.error().message());
  // Runs only after the vault has restored the entry, because reindex reads the live content back
  // from it.
  reindex(*o.session, id.value());
  return Reply::value(nullptr);
}

Reply purge_tombstones(CommandCall& call) {
  Opened o = open_guarded(call);
  if (o.session == nullptr) return Reply::error(o.error);
  auto purged = o.session->vault.purge_tombstones(vault_core::kTrashPhase1Ms, vault_core::kTrashExpiryMs);
  if (!purged.ok()) return Reply::error("purge: " + purged.error().message());
  return Reply::value(nullptr);
}

Reply delete_entries_batch(CommandCall& call) {
  const auto& texts = std::get<std::vector<std::string>>(call.args[0]);
  const auto* password = std::get_if<std::string>(&call.args[1]);
  // Tested before the session is opened, so an empty list gets this answer whatever the state of
  // the vault.
  if (texts.empty()) return Reply::error("No entries provided");
  Opened o = open_guarded(call);
  if (o.session == nullptr) return Reply::error(o.error);
  std::vector<Uuid> ids;
  ids.reserve(texts.size());
  // Every id is parsed before the first delete: one malformed text rejects the batch with nothing
  // removed.
  for (const std::string& t : texts) {
    auto id = parse_uuid_text(vault_core::codec::trim_white_space(t));
    if (!id.ok()) return Reply::error("invalid UUID: " + id.error());
    ids.push_back(id.value());
  }
  // Sorting puts equal ids side by side, as std::unique needs. A repeated id then counts once,
  // both for the limit and for the result: six texts with one repeat make five ids and need no
  // password.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.size() > kBatchWithoutConfirmation) {
    if (password == nullptr) return Reply::error("Secondary confirmation required for >5 deletes");
    if (!confirms(o.session->vault, *password)) return Reply::error("Secondary confirmation failed");
  }
  std::uint64_t deleted = 0;
  for (const Uuid& id : ids) {
    // An id the vault fails to delete is passed over: it keeps its place in the index and is not
    // counted. Four ids with one failure answer 3, so the caller can compare the number with what
    // it asked for.
    if (!o.session->vault.delete_entry(id).ok()) continue;
    o.session->index.remove(id);
    ++deleted;
  }
  return Reply::value(deleted);
}

Reply list_pending_delete_reviews(CommandCall& call) {
  Opened o = open_guarded(call);
  if (o.session == nullptr) return Reply::error(o.error);
  auto reviews = o.session->vault.list_pending_delete_reviews();
  if (!reviews.ok()) return Reply::error("delete review list: " + reviews.error().message());
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const vault_core::PendingDeleteReview& r : *reviews) {
    nlohmann::ordered_json item;
    item["review_id"] = r.review_id.to_string();
    item["entry_id"] = r.entry_id.to_string();
    item["source_device_id"] = r.source_device_id.to_string();
    item["source_seq"] = r.source_seq;
    item["source_tracking_id"] = r.source_tracking_id.to_string();
    item["requested_at_ms"] = r.requested_at;
    items.push_back(std::move(item));
  }
  return Reply::value(std::move(items));
}

Reply resolve_pending_delete_review(CommandCall& call) {
  const std::string& id_text = std::get<std::string>(call.args[0]);
  const bool approve = std::get<bool>(call.args[1]);
  Opened o = open_guarded(call);
  if (o.session == nullptr) return Reply::error(o.error);
  auto id = parse_uuid_text(id_text);
  if (!id.ok()) return Reply::error("invalid UUID: " + id.error());
  // The entry the decision concerns, read before it is decided, so an approval can leave search.
  std::optional<Uuid> entry;
  // A rejection leaves `entry` empty, and with it the search index untouched.
  if (approve) {
    if (auto reviews = o.session->vault.list_pending_delete_reviews(); reviews.ok()) {
      for (const auto& r : *reviews)
        if (r.review_id == id.value()) entry = r.entry_id;
    }
  }
  // The decision comes before the index change, so a failed resolve returns with the entry still
  // searchable.
  if (auto s = o.session->vault.resolve_pending_delete_review(id.value(), approve); !s.ok())
    return Reply::error("delete review resolve: " + s.error().message());
  if (entry) o.session->index.remove(*entry);
  return Reply::value(nullptr);
}

}  // namespace vault_desktop::commands
