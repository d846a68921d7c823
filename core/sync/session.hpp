#pragma once
// The peer-to-peer sync exchange between two open vaults: filling a request and its response,
// and applying what the peer sent. The requester builds a request; the answering device checks
// the vault id, applies it (handle_incoming) and answers with the decision it got back; the
// requester applies the answer (apply_incoming_response). Encoding and framing are transport's.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/codec/decoded.hpp"
#include "core/codec/uuid.hpp"
#include "core/crdt/vv.hpp"
#include "core/sync/checkpoint.hpp"
#include "core/sync/snapshot.hpp"
#include "core/sync/transport.hpp"

namespace vault_core {
class Vault;
}

namespace vault_core::sync {

// One message text, "<step>: <cause>".
class SyncSessionError {
 public:
  explicit SyncSessionError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }
  bool operator==(const SyncSessionError&) const = default;

 private:
  std::string message_;
};

SyncSessionError err(std::string_view context, const codec::DecodeError& cause);

template <class T>
class [[nodiscard]] SessionResult {
 public:
  SessionResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}           // NOLINT
  SessionResult(SyncSessionError e) : v_(std::in_place_index<1>, std::move(e)) {}    // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const SyncSessionError& error() const& { return std::get<1>(v_); }
  SyncSessionError&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, SyncSessionError> v_;
};

template <>
class [[nodiscard]] SessionResult<void> {
 public:
  SessionResult() = default;
  SessionResult(SyncSessionError e) : e_(std::move(e)) {}  // NOLINT
  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const SyncSessionError& error() const& { return *e_; }
  SyncSessionError&& error() && { return std::move(*e_); }

 private:
  std::optional<SyncSessionError> e_;
};

inline constexpr std::size_t kSegmentMaxCheckpoints = 128;
inline constexpr std::size_t kSegmentMaxBytes = 524'288;
inline constexpr std::uint64_t kAuditExportLimit = 5000;

struct IncomingSyncResult {
  std::uint64_t applied = 0;
  std::uint64_t superseded = 0;
  CheckpointSyncDecision decision{};
  // Operations are applied under every decision (concurrent writers must converge), so this
  // stays false; it is kept for callers that print it.
  bool ops_skipped = false;
};

struct AppliedCounts {
  std::uint64_t applied = 0;
  std::uint64_t superseded = 0;
  bool operator==(const AppliedCounts&) const = default;
};

// Makes a checkpoint when this device's newest one does not describe the current vector.
SessionResult<void> ensure_fresh_local_checkpoint(Vault& vault);
// The time of the newest stored checkpoint of the peer's chain; none without a peer or checkpoint.
SessionResult<std::optional<std::uint64_t>> latest_checkpoint_cursor_for_peer(Vault& vault,
                                                                              const std::optional<codec::Uuid>& peer);

// Every local operation above `peer_declared` (the whole log, every device, when it is none);
// never a snapshot. `peer_declared` is what the peer declared of itself in its last verified
// exchange with this device, kept by the caller per peer key and replaced at each one, so a peer
// that went back (an older copy) gets the gap in the next request.
SessionResult<SyncRequest> build_sync_request_for_peer(
    Vault& vault, const std::filesystem::path& vault_dir, const std::optional<codec::Uuid>& peer,
    std::optional<std::uint64_t> after_timestamp,
    const std::optional<crdt::VersionVector>& peer_declared = std::nullopt);

// The vector a message declares, for the caller to keep once the message applied; none when the
// blob does not decode (the next request then sends the whole log).
std::optional<crdt::VersionVector> declared_vector(std::span<const std::uint8_t> blob);
// What the peer lacks by its vector (all of it when the vector does not decode), and a fresh
// snapshot only when the peer does not hold everything of the newest stored one. `decision`
// comes from handle_incoming for the same request.
SessionResult<SyncResponse> build_sync_response_for_peer(Vault& vault, const std::filesystem::path& vault_dir,
                                                         std::span<const std::uint8_t> peer_vv_blob,
                                                         CheckpointSyncDecision decision,
                                                         const std::optional<codec::Uuid>& peer,
                                                         std::optional<std::uint64_t> peer_cursor);

// Approvals, audits, checkpoints, the decision against the peer's tip, snapshot, operations, then
// once more the approvals or audits whose signer was unknown before the operations. The request's
// vault id is the caller's to check.
SessionResult<IncomingSyncResult> handle_incoming(Vault& vault, const std::filesystem::path& vault_dir,
                                                  const SyncRequest& request);
SessionResult<AppliedCounts> apply_incoming_response(Vault& vault, const std::filesystem::path& vault_dir,
                                                     const SyncResponse& response);

// The steps, for callers and tests that need one alone.
SessionResult<AppliedCounts> apply_remote_ops(Vault& vault, std::span<const Blob> ops,
                                              std::span<const std::uint8_t> peer_vv_blob, std::string_view source);
SessionResult<std::uint64_t> apply_remote_approvals(Vault& vault, const std::filesystem::path& vault_dir,
                                                    std::span<const Blob> envelopes);
SessionResult<std::uint64_t> apply_remote_audits(Vault& vault, std::span<const Blob> envelopes);
SessionResult<bool> apply_remote_snapshot(Vault& vault, const std::optional<Blob>& blob);
SessionResult<std::uint64_t> apply_remote_checkpoints(Vault& vault, std::span<const Blob> blobs);

SessionResult<std::vector<Blob>> serialize_approvals(Vault& vault, const std::filesystem::path& vault_dir);
SessionResult<std::vector<Blob>> serialize_audits(Vault& vault);

// "p2p:<device id>", the channel of a peer's transport watermarks.
std::string peer_source_label(const codec::Uuid& device);

}  // namespace vault_core::sync
