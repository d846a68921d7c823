// Listing, reading, searching and writing entries; copying passwords, TOTP codes and the password
// generator.
#include "desktop/commands/entries.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "core/codec/base32.hpp"
#include "core/codec/json.hpp"
#include "core/codec/text.hpp"
#include "core/codec/unicode.hpp"
#include "core/codec/utf8.hpp"
#include "core/crypto/generator.hpp"
#include "core/crypto/totp.hpp"
#include "core/tools/clipboard.hpp"
#include "desktop/commands/handlers.hpp"

namespace vault_desktop::commands {

using vault_core::Vault;
using vault_core::codec::Uuid;
using nlohmann::ordered_json;

namespace {

constexpr auto kClipboardClearDelay = std::chrono::seconds(30);
// Shared text for an id that is well formed but has no entry.
constexpr std::string_view kEntryNotFound = "Entry not found";

// Fields with these keys are kept out of the search index by both create_entry and update_entry.
bool is_secret_key(std::string_view key) { return key == "password" || key == "totp_secret"; }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }


// Runs `body` on the open session under the slot's lock, after the guard.
template <class F>
Reply with_session(CommandCall& call, F&& body) {
  // The lock is held until the body returns, so the vault and its index change together as seen by
  // other commands. The body must not take the slot's lock again or keep the session reference
  // afterwards.
  auto holding = call.shared.state.lock();
  if (!holding.ok()) return Reply::error("lock: " + holding.error());
  auto session = ensure_active(holding.value(), call.activity);
  if (!session.ok()) return Reply::error(session.error());
  return body(*session.value(), holding.value());
}

// Built from the index record alone, so a listing reads no entry content and carries no password
// or TOTP secret.
ordered_json list_item(const Uuid& id, const vault_core::search::IndexedEntry& e, const FavoriteSet& favorites) {
  ordered_json j;
  j["id"] = id.to_string();
  j["title"] = std::string_view(e.title);
  j["username"] = std::string_view(e.username);
  j["url"] = std::string_view(e.url);
  j["category"] = std::string_view(e.category);
  j["favorite"] = !favorites.empty() && favorites.contains(id);
  return j;
}

// The rows of the index's records for `ids`, in their order; ids the index lacks are left out.
Reply rows_for(VaultSession& s, const std::vector<Uuid>& ids) {
  // Favorites are loaded once for the whole listing instead of once per row; if that fails, the
  // listing fails.
  auto favorites = favorite_set(s.vault);
  if (!favorites.ok()) return Reply::error(favorites.error());
  ordered_json rows = ordered_json::array();
  rows.get_ref<ordered_json::array_t&>().reserve(ids.size());
  for (const Uuid& id : ids) {
    if (const auto* e = s.index.get(id)) rows.push_back(list_item(id, *e, favorites.value()));
  }
  return Reply::value(std::move(rows));
}

// The entry's content, or the reply that ends the command. Records the access on success.
struct ReadOutcome {
  // Exactly one of the two members is set, so callers test the failure first and may then use the
  // content.
  std::optional<vault_core::EntryContent> content;
  std::optional<Reply> failure;
};

// The access is stamped only after the content was found, so a failed or missing read does not
// make an entry recent.
ReadOutcome read_and_touch(Vault& vault, const Uuid& id) {
  auto content = vault.read_entry_content(id);
  if (!content.ok()) return {std::nullopt, Reply::error("read: " + content.error().message())};
  if (!content.value()) return {std::nullopt, Reply::error(kEntryNotFound)};
  (void)vault.record_access(id);  // a failed stamp never fails the command
  return {std::move(*content.value()), std::nullopt};
}

// A field that is absent or cannot be given as text becomes an empty string.
std::string field_text(const vault_core::EntryContent& c, std::string_view key) {
  return std::string(c.get_field_str(key).value_or(std::string_view{}));
}

// An unknown name, including an empty one, selects the full set instead of failing. The comparison
// is case-sensitive.
vault_core::crypto::pwgen::Charset charset_of(std::string_view name) {
  using vault_core::crypto::pwgen::Charset;
  if (name == "alphanumeric" || name == "alnum") return Charset::Alphanumeric;
  if (name == "passphrase" || name == "words") return Charset::Passphrase;
  return Charset::Full;
}

// A bare base32 secret: upper-cased, then read without padding, then with it.
Outcome<vault_core::platform::SecureBytes> decode_bare_secret(std::string_view stored) {
  using Upper = std::basic_string<char, std::char_traits<char>, vault_core::WipingAllocator<char>>;
  // The upper-cased copy is a secret too, hence the wiping allocator.
  const Upper upper = vault_core::codec::unicode::to_upper<Upper>(stored);
  auto unpadded = vault_core::codec::base32_decode_unpadded(upper);
  if (unpadded.ok()) return vault_core::platform::SecureBytes::from_vec(std::move(unpadded).value());
  // The second pass takes secrets stored with their padding: "me" is read by the first as "ME",
  // while "ME======" needs this one. When both fail, the error is the padded reader's.
  auto padded = vault_core::codec::base32_decode_padded(upper);
  if (!padded.ok()) return Failure{"base32 decode: " + padded.error().message};
  return vault_core::platform::SecureBytes::from_vec(std::move(padded).value());
}

}  // namespace

// Explains why a text was refused; it does not decide whether it is valid. Checks run from length
// to wrapper to single characters, and the first mismatch names the fault.
std::string uuid_fault(std::string_view t) {
  if (t.size() != 32 && t.size() != 36 && t.size() != 38 && t.size() != 45)
    return "invalid length: expected 32, 36, 38 or 45 characters, found " + std::to_string(t.size());
  // Offset of the UUID proper: 1 skips the brace, 9 skips "urn:uuid:". The 32 and 36 character
  // forms start at 0.
  std::size_t start = 0;
  if (t.size() == 38) start = 1;
  if (t.size() == 45) start = 9;
  if (t.size() == 38 && (t.front() != '{' || t.back() != '}')) return "invalid braces";
  if (t.size() == 45 && t.substr(0, 9) != "urn:uuid:") return "invalid URN prefix";
  const std::string_view body = t.substr(start, t.size() == 32 ? 32 : 36);
  for (std::size_t i = 0; i < body.size(); ++i) {
    // Only the 36 character body has dashes, after 8, 12, 16 and 20 digits; the 32 character form
    // must be digits throughout.
    const bool dash_here = body.size() == 36 && (i == 8 || i == 13 || i == 18 || i == 23);
    if (dash_here ? body[i] != '-' : !is_hex(body[i])) {
      // Positions count from 1 in the whole text, wrapper included. A bad first digit is position
      // 1 in the plain form, 2 in braces (1 + 0 + 1) and 10 in the URN form (9 + 0 + 1).
      return "invalid character at position " + std::to_string(start + i + 1);
    }
  }
  // Reached when no check above found a fault; parse_entry_id asks only after the parser refused
  // the text.
  return "invalid group layout";
}

// Accepts the forms parse_any knows and builds the explanation only on failure.
Outcome<Uuid> parse_entry_id(std::string_view text) {
  if (auto id = vault_core::codec::Uuid::parse_any(text)) return *id;
  return Failure{"invalid UUID: " + uuid_fault(text)};
}

// Gathers the ids into a set for membership tests; the order of the vault's list is not kept.
Outcome<FavoriteSet> favorite_set(Vault& vault) {
  auto ids = vault.list_favorites();
  if (!ids.ok()) return Failure{"favorites: " + ids.error().message()};
  return FavoriteSet(ids.value().begin(), ids.value().end());
}

// ---- reading ----

Reply list_entries(CommandCall& call) {
  return with_session(call, [](VaultSession& s, SessionSlot::Holding&) {
    auto ids = s.vault.list_entries();
    if (!ids.ok()) return Reply::error("list: " + ids.error().message());
    return rows_for(s, ids.value());
  });
}

// The vault's list gives the rows and their order; rows_for then loads the favorites again to fill
// each row's mark.
Reply list_favorites(CommandCall& call) {
  return with_session(call, [](VaultSession& s, SessionSlot::Holding&) {
    auto ids = s.vault.list_favorites();
    if (!ids.ok()) return Reply::error("favorites: " + ids.error().message());
    return rows_for(s, ids.value());
  });
}

Reply list_recent(CommandCall& call) {
  // An omitted limit is held as another alternative of the argument, so get_if gives null and the
  // default applies. A given 0 is passed on as 0.
  const auto* given = std::get_if<std::uint64_t>(&call.args[0]);
  const std::uint64_t limit = given != nullptr ? *given : kDefaultRecentLimit;
  return with_session(call, [limit](VaultSession& s, SessionSlot::Holding&) {
    auto ids = s.vault.list_recent(limit);
    if (!ids.ok()) return Reply::error("recent: " + ids.error().message());
    return rows_for(s, ids.value());
  });
}

// Returns the full entry, secrets included, and counts as an access, unlike the listings.
Reply get_entry(CommandCall& call) {
  const std::string& id_text = text_arg(call, 0);
  return with_session(call, [&](VaultSession& s, SessionSlot::Holding&) {
    auto id = parse_entry_id(id_text);
    if (!id.ok()) return Reply::error(id.error());
    ReadOutcome read = read_and_touch(s.vault, id.value());
    if (read.failure) return std::move(*read.failure);
    const vault_core::EntryContent& c = *read.content;
    bool favorite = false;
    // A failed favorites read only leaves the mark false here, whereas in the listings it ends the
    // command.
    if (auto favs = s.vault.list_favorites(); favs.ok()) {
      favorite = std::find(favs.value().begin(), favs.value().end(), id.value()) != favs.value().end();
    }
    ordered_json j;
    // The id goes back as the caller wrote it, so a braced or URN form is not normalised.
    j["id"] = id_text;
    for (std::string_view key : {"title", "username", "password", "url", "notes", "totp_secret"}) {
      j[std::string(key)] = field_text(c, key);
    }
    auto category = c.get_field_str("category");
    // The folder field is consulted only when category gives no text at all.
    if (!category) category = c.get_field_str("folder");
    j["category"] = std::string(category.value_or(std::string_view{}));
    j["tags"] = field_text(c, "tags");
    j["favorite"] = favorite;
    return Reply::value(std::move(j));
  });
}

// Searches the in-memory index only, so the results carry what was indexed and no entry content is
// read. The optional filters come as null pointers when the caller omits them.
Reply search_entries(CommandCall& call) {
  const std::string& query = text_arg(call, 0);
  const auto* category = std::get_if<std::string>(&call.args[1]);
  const auto* tags = std::get_if<std::vector<std::string>>(&call.args[2]);
  const auto* fuzzy = std::get_if<std::uint64_t>(&call.args[3]);
  return with_session(call, [&](VaultSession& s, SessionSlot::Holding&) {
    auto favorites = favorite_set(s.vault);
    if (!favorites.ok()) return Reply::error(favorites.error());
    vault_core::search::SearchOptions options;
    options.query = query;
    options = options.with_category(category ? std::optional<std::string_view>(*category) : std::nullopt);
    if (tags) options = options.with_tag_filters(*tags);
    // An omitted distance means 1 and an explicit 0 stays 0. Larger values are cut to the maximum
    // while still 64 bits wide, so the narrowing cannot change them.
    options.fuzzy_max_distance =
        fuzzy ? static_cast<std::size_t>(std::min<std::uint64_t>(*fuzzy, kMaxFuzzyDistance)) : 1;
    const auto results = s.index.search_with_options(options);
    ordered_json rows = ordered_json::array();
    rows.get_ref<ordered_json::array_t&>().reserve(results.size());
    for (const auto& r : results) {
      ordered_json j;
      j["id"] = r.id.to_string();
      j["title"] = std::string_view(r.title);
      j["username"] = std::string_view(r.username);
      j["url"] = std::string_view(r.url);
      j["category"] = std::string_view(r.category);
      j["favorite"] = !favorites.value().empty() && favorites.value().contains(r.id);
      rows.push_back(std::move(j));
    }
    return Reply::value(std::move(rows));
  });
}

// ---- writing ----

Reply create_entry(CommandCall& call) {
  // The table row must declare this argument type; with any other, std::get throws and the
  // dispatcher answers with an error.
  const NewEntry& entry = std::get<NewEntry>(call.args[0]);
  return with_session(call, [&](VaultSession& s, SessionSlot::Holding&) {
    const Uuid id = Uuid::new_v4();
    vault_core::FieldList fields;
    std::vector<vault_core::search::FieldText> indexed;
    // Values and kEntryKeys are matched by position, with the title at 0, so both must keep the
    // same order.
    for (std::size_t i = 0; i < 8; ++i) {
      // The title is always stored; other empty texts are left out.
      if (i != 0 && entry.fields[i].empty()) continue;
      fields.emplace_back(std::string(kEntryKeys[i]), vault_core::field_bytes(entry.fields[i]));
      if (!is_secret_key(kEntryKeys[i])) indexed.emplace_back(kEntryKeys[i], entry.fields[i]);
    }
    if (auto st = s.vault.create_entry_fields(id, fields); !st.ok())
      return Reply::error("create: " + st.error().message());
    // Indexed only after the vault has stored the entry, so a failed creation leaves nothing to
    // find.
    s.index.upsert(id, indexed);
    return Reply::value(id.to_string());
  });
}

// Writes only the named fields and refreshes the search record when one of them is searchable. A
// change of password alone therefore skips the second read.
Reply update_entry(CommandCall& call) {
  const std::string& id_text = text_arg(call, 0);
  const UpdateEntry& entry = std::get<UpdateEntry>(call.args[1]);
  return with_session(call, [&](VaultSession& s, SessionSlot::Holding&) {
    auto id = parse_entry_id(id_text);
    if (!id.ok()) return Reply::error(id.error());
    vault_core::FieldList changes;
    bool reindex = false;
    for (std::size_t i = 0; i < 8; ++i) {
      // Absent means unchanged; a present but empty text is passed on as a change.
      if (!entry.fields[i]) continue;
      changes.emplace_back(std::string(kEntryKeys[i]), vault_core::field_bytes(*entry.fields[i]));
      reindex = reindex || !is_secret_key(kEntryKeys[i]);
    }
    // With no field named, the vault is not written and the entry's existence is not checked.
    if (changes.empty()) return Reply::value(nullptr);
    if (auto st = s.vault.update_entry_fields(id.value(), changes); !st.ok())
      return Reply::error("update: " + st.error().message());
    if (reindex) {
      // From the merged content, so fields this change did not name stay searchable.
      auto content = s.vault.read_entry_content(id.value());
      // The update is already stored, so a failed read here does not turn the reply into an error;
      // the index keeps its earlier record.
      if (content.ok() && content.value()) {
        std::vector<vault_core::search::FieldText> indexed;
        for (const auto& [name, field] : content.value()->fields) {
          if (is_secret_key(name)) continue;
          const std::string_view text = vault_core::codec::text_of(field.value);
          // Stored values are raw bytes, and those that are not valid UTF-8 are left out of the
          // index.
          if (!vault_core::codec::is_valid_utf8(text)) continue;
          indexed.emplace_back(name, text);
        }
        s.index.upsert(id.value(), indexed);
      }
    }
    return Reply::value(nullptr);
  });
}

Reply delete_entry(CommandCall& call) {
  const std::string& id_text = text_arg(call, 0);
  return with_session(call, [&](VaultSession& s, SessionSlot::Holding&) {
    auto id = parse_entry_id(id_text);
    if (!id.ok()) return Reply::error(id.error());
    if (auto st = s.vault.delete_entry(id.value()); !st.ok()) return Reply::error("delete: " + st.error().message());
    // Removed from the index only after the vault deletion succeeded, so a failed one leaves the
    // entry searchable.
    s.index.remove(id.value());
    return Reply::value(nullptr);
  });
}

// Replies with the mark the vault returns after the switch. The index needs no update, since
// listings take favorites from the vault.
Reply toggle_favorite(CommandCall& call) {
  const std::string& id_text = text_arg(call, 0);
  return with_session(call, [&](VaultSession& s, SessionSlot::Holding&) {
    auto id = parse_entry_id(id_text);
    if (!id.ok()) return Reply::error(id.error());
    auto mark = s.vault.toggle_favorite(id.value());
    if (!mark.ok()) return Reply::error("favorite: " + mark.error().message());
    return Reply::value(mark.value());
  });
}

// ---- secrets ----

Reply copy_password(CommandCall& call) {
  // The password goes to the clipboard and never into the reply, which is null on success. The
  // read counts as an access.
  const std::string& id_text = text_arg(call, 0);
  return with_session(call, [&](VaultSession& s, SessionSlot::Holding&) {
    auto id = parse_entry_id(id_text);
    if (!id.ok()) return Reply::error(id.error());
    ReadOutcome read = read_and_touch(s.vault, id.value());
    if (read.failure) return std::move(*read.failure);
    const auto password = read.content->get_field_secret("password");
    // An entry without a password is not an error: the clipboard is left untouched and the reply
    // is the same null.
    if (!password) return Reply::value(nullptr);
    auto copied = vault_core::clipboard::copy_secret_and_clear(*password, kClipboardClearDelay);
    if (!copied.ok()) return Reply::error("clipboard: " + copied.error());
    return Reply::value(nullptr);
  });
}

// Derives the current code from the stored secret, which stays out of the reply. Reading it counts
// as an access.
Reply get_totp_code(CommandCall& call) {
  namespace totp = vault_core::crypto::totp;
  const std::string& id_text = text_arg(call, 0);
  return with_session(call, [&](VaultSession& s, SessionSlot::Holding& holding) {
    auto id = parse_entry_id(id_text);
    if (!id.ok()) return Reply::error(id.error());
    ReadOutcome read = read_and_touch(s.vault, id.value());
    if (read.failure) return std::move(*read.failure);
    const auto stored = read.content->get_field_str("totp_secret");
    if (!stored) return Reply::error("No TOTP secret on this entry");
    totp::TotpParams params;
    // The prefix is 10 characters long and matched case-sensitively. Such a URI supplies all the
    // parameters; any other text is taken as a bare secret, with the defaults of TotpParams for
    // the rest.
    if (stored->size() >= 10 && stored->starts_with("otpauth://")) {
      auto parsed = totp::parse_otpauth_uri(*stored);
      if (!parsed.ok()) return Reply::error("totp parse: " + parsed.error().message());
      params = std::move(parsed).value();
    } else {
      auto secret = decode_bare_secret(*stored);
      if (!secret.ok()) return Reply::error(secret.error());
      params.secret = std::move(secret).value();
    }
    // The code and the remaining seconds use the session's clock, so a host that sets the clock
    // controls both.
    const vault_core::Clock& clock = holding.clock();
    auto code = totp::generate_totp(params, clock);
    if (!code.ok()) return Reply::error("totp: " + code.error().message());
    ordered_json j;
    j["code"] = code.value();
    j["remaining_seconds"] = totp::seconds_remaining(params.period, clock);
    j["period"] = params.period;
    return Reply::value(std::move(j));
  });
}

// Needs no open vault: it takes no lock and touches no session.
Reply generate_password(CommandCall& call) {
  const PwgenOptions& o = std::get<PwgenOptions>(call.args[0]);
  // Tested on the value as received, before the conversion to size_t and before anything is
  // generated.
  if (o.length > kMaxPasswordLength)
    return Reply::error("Password length must be at most " + std::to_string(kMaxPasswordLength));
  vault_core::crypto::pwgen::PasswordOptions options;
  options.length = static_cast<std::size_t>(o.length);
  options.charset = charset_of(o.charset);
  options.exclude_ambiguous = o.exclude_ambiguous;
  options.separator = o.separator;
  const auto secret = vault_core::crypto::pwgen::generate(options);
  // The reply needs ordinary text, so the generated secret is copied out of its buffer here.
  return Reply::value(std::string(vault_core::codec::text_of(secret.bytes())));
}

}  // namespace vault_desktop::commands
