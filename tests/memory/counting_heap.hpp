#pragma once
// A global operator new and delete (counting_heap.cpp, linked into a program of its own) that
// count the live bytes allocated by the threads that opted in, and their peak. Other threads (a
// test server's) and C allocations (libcurl's) are not counted.
#include <cstddef>
#include <cstdint>

namespace vault_core::test_heap {

std::int64_t live_bytes();
void reset_peak_to(std::int64_t bytes);
std::int64_t peak_bytes();
void set_counting(bool on);  // for the calling thread

// Counts this thread's allocations while alive; peak_growth() is the most held at once above
// what was held when it began.
class PeakScope {
 public:
  PeakScope() : base_(live_bytes()) {
    reset_peak_to(base_);
    set_counting(true);
  }
  ~PeakScope() { set_counting(false); }
  PeakScope(const PeakScope&) = delete;
  PeakScope& operator=(const PeakScope&) = delete;
  std::size_t peak_growth() const { return static_cast<std::size_t>(peak_bytes() - base_); }

 private:
  std::int64_t base_;
};

}  // namespace vault_core::test_heap
