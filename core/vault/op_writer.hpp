#pragma once
// Writing under operations: every local change that other devices must see is one SQL
// transaction holding the row changes and their signed operations. Used by the vault's own
// sources (entries, trash, devices, later rotation) and their tests; not part of the Vault's
// public face.
//
//   1. opens an IMMEDIATE transaction (a failure changes nothing),
//   2. copies the cursor and clock and, inside the transaction, raises the copied cursor to this
//      device's highest seq in op_log and the copied clock to that operation's stamp, so another
//      Vault of the same device that wrote meanwhile is continued, never repeated (a failure rolls
//      back and changes nothing),
//   3. runs body(ctx): it reads what the write depends on and makes its row changes through
//      ctx.db(), and numbers, signs and inserts its operations with ctx.emit(kind, entry_id,
//      field_key, payload) (or ctx.next() then ctx.emit(number, ...) when the payload must carry
//      the stamp). A refusal returned before the first next() consumes no number,
//   4. commits when the body succeeded,
//   5. hands the working clock back to the Vault whether or not the write committed, the working
//      cursor only when it did, and rolls back what did not commit. A failed write thus gives its
//      sequence numbers back (peers would wait forever for a number that was never logged) but
//      keeps its stamps, which are harmless to skip.
// The body returns a Result<T> (or Status); that result, or the commit's error, is returned. The
// body must not open another transaction nor call write_under_ops again.
//
// Example:
//   return write_under_ops(*this, [&](OpContext& ctx) -> Status {
//     ... read and check the row through ctx.db() ...
//     QB_ASSIGN_OR_RETURN(auto op, ctx.emit(crdt::OpType::Delete, id, std::nullopt, {}));
//     QB_ASSIGN_OR_RETURN(auto s, ctx.db().prepare_cached("UPDATE entries SET ... WHERE id = ?2"));
//     ... bind op.hlc.wall_time, execute ...
//     return {};
//   });
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/crdt/hlc.hpp"
#include "core/crdt/op.hpp"
#include "core/store/db.hpp"
#include "core/vault/vault.hpp"

namespace vault_core {

class OpContext {
 public:
  struct Number {
    std::uint64_t seq;
    crdt::HLC stamp;
  };

  store::Transaction& tx() { return tx_; }
  store::VaultDb& db() { return tx_.db(); }

  // The next (seq, stamp): seq = working cursor + 1, stamp = HLC::next of the working clock; both
  // become the new working values. Numbers once taken are consumed even if the write fails later.
  Number next();
  // Signs an operation of this device with a number from next() and inserts it in the
  // transaction. Use numbers in the order they were taken. Returns the operation written.
  Result<crdt::Operation> emit(const Number& n, crdt::OpType kind, std::optional<codec::Uuid> entry_id,
                               std::optional<std::string> field_key, std::vector<std::uint8_t> payload);
  // next() and emit in one call, for operations whose payload does not need its own stamp.
  Result<crdt::Operation> emit(crdt::OpType kind, std::optional<codec::Uuid> entry_id,
                               std::optional<std::string> field_key, std::vector<std::uint8_t> payload) {
    return emit(next(), kind, std::move(entry_id), std::move(field_key), std::move(payload));
  }

  // The working values: the last stamp and number taken (the vault's own, raised to the log,
  // before the first).
  const crdt::HLC& clock() const { return clock_; }
  std::uint64_t cursor() const { return cursor_; }

 private:
  template <class F>
  friend std::invoke_result_t<F&, OpContext&> write_under_ops(Vault& vault, F&& body);

  OpContext(const Vault& vault, store::Transaction& tx);
  Status align_with_log();
  void hand_back(Vault& vault, bool committed) const;

  const Vault& vault_;
  store::Transaction& tx_;
  std::uint64_t cursor_;
  crdt::HLC clock_;
};

template <class F>
std::invoke_result_t<F&, OpContext&> write_under_ops(Vault& vault, F&& body) {
  QB_ASSIGN_OR_RETURN(store::Transaction tx, vault.db().transaction(store::TransactionBehavior::Immediate));
  OpContext ctx(vault, tx);
  QB_TRY(ctx.align_with_log());
  auto result = body(ctx);
  bool committed = false;
  if (result.ok()) {
    Status commit = tx.commit();
    committed = commit.ok();
    if (!committed) result = std::move(commit).error();
  }
  ctx.hand_back(vault, committed);
  return result;  // an uncommitted transaction rolls back here
}

}  // namespace vault_core
