#pragma once
// Table rows as CBOR records (namespace codec). A row type is described once, as the list of its
// columns in field order, and this one writer and reader serve every format that copies rows.
//
//   constexpr auto kColumns = std::tuple{column("id", &Row::id), column("deleted_at", &Row::deleted_at)};
//   write_row_list(w, rows, kColumns);
//   return read_row_list(r, "struct Row", rows, kRules, kColumns);
//
// Writer: a map of every column in list order, keys as text, definite lengths; std::string as
// text, bytes as a byte string, std::uint64_t / std::uint32_t as major type 0, std::int64_t as
// major type 0 or 1, bool as 0xF4/0xF5, an absent optional as null. It cannot fail.
//
// Reader: the record rules of read_record (keys text or bytes in any order, unknown keys skipped,
// "duplicate field `{}`", "missing field `{}`"); an optional column may be left out. Text as
// read_text, integers as read_u64 / read_u32 / read_i64, bool as read_bool. Byte columns, and
// which item stands for an absent optional, follow the format's RowRules. Lists as
// read_record_list. No error text of its own.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/codec/cbor.hpp"
#include "core/codec/cbor_list.hpp"

namespace vault_core::codec {

// What differs between the formats' readers.
struct RowRules {
  // The value of a byte column.
  Decoded<std::vector<std::uint8_t>> (*read_bytes)(CborReader& r);
  // True, with the item consumed, where an optional column's value stands for nothing.
  Decoded<bool> (*read_absent)(CborReader& r);
};

template <class T>
inline constexpr bool kIsOptionalColumn = false;
template <class T>
inline constexpr bool kIsOptionalColumn<std::optional<T>> = true;

template <class Row, class T>
struct Column {
  std::string_view name;
  T Row::*member;
  bool required;
};

// An optional column may be missing from the map; every other one is required.
template <class Row, class T>
constexpr Column<Row, T> column(std::string_view name, T Row::*member) {
  return {name, member, !kIsOptionalColumn<T>};
}

namespace row_detail {

template <class T>
void write_value(CborWriter& w, const T& v) {
  if constexpr (kIsOptionalColumn<T>) {
    if (v)
      write_value(w, *v);
    else
      w.write_null();
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.write_text(v);
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    w.write_bytes(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.write_bool(v);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    w.write_int(v);
  } else {
    static_assert(std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::uint32_t>, "no CBOR form for this column");
    w.write_uint(v);
  }
}

template <class T>
DecodeStatus read_value(CborReader& r, const RowRules& rules, T& out) {
  if constexpr (kIsOptionalColumn<T>) {
    QB_ASSIGN_OR_RETURN(const bool absent, rules.read_absent(r));
    if (absent) {
      out.reset();
      return {};
    }
    typename T::value_type v{};
    QB_TRY(read_value(r, rules, v));
    out = std::move(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    QB_ASSIGN_OR_RETURN(out, r.read_text());
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    QB_ASSIGN_OR_RETURN(out, rules.read_bytes(r));
  } else if constexpr (std::is_same_v<T, bool>) {
    QB_ASSIGN_OR_RETURN(out, r.read_bool());
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    QB_ASSIGN_OR_RETURN(out, r.read_i64());
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    QB_ASSIGN_OR_RETURN(out, r.read_u32());
  } else {
    static_assert(std::is_same_v<T, std::uint64_t>, "no CBOR form for this column");
    QB_ASSIGN_OR_RETURN(out, r.read_u64());
  }
  return {};
}

template <class Row, class Columns, std::size_t... I>
DecodeStatus read_column(CborReader& r, const RowRules& rules, Row& row, const Columns& columns, std::size_t field,
                         std::index_sequence<I...>) {
  DecodeStatus status;
  (void)((field == I && (status = read_value(r, rules, row.*(std::get<I>(columns).member)), true)) || ...);
  return status;
}

}  // namespace row_detail

template <class Row, class... C>
void write_row(CborWriter& w, const Row& row, const std::tuple<C...>& columns) {
  w.begin_map(sizeof...(C));
  std::apply(
      [&](const auto&... c) {
        ((w.write_text(c.name), row_detail::write_value(w, row.*(c.member))), ...);
      },
      columns);
}

template <class Row, class... C>
Decoded<Row> read_row(CborReader& r, const RowRules& rules, const std::tuple<C...>& columns) {
  const std::array<RecordField, sizeof...(C)> fields = std::apply(
      [](const auto&... c) { return std::array<RecordField, sizeof...(C)>{RecordField{c.name, c.required}...}; },
      columns);
  Row row;
  QB_TRY(read_record(r, fields, [&](std::size_t f) {
    return row_detail::read_column(r, rules, row, columns, f, std::index_sequence_for<C...>{});
  }));
  return row;
}

template <class Row, class... C>
void write_row_list(CborWriter& w, const std::vector<Row>& rows, const std::tuple<C...>& columns) {
  write_record_list(w, rows, [&](CborWriter& out, const Row& row) { write_row(out, row, columns); });
}

template <class Row, class... C>
DecodeStatus read_row_list(CborReader& r, std::string_view struct_name, std::vector<Row>& out, const RowRules& rules,
                           const std::tuple<C...>& columns) {
  return read_record_list(r, struct_name, out, [&](CborReader& in) { return read_row<Row>(in, rules, columns); });
}

}  // namespace vault_core::codec
