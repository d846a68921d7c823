// CSV import and export of the open vault's entries. All four commands pass the idle guard; the
// files are read before the slot is taken and written after it is released.
#include "desktop/commands/port.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <string>
#include <utility>

#include "core/codec/text.hpp"
#include "core/codec/utf8.hpp"
#include "core/fs.hpp"
#include "desktop/commands/handlers.hpp"

namespace vault_desktop::commands {

namespace entries {

Outcome<vault_core::port::PortFormat> parse_port_format(std::string_view name) {
  using vault_core::port::PortFormat;
  static constexpr std::array<std::pair<std::string_view, PortFormat>, 4> kNames = {{
      {"generic_csv", PortFormat::GenericCsv},
      {"bitwarden_csv", PortFormat::BitwardenCsv},
      {"keepass_csv", PortFormat::KeepassCsv},
      {"onepassword_csv", PortFormat::OnepasswordCsv},
  }};
  for (const auto& [n, f] : kNames)
    if (n == name) return f;
  return Failure{"unknown format: " + std::string(name)};
}

}  // namespace entries

namespace {

using vault_core::codec::bytes_of;
using vault_core::codec::text_of;
using vault_core::platform::SecureBytes;

// The same bound as a CSV passed to import_entries as text; a password manager's export of tens
// of thousands of entries is a few MiB.
constexpr std::uint64_t kMaxImportFileBytes = std::uint64_t{64} << 20;

// Records per vault transaction: the commit's sync is most of a single record's cost, and a
// batch this size keeps the write lock for well under a second.
constexpr std::size_t kImportBatch = 500;

// How far the running import is, for the page's progress bar. One import runs at a time (it
// holds the session slot); total is set once its text is parsed.
struct ImportProgress {
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> total{0};
};
ImportProgress& import_progress() {
  static ImportProgress progress;
  return progress;
}

// The bytes as text, each run that is not UTF-8 replaced by U+FFFD.
vault_core::search::Text lossy_text(std::span<const std::uint8_t> bytes) {
  vault_core::search::Text out;
  while (!bytes.empty()) {
    const std::size_t good = vault_core::codec::utf8_valid_up_to(bytes);
    out.append(text_of(bytes.first(good)));
    if (good == bytes.size()) break;
    out.append("\xEF\xBF\xBD");
    bytes = bytes.subspan(good + 1);
  }
  return out;
}

Outcome<SecureBytes> export_text(CommandCall& call, std::string_view format_name) {
  auto format = entries::parse_port_format(format_name);
  if (!format.ok()) return Failure{format.error()};
  auto holding = call.shared.state.lock();
  if (!holding.ok()) return Failure{"lock: " + holding.error()};
  auto session = ensure_active(holding.value(), call.activity);
  if (!session.ok()) return Failure{session.error()};
  auto csv = session.value()->vault.export_entries(format.value());
  if (!csv.ok()) return Failure{"export: " + csv.error().message()};
  return std::move(*csv);
}

Reply import_text(CommandCall& call, std::string_view format_name, std::string_view content) {
  auto format = entries::parse_port_format(format_name);
  if (!format.ok()) return Reply::error(format.error());
  auto holding = call.shared.state.lock();
  if (!holding.ok()) return Reply::error("lock: " + holding.error());
  auto active = ensure_active(holding.value(), call.activity);
  if (!active.ok()) return Reply::error(active.error());
  VaultSession& session = *active.value();
  ImportProgress& progress = import_progress();
  progress.done = 0;
  progress.total = 0;
  auto parsed = vault_core::port::parse(format.value(), content);
  if (!parsed.ok()) return Reply::error("parse: " + parsed.error().message());
  progress.total = parsed->entries.size();

  std::uint64_t imported = 0;
  nlohmann::ordered_json errors = nlohmann::ordered_json::array();
  for (const std::string& e : parsed->errors) errors.push_back(e);
  std::vector<vault_core::search::Text> texts;
  std::vector<vault_core::search::FieldText> index_fields;
  std::vector<std::pair<vault_core::codec::Uuid, vault_core::FieldList>> batch;
  batch.reserve(kImportBatch);
  std::size_t record = 0;
  auto& records = parsed->entries;
  for (std::size_t start = 0; start < records.size(); start += kImportBatch) {
    const std::size_t end = std::min(records.size(), start + kImportBatch);
    batch.clear();
    for (std::size_t i = start; i < end; ++i)
      batch.emplace_back(vault_core::codec::Uuid::new_v4(), std::move(records[i].fields));
    const std::vector<vault_core::Status> created = session.vault.create_entries_fields(batch);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      ++record;
      const auto& [id, fields] = batch[i];
      if (!created[i].ok()) {
        errors.push_back("row " + std::to_string(record) + ": " + created[i].error().message());
        continue;
      }
      texts.clear();
      texts.reserve(fields.size());
      index_fields.clear();
      for (const auto& [key, value] : fields) {
        if (key == "password" || key == "totp_secret") continue;
        texts.push_back(lossy_text(value));
        index_fields.emplace_back(key, texts.back());
      }
      session.index.upsert(id, index_fields);
      ++imported;
    }
    progress.done = end;
  }
  nlohmann::ordered_json report;
  report["imported"] = imported;
  report["skipped"] = parsed->skipped;
  report["errors"] = std::move(errors);
  return Reply::value(std::move(report));
}

}  // namespace

Reply export_entries(CommandCall& call) {
  auto csv = export_text(call, text_arg(call, 0));
  if (!csv.ok()) return Reply::error(csv.error());
  return Reply::value(std::string(text_of(csv.value().bytes())));
}

Reply export_entries_to_file(CommandCall& call) {
  const std::string& path = text_arg(call, 0);
  auto csv = export_text(call, text_arg(call, 1));  // the slot is released when it returns
  if (!csv.ok()) return Reply::error(csv.error());
  remove_stale_export_temporaries(path);
  // The file holds every password: private from its first byte, and a failed write leaves an
  // older export whole.
  if (auto s = vault_core::fs::write_file_atomic(path, csv.value().bytes(), 0600); !s.ok())
    return Reply::error("write " + path + ": " + file_failure_text(s.error()));
  return Reply::value(static_cast<std::uint64_t>(csv.value().size()));
}

Reply get_import_progress(CommandCall&) {
  const ImportProgress& progress = import_progress();
  nlohmann::ordered_json out;
  out["done"] = progress.done.load();
  out["total"] = progress.total.load();
  return Reply::value(std::move(out));
}

Reply import_entries(CommandCall& call) { return import_text(call, text_arg(call, 0), text_arg(call, 1)); }

Reply import_entries_from_file(CommandCall& call) {
  const std::string& path = text_arg(call, 0);
  auto bytes = vault_core::fs::read_file(path, kMaxImportFileBytes);
  if (!bytes.ok()) return Reply::error("read " + path + ": " + file_failure_text(bytes.error()));
  const SecureBytes content = SecureBytes::from_vec(std::move(*bytes));
  if (!vault_core::codec::is_valid_utf8(content.bytes()))
    return Reply::error("read " + path + ": stream did not contain valid UTF-8");
  return import_text(call, text_arg(call, 1), text_of(content.bytes()));
}

}  // namespace vault_desktop::commands
