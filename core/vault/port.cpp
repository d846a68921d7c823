// Exporting the open vault's entries as CSV.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/text.hpp"
#include "core/codec/utf8.hpp"
#include "core/tools/port/port.hpp"
#include "core/vault/vault.hpp"

namespace vault_core {

namespace {

// Only these fields reach the export; a value an entry holds under another key is left out without
// an error.
constexpr std::array<std::string_view, 8> kExportedFields = {"title", "username", "password",  "url",
                                                             "notes", "totp_secret", "category", "tags"};

}  // namespace

// Collects one row per listed entry and serializes them together at the end, so any failure on the
// way yields no partial export. The output holds passwords and TOTP secrets in plain text, hence
// the SecureBytes result.
Result<platform::SecureBytes> Vault::export_entries(port::PortFormat format) {
  QB_TRY(guard());
  QB_ASSIGN_OR_RETURN(const std::vector<codec::Uuid> ids, list_entries());
  std::vector<port::PortFields> rows;
  rows.reserve(ids.size());
  for (const codec::Uuid& id : ids) {
    QB_ASSIGN_OR_RETURN(const std::optional<EntryContent> content, read_entry_content(id));
    // A listed id without content is skipped, not treated as a failure.
    if (!content) continue;
    port::PortFields fields;
    for (std::string_view key : kExportedFields) {
      const auto value = content->get_field(key);
      if (!value) continue;
      // An empty cell would read back as a missing field: refuse rather than lose the value.
      if (!codec::is_valid_utf8(*value))
        return VaultError::serialization("entry " + id.to_string() + " field " + std::string(key) +
                                         " is not valid UTF-8");
      fields.emplace_back(std::string(key), field_bytes(*value));
    }
    // An entry with none of the exported fields gives no row, so there can be fewer rows than ids.
    if (!fields.empty()) rows.push_back(std::move(fields));
  }
  // Checked after the entries are read, so a failure to read one is reported ahead of an
  // unsupported format.
  if (format != port::PortFormat::GenericCsv)
    return VaultError::serialization("format " + std::string(port::format_name(format)) + " is import-only");
  return port::generic::serialize(rows);
}

}  // namespace vault_core
