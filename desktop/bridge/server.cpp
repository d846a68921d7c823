/*
 * Runs both ends of the browser bridge's Unix socket: the desktop app's server and the proxy that
 * relays browser frames to it. An accept thread enters admitted connections into a table under one
 * mutex and hands each to a detached thread, which checks the peer, reads one request, lets
 * handle_request answer it, writes the reply and leaves the table. The server's destructor wakes
 * the accept thread and waits for the table to empty, since connection threads use the server. The
 * proxy loops over frames from its input and opens a fresh socket connection for each.
 */
#include "desktop/bridge/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/codec/white_space.hpp"
#include "desktop/bridge/frame.hpp"
#include "desktop/bridge/native_host.hpp"

namespace vault_desktop::commands::native_messaging {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// A relative or empty XDG_RUNTIME_DIR counts as unset. start_ipc_server asks for a private
// directory exactly when this gives nothing, so it has to stay the same test that ipc_socket_path
// uses.
std::optional<fs::path> absolute_runtime_dir() {
  auto v = env("XDG_RUNTIME_DIR");
  if (!v || v->empty() || (*v)[0] != '/') return std::nullopt;
  return fs::path(*v);
}

std::string sys_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }
// Has the form sys_error gives for EAGAIN on Linux, for a deadline that passed without a failing
// system call.
std::string io_timeout_text() { return "Resource temporarily unavailable (os error 11)"; }

bool fill_addr(const fs::path& path, sockaddr_un& addr) {
  const std::string p = path.string();
  // The terminating NUL copied below needs room too: with the 108 bytes sun_path has on Linux, a
  // path of 107 bytes fits and one of 108 is refused.
  if (p.size() >= sizeof addr.sun_path) return false;
  addr = {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

// The kernel separates the arguments with NUL bytes, so the result has to be handled by its size
// and not as a C string.
std::optional<std::string> read_cmdline(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string whoami() {
  if (auto u = env("USER")) return *u;
  if (auto u = env("USERNAME")) return *u;
  return "unknown";
}

// Server and proxy both derive the path here, each from its own environment, so they meet only if
// XDG_RUNTIME_DIR, or else the user name, leads to the same path in both processes.
fs::path ipc_socket_path() {
  if (auto dir = absolute_runtime_dir()) return *dir / "quillborn.sock";
  return fs::path("/tmp/quillborn-" + whoami()) / "quillborn.sock";
}

// Unlike the socket path, this trims white space around XDG_RUNTIME_DIR, adds a subdirectory, and
// otherwise honours TMPDIR. Characters of the user name outside ASCII letters, digits, dot,
// underscore and hyphen are replaced, so the name cannot add a path separator: `a/b` gives
// `quillborn-a_b`.
fs::path ticket_directory() {
  if (auto v = env("XDG_RUNTIME_DIR")) {
    const std::string t(vault_core::codec::trim_white_space(*v));
    if (!t.empty() && t[0] == '/') return fs::path(t) / "quillborn";
  }
  std::string user = whoami();
  // USER may be set but empty, and whoami passes that on as it is.
  if (user.empty()) user = "unknown";
  std::string clean;
  for (std::size_t i = 0; i < user.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(user[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-') {
      clean.push_back(static_cast<char>(c));
    } else {
      clean.push_back('_');
      // One "_" per character: skip the continuation bytes of a UTF-8 sequence.
      while (i + 1 < user.size() && (static_cast<unsigned char>(user[i + 1]) & 0xC0) == 0x80) ++i;
    }
  }
  const auto tmp = env("TMPDIR");
  return fs::path(tmp && !tmp->empty() ? *tmp : "/tmp") / ("quillborn-" + clean);
}

fs::path ticket_path() { return ticket_directory() / "browser-fill-ticket.json"; }

// A path that cannot be resolved, for instance because it does not exist, is compared as given;
// the error is not reported.
bool same_canonical_path(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  fs::path ca = fs::canonical(a, ec);
  if (ec) ca = a;
  fs::path cb = fs::canonical(b, ec);
  if (ec) cb = b;
  return ca.lexically_normal() == cb.lexically_normal() ||
         std::vector<fs::path>(ca.begin(), ca.end()) == std::vector<fs::path>(cb.begin(), cb.end());
}

// Creates just the last component, so a missing parent is a failure. A directory that already
// exists is accepted if it passes the checks below; its owner and mode are not changed.
Outcome<bool> ensure_private_directory(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Failure{"cannot create " + dir.string() + ": " + sys_error(errno)};
  }
  struct stat st{};
  // lstat does not follow a symbolic link, so a link at this path is refused as not a directory
  // even when it leads to one.
  if (::lstat(dir.c_str(), &st) != 0) return Failure{"cannot inspect " + dir.string() + ": " + sys_error(errno)};
  if (!S_ISDIR(st.st_mode)) return Failure{dir.string() + " is not a directory"};
  if (st.st_uid != ::geteuid()) return Failure{dir.string() + " belongs to another user"};
  // One group or other bit is enough to refuse: 0755 & 077 leaves 055, while 0700 leaves 0.
  if ((st.st_mode & 077) != 0) return Failure{dir.string() + " is open to other users"};
  return true;
}

namespace {

using Steady = std::chrono::steady_clock;

// Reads one request frame. Nothing before `first_byte_by`, or not the whole frame before `done_by`,
// is a failure; a length over the frame limit fails before any body byte is read. `on_bytes`
// runs after each read that got something.
Outcome<std::string> read_request(int fd, Steady::time_point first_byte_by, Steady::time_point done_by,
                                  const std::function<void()>& on_bytes) {
  // Shared by all calls of fill: once a byte has arrived, the first-byte deadline no longer
  // applies to the rest of the frame.
  bool any = false;
  // Fills `out` with exactly `n` bytes.
  const auto fill = [&](char* out, std::size_t n) -> std::optional<std::string> {
    std::size_t got = 0;
    while (got < n) {
      const Steady::time_point limit = any ? done_by : std::min(first_byte_by, done_by);
      const auto now = Steady::now();
      if (now >= limit) return io_timeout_text();
      // Rounded up, so that less than a millisecond left does not become a zero timeout and a busy
      // loop. The cap in the poll call keeps the cast to int in range; a longer wait just takes
      // another round.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - now).count();
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
      if (ready < 0 && errno != EINTR) return sys_error(errno);
      // A timeout or a signal goes back to the deadline test, which alone decides when time is up.
      if (ready <= 0) continue;
      // MSG_DONTWAIT keeps the thread from blocking past its deadlines when poll reported data but
      // recv finds none.
      const ssize_t r = ::recv(fd, out + got, n - got, MSG_DONTWAIT);
      if (r == 0) return std::string("failed to fill whole buffer");
      if (r < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return sys_error(errno);
      }
      any = true;
      got += static_cast<std::size_t>(r);
      on_bytes();
    }
    return std::nullopt;
  };
  std::uint32_t len = 0;
  // The length prefix is taken in host byte order; both ends of a Unix socket are on the same
  // machine.
  if (auto e = fill(reinterpret_cast<char*>(&len), sizeof len)) return Failure{*e};
  if (len > kMaxIpcFrame) return Failure{"frame too large: " + std::to_string(len) + " bytes"};
  // The buffer grows with what arrives, not with what the length claims.
  constexpr std::size_t kChunk = 64 * 1024;
  std::string body;
  while (body.size() < len) {
    const std::size_t at = body.size();
    // A body of 100,000 bytes is grown to 65,536, filled, then grown by the remaining 34,464. A
    // length of zero skips the loop and gives an empty body.
    body.resize(at + std::min<std::size_t>(kChunk, len - at));
    if (auto e = fill(body.data() + at, body.size() - at)) return Failure{*e};
  }
  return body;
}

}  // namespace

// What the accept, connection and destroying threads share. A connection's entry exists from admit
// until its done step, and the descriptor stays open just as long, so code that holds the mutex
// may use the fd it finds in the table.
struct IpcServer::Threads {
  struct Connection {
    int fd = -1;
    Steady::time_point last_active;
    bool busy = false;     // its request is read and being handled
    bool closing = false;  // closed to admit another; its thread is ending
  };
  std::thread accept;
  mutable std::mutex mutex;
  std::condition_variable idle;
  std::map<std::uint64_t, Connection> open;  // under mutex
  std::uint64_t next_id = 0;
};

IpcServer::IpcServer(SessionSlot& slot, ServerOptions options) : slot_(slot), options_(std::move(options)) {}

// The order matters: the old path is unlinked first because bind fails on an existing name, and
// the accept thread starts last because it uses the descriptors and the table at once. After the
// server object exists, its destructor closes the descriptors on a failed return.
Outcome<std::unique_ptr<IpcServer>> IpcServer::start(SessionSlot& slot, ServerOptions options) {
  const fs::path path = options.socket_path;
  const fs::path dir = path.parent_path();
  if (options.require_private_dir && !dir.empty()) {
    auto ok = ensure_private_directory(dir);
    if (!ok.ok()) return Failure{ok.error()};
  } else if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
  }
  ::unlink(path.c_str());
  sockaddr_un addr{};
  if (!fill_addr(path, addr)) return Failure{"path too long"};
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failure{sys_error(errno)};
  // bind creates the socket file with a mode cut by the umask, so group and other bits are off
  // even before the chmod below. The umask belongs to the whole process and is therefore put back
  // right away.
  const mode_t old = ::umask(077);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int bind_err = errno;
  ::umask(old);
  if (bound != 0 || ::listen(fd, 128) != 0) {
    // The cause is saved first because close may overwrite errno.
    const int err = bound != 0 ? bind_err : errno;
    ::close(fd);
    return Failure{sys_error(err)};
  }
  ::chmod(path.c_str(), 0600);
  std::unique_ptr<IpcServer> server(new IpcServer(slot, std::move(options)));
  server->listen_fd_ = fd;
  // Records the identity of the socket file, so that remove_socket_if_ours can leave alone a
  // different file found later at the same path.
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    server->dev_ = st.st_dev;
    server->ino_ = st.st_ino;
  }
  if (::pipe2(server->wake_, O_CLOEXEC) != 0) return Failure{sys_error(errno)};
  server->threads_ = std::make_unique<Threads>();
  IpcServer* self = server.get();
  server->threads_->accept = std::thread([self] { self->accept_loop(); });
  return server;
}

// Lets running connection threads finish instead of cutting them off. It must not run on one of
// those threads, which would then wait for itself.
IpcServer::~IpcServer() {
  // Still null when start failed at the pipe; then no thread exists and just the file and
  // descriptors are left to clean up.
  if (threads_) {
    const char b = 1;
    [[maybe_unused]] auto w = ::write(wake_[1], &b, 1);
    threads_->accept.join();
    std::unique_lock<std::mutex> lk(threads_->mutex);
    threads_->idle.wait(lk, [this] { return threads_->open.empty(); });
  }
  remove_socket_if_ours();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

void IpcServer::remove_socket_if_ours() {
  struct stat st{};
  if (ino_ != 0 && ::lstat(options_.socket_path.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
    ::unlink(options_.socket_path.c_str());
  }
}

void IpcServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "IPC accept error: %s\n", sys_error(errno).c_str());
      continue;
    }
    // Tested before accept, so a shutdown wins over connections that are still waiting.
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EINTR && errno != EAGAIN) std::fprintf(stderr, "IPC accept error: %s\n", sys_error(errno).c_str());
      continue;
    }
    // The table entry has to exist before the thread starts, because serve looks itself up by id.
    const auto id = admit(fd);
    if (!id) {
      ::close(fd);
      continue;
    }
    set_write_timeout(fd, static_cast<int>(options_.write_timeout.count()));
    // Ends an admitted connection, on its own thread or here when that thread could not be
    // started. Notifying under the mutex keeps the destructor from destroying the condition
    // variable while the call is still running.
    const auto done = [this, fd, id = *id] {
      std::lock_guard<std::mutex> g(threads_->mutex);
      threads_->open.erase(id);
      ::close(fd);  // after leaving the table, so no shutdown can reach a reused descriptor
      threads_->idle.notify_all();
    };
    try {
      std::thread([this, fd, id = *id, done] {
        try {
          serve(fd, id);
        } catch (...) {
          // serve answers what it can; nothing may leave the thread.
        }
        done();
      }).detach();
    } catch (const std::system_error&) {
      done();
    }
  }
}

// Gives the table id of the new connection, or nothing when the caller should close it. At the
// limit the connection idle for longest makes way, and if all are busy the newcomer is refused.
// With a limit of 2 and two idle connections last active at 10 and 20, the one at 10 is shut down.
std::optional<std::uint64_t> IpcServer::admit(int fd) {
  std::lock_guard<std::mutex> g(threads_->mutex);
  auto& open = threads_->open;
  // Connections closed to make room end at once; this bounds them too.
  if (open.size() >= 2 * options_.max_connections) return std::nullopt;
  std::size_t serving = 0;
  Threads::Connection* idlest = nullptr;
  for (auto& [_, c] : open) {
    if (c.closing) continue;
    ++serving;
    if (!c.busy && (idlest == nullptr || c.last_active < idlest->last_active)) idlest = &c;
  }
  if (serving >= options_.max_connections) {
    if (idlest == nullptr) return std::nullopt;
    ::shutdown(idlest->fd, SHUT_RDWR);  // its thread sees the end of the stream and goes
    // The entry stays until its thread ends, but no longer counts as serving, and serve drops a
    // request it may already have read.
    idlest->closing = true;
  }
  const std::uint64_t id = threads_->next_id++;
  open.emplace(id, Threads::Connection{fd, Steady::now()});
  return id;
}

std::size_t IpcServer::open_connections() const {
  std::lock_guard<std::mutex> g(threads_->mutex);
  return threads_->open.size();
}

// Handles one request; the accept loop's done step closes the descriptor. Refusals carry id 0
// because no request has been read yet, while a failed read ends without a reply.
void IpcServer::serve(int fd, std::uint64_t id) {
  const auto refuse = [fd](std::string_view message) { (void)write_frame(fd, make_error_bytes(0, message)); };
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return refuse("failed to inspect IPC peer credentials");
  if (cred.uid != ::geteuid()) return refuse("IPC peer UID mismatch");
  bool accepted = false;
  if (cred.pid > 0) {
    if (auto cmdline = read_cmdline(cred.pid)) {
      std::size_t start = 0;
      // Compares whole NUL-separated arguments. A six-byte `a`, NUL, `--x`, NUL gives `a`, `--x`
      // and an empty tail; start then becomes 7, past the size, which ends the loop.
      while (start <= cmdline->size() && !accepted) {
        std::size_t end = cmdline->find('\0', start);
        if (end == std::string::npos) end = cmdline->size();
        accepted = std::string_view(*cmdline).substr(start, end - start) == "--native-messaging";
        start = end + 1;
      }
    }
    if (!accepted) {
      std::error_code ec;
      const fs::path exe = fs::read_symlink("/proc/" + std::to_string(cred.pid) + "/exe", ec);
      if (!ec) {
        for (const fs::path& c : options_.helper_candidates) {
          if (same_canonical_path(exe, c)) accepted = true;
        }
      }
    }
  }
  if (!accepted) return refuse("IPC peer is not native messaging proxy");
  // Both deadlines count from this moment, so a peer that sends slowly but steadily still has to
  // finish within read_timeout.
  const auto accepted_at = Steady::now();
  const auto touch = [this, id] {
    std::lock_guard<std::mutex> g(threads_->mutex);
    // The lookup finds its entry, since done removes it only after serve has returned.
    threads_->open.at(id).last_active = Steady::now();
  };
  auto body = read_request(fd, accepted_at + options_.first_byte_timeout, accepted_at + options_.read_timeout, touch);
  if (!body.ok()) return;
  {
    // closing and busy are settled under one lock, as admit passes over busy connections: either
    // admit closed this one first and its request is dropped, or the request runs to its end.
    std::lock_guard<std::mutex> g(threads_->mutex);
    Threads::Connection& c = threads_->open.at(id);
    if (c.closing) return;
    c.busy = true;
  }
  std::string reply;
  try {
    if (options_.fault_hook) options_.fault_hook(body.value());
    BridgeContext ctx{slot_, *options_.limiter, *options_.clock, options_.ticket_path};
    reply = handle_request(body.value(), ctx).to_bytes();
  } catch (const std::exception& e) {
    // Uses id 0 because the request's id is not known at this level; exceptions thrown by a method
    // were already answered with their id in handle_request.
    reply = make_error_bytes(0, std::string("internal error: ") + e.what());
  } catch (...) {
    reply = make_error_bytes(0, "internal error: unknown exception");
  }
  (void)write_frame(fd, reply);
}

namespace {
std::mutex g_server_mutex;
std::unique_ptr<IpcServer>* g_server = nullptr;  // lives until the process ends
}  // namespace

void start_ipc_server(SessionSlot& slot) {
  ServerOptions o;
  o.socket_path = ipc_socket_path();
  // The fallback lies under /tmp, which all users share, so its directory has to pass the owner
  // and mode checks; a runtime directory is used as found.
  o.require_private_dir = !absolute_runtime_dir().has_value();
  if (auto helper = native_host_install::native_host_helper_path(); helper.ok()) {
    o.helper_candidates.push_back(helper.value());
  }
  o.helper_candidates.emplace_back("/usr/bin/quillborn-native-host");
  auto server = IpcServer::start(slot, std::move(o));
  // The app goes on without the bridge; the failure is just printed.
  if (!server.ok()) {
    std::fprintf(stderr, "Failed to bind IPC socket at %s: %s\n", ipc_socket_path().c_str(), server.error().c_str());
    return;
  }
  std::lock_guard<std::mutex> g(g_server_mutex);
  // The holder is on the heap and not deleted, so no destructor waits for connections at process
  // exit. The socket file is removed by remove_ipc_socket instead.
  g_server = new std::unique_ptr<IpcServer>(std::move(server).value());
}

// Does nothing when no server was started. The threads keep running; with the name gone, new
// proxies can no longer connect.
void remove_ipc_socket() {
  std::lock_guard<std::mutex> g(g_server_mutex);
  if (g_server != nullptr && *g_server) (*g_server)->remove_socket_if_ours();
}

// ---- proxy ----

namespace {

// Lets the proxy's own error replies carry the caller's id. A body without a readable unsigned id
// gives 0 and is still forwarded, leaving the verdict to the server.
std::uint64_t message_id(std::string_view body) {
  auto parsed = vault_core::codec::parse_json(body, {kMaxBrowserFrame, 128});
  if (!parsed.ok()) return 0;
  const auto* id = parsed.value().find("id");
  if (id == nullptr || id->kind() != vault_core::codec::JsonValue::Kind::Unsigned) return 0;
  return *id->get_u64();
}

// Connects only to a listener that runs as this user.
int connect_own_server(const fs::path& path) {
  sockaddr_un addr{};
  if (!fill_addr(path, addr)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // On the connecting side these credentials describe the process that listens.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Relays one frame at a time, so replies leave in the order of the requests. A failure on the
// socket becomes an error reply and the loop goes on; a failed read or write on the browser's side
// ends it.
void run_native_messaging_proxy(int in_fd, int out_fd, const ProxyOptions& options) {
  for (;;) {
    FrameRead in = read_frame(in_fd, kMaxBrowserFrame, true);
    if (in.end == ReadEnd::CleanEof) return;
    if (in.end == ReadEnd::Failed) {
      if (in.error.starts_with("frame too large")) {
        std::fputs("stdin read error: message too large\n", stderr);
      } else {
        std::fprintf(stderr, "stdin read error: %s\n", in.error.c_str());
      }
      return;
    }
    const std::uint64_t id = message_id(in.body);
    std::string reply;
    // The server closes after one reply, so each message needs a new connection. This also finds
    // an app that was started or restarted between two messages.
    const int fd = connect_own_server(options.socket_path);
    if (fd < 0) {
      reply = make_error_bytes(id, "Quillborn desktop app is not running. Please start it first.");
    } else {
      // Bounds the wait for the reply; without it a server that does not answer would hold up the
      // messages behind this one.
      set_read_timeout(fd, static_cast<int>(options.read_timeout.count()));
      auto sent = write_frame(fd, in.body);
      if (!sent.ok()) {
        reply = make_error_bytes(id, "IPC send failed: " + sent.error());
      } else {
        auto got = recv_ipc(fd);
        if (!got.ok()) {
          reply = make_error_bytes(id, "IPC recv failed: " + got.error());
        } else if (got.value().size() > kMaxBrowserFrame) {
          // Browsers drop host messages over 1 MiB, and the extension would wait forever.
          reply = make_error_bytes(id, "reply too large (" + std::to_string(got.value().size()) + " bytes)");
        } else {
          reply = std::move(got).value();
        }
      }
      ::close(fd);
    }
    auto out = write_frame(out_fd, reply);
    if (!out.ok()) {
      std::fprintf(stderr, "stdout write error: %s\n", out.error().c_str());
      return;
    }
  }
}

// Standard output carries frames, which is why the loop prints its diagnostics to stderr.
void run_native_messaging_proxy() {
  ProxyOptions o;
  o.socket_path = ipc_socket_path();
  run_native_messaging_proxy(STDIN_FILENO, STDOUT_FILENO, o);
}

}  // namespace vault_desktop::commands::native_messaging
