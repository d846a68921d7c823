/*
 * Encodes and decodes entries and single-field changes as CBOR, and merges one field write by
 * comparing stamps. The decoders give codec::read_record a table of names and a callback that
 * receives the position of the field found, then read its value from the same reader. Encoding
 * checks that names are UTF-8 first, and a decoder failure comes back as a Serialization error.
 * Lookups borrow from the map, except the secret one, which copies.
 */
#include "core/vault/entry.hpp"

#include "core/codec/cbor.hpp"
#include "core/codec/utf8.hpp"
#include "core/codec/text.hpp"

namespace vault_core {

namespace {

constexpr codec::RecordField kContentFields[] = {{"fields"}};
// Order matters: read_field_value takes position 0 as the value and any other as the stamp, so a
// further name needs its own branch there. The same holds for kDeltaFields and read_delta.
constexpr codec::RecordField kValueFields[] = {{"value"}, {"hlc"}};
constexpr codec::RecordField kDeltaFields[] = {{"field_key"}, {"value"}};

// A byte field read into wiping memory; the reader's own buffer is wiped.
codec::Decoded<FieldBytes> read_field_bytes(codec::CborReader& r) {
  QB_ASSIGN_OR_RETURN(std::vector<std::uint8_t> raw, r.read_bytes());
  FieldBytes out(raw.begin(), raw.end());
  platform::secure_wipe(raw.data(), raw.size());
  return out;
}

codec::Decoded<FieldValue> read_field_value(codec::CborReader& r) {
  FieldValue fv;
  QB_TRY(codec::read_record(r, kValueFields, [&](std::size_t field) -> codec::DecodeStatus {
    if (field == 0) {
      QB_ASSIGN_OR_RETURN(fv.value, read_field_bytes(r));
    } else {
      QB_ASSIGN_OR_RETURN(fv.hlc, crdt::read_hlc(r));
    }
    return {};
  }));
  return fv;
}

codec::Decoded<EntryContent> read_content(codec::CborReader& r) {
  EntryContent content;
  // The table has a single name, so the position passed in is ignored.
  QB_TRY(codec::read_record(r, kContentFields, [&](std::size_t) -> codec::DecodeStatus {
    QB_ASSIGN_OR_RETURN(codec::CborReader::Container map, r.enter_map());
    for (;;) {
      QB_ASSIGN_OR_RETURN(bool more, r.next(map));
      if (!more) return {};
      QB_ASSIGN_OR_RETURN(std::string name, r.read_text());
      QB_ASSIGN_OR_RETURN(FieldValue value, read_field_value(r));
      // A repeated name must replace the earlier value; emplace would keep the first one.
      content.fields.insert_or_assign(std::move(name), std::move(value));
    }
  }));
  return content;
}

codec::Decoded<FieldDelta> read_delta(codec::CborReader& r) {
  FieldDelta delta;
  QB_TRY(codec::read_record(r, kDeltaFields, [&](std::size_t field) -> codec::DecodeStatus {
    if (field == 0) {
      QB_ASSIGN_OR_RETURN(delta.field_key, r.read_text());
    } else {
      QB_ASSIGN_OR_RETURN(delta.value, read_field_bytes(r));
    }
    return {};
  }));
  return delta;
}

// The view borrows from b and is valid only as long as those bytes are.
std::optional<std::string_view> as_text(std::span<const std::uint8_t> b) {
  if (!codec::is_valid_utf8(b)) return std::nullopt;
  return codec::text_of(b);
}

}  // namespace

Status check_field_name(std::string_view name) {
  if (!codec::is_valid_utf8(name)) return VaultError::serialization("entry encode: field name is not valid UTF-8");
  return {};
}

Result<platform::SecureBytes> EntryContent::to_bytes() const {
  for (const auto& [name, fv] : fields) QB_TRY(check_field_name(name));
  codec::CborWriter w;
  // CBOR map sizes precede their contents, so each count must equal the pairs that follow: 1 here,
  // fields.size() for the names, 2 for each value with its stamp.
  w.begin_map(1);
  w.write_text("fields");
  w.begin_map(fields.size());
  for (const auto& [name, fv] : fields) {
    w.write_text(name);
    w.begin_map(2);
    w.write_text("value");
    w.write_bytes(fv.value);
    w.write_text("hlc");
    crdt::write_hlc(w, fv.hlc);
  }
  return platform::SecureBytes::from_vec(w.take());
}

Result<EntryContent> EntryContent::from_bytes(std::span<const std::uint8_t> bytes) {
  codec::CborReader r(bytes);
  auto content = read_content(r);
  if (!content.ok()) return VaultError::serialization("entry decode: " + content.error().message);
  return std::move(content).value();
}

// The span points into the map's own value, so overwriting or erasing the field ends its validity.
std::optional<std::span<const std::uint8_t>> EntryContent::get_field(std::string_view name) const {
  const auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  return std::span<const std::uint8_t>(it->second.value);
}

std::optional<std::string_view> EntryContent::get_field_str(std::string_view name) const {
  const auto bytes = get_field(name);
  if (!bytes) return std::nullopt;
  return as_text(*bytes);
}

// Goes through get_field_str, so a value that is not UTF-8 gives nothing here although get_field
// would return it.
std::optional<platform::SecureBytes> EntryContent::get_field_secret(std::string_view name) const {
  const auto text = get_field_str(name);
  if (!text) return std::nullopt;
  return platform::SecureBytes::copy_of(codec::bytes_of(*text));
}

// With a stored stamp of 20, an incoming 15 or 20 is dropped and 21 replaces value and stamp
// together, so applying the same write twice changes nothing the second time. An absent field is
// stored whatever the stamp.
bool EntryContent::apply_lww(std::string_view name, FieldBytes value, const crdt::HLC& stamp) {
  const auto it = fields.find(name);
  if (it == fields.end()) {
    fields.emplace(std::string(name), FieldValue{std::move(value), stamp});
    return true;
  }
  if (it->second.hlc >= stamp) return false;  // value goes out of scope here, wiped
  it->second = FieldValue{std::move(value), stamp};
  return true;
}

// Needs a full scan, as the map is sorted by name and not by stamp. update_entry_fields writes the
// result into the row's hlc columns.
std::optional<crdt::HLC> EntryContent::latest_hlc() const {
  std::optional<crdt::HLC> latest;
  for (const auto& [name, fv] : fields)
    if (!latest || fv.hlc > *latest) latest = fv.hlc;
  return latest;
}

Result<platform::SecureBytes> FieldDelta::to_bytes() const {
  QB_TRY(check_field_name(field_key));
  codec::CborWriter w;
  w.begin_map(2);
  w.write_text("field_key");
  w.write_text(field_key);
  w.write_text("value");
  w.write_bytes(value);
  return platform::SecureBytes::from_vec(w.take());
}

Result<FieldDelta> FieldDelta::from_bytes(std::span<const std::uint8_t> bytes) {
  codec::CborReader r(bytes);
  auto delta = read_delta(r);
  if (!delta.ok()) return VaultError::serialization("delta decode: " + delta.error().message);
  return std::move(delta).value();
}

}  // namespace vault_core
