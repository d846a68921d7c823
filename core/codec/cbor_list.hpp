#pragma once
// Lists of records in CBOR, for the record codecs that carry table rows (namespace codec).
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "core/codec/cbor.hpp"

namespace vault_core::codec {

// A list of records, written with definite length, one call of write_one per row.
template <class T, class WriteOne>
void write_record_list(CborWriter& w, const std::vector<T>& rows, WriteOne write_one) {
  w.begin_array(rows.size());
  for (const T& row : rows) write_one(w, row);
}

// A list of records appended to `out`: an array, definite or indefinite, read one row at a time
// by read_one (the announced count is never trusted for an allocation). A byte string stands for
// an array of its bytes: empty, no rows; else its first byte is an integer where a record
// belongs, "invalid type: integer `{b}`, expected {struct_name}".
template <class T, class ReadOne>
DecodeStatus read_record_list(CborReader& r, std::string_view struct_name, std::vector<T>& out, ReadOne read_one) {
  QB_ASSIGN_OR_RETURN(CborHead h, r.peek());
  if (h.kind == CborKind::Bytes) {
    QB_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> bytes, r.read_byte_string());
    if (bytes.empty()) return {};
    CborHead first;
    first.kind = CborKind::Unsigned;
    first.arg = bytes.front();
    return invalid_type(first, struct_name);
  }
  QB_ASSIGN_OR_RETURN(CborReader::Container list, r.enter_array("array"));
  for (;;) {
    QB_ASSIGN_OR_RETURN(bool more, r.next(list));
    if (!more) return {};
    QB_ASSIGN_OR_RETURN(T row, read_one(r));
    out.push_back(std::move(row));
  }
}

}  // namespace vault_core::codec
