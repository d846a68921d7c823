#pragma once
// Waiting on a condition in tests: polls until it holds or a generous limit passes, so that a
// loaded machine only makes a test slower, never makes it fail.
#include <chrono>
#include <thread>

namespace vault_core::testing {

inline constexpr std::chrono::milliseconds kPatience{60'000};

// True once `holds()` is true; false when `limit` passed first.
template <class Pred>
bool wait_until(Pred&& holds, std::chrono::milliseconds limit = kPatience,
                std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace vault_core::testing
