#include "desktop/commands/dispatch.hpp"

#include <chrono>
#include <memory>
#include <string>

#include "desktop/commands/pairing.hpp"
#include "desktop/commands/table.hpp"

namespace vault_desktop::commands {

namespace {

// An import carries a whole CSV file as one string.
constexpr std::size_t kImportMaxBytes = std::size_t{64} << 20;

struct Pools {
  TaskPool* runtime;
  TaskPool* blocking;
};

Reply run_row(const CommandRow& row, std::string_view args_json, bool background, SharedState& shared,
              PairingTables* pairing, Pools pools) {
  vault_core::codec::JsonLimits limits;
  if (row.name == "import_entries") limits.max_bytes = kImportMaxBytes;
  ArgsReader reader(row.name, args_json, limits);
  CommandCall call{row.name, {}, shared, (background || row.polls) ? Activity::Keep : Activity::Renew,
                   pairing, pools.runtime, pools.blocking};
  call.args.reserve(row.params.size());
  for (const Param& p : row.params) {
    auto arg = reader.read(p);
    if (!arg.ok()) return Reply::error(arg.error());
    call.args.push_back(std::move(arg).value());
  }
  return row.handler(call);
}

}  // namespace

Dispatcher::Dispatcher(SharedState& shared, TaskPool& pool)
    : shared_(shared), pool_(pool), pairing_(std::make_unique<PairingTables>()) {}

Dispatcher::~Dispatcher() {
  // The daemon borrows the pools; it sees the stop within one tick.
  (void)shared_.p2p.stop_and_wait(std::chrono::seconds(30));
}

PairingTables& Dispatcher::pairing() { return *pairing_; }

bool Dispatcher::dispatch_command(const Call& call, Responder respond) {
  const CommandRow* row = find_command(call.name);
  if (row == nullptr) return false;
  if (row->mode == Mode::Sync) {
    respond(run_row(*row, call.args_json, call.background, shared_, pairing_.get(), {&pool_, &blocking_}));
    return true;
  }
  pool_.post([row, args = std::string(call.args_json), background = call.background, &shared = shared_,
              pairing = pairing_.get(), pools = Pools{&pool_, &blocking_}, respond = std::move(respond)]() {
    respond(run_row(*row, args, background, shared, pairing, pools));
  });
  return true;
}

}  // namespace vault_desktop::commands
