/*
 * Replaces the program's global new and delete with malloc and free behind a small header that
 * records each block's size and whether it was counted. Allocation adds to a shared live total and
 * raises a shared peak only while the calling thread has counting on. Release goes by the header,
 * not by the thread's flag.
 */
#include "memory/counting_heap.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace vault_core::test_heap {
namespace {

std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};
thread_local bool t_counting = false;

// The alignment also pads the size, so the address just past the header suits any ordinary type.
struct alignas(std::max_align_t) Header {
  std::size_t size;
  bool counted;
};

void* allocate(std::size_t n) {
  auto* h = static_cast<Header*>(std::malloc(n + sizeof(Header)));
  if (!h) return nullptr;
  h->size = n;
  // Kept per block, so a counted block is subtracted even when another thread frees it or counting
  // has since stopped.
  h->counted = t_counting;
  if (h->counted) {
    const auto add = static_cast<std::int64_t>(n);
    const std::int64_t live = g_live.fetch_add(add) + add;
    std::int64_t peak = g_peak.load();
    // A failed exchange reloads peak, so the loop ends once another thread has stored a value at
    // least as high.
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
  }
  return h + 1;
}

void release(void* p) noexcept {
  if (!p) return;
  Header* h = static_cast<Header*>(p) - 1;
  if (h->counted) g_live.fetch_sub(static_cast<std::int64_t>(h->size));
  std::free(h);
}

}  // namespace

std::int64_t live_bytes() { return g_live.load(); }
void reset_peak_to(std::int64_t bytes) { g_peak.store(bytes); }
std::int64_t peak_bytes() { return g_peak.load(); }
void set_counting(bool on) { t_counting = on; }

}  // namespace vault_core::test_heap

void* operator new(std::size_t n) {
  if (void* p = vault_core::test_heap::allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return vault_core::test_heap::allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return vault_core::test_heap::allocate(n); }
void operator delete(void* p) noexcept { vault_core::test_heap::release(p); }
void operator delete[](void* p) noexcept { vault_core::test_heap::release(p); }
void operator delete(void* p, std::size_t) noexcept { vault_core::test_heap::release(p); }
void operator delete[](void* p, std::size_t) noexcept { vault_core::test_heap::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { vault_core::test_heap::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { vault_core::test_heap::release(p); }
