// Clipboard programs are stand-in scripts on PATH here (no display needed); the real xclip and
// xsel under Xvfb are tested in tests/display.
#include "core/tools/clipboard.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/codec/text.hpp"
#include "support/clipboard_stubs.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace vault_core::clipboard {
namespace {

using namespace std::chrono_literals;
using testing::ClipboardStubs;
using testing::PathOverride;
using testing::wait_until;

TEST(Clipboard, ProgramOrderArgumentsAndFallThrough) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, int>> installed;  // name, exit status
    std::string calls;
    std::string inputs;
    const char* error;
  };
  const Case cases[] = {
      {"xclip first", {{"xclip", 0}, {"xsel", 0}}, "xclip -selection clipboard\n", "[pa ss]\n", nullptr},
      {"xclip fails, xsel next",
       {{"xclip", 1}, {"xsel", 0}},
       "xclip -selection clipboard\nxsel --clipboard --input\n",
       "[pa ss]\n[pa ss]\n",
       nullptr},
      {"only wl-copy", {{"wl-copy", 0}}, "wl-copy \n", "[pa ss]\n", nullptr},
      {"all fail",
       {{"xclip", 1}, {"xsel", 2}, {"wl-copy", 3}},
       "xclip -selection clipboard\nxsel --clipboard --input\nwl-copy \n",
       "[pa ss]\n[pa ss]\n[pa ss]\n",
       "no clipboard tool found (install xclip, xsel, or wl-copy)"},
      {"none installed", {}, "", "", "no clipboard tool found (install xclip, xsel, or wl-copy)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClipboardStubs stubs;
    for (const auto& [name, status] : c.installed) stubs.add(name, status);
    PathOverride path(stubs.path());
    const TextStatus r = copy_linux("pa ss");
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    } else {
      EXPECT_TRUE(r.ok()) << r.error();
    }
    EXPECT_EQ(stubs.calls(), c.calls);
    EXPECT_EQ(stubs.inputs(), c.inputs);  // exactly the text: no newline added
  }
}

TEST(Clipboard, EmptyTextIsWrittenAsZeroBytes) {
  ClipboardStubs stubs;
  stubs.add("xclip", 0);
  PathOverride path(stubs.path());
  ASSERT_TRUE(clear_clipboard().ok());
  EXPECT_EQ(stubs.inputs(), "[]\n");
}

// The stub leaves without reading 1 MiB, so the write surely meets a closed pipe: no SIGPIPE
// ends the test, and the next program gets the text.
TEST(Clipboard, AProgramThatExitsWithoutReadingIsSkipped) {
  ClipboardStubs stubs;
  stubs.add_early_exit("xclip");
  stubs.add("xsel", 0);
  PathOverride path(stubs.path());
  const std::string big(1 << 20, 'k');
  const TextStatus r = copy_linux(big);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(stubs.calls(), "xclip -selection clipboard\nxsel --clipboard --input\n");
  EXPECT_EQ(stubs.inputs(), "[" + big + "]\n");
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(Clipboard, WithoutAnyProgramNothingIsScheduled) {
  ClipboardStubs stubs;
  PathOverride path(stubs.path());
  const std::size_t before = thread_count();
  const TextStatus r = copy_and_clear("secret", 1h);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no clipboard tool found (install xclip, xsel, or wl-copy)");
  EXPECT_EQ(thread_count(), before);
}

// What the recording operations saw, shared with the clearing threads so it outlives the test.
struct Recorder {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> events;
  void add(std::string what) {
    std::lock_guard lock(mutex);
    events.emplace_back(std::move(what), std::chrono::steady_clock::now());
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return events.size();
  }
};

TEST(Clipboard, OverlappingCopiesEachClearAtTheirOwnTime) {
  auto rec = std::make_shared<Recorder>();
  const CopyOperation copy = [rec](std::string_view t) -> TextStatus {
    rec->add("copy " + std::string(t));
    return {};
  };
  // Two seconds apart. Each event is found by its name, so a loaded machine that wakes late and
  // clears the first before the second copy still shows what matters: each clear comes its own
  // delay after its copy, and the second copy does not postpone the first clear.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(copy_and_clear_with("first", 3s, copy, [rec]() -> TextStatus {
                rec->add("clear 1");
                return {};
              }).ok());
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(copy_and_clear_with("second", 3s, copy, [rec]() -> TextStatus {
                rec->add("clear 2");
                return {};
              }).ok());
  EXPECT_TRUE(wait_until([&] { return rec->size() >= 4; }));

  std::lock_guard lock(rec->mutex);
  ASSERT_EQ(rec->events.size(), 4u);
  const auto at = [&](std::string_view name) {
    const auto it = std::find_if(rec->events.begin(), rec->events.end(), [&](const auto& e) { return e.first == name; });
    EXPECT_NE(it, rec->events.end()) << name;
    return it == rec->events.end() ? std::chrono::steady_clock::time_point{} : it->second;
  };
  EXPECT_EQ(rec->events[0].first, "copy first");
  const auto t1 = at("copy second");
  EXPECT_GE(at("clear 1") - t0, 3s);
  EXPECT_LT(at("clear 1"), t1 + 3s);
  EXPECT_GE(at("clear 2") - t1, 3s);
}

TEST(Clipboard, CopiesScheduledFromSeveralThreadsAtOnceClearEachOnce) {
  constexpr int kThreads = 4, kEach = 10, kAll = kThreads * kEach;
  auto cleared = std::make_shared<std::array<std::atomic<int>, kAll>>();
  const CopyOperation copy = [](std::string_view) -> TextStatus { return {}; };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const int n = t * kEach + i;
        EXPECT_TRUE(copy_and_clear_with("x", std::chrono::milliseconds(i % 3 * 5), copy, [cleared, n]() -> TextStatus {
                      ++(*cleared)[n];
                      return {};
                    }).ok());
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto all_done = [&] {
    for (const auto& c : *cleared)
      if (c.load() == 0) return false;
    return true;
  };
  EXPECT_TRUE(wait_until(all_done));
  std::this_thread::sleep_for(50ms);  // room for a second, wrong clear
  for (int n = 0; n < kAll; ++n) EXPECT_EQ((*cleared)[n].load(), 1) << n;
}

TEST(Clipboard, AFailedCopySchedulesNoClear) {
  auto cleared = std::make_shared<std::atomic<int>>(0);
  const TextStatus r = copy_and_clear_with(
      "x", 0ms, [](std::string_view) -> TextStatus { return TextError{"xclip write failed: Broken pipe"}; },
      [cleared]() -> TextStatus {
        ++*cleared;
        return {};
      });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "xclip write failed: Broken pipe");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(*cleared, 0);
}

// Run only as the child of the test below: copies with a clear an hour away and ends normally.
TEST(ClipboardChild, CopiesThenExits) {
  if (!std::getenv("QB_CLIPBOARD_CHILD")) GTEST_SKIP() << "runs as a child process only";
  const auto secret = platform::SecureBytes::copy_of(codec::bytes_of("child secret"));
  ASSERT_TRUE(copy_secret_and_clear(secret, 1h).ok());
}

TEST(Clipboard, AProcessThatExitsWithAClearPendingClears) {
  ClipboardStubs stubs;
  stubs.add("xclip", 0);
  const std::string path_env = "PATH=" + stubs.path();
  std::vector<std::string> env_text = {path_env, "QB_CLIPBOARD_CHILD=1"};
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=ClipboardChild.CopiesThenExits";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, env.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(stubs.calls(), "xclip -selection clipboard\nxclip -selection clipboard\n");
  EXPECT_EQ(stubs.inputs(), "[child secret]\n[]\n");
}

}  // namespace
}  // namespace vault_core::clipboard
