// Password health: the audit of every stored password under the session lock, and the stale and
// breach checks, which work on a second vault of the same directory off the lock.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "core/tools/audit.hpp"
#include "core/tools/breach.hpp"
#include "desktop/commands/audit.hpp"
#include "desktop/commands/guarded.hpp"
#include "desktop/commands/handlers.hpp"

namespace vault_desktop::commands {

namespace audit_cmd = vault_core::audit;
using vault_core::codec::Uuid;

namespace {

// Stands in when the threshold argument is left out or null; an explicit 0 is kept as 0.
constexpr std::uint64_t kDefaultThresholdDays = 90;
constexpr std::string_view kCheckContextChanged = "vault context changed during security check; retry";

std::string_view strength_label(audit_cmd::Strength s) {
  switch (s) {
    case audit_cmd::Strength::Weak: return "WEAK";
    case audit_cmd::Strength::Fair: return "fair";
    case audit_cmd::Strength::Good: return "good";
    case audit_cmd::Strength::Strong: return "STRONG";
  }
  // Reached only by a value outside the four enumerators, which is then labelled with the lowest
  // grade rather than a better one.
  return "WEAK";
}

// Entries read in list order; an entry that cannot be read or is gone is skipped.
std::vector<audit_cmd::AuditItem> collect_items(vault_core::Vault& vault, const std::vector<Uuid>& ids) {
  std::vector<audit_cmd::AuditItem> items;
  items.reserve(ids.size());
  for (const Uuid& id : ids) {
    auto content = vault.read_entry_content(id);
    // A skipped entry leaves the result shorter than the id list, so each item carries its own id
    // and callers must not match items to ids by position.
    if (!content.ok() || !*content) continue;
    audit_cmd::AuditItem item;
    item.id = id;
    const auto title = (*content)->get_field_str("title");
    // The placeholder depends on the title being absent, not on its text.
    item.title = title ? std::string(*title) : std::string("(untitled)");
    // Without a password field the item's password stays unset, which keeps "no password" distinct
    // from an empty one in both the grading and the breach lookups.
    if (auto pw = (*content)->get_field_str("password"))
      item.password = vault_core::field_bytes(*pw);
    items.push_back(std::move(item));
  }
  return items;
}

nlohmann::ordered_json id_title(const Uuid& id, const std::string& title) {
  nlohmann::ordered_json j;
  j["id"] = id.to_string();
  j["title"] = title;
  return j;
}

}  // namespace

// For example, 10 entries with 2 lacking a password, 3 weak and 2 reused give d = 8, bad = 5 and
// good = 3, so 37.5 rounds to 38.
std::uint32_t audit_score(std::uint64_t total, std::uint64_t no_password, std::uint64_t weak, std::uint64_t reused) {
  // Covers the empty vault too, and must come first: it keeps the subtraction below from wrapping
  // and the division from having a zero divisor.
  if (total <= no_password) return 100;
  const std::uint64_t d = total - no_password;
  const std::uint64_t bad = weak + reused;  // an entry both weak and reused counts twice
  // Double counting can push bad above d, where an unsigned subtraction would wrap. With d = 4,
  // weak = 3 and reused = 3, bad is 6 and good becomes 0.
  const std::uint64_t good = bad > d ? 0 : d - bad;
  const double x = static_cast<double>(good) / static_cast<double>(d) * 100.0;
  return static_cast<std::uint32_t>(std::round(x));
}

Outcome<nlohmann::ordered_json> collect_security_checks(vault_core::Vault& vault, std::uint64_t threshold_days,
                                                        bool include_breach, const std::string& range_base_url) {
  // Runs whether or not breach lookups are asked for, and before them, so a failure here ends the
  // step with no network work done.
  auto stale = vault.get_stale_passwords(threshold_days);
  if (!stale.ok()) return Failure{"stale check failed: " + stale.error().message()};
  nlohmann::ordered_json stale_json = nlohmann::ordered_json::array();
  for (const vault_core::StalePassword& s : *stale) {
    nlohmann::ordered_json j = id_title(s.entry_id, s.title);
    j["days_old"] = s.days_since_change;
    stale_json.push_back(std::move(j));
  }

  nlohmann::ordered_json breached = nlohmann::ordered_json::array();
  // These starting values are also the answer when no breach check is asked for: zero counts,
  // complete, and no error. The result therefore has the same keys either way.
  std::uint64_t checked = 0, failed = 0, total = 0;
  bool complete = true;
  std::optional<std::string> breach_error;
  if (include_breach) {
    auto ids = vault.list_entries();
    if (!ids.ok()) return Failure{"list entries failed: " + ids.error().message()};
    const std::vector<audit_cmd::AuditItem> items = collect_items(vault, *ids);
    std::vector<audit_cmd::BreachItem> lookups;
    lookups.reserve(items.size());
    for (const audit_cmd::AuditItem& i : items) {
      std::optional<std::string_view> pw;
      // The view borrows the bytes held by items, so items has to stay in scope and unchanged
      // until the batch check has returned.
      if (i.password) pw = std::string_view(reinterpret_cast<const char*>(i.password->data()), i.password->size());
      lookups.push_back(audit_cmd::BreachItem{i.id, i.title, pw});
    }
    audit_cmd::BreachCheckOptions options;  // 4 workers, 90 s in all, 5 s connect, 10 s a request
    options.base_url = range_base_url;
    auto report = audit_cmd::check_hibp_batch_bounded(lookups, options);
    // Only a check that gives no report ends up here, and the stale findings are dropped with it.
    // A report that carries an error or failed lookups still goes into the result below.
    if (!report.ok()) return Failure{report.error()};
    for (const audit_cmd::BreachResult& b : report->breached) {
      nlohmann::ordered_json j = id_title(b.id, b.title);
      j["breach_count"] = b.breach_count;
      breached.push_back(std::move(j));
    }
    checked = report->checked_count;
    failed = report->failed_count;
    total = report->total_count;
    complete = report->complete;
    breach_error = report->error;
  }

  nlohmann::ordered_json out;
  // Both counts are read before the arrays are moved into the result; after the moves the sizes
  // would no longer be dependable.
  out["breached_count"] = static_cast<std::uint64_t>(breached.size());
  out["stale_count"] = static_cast<std::uint64_t>(stale_json.size());
  out["breached"] = std::move(breached);
  out["stale"] = std::move(stale_json);
  out["breach_checked_count"] = checked;
  out["breach_failed_count"] = failed;
  out["breach_total_count"] = total;
  out["breach_complete"] = complete;
  // The key is written even without an error, as null, so a reader need not test for its presence.
  out["breach_error"] = breach_error ? nlohmann::ordered_json(*breach_error) : nlohmann::ordered_json(nullptr);
  return out;
}

Reply run_audit(CommandCall& call) {
  Opened o = open_guarded(call);
  // The guard's own error text is passed on unchanged. On success o has to live to the end of the
  // function, because vault below is a reference into its session.
  if (o.session == nullptr) return Reply::error(o.error);
  vault_core::Vault& vault = o.session->vault;
  auto ids = vault.list_entries();
  if (!ids.ok()) return Reply::error("list: " + ids.error().message());
  const std::vector<audit_cmd::AuditItem> items = collect_items(vault, *ids);
  const audit_cmd::VaultAudit a = audit_cmd::audit_entries(items);

  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const audit_cmd::PasswordAudit& p : a.entries) {
    nlohmann::ordered_json j = id_title(p.id, p.title);
    j["strength"] = strength_label(p.strength);
    j["entropy"] = p.entropy_bits;
    j["issues"] = p.issues;
    entries.push_back(std::move(j));
  }
  nlohmann::ordered_json groups = nlohmann::ordered_json::array();
  for (const auto& g : a.reused_groups) {
    nlohmann::ordered_json members = nlohmann::ordered_json::array();
    // Each group becomes an inner array of id and title pairs; the password its members share is
    // not added.
    for (const auto& [id, title] : g) members.push_back(id_title(id, title));
    groups.push_back(std::move(members));
  }
  nlohmann::ordered_json out;
  out["total_entries"] = a.total_entries;
  out["weak_count"] = a.weak_count;
  out["reused_count"] = a.reused_count;
  out["no_password_count"] = a.no_password_count;
  // Uses the same four counts that are reported beside it, so the score can be recomputed from the
  // reply.
  out["score"] = audit_score(a.total_entries, a.no_password_count, a.weak_count, a.reused_count);
  out["entries"] = std::move(entries);
  out["reused_groups"] = std::move(groups);
  return Reply::value(std::move(out));
}

// Works in three steps: copy what identifies and opens the vault under the guard, run the checks
// on a second vault without it, then take the guard again before answering. The slow part thus
// does not hold up other commands.
Reply run_security_checks(CommandCall& call) {
  const auto* days_arg = std::get_if<std::uint64_t>(&call.args[0]);
  const std::uint64_t days = days_arg != nullptr ? *days_arg : kDefaultThresholdDays;
  const auto* breach_arg = std::get_if<bool>(&call.args[1]);
  // A flag that is absent or null counts as false, so passwords are looked up over the network
  // only on an explicit true.
  const bool include_breach = breach_arg != nullptr && *breach_arg;

  Uuid vault_id;
  std::string vault_path;
  std::optional<vault_core::platform::Key32> key;
  {
    // The inner scope ends the guard before the slow work starts. Only copies of the id, path and
    // key leave it, since the session may be closed or replaced in the meantime.
    Opened o = open_guarded(call);
    if (o.session == nullptr) return Reply::error(o.error);
    vault_id = o.session->vault.header().vault_id;
    vault_path = o.session->vault_path;
    key.emplace(o.session->vault.vault_key());
  }

  // Already on the runtime's pool: the second vault and the network work run here, off the lock.
  Outcome<nlohmann::ordered_json> result = Failure{""};
  {
    auto second = vault_core::Vault::open_with_vault_key(vault_path, *key, call.shared.state.clock());
    // Dropped before the result is looked at, so the key copy is gone on the failure path as well
    // and is not kept through the lookups.
    key.reset();
    if (!second.ok()) return Reply::error("open vault for security check: " + second.error().message());
    // The folder at this path can have come to hold another vault since the guard ended. Comparing
    // ids keeps the results of one vault from being reported for another.
    if (second->header().vault_id != vault_id) return Reply::error(kCheckContextChanged);
    const std::string base = call.shared.test_breach_base_url != nullptr ? *call.shared.test_breach_base_url
                                                                          : std::string(audit_cmd::kDefaultRangeBaseUrl);
    result = collect_security_checks(*second, days, include_breach, base);
  }  // the second vault is closed here, whatever the result
  if (!result.ok()) return Reply::error(result.error());

  // The session may have been locked, gone idle or been replaced while the checks ran. The
  // findings are handed out only if a session is open now and has the same vault id as at the
  // start; otherwise they are discarded.
  Opened o = open_guarded(call);
  if (o.session == nullptr) return Reply::error(o.error);
  if (o.session->vault.header().vault_id != vault_id) return Reply::error(kCheckContextChanged);
  return Reply::value(std::move(result).value());
}

}  // namespace vault_desktop::commands
