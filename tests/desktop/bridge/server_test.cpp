// The socket server and the proxy over real Unix sockets on this machine.
#include "desktop/bridge/server.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/bridge/frame.hpp"
#include "support/temp_dir.hpp"

namespace vault_desktop::commands::native_messaging {
namespace {

using nlohmann::json;

class IpcServerTest : public ::testing::Test {
 protected:
  std::unique_ptr<IpcServer> start(bool this_process_is_helper = true, int read_timeout_ms = 5000) {
    ServerOptions o;
    o.socket_path = dir_.path() / "run" / "quillborn.sock";
    o.clock = &clock_;
    o.limiter = &limiter_;
    o.read_timeout = std::chrono::milliseconds(read_timeout_ms);
    if (this_process_is_helper) o.helper_candidates.push_back("/proc/self/exe");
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

TEST_F(IpcServerTest, SilentClientIsDroppedWithoutAReply) {
  auto server = start(true, 300);
  const int silent = connect_to(server->path());
  char b;
  EXPECT_EQ(::read(silent, &b, 1), 0);  // the read timeout closes it without a reply
  ::close(silent);
}

TEST_F(IpcServerTest, ClientsAtOnceEachGetTheirOwnAnswerAndStoppingWaitsForTheLastConnection) {
  auto server = start(true, 300);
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
