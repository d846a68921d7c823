// The relay sync driver: the gate, the three short session steps and the two relay steps between
// them; and the classifier that turns core and relay-client texts into failure records.
#include "desktop/commands/relay_sync.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <span>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/codec/uuid.hpp"
#include "core/codec/white_space.hpp"
#include "core/platform.hpp"
#include "core/sync/checkpoint.hpp"
#include "core/sync/client.hpp"
#include "core/sync/relay_payload.hpp"

namespace vault_desktop::commands {

namespace sync = vault_core::sync;
using vault_core::codec::ascii_lower;
using vault_core::codec::Uuid;

// ---- Records ----

SyncResult SyncResult::from_outcome(const sync::SyncOutcome& outcome) {
  // Failed operations don't fail the sync: they become "id: reason" lines in `rejected`, beside
  // the three counts.
  SyncResult r{outcome.applied, outcome.superseded, outcome.duplicates, {}};
  r.rejected.reserve(outcome.failed.size());
  for (const auto& [id, reason] : outcome.failed) r.rejected.push_back(id.to_string() + ": " + reason);
  return r;
}

// Key order is kept by the ordered type, and `rejected` is created as an array first so that it is
// [] and not null when nothing was rejected.
nlohmann::ordered_json SyncResult::to_json() const {
  nlohmann::ordered_json j;
  j["applied"] = applied;
  j["superseded"] = superseded;
  j["duplicates"] = duplicates;
  j["rejected"] = nlohmann::ordered_json::array();
  for (const std::string& r : rejected) j["rejected"].push_back(r);
  return j;
}

// ---- Classifier ----

namespace {

// The first piece of `text` between Unicode white space; empty when there is none. Bytes that are
// not UTF-8 are not white space.
std::string_view first_word(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto len = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  std::int32_t start = -1;
  while (i < len) {
    const std::int32_t at = i;
    UChar32 c;
    // Advances `i` past one character and yields a negative value for malformed bytes, which
    // therefore count as part of a word. `at` keeps the character's start, so the word ends before
    // the space even when the space is several bytes long.
    U8_NEXT(p, i, len, c);
    const bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space && start >= 0) return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start));
    if (!space && start < 0) start = at;
  }
  // Reached when the text ends inside a word, or when it held nothing but white space.
  return start < 0 ? std::string_view() : text.substr(static_cast<std::size_t>(start));
}

// Trims both ends only, so "(ab-cd):" becomes "ab-cd" with its inner hyphen kept; a word made only
// of these characters becomes empty.
std::string_view strip_punctuation(std::string_view s) {
  constexpr std::string_view kSet = ",.;:()[]{}\"'";
  while (!s.empty() && kSet.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && kSet.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// Expects text already in lower case, because the lead is matched byte for byte. Only a word that
// parses as a UUID is returned, in the canonical spelling; otherwise the error is reported without
// a signer.
std::optional<std::string> signer_from(const std::string& lower) {
  constexpr std::string_view kLead = "snapshot signer ";
  const std::size_t at = lower.find(kLead);
  if (at == std::string::npos) return std::nullopt;
  const std::string_view word = strip_punctuation(first_word(std::string_view(lower).substr(at + kLead.size())));
  if (word.empty()) return std::nullopt;
  if (auto id = Uuid::parse_any(word)) return id->to_string();
  return std::nullopt;
}

}  // namespace

// Tries the specific cases in order and falls back to a generic error. The message is kept
// unchanged in each record; only a lower-case copy is searched. `message` is moved into the
// result, so whatever is derived from it must be computed beforehand.
SyncError classify_sync_error(std::string message) {
  if (auto code = sync::relay_health_error_code(message))
    return SyncError{std::move(message), "SYNC_" + std::string(*code), "relay_health", false, std::nullopt};
  if (sync::is_relay_untrusted_node_error(message))
    return SyncError{std::move(message), "SYNC_RELAY_UNTRUSTED_NODE", "relay_trust", false, std::nullopt};
  const std::string lower = ascii_lower(message);
  // Both phrases are required, in any position, since callers put prefixes such as "sync: " in
  // front of the core's text.
  if (lower.find("snapshot signer") != std::string::npos && lower.find("is not trusted locally") != std::string::npos) {
    std::optional<std::string> signer = signer_from(lower);
    return SyncError{std::move(message), "SYNC_JOIN_REQUIRED_UNTRUSTED_SNAPSHOT_SIGNER", "sync_admission", true,
                     std::move(signer)};
  }
  return SyncError::generic(std::move(message));
}

// ---- Driver ----

namespace {

constexpr std::string_view kContextChanged = "vault context changed during relay sync; retry";

// A step yields its value or the failure record that ends the sync, so callers test for SyncError
// first.
template <class T>
using Step = std::variant<T, SyncError>;

// The prefix becomes part of the message shown, and the classifier runs on the prefixed text.
SyncError core_error(const vault_core::VaultError& e) { return classify_sync_error("sync: " + e.message()); }

// Copied out of the session so that the relay steps can authenticate without holding the slot.
struct RelaySyncContext {
  Uuid vault_id;
  vault_core::platform::Key32 vault_key;
};

struct Prepared {
  std::string vault_path;
  sync::RelaySyncPayload payload;
};

// `push_refused` travels with the pulled data because a refused push doesn't stop the pull;
// run_admitted reports it after applying.
struct Exchanged {
  sync::PulledSyncData pulled;
  bool push_refused = false;
};

// The session under the slot's lock, for a step of this sync; no idle check, no activity stamp.
// Any other opening than the one the sync is for, even of the same folder, ends the sync.
Step<VaultSession*> session_for(std::optional<SessionSlot::Holding>& holding, SessionSlot& slot,
                                const SyncOpening& opening) {
  // The lock is moved into the caller's `holding`, so the pointer returned is good only while that
  // object lives. Callers declare it before the call and keep it to the end of their step.
  auto h = slot.lock();
  if (!h.ok()) return SyncError::generic("lock: " + h.error());
  holding.emplace(std::move(h).value());
  auto& session = holding->session();
  if (!session) return SyncError::generic(std::string(kVaultLocked));
  // Tested anew in each session step because the slot is free between them: the user may lock the
  // vault or open another while the relay is being talked to.
  if (session->vault.header().vault_id != opening.vault_id || session->serial != opening.serial)
    return SyncError::generic(std::string(kContextChanged));
  return &*session;
}

Step<RelaySyncContext> snapshot_relay_sync_context(SessionSlot& slot, const SyncOpening& opening) {
  std::optional<SessionSlot::Holding> holding;
  auto s = session_for(holding, slot, opening);
  if (auto* e = std::get_if<SyncError>(&s)) return std::move(*e);
  VaultSession& session = *std::get<VaultSession*>(s);
  // Copies, not references: the slot is released on return and the session may be gone before the
  // relay steps use them.
  return RelaySyncContext{session.vault.header().vault_id, session.vault.vault_key()};
}

// Collects what is to be sent under the slot, with the relay's answer to the registration as
// input. The vault path is returned too, so that the apply step works with the path the payload
// was prepared for.
Step<Prepared> prepare_relay_sync_payload(SessionSlot& slot, const SyncOpening& opening, bool registered) {
  std::optional<SessionSlot::Holding> holding;
  auto s = session_for(holding, slot, opening);
  if (auto* e = std::get_if<SyncError>(&s)) return std::move(*e);
  VaultSession& session = *std::get<VaultSession*>(s);
  auto payload = session.vault.prepare_relay_sync(session.vault_path, registered);
  if (!payload.ok()) return core_error(payload.error());
  return Prepared{session.vault_path, std::move(payload).value()};
}

// Runs under one holding of the slot from the opening check to the index swap, so no other command
// sees the pulled entries with the earlier index.
Step<SyncResult> apply_relay_sync_payload(SessionSlot& slot, const SyncOpening& opening, const std::string& vault_path,
                                          const sync::PulledSyncData& pulled) {
  std::optional<SessionSlot::Holding> holding;
  auto s = session_for(holding, slot, opening);
  if (auto* e = std::get_if<SyncError>(&s)) return std::move(*e);
  VaultSession& session = *std::get<VaultSession*>(s);
  auto applied = session.vault.apply_pulled_relay_sync(vault_path, pulled);
  if (!applied.ok()) return core_error(applied.error());
  // The pull stays applied even when the index cannot be rebuilt; the old index is kept.
  auto index = session.vault.build_search_index();
  // The new index replaces the old one only after it was built in full. A failure is reported
  // although the pull itself has been applied.
  if (!index.ok()) return SyncError::generic("reindex: " + index.error().message());
  session.index = std::move(index).value();
  return SyncResult::from_outcome(applied->outcome);
}

// Works without the slot, from the copied context alone. The health check comes before
// registration, so a relay that fails it is not asked to register the vault, and the boolean
// returned is handed to prepare_relay_sync.
Step<bool> register_with_relay(std::string_view relay, const RelaySyncContext& context,
                               const RelaySyncOptions& options) {
  auto client = sync::SyncClient::with_auth(relay, context.vault_id, context.vault_key.bytes(), options.relay);
  if (!client.ok()) return core_error(client.error());
  if (auto s = client->health_check_strict(); !s.ok()) return core_error(s.error());
  auto registered = client->register_vault();
  if (!registered.ok()) return core_error(registered.error());
  return *registered;
}

// Covers the five things that can be sent. The checkpoint chain is not tested, so a payload
// holding a chain alone is not pushed.
bool nothing_to_push(const sync::RelaySyncPayload& p) {
  return p.ops.empty() && !p.checkpoint && !p.snapshot && p.approvals.empty() && p.audits.empty();
}

// The push takes byte vectors, so each text is copied byte for byte without conversion.
std::vector<std::vector<std::uint8_t>> envelope_bytes(const std::vector<std::string>& texts) {
  std::vector<std::vector<std::uint8_t>> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.emplace_back(t.begin(), t.end());
  return out;
}

// Pushes first and pulls afterwards, then keeps pulling while the relay says that more checkpoints
// remain. It touches neither the slot nor the vault: all that came in is returned for the apply
// step.
Step<Exchanged> exchange_relay_ops(std::string_view relay, const RelaySyncContext& context,
                                   const sync::RelaySyncPayload& payload, const RelaySyncOptions& options) {
  auto client = sync::SyncClient::with_auth(relay, context.vault_id, context.vault_key.bytes(), options.relay);
  if (!client.ok()) return core_error(client.error());
  Exchanged out;
  if (!nothing_to_push(payload)) {
    std::optional<std::span<const std::uint8_t>> checkpoint;
    // The spans only point into `payload`, which outlives the push; an absent part stays an empty
    // optional.
    if (payload.checkpoint) checkpoint = std::span<const std::uint8_t>(*payload.checkpoint);
    std::optional<std::span<const std::uint8_t>> snapshot;
    if (payload.snapshot) snapshot = std::span<const std::uint8_t>(*payload.snapshot);
    auto accepted = client->push_ops(payload.ops, checkpoint, snapshot, envelope_bytes(payload.approvals),
                                     envelope_bytes(payload.audits), payload.checkpoint_chain);
    if (!accepted.ok()) return core_error(accepted.error());
    // Refusal is an answer, not an error, so the pull below still runs.
    out.push_refused = !*accepted;
  }
  // A copy, advanced page by page to tell the relay which checkpoints are already here; the
  // payload stays as prepared.
  std::map<std::string, std::uint64_t> cursor = payload.checkpoint_cursor_map;
  auto first = client->pull_ops(payload.version_vector, cursor, false);
  if (!first.ok()) return core_error(first.error());
  out.pulled = std::move(first).value();
  sync::PulledSyncData& pulled = out.pulled;
  // The cursor only moves forward, so decoding just the blobs each pull added gives the same cursor
  // as decoding them all again.
  std::size_t decoded = 0;
  // Counts the follow-up pulls and not the first one, so up to kMaxBackfillPulls of them are made.
  // The limit fails the sync only when the relay still announces more after the last of these.
  for (int pulls = 0; pulled.checkpoints_has_more; ++pulls) {
    if (pulls == kMaxBackfillPulls)
      return SyncError::generic("relay checkpoint backfill exceeded " + std::to_string(kMaxBackfillPulls) + " pulls");
    for (; decoded < pulled.checkpoints.size(); ++decoded) {
      auto cp = sync::decode_checkpoint(pulled.checkpoints[decoded]);
      if (!cp.ok()) return classify_sync_error("sync: checkpoint decode: " + cp.error().message);
      // A device not yet in the map starts at 0. With the cursor at 5, blobs stamped 7 and then 6
      // leave it at 7, so the order within a page doesn't matter.
      std::uint64_t& at = cursor[cp->device_id.to_string()];
      at = std::max(at, cp->timestamp);
    }
    // The version vector sent stays the prepared one while the cursor advances. From these pages
    // only the checkpoints, the flag and the version vector are taken over.
    auto more = client->pull_ops(payload.version_vector, cursor, true);
    if (!more.ok()) return core_error(more.error());
    // An empty page that promises more would leave the cursor unchanged, and the same request
    // would be repeated until the limit.
    if (more->checkpoints.empty() && more->checkpoints_has_more)
      return SyncError::generic("relay checkpoint backfill made no progress");
    for (auto& blob : more->checkpoints) pulled.checkpoints.push_back(std::move(blob));
    // Drives the loop condition. The last page's blobs are added but not decoded here, as no
    // further cursor is needed.
    pulled.checkpoints_has_more = more->checkpoints_has_more;
    // A device may push between two pages: a page can then bring a checkpoint that covers more
    // than the first answer declared, which would read as a relay withholding operations.
    pulled.version_vector.merge(more->version_vector);
  }
  return out;
}

// A relay step as a job that may throw: its failure is the task's, not the relay's.
template <class T, class F>
Step<T> blocking(F&& body) {
  // Keeps exceptions from leaving the step: they become generic errors marked "task: ", apart from
  // the relay errors the body returns itself.
  try {
    return body();
  } catch (const std::exception& e) {
    return SyncError::generic(std::string("task: ") + e.what());
  } catch (...) {
    return SyncError::generic("task: task failed");
  }
}

void print_line(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// The steps after admission; `abandoned` is set when the caller gave up.
RelaySyncOutcome run_admitted(std::string_view relay, SessionSlot& slot, const std::optional<SyncOpening>& opening,
                              const RelaySyncOptions& options, const std::stop_token& stop, bool& abandoned) {
  // Assigns and returns in one expression, so a stop seen at a checkpoint is also recorded for
  // run_relay_sync. Stops are looked at between steps only: a step under way is finished, and its
  // own error takes precedence.
  const auto given_up = [&] { return abandoned = stop.stop_requested(); };
  if (!opening) return SyncError::generic(std::string(kVaultLocked));  // asked for with no vault open
  auto context = snapshot_relay_sync_context(slot, *opening);
  if (auto* e = std::get_if<SyncError>(&context)) return std::move(*e);
  const RelaySyncContext& ctx = std::get<RelaySyncContext>(context);
  if (given_up()) return SyncError::generic("relay sync abandoned");

  auto registered = blocking<bool>([&] { return register_with_relay(relay, ctx, options); });
  if (auto* e = std::get_if<SyncError>(&registered)) return std::move(*e);
  if (given_up()) return SyncError::generic("relay sync abandoned");

  // The slot is locked again here, and session_for confirms that the opening is still the one the
  // context was copied from.
  auto prepared = prepare_relay_sync_payload(slot, *opening, std::get<bool>(registered));
  if (auto* e = std::get_if<SyncError>(&prepared)) return std::move(*e);
  const Prepared& p = std::get<Prepared>(prepared);
  if (given_up()) return SyncError::generic("relay sync abandoned");

  auto exchanged = blocking<Exchanged>([&] { return exchange_relay_ops(relay, ctx, p.payload, options); });
  if (auto* e = std::get_if<SyncError>(&exchanged)) return std::move(*e);
  const Exchanged& x = std::get<Exchanged>(exchanged);
  // The last point at which giving up leaves the vault without the pulled data, although the push
  // may already have reached the relay. Once applying has begun, a stop is no longer looked at.
  if (given_up()) return SyncError::generic("relay sync abandoned");

  auto applied = apply_relay_sync_payload(slot, *opening, p.vault_path, x.pulled);
  if (auto* e = std::get_if<SyncError>(&applied)) return std::move(*e);
  // What the relay holds is applied; a push it refused still leaves this device's changes unsent.
  if (x.push_refused) return SyncError::generic("relay did not accept the push");
  // A refused push was ruled out above, so a success means that the pull was applied and anything
  // there was to send was accepted.
  return std::get<SyncResult>(std::move(applied));
}

}  // namespace

// Names an opening by vault id and serial, so that a later step can tell a reopened vault from the
// one meant. A failed lock and an empty slot both give nothing, which run_admitted reports as a
// locked vault.
std::optional<SyncOpening> current_opening(SessionSlot& slot) {
  auto h = slot.lock();
  if (!h.ok() || !h.value().session()) return std::nullopt;
  const VaultSession& session = *h.value().session();
  return SyncOpening{session.vault.header().vault_id, session.serial};
}

RelaySyncOutcome run_relay_sync(std::string_view relay_url, SessionSlot& slot, SyncGate& gate,
                                const RelaySyncOptions& options, std::stop_token stop,
                                std::optional<SyncOpening> for_opening) {
  // Started before the gate, so the duration printed at the end includes the time spent waiting
  // for another sync.
  const auto started = std::chrono::steady_clock::now();
  // Taken before the wait for the gate: the vault open now is the one this sync is for.
  if (!for_opening) for_opening = current_opening(slot);
  const std::string relay(vault_core::codec::trim_white_space(relay_url));
  // Tried without waiting first, so that the waiting line is printed only when another sync is in
  // the way. The guard lives until this function returns and keeps other syncs on the same gate
  // out until then.
  SyncGate::Guard admitted = gate.try_acquire();
  if (!admitted) {
    print_line("[Quillborn] relay sync waiting for in-flight sync to finish: " + relay + "\n");
    // Comes back empty when a stop is requested during the wait; nothing has been started by then.
    admitted = gate.acquire(stop);
    if (!admitted) return SyncError::generic("relay sync abandoned");
  }
  print_line("[Quillborn] relay sync start: " + relay + "\n");
  bool abandoned = false;
  RelaySyncOutcome outcome = run_admitted(relay, slot, for_opening, options, stop, abandoned);
  // An abandoned sync prints no closing line, neither success nor failure; its outcome still goes
  // back to the caller.
  if (abandoned) return outcome;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  if (const auto* r = std::get_if<SyncResult>(&outcome)) {
    print_line("[Quillborn] relay sync succeeded in " + std::to_string(ms) + "ms: " + std::to_string(r->applied) +
               " applied, " + std::to_string(r->superseded) + " superseded, " + std::to_string(r->duplicates) +
               " duplicates\n");
  } else {
    const SyncError& e = std::get<SyncError>(outcome);
    print_line("[Quillborn] relay sync failed in " + std::to_string(ms) + "ms: " + e.message + " (" + e.error_code +
               ")\n");
  }
  return outcome;
}

}  // namespace vault_desktop::commands
