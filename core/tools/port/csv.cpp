/*
 * Splits borrowed CSV text into records, one per call: a cursor moves over the text while
 * unescaped field bytes are copied into the caller's record, with the end of each field noted
 * beside them. UTF-8 is checked only once the whole record is consumed, so after that error the
 * next call starts at the following record.
 */
#include "core/tools/port/csv.hpp"

#include <string>

#include "core/codec/text.hpp"
#include "core/codec/utf8.hpp"

namespace vault_core::port {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool is_line_end(char c) { return c == '\r' || c == '\n'; }

void append(FieldBytes& data, std::string_view chunk) { data.insert(data.end(), chunk.begin(), chunk.end()); }

}  // namespace

std::string_view CsvRecord::field(std::size_t i) const {
  if (i >= ends_.size()) return {};
  // A field starts where the one before it ended: the record a,bc has ends 1 and 3, so field 1 is
  // the two bytes from offset 1.
  const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
  return codec::text_of(std::span<const std::uint8_t>(data_).subspan(begin, ends_[i] - begin));
}

CsvReader::CsvReader(std::string_view text) : text_(text) {
  if (text_.starts_with(kBom)) pos_ = kBom.size();
}

TextResult<bool> CsvReader::next(CsvRecord& out) {
  out.data_.clear();
  out.ends_.clear();
  const std::size_t n = text_.size();
  while (pos_ < n && is_line_end(text_[pos_])) ++pos_;
  if (pos_ >= n) return false;

  for (;;) {
    if (pos_ < n && text_[pos_] == '"') {
      ++pos_;
      for (;;) {
        const std::size_t quote = text_.find('"', pos_);
        if (quote == std::string_view::npos) {
          // Uses up the input, so the next call returns false instead of reading the open field's
          // text as records.
          pos_ = n;
          return TextError{"unterminated quoted field"};
        }
        append(out.data_, text_.substr(pos_, quote - pos_));
        pos_ = quote + 1;
        // A quote directly after a quote is data: "a""b" yields a, one quote, then b.
        if (pos_ < n && text_[pos_] == '"') {
          out.data_.push_back('"');
          ++pos_;
          continue;
        }
        break;
      }
    }
    // Unquoted text, or whatever follows a closing quote before the next delimiter, is literal.
    const std::size_t stop = std::min(text_.find_first_of(",\r\n", pos_), n);
    append(out.data_, text_.substr(pos_, stop - pos_));
    pos_ = stop;
    out.ends_.push_back(out.data_.size());
    if (pos_ < n && text_[pos_] == ',') {
      ++pos_;
      continue;
    }
    if (pos_ < n && text_[pos_] == '\r') ++pos_;
    if (pos_ < n && text_[pos_] == '\n') ++pos_;
    break;
  }

  for (std::size_t i = 0; i < out.size(); ++i)
    if (!codec::is_valid_utf8(out.field(i))) return TextError{"invalid UTF-8 in field " + std::to_string(i + 1)};
  return true;
}

}  // namespace vault_core::port
