/*
 * Runs one sync exchange between this vault and a peer: it builds the outgoing request or response
 * and merges the one that comes in. The builders first bring the local checkpoint up to date, then
 * gather operations, checkpoints, approvals and audits, and mark the own history as sent only at
 * the end. A received message of either kind goes through apply_message: approvals, audits,
 * checkpoints, the chain decision, snapshot, operations, then a repeat of whatever waited for a
 * signer those operations brought. What lasts between calls lives in the vault and its directory;
 * the functions here pass results on by value. The first failing step ends the run with its
 * context in front of the message, and steps already applied are not undone here.
 */
#include "core/sync/session.hpp"

#include <map>

#include "core/agent/envelope.hpp"
#include "core/agent/sync_merge.hpp"
#include "core/crdt/op.hpp"
#include "core/sync/engine.hpp"
#include "core/vault/vault.hpp"

namespace vault_core::sync {

namespace {

// Only the text survives: the error's kind is lost here, so a caller that must branch on the kind
// has to do so before wrapping, as apply_snapshot_around_ops does.
SyncSessionError wrap(std::string_view context, const VaultError& e) {
  return SyncSessionError(std::string(context) + ": " + e.message());
}

// Binds the value of a Result or returns it wrapped under `ctx`.
#define QB_SESSION_ASSIGN(lhs, expr, ctx) QB_SESSION_ASSIGN_(QB_CAT(qb_s_, __LINE__), lhs, expr, ctx)
// Expands to three statements, so it cannot be the unbraced body of an if. `lhs` may be a new
// declaration or an existing field such as req.checkpoint_tip. The temporary's name carries the
// line number, which lets several uses share a scope as long as they stand on different lines.
#define QB_SESSION_ASSIGN_(tmp, lhs, expr, ctx) \
  auto tmp = (expr);                            \
  if (!tmp.ok()) return wrap(ctx, tmp.error()); \
  lhs = std::move(tmp).value()
// For results whose value is not needed. The do/while makes it a single statement, and `auto&&`
// binds the result without copying it.
#define QB_SESSION_TRY(expr, ctx)                  \
  do {                                             \
    auto&& qb_s_r_ = (expr);                       \
    if (!qb_s_r_.ok()) return wrap(ctx, qb_s_r_.error()); \
  } while (0)
// For callees that already return a SyncSessionError: the error is passed up as it is, so a
// context is not put in front a second time.
#define QB_SESSION_FORWARD(lhs, expr) QB_SESSION_FORWARD_(QB_CAT(qb_f_, __LINE__), lhs, expr)
#define QB_SESSION_FORWARD_(tmp, lhs, expr)     \
  auto tmp = (expr);                            \
  if (!tmp.ok()) return std::move(tmp).error(); \
  lhs = std::move(tmp).value()

// Copies byte for byte, zero bytes included; nothing checks that the bytes are valid text.
std::vector<std::string> texts_of(std::span<const Blob> blobs) {
  std::vector<std::string> out;
  out.reserve(blobs.size());
  for (const Blob& b : blobs) out.emplace_back(b.begin(), b.end());
  return out;
}

std::vector<Blob> blobs_of(const std::vector<std::string>& texts) {
  std::vector<Blob> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.emplace_back(t.begin(), t.end());
  return out;
}

// Recognises the two failures that the message's own operations may cure, by wording, because wrap
// leaves nothing else to go by. A change to either wording elsewhere would turn a postponed batch
// into a failed exchange.
bool deferrable(const SyncSessionError& e) {
  return e.message().find("unknown approval signer") != std::string::npos ||
         e.message().find("unknown audit signer") != std::string::npos;
}

// A vector that cannot be read counts as a peer that claims nothing, so the exchange goes on
// instead of failing. Use declared_vector where unreadable and empty must be told apart.
crdt::VersionVector vv_or_empty(std::span<const std::uint8_t> blob) {
  auto vv = crdt::VersionVector::from_bytes(blob);
  return vv.ok() ? std::move(vv).value() : crdt::VersionVector{};
}

// Has no failing path of its own; the Result type lets callers use it with QB_SESSION_FORWARD. The
// order of the operations is kept.
SessionResult<std::vector<Blob>> encode_ops(const std::vector<crdt::Operation>& ops) {
  std::vector<Blob> out;
  out.reserve(ops.size());
  for (const crdt::Operation& op : ops) out.push_back(crdt::encode_operation(op));
  return out;
}

// The tip the sender named wins. Without one the last checkpoint of the list stands in, so the
// order of that list matters here. With neither, the result is empty, and decide then reports to
// the vault that there is no remote tip.
SessionResult<std::optional<Blob>> tip_of(const std::optional<Blob>& tip, const std::vector<Blob>& checkpoints) {
  if (tip) return tip;
  if (!checkpoints.empty()) return std::optional<Blob>(checkpoints.back());
  return std::optional<Blob>{};
}

// The span only views the bytes held by `tip`, which stays alive for the whole call. A missing tip
// is passed as no value, not as an empty span.
SessionResult<CheckpointSyncDecision> decide(Vault& vault, const std::optional<Blob>& tip) {
  std::optional<std::span<const std::uint8_t>> remote;
  if (tip) remote = std::span<const std::uint8_t>(*tip);
  QB_SESSION_ASSIGN(const CheckpointSyncDecision d, vault.checkpoint_sync_decision(remote), "checkpoint decision");
  return d;
}

// Steps shared by both directions up to the decision: approvals and audits (a missing signer
// remembered for one repeat), checkpoints, decision.
struct Prelude {
  // Set when the approvals met an unknown signer; repeat_deferred then applies the whole batch
  // again, not just the envelope that failed.
  bool approvals_deferred = false;
  bool audits_deferred = false;
  // Taken after the sender's checkpoints were stored and before its operations are applied.
  CheckpointSyncDecision decision{};
};

// Message is SyncRequest or SyncResponse; the template relies only on the field names they share.
// Approvals and audits get one tolerated failure, for an unknown signer; any other error ends the
// message before its snapshot or operations are touched.
template <class Message>
SessionResult<Prelude> prelude(Vault& vault, const std::filesystem::path& vault_dir, const Message& m) {
  Prelude p;
  if (auto r = apply_remote_approvals(vault, vault_dir, m.approvals); !r.ok()) {
    if (!deferrable(r.error())) return std::move(r).error();
    p.approvals_deferred = true;
  }
  if (auto r = apply_remote_audits(vault, m.audits); !r.ok()) {
    if (!deferrable(r.error())) return std::move(r).error();
    p.audits_deferred = true;
  }
  // Checkpoints get no second try: any failure here ends the message. They must be in before
  // decide runs, so that the comparison sees the chain as just extended.
  if (auto r = apply_remote_checkpoints(vault, m.checkpoints); !r.ok()) return std::move(r).error();
  QB_SESSION_FORWARD(const std::optional<Blob> tip, tip_of(m.checkpoint_tip, m.checkpoints));
  QB_SESSION_FORWARD(p.decision, decide(vault, tip));
  return p;
}

// Must run after the operations, since those may introduce the missing signer. This is the last
// try: a signer still unknown now is returned as an error.
template <class Message>
SessionResult<void> repeat_deferred(Vault& vault, const std::filesystem::path& vault_dir, const Prelude& p,
                                    const Message& m) {
  if (p.approvals_deferred) {
    if (auto r = apply_remote_approvals(vault, vault_dir, m.approvals); !r.ok()) return std::move(r).error();
  }
  if (p.audits_deferred) {
    if (auto r = apply_remote_audits(vault, m.audits); !r.ok()) return std::move(r).error();
  }
  return {};
}

// A snapshot from a device that the message's own operations introduce is applied after them.
// One whose signer is still unknown then is passed over: a device never carries its own
// admission in its log (it joined above it), so refusing would stop that pair syncing for good
// while the operations alone settle the state. So is one that does not open under this vault's
// key, sealed on the far side of a rotation one of the two has not completed: refusing it would
// refuse the rotation's announcement beside it, and the two would never meet on one key.
SessionResult<void> apply_snapshot_around_ops(Vault& vault, const std::optional<Blob>& snapshot, bool& deferred) {
  // Reset first, so the flag speaks for this call alone even if the caller reuses the variable.
  deferred = false;
  if (!snapshot) return {};
  auto snap = decode_snapshot(*snapshot);
  if (!snap.ok()) return err("snapshot decode", snap.error());
  // The Status is kept rather than passed to QB_SESSION_TRY because both its kind and its text are
  // needed below to tell a snapshot to pass over from a real failure.
  const Status r = vault.apply_snapshot_with_trust_override(*snap);
  if (r.ok()) return {};
  const bool untrusted = r.error().message().find("is not trusted locally") != std::string::npos;
  const bool other_key = r.error().kind() == ErrorKind::InvalidPassword;
  if (!untrusted && !other_key) return wrap("snapshot apply", r.error());
  // Reported as success with the flag set, leaving the choice to the caller: apply_message tries
  // again after the first call and drops the snapshot after the second.
  deferred = true;
  return {};
}

// Operations under every decision; a first checkpoint when the two chains could not be compared.
template <class Message>
SessionResult<AppliedCounts> apply_ops_for(Vault& vault, const Prelude& p, const Message& m) {
  QB_SESSION_FORWARD(const AppliedCounts counts,
                     apply_remote_ops(vault, m.ops, m.version_vector, peer_source_label(m.device_id)));
  // Comes after the operations so that the new checkpoint covers them. Its result is dropped on
  // purpose: the operations are already in, and the exchange counts as done without it.
  if (p.decision == CheckpointSyncDecision::NotComparable) (void)vault.create_checkpoint();
  return counts;
}

}  // namespace

// The counterpart of wrap for decoding failures, which carry a plain message field instead of a
// VaultError.
SyncSessionError err(std::string_view context, const codec::DecodeError& cause) {
  return SyncSessionError(std::string(context) + ": " + cause.message);
}

// Names the origin handed to the vault along with a peer's operations: "p2p:" followed by the
// device's UUID text.
std::string peer_source_label(const codec::Uuid& device) { return "p2p:" + device.to_string(); }

// An unreadable blob gives no value, while a readable empty vector gives an empty one. The result
// has the type that build_sync_request_for_peer takes as `peer_declared`.
std::optional<crdt::VersionVector> declared_vector(std::span<const std::uint8_t> blob) {
  auto vv = crdt::VersionVector::from_bytes(blob);
  if (!vv.ok()) return std::nullopt;
  return std::move(vv).value();
}

// Both builders call this before they export anything, so that the tip and chain they send cover
// the current state. Repeating it is harmless: if the newest own checkpoint holds {A: 5} and the
// vault is at {A: 5}, nothing is written; at {A: 6} a new checkpoint is created.
SessionResult<void> ensure_fresh_local_checkpoint(Vault& vault) {
  if (!vault.own_history_settled()) return {};  // a new link could fork a chain that went on elsewhere
  QB_SESSION_ASSIGN(const crdt::VersionVector vv, vault.version_vector(), "vv");
  QB_SESSION_ASSIGN(const std::optional<Checkpoint> newest, load_latest_checkpoint(vault.db(), vault.device_id()),
                    "checkpoint load");
  // Compared with the vault's full version vector, not the shareable one that the messages carry.
  if (newest && newest->version_vector == vv) return {};
  QB_SESSION_TRY(vault.create_checkpoint(), "checkpoint refresh");
  return {};
}

// Gives the timestamp of the newest checkpoint stored here for that peer, the point after which
// more of its chain is wanted. No value means the peer is unnamed or nothing of it is stored,
// which is distinct from a cursor of 0.
SessionResult<std::optional<std::uint64_t>> latest_checkpoint_cursor_for_peer(Vault& vault,
                                                                              const std::optional<codec::Uuid>& peer) {
  if (!peer) return std::optional<std::uint64_t>{};
  QB_SESSION_ASSIGN(const std::optional<Checkpoint> newest, load_latest_checkpoint(vault.db(), *peer),
                    "checkpoint cursor");
  if (!newest) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>(newest->timestamp);
}

// The records come from the vault directory, not the database. Each batch is signed as this
// device, so the receiver can read it only once it knows this device's key; until then it gets the
// unknown signer failure that prelude postpones.
SessionResult<std::vector<Blob>> serialize_approvals(Vault& vault, const std::filesystem::path& vault_dir) {
  QB_SESSION_ASSIGN(const auto records, agent::approval::export_records_for_sync(vault_dir), "approval export");
  QB_SESSION_ASSIGN(const auto texts,
                    agent::approval::encode_signed_records_for_sync(records, vault.device_id(), vault.signing_key(),
                                                                    vault.time_source()),
                    "approval sign");
  return blobs_of(texts);
}

// Signed like the approvals, but read from the database and with kAuditExportLimit bounding the
// export.
SessionResult<std::vector<Blob>> serialize_audits(Vault& vault) {
  QB_SESSION_ASSIGN(const auto entries, agent::audit_log::export_entries_for_sync(vault.db(), kAuditExportLimit),
                    "audit export");
  QB_SESSION_ASSIGN(const auto texts,
                    agent::audit_log::encode_signed_entries_for_sync(entries, vault.device_id(), vault.signing_key(),
                                                                     vault.time_source()),
                    "audit sign");
  return blobs_of(texts);
}

SessionResult<SyncRequest> build_sync_request_for_peer(Vault& vault, const std::filesystem::path& vault_dir,
                                                       const std::optional<codec::Uuid>& peer,
                                                       std::optional<std::uint64_t> after_timestamp,
                                                       const std::optional<crdt::VersionVector>& peer_declared) {
  // Has to precede the tip and segment exports below, which would otherwise describe a chain that
  // lags behind the operations sent.
  if (auto r = ensure_fresh_local_checkpoint(vault); !r.ok()) return std::move(r).error();
  SyncRequest req;
  req.vault_id = vault.header().vault_id;
  req.device_id = vault.device_id();
  // The shareable vector, not the full one, so the peer is told of the same set of history that
  // shareable_ops_since draws from.
  QB_SESSION_ASSIGN(const crdt::VersionVector vv, vault.shareable_version_vector(), "vv");
  req.version_vector = vv.to_bytes();
  // Only this peer's own word bounds what it is sent: a vector heard from one peer never holds
  // back operations from another, and a peer that overstated itself wrongs only itself.
  QB_SESSION_ASSIGN(const auto ops, vault.shareable_ops_since(peer_declared.value_or(crdt::VersionVector{})),
                    "ops_since");
  QB_SESSION_FORWARD(req.ops, encode_ops(ops));
  QB_SESSION_FORWARD(req.checkpoint_cursor, latest_checkpoint_cursor_for_peer(vault, peer));
  QB_SESSION_ASSIGN(req.checkpoint_tip, vault.latest_checkpoint_bytes(), "checkpoint export");
  // Bounded by count and by bytes; has_more tells the peer that the chain goes on past this
  // segment.
  QB_SESSION_ASSIGN(CheckpointChainSegment seg,
                    vault.checkpoint_chain_segment_after_timestamp(after_timestamp, kSegmentMaxCheckpoints,
                                                                   kSegmentMaxBytes),
                    "checkpoint export");
  req.checkpoints = std::move(seg.checkpoints);
  req.checkpoints_has_more = seg.has_more;
  QB_SESSION_FORWARD(req.approvals, serialize_approvals(vault, vault_dir));
  QB_SESSION_FORWARD(req.audits, serialize_audits(vault));
  // Left to the very end: if any step before it fails, no request is returned and the history is
  // not marked as sent.
  QB_SESSION_TRY(vault.mark_own_history_sent(), "own history mark");
  return req;
}

SessionResult<SyncResponse> build_sync_response_for_peer(Vault& vault, const std::filesystem::path& vault_dir,
                                                         std::span<const std::uint8_t> peer_vv_blob,
                                                         CheckpointSyncDecision /*decision*/,
                                                         const std::optional<codec::Uuid>& peer,
                                                         std::optional<std::uint64_t> peer_cursor) {
  if (auto r = ensure_fresh_local_checkpoint(vault); !r.ok()) return std::move(r).error();
  SyncResponse resp;
  resp.device_id = vault.device_id();
  // An unreadable vector becomes empty here, and that same value steers the operations, the
  // snapshot and the requester's own history below.
  const crdt::VersionVector peer_vv = vv_or_empty(peer_vv_blob);
  QB_SESSION_ASSIGN(const auto ops, vault.shareable_ops_since(peer_vv), "ops_since");
  QB_SESSION_FORWARD(resp.ops, encode_ops(ops));
  // Whatever the decision, the peer gets a snapshot only when it lacks part of the newest stored
  // one: the operations settle the rest, and a full snapshot per exchange would dwarf them.
  QB_SESSION_ASSIGN(const std::optional<Snapshot> snap, vault.snapshot_bootstrap_for_peer(peer_vv),
                    "snapshot bootstrap");
  if (snap) resp.snapshot = encode_snapshot(*snap);
  QB_SESSION_ASSIGN(const crdt::VersionVector vv, vault.shareable_version_vector(), "vv");
  resp.version_vector = vv.to_bytes();
  QB_SESSION_FORWARD(resp.checkpoint_cursor, latest_checkpoint_cursor_for_peer(vault, peer));
  QB_SESSION_ASSIGN(resp.checkpoint_tip, vault.latest_checkpoint_bytes(), "checkpoint export");
  QB_SESSION_ASSIGN(CheckpointChainSegment seg,
                    vault.checkpoint_chain_segment_after_timestamp(peer_cursor, kSegmentMaxCheckpoints,
                                                                   kSegmentMaxBytes),
                    "checkpoint export");
  resp.checkpoints = std::move(seg.checkpoints);
  resp.checkpoints_has_more = seg.has_more;
  // The requester's own checkpoints are appended behind the segment, so the last entry of
  // resp.checkpoints need not be this vault's newest; checkpoint_tip carries that separately.
  // checkpoints_has_more still speaks of the segment alone. Each of these calls gets the full
  // kSegmentMaxBytes, so the sizes add up rather than share one limit.
  if (peer) {
    // A requester put back from an older copy of its folder continues its chain from these.
    QB_SESSION_ASSIGN(auto own_chain, vault.own_chain_for_requester(*peer, peer_vv, kSegmentMaxBytes),
                      "checkpoint export");
    for (auto& blob : own_chain) resp.checkpoints.push_back(std::move(blob));
    QB_SESSION_ASSIGN(const auto own_ops, vault.own_isolated_for_requester(*peer, peer_vv, kSegmentMaxBytes),
                      "ops_since");
    QB_SESSION_FORWARD(auto own_blobs, encode_ops(own_ops));
    for (auto& blob : own_blobs) resp.ops.push_back(std::move(blob));
  }
  QB_SESSION_FORWARD(resp.approvals, serialize_approvals(vault, vault_dir));
  QB_SESSION_FORWARD(resp.audits, serialize_audits(vault));
  QB_SESSION_TRY(vault.mark_own_history_sent(), "own history mark");
  resp.accepted = true;
  return resp;
}

// Every operation is decoded before the vault sees one, so a single unreadable blob refuses the
// batch with nothing applied.
SessionResult<AppliedCounts> apply_remote_ops(Vault& vault, std::span<const Blob> ops,
                                              std::span<const std::uint8_t> peer_vv_blob, std::string_view source) {
  std::vector<crdt::Operation> decoded;
  decoded.reserve(ops.size());
  for (const Blob& b : ops) {
    auto op = crdt::decode_operation(b);
    if (!op.ok()) return err("op deserialize", op.error());
    decoded.push_back(std::move(op).value());
  }
  const crdt::VersionVector peer = vv_or_empty(peer_vv_blob);
  // Stops only when there is neither an operation nor a vector entry. A vector without operations
  // still goes to the vault, which takes the peer's vector as an input of its own.
  if (decoded.empty() && peer.entries.empty()) return AppliedCounts{};
  QB_SESSION_ASSIGN(const SyncOutcome out, vault.apply_remote_ops_with_peer_vv(decoded, peer, source), "apply");
  return AppliedCounts{out.applied, out.superseded};
}

// The device keys are loaded anew on each call, which is what makes the repeat after the
// operations worthwhile: a device they added is found the second time. The whole batch is decoded
// before merging, so a decoding failure leaves the stored records as they were.
SessionResult<std::uint64_t> apply_remote_approvals(Vault& vault, const std::filesystem::path& vault_dir,
                                                    std::span<const Blob> envelopes) {
  if (envelopes.empty()) return std::uint64_t{0};
  QB_SESSION_ASSIGN(const DeviceKeyMap keys, vault.load_device_keys(), "device list");
  QB_SESSION_ASSIGN(const auto records, agent::approval::decode_signed_records_from_sync(texts_of(envelopes), keys),
                    "approval decode");
  QB_SESSION_ASSIGN(const std::uint64_t n, agent::approval::merge_records_from_sync(vault_dir, records),
                    "approval apply");
  return n;
}

// Follows the same steps as the approvals, with the vault's database as the target instead of its
// directory.
SessionResult<std::uint64_t> apply_remote_audits(Vault& vault, std::span<const Blob> envelopes) {
  if (envelopes.empty()) return std::uint64_t{0};
  QB_SESSION_ASSIGN(const DeviceKeyMap keys, vault.load_device_keys(), "device list");
  QB_SESSION_ASSIGN(const auto entries, agent::audit_log::decode_signed_entries_from_sync(texts_of(envelopes), keys),
                    "audit decode");
  QB_SESSION_ASSIGN(const std::uint64_t n, agent::audit_log::merge_entries_from_sync(vault.db(), entries),
                    "audit apply");
  return n;
}

// The strict form: an untrusted signer or a different key is an error here, where
// apply_snapshot_around_ops would pass over it. False means only that there was no snapshot.
SessionResult<bool> apply_remote_snapshot(Vault& vault, const std::optional<Blob>& blob) {
  if (!blob) return false;
  auto snap = decode_snapshot(*blob);
  if (!snap.ok()) return err("snapshot decode", snap.error());
  QB_SESSION_TRY(vault.apply_snapshot_with_trust_override(*snap), "snapshot apply");
  return true;
}

// `known` holds the newest timestamp per device, so the database is asked once per device and not
// once per blob. With 100 stored, blobs stamped 90, 100, 120 and 110 go: skipped, handed to the
// vault, stored (mark now 120), skipped. Blobs of one device must therefore come oldest first. A
// later failure does not take back those already stored.
SessionResult<std::uint64_t> apply_remote_checkpoints(Vault& vault, std::span<const Blob> blobs) {
  std::map<codec::Uuid, std::uint64_t> known;
  std::uint64_t stored = 0;
  for (const Blob& blob : blobs) {
    auto cp = decode_checkpoint(blob);
    if (!cp.ok()) return err("checkpoint decode", cp.error());
    auto it = known.find(cp->device_id);
    if (it == known.end()) {
      QB_SESSION_ASSIGN(const std::optional<Checkpoint> newest, load_latest_checkpoint(vault.db(), cp->device_id),
                        "checkpoint load");
      // A device with no stored checkpoint starts at 0, so its first blob is never skipped as too
      // old.
      it = known.emplace(cp->device_id, newest ? newest->timestamp : 0).first;
    }
    // Only strictly older ones are skipped; an equal timestamp is left to the vault, whose answer
    // says whether it was stored.
    if (cp->timestamp < it->second) continue;
    QB_SESSION_ASSIGN(const bool was_stored, vault.ingest_remote_checkpoint_bytes(blob), "checkpoint apply");
    if (was_stored) {
      it->second = cp->timestamp;
      ++stored;
    }
  }
  return stored;
}

namespace {

// Both message kinds run the same steps: checks, a snapshot around the operations (again after them
// when its signer arrived with them), the operations, then the deferred approvals and audits.
template <class Message>
SessionResult<std::pair<Prelude, AppliedCounts>> apply_message(Vault& vault, const std::filesystem::path& vault_dir,
                                                               const Message& m) {
  QB_SESSION_FORWARD(const Prelude p, prelude(vault, vault_dir, m));
  bool snapshot_deferred = false;
  // Tried before the operations, so that in the usual case they land on top of the snapshot's
  // state.
  if (auto r = apply_snapshot_around_ops(vault, m.snapshot, snapshot_deferred); !r.ok()) return std::move(r).error();
  QB_SESSION_FORWARD(const AppliedCounts counts, apply_ops_for(vault, p, m));
  if (snapshot_deferred) {
    // Set by the call but not read: a snapshot that still cannot be used is passed over, while any
    // other failure ends the message.
    bool still = false;
    if (auto r = apply_snapshot_around_ops(vault, m.snapshot, still); !r.ok()) return std::move(r).error();
  }
  if (auto r = repeat_deferred(vault, vault_dir, p, m); !r.ok()) return std::move(r).error();
  return std::pair{p, counts};
}

}  // namespace

// Hands back the counts together with the decision from the prelude, so the caller can give that
// decision to build_sync_response_for_peer.
SessionResult<IncomingSyncResult> handle_incoming(Vault& vault, const std::filesystem::path& vault_dir,
                                                  const SyncRequest& request) {
  QB_SESSION_FORWARD(const auto done, apply_message(vault, vault_dir, request));
  return IncomingSyncResult{done.second.applied, done.second.superseded, done.first.decision, false};
}

// Settling comes only after the whole response has been merged; a failure before that leaves this
// device's history unsettled by this peer. The chain decision is not returned, only the operation
// counts.
SessionResult<AppliedCounts> apply_incoming_response(Vault& vault, const std::filesystem::path& vault_dir,
                                                     const SyncResponse& response) {
  QB_SESSION_FORWARD(const auto done, apply_message(vault, vault_dir, response));
  // The answer carried what the peer holds of this device's own history: it is taken back now.
  QB_SESSION_TRY(vault.settle_own_history(std::span(&response.device_id, 1)), "apply");
  return done.second;
}

}  // namespace vault_core::sync
