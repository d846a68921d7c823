#pragma once
// The bridge's local socket server and the native-messaging proxy (namespace
// vault_desktop::commands::native_messaging). One JSON-RPC request per connection; the peer must
// run as this user and be the proxy (its command line holds "--native-messaging", or its
// executable is the installed helper).
//
// Texts: "failed to inspect IPC peer credentials", "IPC peer UID mismatch",
// "IPC peer is not native messaging proxy"; the proxy's "Quillborn desktop app is not running.
// Please start it first.", "IPC send failed: {}", "IPC recv failed: {}", "reply too large ({} bytes)".
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/bridge/rpc.hpp"
#include "desktop/outcome.hpp"

namespace vault_desktop::commands::native_messaging {

// USER, else USERNAME (an empty value counts), else "unknown".
std::string whoami();
// $XDG_RUNTIME_DIR/quillborn.sock when that variable is absolute, else /tmp/quillborn-{user}/quillborn.sock.
std::filesystem::path ipc_socket_path();
// $XDG_RUNTIME_DIR/quillborn when absolute, else $TMPDIR (or /tmp)/quillborn-{sanitized user}.
std::filesystem::path ticket_directory();
std::filesystem::path ticket_path();
// Whether two paths name one file after resolving links; an unresolvable path is used as given.
bool same_canonical_path(const std::filesystem::path& a, const std::filesystem::path& b);
// The directory that will hold the socket or a ticket: created 0700 when missing; an existing one
// must be a real directory of this user without group or other bits. The text says why not.
Outcome<bool> ensure_private_directory(const std::filesystem::path& dir);

// Connections served at once. When all are taken, the one idle longest (still waiting for its
// request) is closed to admit a new one; with every one of them handling a request, the new one
// is closed.
inline constexpr std::size_t kMaxBridgeConnections = 32;
// The proxy writes its request as soon as it connects: a connection that has sent nothing by then
// is closed without an answer.
inline constexpr std::chrono::milliseconds kFirstByteTimeout{3'000};
// The whole request frame must have arrived by then.
inline constexpr std::chrono::milliseconds kRequestTimeout{30'000};

struct ServerOptions {
  std::filesystem::path socket_path;
  const vault_core::Clock* clock = &vault_core::system_clock();
  RateLimiter* limiter = &rate_limiter();
  // Executables accepted without the flag; compared through same_canonical_path.
  std::vector<std::filesystem::path> helper_candidates;
  // The fallback directory must be private; XDG_RUNTIME_DIR is the session's own.
  bool require_private_dir = true;
  std::chrono::milliseconds read_timeout = kRequestTimeout;
  std::chrono::milliseconds first_byte_timeout = kFirstByteTimeout;
  std::chrono::milliseconds write_timeout{10'000};
  std::size_t max_connections = kMaxBridgeConnections;
  std::function<std::filesystem::path()> ticket_path = [] { return native_messaging::ticket_path(); };
  // Tests only: runs on each request body once it is read, before it is handled; what it throws
  // fails that request as a throwing handler would.
  std::function<void(std::string_view body)> fault_hook;
};

class IpcServer {
 public:
  // Binds (under umask 077, mode 0600) and starts the accept thread. The text says why not.
  static Outcome<std::unique_ptr<IpcServer>> start(SessionSlot& slot, ServerOptions options);
  IpcServer(const IpcServer&) = delete;
  IpcServer& operator=(const IpcServer&) = delete;
  // Stops accepting, waits for open connections, removes the socket if it is still ours.
  ~IpcServer();
  const std::filesystem::path& path() const { return options_.socket_path; }
  // Deletes the socket file only while it is still the one this server bound.
  void remove_socket_if_ours();
  // Connections whose threads still run, for tests.
  std::size_t open_connections() const;

 private:
  IpcServer(SessionSlot& slot, ServerOptions options);
  void accept_loop();
  // Registers an accepted connection, closing the longest idle one when all are taken; its id, or
  // nothing when it cannot be admitted.
  std::optional<std::uint64_t> admit(int fd);
  void serve(int fd, std::uint64_t id);

  SessionSlot& slot_;
  ServerOptions options_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  struct Threads;
  std::unique_ptr<Threads> threads_;
};

// The program's server: the default path, the installed helper as candidate. Prints one line on
// standard error and starts nothing on failure. Kept until the process ends.
void start_ipc_server(SessionSlot& slot);
// The exit handler's step: the program server's socket, if it is still ours.
void remove_ipc_socket();

struct ProxyOptions {
  std::filesystem::path socket_path;
  std::chrono::milliseconds read_timeout{10'000};
};
// Relays browser frames from in_fd to the socket and replies to out_fd until input ends.
void run_native_messaging_proxy(int in_fd, int out_fd, const ProxyOptions& options);
void run_native_messaging_proxy();

}  // namespace vault_desktop::commands::native_messaging
