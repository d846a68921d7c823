#pragma once
// Pieces the import dialects share (namespace port): the header map and the row loop.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/tools/port/csv.hpp"
#include "core/tools/port/port.hpp"

namespace vault_core::port::dialect {

// Column positions by name, names trimmed and ASCII lower-cased; a repeated name keeps the later
// column. Built in one pass: a header may hold any number of names.
class HeaderMap {
 public:
  explicit HeaderMap(const CsvRecord& header);
  std::optional<std::size_t> column(std::string_view name) const;

 private:
  struct NameHash {
    using is_transparent = void;  // looked up by view
    std::size_t operator()(std::string_view n) const noexcept { return std::hash<std::string_view>()(n); }
  };
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> columns_;
};

// The cell of `column`; empty when the column is absent or the record shorter.
std::string_view cell(const CsvRecord& record, std::optional<std::size_t> column);

// The first record as the header. No record at all: nothing. A record that cannot be read fails
// with Serialization "<context>: <reader's description>".
Result<std::optional<HeaderMap>> read_header(CsvReader& reader, std::string_view context);

enum class CellKind { Plain, Password, Tags };

struct Column {
  std::string_view name;  // in the header
  std::string_view key;   // stored under
  CellKind kind = CellKind::Plain;
};

struct TableDialect {
  std::string_view header_context;   // "keepass header"
  std::string_view required_column;  // "title"
  std::string_view missing_column;   // "keepass csv: header must include 'title'"
  std::optional<std::string_view> empty_input;  // a text without any record, when it differs
  std::span<const Column> columns;
};

// A dialect that maps columns to keys and takes every row with at least one value.
Result<ParseOutcome> parse_table(std::string_view text, const TableDialect& dialect);

// "row N: what".
std::string row_error(std::size_t row, std::string_view what);

// Tags split at ";", trimmed, empty pieces dropped, joined with ";".
std::string normalize_tags(std::string_view cell);

}  // namespace vault_core::port::dialect
