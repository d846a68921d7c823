// Commands arriving at once, as from the window, the pool and the bridge's threads, share the one
// session slot: none is lost and none sees another's half-done change.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/desktop/commands/vault_commands_fixture.hpp"

namespace vault_desktop::commands::testing {
namespace {

using nlohmann::json;

class ConcurrentCommandsTest : public VaultCommandsTest {};

TEST_F(ConcurrentCommandsTest, EntriesMadeOnSeveralThreadsWhileTheVaultLocksAndUnlocksAreAllKept) {
  create(path("v"));
  constexpr int kWriters = 3, kAfter = 4, kRelocks = 4;
  // A bound only; the writers end as soon as each has made its last entries.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  std::atomic<bool> relocked{false};
  std::vector<std::set<std::string>> made(kWriters);
  std::vector<std::thread> threads;
  // Each writer keeps going while the vault locks and unlocks, then makes a few more once it
  // is open for good: those must all succeed.
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      int after = 0;
      for (int i = 0; after < kAfter && std::chrono::steady_clock::now() < deadline; ++i) {
        const bool open_for_good = relocked.load();
        const std::string title = "w" + std::to_string(w) + "-" + std::to_string(i);
        Reply r = call("create_entry", {{"entry", {{"title", title}}}});
        if (r.ok) {
          made[w].insert(title);
        } else {
          EXPECT_FALSE(open_for_good) << title;
          EXPECT_EQ(r.body, "Vault is locked") << title;
        }
        Reply listed = call("list_entries");
        if (!listed.ok) {
          EXPECT_EQ(listed.body, "Vault is locked");
        }
        if (open_for_good) ++after;
      }
      EXPECT_EQ(after, kAfter);
    });
  }
  // Unlocking runs on the pool; locking on the caller's thread.
  threads.emplace_back([&] {
    for (int i = 0; i < kRelocks; ++i) {
      ok("lock");
      ok("unlock", {{"path", path("v")}, {"password", "password1"}});
    }
    relocked.store(true);
  });
  for (auto& t : threads) t.join();

  std::set<std::string> want, got;
  for (const auto& m : made) want.insert(m.begin(), m.end());
  for (const auto& row : json::parse(ok("list_entries"))) got.insert(row["title"].get<std::string>());
  EXPECT_EQ(got, want);
  EXPECT_GE(want.size(), std::size_t{kWriters * kAfter});
}

}  // namespace
}  // namespace vault_desktop::commands::testing
