#include "core/tools/clipboard.hpp"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/codec/text.hpp"
#include "core/error.hpp"

extern char** environ;

namespace vault_core::clipboard {

namespace {

constexpr std::string_view kNoTool = "no clipboard tool found (install xclip, xsel, or wl-copy)";

struct Tool {
  const char* name;
  std::vector<const char*> args;
};

const std::vector<Tool>& tools() {
  static const std::vector<Tool> list = {
      {"xclip", {"-selection", "clipboard"}},
      {"xsel", {"--clipboard", "--input"}},
      {"wl-copy", {}},
  };
  return list;
}

// "Broken pipe (os error 32)", as the core renders OS errors elsewhere.
std::string os_text(int err) { return VaultError::io(err).text(); }

// Writes everything with SIGPIPE blocked on this thread, then takes back a SIGPIPE that the write
// raised, so a reader that went away is only EPIPE. 0 or the errno of the failed write.
int write_all(int fd, std::string_view text) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigset_t pending;
  sigpending(&pending);
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  int err = 0;
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (err == EPIPE && !already_pending) {
    const timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return err;
}

// Starts the tool with `read_end` as its standard input and nothing else of ours: -1 when it
// cannot be started.
pid_t spawn(const Tool& tool, int read_end) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(tool.name));
  for (const char* a : tool.args) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, read_end, STDIN_FILENO);
  // xclip stays behind to own the selection: it must not hold our output pipes open, or whoever
  // reads them waits for it.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling, whatever this thread blocks or ignores.
  sigset_t none, pipe_only;
  sigemptyset(&none);
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &pipe_only);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, tool.name, &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// True when the tool took the text; false to go on with the next one.
TextResult<bool> try_tool(const Tool& tool, std::string_view text) {
  int fds[2];
  // Close-on-exec: a copy running on another thread must not hand this pipe to its own program.
  if (::pipe2(fds, O_CLOEXEC) != 0) return TextError{std::string(tool.name) + " failed: " + os_text(errno)};
  const pid_t pid = spawn(tool, fds[0]);
  ::close(fds[0]);
  if (pid < 0) {
    ::close(fds[1]);
    return false;
  }
  const int write_error = write_all(fds[1], text);
  ::close(fds[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return TextError{std::string(tool.name) + " failed: " + os_text(errno)};
  }
  // A program that left without reading is treated as one that failed: try the next.
  if (write_error == EPIPE) return false;
  if (write_error != 0) return TextError{std::string(tool.name) + " write failed: " + os_text(write_error)};
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Clears not yet run. Never destroyed: detached clearing threads may outlive static destruction.
struct PendingClear {
  ClearOperation clear;
  bool taken = false;  // by its thread or by the exit handler
};

struct Pending {
  std::mutex mutex;
  std::condition_variable wake;
  bool exiting = false;
  std::list<std::shared_ptr<PendingClear>> clears;
};

Pending& pending() {
  static Pending* p = new Pending;
  return *p;
}

void run_pending_at_exit() {
  Pending& p = pending();
  std::vector<std::shared_ptr<PendingClear>> due;
  {
    std::lock_guard lock(p.mutex);
    p.exiting = true;
    for (auto& c : p.clears) {
      if (!c->taken) {
        c->taken = true;
        due.push_back(c);
      }
    }
    p.clears.clear();
  }
  p.wake.notify_all();
  for (auto& c : due) (void)c->clear();
}

void take_and_clear(const std::shared_ptr<PendingClear>& c) {
  Pending& p = pending();
  {
    std::lock_guard lock(p.mutex);
    if (c->taken) return;
    c->taken = true;
    p.clears.remove(c);
  }
  (void)c->clear();
}

}  // namespace

TextStatus copy_linux(std::string_view text) {
  for (const Tool& tool : tools()) {
    auto r = try_tool(tool, text);
    if (!r.ok()) return TextError{r.error()};
    if (*r) return {};
  }
  return TextError{std::string(kNoTool)};
}

TextStatus copy_to_clipboard(std::string_view text) { return copy_linux(text); }

TextStatus clear_clipboard() { return copy_to_clipboard(""); }

TextStatus copy_and_clear_with(std::string_view text, Delay delay, const CopyOperation& copy, ClearOperation clear) {
  TextStatus copied = copy(text);
  if (!copied.ok()) return copied;

  static std::once_flag at_exit;
  std::call_once(at_exit, [] { std::atexit(run_pending_at_exit); });
  auto entry = std::make_shared<PendingClear>();
  entry->clear = std::move(clear);
  const auto now = std::chrono::steady_clock::now();
  const auto room = std::chrono::steady_clock::time_point::max() - now;
  const auto due = delay < room ? now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay)
                                : std::chrono::steady_clock::time_point::max();
  {
    std::lock_guard lock(pending().mutex);
    pending().clears.push_back(entry);
  }
  try {
    std::thread([entry, due] {
      Pending& p = pending();
      {
        std::unique_lock lock(p.mutex);
        p.wake.wait_until(lock, due, [&] { return p.exiting || entry->taken; });
      }
      try {
        take_and_clear(entry);
      } catch (...) {
        // Nothing may leave a detached thread.
      }
    }).detach();
  } catch (const std::system_error& e) {
    // The text is already on the clipboard: do not leave it there for ever.
    take_and_clear(entry);
    return TextError{std::string("clipboard clear could not be scheduled: ") + e.what()};
  }
  return {};
}

TextStatus copy_and_clear(std::string_view text, Delay delay) {
  return copy_and_clear_with(text, delay, copy_to_clipboard, clear_clipboard);
}

TextStatus copy_secret_and_clear(const platform::SecureBytes& secret, Delay delay) {
  return copy_and_clear(codec::text_of(secret.bytes()), delay);
}

}  // namespace vault_core::clipboard
