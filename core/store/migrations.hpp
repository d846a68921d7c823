#pragma once
// The schema migration steps of vault.db, one fixed batch of statements each.
#include <string_view>

namespace vault_core::store {

// The schema version that the migrations reach (stored in PRAGMA user_version).
inline constexpr int kSchemaVersion = 11;

// The statements of migration step `version` (1 to kSchemaVersion); empty otherwise.
std::string_view migration_batch(int version);

}  // namespace vault_core::store
