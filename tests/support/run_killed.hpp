#pragma once
// Work run in a child process that is SIGKILLed at a chosen step boundary of a rotation (the rekey
// step hook, counted from 1) or at a random moment, for the tests of what a killed process leaves.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <random>
#include <string_view>
#include <thread>
#include <utility>

#include "core/rekey/rekey.hpp"

namespace vault_core::testing {

namespace kill_detail {
inline int hits = 0;
inline int kill_at = -1;
inline void count_or_die(std::string_view) {
  if (++hits == kill_at) ::raise(SIGKILL);
}
}  // namespace kill_detail

// Runs `work` in a child killed at the `kill_at`-th boundary, or, with kill_at 0, at a random
// moment up to `window`; returns once the child is gone.
inline void run_killed(const std::function<void()>& work, int kill_at, std::chrono::microseconds window,
                       std::mt19937& rng) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    kill_detail::hits = 0;
    kill_detail::kill_at = kill_at;
    rekey::set_step_hook(kill_at > 0 ? kill_detail::count_or_die : nullptr);
    work();
    ::_exit(0);
  }
  if (kill_at == 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<long>(0, window.count())(rng)));
    ::kill(child, SIGKILL);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
}

// How many boundaries `work` passes, and how long it takes, run here without a kill.
inline std::pair<int, std::chrono::microseconds> measure_killable(const std::function<void()>& work) {
  kill_detail::hits = 0;
  kill_detail::kill_at = -1;
  rekey::set_step_hook(kill_detail::count_or_die);
  const auto t0 = std::chrono::steady_clock::now();
  work();
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  rekey::set_step_hook(nullptr);
  return {kill_detail::hits, took};
}

}  // namespace vault_core::testing
