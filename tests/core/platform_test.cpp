/*
 * Exercises the platform layer that tracks, locks and wipes secret memory. One group of tests
 * works in the test process: it registers regions, moves and drops their guards, and compares
 * snapshots of the registry with the regions that should still be live. Tests built on
 * ObservedRelease also install a process-wide observer that copies each buffer as it is released,
 * so the wipe can be checked after the owner is gone. The crash tests fork instead: the child
 * calls harden_process, registers regions in a MAP_SHARED page and crashes, and the parent reads
 * the wait status and the page. The last tests read /proc/self/smaps to see what the kernel
 * recorded about locked pages.
 */
#include "core/platform.hpp"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/capabilities.hpp"

namespace vault_core::platform {
namespace {

using Region = std::pair<std::uintptr_t, std::size_t>;

// AddressSanitizer and ThreadSanitizer replace mlock/munlock with calls that succeed and lock nothing.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kRealMlock = false;
#else
// Expectations about the kernel's lock flag are combined with this constant, so they expect the
// flag to be absent in sanitizer builds.
constexpr bool kRealMlock = true;
#endif

// Counts entries by start address alone, in a snapshot of the registry. Two regions with the same
// start and different lengths therefore count as 2.
std::size_t count_at(std::uintptr_t addr) {
  auto all = sensitive_regions();
  return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const Region& r) { return r.first == addr; }));
}

// An integer address can still be compared after the object behind it has been released, which
// many of these tests do.
std::uintptr_t addr_of(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// Copies of whatever the release observer was shown.
struct ReleaseLog {
  // One element per release, in release order. It is static because the observer is a plain
  // function with no object to carry state.
  static inline std::vector<std::vector<std::uint8_t>> seen;
  // Copies the bytes during the call, because the buffer is being released and can't be read
  // afterwards.
  static void record(const void* p, std::size_t n) {
    auto b = static_cast<const std::uint8_t*>(p);
    seen.emplace_back(b, b + n);
  }
};

// Fixture for tests that check what a buffer holds at the moment it is released. The observer is
// process-wide, so it is installed for the length of one test and removed again.
class ObservedRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log is static and outlives a test, so entries from an earlier test would spoil the size
    // checks.
    ReleaseLog::seen.clear();
    set_release_observer(&ReleaseLog::record);
  }
  void TearDown() override { set_release_observer(nullptr); }
};

// Table test of page_range, which widens a region to whole pages and gives nullopt when the sum
// overflows or the page size isn't positive.
TEST(PageRange, CoversTheRegionOrOverflows) {
  constexpr auto kMax = ~std::uintptr_t{0};
  struct Case {
    std::uintptr_t start;
    std::size_t len;
    long page;
    std::optional<std::pair<std::uintptr_t, std::uintptr_t>> want;
  };
  // In the first row 0x1FF0 + 32 = 0x2010, so the range runs from 0x1000 up to 0x3000 and takes
  // two pages. In the row starting at kMax - 4096 the end, kMax - 4086, still fits, but adding
  // 4095 to round it up does not.
  const Case cases[] = {
      {0x1FF0, 32, 4096, std::make_pair(0x1000, 0x3000)},
      {0x1000, 4096, 4096, std::make_pair(0x1000, 0x2000)},
      {0x1000, 1, 4096, std::make_pair(0x1000, 0x2000)},
      {kMax - 10, 11, 4096, std::nullopt},          // start + length overflows
      {kMax - 4096, 10, 4096, std::nullopt},        // rounding up to the page overflows
      {0x1000, 32, 0, std::nullopt},
      {0x1000, 32, -4096, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(page_range(c.start, c.len, c.page), c.want) << std::hex << c.start << " +" << c.len;
  }
}

// The registered regions that lie in [lo, hi), sorted (the registry keeps no order).
std::vector<Region> regions_in(const void* lo, const void* hi) {
  // A region is judged by its start only, so one that begins before lo and reaches into the range
  // is left out. This filter also keeps regions registered elsewhere in the process out of the
  // comparison.
  std::vector<Region> out;
  for (auto& r : sensitive_regions())
    if (r.first >= addr_of(lo) && r.first < addr_of(hi)) out.push_back(r);
  // Pairs sort by address, then by length, so expected lists must put the shorter of two regions
  // with one start first.
  std::sort(out.begin(), out.end());
  return out;
}

// Shows that releasing a guard removes entries by address, not by the pair of address and length,
// and that a guard whose entry has already gone does no harm.
TEST(SensitiveRegions, ListLiveRegionsAndRemoveByAddress) {
  alignas(16) static std::uint8_t mem[48];
  std::uint8_t* a = mem;
  std::uint8_t* b = mem + 16;
  std::uint8_t* c = mem + 32;
  {
    auto ga = register_sensitive_region(a, 16);
    auto gb = register_sensitive_region(b, 16);
    auto ga2 = register_sensitive_region(a, 8);  // same start, other length
    EXPECT_EQ(regions_in(mem, mem + 48), (std::vector<Region>{{addr_of(a), 8}, {addr_of(a), 16}, {addr_of(b), 16}}));

    // Moving a guard keeps the entry in place.
    SensitiveRegionGuard moved(std::move(gb));
    EXPECT_EQ(count_at(addr_of(b)), 1u);
    {
      // Takes over ga2 and is destroyed at the closing brace, which releases the region while ga
      // is still alive.
      SensitiveRegionGuard drop(std::move(ga2));
    }
    // Releasing either guard at `a` removes both entries; `b` stays.
    EXPECT_EQ(count_at(addr_of(a)), 0u);
    EXPECT_EQ(count_at(addr_of(b)), 1u);
    // The freed slots are reused; the remaining guard at `a` must not take the newcomer with it.
    auto gc = register_sensitive_region(c, 4);
    {
      // The entries at a are already gone, so this release has nothing left to remove and must not
      // touch the slot that c may now occupy.
      SensitiveRegionGuard late(std::move(ga));
    }
    EXPECT_EQ(regions_in(mem, mem + 48), (std::vector<Region>{{addr_of(b), 16}, {addr_of(c), 4}}));
  }
  // All the guards went out of scope with the block, so none of the three addresses may remain.
  EXPECT_EQ(regions_in(mem, mem + 48), std::vector<Region>{});
}

// Compares the registry with a separately computed list after a large number of registrations and
// releases.
TEST(SensitiveRegions, ChurnKeepsExactlyTheLiveRegions) {
  // More than one chunk of slots, half released from the middle out, then refilled.
  std::vector<std::uint8_t> mem(6000);
  // An optional per address lets a single guard be released with reset() while its neighbours
  // stay.
  std::vector<std::optional<SensitiveRegionGuard>> guards(mem.size());
  for (std::size_t i = 0; i < 3000; ++i) guards[i].emplace(register_sensitive_region(&mem[i], 1));
  // Releases the 1500 even indices, so free slots lie between live ones when the next 3000
  // registrations arrive.
  for (std::size_t i = 0; i < 3000; i += 2) guards[i].reset();
  // Length 2 tells these later regions from the first batch of length 1, so a stale entry in a
  // reused slot would show up in the comparison.
  for (std::size_t i = 3000; i < mem.size(); ++i) guards[i].emplace(register_sensitive_region(&mem[i], 2));
  // Built in ascending address order, which matches the sorted result of regions_in.
  std::vector<Region> want;
  for (std::size_t i = 0; i < mem.size(); ++i)
    if (guards[i]) want.emplace_back(addr_of(&mem[i]), i < 3000 ? 1 : 2);
  EXPECT_EQ(regions_in(mem.data(), mem.data() + mem.size()), want);
  guards.clear();
  EXPECT_EQ(regions_in(mem.data(), mem.data() + mem.size()), std::vector<Region>{});
}

TEST(SensitiveRegions, ThreadsRegisteringAndListingAtOnceLeaveExactlyTheLiveRegions) {
  // Each thread owns a disjoint stretch of memory and keeps every third region; a lister walks
  // the registry throughout and must only ever see lengths that some thread registered.
  constexpr std::size_t kThreads = 4, kPerThread = 1500;
  std::vector<std::uint8_t> mem(kThreads * kPerThread);
  // The outer vector has its full size before the threads start, and each writer touches just its
  // own element, so the writers need no lock for it.
  std::vector<std::vector<std::optional<SensitiveRegionGuard>>> kept(kThreads);
  std::atomic<bool> done{false};
  // The lister counts mismatches in an atomic, and the main thread checks the total once after
  // joining.
  std::atomic<std::size_t> bad_lengths{0};
  std::thread lister([&] {
    while (!done.load()) {
      // The length follows from the offset: offset 7 must have length 1 + 7 % 5 = 3. Any other
      // value would mean an address paired with the length of a different registration.
      for (const Region& r : regions_in(mem.data(), mem.data() + mem.size()))
        if (r.second != 1 + (r.first - addr_of(mem.data())) % 5) bad_lengths.fetch_add(1);
    }
  });
  std::vector<std::thread> writers;
  for (std::size_t t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      auto& mine = kept[t];
      mine.resize(kPerThread);
      for (std::size_t i = 0; i < kPerThread; ++i) {
        // Index into the whole buffer; thread t owns the range from t * kPerThread up to, but not
        // including, (t + 1) * kPerThread.
        const std::size_t at = t * kPerThread + i;
        mine[i].emplace(register_sensitive_region(&mem[at], 1 + at % 5));
        if (i % 3 != 0) mine[i].reset();
      }
    });
  }
  // The writers are joined before done is set, so the lister keeps reading for as long as
  // registrations go on.
  for (auto& w : writers) w.join();
  done.store(true);
  lister.join();
  EXPECT_EQ(bad_lengths.load(), 0u);
  std::vector<Region> want;
  // The writers kept a region when their own index i was divisible by 3, and at % kPerThread
  // recovers that i.
  for (std::size_t at = 0; at < mem.size(); ++at)
    if ((at % kPerThread) % 3 == 0) want.emplace_back(addr_of(&mem[at]), 1 + at % 5);
  EXPECT_EQ(regions_in(mem.data(), mem.data() + mem.size()), want);
  kept.clear();
  EXPECT_EQ(regions_in(mem.data(), mem.data() + mem.size()), std::vector<Region>{});
}

// Covers the guard's effect on the registry; a length of zero gives no guard at all.
TEST(SensitiveMemoryGuard, RegistersForItsLifetimeAndNothingForLengthZero) {
  static std::uint8_t buf[64];
  EXPECT_FALSE(SensitiveMemoryGuard::create(buf, 0).has_value());
  EXPECT_EQ(count_at(addr_of(buf)), 0u);
  {
    auto g = SensitiveMemoryGuard::create(buf, 64);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(count_at(addr_of(buf)), 1u);
    // Moving out of the optional leaves a moved-from guard inside it, which the reset below then
    // destroys.
    auto moved = std::move(*g);
    g.reset();  // the moved-from guard undoes nothing
    EXPECT_EQ(count_at(addr_of(buf)), 1u);
  }
  EXPECT_EQ(count_at(addr_of(buf)), 0u);
}

// The registered length is the size, 16, while the wipe must cover the whole capacity, because
// bytes beyond the size can still hold old secrets.
TEST_F(ObservedRelease, SecureBytesRegistersLengthAndWipesWholeCapacity) {
  std::vector<std::uint8_t> v(48, 0xA5);  // the spare part keeps its old bytes after resize
  v.resize(16);
  ASSERT_GE(v.capacity(), 48u);
  // Address and capacity are noted now, since v gives up its buffer in the move below.
  const std::uintptr_t at = addr_of(v.data());
  const std::size_t cap = v.capacity();
  {
    auto s = SecureBytes::from_vec(std::move(v));
    EXPECT_TRUE(s.guarded());
    EXPECT_EQ(s.size(), 16u);
    EXPECT_EQ(addr_of(s.data()), at);
    auto regions = sensitive_regions();
    EXPECT_NE(std::find(regions.begin(), regions.end(), Region{at, 16}), regions.end());
    SecureBytes moved = std::move(s);  // the buffer and its registration do not move
    EXPECT_EQ(addr_of(moved.data()), at);
    EXPECT_EQ(count_at(at), 1u);
  }
  EXPECT_EQ(count_at(at), 0u);
  // Two SecureBytes objects were destroyed, but the moved-from one owned nothing, so a single
  // release is seen.
  ASSERT_EQ(ReleaseLog::seen.size(), 1u);
  EXPECT_EQ(ReleaseLog::seen[0], std::vector<std::uint8_t>(cap, 0));
}

// A vector can be empty and still own an allocation. With 32 bytes reserved and none used there is
// no content to guard, so the registry must stay as it was.
TEST_F(ObservedRelease, EmptySecureBytesRegistersNothing) {
  const auto before = sensitive_regions();
  {
    std::vector<std::uint8_t> v;
    v.reserve(32);
    auto s = SecureBytes::from_vec(std::move(v));
    EXPECT_FALSE(s.guarded());
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(sensitive_regions(), before);
  }
  EXPECT_EQ(sensitive_regions(), before);
}

// Assigning over a live SecureBytes has to release and wipe the old buffer at once, not when the
// object is finally destroyed.
TEST_F(ObservedRelease, MoveAssignReleasesTheOldContent) {
  auto a = SecureBytes::copy_of(std::vector<std::uint8_t>{1, 2, 3});
  const auto old_at = addr_of(a.data());
  a = SecureBytes::copy_of(std::vector<std::uint8_t>{4, 5});
  EXPECT_EQ(count_at(old_at), 0u);
  // One entry, for the old three bytes; the moved-from temporary adds none.
  ASSERT_EQ(ReleaseLog::seen.size(), 1u);
  EXPECT_EQ(ReleaseLog::seen[0], std::vector<std::uint8_t>(3, 0));
  EXPECT_EQ(std::vector<std::uint8_t>(a.bytes().begin(), a.bytes().end()), (std::vector<std::uint8_t>{4, 5}));
}

// Follows one SecureScratch through a first allocation, a reuse and a growth. A reuse wipes in
// place and is not a release, so the observer sees a buffer only when its allocation is given up.
TEST_F(ObservedRelease, SecureScratchGuardsEachAllocationOnceAndWipesWhatEachValueLeaves) {
  std::uintptr_t first_at = 0;
  std::size_t first_cap = 0;
  {
    SecureScratch scratch;
    EXPECT_FALSE(scratch.guarded());
    auto a = scratch.take(16);
    std::fill(a.begin(), a.end(), 0xA5);
    first_at = addr_of(a.data());
    // The capacity may exceed the 16 bytes asked for, so later checks use this figure.
    first_cap = scratch.capacity();
    ASSERT_GE(first_cap, 16u);
    EXPECT_TRUE(scratch.guarded());
    EXPECT_EQ(count_at(first_at), 1u);

    // A shorter value reuses the allocation; nothing of the longer one survives past it.
    auto b = scratch.take(8);
    EXPECT_EQ(addr_of(b.data()), first_at);
    EXPECT_EQ(scratch.bytes().size(), 8u);
    // Reads the whole allocation, past the 8 bytes of b, because the 0xA5 fill from the longer
    // value could survive there.
    const std::vector<std::uint8_t> whole(b.data(), b.data() + first_cap);
    EXPECT_EQ(whole, std::vector<std::uint8_t>(first_cap, 0));
    EXPECT_EQ(count_at(first_at), 1u);
    EXPECT_TRUE(ReleaseLog::seen.empty());

    // A longer one than the allocation holds moves to a fresh guarded one; the old is wiped whole.
    auto c = scratch.take(first_cap + 1);
    EXPECT_EQ(c.size(), first_cap + 1);
    EXPECT_EQ(count_at(first_at), 0u);
    EXPECT_EQ(count_at(addr_of(c.data())), 1u);
    ASSERT_EQ(ReleaseLog::seen.size(), 1u);
    EXPECT_EQ(ReleaseLog::seen[0], std::vector<std::uint8_t>(first_cap, 0));
    // Fills the second buffer with nonzero bytes, so the zeros seen in its release below prove a
    // wipe.
    std::fill(c.begin(), c.end(), 0x5A);
    scratch.clear();
    EXPECT_TRUE(scratch.bytes().empty());
  }
  ASSERT_EQ(ReleaseLog::seen.size(), 2u);
  EXPECT_EQ(ReleaseLog::seen[1], std::vector<std::uint8_t>(ReleaseLog::seen[1].size(), 0));
  EXPECT_GT(ReleaseLog::seen[1].size(), first_cap);
}

// Both 32-byte halves of the storage are registered as separate regions but released as one
// 64-byte buffer.
TEST_F(ObservedRelease, MaskedKeyMasksFreshlyAndWipesOnRelease) {
  Key32 key;
  // Gives 1, 8, 15 and so on up to 218, so the key bytes are all different and nonzero.
  for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  std::uintptr_t masked_at = 0, mask_at = 0;
  {
    MaskedKey m1(key), m2(key);
    EXPECT_EQ(m1.unmask(), key);
    EXPECT_EQ(m2.unmask(), key);
    // Two maskings of the same key must differ in storage, which shows that the mask is not fixed.
    EXPECT_NE(std::memcmp(m1.storage(), m2.storage(), 32), 0);
    // Neither half is the clear key.
    EXPECT_NE(std::memcmp(m1.storage(), key.data(), 32), 0);
    EXPECT_NE(std::memcmp(m1.storage() + 32, key.data(), 32), 0);
    masked_at = addr_of(m1.storage());
    mask_at = masked_at + 32;
    EXPECT_EQ(count_at(masked_at), 1u);
    EXPECT_EQ(count_at(mask_at), 1u);
    MaskedKey moved(std::move(m1));  // storage stays put
    EXPECT_EQ(addr_of(moved.storage()), masked_at);
    EXPECT_EQ(moved.unmask(), key);
  }
  EXPECT_EQ(count_at(masked_at), 0u);
  EXPECT_EQ(count_at(mask_at), 0u);
  // m2 and moved each release one buffer; m1 gave its storage away and releases none.
  ASSERT_EQ(ReleaseLog::seen.size(), 2u);
  for (const auto& s : ReleaseLog::seen) EXPECT_EQ(s, std::vector<std::uint8_t>(64, 0));
}

// --- the fatal handler, in real child processes ---

enum class Crash { RaiseSegv, BadWrite, RaiseBus, RaiseIll, RaiseFpe, Abort, UncaughtException };

// signal is what the parent expects to find in the wait status. It need not be named by the crash:
// a bad write ends in SIGSEGV and an uncaught exception in SIGABRT.
struct CrashCase {
  const char* name;
  Crash how;
  int signal;
};

// Must not be zero, or a wiped byte could not be told from an untouched one.
constexpr std::uint8_t kSecret = 0x5C;
constexpr std::size_t kMarkerAt = 0;       // written by a terminate handler installed before ours
constexpr std::size_t kSecretAt = 256;     // registered and expected to be zeroed
constexpr std::size_t kSecretLen = 1024;

[[noreturn]] void previous_terminate_handler();
// A terminate handler takes no arguments, so it reaches the shared page through this pointer. It
// is set in the child before the handler can run.
std::uint8_t* g_shared = nullptr;
// Leaves a mark that the parent can read, then aborts, because a terminate handler must not
// return.
void previous_terminate_handler() {
  g_shared[kMarkerAt] = 0xAB;
  std::abort();
}

// Ends the process in the given way. Execution reaches the _exit at the bottom only if the signal
// failed to kill the process.
[[noreturn]] void crash(Crash how) {
  switch (how) {
    case Crash::RaiseSegv: raise(SIGSEGV); break;
    case Crash::BadWrite: {
      // An inaccessible page rather than null, which the sanitizer build would catch first.
      void* guard_page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      *static_cast<volatile int*>(guard_page) = 1;
      break;
    }
    case Crash::RaiseBus: raise(SIGBUS); break;
    case Crash::RaiseIll: raise(SIGILL); break;
    case Crash::RaiseFpe: raise(SIGFPE); break;
    case Crash::Abort: std::abort();
    case Crash::UncaughtException: {
      // An exception that leaves a thread's function calls std::terminate, so no handler further
      // up the main thread can catch it.
      std::thread t([] { throw std::runtime_error("boom"); });
      t.join();
      break;
    }
  }
  _exit(99);  // the crash did not end the process
}

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

class FatalHandler : public ::testing::TestWithParam<CrashCase> {};

// The child crashes and the parent checks three things: the signal, the wiped range with its two
// neighbouring bytes, and the marker of the earlier terminate handler.
TEST_P(FatalHandler, ZeroesRegisteredRegionsThenDiesByTheSameSignal) {
  const CrashCase& c = GetParam();
  // MAP_SHARED makes the child's writes visible here; with a private mapping the wipe would be
  // lost with the child.
  void* mem = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* page = static_cast<std::uint8_t*>(mem);
  std::memset(page, kSecret, 4096);

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Start from the dispositions a freshly started program has (the sanitizer runtime
    // installs its own handlers).
    for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) signal(s, SIG_DFL);
    g_shared = page;
    // Has to come before harden_process, so that this handler is the one already installed when
    // hardening takes place.
    std::set_terminate(previous_terminate_handler);
    harden_process();
    static std::uint8_t unrelated[32];
    auto other = register_sensitive_region(unrelated, sizeof unrelated);
    // crash() does not return, so no destructor runs and the region is still registered when the
    // signal arrives.
    auto guard = SensitiveMemoryGuard::create(page + kSecretAt, kSecretLen);
    crash(c.how);
  }

  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << c.name << ": status " << status;
  EXPECT_EQ(WTERMSIG(status), c.signal) << c.name;
  EXPECT_EQ(std::count(page + kSecretAt, page + kSecretAt + kSecretLen, 0), static_cast<long>(kSecretLen)) << c.name;
  // Bytes outside the region are left alone.
  EXPECT_EQ(page[kSecretAt - 1], kSecret);
  EXPECT_EQ(page[kSecretAt + kSecretLen], kSecret);
  // Only the terminate path calls the handler that was installed before.
  EXPECT_EQ(page[kMarkerAt], c.how == Crash::UncaughtException ? 0xAB : kSecret) << c.name;
  munmap(mem, 4096);
}

INSTANTIATE_TEST_SUITE_P(Crashes, FatalHandler,
                         ::testing::Values(CrashCase{"RaiseSegv", Crash::RaiseSegv, SIGSEGV},
                                           CrashCase{"BadWrite", Crash::BadWrite, SIGSEGV},
                                           CrashCase{"RaiseBus", Crash::RaiseBus, SIGBUS},
                                           CrashCase{"RaiseIll", Crash::RaiseIll, SIGILL},
                                           CrashCase{"RaiseFpe", Crash::RaiseFpe, SIGFPE},
                                           CrashCase{"Abort", Crash::Abort, SIGABRT},
                                           CrashCase{"UncaughtException", Crash::UncaughtException, SIGABRT}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The child registers nothing itself; the handler must still let the original signal end the
// process.
TEST(FatalHandler, EmptyRegistryStillEndsTheProcessAsBefore) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) signal(s, SIG_DFL);
    harden_process();
    harden_process();  // a second call installs nothing twice
    raise(SIGSEGV);
    _exit(99);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
}

// --- more real child processes ---

// Runs `body` in a forked child (which must end itself) and returns its wait status.
template <class F>
int status_of_child(F&& body) {
  // A result of -1 has 0x7f in its low seven bits, which Linux reads as neither exited nor
  // signalled, so the callers' assertions fail on it.
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) signal(s, SIG_DFL);
    body();
    _exit(99);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

// A page the child's writes reach the parent through, filled with kSecret.
class SharedPage {
 public:
  SharedPage() : mem_(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0)) {
    // Throwing from the constructor means the destructor never runs, so munmap isn't called on
    // MAP_FAILED.
    if (mem_ == MAP_FAILED) throw std::runtime_error("mmap failed");
    std::memset(mem_, kSecret, 4096);
  }
  ~SharedPage() { munmap(mem_, 4096); }
  // A copy would unmap the same page a second time.
  SharedPage(const SharedPage&) = delete;
  SharedPage& operator=(const SharedPage&) = delete;
  std::uint8_t* bytes() const { return static_cast<std::uint8_t*>(mem_); }
  bool zero(std::size_t at, std::size_t len) const {
    return std::all_of(bytes() + at, bytes() + at + len, [](std::uint8_t b) { return b == 0; });
  }

 private:
  void* mem_;
};

using test::drop_capabilities;

TEST(FatalHandler, WipesAfterARegionChurnEveryLiveRegionAndNoReleasedOne) {
  // 1-byte regions at every other byte: released slots are reused by later registrations.
  SharedPage page;
  constexpr std::size_t kRegions = 1500;
  const int status = status_of_child([&] {
    harden_process();
    std::vector<std::optional<SensitiveRegionGuard>> guards(kRegions);
    // Region i sits at byte 2 * i, so the last one, 1499, is at 2998 and all fit in the 4096-byte
    // page. The odd bytes between them are never registered.
    for (std::size_t i = 0; i < 1000; ++i) guards[i].emplace(register_sensitive_region(page.bytes() + 2 * i, 1));
    for (std::size_t i = 0; i < 1000; i += 3) guards[i].reset();
    for (std::size_t i = 1000; i < kRegions; ++i) guards[i].emplace(register_sensitive_region(page.bytes() + 2 * i, 1));
    raise(SIGSEGV);
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  for (std::size_t i = 0; i < kRegions; ++i) {
    // Of the first 1000 regions those divisible by 3 were released and must keep their bytes; from
    // 1000 on none was released.
    const bool live = i >= 1000 || i % 3 != 0;
    EXPECT_EQ(page.bytes()[2 * i], live ? 0 : kSecret) << "region " << i;
    EXPECT_EQ(page.bytes()[2 * i + 1], kSecret) << "gap " << i;
  }
}

TEST(FatalHandler, ACrashDuringRegistrationsOnOtherThreadsStillWipesEveryLiveRegion) {
  // Regions registered before the crash stay live; two threads keep registering and releasing
  // others in the upper half of the page while the main thread crashes.
  SharedPage page;
  // Uses bytes 0 to 999, well clear of the churning threads, which start at 2048 and 3072.
  constexpr std::size_t kStable = 500;
  const int status = status_of_child([&] {
    harden_process();
    std::vector<SensitiveRegionGuard> stable;
    stable.reserve(kStable);
    for (std::size_t i = 0; i < kStable; ++i) stable.push_back(register_sensitive_region(page.bytes() + 2 * i, 1));
    std::atomic<int> started{0};
    // Each round registers 64 regions, releases the even ones by hand and the odd ones when the
    // array goes out of scope. Lengths run from 1 to 7, so a thread stays within 70 bytes of its
    // base.
    auto churn = [&](std::size_t base) {
      started.fetch_add(1);
      for (std::size_t round = 0; round < 1'000'000; ++round) {  // ended by the crash long before
        std::optional<SensitiveRegionGuard> g[64];
        for (std::size_t i = 0; i < 64; ++i) g[i].emplace(register_sensitive_region(page.bytes() + base + i, 1 + round % 7));
        for (std::size_t i = 0; i < 64; i += 2) g[i].reset();
      }
    };
    std::thread a(churn, 2048), b(churn, 3072);
    while (started.load() < 2) sched_yield();
    // Both threads have only reported that they started; the pause lets them get into their loops
    // before the crash.
    usleep(20'000);
    raise(SIGSEGV);
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  // Only the stable regions are checked, since which churned regions were live at the crash is a
  // matter of timing.
  for (std::size_t i = 0; i < kStable; ++i) {
    EXPECT_EQ(page.bytes()[2 * i], 0) << "region " << i;
    EXPECT_EQ(page.bytes()[2 * i + 1], kSecret) << "gap " << i;
  }
}

// Volatile, so the compiler can't assume the recursion is endless or drop the code after it.
volatile bool g_keep_recursing = true;
volatile std::uint8_t g_sink = 0;

// Uses more than 2 KiB of stack per call until the stack runs out. Reading frame after the nested
// call keeps that call from becoming a tail call that reuses the frame.
[[gnu::noinline]] std::uint8_t deepen(std::size_t depth) {
  volatile std::uint8_t frame[2048];
  frame[0] = static_cast<std::uint8_t>(depth);
  if (g_keep_recursing) g_sink = deepen(depth + 1);
  return frame[0];
}

TEST(FatalHandler, StackOverflowOnAStartedThreadStillWipes) {
  SharedPage page;
  const int status = status_of_child([&] {
    harden_process();
    auto guard = SensitiveMemoryGuard::create(page.bytes() + kSecretAt, kSecretLen);
    // An alternate signal stack belongs to one thread, so the install call must run on the thread
    // that overflows. Without it the handler would have no stack to run on.
    std::thread t([] {
      install_signal_stack_for_this_thread();
      install_signal_stack_for_this_thread();  // a second call changes nothing
      deepen(0);
    });
    t.join();
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_TRUE(page.zero(kSecretAt, kSecretLen));
  EXPECT_EQ(page.bytes()[kSecretAt - 1], kSecret);
}

TEST(FatalHandler, FailedLockStillRegistersAndWipes) {
  // Without CAP_IPC_LOCK and with no locked-memory allowance, mlock fails.
  if (!kRealMlock) GTEST_SKIP() << "mlock cannot fail under the sanitizers";
  SharedPage page;
  const int status = status_of_child([&] {
    // Exit codes 10 and 11 tell which setup step failed, as the status is printed with the
    // assertion.
    if (!drop_capabilities({CAP_IPC_LOCK})) _exit(10);
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_MEMLOCK, &none) != 0) _exit(11);
    harden_process();
    auto guard = SensitiveMemoryGuard::create(page.bytes() + kSecretAt, kSecretLen);
    // The child reports through the page: 1 for yes, 2 for no. An untouched byte would still hold
    // kSecret.
    page.bytes()[0] = guard->locked() ? 1 : 2;
    const auto all = sensitive_regions();
    const Region want{addr_of(page.bytes() + kSecretAt), kSecretLen};
    page.bytes()[1] = std::find(all.begin(), all.end(), want) != all.end() ? 1 : 2;
    raise(SIGSEGV);
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(page.bytes()[0], 2) << "the lock should have failed";
  EXPECT_EQ(page.bytes()[1], 1) << "the region should be registered";
  EXPECT_TRUE(page.zero(kSecretAt, kSecretLen));
}

TEST(HardenProcess, LeavesTheProcessUndumpable) {
  const int status = status_of_child([] {
    // Turned on first, so that a 0 read afterwards can only come from harden_process.
    if (prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) _exit(10);
    harden_process();
    _exit(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 ? 0 : 1);
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(MaskedKey, UnmaskingAMovedFromKeyAborts) {
  const int status = status_of_child([] {
    Key32 key;
    key[0] = 1;
    MaskedKey a(key);
    MaskedKey b(std::move(a));
    const Key32 got = a.unmask();
    // Either exit code makes the signal check fail, and the two tell a zero key from other
    // content.
    _exit(got[0] == 0 ? 1 : 2);  // reached only when unmask returned
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
}

// The VmFlags of the mapping that holds `addr`, from /proc/self/smaps.
std::vector<std::string> vm_flags_at(std::uintptr_t addr) {
  // Walks smaps, where a header line with an address range is followed by field lines for that
  // mapping, and returns the flags of the first mapping that contains addr. The result is empty if
  // there is none.
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    unsigned long lo = 0, hi = 0;
    char dash = 0;
    std::istringstream head(line);
    // A header looks like 1000-3000 rw-p, with the dash before the first space. Field lines such
    // as Size: fail the hex parse or the dash check.
    if (head >> std::hex >> lo >> dash >> hi && dash == '-' && line.find(' ') > line.find('-')) {
      inside = addr >= lo && addr < hi;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) {
      std::istringstream flags(line.substr(8));
      std::vector<std::string> out;
      for (std::string f; flags >> f;) out.push_back(f);
      return out;
    }
  }
  return {};
}

bool has_flag(const std::vector<std::string>& flags, const char* f) {
  return std::find(flags.begin(), flags.end(), f) != flags.end();
}

// Checks the guard against the kernel's own view, where lo marks a locked mapping and dd one that
// is left out of core dumps.
TEST(SensitiveMemoryGuard, PagesAreLockedAndLeftOutOfDumpsUntilRelease) {
  void* mem = mmap(nullptr, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* p = static_cast<std::uint8_t*>(mem) + 100;
  {
    auto g = SensitiveMemoryGuard::create(p, 64);
    ASSERT_TRUE(g.has_value());
    ASSERT_TRUE(g->locked());
    ASSERT_TRUE(g->dump_excluded());
    const auto flags = vm_flags_at(addr_of(p));
    ASSERT_FALSE(flags.empty());
    // Under the sanitizers locked() is still true, as their mlock reports success, but the kernel
    // flag is missing.
    EXPECT_EQ(has_flag(flags, "lo"), kRealMlock);
    EXPECT_TRUE(has_flag(flags, "dd"));
  }
  const auto after = vm_flags_at(addr_of(p));
  ASSERT_FALSE(after.empty());
  EXPECT_FALSE(has_flag(after, "dd"));
  EXPECT_FALSE(has_flag(after, "lo"));
  munmap(mem, 2 * 4096);
}

// Locks do not nest in the kernel: a page shared by two secrets stays locked and out of dumps
// until the last guard on it goes, whichever goes first.
TEST(SensitiveMemoryGuard, ASharedPageStaysLockedUntilItsLastGuardGoes) {
  void* mem = mmap(nullptr, 3 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* base = static_cast<std::uint8_t*>(mem);
  for (const bool first_goes_first : {true, false}) {
    SCOPED_TRACE(first_goes_first);
    auto a = SensitiveMemoryGuard::create(base + 100, 64);
    // Covers bytes 4000 to 4199, so it shares page 0 with a and has page 1 to itself.
    auto b = SensitiveMemoryGuard::create(base + 4000, 200);  // spans into the second page
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->locked() && b->locked() && a->dump_excluded() && b->dump_excluded());
    (first_goes_first ? a : b).reset();
    // Offset 100 probes the shared page and 4200 the page that only b covers. If a goes first, b
    // still holds both; if b goes first, a holds just the shared page.
    for (const std::uintptr_t at : {addr_of(base + 100), addr_of(base + 4200)}) {
      const auto flags = vm_flags_at(at);
      ASSERT_FALSE(flags.empty());
      EXPECT_EQ(has_flag(flags, "lo"), kRealMlock && (at == addr_of(base + 100) || first_goes_first));
      EXPECT_EQ(has_flag(flags, "dd"), at == addr_of(base + 100) || first_goes_first);
    }
    // One of the two is already empty, and resetting an empty optional does nothing.
    a.reset();
    b.reset();
    const auto after = vm_flags_at(addr_of(base + 100));
    EXPECT_FALSE(has_flag(after, "dd"));
    EXPECT_FALSE(has_flag(after, "lo"));
  }
  munmap(mem, 3 * 4096);
}

}  // namespace
}  // namespace vault_core::platform
