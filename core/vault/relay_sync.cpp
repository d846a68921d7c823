/*
 * Packs this device's state into one relay payload and applies a payload pulled from a relay to
 * the vault. On the way in, approvals and audits are merged first, and those with an unknown
 * signer wait until the operations have been applied, since these can bring the missing device
 * keys. Checkpoints are decoded, sorted by author and time, and reduced to one newest tip for each
 * author; the tips must pass the rollback and withholding checks before the chain is stored and
 * operations run. An error at a fallible step ends the call there, so the order decides what has
 * already taken effect.
 */
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/agent/envelope.hpp"
#include "core/agent/sync_merge.hpp"
#include "core/sync/checkpoint.hpp"
#include "core/sync/client.hpp"
#include "core/sync/relay_payload.hpp"
#include "core/sync/snapshot.hpp"
#include "core/vault/op_log.hpp"
#include "core/vault/vault.hpp"

namespace vault_core {

namespace {

constexpr std::string_view kRelaySource = "relay:default";
constexpr std::uint64_t kRelayAuditLimit = 5000;

// The kind alone is too broad, so the message text decides. Rewording either phrase where the
// error is raised would turn retryable envelopes into skipped ones.
bool unknown_signer(const VaultError& e) {
  return e.kind() == ErrorKind::InvalidHeader &&
         (e.message().find("unknown audit signer") != std::string::npos ||
          e.message().find("unknown approval signer") != std::string::npos);
}

std::string text_of(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Decodes envelopes one by one: verified ones join `out`, those of a signer not (yet) known go to
// `deferred`, anything else is counted in `skipped`.
template <class Decode, class Item>
void sort_envelopes(const std::vector<std::string>& texts, const DeviceKeyMap& keys, Decode decode,
                    std::vector<Item>& out, std::vector<std::string>* deferred, std::uint64_t& skipped) {
  for (const std::string& t : texts) {
    // Each text is decoded as a list of one, so a bad envelope costs itself alone and not its
    // neighbours.
    auto r = decode(std::vector<std::string>{t}, keys);
    if (r.ok()) {
      for (auto& item : r.value()) out.push_back(std::move(item));
    } else if (deferred != nullptr && unknown_signer(r.error())) {
      deferred->push_back(t);
    } else {
      ++skipped;
    }
  }
}

// With `deferred` null an unknown signer counts as skipped, which makes that call the final
// attempt. Undecodable envelopes raise no error; a failed key load or merge does.
Status merge_approvals(Vault& v, const std::filesystem::path& dir, const std::vector<std::string>& texts,
                       std::vector<std::string>* deferred, std::uint64_t& skipped) {
  if (texts.empty()) return {};
  // Loaded afresh on each call, so that the second pass sees devices added by operations applied
  // since the first.
  QB_ASSIGN_OR_RETURN(const DeviceKeyMap keys, v.load_device_keys());
  std::vector<agent::approval::ApprovalRecord> records;
  sort_envelopes(texts, keys, agent::approval::decode_signed_records_from_sync, records, deferred, skipped);
  if (!records.empty()) QB_TRY(agent::approval::merge_records_from_sync(dir, records));
  return {};
}

Status merge_audits(Vault& v, const std::vector<std::string>& texts, std::vector<std::string>* deferred,
                    std::uint64_t& skipped) {
  if (texts.empty()) return {};
  QB_ASSIGN_OR_RETURN(const DeviceKeyMap keys, v.load_device_keys());
  std::vector<agent::audit_log::AuditEntry> entries;
  sort_envelopes(texts, keys, agent::audit_log::decode_signed_entries_from_sync, entries, deferred, skipped);
  if (!entries.empty()) QB_TRY(agent::audit_log::merge_entries_from_sync(v.db(), entries));
  return {};
}

// Turns the codec's own error type into a VaultError, so that callers can pass it on with the QB
// macros.
Result<sync::Checkpoint> read_checkpoint(std::span<const std::uint8_t> blob) {
  auto cp = sync::decode_checkpoint(blob);
  if (!cp.ok()) return VaultError::serialization("checkpoint decode: " + cp.error().message);
  return std::move(cp).value();
}

// A device pushes its whole log with every checkpoint, so a relay that hands over a verified
// checkpoint of a device holds that device's operations at least up to the checkpoint's own entry.
// Declaring less is withholding them: RollbackDetected(that entry, the declared number).
Status check_relay_withholding(Vault& v, const sync::PulledSyncData& pulled,
                               const std::map<codec::Uuid, std::pair<std::uint64_t, std::size_t>>& tips) {
  if (tips.empty()) return {};
  QB_ASSIGN_OR_RETURN(const DeviceKeyMap keys, v.load_device_keys());
  for (const auto& [author, tip] : tips) {
    // Only tips whose signature the comparison verified count; others prove nothing.
    if (author == v.device_id() || keys.find(author) == keys.end()) continue;
    QB_ASSIGN_OR_RETURN(const sync::Checkpoint cp, read_checkpoint(pulled.checkpoints[tip.second]));
    const auto own = cp.version_vector.entries.find(author);
    // An author missing from either vector counts as 0. If a checkpoint covers 12 of its author's
    // operations and the relay declares 9, or leaves the author out, the pull fails with (12, 9)
    // or (12, 0); declaring 12 or more passes.
    const std::uint64_t covered = own == cp.version_vector.entries.end() ? 0 : own->second;
    const auto d = pulled.version_vector.entries.find(author);
    const std::uint64_t declared = d == pulled.version_vector.entries.end() ? 0 : d->second;
    if (declared < covered) return VaultError::rollback_detected(covered, declared);
  }
  return {};
}

}  // namespace

Result<sync::RelaySyncPayload> Vault::prepare_relay_sync(const std::filesystem::path& vault_dir,
                                                         bool relay_registered) {
  sync::RelaySyncPayload p;
  QB_ASSIGN_OR_RETURN(p.version_vector, version_vector());
  {
    // Only operations this device wrote are sent, in sequence order; those of other devices stay
    // out of the payload.
    QB_ASSIGN_OR_RETURN(store::Statement s,
                        db_.prepare("SELECT " + std::string(kOpLogColumns) +
                                    " FROM op_log WHERE device_id = ?1 ORDER BY seq"));
    QB_TRY(s.bind_text(1, device_id_.to_string()));
    for (;;) {
      QB_ASSIGN_OR_RETURN(const bool row, s.step());
      if (!row) break;
      QB_ASSIGN_OR_RETURN(crdt::Operation op, row_to_op(s));
      p.ops.push_back(std::move(op));
    }
  }
  // Needs both the operations and the version vector filled in, as the two have to agree on what
  // is held back.
  QB_TRY(hold_back_provisional(p.ops, p.version_vector));
  QB_ASSIGN_OR_RETURN(p.checkpoint, latest_checkpoint_bytes());
  {
    QB_ASSIGN_OR_RETURN(const std::vector<sync::Checkpoint> chain, sync::load_checkpoints_for_device(db_, device_id_));
    // Sends at most the last kRelayChainTail checkpoints. With a tail of 3, a chain of 10 would
    // start at index 7; a chain of 2 starts at 0, and the size test keeps the unsigned subtraction
    // from wrapping.
    const std::size_t from = chain.size() > sync::kRelayChainTail ? chain.size() - sync::kRelayChainTail : 0;
    for (std::size_t i = from; i < chain.size(); ++i) p.checkpoint_chain.push_back(sync::encode_checkpoint(chain[i]));
  }
  if (relay_registered) {
    QB_ASSIGN_OR_RETURN(p.snapshot, latest_snapshot_bytes());
    // A stored snapshot is reused. A new one is made only if there is none and this device's own
    // history is settled; otherwise the payload goes without.
    if (!p.snapshot && !own_unsettled_) {
      QB_ASSIGN_OR_RETURN(const sync::Snapshot made, create_snapshot());
      p.snapshot = sync::encode_snapshot(made);
    }
  }
  QB_ASSIGN_OR_RETURN(const auto records, agent::approval::export_records_for_sync(vault_dir));
  QB_ASSIGN_OR_RETURN(p.approvals,
                      agent::approval::encode_signed_records_for_sync(records, device_id_, signing_key_, *time_));
  QB_ASSIGN_OR_RETURN(const auto entries, agent::audit_log::export_entries_for_sync(db_, kRelayAuditLimit));
  QB_ASSIGN_OR_RETURN(p.audits,
                      agent::audit_log::encode_signed_entries_for_sync(entries, device_id_, signing_key_, *time_));
  QB_ASSIGN_OR_RETURN(p.checkpoint_cursor_map, checkpoint_cursor_map());
  // Comes last, so a failure in any step above returns without the history being marked.
  QB_TRY(mark_own_history_sent());
  return p;
}

Result<sync::RelayPullOutcome> Vault::apply_pulled_relay_sync(const std::filesystem::path& vault_dir,
                                                              const sync::PulledSyncData& pulled) {
  sync::RelayPullOutcome result;
  std::vector<std::string> approvals;
  std::vector<std::string> audits;
  for (const auto& a : pulled.approvals) approvals.push_back(text_of(a));
  for (const auto& a : pulled.audits) audits.push_back(text_of(a));

  std::vector<std::string> deferred_approvals;
  std::vector<std::string> deferred_audits;
  // Unknown signers are not counted yet. Of 5 approvals with 3 good, 1 malformed and 1 from an
  // unknown signer, this pass merges 3, skips 1 and defers 1; the later pass either merges that
  // one or raises the count to 2.
  QB_TRY(merge_approvals(*this, vault_dir, approvals, &deferred_approvals, result.approvals_skipped));
  QB_TRY(merge_audits(*this, audits, &deferred_audits, result.audits_skipped));

  // Checkpoints by author bytes, then time; equal ones keep the payload's order.
  std::vector<std::pair<sync::Checkpoint, std::size_t>> order;
  order.reserve(pulled.checkpoints.size());
  for (std::size_t i = 0; i < pulled.checkpoints.size(); ++i) {
    // Unlike an approval or audit, one undecodable checkpoint fails the whole pull.
    QB_ASSIGN_OR_RETURN(sync::Checkpoint cp, read_checkpoint(pulled.checkpoints[i]));
    order.emplace_back(std::move(cp), i);
  }
  // The sort is stable, so checkpoints with the same author and time are ingested in the order the
  // relay gave them.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (a.first.device_id != b.first.device_id) return a.first.device_id < b.first.device_id;
    return a.first.timestamp < b.first.timestamp;
  });
  std::vector<std::vector<std::uint8_t>> sorted;
  std::map<codec::Uuid, std::pair<std::uint64_t, std::size_t>> tips;  // author -> (time, blob index)
  for (const auto& [cp, i] : order) {
    sorted.push_back(pulled.checkpoints[i]);
    auto it = tips.find(cp.device_id);
    // Strictly later, so among equal times the first in payload order stays the tip.
    if (it == tips.end() || cp.timestamp > it->second.first) tips[cp.device_id] = {cp.timestamp, i};
  }

  // The tips are checked before any checkpoint is stored: a pull caught withholding then leaves
  // the cursor where it was, so the relay hands the same evidence to the next pull.
  for (const auto& [author, tip] : tips) {
    // This device's own tip is not judged here; it goes to the settling step at the end.
    if (author == device_id_) continue;
    QB_TRY(checkpoint_sync_decision(std::span<const std::uint8_t>(pulled.checkpoints[tip.second])));
  }
  QB_TRY(check_relay_withholding(*this, pulled, tips));
  QB_TRY(ingest_ordered_checkpoint_chain(sorted));
  QB_ASSIGN_OR_RETURN(result.outcome, apply_remote_ops_with_peer_vv(pulled.ops, pulled.version_vector, kRelaySource));
  // Ingested again because the operations just applied may have changed which authors are known.
  QB_TRY(ingest_ordered_checkpoint_chain(sorted));

  // The retry passes no deferral list, so whatever still has an unknown signer is now counted as
  // skipped.
  QB_TRY(merge_approvals(*this, vault_dir, deferred_approvals, nullptr, result.approvals_skipped));
  QB_TRY(merge_audits(*this, deferred_audits, nullptr, result.audits_skipped));
  // The relay handed back what it holds of this device's own history.
  std::vector<std::pair<codec::Uuid, std::uint64_t>> tip_times;
  for (const auto& [author, tip] : tips) tip_times.emplace_back(author, tip.first);
  QB_TRY(settle_own_history_after_pull(tip_times));
  (void)maybe_create_checkpoint();
  return result;
}

}  // namespace vault_core
