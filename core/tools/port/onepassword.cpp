// 1Password's CSV export: the URL and notes columns go by several names, and only login-like
// item types are imported.
#include "core/codec/white_space.hpp"
#include "core/tools/port/dialect.hpp"

namespace vault_core::port::onepassword {

namespace {

// The order of names decides, not the order of columns: with both website and url in the header,
// url is used. The choice holds for the whole text, so a row with an empty url cell does not fall
// back to website.
std::optional<std::size_t> first_of(const dialect::HeaderMap& header, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names)
    if (auto c = header.column(name)) return c;
  return std::nullopt;
}

// An empty type is accepted, and a missing type column reads as empty, so without that column no
// row is skipped.
bool imported_type(std::string_view raw) {
  std::string type(codec::trim_white_space(raw));
  for (char& c : type)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return type.empty() || type == "login" || type == "password" || type == "server";
}

}  // namespace

// Has its own row loop because parse_table knows neither alternative column names nor rows to
// skip. Header reading, cell lookup and row numbering follow the same rules as there.
Result<ParseOutcome> parse(std::string_view text) {
  CsvReader reader(text);
  QB_ASSIGN_OR_RETURN(std::optional<dialect::HeaderMap> header, dialect::read_header(reader, "1password header"));
  if (!header || !header->column("title"))
    return VaultError::serialization("1password csv: header must include 'title'");
  const auto title = header->column("title");
  const auto username = header->column("username");
  const auto password = header->column("password");
  const auto url = first_of(*header, {"url", "urls", "website"});
  const auto notes = first_of(*header, {"notes", "notesplain"});
  const auto tags = header->column("tags");
  const auto type = header->column("type");

  ParseOutcome outcome;
  CsvRecord record;
  for (std::size_t row = 2;; ++row) {
    auto read = reader.next(record);
    if (!read.ok()) {
      outcome.errors.push_back(dialect::row_error(row, read.error()));
      continue;
    }
    if (!*read) break;
    // Tested before the type, so an untitled row of another type is an error and not counted as
    // skipped. It also ensures that each entry built below has at least a title, so no check for
    // empty entries is needed.
    if (codec::trim_white_space(dialect::cell(record, title)).empty()) {
      outcome.errors.push_back(dialect::row_error(row, "missing title"));
      continue;
    }
    if (!imported_type(dialect::cell(record, type))) {
      ++outcome.skipped;
      continue;
    }
    ParsedEntry entry;
    entry.push_if_nonempty("title", dialect::cell(record, title));
    entry.push_if_nonempty("username", dialect::cell(record, username));
    entry.push_unless_blank("password", dialect::cell(record, password));
    entry.push_if_nonempty("url", dialect::cell(record, url));
    entry.push_if_nonempty("notes", dialect::cell(record, notes));
    entry.push_if_nonempty("tags", dialect::cell(record, tags));
    outcome.entries.push_back(std::move(entry));
  }
  return outcome;
}

}  // namespace vault_core::port::onepassword
