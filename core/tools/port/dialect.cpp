/*
 * Turns CSV text into entries by a table of columns. The header record fixes each column's
 * position once; later records are then read into one reused CsvRecord and their cells stored
 * according to kind. A bad header fails the whole parse, while an unreadable or empty row only
 * adds an error. Cells are views into the record, so they must be used before the next read.
 */
#include "core/tools/port/dialect.hpp"

#include "core/codec/white_space.hpp"

namespace vault_core::port::dialect {

namespace {

std::string normalize_name(std::string_view raw) {
  std::string name(codec::trim_white_space(raw));
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name;
}

}  // namespace

HeaderMap::HeaderMap(const CsvRecord& header) {
  for (std::size_t i = 0; i < header.size(); ++i) columns_.insert_or_assign(normalize_name(header.field(i)), i);
}

std::optional<std::size_t> HeaderMap::column(std::string_view name) const {
  const auto it = columns_.find(name);
  if (it == columns_.end()) return std::nullopt;
  return it->second;
}

std::string_view cell(const CsvRecord& record, std::optional<std::size_t> column) {
  return column ? record.field(*column) : std::string_view{};
}

Result<std::optional<HeaderMap>> read_header(CsvReader& reader, std::string_view context) {
  CsvRecord header;
  auto read = reader.next(header);
  if (!read.ok()) return VaultError::serialization(std::string(context) + ": " + read.error());
  // No record is a success with an empty optional, so the caller picks the message for it.
  if (!*read) return std::optional<HeaderMap>{};
  return std::optional<HeaderMap>(HeaderMap(header));
}

std::string row_error(std::size_t row, std::string_view what) {
  return "row " + std::to_string(row) + ": " + std::string(what);
}

std::string normalize_tags(std::string_view cell) {
  std::string out;
  while (true) {
    const std::size_t semi = cell.find(';');
    // When no semicolon is left, semi is npos and substr takes the whole rest. The cell " a ;; b"
    // gives "a;b".
    const std::string_view piece = codec::trim_white_space(cell.substr(0, semi));
    if (!piece.empty()) {
      if (!out.empty()) out.push_back(';');
      out.append(piece);
    }
    if (semi == std::string_view::npos) break;
    cell.remove_prefix(semi + 1);
  }
  return out;
}

Result<ParseOutcome> parse_table(std::string_view text, const TableDialect& dialect) {
  CsvReader reader(text);
  QB_ASSIGN_OR_RETURN(std::optional<HeaderMap> header, read_header(reader, dialect.header_context));
  if (!header && dialect.empty_input) return VaultError::serialization(std::string(*dialect.empty_input));
  // A text without any record also ends here when the dialect has no empty_input message. Past
  // this check header is set, which the lookups below rely on.
  if (!header || !header->column(dialect.required_column))
    return VaultError::serialization(std::string(dialect.missing_column));

  // Parallel to dialect.columns. A column missing from the header stays nullopt and its cells read
  // as empty, so only required_column has to be present.
  std::vector<std::optional<std::size_t>> positions;
  for (const Column& c : dialect.columns) positions.push_back(header->column(c.name));

  ParseOutcome outcome;
  CsvRecord record;
  // The header was row 1. An unreadable record still uses up a number, but empty lines do not, so
  // N can be lower than the line in a text editor.
  for (std::size_t row = 2;; ++row) {
    auto read = reader.next(record);
    if (!read.ok()) {
      outcome.errors.push_back(row_error(row, read.error()));
      continue;
    }
    if (!*read) break;
    ParsedEntry entry;
    for (std::size_t i = 0; i < dialect.columns.size(); ++i) {
      const Column& c = dialect.columns[i];
      const std::string_view value = cell(record, positions[i]);
      switch (c.kind) {
        case CellKind::Plain:
          entry.push_if_nonempty(c.key, value);
          break;
        case CellKind::Password:
          entry.push_unless_blank(c.key, value);
          break;
        case CellKind::Tags:
          entry.push_if_nonempty(c.key, normalize_tags(value));
          break;
      }
    }
    // Blank values are never stored, so a row holding only white space, or values only in unmapped
    // columns, ends up here.
    if (entry.fields.empty()) {
      outcome.errors.push_back(row_error(row, "empty"));
    } else {
      outcome.entries.push_back(std::move(entry));
    }
  }
  return outcome;
}

}  // namespace vault_core::port::dialect
