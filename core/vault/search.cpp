// The vault's side of the search index: decrypting every live entry once to fill it.
#include <string_view>
#include <vector>

#include "core/codec/text.hpp"
#include "core/codec/utf8.hpp"
#include "core/tools/search.hpp"
#include "core/vault/vault.hpp"

namespace vault_core {

Result<search::SearchIndex> Vault::build_search_index() {
  QB_ASSIGN_OR_RETURN(const std::vector<codec::Uuid> ids, list_entries());
  search::SearchIndex index;
  std::vector<search::FieldText> pairs;
  // One entry at a time, so only one decrypted entry is in memory besides the index.
  for (const codec::Uuid& id : ids) {
    QB_ASSIGN_OR_RETURN(const std::optional<EntryContent> content, read_entry_content(id));
    if (!content) continue;
    pairs.clear();
    for (const auto& [name, field] : content->fields) {
      if (name == "password" || name == "totp_secret") continue;
      if (!codec::is_valid_utf8(std::span<const std::uint8_t>(field.value))) continue;
      pairs.emplace_back(name, codec::text_of(field.value));
    }
    index.upsert(id, pairs);
  }
  return index;
}

}  // namespace vault_core
