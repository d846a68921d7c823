// The browser bridge's round trip for "ping" and "get_entries_for_url" at 1k and 10k entries of a
// real vault: p50/p99 through the native-messaging helper (quillborn --native-messaging) started
// once and fed message after message (`proxy_*`), and started anew for each message as the browser
// does (`start_*`); straight to the socket server (`socket_*`); beside a bare Unix-socket echo of
// the same request frame on a fresh connection, measured in the same run (`echo_*`).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/bridge/frame.hpp"
#include "desktop/bridge/server.hpp"
#include "bench/desktop/command_bench.hpp"

// POSIX leaves it to the program to declare this variable. `Helper` copies the environment from
// it.
extern char** environ;

namespace {

using namespace vault_desktop;
using namespace vault_desktop::commands::native_messaging;
using namespace vault_desktop::bench;
namespace fs = std::filesystem;

constexpr int kSamples = 200;
// With 40 samples a single slow start is 2.5 % of them, so `start_p99_us` rests on the slowest one
// or two.
constexpr int kStartSamples = 40;

// Returns a connected descriptor that the caller must close, and throws if the connection cannot
// be made.
int connect_unix(const fs::path& p) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The address was zeroed and the copy stops one byte short of the field, so the path always ends
  // in a zero byte.
  std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  return fd;
}

std::string must(Outcome<std::string> r) {
  if (!r.ok()) throw std::runtime_error(r.error());
  return std::move(r).value();
}

// One frame out, one frame back, on a connection of its own.
std::string socket_round_trip(const fs::path& p, const std::string& body) {
  // Connecting and closing belong to each sample, for the echo server and the bridge server alike,
  // so both pay the same connection cost.
  const int fd = connect_unix(p);
  if (!write_frame(fd, body).ok()) throw std::runtime_error("send");
  std::string reply = must(recv_ipc(fd));
  ::close(fd);
  return reply;
}

// The bare baseline: an accept loop that answers each connection's one frame with itself.
class EchoServer {
 public:
  // Binding and listening are finished before the thread starts, so a client can connect as soon
  // as the constructor returns. Connections are answered one after another, which suits a
  // benchmark with one request in flight.
  explicit EchoServer(fs::path p) : path_(std::move(p)) {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    if (::bind(listen_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 64) != 0)
      throw std::runtime_error("echo bind");
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        // The connection that arrives once `stop_` is set comes from the destructor and only
        // serves to wake this call, so it is closed without an answer.
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        auto body = recv_ipc(c);
        if (body.ok()) (void)write_frame(c, body.value());
        ::close(c);
      }
    });
  }
  ~EchoServer() {
    // The order matters: the flag is set first, then a connection to the server's own socket wakes
    // the blocked accept, and the listening socket is closed only after the thread has ended.
    stop_ = true;
    ::close(connect_unix(path_));
    thread_.join();
    ::close(listen_);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The helper as the browser runs it: pipes on its standard input and output.
class Helper {
 public:
  // Starts the program with two pipes as its standard input and output, and with `runtime_dir` as
  // its XDG_RUNTIME_DIR, so that it finds the fixture's socket and not that of a running desktop
  // session.
  Helper(const fs::path& runtime_dir) {
    int in[2], out[2];
    // All four ends close on exec, and only the duplicates on 0 and 1 survive in the child. If it
    // inherited the write end of its own input, it would never see that input end, and the
    // destructor would wait forever.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const std::string rt = "XDG_RUNTIME_DIR=" + runtime_dir.string();
    // An inherited XDG_RUNTIME_DIR is left out, so the child sees a single definition. The 16
    // characters compared include the equals sign, so longer names with the same beginning are
    // kept. The pointers refer to `environ` and `rt`, which must stay valid until the spawn.
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0) env.push_back(*e);
    env.push_back(const_cast<char*>(rt.c_str()));
    env.push_back(nullptr);
    char* argv[] = {const_cast<char*>(QB_QUILLBORN), const_cast<char*>("--native-messaging"), nullptr};
    // posix_spawn returns its error number directly. The result is checked only after the child's
    // pipe ends are closed here.
    const int rc = ::posix_spawn(&pid_, QB_QUILLBORN, &fa, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (rc != 0) throw std::runtime_error("cannot start the helper");
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  ~Helper() {
    ::close(to_);  // the end of its input ends it
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(from_);
  }
  // Sends one frame and blocks for its answer, so there is never more than one request under way.
  // Anything but a complete body, such as the helper exiting early, throws.
  std::string ask(const std::string& body) {
    if (!write_frame(to_, body).ok()) throw std::runtime_error("helper input");
    FrameRead r = read_frame(from_, kMaxIpcFrame);
    if (r.end != ReadEnd::Body) throw std::runtime_error("helper output: " + r.error);
    return std::move(r.body);
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

// A real vault with `n` entries, created through the application's commands, and a bridge server
// on a socket in its private runtime directory.
struct Fixture : CommandBench {
  explicit Fixture(int n) : CommandBench("qb-bridge-bench") {
    create_vault();
    for (int i = 0; i < n; ++i) {
      nlohmann::json entry = {{"title", "site" + std::to_string(i) + " account"},
                              {"username", "user" + std::to_string(i) + "@example.org"},
                              {"password", "pw-" + std::to_string(i)},
                              {"url", "https://site" + std::to_string(i) + ".example.org/login"}};
      run("create_entry", nlohmann::json{{"entry", entry}});
    }
    fs::create_directories(runtime_dir());
    // Replaces the directory's permissions with full access for the owner and none for others, as
    // an XDG runtime directory requires.
    fs::permissions(runtime_dir(), fs::perms::owner_all);
    ServerOptions o;
    o.socket_path = runtime_dir() / "quillborn.sock";
    o.clock = &clock;
    o.limiter = &limiter;
    // This process talks to the server directly too, as if it were the helper.
    o.helper_candidates.push_back("/proc/self/exe");
    auto s = IpcServer::start(slot, o);
    if (!s.ok()) throw std::runtime_error(s.error());
    server = std::move(s).value();
  }
  fs::path runtime_dir() const { return tmp.path() / "run"; }

  // Declared before `server` and so destroyed after it, because the server was given a pointer to
  // it.
  RateLimiter limiter;
  std::unique_ptr<IpcServer> server;
};

std::string request(int method) {
  nlohmann::ordered_json r{{"jsonrpc", "2.0"}, {"id", 7}};
  if (method == 0) {
    r["method"] = "ping";
  } else {
    r["method"] = "get_entries_for_url";
    // The host is a subdomain of the one stored for entry 42 and the path differs too, so the
    // bridge has to match by site. The fixture needs more than 42 entries for this to find
    // anything.
    r["params"] = {{"url", "https://login.site42.example.org/account"}};
  }
  return r.dump();
}

// Checks one answer from the bridge, then samples the four routes with the same request body and
// reports the median and 99th percentile of each.
void BM_BridgeRoundTrip(benchmark::State& state) {
  const int method = static_cast<int>(state.range(0));
  Fixture f(static_cast<int>(state.range(1)));
  EchoServer echo(f.tmp.path() / "echo.sock");
  const std::string body = request(method);
  // A wrong answer would make the figures meaningless.
  const auto reply = nlohmann::json::parse(socket_round_trip(f.server->path(), body));
  if (!reply.contains("result")) throw std::runtime_error("bridge answered " + reply.dump());
  if (method == 1 && reply["result"].size() != 1) throw std::runtime_error("expected one match: " + reply.dump());
  std::vector<double> echo_us, socket_us, proxy_us, start_us;
  std::size_t reply_bytes = 0;
  for (auto _ : state) {
    // Spawning is not timed here, but it returns without waiting for the helper to be ready, so
    // the first message can include its startup. That is 1 sample in 200, which hardly moves the
    // median.
    Helper helper(f.runtime_dir());
    for (int i = 0; i < kSamples; ++i) {
      // The three routes take turns within one loop, so a change in the machine's load affects
      // them all alike.
      echo_us.push_back(micros([&] { benchmark::DoNotOptimize(socket_round_trip(echo.path(), body)); }));
      socket_us.push_back(micros([&] { reply_bytes = socket_round_trip(f.server->path(), body).size(); }));
      proxy_us.push_back(micros([&] { benchmark::DoNotOptimize(helper.ask(body)); }));
    }
    for (int i = 0; i < kStartSamples; ++i) {
      start_us.push_back(micros([&] {
        // `once` is destroyed inside the timed lambda, so a sample covers starting the process,
        // one exchange and waiting for its exit.
        Helper once(f.runtime_dir());
        benchmark::DoNotOptimize(once.ask(body));
      }));
    }
    // Reports the median of the long-running helper as the iteration's time, converted from
    // microseconds to seconds, and not the loop's total duration.
    state.SetIterationTime(percentile(proxy_us, 0.5) / 1e6);
  }
  for (auto [name, v] : {std::pair{"echo", &echo_us}, std::pair{"socket", &socket_us}, std::pair{"proxy", &proxy_us},
                         std::pair{"start", &start_us}}) {
    state.counters[std::string(name) + "_p50_us"] = percentile(*v, 0.5);
    state.counters[std::string(name) + "_p99_us"] = percentile(*v, 0.99);
  }
  state.counters["proxy_ratio_to_echo"] = percentile(proxy_us, 0.5) / percentile(echo_us, 0.5);
  state.counters["reply_bytes"] = static_cast<double>(reply_bytes);
}
BENCHMARK(BM_BridgeRoundTrip)
    ->ArgNames({"method", "entries"})  // method 0 is ping, 1 get_entries_for_url
    ->Args({0, 1000})
    ->Args({1, 1000})
    ->Args({0, 10000})
    ->Args({1, 10000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

// SIGPIPE is ignored so that writing to a closed socket or pipe returns an error, which the
// callers turn into an exception, instead of ending the process. Started helpers inherit this
// setting.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
