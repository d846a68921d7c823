// The bridge's lookup and credential methods.
#include <algorithm>
#include <cmath>
#include <tuple>

#include "core/codec/base32.hpp"
#include "core/codec/uuid.hpp"
#include "core/crypto/generator.hpp"
#include "core/crypto/totp.hpp"
#include "core/tools/audit.hpp"
#include "desktop/bridge/origin.hpp"
#include "desktop/bridge/rpc.hpp"
#include "desktop/shell/app_config.hpp"

namespace vault_desktop::commands::native_messaging {

namespace {

using vault_core::codec::JsonValue;

// Null leaves the meaning of an absent parameter to the caller: handle_get_entry rejects it, while
// handle_search goes on with an empty query.
const std::string* str_param(const JsonValue& params, std::string_view key) {
  const JsonValue* v = params.find(key);
  return v != nullptr ? v->get_string() : nullptr;
}

// ensure_active reports its failures as text, so the prefix picks the code: a session ended by
// auto-lock reaches the client as kAutoLockedError, other failures as kServerError. The text
// itself is passed on unchanged.
JsonRpcResponse guard_failure(std::uint64_t id, const std::string& text) {
  const bool auto_locked = text.size() > 16 && text.starts_with("VAULT_AUTO_LOCKED");
  return JsonRpcResponse::failure(id, auto_locked ? kAutoLockedError : kServerError, text);
}

// List item shared by handle_search and handle_get_entries_for_url. It holds no password or TOTP
// secret; a client fetches those by id through handle_get_entry.
nlohmann::json summary(const vault_core::codec::Uuid& id, std::string_view title, std::string_view url,
                       std::string_view username) {
  nlohmann::json j;
  j["id"] = id.to_string();
  j["title"] = std::string(title);
  j["url"] = std::string(url);
  j["username"] = std::string(username);
  return j;
}

// A field the entry lacks becomes JSON null instead of a missing key, so the result of
// handle_get_entry has the same keys for every entry.
nlohmann::json field_or_null(const vault_core::EntryContent& c, std::string_view name) {
  auto v = c.get_field_str(name);
  return v ? nlohmann::json(std::string(*v)) : nlohmann::json();
}

// Meant for text that has already failed to parse; the length alone picks the message. The
// accepted lengths are plain hex (32), hyphenated (36), braced (38) and the urn:uuid: form (45).
// Ten characters report "found 10", while 36 characters with a bad digit get the character
// message.
std::string uuid_error(std::string_view text) {
  const std::size_t n = text.size();
  if (n != 32 && n != 36 && n != 38 && n != 45) {
    return "invalid length: expected length 32 for simple format, found " + std::to_string(n);
  }
  return "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-]";
}

// Steps shared by get_entry and get_totp: the id, the guard, the live entry.
struct EntryLookup {
  // lookup_entry sets exactly one of the two. The failure is a finished response, so callers
  // return it before they dereference content.
  std::optional<JsonRpcResponse> failure;
  std::optional<vault_core::EntryContent> content;
};

// entry_id must not be null; both callers check that first. The id is parsed before the guard
// runs, so a malformed id gives kInvalidParams even when the vault is locked. The caller keeps h
// for the whole lookup, because the active session is reached through it.
EntryLookup lookup_entry(std::uint64_t id, const std::string* entry_id, SessionSlot::Holding& h) {
  EntryLookup out;
  auto uuid = vault_core::codec::Uuid::parse_any(*entry_id);
  if (!uuid) {
    out.failure = JsonRpcResponse::failure(id, kInvalidParams, "invalid UUID: " + uuid_error(*entry_id));
    return out;
  }
  auto active = ensure_active(h);
  if (!active.ok()) {
    out.failure = guard_failure(id, active.error());
    return out;
  }
  auto read = active.value()->vault.read_entry_content(*uuid);
  if (!read.ok()) {
    out.failure = JsonRpcResponse::failure(id, kServerError, "read: " + read.error().text());
    return out;
  }
  // The read has two layers: an error means the read itself failed, while success with an empty
  // optional means there is no such entry.
  if (!read.value()) {
    out.failure = JsonRpcResponse::failure(id, kServerError, "Entry not found");
    return out;
  }
  out.content = std::move(*read.value());
  return out;
}

}  // namespace

// Looks at the session directly instead of going through ensure_active, so a locked vault is a
// normal answer here and not an error.
JsonRpcResponse handle_ping(std::uint64_t id, SessionSlot& slot) {
  auto h = slot.lock();
  if (!h.ok()) return JsonRpcResponse::failure(id, kServerError, "lock: " + h.error());
  auto& session = h.value().session();
  nlohmann::json result;
  result["desktopVersion"] = std::string(shell::kVersion);
  // Stays null when there is no session or the listing fails, which lets a client tell an unknown
  // count from an empty vault's 0.
  result["entryCount"] = nullptr;
  if (session) {
    auto listed = session->vault.list_entries();
    if (listed.ok()) result["entryCount"] = listed.value().size();
  }
  result["mode"] = "native";
  result["vaultUnlocked"] = session.has_value();
  return JsonRpcResponse::success(id, std::move(result));
}

JsonRpcResponse handle_lock(std::uint64_t id, SessionSlot& slot) {
  auto h = slot.lock();
  if (!h.ok()) return JsonRpcResponse::failure(id, kServerError, "lock: " + h.error());
  // Resetting an empty session changes nothing, so a second lock request also succeeds.
  h.value().session().reset();
  return JsonRpcResponse::success(id, true);
}

JsonRpcResponse handle_search(std::uint64_t id, const JsonValue& params, SessionSlot& slot) {
  const std::string* q = str_param(params, "query");
  const std::string query = q != nullptr ? *q : std::string();
  auto h = slot.lock();
  if (!h.ok()) return JsonRpcResponse::failure(id, kServerError, "lock: " + h.error());
  auto active = ensure_active(h.value());
  if (!active.ok()) return guard_failure(id, active.error());
  nlohmann::json hits = nlohmann::json::array();
  for (const auto& r : active.value()->index.search(query)) hits.push_back(summary(r.id, r.title, r.url, r.username));
  return JsonRpcResponse::success(id, std::move(hits));
}

JsonRpcResponse handle_get_entries_for_url(std::uint64_t id, const JsonValue& params, SessionSlot& slot) {
  const std::string* url = str_param(params, "url");
  const auto host = url != nullptr ? extract_hostname(*url) : std::nullopt;
  // A missing or hostless URL gives an empty list, not an error. This is decided before the slot
  // is taken, so the answer is the same whether or not the vault is locked.
  if (!host || host->empty()) return JsonRpcResponse::success(id, nlohmann::json::array());
  const auto origin = normalize_origin(*url);
  const std::string_view scheme = origin && origin->starts_with("http://") ? "http" : "https";
  auto h = slot.lock();
  if (!h.ok()) return JsonRpcResponse::failure(id, kServerError, "lock: " + h.error());
  auto active = ensure_active(h.value());
  if (!active.ok()) return guard_failure(id, active.error());
  // Every live record of the index is a candidate; the order is stable: title, then id.
  std::vector<const vault_core::search::IndexedEntry*> kept;
  // The kept pointers refer to the index's own records. They stay valid because h is held and
  // nothing changes the index before the results are built.
  for (const auto& [entry_id, record] : active.value()->index.entries()) {
    if (entry_matches_hostname(record.entry.url, *host, scheme)) kept.push_back(&record.entry);
  }
  // std::sort may reorder equal elements, so the id settles the order of entries with the same
  // title.
  std::sort(kept.begin(), kept.end(), [](const auto* a, const auto* b) {
    return std::tie(a->title, a->id) < std::tie(b->title, b->id);
  });
  nlohmann::json out = nlohmann::json::array();
  for (const auto* e : kept) out.push_back(summary(e->id, e->title, e->url, e->username));
  return JsonRpcResponse::success(id, std::move(out));
}

JsonRpcResponse handle_get_entry(std::uint64_t id, const JsonValue& params, SessionSlot& slot) {
  const std::string* entry_id = str_param(params, "entry_id");
  if (entry_id == nullptr) return JsonRpcResponse::failure(id, kInvalidParams, "missing entry_id");
  auto h = slot.lock();
  if (!h.ok()) return JsonRpcResponse::failure(id, kServerError, "lock: " + h.error());
  EntryLookup found = lookup_entry(id, entry_id, h.value());
  if (found.failure) return std::move(*found.failure);
  const vault_core::EntryContent& c = *found.content;
  nlohmann::json d;
  // Echoes the id as the client spelled it, whereas summary writes the to_string form; the two can
  // differ in case or hyphens.
  d["id"] = *entry_id;
  d["notes"] = field_or_null(c, "notes");
  d["password"] = field_or_null(c, "password");
  d["tags"] = field_or_null(c, "tags");
  d["title"] = field_or_null(c, "title");
  // The value is the stored totp_secret as it stands, so it can be a bare base32 secret as well as
  // an otpauth URI. handle_get_totp accepts both.
  d["totp_uri"] = field_or_null(c, "totp_secret");
  d["url"] = field_or_null(c, "url");
  d["username"] = field_or_null(c, "username");
  return JsonRpcResponse::success(id, std::move(d));
}

JsonRpcResponse handle_get_totp(std::uint64_t id, const JsonValue& params, SessionSlot& slot) {
  namespace totp = vault_core::crypto::totp;
  const std::string* entry_id = str_param(params, "entry_id");
  if (entry_id == nullptr) return JsonRpcResponse::failure(id, kInvalidParams, "missing entry_id");
  auto h = slot.lock();
  if (!h.ok()) return JsonRpcResponse::failure(id, kServerError, "lock: " + h.error());
  EntryLookup found = lookup_entry(id, entry_id, h.value());
  if (found.failure) return std::move(*found.failure);
  auto secret = found.content->get_field_str("totp_secret");
  if (!secret || secret->empty()) return JsonRpcResponse::failure(id, kServerError, "No TOTP secret");
  totp::TotpParams p;
  if (secret->starts_with("otpauth://")) {
    auto parsed = totp::parse_otpauth_uri(*secret);
    if (!parsed.ok()) return JsonRpcResponse::failure(id, kServerError, "totp parse: " + parsed.error().text());
    p = std::move(parsed).value();
  } else {
    // The standard base32 alphabet is upper case, so lower-case letters are shifted by 32: 'b'
    // (98) becomes 'B' (66). Digits, padding and other characters are left alone for the decoder
    // to judge.
    std::string upper(*secret);
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    auto bytes = vault_core::codec::base32_decode_unpadded(upper);
    // Padded text is the second attempt, so when both decoders refuse the secret, the client sees
    // the padded decoder's message.
    if (!bytes.ok()) bytes = vault_core::codec::base32_decode_padded(upper);
    if (!bytes.ok()) return JsonRpcResponse::failure(id, kServerError, "base32: " + bytes.error().message);
    // A bare secret fills in this one member; the period and the other parameters keep the
    // defaults of TotpParams.
    p.secret = vault_core::platform::SecureBytes::from_vec(std::move(bytes).value());
  }
  // The code and its remaining seconds are both worked out from the slot's clock, so they do not
  // depend on two different time sources.
  const auto& clock = h.value().clock();
  auto code = totp::generate_totp(p, clock);
  if (!code.ok()) return JsonRpcResponse::failure(id, kServerError, "totp: " + code.error().text());
  nlohmann::json r;
  r["code"] = code.value();
  r["period"] = p.period;
  r["remaining_seconds"] = totp::seconds_remaining(p.period, clock);
  return JsonRpcResponse::success(id, std::move(r));
}

// Takes no slot, so it works while the vault is locked. A missing password is assessed as an empty
// one.
JsonRpcResponse handle_assess_password(std::uint64_t id, const JsonValue& params) {
  const std::string* pw = str_param(params, "password");
  const auto a = vault_core::audit::assess_password(pw != nullptr ? std::string_view(*pw) : std::string_view());
  nlohmann::json r;
  r["entropy_bits"] = a.entropy_bits;
  r["issues"] = a.issues;
  r["strength"] = std::string(vault_core::audit::strength_name(a.strength));
  return JsonRpcResponse::success(id, std::move(r));
}

JsonRpcResponse handle_generate_password(std::uint64_t id, const JsonValue& params) {
  namespace pwgen = vault_core::crypto::pwgen;
  std::uint64_t length = 20;
  // A length of another kind, such as a string, is ignored and leaves the default of 20.
  if (const JsonValue* v = params.find("length"); v != nullptr && v->kind() == JsonValue::Kind::Unsigned) {
    length = *v->get_u64();
  }
  // Compared as a 64-bit value before the cast to size_t, so a huge length is refused here instead
  // of being cut down. The limit itself is allowed.
  if (length > kMaxGeneratedLength) {
    return JsonRpcResponse::failure(id, kInvalidParams,
                                    "length must be at most " + std::to_string(kMaxGeneratedLength));
  }
  pwgen::PasswordOptions o;
  o.length = static_cast<std::size_t>(length);
  o.separator = "-";
  o.exclude_ambiguous = false;
  o.charset = pwgen::Charset::Full;
  // An unknown charset name matches neither test and leaves Full in place.
  if (const std::string* cs = str_param(params, "charset")) {
    if (*cs == "alnum" || *cs == "alphanumeric") o.charset = pwgen::Charset::Alphanumeric;
    if (*cs == "words" || *cs == "passphrase") o.charset = pwgen::Charset::Passphrase;
  }
  const auto pw = pwgen::generate(o);
  nlohmann::json r;
  // Computed from the options, not from the generated text, so it rates the way of generating and
  // not this one result.
  r["entropy_bits"] = pwgen::entropy_bits(o);
  r["password"] = std::string(reinterpret_cast<const char*>(pw.data()), pw.bytes().size());
  return JsonRpcResponse::success(id, std::move(r));
}

JsonRpcResponse handle_save_credentials(std::uint64_t id, const JsonValue& params, SessionSlot& slot) {
  const std::string* url_p = str_param(params, "url");
  const std::string* user_p = str_param(params, "username");
  const std::string* pw = str_param(params, "password");
  // The password is the one required parameter, and it is checked before the slot is taken.
  if (pw == nullptr || pw->empty()) return JsonRpcResponse::failure(id, kInvalidParams, "empty password");
  const std::string url = url_p != nullptr ? *url_p : std::string();
  const std::string username = user_p != nullptr ? *user_p : std::string();
  auto h = slot.lock();
  if (!h.ok()) return JsonRpcResponse::failure(id, kServerError, "lock: " + h.error());
  auto active = ensure_active(h.value());
  if (!active.ok()) return guard_failure(id, active.error());
  std::string title = "Saved from browser";
  if (auto parsed = parse_absolute_url(url); parsed && parsed->host && !parsed->host->empty()) title = *parsed->host;
  // A new id per call means that saving the same login twice creates two entries; nothing here
  // looks for an existing one.
  const auto entry_id = vault_core::codec::Uuid::new_v4();
  const auto bytes = [](std::string_view s) { return vault_core::FieldBytes(s.begin(), s.end()); };
  vault_core::FieldList fields;
  fields.emplace_back("title", bytes(title));
  // An empty username or url is left out instead of stored empty, so handle_get_entry later
  // returns null for it.
  if (!username.empty()) fields.emplace_back("username", bytes(username));
  fields.emplace_back("password", bytes(*pw));
  if (!url.empty()) fields.emplace_back("url", bytes(url));
  VaultSession& s = *active.value();
  // The vault is written before the index. If the create fails, the return here keeps the index
  // from listing an entry that does not exist.
  if (auto st = s.vault.create_entry_fields(entry_id, fields); !st.ok()) {
    return JsonRpcResponse::failure(id, kServerError, "create: " + st.error().text());
  }
  // The index gets the same title, username and url as the vault, but not the password.
  std::vector<vault_core::search::FieldText> indexed;
  indexed.emplace_back("title", title);
  if (!username.empty()) indexed.emplace_back("username", username);
  if (!url.empty()) indexed.emplace_back("url", url);
  // handle_search and handle_get_entries_for_url read the index, not the vault, so this step lets
  // them find the new entry within the current session.
  s.index.upsert(entry_id, indexed);
  nlohmann::json r;
  r["entry_id"] = entry_id.to_string();
  return JsonRpcResponse::success(id, std::move(r));
}

}  // namespace vault_desktop::commands::native_messaging
