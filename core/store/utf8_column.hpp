#pragma once
// A text column that must also be UTF-8, for readers whose output is CBOR text or a hash of it.
#include <string>

#include "core/codec/utf8.hpp"
#include "core/error.hpp"
#include "core/store/db.hpp"

namespace vault_core::store {

// As column_text; text that is not UTF-8 is a Database error too (SQLITE_MISMATCH).
inline Result<std::string> column_utf8(const Statement& row, int col) {
  QB_ASSIGN_OR_RETURN(std::string text, row.column_text(col));
  if (!codec::is_valid_utf8(text)) {
    constexpr int kSqliteMismatch = 20;
    return VaultError::database(kSqliteMismatch, "Invalid UTF-8 text at index: " + std::to_string(col));
  }
  return text;
}

inline Result<std::optional<std::string>> column_opt_utf8(const Statement& row, int col) {
  if (row.column_is_null(col)) return std::optional<std::string>{};
  QB_ASSIGN_OR_RETURN(std::string text, column_utf8(row, col));
  return std::optional<std::string>(std::move(text));
}

}  // namespace vault_core::store
