// The program's own layout: what export writes and generic import reads.
#include <algorithm>
#include <array>
#include <string>

#include "core/codec/text.hpp"
#include "core/codec/utf8.hpp"
#include "core/tools/port/dialect.hpp"

namespace vault_core::port::generic {

namespace {

using dialect::CellKind;
using dialect::Column;

constexpr Column kColumns[] = {
    {"title", "title"}, {"username", "username"}, {"password", "password", CellKind::Password},
    {"url", "url"},     {"notes", "notes"},       {"totp", "totp_secret"},
    {"category", "category"},                     {"tags", "tags", CellKind::Tags},
};

constexpr std::string_view kHeader = "title,username,password,url,notes,totp,category,tags\n";
constexpr std::array<std::string_view, 8> kKeys = {"title", "username", "password",  "url",
                                                    "notes", "totp_secret", "category", "tags"};

bool needs_quotes(std::string_view v) { return v.find_first_of(",\"\r\n") != std::string_view::npos; }

std::size_t written_size(std::string_view v) {
  if (!needs_quotes(v)) return v.size();
  std::size_t n = v.size() + 2;
  for (char c : v) n += c == '"';
  return n;
}

// Writes at `at` in a buffer already sized for the whole output; returns the end.
std::uint8_t* write_field(std::uint8_t* at, std::string_view v) {
  const bool quoted = needs_quotes(v);
  if (quoted) *at++ = '"';
  for (char c : v) {
    *at++ = static_cast<std::uint8_t>(c);
    if (quoted && c == '"') *at++ = '"';
  }
  if (quoted) *at++ = '"';
  return at;
}

// The entry's first value under `key`; empty when it has none.
std::string_view first_value(const PortFields& fields, std::string_view key) {
  for (const auto& [k, v] : fields)
    if (k == key) return codec::text_of(v);
  return {};
}

}  // namespace

Result<ParseOutcome> parse(std::string_view text) {
  return dialect::parse_table(text, {"csv header", "title", "generic csv: header must include 'title'",
                                     "generic csv: empty input", kColumns});
}

Result<platform::SecureBytes> serialize(std::span<const PortFields> entries) {
  // Sized exactly first, so the buffer never grows and leaves no unwiped copy behind.
  std::size_t total = kHeader.size();
  for (std::size_t e = 0; e < entries.size(); ++e) {
    for (std::string_view key : kKeys) {
      const std::string_view v = first_value(entries[e], key);
      if (!codec::is_valid_utf8(v))
        return VaultError::serialization("csv row: field " + std::string(key) + " of record " +
                                         std::to_string(e + 1) + " is not valid UTF-8");
      total += written_size(v) + 1;  // a comma, or the LF after the last field
    }
  }
  std::vector<std::uint8_t> out(total);
  std::uint8_t* at = std::copy(kHeader.begin(), kHeader.end(), out.data());
  for (const PortFields& fields : entries) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      at = write_field(at, first_value(fields, kKeys[i]));
      *at++ = i + 1 < kKeys.size() ? ',' : '\n';
    }
  }
  return platform::SecureBytes::from_vec(std::move(out));
}

}  // namespace vault_core::port::generic
