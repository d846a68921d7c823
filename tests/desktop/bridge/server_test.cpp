// The socket server and the proxy over real Unix sockets on this machine.
#include "desktop/bridge/server.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/bridge/frame.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace vault_desktop::commands::native_messaging {
namespace {

using nlohmann::json;

class IpcServerTest : public ::testing::Test {
 protected:
  std::unique_ptr<IpcServer> start(bool this_process_is_helper = true, int read_timeout_ms = 5000,
                                   const std::function<void(ServerOptions&)>& adjust = {}) {
    ServerOptions o;
    o.socket_path = dir_.path() / "run" / "quillborn.sock";
    o.clock = &clock_;
    o.limiter = &limiter_;
    o.read_timeout = std::chrono::milliseconds(read_timeout_ms);
    if (this_process_is_helper) o.helper_candidates.push_back("/proc/self/exe");
    if (adjust) adjust(o);
    auto s = IpcServer::start(slot_, o);
    EXPECT_TRUE(s.ok()) << s.error();
    return std::move(s).value();
  }
  int connect_to(const std::filesystem::path& p) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, p.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }
  // One raw frame out; the reply body, or the read failure text.
  std::string exchange(const std::filesystem::path& p, std::string_view body) {
    const int fd = connect_to(p);
    (void)write_frame(fd, body);
    auto r = recv_ipc(fd);
    ::close(fd);
    return r.ok() ? r.value() : "closed: " + r.error();
  }
  // Client ends, closed before the server goes (declared after it).
  struct Clients {
    std::vector<int> fds;
    ~Clients() {
      for (int fd : fds) ::close(fd);
    }
  };
  // Opens `n` connections that send nothing.
  std::vector<int> open_idle(const std::filesystem::path& p, int n) {
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) fds.push_back(connect_to(p));
    return fds;
  }
  // Waits, with a generous bound, until the server holds exactly `n` connections.
  static bool wait_for_open(const IpcServer& server, std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server.open_connections() != n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // Whether the server has closed this client's connection: a read sees the end of the stream
  // (bounded by a client-side timeout far beyond what the server should take).
  static bool closed_by_server(int fd) {
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b;
    return ::read(fd, &b, 1) == 0;
  }
  static bool still_open(int fd) {
    char b;
    return ::recv(fd, &b, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
  }
  static constexpr std::string_view kLock = R"({"jsonrpc":"2.0","id":4,"method":"lock"})";

  vault_core::testing::TempDir dir_{"qb-ipc"};
  vault_core::ManualClock clock_;
  SessionSlot slot_{clock_};
  RateLimiter limiter_;
};

TEST_F(IpcServerTest, FramesUpToFourMebibytes) {
  auto server = start();
  EXPECT_EQ(json::parse(exchange(server->path(), R"({"jsonrpc":"2.0","id":4,"method":"lock"})"))["result"], true);
  EXPECT_EQ(json::parse(exchange(server->path(), ""))["error"]["code"], -32700);
  // 4,194,304 bytes are read (and answered: the padding is white space around a valid request).
  std::string body = R"({"jsonrpc":"2.0","id":4,"method":"lock"})";
  body.resize(kMaxIpcFrame, ' ');
  EXPECT_EQ(json::parse(exchange(server->path(), body))["result"], true);
  body.push_back(' ');
  EXPECT_TRUE(exchange(server->path(), body).starts_with("closed: "));
  struct stat st{};
  ASSERT_EQ(::stat(server->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(IpcServerTest, RefusesAPeerThatIsNotTheProxy) {
  auto server = start(false);
  EXPECT_EQ(exchange(server->path(), R"({"jsonrpc":"2.0","id":4,"method":"ping"})"), R"({"jsonrpc":"2.0","id":0,"error":{"code":-32000,"message":"IPC peer is not native messaging proxy"}})");
}

// Connections that send nothing never keep a request out: the one idle longest makes room. Their
// own limits are set far beyond the test, so only that makes room.
TEST_F(IpcServerTest, IdleConnectionsDoNotLockOutARequest) {
  auto server = start(true, 600'000, [](ServerOptions& o) { o.first_byte_timeout = std::chrono::minutes(10); });
  const auto path = server->path();
  Clients idle{open_idle(path, static_cast<int>(kMaxBridgeConnections))};
  ASSERT_TRUE(wait_for_open(*server, kMaxBridgeConnections));
  EXPECT_EQ(json::parse(exchange(path, kLock))["result"], true);
  EXPECT_TRUE(closed_by_server(idle.fds[0]));  // the oldest went to make room
  ASSERT_TRUE(wait_for_open(*server, kMaxBridgeConnections - 1));
  // More idle ones than the bound: each past it closes the oldest.
  for (int fd : open_idle(path, 40)) idle.fds.push_back(fd);
  // All of them are taken in before the requests: the count sits at the bound meanwhile, but each
  // newcomer past it has pushed one out. Which one depends on when each connection's thread last
  // ran, so only how many is fixed.
  const auto closed_count = [&] {
    std::size_t n = 0;
    for (int fd : idle.fds) {
      char b;
      if (::recv(fd, &b, 1, MSG_DONTWAIT) == 0) ++n;
    }
    return n;
  };
  const auto all_in = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (closed_count() < idle.fds.size() - kMaxBridgeConnections && std::chrono::steady_clock::now() < all_in)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(closed_count(), idle.fds.size() - kMaxBridgeConnections);
  ASSERT_TRUE(wait_for_open(*server, kMaxBridgeConnections));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(json::parse(exchange(path, kLock))["result"], true);
    ASSERT_TRUE(wait_for_open(*server, kMaxBridgeConnections - 1));
  }
  // The first request pushed one more out; the others found room.
  const std::size_t kept = kMaxBridgeConnections - 1;
  EXPECT_EQ(closed_count(), idle.fds.size() - kept);
  std::size_t open_now = 0;
  for (int fd : idle.fds) open_now += still_open(fd) ? 1 : 0;
  EXPECT_EQ(open_now, kept);
}

// A connection busy with its request is never closed to make room: with all of them busy, a new
// one is closed unanswered, and each busy one still gets its answer.
TEST_F(IpcServerTest, BusyConnectionsKeepTheirPlace) {
  std::mutex m;
  std::condition_variable cv;
  std::size_t inside = 0;
  bool release = false;
  auto server = start(true, 60'000, [&](ServerOptions& o) {
    o.fault_hook = [&](std::string_view) {
      std::unique_lock<std::mutex> lk(m);
      ++inside;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
    };
  });
  const auto path = server->path();
  std::vector<std::thread> busy;
  std::atomic<std::size_t> answered{0};
  for (std::size_t i = 0; i < kMaxBridgeConnections; ++i) {
    busy.emplace_back([&] {
      if (json::parse(exchange(path, kLock), nullptr, false).value("result", false)) ++answered;
    });
  }
  {
    std::unique_lock<std::mutex> lk(m);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return inside == kMaxBridgeConnections; }));
  }
  EXPECT_TRUE(exchange(path, kLock).starts_with("closed: "));
  {
    std::lock_guard<std::mutex> lk(m);
    release = true;
  }
  cv.notify_all();
  for (auto& t : busy) t.join();
  EXPECT_EQ(answered.load(), kMaxBridgeConnections);
}

// A request whose handling throws is answered with the error, and the next one is served.
TEST_F(IpcServerTest, AThrowingRequestIsAnsweredAndTheServerGoesOn) {
  std::atomic<int> kind{0};
  auto server = start(true, 5000, [&](ServerOptions& o) {
    o.fault_hook = [&](std::string_view) {
      switch (kind.exchange(0)) {
        case 1: throw std::runtime_error("boom");
        case 2: throw 7;
        default: return;
      }
    };
  });
  struct Case {
    int kind;
    std::string_view message;
  };
  for (const Case& c : {Case{1, "internal error: boom"}, Case{2, "internal error: unknown exception"}}) {
    SCOPED_TRACE(c.message);
    kind = c.kind;
    const json r = json::parse(exchange(server->path(), kLock));
    EXPECT_EQ(r["error"]["code"], -32000);
    EXPECT_EQ(r["error"]["message"], c.message);
    EXPECT_EQ(json::parse(exchange(server->path(), kLock))["result"], true);
  }
}

// A connection that sends nothing goes after the short first-byte limit, well before the request limit.
TEST_F(IpcServerTest, AConnectionThatSendsNothingGoesEarly) {
  auto server = start(true, 600'000, [](ServerOptions& o) { o.first_byte_timeout = std::chrono::milliseconds(200); });
  const int silent = connect_to(server->path());
  EXPECT_TRUE(closed_by_server(silent));
  ::close(silent);
  // The next connection is served; the same short limit may close a try that a loaded machine
  // held between its connect and its write, so it tries again.
  EXPECT_TRUE(vault_core::testing::wait_until([&] {
    const json r = json::parse(exchange(server->path(), kLock), nullptr, false);
    return !r.is_discarded() && r.value("result", false);
  }));
}

TEST_F(IpcServerTest, SilentClientIsDroppedWithoutAReply) {
  auto server = start(true, 300);
  const int silent = connect_to(server->path());
  char b;
  EXPECT_EQ(::read(silent, &b, 1), 0);  // the read timeout closes it without a reply
  ::close(silent);
}

TEST_F(IpcServerTest, ClientsAtOnceEachGetTheirOwnAnswerAndStoppingWaitsForTheLastConnection) {
  // Long enough that no client held between its connect and its write misses it.
  auto server = start(true, 3000);
  const auto path = server->path();
  const int silent = connect_to(path);  // still served when the server stops below
  constexpr int kClients = 8, kEach = 4;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int k = 0; k < kEach; ++k) {
        const int id = c * 100 + k;
        const char* method = k % 2 ? "ping" : "lock";
        const json reply = json::parse(
            exchange(path, R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + R"("})"),
            nullptr, false);
        if (!reply.is_discarded() && reply.value("id", -1) == id && reply.contains("result")) ++answered;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), kClients * kEach);
  server.reset();  // returns once the silent connection's read timeout has ended its thread
  char b;
  EXPECT_EQ(::read(silent, &b, 1), 0);
  ::close(silent);
}

TEST_F(IpcServerTest, ForeignFallbackDirectoryStartsNoServer) {
  const auto run = dir_.path() / "open";
  std::filesystem::create_directories(run);
  std::filesystem::permissions(run, std::filesystem::perms::all);
  ServerOptions o;
  o.socket_path = run / "quillborn.sock";
  EXPECT_FALSE(IpcServer::start(slot_, o).ok());
}

TEST_F(IpcServerTest, ProxyRelaysAndAnswersForAnAbsentApp) {
  auto server = start();
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  // Two messages, then the missing app's reply carries the message's id.
  (void)write_frame(in[1], R"({"jsonrpc":"2.0","id":42,"method":"lock"})");
  (void)write_frame(in[1], R"({"jsonrpc":"2.0","id":43,"method":"ping"})");
  ::close(in[1]);
  ProxyOptions po{server->path(), std::chrono::milliseconds(2000)};
  run_native_messaging_proxy(in[0], out[1], po);
  ::close(out[1]);
  EXPECT_EQ(json::parse(recv_ipc(out[0]).value())["id"], 42);
  EXPECT_EQ(json::parse(recv_ipc(out[0]).value())["id"], 43);
  ::close(in[0]);
  ::close(out[0]);

  struct Case {
    std::string body;
    std::uint64_t id;
  };
  for (const Case& c : {Case{R"({"id":42})", 42}, Case{R"({"id":-1})", 0}, Case{R"({"id":"42"})", 0}, Case{"not json", 0}}) {
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    (void)write_frame(in[1], c.body);
    ::close(in[1]);
    run_native_messaging_proxy(in[0], out[1], ProxyOptions{dir_.path() / "none.sock", std::chrono::milliseconds(100)});
    ::close(out[1]);
    json r = json::parse(recv_ipc(out[0]).value());
    EXPECT_EQ(r["id"], c.id) << c.body;
    EXPECT_EQ(r["error"]["message"], "Quillborn desktop app is not running. Please start it first.");
    ::close(in[0]);
    ::close(out[0]);
  }
}

}  // namespace
}  // namespace vault_desktop::commands::native_messaging
