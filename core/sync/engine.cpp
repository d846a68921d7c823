/*
 * Applies a batch of remote operations in order, inside write transactions of bounded size, and
 * tallies how each one ended. Every operation goes through apply_one, which asks SignaturesAhead
 * for the verdict on its signature; on large batches helper threads work those verdicts out early,
 * sharing a claim state per operation with the calling thread. Deltas are opened through
 * open_delta, which falls back on a key list that the batch publishes through t_other_keys and
 * reloads after a RekeyComplete. The version vector rises as operations are accepted, so each one
 * affects the sequence check of the next.
 */
#include "core/sync/engine.hpp"

#include <sched.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/codec/text.hpp"
#include "core/crypto/cipher.hpp"
#include "core/rekey/rekey.hpp"
#include "core/sync/engine_internal.hpp"
#include "core/vault/meta.hpp"
#include "core/vault/op_log.hpp"

namespace vault_core::sync {

using namespace detail;

namespace {

constexpr std::string_view kInsertOpSql =
    "INSERT OR IGNORE INTO op_log (device_id, seq, tracking_id, hlc_wall, hlc_logical,\n"
    "         op_type, entry_id, field_key, encrypted_delta, signature)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
constexpr std::string_view kOpsOfTargetSql =
    "SELECT device_id, seq, tracking_id, hlc_wall, hlc_logical, op_type, entry_id, field_key, encrypted_delta, "
    "signature FROM op_log WHERE entry_id = ?1 AND op_type IN (?2, ?3)";

constexpr std::string_view kMetaBlobSql = "SELECT value FROM vault_meta WHERE key = ?1";

// Below this many operations, starting threads costs more than the checks they would share.
constexpr std::size_t kSignaturesAheadMin = 64;
constexpr unsigned kSignatureHelpersMax = 4;

// Cores this thread may run on, less itself.
unsigned helper_cores() {
  // The affinity mask counts, not the cores of the machine: a thread allowed on 8 cores gives 7,
  // on one core 0. If the query fails the answer is 0 as well, and all checks stay on the calling
  // thread.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  const int n = CPU_COUNT(&set);
  return n > 1 ? static_cast<unsigned>(n - 1) : 0;
}

}  // namespace

namespace detail {

std::span<const std::uint8_t> no_ad() { return {}; }

// The pending new key (when one opens under the vault key), then the ring's earlier keys. A ring
// that does not open is left out: only its deltas stay unreadable.
Status load_other_keys(store::VaultDb& db, const platform::Key32& vault_key, std::vector<platform::Key32>& out) {
  // Clearing first lets the batch reload the same vector after a rekey without piling up old keys.
  out.clear();
  {
    QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kMetaBlobSql));
    QB_TRY(s.bind_text(1, meta::kRekeyPendingWrappedNewVaultKey));
    QB_ASSIGN_OR_RETURN(const bool row, s.step());
    if (row) {
      if (Result<std::vector<std::uint8_t>> wrapped = s.column_blob(0); wrapped.ok()) {
        // The label is the associated data, so a blob sealed with a different label does not open
        // and is skipped without an error.
        auto plain = crypto::cipher::decrypt(vault_key, *wrapped, codec::bytes_of(rekey::kRekeyWrapLabel));
        // first<N>() requires at least N bytes, so the length is tested before the key is copied
        // out.
        if (plain.ok() && plain->size() == platform::Key32::size())
          out.emplace_back(plain->bytes().first<platform::Key32::size()>());
      }
    }
  }
  if (Result<std::vector<rekey::EarlierKey>> ring = rekey::load_earlier_keys(db, vault_key); ring.ok())
    for (const rekey::EarlierKey& e : *ring) out.push_back(e.key);
  return {};
}

// The delta opened with the vault key or, failing that, with one of the other keys.
Result<platform::SecureBytes> open_delta(const platform::Key32& key, std::span<const std::uint8_t> sealed) {
  Result<platform::SecureBytes> plain = crypto::cipher::decrypt(key, sealed, no_ad());
  if (plain.ok() || t_other_keys == nullptr) return plain;
  for (const platform::Key32& other : *t_other_keys) {
    Result<platform::SecureBytes> p = crypto::cipher::decrypt(other, sealed, no_ad());
    if (p.ok()) return p;
  }
  // When no key fits, the caller gets the error from the vault key, not from the last key tried.
  return plain;
}

SignaturesAhead::SignaturesAhead(std::span<const Operation> ops, const DeviceKeyMap& keys) : ops_(ops) {
  // 63 operations start no helpers; 1000 operations on 8 usable cores start min(7, 4) = 4, and on
  // 2 cores one.
  const unsigned helpers = ops.size() >= kSignaturesAheadMin ? std::min(helper_cores(), kSignatureHelpersMax) : 0;
  if (helpers == 0) return;
  signers_.reserve(ops.size());
  // Keys are copied per operation before any thread starts, so helpers never read a map while the
  // batch changes it. A signer not known yet stays empty and is left to the calling thread.
  for (const Operation& op : ops) {
    const auto it = keys.find(op.device_id);
    signers_.push_back(it == keys.end() ? std::nullopt : std::optional(it->second));
  }
  states_ = std::make_unique<std::atomic<std::uint8_t>[]>(ops.size());
  for (unsigned i = 0; i < helpers; ++i) {
    try {
      // The thread captures this, so the object must stay in place until its destructor has joined
      // the helpers, and signers_ and states_ must be complete by now.
      helpers_.emplace_back([this] { help(); });
    } catch (const std::system_error&) {
      break;  // fewer helpers; the caller's thread checks the rest
    }
  }
}

SignaturesAhead::~SignaturesAhead() {
  // Helpers see the flag between operations, so a batch that ends early waits at most for the
  // check each one is on. Joining must come before the members they read are destroyed.
  stop_.store(true, std::memory_order_release);
  for (std::thread& t : helpers_) t.join();
}

void SignaturesAhead::help() {
  while (!stop_.load(std::memory_order_acquire)) {
    // Relaxed order is enough here: the counter only hands each helper a different index, and the
    // exchange on the state below settles who checks it.
    const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i >= ops_.size()) return;
    if (!signers_[i]) continue;
    std::uint8_t expected = kUnchecked;
    if (!states_[i].compare_exchange_strong(expected, kChecking, std::memory_order_acq_rel)) continue;
    states_[i].store(ops_[i].verify(*signers_[i]).ok() ? kGood : kBad, std::memory_order_release);
  }
}

bool SignaturesAhead::verifies(std::size_t index, std::span<const std::uint8_t, 32> key) {
  const Operation& op = ops_[index];
  // A verdict worked out ahead counts only for the key it was made with. If the key asked for
  // differs, or the signer was unknown at the start, such as a device authorised earlier in this
  // batch, the signature is checked here.
  if (helpers_.empty() || !signers_[index] || !std::equal(key.begin(), key.end(), signers_[index]->begin()))
    return op.verify(key).ok();
  std::uint8_t state = kUnchecked;
  // On failure the exchange writes the current value into state, so the code below already holds
  // either a finished verdict or kChecking.
  if (states_[index].compare_exchange_strong(state, kChecking, std::memory_order_acq_rel)) {
    const bool good = op.verify(key).ok();
    states_[index].store(good ? kGood : kBad, std::memory_order_release);
    return good;
  }
  while (state == kChecking) {
    std::this_thread::yield();
    state = states_[index].load(std::memory_order_acquire);
  }
  return state == kGood;
}

Result<ApplyResult> logged(store::VaultDb& db, const Operation& op, ApplyResult r) {
  // The insert may be ignored because of an existing row, and its result is not looked at here;
  // in_savepoint compares the logged tracking id afterwards.
  QB_TRY(insert_remote_op(db, op));
  return r;
}

// Operations of one kind pair about one target, read back from the log.
Result<std::vector<Operation>> ops_of_target(store::VaultDb& db, const codec::Uuid& target, OpType a, OpType b) {
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kOpsOfTargetSql));
  QB_TRY(s.bind_text(1, target.to_string()));
  QB_TRY(s.bind_i64(2, crdt::op_type_index(a)));
  QB_TRY(s.bind_i64(3, crdt::op_type_index(b)));
  std::vector<Operation> out;
  for (;;) {
    QB_ASSIGN_OR_RETURN(const bool row, s.step());
    if (!row) break;
    QB_ASSIGN_OR_RETURN(Operation op, row_to_op(s));
    out.push_back(std::move(op));
  }
  return out;
}

Result<bool> exists_sql(store::VaultDb& db, std::string_view sql, const codec::Uuid& device,
                        std::optional<std::uint64_t> seq) {
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(sql));
  QB_TRY(s.bind_text(1, device.to_string()));
  // Bound only when given, since the revocation query is called without a sequence number.
  if (seq) QB_TRY(s.bind_u64(2, *seq));
  QB_ASSIGN_OR_RETURN(const bool row, s.step());
  if (!row) return false;
  return s.column_bool(0);
}

}  // namespace detail

// ---- Op-log writers ----

Result<bool> insert_remote_op(store::VaultDb& db, const Operation& op) {
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kInsertOpSql));
  QB_TRY(bind_op_row(s, op));
  QB_ASSIGN_OR_RETURN(const std::int64_t changed, s.execute());
  return changed > 0;
}

Result<bool> insert_remote_op_tx(store::Transaction& tx, const Operation& op) { return insert_remote_op(tx.db(), op); }

// ---- Batch ----

Result<SyncOutcome> apply_remote_ops(store::VaultDb& db, const platform::Key32& vault_key,
                                     const codec::Uuid& local_device, std::span<const Operation> ops,
                                     const DeviceKeyMap& signer_keys, crdt::VersionVector& vv, HLC& clock,
                                     const Clock& time, crdt::VersionVector* verified) {
  // Handlers add newly authorised devices to this copy, so later operations of the batch verify
  // while the caller's map stays unchanged.
  DeviceKeyMap keys = signer_keys;
  std::vector<platform::Key32> other_keys;
  QB_TRY(load_other_keys(db, vault_key, other_keys));
  // Restores the previous key list on every return path. Declared after other_keys, it is
  // destroyed first, so the pointer never outlives the vector.
  struct Scope {
    explicit Scope(const std::vector<platform::Key32>* k) : saved(t_other_keys) { t_other_keys = k; }
    ~Scope() { t_other_keys = saved; }
    const std::vector<platform::Key32>* saved;
  } scope(&other_keys);
  SignaturesAhead ahead(ops, signer_keys);
  SyncOutcome out;
  std::optional<store::Transaction> tx;
  std::size_t in_tx = 0;
  auto finish = [&]() -> Status {
    if (!tx) return {};
    // Emptying tx before the commit means the next operation opens a new transaction instead of
    // reusing a finished one.
    store::Transaction t = std::move(*tx);
    tx.reset();
    return t.commit();
  };
  for (std::size_t index = 0; index < ops.size(); ++index) {
    const Operation& op = ops[index];
    if (!tx) {
      QB_ASSIGN_OR_RETURN(store::Transaction t, db.transaction(store::TransactionBehavior::Immediate));
      tx.emplace(std::move(t));
    }
    Result<ApplyResult> r = apply_one(db, vault_key, local_device, op, keys, vv, clock, time, verified, &ahead, index);
    if (!r.ok()) {
      (void)finish();  // what came before the failing operation stays
      return std::move(r).error();
    }
    switch (r->kind) {
      case ApplyResult::Kind::Applied:
      case ApplyResult::Kind::Superseded: {
        (r->kind == ApplyResult::Kind::Applied ? out.applied : out.superseded) += 1;
        auto& held = vv.entries[op.device_id];
        // With 5 held, accepting seq 6 raises this to 6; seq 8 would then be isolated as a gap,
        // because 7 is expected.
        held = std::max(held, op.seq);
        // The rest of the batch may be sealed under the key it announces.
        if (op.op_type == OpType::RekeyComplete) QB_TRY(load_other_keys(db, vault_key, other_keys));
        break;
      }
      case ApplyResult::Kind::Duplicate: ++out.duplicates; break;
      case ApplyResult::Kind::Failed: out.failed.emplace_back(op.tracking_id, r->message); break;
    }
    // Duplicates and refusals count too. A batch of 10000 commits after 4096 and 8192 operations,
    // and the call after the loop commits the last 1808.
    if (++in_tx >= kOpsPerTransaction) {
      QB_TRY(finish());
      in_tx = 0;
    }
  }
  QB_TRY(finish());
  return out;
}

}  // namespace vault_core::sync
