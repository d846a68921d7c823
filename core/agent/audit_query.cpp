/*
 * Runs the filtered query over the audit log and renders lists of entries as text. query_filtered
 * binds the parameters of one cached statement and leaves stepping and parsing to rows_to_entries.
 * export_entries touches no database and renders the list it is handed. A free-text CSV cell
 * passes two steps, the formula guard and then the quoting, while JSON takes its leading keys from
 * put_audit_entry_head and adds the tail here.
 */
#include "core/agent/audit_query.hpp"

#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/agent/audit_sql.hpp"
#include "core/codec/hex.hpp"

namespace vault_core::agent::audit_log {

namespace {

// Nothing checks this list against the cells in csv(), so a column added or moved here must change
// there too.
constexpr std::string_view kCsvHeader =
    "id,timestamp,agent_id,session_id,action,entry_id,fields_accessed,purpose,approval_method,approved_by,result,"
    "process_info,ip_source,prev_hash\n";

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// A plain cast would turn 2^63 into a negative number, and an upper time bound would then shut out
// every row with a positive timestamp.
std::int64_t clamp_i64(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(kI64Max) ? kI64Max : static_cast<std::int64_t>(v);
}

// NULL switches the filter off, because its condition in the statement begins with a test for a
// NULL parameter.
Status bind_opt_uuid(store::Statement& s, int index, const std::optional<Uuid>& id) {
  return id ? s.bind_text(index, id->to_string()) : s.bind_null(index);
}

// A time bound beyond the signed range can match no stored row the way it is meant: the largest
// value keeps "every row at or before" and "nothing after" true.
Status bind_opt_time(store::Statement& s, int index, const std::optional<std::uint64_t>& ms) {
  return ms ? s.bind_i64(index, clamp_i64(*ms)) : s.bind_null(index);
}

// Text an agent chose: a leading formula character would make a spreadsheet evaluate the cell.
std::string neutralised(std::string_view text) {
  if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) {
    return "'" + std::string(text);
  }
  return std::string(text);
}

void append_cell(std::string& out, std::string_view text) {
  if (text.find_first_of(",\"\n\r") == std::string_view::npos) {
    out += text;
    return;
  }
  // Quotes inside the text are doubled: a"b,c comes out as "a""b,c".
  out += '"';
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// A missing hash and an empty one give the same empty cell; the JSON export keeps them apart as
// null and "".
std::string hash_hex(const std::optional<std::vector<std::uint8_t>>& h) { return h ? codec::hex_lower(*h) : ""; }

std::string csv(const std::vector<AuditEntry>& entries) {
  std::string out(kCsvHeader);
  const auto agent_text = [](const std::optional<std::string>& t) { return t ? neutralised(*t) : std::string(); };
  for (const AuditEntry& e : entries) {
    // Ids, timestamp and hash skip the guard, since hex text and digits cannot begin with a
    // formula character. The guard runs before the quoting, so =A1,B1 ends up as "'=A1,B1".
    const std::string cells[] = {
        e.id.to_string(),
        std::to_string(e.timestamp),
        e.agent_id.to_string(),
        e.session_id.to_string(),
        neutralised(e.action),
        e.entry_id ? e.entry_id->to_string() : std::string(),
        agent_text(e.fields_accessed),
        agent_text(e.purpose),
        agent_text(e.approval_method),
        agent_text(e.approved_by),
        agent_text(e.result),
        agent_text(e.process_info),
        agent_text(e.ip_source),
        hash_hex(e.prev_hash),
    };
    for (std::size_t i = 0; i < std::size(cells); ++i) {
      if (i) out += ',';
      append_cell(out, cells[i]);
    }
    out += '\n';
  }
  return out;
}

Result<std::string> json(const std::vector<AuditEntry>& entries) {
  using nlohmann::ordered_json;
  const auto opt = [](const std::optional<std::string>& t) { return t ? ordered_json(*t) : ordered_json(nullptr); };
  ordered_json rows = ordered_json::array();
  for (const AuditEntry& e : entries) {
    ordered_json o = ordered_json::object();
    put_audit_entry_head(o, e);
    o["ip_source"] = opt(e.ip_source);
    o["prev_hash"] = e.prev_hash ? ordered_json(codec::hex_lower(*e.prev_hash)) : ordered_json(nullptr);
    rows.push_back(std::move(o));
  }
  // Strings enter the object unchecked; it is dump that throws on text that is not UTF-8.
  try {
    return rows.dump(2);
  } catch (const std::exception& ex) {
    return VaultError::serialization(std::string("audit export json: ") + ex.what());
  }
}

}  // namespace

Result<std::vector<AuditEntry>> query_filtered(store::VaultDb& db, const AuditQuery& query) {
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(audit_sql::kFilteredQuery));
  QB_TRY(bind_opt_uuid(s, 1, query.agent_id));
  QB_TRY(bind_opt_uuid(s, 2, query.entry_id));
  QB_TRY(bind_opt_time(s, 3, query.from_ms));
  QB_TRY(bind_opt_time(s, 4, query.to_ms));
  // A limit of 0, the default, returns no rows.
  QB_TRY(s.bind_i64(5, clamp_i64(query.limit)));
  return rows_to_entries(s);
}

Result<std::string> export_entries(const std::vector<AuditEntry>& entries, bool as_csv) {
  if (as_csv) return csv(entries);
  return json(entries);
}

}  // namespace vault_core::agent::audit_log
