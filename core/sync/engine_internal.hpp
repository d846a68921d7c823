// What the engine's sources share: the batch's other keys, the entry row, the revoke bounds and
// the small readers of the log that more than one kind of operation needs.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/sync/engine.hpp"
#include "core/vault/entry.hpp"

namespace vault_core::sync::detail {

using crdt::HLC;
using crdt::Operation;
using crdt::OpType;

inline constexpr std::string_view kIsRevokedSql =
    "SELECT EXISTS(SELECT 1 FROM devices WHERE device_id = ?1 AND revoked = 1)";

inline constexpr std::string_view kUndecryptableReason = "delta does not open under this device's vault key";

std::span<const std::uint8_t> no_ad();

// The keys other than the vault key that a delta of the batch being applied may be sealed under:
// the earlier keys of the ring (logged operations keep the bytes they were signed with) and a new
// key announced by another device and not yet completed here. Set for the length of
// apply_remote_ops on its thread; elsewhere only the vault key opens.
inline thread_local const std::vector<platform::Key32>* t_other_keys = nullptr;

Status load_other_keys(store::VaultDb& db, const platform::Key32& vault_key, std::vector<platform::Key32>& out);

// Installs the other keys for a handler called outside apply_remote_ops (a writer of these kinds
// applying its own operation), so that the earlier logged deltas it reads open there too.
class OtherKeysScope {
 public:
  OtherKeysScope(store::VaultDb& db, const platform::Key32& key) {
    if (t_other_keys != nullptr || !load_other_keys(db, key, keys_).ok()) return;
    installed_ = true;
    t_other_keys = &keys_;
  }
  OtherKeysScope(const OtherKeysScope&) = delete;
  OtherKeysScope& operator=(const OtherKeysScope&) = delete;
  ~OtherKeysScope() {
    if (installed_) t_other_keys = nullptr;
  }

 private:
  std::vector<platform::Key32> keys_;
  bool installed_ = false;
};

Result<platform::SecureBytes> open_delta(const platform::Key32& key, std::span<const std::uint8_t> sealed);
Result<ApplyResult> logged(store::VaultDb& db, const Operation& op, ApplyResult r);
Result<std::vector<Operation>> ops_of_target(store::VaultDb& db, const codec::Uuid& target, OpType a, OpType b);
Result<bool> exists_sql(store::VaultDb& db, std::string_view sql, const codec::Uuid& device,
                        std::optional<std::uint64_t> seq);

struct EntryState {
  EntryContent content;
  HLC clock;
  bool deleted = false;
  std::optional<std::int64_t> deleted_at;
  std::int64_t created_at = 0;
  bool clock_device_ok = true;
};

// `key` null: the row without its content.
Result<std::optional<EntryState>> load_entry(store::VaultDb& db, const platform::Key32* key, const std::string& id);
// A Delete at `stamp` (a plain one, or an approval) applied to an entry row, when there is one.
Result<bool> tombstone_at(store::VaultDb& db, const std::string& id, const HLC& stamp, const Operation& op,
                          bool settle_reviews);

struct RevokedSigner {
  std::array<std::uint8_t, 32> key{};
  std::uint64_t bound = 0;
};

// The valid revokes of a device the log holds.
Result<std::vector<Operation>> revokes_of(store::VaultDb& db, const codec::Uuid& device);
// The highest admitted seq any recorded revoke of the device carries, or a revoke held behind a
// gap of a trusted writer. With `deciding`, a bound at or above it stands for the whole answer:
// enough to admit that seq, not necessarily the highest.
Result<std::optional<std::uint64_t>> revocation_bound(store::VaultDb& db, const codec::Uuid& device,
                                                      std::optional<std::uint64_t> deciding = std::nullopt);
// A revoked device whose revoke carries a bound: its stored key still verifies what it signed.
// The bound is the one that decides about `seq` (see revocation_bound).
Result<std::optional<RevokedSigner>> revoked_signer(store::VaultDb& db, const codec::Uuid& device, std::uint64_t seq);

// The signatures of a batch, checked ahead on helper threads under the keys the batch starts
// with; the caller's thread checks the ones it reaches first, and any under another key. A
// signature check reads only the operation and the key, so the answer is the one apply_one
// would get itself. Too small a batch, or one core, gets no helpers.
class SignaturesAhead {
 public:
  SignaturesAhead(std::span<const Operation> ops, const DeviceKeyMap& keys);
  SignaturesAhead(const SignaturesAhead&) = delete;
  SignaturesAhead& operator=(const SignaturesAhead&) = delete;
  // Stops the helpers and waits for them.
  ~SignaturesAhead();

  // Whether ops[index] verifies under `key`.
  bool verifies(std::size_t index, std::span<const std::uint8_t, 32> key);

 private:
  enum : std::uint8_t { kUnchecked = 0, kChecking = 1, kGood = 2, kBad = 3 };
  void help();

  std::span<const Operation> ops_;
  std::vector<std::optional<std::array<std::uint8_t, 32>>> signers_;
  std::unique_ptr<std::atomic<std::uint8_t>[]> states_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> helpers_;
};

// ahead, when given, holds this operation's signature check at `index`.
Result<ApplyResult> apply_one(store::VaultDb& db, const platform::Key32& key, const codec::Uuid& local,
                              const Operation& op, DeviceKeyMap& keys, crdt::VersionVector& vv, HLC& clock,
                              const Clock& time, crdt::VersionVector* verified, SignaturesAhead* ahead = nullptr,
                              std::size_t index = 0);

}  // namespace vault_core::sync::detail
