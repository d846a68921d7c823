// A joining device killed while it completes a pairing: a child process runs the joining side's
// complete and is SIGKILLed at a random point; each time the target directory opens as the joined
// vault or takes a fresh join, which removes the killed join's stale staging directory. QB_PAIR_KILL_ROUNDS sets the number of kills (5 by default; 100
// under the "long" label).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <poll.h>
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
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
constexpr int kHostEntries = 1'000;
constexpr const char* kPassword = "joiner password";

int rounds() {
  const char* env = std::getenv("QB_PAIR_KILL_ROUNDS");
  return env ? std::atoi(env) : 5;
}

// One line each way between the test and its child.
class Pipe {
 public:
  Pipe() {
    if (::pipe(fd_) != 0) fd_[0] = fd_[1] = -1;
  }
  ~Pipe() {
    for (int f : fd_)
      if (f >= 0) ::close(f);
  }
  void put(char c) { (void)!::write(fd_[1], &c, 1); }
  // The next byte, or nothing after `limit` or at the end of the pipe.
  std::optional<char> get(std::chrono::milliseconds limit) {
    pollfd p{fd_[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    char c = 0;
    if (::read(fd_[0], &c, 1) != 1) return std::nullopt;
    return c;
  }
  // Whether a byte is waiting, within `limit`; leaves it there.
  bool readable(std::chrono::milliseconds limit) {
    pollfd p{fd_[0], POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
  }

 private:
  int fd_[2];
};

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
  json start() { return host_.ok("start_pairing_session", {{"mode", "relay"}, {"relayUrl", relay_.url()}}); }

  // A child that prepares the join, waits for the go and then completes it; its pid.
  pid_t fork_joiner(const json& started, Pipe& ready, Pipe& go, Pipe& host_done) {
    const std::string code = started["session_code"], pin = started["pin"], path = target().string();
    const std::string url = relay_.url();
    const pid_t child = ::fork();
    if (child != 0) return child;
    int status = 1;
    {
      Device joiner;
      // Each pause ends once the host has finished its confirm, however long a loaded machine
      // makes that, at most a minute.
      joiner.dispatcher.pairing().sleep = [&host_done](std::chrono::milliseconds) { (void)host_done.readable(60s); };
      Reply prepared = joiner.call("prepare_pairing_join",
                                   {{"mode", "relay"}, {"relayUrl", url}, {"sessionCode", code}, {"pin", pin}});
      if (prepared.ok) {
        ready.put('p');
        if (go.get(60s)) {
          Reply done = joiner.call("complete_pairing_join", {{"mode", "relay"},
                                                             {"joinId", prepared.body["join_id"]},
                                                             {"path", path},
                                                             {"password", kPassword}});
          if (done.ok) status = 0;
          else std::fprintf(stderr, "complete: %s\n", done.body.dump().c_str());
        }
      }
      ::_exit(status);
    }
  }

  // Starts a pairing, lets a child prepare it and records the host's acceptance, then releases the
  // child's complete while this side keeps confirming; `kill_after` ends the child that long after
  // the release. Returns the child's wait status and the time from release to its end.
  std::pair<int, std::chrono::microseconds> run_round(std::optional<std::chrono::microseconds> kill_after) {
    const json started = start();
    Pipe ready, go, host_done;
    const pid_t child = fork_joiner(started, ready, go, host_done);
    EXPECT_GT(child, 0);
    EXPECT_TRUE(ready.get(30s)) << "the child did not prepare";
    const json sid = started["session_id"];
    EXPECT_EQ(host_.ok("check_pairing_session", {{"mode", "relay"}, {"sessionId", sid}})["status"],
              "waiting_join_confirmation");
    const json confirm = {{"mode", "relay"}, {"sessionId", sid}, {"accept", true}};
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
