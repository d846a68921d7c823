#pragma once
// The one handler of the program's own IPC commands (namespace vault_desktop::commands).
//
// For a name in the table it reads the arguments in the row's order (the first unreadable one
// rejects the call and nothing runs), injects the shared objects and runs the command: a
// synchronous row to its end on the calling thread, an asynchronous row as a task on the pool
// (the whole call moves there before any argument is read). Every handled call is answered
// exactly once through its responder; asynchronous answers come from a pool thread, so a
// caller on a GUI loop posts them back itself. Names are matched byte for byte in full. A row
// that throws is answered with an error ("command failed: {}", or "task join error: {}" for an
// asynchronous row), and the dispatcher goes on serving.
#include <functional>
#include <memory>
#include <string_view>

#include "desktop/commands/reply.hpp"
#include "desktop/runtime.hpp"
#include "desktop/shared_state.hpp"

namespace vault_desktop::commands {

class PairingTables;

using Responder = std::function<void(Reply)>;

struct Call {
  std::string_view name;
  std::string_view args_json;  // one JSON object of camelCase keys
  bool background = false;     // not a person's action: the idle clock is not renewed
};

class Dispatcher {
 public:
  // Both must outlive the dispatcher.
  Dispatcher(SharedState& shared, TaskPool& pool);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // False, without answering, for a name not in the table; true otherwise.
  bool dispatch_command(const Call& call, Responder respond);
  // The pending pairings its commands keep; tests adjust its pause and relay options.
  PairingTables& pairing();
  // Tests only: runs just before each handler, with the command's name; what it throws fails that
  // call as a throwing handler would. Set it while no call is running.
  void set_fault_hook(std::function<void(std::string_view name)> hook);

 private:
  SharedState& shared_;
  TaskPool& pool_;
  std::unique_ptr<PairingTables> pairing_;  // this process's pending pairings and joins
  TaskPool blocking_{2};                     // the blocking steps of long tasks
  std::function<void(std::string_view)> fault_hook_;
};

}  // namespace vault_desktop::commands
