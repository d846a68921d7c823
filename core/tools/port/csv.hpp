#pragma once
// The CSV reader shared by the import dialects (namespace port): RFC 4180 with a comma, double
// quotes (inside which commas and line breaks are literal and "" is one quote), records ending at
// LF, CR or CR LF. Empty lines are no records; a UTF-8 byte order mark at the very start is
// skipped; records may have any number of fields. Nothing is trimmed.
#include <cstddef>
#include <string_view>
#include <vector>

#include "core/tools/text_result.hpp"
#include "core/vault/entry.hpp"

namespace vault_core::port {

// One record: its fields back to back in self-wiping memory (they hold passwords). Reused from
// record to record, so reading allocates only when a record is larger than any before it.
class CsvRecord {
 public:
  std::size_t size() const { return ends_.size(); }
  // The field at `i`, or empty past the end of a short record. Valid until the next read.
  std::string_view field(std::size_t i) const;

 private:
  friend class CsvReader;
  FieldBytes data_;
  std::vector<std::size_t> ends_;
};

class CsvReader {
 public:
  // `text` must outlive the reader.
  explicit CsvReader(std::string_view text);

  // True with the next record in `out`, false at the end of the input. An error means this
  // record could not be read: a field that is not UTF-8 ("invalid UTF-8 in field N"), or a quote
  // still open at the end of the input ("unterminated quoted field", which ends the input).
  // Reading goes on with the next record after an error.
  TextResult<bool> next(CsvRecord& out);

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace vault_core::port
