// A joining device killed while it completes a pairing: a child process (this test binary, run
// again) runs the joining side's complete and is SIGKILLed at a random point; each time the target
// directory opens as the joined vault or takes a fresh join, which removes the killed join's stale
// staging directory. QB_PAIR_KILL_ROUNDS sets the number of kills (5 by default; 100 under the
// "long" label).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/codec/text.hpp"
#include "core/vault/vault.hpp"
#include "fixtures/test_relay.hpp"
#include "support/temp_dir.hpp"
#include "tests/desktop/commands/pairing_fixture.hpp"

namespace vault_desktop::commands {
namespace {

namespace fsys = std::filesystem;
using nlohmann::ordered_json;
using namespace std::chrono_literals;
constexpr int kHostEntries = 1'000;
constexpr const char* kPassword = "joiner password";

int rounds() {
  const char* env = std::getenv("QB_PAIR_KILL_ROUNDS");
  return env ? std::atoi(env) : 5;
}

// One byte at a time between the test and its child, over the ends of pipes.
void put(int fd, char c) { (void)!::write(fd, &c, 1); }
// Whether a byte is waiting on `fd`, within `limit`; leaves it there.
bool readable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}
// The next byte, or nothing after `limit` or at the end of the pipe.
std::optional<char> get(int fd, std::chrono::milliseconds limit) {
  if (!readable(fd, limit)) return std::nullopt;
  char c = 0;
  if (::read(fd, &c, 1) != 1) return std::nullopt;
  return c;
}

class Pipe {
 public:
  Pipe() {
    if (::pipe(fd_) != 0) fd_[0] = fd_[1] = -1;
  }
  ~Pipe() {
    for (int f : fd_)
      if (f >= 0) ::close(f);
  }
  int read_end() const { return fd_[0]; }
  int write_end() const { return fd_[1]; }
  void put(char c) { commands::put(fd_[1], c); }
  std::optional<char> get(std::chrono::milliseconds limit) { return commands::get(fd_[0], limit); }

 private:
  int fd_[2];
};

// What the joining child is given: the pairing to join, where, and its ends of the three pipes.
constexpr const char* kJoinerVar = "QB_PAIR_KILL_JOINER";
constexpr const char* kJoinerTest = "PairKillJoiner.Join";

// The joining side, run in a re-executed test binary: forking this process without exec could
// leave the child stuck on an allocator lock that another thread (the relay's, the host's pool)
// held at the fork.
class PairKillJoiner : public ::testing::Test {
 public:
  void TestBody() override {
    const ordered_json given = ordered_json::parse(std::getenv(kJoinerVar));
    const int ready = given["ready"], go = given["go"], host_done = given["host_done"];
    int status = 1;
    {
      Device joiner;
      // Each pause ends once the host has finished its confirm, however long a loaded machine
      // makes that, at most a minute.
      joiner.dispatcher.pairing().sleep = [host_done](std::chrono::milliseconds) { (void)readable(host_done, 60s); };
      Reply prepared = joiner.call("prepare_pairing_join", {{"mode", "relay"},
                                                             {"relayUrl", given["url"]},
                                                             {"sessionCode", given["code"]},
                                                             {"pin", given["pin"]}});
      if (prepared.ok) {
        put(ready, 'p');
        if (get(go, 60s)) {
          Reply done = joiner.call("complete_pairing_join", {{"mode", "relay"},
                                                             {"joinId", prepared.body["join_id"]},
                                                             {"path", given["path"]},
                                                             {"password", kPassword}});
          if (done.ok) status = 0;
          else std::fprintf(stderr, "complete: %s\n", done.body.dump().c_str());
        }
      } else {
        std::fprintf(stderr, "prepare: %s\n", prepared.body.dump().c_str());
      }
    }
    ::_exit(status);
  }
};

// Registered only in the child, so a normal run neither lists nor skips it.
[[maybe_unused]] const bool joiner_registered = [] {
  if (std::getenv(kJoinerVar) == nullptr) return false;
  ::testing::RegisterTest("PairKillJoiner", "Join", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> ::testing::Test* { return new PairKillJoiner; });
  return true;
}();

class PairKill : public ::testing::Test {
 protected:
  PairKill() {
    host_.ok("create_vault", {{"path", (tmp_.path() / "host").string()}, {"password", "host password"}});
    auto h = host_.slot.lock();
    vault_core::Vault& v = h.value().session()->vault;
    for (int i = 0; i < kHostEntries; ++i) {
      const std::string n = std::to_string(i);
      (void)v.create_entry_fields(vault_core::codec::Uuid::new_v4(),
                                  {{"title", vault_core::field_bytes("entry " + n)},
                                   {"password", vault_core::field_bytes("secret " + n)}});
    }
  }
  fsys::path target() const { return tmp_.path() / "deep" / "joined"; }
  ordered_json start() { return host_.ok("start_pairing_session", {{"mode", "relay"}, {"relayUrl", relay_.url()}}); }

  // A child that prepares the join, waits for the go and then completes it; its pid, or -1.
  pid_t spawn_joiner(const ordered_json& started, Pipe& ready, Pipe& go, Pipe& host_done) {
    const ordered_json given = {{"code", started["session_code"]},  {"pin", started["pin"]},
                                {"path", target().string()},        {"url", relay_.url()},
                                {"ready", ready.write_end()},       {"go", go.read_end()},
                                {"host_done", host_done.read_end()}};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(std::string(kJoinerVar) + "=" + given.dump());
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe", filter = std::string("--gtest_filter=") + kJoinerTest;
    char* argv[] = {exe.data(), filter.data(), nullptr};
    // The child's own test report would only clutter this one's; its errors still show.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    const int rc = ::posix_spawn(&child, exe.c_str(), &actions, nullptr, argv, envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? child : -1;
  }

  // Starts a pairing, lets a child prepare it and records the host's acceptance, then releases the
  // child's complete while this side keeps confirming; `kill_after` ends the child that long after
  // the release. Returns the child's wait status and the time from release to its end.
  std::pair<int, std::chrono::microseconds> run_round(std::optional<std::chrono::microseconds> kill_after) {
    const ordered_json started = start();
    Pipe ready, go, host_done;
    const pid_t child = spawn_joiner(started, ready, go, host_done);
    if (child <= 0) {
      ADD_FAILURE() << "the joining child did not start";
      return {-1, std::chrono::microseconds(0)};
    }
    EXPECT_TRUE(ready.get(60s)) << "the child did not prepare";
    const ordered_json sid = started["session_id"];
    EXPECT_EQ(host_.ok("check_pairing_session", {{"mode", "relay"}, {"sessionId", sid}})["status"],
              "waiting_join_confirmation");
    const ordered_json confirm = {{"mode", "relay"}, {"sessionId", sid}, {"accept", true}};
    EXPECT_EQ(host_.ok("confirm_pairing_session", confirm)["status"], "waiting_join_confirmation");
    std::atomic<bool> stop{false};
    std::thread confirming([&] {
      // Until the pairing completes or the child is gone before it confirmed.
      while (!stop) {
        Reply r = host_.call("confirm_pairing_session", confirm);
        if (!r.ok || r.body["status"] != "waiting_join_confirmation") break;
        std::this_thread::sleep_for(2ms);
      }
      host_done.put('d');
    });
    const auto t0 = std::chrono::steady_clock::now();
    go.put('g');
    if (kill_after) {
      std::this_thread::sleep_for(*kill_after);
      ::kill(child, SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    stop = true;
    confirming.join();
    return {status, took};
  }

  std::vector<fsys::path> staging_beside_target() const {
    std::vector<fsys::path> out;
    std::error_code ec;
    for (const auto& e : fsys::directory_iterator(target().parent_path(), ec))
      if (e.path().filename().string().rfind(".joined.join-", 0) == 0) out.push_back(e.path());
    return out;
  }
  // Sets the times of `dir` and of what it holds two minutes back.
  static void age(const fsys::path& dir) {
    const ::time_t then = ::time(nullptr) - 120;
    const struct timespec times[2] = {{then, 0}, {then, 0}};
    std::error_code ec;
    for (const auto& e : fsys::directory_iterator(dir, ec))
      ::utimensat(AT_FDCWD, e.path().c_str(), times, AT_SYMLINK_NOFOLLOW);
    ::utimensat(AT_FDCWD, dir.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }

  std::size_t opened_entries(const fsys::path& dir) {
    auto v = vault_core::Vault::open(dir, vault_core::codec::bytes_of(std::string_view(kPassword)));
    if (!v.ok()) {
      ADD_FAILURE() << "the joined vault does not open: " << v.error().message();
      return 0;
    }
    auto ids = v->list_entries();
    return ids.ok() ? ids->size() : 0;
  }

  vault_core::testing::TempDir tmp_{"qb-pairkill"};
  vault_core::testing::TestRelay relay_;
  Device host_;
  vault_core::testing::ScopedConfigHome config_home_{tmp_.path() / "config"};
};

TEST_F(PairKill, AJoinKilledAnywhereLeavesTheJoinedVaultOrATargetThatTakesAFreshJoin) {
  // The whole complete, measured as the kills will see it.
  const auto [whole, took] = run_round(std::nullopt);
  ASSERT_TRUE(WIFEXITED(whole) && WEXITSTATUS(whole) == 0);
  ASSERT_EQ(opened_entries(target()), static_cast<std::size_t>(kHostEntries));

  std::mt19937 rng(30);
  int joined = 0, untouched = 0, staging_left = 0;
  const int n = rounds();
  for (int round = 0; round < n; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fsys::remove_all(tmp_.path() / "deep");
    const auto at = std::chrono::microseconds(std::uniform_int_distribution<long>(0, took.count() * 11 / 10)(rng));
    (void)run_round(at);

    std::error_code ec;
    if (fsys::exists(target() / "vault.header", ec)) {
      EXPECT_EQ(opened_entries(target()), static_cast<std::size_t>(kHostEntries));
      ++joined;
    } else {
      // Not a vault: nothing of the join may be in the target, and a new pairing joins into it.
      EXPECT_TRUE(!fsys::exists(target(), ec) || fsys::is_empty(target(), ec));
      const std::vector<fsys::path> left = staging_beside_target();
      (left.empty() ? untouched : staging_left)++;
      // A minute later the killed join's staging directory, which holds the vault key's key
      // files, is plainly stale: the next join removes it.
      for (const fsys::path& p : left) age(p);
      const auto [fresh, unused] = run_round(std::nullopt);
      (void)unused;
      EXPECT_TRUE(WIFEXITED(fresh) && WEXITSTATUS(fresh) == 0);
      EXPECT_EQ(opened_entries(target()), static_cast<std::size_t>(kHostEntries));
      EXPECT_TRUE(staging_beside_target().empty());
    }
    if (HasFailure()) break;
  }
  std::printf("%d kills over %lld us: %d joined, %d untouched, %d left a staging directory beside the target\n", n,
              static_cast<long long>(took.count()), joined, untouched, staging_left);
  EXPECT_EQ(joined + untouched + staging_left, n);
  if (n >= 50) {
    EXPECT_GT(joined, 0);
    EXPECT_GT(untouched + staging_left, 0);
  }
}

}  // namespace
}  // namespace vault_desktop::commands
