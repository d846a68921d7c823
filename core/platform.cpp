#include "core/platform.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>

namespace vault_core::platform {

void secure_wipe(void* p, std::size_t n) {
  if (p && n) sodium_memzero(p, n);
}

namespace {

// Byte-wise zeroing through a volatile pointer: safe in a signal handler and never elided.
void volatile_zero(void* p, std::size_t n) noexcept {
  volatile std::uint8_t* b = static_cast<volatile std::uint8_t*>(p);
  for (std::size_t i = 0; i < n; ++i) b[i] = 0;
}

// The registry of sensitive regions. The fatal handler walks it from a signal handler, so it is
// a chunked array of atomic slots that is never reallocated (chunks are never freed) and the
// walker needs no lock. Writers take a plain mutex among themselves and, while they edit the
// slots, mark themselves in `editor`; the fatal handler claims `editor` too, waiting only a
// bounded time, so a crash never deadlocks on the registry.
constexpr std::size_t kChunkSlots = 1024;
constexpr std::size_t kMaxChunks = 4096;  // about four million live regions

struct Slot {
  std::atomic<std::uintptr_t> addr{0};  // 0: not a region (slot being rewritten)
  std::atomic<std::size_t> len{0};
};
struct Chunk {
  Slot slots[kChunkSlots];
};

struct Registry {
  pthread_mutex_t writers = PTHREAD_MUTEX_INITIALIZER;
  std::atomic<pid_t> editor{0};
  std::atomic<std::size_t> count{0};
  std::atomic<Chunk*> chunks[kMaxChunks] = {};
};

// Constant-initialised and trivially destructible: usable before main, after exit and in handlers.
constinit Registry g_registry;

Slot* slot_at(std::size_t i) noexcept {
  Chunk* c = g_registry.chunks[i / kChunkSlots].load();
  return c ? &c->slots[i % kChunkSlots] : nullptr;
}

void claim_editor(pid_t me) noexcept {
  for (;;) {
    pid_t expected = 0;
    if (g_registry.editor.compare_exchange_weak(expected, me)) return;
    sched_yield();
  }
}

class WriterLock {
 public:
  WriterLock() : me_(gettid()) {
    pthread_mutex_lock(&g_registry.writers);
    claim_editor(me_);
  }
  ~WriterLock() {
    g_registry.editor.store(0);
    pthread_mutex_unlock(&g_registry.writers);
  }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  pid_t me_;
};

// Rewrites one slot so that a walker interrupting this thread never sees a mixed pair.
void put_slot(Slot* s, std::uintptr_t addr, std::size_t len) noexcept {
  s->addr.store(0);
  s->len.store(len);
  s->addr.store(addr);
}

void registry_append(std::uintptr_t addr, std::size_t len) noexcept {
  if (addr == 0) return;
  WriterLock lock;
  const std::size_t n = g_registry.count.load();
  const std::size_t ci = n / kChunkSlots;
  if (ci >= kMaxChunks) return;  // full: the region stays unregistered rather than failing
  if (!g_registry.chunks[ci].load()) {
    Chunk* c = new (std::nothrow) Chunk;
    if (!c) return;
    g_registry.chunks[ci].store(c);
  }
  put_slot(slot_at(n), addr, len);
  g_registry.count.store(n + 1);
}

// Removes every entry at `addr`, keeping the order of the others. Entries only move towards the
// front and the count shrinks last, so an interrupted removal still shows every live region.
void registry_remove(std::uintptr_t addr) noexcept {
  WriterLock lock;
  const std::size_t n = g_registry.count.load();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    Slot* s = slot_at(i);
    const std::uintptr_t a = s->addr.load();
    if (a == addr) continue;
    if (kept != i) put_slot(slot_at(kept), a, s->len.load());
    ++kept;
  }
  g_registry.count.store(kept);
  for (std::size_t i = kept; i < n; ++i) slot_at(i)->addr.store(0);
}

// Zero-fills every registered region, oldest first. Async-signal-safe: atomics, gettid,
// sched_yield and clock_gettime only.
void wipe_all_regions() noexcept {
  const pid_t me = gettid();
  bool claimed = false;
  if (g_registry.editor.load() != me) {
    // Another thread may be mid-edit: wait for it briefly, then walk regardless.
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
      pid_t expected = 0;
      if (g_registry.editor.compare_exchange_strong(expected, me)) {
        claimed = true;
        break;
      }
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      const long long waited_ns =
          (now.tv_sec - start.tv_sec) * 1'000'000'000LL + (now.tv_nsec - start.tv_nsec);
      if (waited_ns > 200'000'000LL) break;
      sched_yield();
    }
  }
  // When this thread was itself interrupted inside an edit, the slots are frozen in a state
  // that still lists every live region; walk them as they are.
  const std::size_t n = g_registry.count.load();
  for (std::size_t i = 0; i < n; ++i) {
    Slot* s = slot_at(i);
    if (!s) break;
    const std::uintptr_t a = s->addr.load();
    const std::size_t len = s->len.load();
    if (a != 0 && len != 0) volatile_zero(reinterpret_cast<void*>(a), len);
  }
  if (claimed) g_registry.editor.store(0);
}

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kFatalSignalCount = sizeof kFatalSignals / sizeof kFatalSignals[0];
struct sigaction g_previous_actions[kFatalSignalCount];
std::terminate_handler g_previous_terminate = nullptr;

void on_fatal_signal(int sig, siginfo_t*, void*) {
  wipe_all_regions();
  // Hand the signal back to whatever handled it before (the default: the process dies).
  for (std::size_t i = 0; i < kFatalSignalCount; ++i) {
    if (kFatalSignals[i] != sig) continue;
    struct sigaction prev = g_previous_actions[i];
    if (!(prev.sa_flags & SA_SIGINFO) && prev.sa_handler == SIG_IGN) prev.sa_handler = SIG_DFL;
    sigaction(sig, &prev, nullptr);
  }
  // The signal is blocked while this handler runs; it is delivered again on return.
  raise(sig);
}

[[noreturn]] void on_terminate() {
  wipe_all_regions();
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

void install_fatal_handler() {
  // Handlers for a stack overflow need a stack of their own (this thread only).
  constexpr std::size_t kAltStackBytes = 64 * 1024;
  void* alt = mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (alt != MAP_FAILED) {
    stack_t ss{};
    ss.ss_sp = alt;
    ss.ss_size = kAltStackBytes;
    if (sigaltstack(&ss, nullptr) != 0) munmap(alt, kAltStackBytes);
  }

  struct sigaction sa{};
  sa.sa_sigaction = on_fatal_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int s : kFatalSignals) sigaddset(&sa.sa_mask, s);
  for (std::size_t i = 0; i < kFatalSignalCount; ++i) sigaction(kFatalSignals[i], &sa, &g_previous_actions[i]);

  g_previous_terminate = std::set_terminate(on_terminate);
}

std::atomic<ReleaseObserver> g_release_observer{nullptr};

void notify_release(const void* p, std::size_t n) noexcept {
  if (ReleaseObserver f = g_release_observer.load()) f(p, n);
}

// The guard has no move assignment (it pins an address), so optionals of it are filled in place.
void adopt(std::optional<SensitiveMemoryGuard>& dst, std::optional<SensitiveMemoryGuard>&& src) noexcept {
  dst.reset();
  if (src) dst.emplace(std::move(*src));
  src.reset();
}

}  // namespace

void harden_process() {
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    std::fputs("warning: could not disable core dumps\n", stderr);
  }
  static std::once_flag installed;
  std::call_once(installed, install_fatal_handler);
}

void set_release_observer(ReleaseObserver observer) noexcept { g_release_observer.store(observer); }

SensitiveRegionGuard::~SensitiveRegionGuard() {
  if (addr_ != 0) registry_remove(addr_);
}

SensitiveRegionGuard register_sensitive_region(const void* addr, std::size_t len) {
  const auto a = reinterpret_cast<std::uintptr_t>(addr);
  registry_append(a, len);
  return SensitiveRegionGuard(a, len);
}

std::vector<std::pair<std::uintptr_t, std::size_t>> sensitive_regions() {
  std::vector<std::pair<std::uintptr_t, std::size_t>> out;
  WriterLock lock;
  const std::size_t n = g_registry.count.load();
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    Slot* s = slot_at(i);
    out.emplace_back(s->addr.load(), s->len.load());
  }
  return out;
}

std::optional<std::pair<std::uintptr_t, std::uintptr_t>> page_range(std::uintptr_t start, std::size_t len,
                                                                    long page_size) {
  if (page_size <= 0) return std::nullopt;
  const auto p = static_cast<std::uintptr_t>(page_size);
  constexpr std::uintptr_t kMax = ~std::uintptr_t{0};
  if (len > kMax - start) return std::nullopt;
  const std::uintptr_t end = start + len;
  if (p - 1 > kMax - end) return std::nullopt;
  const std::uintptr_t mask = ~(p - 1);
  return std::make_pair(start & mask, (end + p - 1) & mask);
}

std::optional<SensitiveMemoryGuard> SensitiveMemoryGuard::create(const void* addr, std::size_t len) {
  if (len == 0) return std::nullopt;
  return SensitiveMemoryGuard(reinterpret_cast<std::uintptr_t>(addr), len);
}

SensitiveMemoryGuard::SensitiveMemoryGuard(std::uintptr_t addr, std::size_t len) : addr_(addr), len_(len) {
  registration_.emplace(register_sensitive_region(reinterpret_cast<const void*>(addr), len));
  locked_ = mlock(reinterpret_cast<const void*>(addr), len) == 0;
  if (auto r = page_range(addr, len, sysconf(_SC_PAGESIZE))) {
    dump_excluded_ = madvise(reinterpret_cast<void*>(r->first), r->second - r->first, MADV_DONTDUMP) == 0;
  }
}

SensitiveMemoryGuard::SensitiveMemoryGuard(SensitiveMemoryGuard&& o) noexcept
    : registration_(std::move(o.registration_)),
      addr_(o.addr_),
      len_(std::exchange(o.len_, 0)),
      locked_(std::exchange(o.locked_, false)),
      dump_excluded_(std::exchange(o.dump_excluded_, false)) {
  o.registration_.reset();
}

SensitiveMemoryGuard::~SensitiveMemoryGuard() {
  if (len_ == 0) return;
  if (dump_excluded_) {
    if (auto r = page_range(addr_, len_, sysconf(_SC_PAGESIZE))) {
      madvise(reinterpret_cast<void*>(r->first), r->second - r->first, MADV_DODUMP);
    }
  }
  if (locked_) munlock(reinterpret_cast<const void*>(addr_), len_);
  registration_.reset();
}

// --- SecureBytes ---

SecureBytes SecureBytes::from_vec(std::vector<std::uint8_t>&& v) {
  SecureBytes s;
  s.buf_ = std::move(v);
  adopt(s.guard_, SensitiveMemoryGuard::create(s.buf_.data(), s.buf_.size()));
  return s;
}

SecureBytes SecureBytes::copy_of(std::span<const std::uint8_t> b) {
  return from_vec(std::vector<std::uint8_t>(b.begin(), b.end()));
}

SecureBytes::SecureBytes(SecureBytes&& o) noexcept : buf_(std::move(o.buf_)) { adopt(guard_, std::move(o.guard_)); }

SecureBytes& SecureBytes::operator=(SecureBytes&& o) noexcept {
  if (this == &o) return *this;
  release();
  buf_ = std::move(o.buf_);
  adopt(guard_, std::move(o.guard_));
  return *this;
}

SecureBytes::~SecureBytes() { release(); }

void SecureBytes::release() noexcept {
  std::uint8_t* p = buf_.data();
  const std::size_t cap = buf_.capacity();
  volatile_zero(p, buf_.size());
  buf_.clear();
  // Spare capacity may hold bytes from before the vector was handed over.
  volatile_zero(p, cap);
  guard_.reset();
  if (cap) notify_release(p, cap);
  std::vector<std::uint8_t>().swap(buf_);
}

// --- MaskedKey ---

struct MaskedKey::Halves {
  std::uint8_t bytes[64];  // masked half, then mask half
  std::optional<SensitiveMemoryGuard> masked_guard;
  std::optional<SensitiveMemoryGuard> mask_guard;
};

MaskedKey::MaskedKey(std::span<const std::uint8_t, 32> key) : h_(std::make_unique<Halves>()) {
  static const bool sodium_ready = sodium_init() >= 0;
  if (!sodium_ready) std::abort();
  std::uint8_t* masked = h_->bytes;
  std::uint8_t* mask = h_->bytes + 32;
  randombytes_buf(mask, 32);
  for (std::size_t i = 0; i < 32; ++i) masked[i] = key[i] ^ mask[i];
  adopt(h_->masked_guard, SensitiveMemoryGuard::create(masked, 32));
  adopt(h_->mask_guard, SensitiveMemoryGuard::create(mask, 32));
}

MaskedKey::MaskedKey(MaskedKey&&) noexcept = default;

MaskedKey& MaskedKey::operator=(MaskedKey&& o) noexcept {
  if (this != &o) {
    release();
    h_ = std::move(o.h_);
  }
  return *this;
}

MaskedKey::~MaskedKey() { release(); }

Key32 MaskedKey::unmask() const {
  Key32 k;
  if (!h_) return k;
  for (std::size_t i = 0; i < 32; ++i) k[i] = h_->bytes[i] ^ h_->bytes[32 + i];
  return k;
}

const std::uint8_t* MaskedKey::storage() const { return h_ ? h_->bytes : nullptr; }

void MaskedKey::release() noexcept {
  if (!h_) return;
  volatile_zero(h_->bytes, sizeof h_->bytes);
  h_->masked_guard.reset();
  h_->mask_guard.reset();
  notify_release(h_->bytes, sizeof h_->bytes);
  h_.reset();
}

}  // namespace vault_core::platform
