#pragma once
// The columns of the vault's tables that more than one format copies row by row (the backup
// bundle, the snapshot bundle), in table order, for any row type whose members carry the
// column names. Namespace store. Where the formats keep different columns of a table (devices,
// agents), each lists its own.
#include "core/codec/row_codec.hpp"

namespace vault_core::store {

template <class Row>
constexpr auto entry_columns() {
  using codec::column;
  return std::tuple{column("id", &Row::id),
                    column("encrypted_blob", &Row::encrypted_blob),
                    column("hlc_wall", &Row::hlc_wall),
                    column("hlc_logical", &Row::hlc_logical),
                    column("hlc_device", &Row::hlc_device),
                    column("deleted", &Row::deleted),
                    column("deleted_at", &Row::deleted_at),
                    column("created_at", &Row::created_at)};
}

template <class Row>
constexpr auto policy_columns() {
  using codec::column;
  return std::tuple{column("policy_id", &Row::policy_id), column("name", &Row::name),
                    column("config_enc", &Row::config_enc), column("created_at", &Row::created_at),
                    column("updated_at", &Row::updated_at)};
}

}  // namespace vault_core::store
