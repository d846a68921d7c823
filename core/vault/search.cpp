// The vault's side of the search index: decrypting every live entry once to fill it.
#include <string_view>
#include <vector>

#include "core/codec/text.hpp"
#include "core/codec/utf8.hpp"
#include "core/crypto/cipher.hpp"
#include "core/tools/search.hpp"
#include "core/vault/vault.hpp"

namespace vault_core {

namespace {

// The live entries in list order (newest first), ids and blobs in one pass over the rows.
constexpr std::string_view kLiveBlobsSql =
    "SELECT id, encrypted_blob FROM entries WHERE deleted = 0";

}  // namespace

Result<search::SearchIndex> Vault::build_search_index() {
  QB_TRY(guard());
  QB_ASSIGN_OR_RETURN(store::Statement s, db_.prepare_cached(kLiveBlobsSql));
  search::SearchIndex index;
  std::vector<search::FieldText> pairs;
  // Unmasked once for the whole pass, not once a row.
  const platform::Key32 key = vault_key();
  // One entry at a time, so only one decrypted entry is in memory besides the index.
  for (;;) {
    QB_ASSIGN_OR_RETURN(const bool row, s.step());
    if (!row) break;
    QB_ASSIGN_OR_RETURN(const std::string id_text, s.column_text(0));
    const auto id = codec::Uuid::parse(id_text);
    if (!id) continue;  // not an entry a list would show
    QB_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> blob, s.column_blob(1));
    QB_ASSIGN_OR_RETURN(const platform::SecureBytes plain, crypto::cipher::decrypt(key, blob, {}));
    QB_ASSIGN_OR_RETURN(const EntryContent content, EntryContent::from_bytes(plain.bytes()));
    pairs.clear();
    for (const auto& [name, field] : content.fields) {
      if (name == "password" || name == "totp_secret") continue;
      if (!codec::is_valid_utf8(std::span<const std::uint8_t>(field.value))) continue;
      pairs.emplace_back(name, codec::text_of(field.value));
    }
    index.upsert(*id, pairs);
  }
  return index;
}

}  // namespace vault_core
