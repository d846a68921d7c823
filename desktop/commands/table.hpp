#pragma once
// The IPC command table: every command the web UI may call, in one place
// (namespace vault_desktop::commands).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/commands/args.hpp"
#include "desktop/commands/reply.hpp"
#include "desktop/runtime.hpp"
#include "desktop/session.hpp"
#include "desktop/shared_state.hpp"

namespace vault_desktop {
class TaskPool;
}

namespace vault_desktop::commands {

class PairingTables;

enum class Mode : std::uint8_t { Sync, Async };

// Shared objects a command receives; never read from the call's JSON.
enum Inject : std::uint8_t { kNone = 0, kState = 1, kSyncGate = 2, kP2p = 4, kApp = 8 };

// One call after decoding, as a handler sees it.
struct CommandCall {
  std::string_view name;
  std::vector<Arg> args;  // in the row's parameter order
  SharedState& shared;
  // Renew for a person's call; Keep for background calls and the polling commands.
  Activity activity;
  PairingTables* pairing = nullptr;  // the dispatcher's pending pairings
  TaskPool* runtime = nullptr;       // where long tasks run (the P2P daemon, the approval follow-up sync)
  TaskPool* blocking = nullptr;      // where those tasks run their blocking steps
};

// Argument `i`, which the row declares as a text or a path.
inline const std::string& text_arg(const CommandCall& call, std::size_t i) { return std::get<std::string>(call.args[i]); }

using Handler = Reply (*)(CommandCall&);

struct CommandRow {
  std::string_view name;
  Mode mode;
  std::vector<Param> params;  // reading order
  std::uint8_t injected;
  std::string_view result;  // what a success answers, for readers of the table
  Handler handler;
  bool polls = false;  // never renews the session's idle clock
};

// The rows, in a fixed order; built once.
const std::vector<CommandRow>& command_table();
// The row of exactly this name (bytes, full length); null when there is none.
const CommandRow* find_command(std::string_view name);

}  // namespace vault_desktop::commands
