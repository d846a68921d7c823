#pragma once
// CSV import and export (namespace port): four import dialects, each turning CSV text into entries
// under the vault's own field keys, and the generic layout that export writes.
//
// Every failure here is Serialization with one of these messages:
//   "generic csv: empty input"              "csv header: {}"
//   "generic csv: header must include 'title'"
//   "keepass csv: header must include 'title'"     "keepass header: {}"
//   "bitwarden csv: header must include 'name'"    "bitwarden header: {}"
//   "1password csv: header must include 'title'"   "1password header: {}"
//   "csv row: {}" (serialize: a value that is not UTF-8)
// Row problems are no failure: they are listed in ParseOutcome::errors as "row {}: empty",
// "row {}: missing title" or "row {}: {reader's description}". Rows are numbered by CSV record,
// the header being row 1.
//
// Parsers and the writer keep no state and may run on any thread at once.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/platform.hpp"
#include "core/vault/entry.hpp"

namespace vault_core::port {

enum class PortFormat : std::uint8_t {
  GenericCsv = 0,
  BitwardenCsv = 1,
  KeepassCsv = 2,
  OnepasswordCsv = 3,
};

// The value's name as spelled above ("GenericCsv", ...).
std::string_view format_name(PortFormat format);

// (field key, value) pairs in the order they were read; the same shape as the vault's FieldList.
using PortFields = std::vector<std::pair<std::string, FieldBytes>>;

struct ParsedEntry {
  // Keys are the vault's: "title", "username", "password", "url", "notes", "totp_secret",
  // "category", "tags". No value is empty.
  PortFields fields;

  // Appends (key, value trimmed of white space) unless nothing is left after trimming.
  void push_if_nonempty(std::string_view key, std::string_view value);
  // Appends (key, value) exactly as written unless it is blank: for passwords, whose outer
  // blanks may be part of the secret.
  void push_unless_blank(std::string_view key, std::string_view value);
};

struct ParseOutcome {
  std::vector<ParsedEntry> entries;  // in row order
  std::vector<std::string> errors;   // one per rejected row, in row order
  std::uint64_t skipped = 0;         // rows left out on purpose (1Password item types only)
};

Result<ParseOutcome> parse(PortFormat format, std::string_view text);

namespace generic {
// Header "title,username,password,url,notes,totp,category,tags"; totp fills "totp_secret"; tags
// are split at ";", trimmed and joined again without blanks.
Result<ParseOutcome> parse(std::string_view text);
// The generic layout of `entries`: the header, then one record of eight fields per entry (each
// the first pair with the matching key, empty when missing), every record ending in LF. A field is
// quoted only when it holds a comma, a quote, CR or LF. The output is UTF-8 text in self-wiping
// memory; a value that is not UTF-8 fails with "csv row: ..." rather than being left out.
Result<platform::SecureBytes> serialize(std::span<const PortFields> entries);
}  // namespace generic

namespace bitwarden {
// Columns name, login_username, login_password, login_uri, notes, login_totp, folder.
Result<ParseOutcome> parse(std::string_view text);
}

namespace keepass {
// Columns title, username, password, url, notes, group (category), totp.
Result<ParseOutcome> parse(std::string_view text);
}

namespace onepassword {
// Columns title, username, password, url|urls|website, notes|notesplain, tags, type. Rows of a
// type other than login, password or server are skipped and counted.
Result<ParseOutcome> parse(std::string_view text);
}

}  // namespace vault_core::port
