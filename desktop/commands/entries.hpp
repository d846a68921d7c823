#pragma once
// The entry commands' shared steps (namespace vault_desktop::commands); the commands themselves
// are in handlers.hpp.
//
// Texts: "invalid UUID: {}", "favorites: {}", "Password length must be at most 4096".
#include <cstddef>
#include <string_view>
#include <unordered_set>

#include "core/codec/uuid.hpp"
#include "core/tools/search.hpp"
#include "core/vault/vault.hpp"
#include "desktop/outcome.hpp"

namespace vault_desktop::commands {

// The largest password or passphrase one call may ask for: keeps a single request from
// exhausting memory.
inline constexpr std::uint64_t kMaxPasswordLength = 4096;
// search_entries never searches with a wider fuzzy distance than this.
inline constexpr std::size_t kMaxFuzzyDistance = 4;
inline constexpr std::uint64_t kDefaultRecentLimit = 20;

using FavoriteSet = std::unordered_set<vault_core::codec::Uuid, vault_core::search::UuidHash>;

// Any standard text form (hyphenated, 32 digits, braced, "urn:uuid:"), either case, untrimmed;
// else "invalid UUID: " and what is wrong with the text.
Outcome<vault_core::codec::Uuid> parse_entry_id(std::string_view text);
// What is wrong with a text that no UUID form accepts.
std::string uuid_fault(std::string_view text);

// The ids of the vault's live favourites, else "favorites: " and the vault's error.
Outcome<FavoriteSet> favorite_set(vault_core::Vault& vault);

}  // namespace vault_desktop::commands
