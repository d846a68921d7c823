/*
 * Looks a command up by name, turns its JSON arguments into typed values and runs its handler,
 * either on the calling thread or as a pool task. Both routes go through the same catching
 * wrapper, so a throwing handler becomes an error reply. Asynchronous tasks refer to the
 * dispatcher's own members, so it has to outlive them.
 */
#include "desktop/commands/dispatch.hpp"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "desktop/commands/pairing.hpp"
#include "desktop/commands/table.hpp"

namespace vault_desktop::commands {

namespace {

// An import carries a whole CSV file as one string.
constexpr std::size_t kImportMaxBytes = std::size_t{64} << 20;

// Filled by position at the dispatcher: the caller's pool first, its own blocking pool second.
struct Pools {
  TaskPool* runtime;
  TaskPool* blocking;
};

using FaultHook = std::function<void(std::string_view)>;

Reply run_row(const CommandRow& row, std::string_view args_json, bool background, SharedState& shared,
              PairingTables* pairing, Pools pools, const FaultHook& fault) {
  vault_core::codec::JsonLimits limits;
  if (row.name == "import_entries") limits.max_bytes = kImportMaxBytes;
  ArgsReader reader(row.name, args_json, limits);
  // Background calls and polling rows keep the idle clock as it is; other calls renew it.
  CommandCall call{row.name, {}, shared, (background || row.polls) ? Activity::Keep : Activity::Renew,
                   pairing, pools.runtime, pools.blocking};
  call.args.reserve(row.params.size());
  // Handlers fetch arguments by index, so the values must be stored in the row's parameter order.
  for (const Param& p : row.params) {
    auto arg = reader.read(p);
    if (!arg.ok()) return Reply::error(arg.error());
    call.args.push_back(std::move(arg).value());
  }
  // Runs after the arguments are read, so a call with unreadable arguments never reaches the hook.
  if (fault) fault(row.name);
  return row.handler(call);
}

// One throwing command must not end the process or leave its caller waiting.
Reply run_row_caught(const CommandRow& row, std::string_view args_json, bool background, SharedState& shared,
                     PairingTables* pairing, Pools pools, const FaultHook& fault) {
  const std::string_view prefix = row.mode == Mode::Sync ? "command failed: " : "task join error: ";
  try {
    return run_row(row, args_json, background, shared, pairing, pools, fault);
  } catch (const std::exception& e) {
    return Reply::error(std::string(prefix) + e.what());
  } catch (...) {
    return Reply::error(std::string(prefix) + "unknown exception");
  }
}

}  // namespace

Dispatcher::Dispatcher(SharedState& shared, TaskPool& pool)
    : shared_(shared), pool_(pool), pairing_(std::make_unique<PairingTables>()) {}

Dispatcher::~Dispatcher() {
  // The daemon borrows the pools; it sees the stop within one tick.
  (void)shared_.p2p.stop_and_wait(std::chrono::seconds(30));
}

PairingTables& Dispatcher::pairing() { return *pairing_; }

void Dispatcher::set_fault_hook(std::function<void(std::string_view)> hook) { fault_hook_ = std::move(hook); }

bool Dispatcher::dispatch_command(const Call& call, Responder respond) {
  const CommandRow* row = find_command(call.name);
  // The responder is not called here, so the caller still has to answer an unknown name.
  if (row == nullptr) return false;
  if (row->mode == Mode::Sync) {
    respond(run_row_caught(*row, call.args_json, call.background, shared_, pairing_.get(), {&pool_, &blocking_},
                           fault_hook_));
    return true;
  }
  // The arguments are copied because the call holds only views, which may be gone when the task
  // starts. The shared state, pairing tables and hook are captured by address or reference.
  pool_.post([row, args = std::string(call.args_json), background = call.background, &shared = shared_,
              pairing = pairing_.get(), pools = Pools{&pool_, &blocking_}, &fault = fault_hook_,
              respond = std::move(respond)]() {
    respond(run_row_caught(*row, args, background, shared, pairing, pools, fault));
  });
  // True means the task was posted; its answer may come later.
  return true;
}

}  // namespace vault_desktop::commands
