#include "core/platform.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace vault_core::platform {
namespace {

using Region = std::pair<std::uintptr_t, std::size_t>;

std::size_t count_at(std::uintptr_t addr) {
  auto all = sensitive_regions();
  return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const Region& r) { return r.first == addr; }));
}

std::uintptr_t addr_of(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// Copies of whatever the release observer was shown.
struct ReleaseLog {
  static inline std::vector<std::vector<std::uint8_t>> seen;
  static void record(const void* p, std::size_t n) {
    auto b = static_cast<const std::uint8_t*>(p);
    seen.emplace_back(b, b + n);
  }
};

class ObservedRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    ReleaseLog::seen.clear();
    set_release_observer(&ReleaseLog::record);
  }
  void TearDown() override { set_release_observer(nullptr); }
};

TEST(PageRange, CoversTheRegionOrOverflows) {
  constexpr auto kMax = ~std::uintptr_t{0};
  struct Case {
    std::uintptr_t start;
    std::size_t len;
    long page;
    std::optional<std::pair<std::uintptr_t, std::uintptr_t>> want;
  };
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

TEST(SensitiveRegions, KeepRegistrationOrderAndRemoveByAddress) {
  alignas(16) static std::uint8_t a[16], b[16];
  {
    auto ga = register_sensitive_region(a, 16);
    auto gb = register_sensitive_region(b, 16);
    auto ga2 = register_sensitive_region(a, 8);  // same start, other length
    auto all = sensitive_regions();
    std::vector<Region> ours;
    for (auto& r : all)
      if (r.first == addr_of(a) || r.first == addr_of(b)) ours.push_back(r);
    EXPECT_EQ(ours, (std::vector<Region>{{addr_of(a), 16}, {addr_of(b), 16}, {addr_of(a), 8}}));

    // Moving a guard keeps the entry in place.
    SensitiveRegionGuard moved(std::move(gb));
    EXPECT_EQ(count_at(addr_of(b)), 1u);
    {
      SensitiveRegionGuard drop(std::move(ga2));
    }
    // Releasing either guard at `a` removes both entries; `b` stays.
    EXPECT_EQ(count_at(addr_of(a)), 0u);
    EXPECT_EQ(count_at(addr_of(b)), 1u);
  }
  EXPECT_EQ(count_at(addr_of(b)), 0u);
}

TEST(SensitiveRegions, ManyRegionsSurviveGrowthAndRemoval) {
  // More than one chunk of slots, removed from the middle out.
  std::vector<std::uint8_t> mem(3000);
  std::vector<std::optional<SensitiveRegionGuard>> guards;
  for (std::size_t i = 0; i < mem.size(); ++i) guards.emplace_back(register_sensitive_region(&mem[i], 1));
  for (std::size_t i = 0; i < mem.size(); i += 2) guards[i].reset();
  std::vector<std::uintptr_t> left;
  for (auto& r : sensitive_regions())
    if (r.first >= addr_of(mem.data()) && r.first < addr_of(mem.data() + mem.size())) left.push_back(r.first);
  ASSERT_EQ(left.size(), mem.size() / 2);
  for (std::size_t k = 0; k < left.size(); ++k) EXPECT_EQ(left[k], addr_of(&mem[2 * k + 1]));
}

TEST(SensitiveMemoryGuard, RegistersForItsLifetimeAndNothingForLengthZero) {
  static std::uint8_t buf[64];
  EXPECT_FALSE(SensitiveMemoryGuard::create(buf, 0).has_value());
  EXPECT_EQ(count_at(addr_of(buf)), 0u);
  {
    auto g = SensitiveMemoryGuard::create(buf, 64);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(count_at(addr_of(buf)), 1u);
    auto moved = std::move(*g);
    g.reset();  // the moved-from guard undoes nothing
    EXPECT_EQ(count_at(addr_of(buf)), 1u);
  }
  EXPECT_EQ(count_at(addr_of(buf)), 0u);
}

TEST_F(ObservedRelease, SecureBytesRegistersLengthAndWipesWholeCapacity) {
  std::vector<std::uint8_t> v(48, 0xA5);  // the spare part keeps its old bytes after resize
  v.resize(16);
  ASSERT_GE(v.capacity(), 48u);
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
  ASSERT_EQ(ReleaseLog::seen.size(), 1u);
  EXPECT_EQ(ReleaseLog::seen[0], std::vector<std::uint8_t>(cap, 0));
}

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

TEST_F(ObservedRelease, MoveAssignReleasesTheOldContent) {
  auto a = SecureBytes::copy_of(std::vector<std::uint8_t>{1, 2, 3});
  const auto old_at = addr_of(a.data());
  a = SecureBytes::copy_of(std::vector<std::uint8_t>{4, 5});
  EXPECT_EQ(count_at(old_at), 0u);
  ASSERT_EQ(ReleaseLog::seen.size(), 1u);
  EXPECT_EQ(ReleaseLog::seen[0], std::vector<std::uint8_t>(3, 0));
  EXPECT_EQ(std::vector<std::uint8_t>(a.bytes().begin(), a.bytes().end()), (std::vector<std::uint8_t>{4, 5}));
}

TEST_F(ObservedRelease, MaskedKeyMasksFreshlyAndWipesOnRelease) {
  Key32 key;
  for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  std::uintptr_t masked_at = 0, mask_at = 0;
  {
    MaskedKey m1(key), m2(key);
    EXPECT_EQ(m1.unmask(), key);
    EXPECT_EQ(m2.unmask(), key);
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
  ASSERT_EQ(ReleaseLog::seen.size(), 2u);
  for (const auto& s : ReleaseLog::seen) EXPECT_EQ(s, std::vector<std::uint8_t>(64, 0));
}

// --- the fatal handler, in real child processes ---

enum class Crash { RaiseSegv, BadWrite, RaiseBus, RaiseIll, RaiseFpe, Abort, UncaughtException };

struct CrashCase {
  const char* name;
  Crash how;
  int signal;
};

constexpr std::uint8_t kSecret = 0x5C;
constexpr std::size_t kMarkerAt = 0;       // written by a terminate handler installed before ours
constexpr std::size_t kSecretAt = 256;     // registered and expected to be zeroed
constexpr std::size_t kSecretLen = 1024;

[[noreturn]] void previous_terminate_handler();
std::uint8_t* g_shared = nullptr;
void previous_terminate_handler() {
  g_shared[kMarkerAt] = 0xAB;
  std::abort();
}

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
      std::thread t([] { throw std::runtime_error("boom"); });
      t.join();
      break;
    }
  }
  _exit(99);  // the crash did not end the process
}

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

class FatalHandler : public ::testing::TestWithParam<CrashCase> {};

TEST_P(FatalHandler, ZeroesRegisteredRegionsThenDiesByTheSameSignal) {
  const CrashCase& c = GetParam();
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
    std::set_terminate(previous_terminate_handler);
    harden_process();
    static std::uint8_t unrelated[32];
    auto other = register_sensitive_region(unrelated, sizeof unrelated);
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

}  // namespace
}  // namespace vault_core::platform
