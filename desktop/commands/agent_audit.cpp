// The agent audit log screen: the filtered rows, their export to a file and the anomaly alerts of
// a recent window. Synchronous, under one holding of the session slot; nothing in the vault changes.
#include <limits>
#include <optional>
#include <string>

#include "core/agent/anomaly.hpp"
#include "core/agent/audit_query.hpp"
#include "core/agent/identity.hpp"
#include "core/codec/hex.hpp"
#include "core/codec/json.hpp"
#include "core/codec/text.hpp"
#include "core/codec/white_space.hpp"
#include "core/fs.hpp"
#include "desktop/commands/agent_audit.hpp"
#include "desktop/commands/guarded.hpp"
#include "desktop/commands/handlers.hpp"

namespace vault_desktop::commands {

using vault_core::codec::ascii_lower;
using vault_core::codec::Uuid;
namespace audit_log = vault_core::agent::audit_log;
namespace anomaly = vault_core::agent::anomaly;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kHourMs = 3'600'000;

// Dividing first detects overflow without causing it; the test for zero keeps the division
// defined.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; }


// Null when the argument holds no text, which the callers read as not given. The pointer leads
// into call.args and is valid only as long as that is unchanged.
const std::string* opt_text(const CommandCall& call, std::size_t i) { return std::get_if<std::string>(&call.args[i]); }
const std::uint64_t* opt_u64(const CommandCall& call, std::size_t i) {
  return std::get_if<std::uint64_t>(&call.args[i]);
}

std::uint64_t limit_or(const std::uint64_t* given, std::uint64_t absent) {
  // Absent and 0 differ: with a default of 200, absent gives 200 but 0 gives 1.
  if (given == nullptr) return absent;
  return *given == 0 ? 1 : *given;
}

// The screen's row: no ip_source, prev_hash as hex.
nlohmann::ordered_json row_json(const audit_log::AuditEntry& e) {
  nlohmann::ordered_json j;
  audit_log::put_audit_entry_head(j, e);
  // Both branches are spelled as ordered_json because the conditional operator needs one common
  // type.
  j["prev_hash"] = e.prev_hash ? nlohmann::ordered_json(vault_core::codec::hex_lower(*e.prev_hash))
                               : nlohmann::ordered_json(nullptr);
  return j;
}

// The query both the listing and the export run: agent, then entry, then the window.
Outcome<audit_log::AuditQuery> build_query(vault_core::Vault& vault, const CommandCall& call, std::size_t first,
                                           std::uint64_t default_limit) {
  // Four consecutive arguments are read from first on: agent, entry, hours, limit. The listing
  // starts at 0 and the export at 2, after its path and format. The agent goes first, so its error
  // is the one reported when both filters are bad.
  auto agent = resolve_agent_id(vault, opt_text(call, first));
  if (!agent.ok()) return Failure{agent.error()};
  auto entry = resolve_entry_id(vault, opt_text(call, first + 1));
  if (!entry.ok()) return Failure{entry.error()};
  audit_log::AuditQuery q;
  // Without hours, from_ms keeps the default that AuditQuery gives it.
  if (const std::uint64_t* h = opt_u64(call, first + 2)) q.from_ms = hours_to_ms_ago(*h, vault.time_source().wall_ms());
  q.limit = limit_or(opt_u64(call, first + 3), default_limit);
  q.agent_id = agent.value();
  q.entry_id = entry.value();
  return q;
}

}  // namespace

std::uint64_t hours_to_ms_ago(std::uint64_t hours, std::uint64_t now_ms) {
  const std::uint64_t h = hours == 0 ? 1 : hours;
  // Tested before multiplying, which would wrap: above 5,124,095,576,030 hours the span no longer
  // fits, and the window simply reaches back to 0.
  if (h > kMax / kHourMs) return 0;
  const std::uint64_t span = h * kHourMs;
  // At now 100,000,000, 24 hours are 86,400,000 ms and the result is 13,600,000. The comparison
  // keeps the unsigned subtraction from wrapping to a huge time that would exclude old rows.
  return now_ms > span ? now_ms - span : 0;
}

Outcome<std::optional<Uuid>> resolve_agent_id(vault_core::Vault& vault, const std::string* filter) {
  if (filter == nullptr) return std::optional<Uuid>{};
  const std::string_view name = vault_core::codec::trim_white_space(*filter);
  if (name.empty()) return std::optional<Uuid>{};
  // The UUID form is tried before the name, so an agent whose name is itself UUID text can be
  // reached only by its id.
  if (auto id = vault_core::codec::Uuid::parse_any(name)) return std::optional<Uuid>{*id};
  const vault_core::platform::Key32 key = vault.vault_key();  // wiped when this returns
  auto found = vault_core::agent::identity::get_agent_by_name(vault.db(), key.bytes(), name);
  if (!found.ok()) return Failure{"resolve agent: " + found.error().message()};
  // Two layers: the outer result reports a failed lookup, the inner optional a lookup that worked
  // and found nobody.
  if (!*found) return Failure{"agent not found: " + std::string(name)};
  return std::optional<Uuid>{(*found)->agent_id};
}

Outcome<std::optional<Uuid>> resolve_entry_id(vault_core::Vault& vault, const std::string* filter) {
  if (filter == nullptr) return std::optional<Uuid>{};
  const std::string_view text = vault_core::codec::trim_white_space(*filter);
  if (text.empty()) return std::optional<Uuid>{};
  if (auto id = vault_core::codec::Uuid::parse_any(text)) return std::optional<Uuid>{*id};
  // Titles are matched by reading the entries one by one, so this path costs a content read for
  // each entry in the vault; a UUID filter avoids it.
  auto ids = vault.list_entries();
  if (!ids.ok()) return Failure{"list entries: " + ids.error().message()};
  const std::string needle = ascii_lower(text);
  std::optional<Uuid> match;
  std::size_t matches = 0;
  for (const Uuid& id : *ids) {
    auto content = vault.read_entry_content(id);
    // An entry that cannot be read is passed over instead of failing the whole filter, and it does
    // not count as a match.
    if (!content.ok() || !*content) continue;
    const auto title = (*content)->get_field_str("title");
    if (!title || ascii_lower(*title).find(needle) == std::string::npos) continue;
    // Counting goes on after the second match because the error text gives the total: "mail"
    // against "Mail" and "Webmail" reports 2 matches. For the same reason match may be
    // overwritten; it is used only when the count is 1.
    ++matches;
    match = id;
  }
  if (matches == 0) return Failure{"entry not found: " + std::string(text)};
  if (matches > 1)
    return Failure{"entry filter is ambiguous (" + std::to_string(matches) + " matches). Please use entry UUID."};
  return std::optional<Uuid>{match};
}

anomaly::AnomalyThresholds alert_thresholds(std::uint64_t now, const std::uint64_t* last_hours,
                                            const std::uint64_t* limit) {
  // Saturates instead of wrapping, so an enormous last_hours gives a window longer than now, and
  // since_ms becomes 0.
  const std::uint64_t window =
      last_hours == nullptr ? 24 * kHourMs : saturating_mul(*last_hours == 0 ? 1 : *last_hours, kHourMs);
  const std::uint64_t effective = limit_or(limit, 50);
  anomaly::AnomalyThresholds t;
  t.since_ms = now > window ? now - window : 0;
  t.until_ms = now;
  // The burst limits are fixed and do not follow the caller's window; 300,000 ms is five minutes.
  t.burst_read_count = 20;
  t.burst_read_window_ms = 300'000;
  t.burst_delete_count = 8;
  t.burst_delete_window_ms = 300'000;
  t.max_alerts = effective;
  // With limit 50 this is 10,000 rows; with 5 the product is 1,000 and the floor of 2,000 applies.
  // The template argument is needed because 2'000 is an int and the product is not.
  t.scan_limit = std::max<std::uint64_t>(saturating_mul(effective, 200), 2'000);
  return t;
}

// The Opened value lives to the end of the function, so resolving the filters, the query and the
// building of rows all see the same open session.
Reply query_agent_audit(CommandCall& call) {
  Opened o = open_guarded(call);
  if (o.session == nullptr) return Reply::error(o.error);
  vault_core::Vault& vault = o.session->vault;
  auto q = build_query(vault, call, 0, 200);
  if (!q.ok()) return Reply::error(q.error());
  auto rows = audit_log::query_filtered(vault.db(), q.value());
  if (!rows.ok()) return Reply::error("query agent audit: " + rows.error().message());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const audit_log::AuditEntry& e : *rows) out.push_back(row_json(e));
  return Reply::value(std::move(out));
}

// Arguments are path, format, then the four filters that build_query reads from index 2.
Reply export_agent_audit(CommandCall& call) {
  const std::string& output_path = std::get<std::string>(call.args[0]);
  Opened o = open_guarded(call);
  if (o.session == nullptr) return Reply::error(o.error);
  const std::string format = ascii_lower(vault_core::codec::trim_white_space(std::get<std::string>(call.args[1])));
  // The format was trimmed and lowered, so " CSV " is accepted. After this test anything other
  // than "csv" is "json", which the flag passed to export_entries relies on.
  if (format != "csv" && format != "json") return Reply::error("invalid format: " + format + " (valid: json, csv)");
  vault_core::Vault& vault = o.session->vault;
  // An export without a limit takes up to 2,000 rows, ten times the listing's default.
  auto q = build_query(vault, call, 2, 2'000);
  if (!q.ok()) return Reply::error(q.error());
  auto rows = audit_log::query_filtered(vault.db(), q.value());
  if (!rows.ok()) return Reply::error("query for export: " + rows.error().message());
  auto doc = audit_log::export_entries(*rows, format == "csv");
  if (!doc.ok()) return Reply::error("render audit export: " + doc.error().message());
  // Files are touched only from here on, after the query and the rendering have succeeded, so a
  // bad filter changes nothing on disk.
  remove_stale_export_temporaries(output_path);
  // A private temporary renamed over the target: a failed export leaves an existing file whole.
  if (auto s = vault_core::fs::write_file_atomic(output_path, vault_core::codec::bytes_of(*doc), 0600); !s.ok()) {
    return Reply::error("write export file: " + file_failure_text(s.error()));
  }
  return Reply::value(static_cast<std::uint64_t>(rows->size()));
}

Reply list_agent_audit_alerts(CommandCall& call) {
  Opened o = open_guarded(call);
  if (o.session == nullptr) return Reply::error(o.error);
  vault_core::Vault& vault = o.session->vault;
  // The clock is read once, so both ends of the window come from the same instant.
  const anomaly::AnomalyThresholds t = alert_thresholds(vault.time_source().wall_ms(), opt_u64(call, 0), opt_u64(call, 1));
  auto alerts = anomaly::detect_anomalies(vault.db(), t);
  if (!alerts.ok()) return Reply::error("agent audit alerts: " + alerts.error().message());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const anomaly::AuditAnomaly& a : *alerts) {
    nlohmann::ordered_json j;
    j["code"] = a.code;
    j["severity"] = a.severity;
    j["message"] = a.message;
    j["timestamp"] = a.timestamp;
    // Absent ids become explicit nulls, so each alert object carries all seven members.
    auto uuid = [](const std::optional<Uuid>& u) {
      return u ? nlohmann::ordered_json(u->to_string()) : nlohmann::ordered_json(nullptr);
    };
    j["agent_id"] = uuid(a.agent_id);
    j["entry_id"] = uuid(a.entry_id);
    j["event_id"] = uuid(a.event_id);
    out.push_back(std::move(j));
  }
  return Reply::value(std::move(out));
}

}  // namespace vault_desktop::commands
