#pragma once
// The vault state hash (rules version 1): one BLAKE3 digest over every row of entries
// (tombstones included), devices, agents and policies, reduced to the columns all replicas
// share. Namespace sync (module sync::state_hash).
//
// Each row is a leaf: BLAKE3 of the CBOR array [kStateHashTag, table name, [columns...]].
// Leaves in table order (entries, devices, agents, policies), rows by primary key. The tree
// pairs neighbours level by level, an odd last node carried up unchanged; one leaf is the hash
// itself; no rows at all hash to BLAKE3(kEmptyStateLabel).
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace vault_core::store {
class VaultDb;
}

namespace vault_core::sync {

// On the caller's connection (any database with the four tables); the database itself is only
// read. A value of another SQL type than its column should hold (NULL anywhere but deleted_at,
// text that is not UTF-8) or any SQL failure: Database.
//
// The connection keeps the tree of its last hash, and temp-schema triggers note the rows of the
// four tables it writes, so a later call reads only those rows again. A commit by another
// connection, or a rollback over an earlier call, makes the next call read every row.
Result<std::array<std::uint8_t, 32>> compute_state_hash(store::VaultDb& db);

// The same value from every row read afresh, keeping nothing (a check on the kept tree).
Result<std::array<std::uint8_t, 32>> compute_state_hash_from_rows(store::VaultDb& db);

// The reduction alone, over leaves already computed (at least one).
std::array<std::uint8_t, 32> reduce_state_leaves(std::vector<std::array<std::uint8_t, 32>> leaves);

}  // namespace vault_core::sync
