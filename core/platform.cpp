#include "core/platform.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <tuple>
#include <unordered_map>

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
// walker needs no lock. Released slots go on a free list and are reused, so registering and
// releasing cost O(1) and the walk covers the most slots ever live at once, not the history.
// An address map (writers only) finds every slot of one start address, since a release removes
// them all. Writers take a plain mutex among themselves and, while they edit the slots, mark
// themselves in `editor`; the fatal handler claims `editor` too, waiting only a bounded time, so a
// crash never deadlocks on the registry.
constexpr std::size_t kChunkSlots = 1024;
constexpr std::size_t kMaxChunks = 4096;  // about four million live regions
constexpr std::size_t kNoSlot = ~std::size_t{0};

struct Slot {
  // Odd while a writer rewrites the slot: lets a walker that could not claim `editor` read a
  // consistent pair.
  std::atomic<std::uint32_t> seq{0};
  std::atomic<std::uintptr_t> addr{0};  // 0: free
  std::atomic<std::size_t> len{0};
  std::size_t next = kNoSlot;  // writers only: the next free slot, or the next slot at this address
};
struct Chunk {
  Slot slots[kChunkSlots];
};

struct Registry {
  pthread_mutex_t writers = PTHREAD_MUTEX_INITIALIZER;
  std::atomic<pid_t> editor{0};
  std::atomic<std::size_t> used{0};  // slots [0, used) have been handed out at least once
  std::size_t free_head = kNoSlot;   // writers only
  std::atomic<Chunk*> chunks[kMaxChunks] = {};
};

// Constant-initialised and trivially destructible: usable before main, after exit and in handlers.
constinit Registry g_registry;

// Start address -> first slot of its chain (linked through Slot::next). Writers only. Leaked on
// purpose: guards released by static destructors after it would otherwise be gone.
std::unordered_map<std::uintptr_t, std::size_t>& by_address() {
  static auto* map = new std::unordered_map<std::uintptr_t, std::size_t>();
  return *map;
}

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

// gettid is a system call; guards are made by the ten thousand when an index is built. The copy
// is per thread, and a forked child (whose one thread has a new id) drops it.
thread_local pid_t t_thread_id = 0;

pid_t writer_id() noexcept {
  static const bool reset_on_fork = pthread_atfork(nullptr, nullptr, [] { t_thread_id = 0; }) == 0;
  if (t_thread_id == 0 || !reset_on_fork) t_thread_id = gettid();
  return t_thread_id;
}

class WriterLock {
 public:
  WriterLock() : me_(writer_id()) {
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

// The length goes in before the address, so a walker that sees the address sees its length.
void fill_slot(Slot* s, std::uintptr_t addr, std::size_t len) noexcept {
  s->seq.fetch_add(1);
  s->len.store(len);
  s->addr.store(addr);
  s->seq.fetch_add(1);
}

void clear_slot(Slot* s) noexcept {
  s->seq.fetch_add(1);
  s->addr.store(0);
  s->seq.fetch_add(1);
}

// A free slot (its address already 0), or kNoSlot when the registry is full.
std::size_t take_slot() noexcept {
  if (g_registry.free_head != kNoSlot) {
    const std::size_t i = g_registry.free_head;
    g_registry.free_head = slot_at(i)->next;
    return i;
  }
  const std::size_t i = g_registry.used.load();
  const std::size_t ci = i / kChunkSlots;
  if (ci >= kMaxChunks) return kNoSlot;
  if (!g_registry.chunks[ci].load()) {
    Chunk* c = new (std::nothrow) Chunk;
    if (!c) return kNoSlot;
    g_registry.chunks[ci].store(c);
  }
  g_registry.used.store(i + 1);
  return i;
}

void give_back(std::size_t i) noexcept {
  slot_at(i)->next = g_registry.free_head;
  g_registry.free_head = i;
}

void registry_append(std::uintptr_t addr, std::size_t len) noexcept {
  if (addr == 0) return;
  WriterLock lock;
  const std::size_t i = take_slot();
  if (i == kNoSlot) return;  // full: the region stays unregistered rather than failing
  std::size_t* head = nullptr;
  try {
    head = &by_address().try_emplace(addr, kNoSlot).first->second;
  } catch (...) {
    give_back(i);
    return;
  }
  Slot* s = slot_at(i);
  s->next = *head;
  *head = i;
  fill_slot(s, addr, len);
}

// Removes every entry at `addr`. Each slot is cleared by one store, so an interrupted removal
// still shows every region that is not being removed.
void registry_remove(std::uintptr_t addr) noexcept {
  WriterLock lock;
  auto& map = by_address();
  const auto it = map.find(addr);
  if (it == map.end()) return;
  for (std::size_t i = it->second; i != kNoSlot;) {
    Slot* s = slot_at(i);
    const std::size_t next = s->next;
    clear_slot(s);
    give_back(i);
    i = next;
  }
  map.erase(it);
}

// One slot's pair. `stable`: no writer can change the slots while we read (we hold `editor`, or
// this thread was interrupted inside its own edit). Otherwise the slot's sequence number tells a
// consistent read apart; a slot that never reads consistently is being rewritten throughout and
// holds no region that was registered before the crash.
bool read_slot(const Slot* s, bool stable, std::uintptr_t& addr, std::size_t& len) noexcept {
  if (stable) {
    addr = s->addr.load();
    len = s->len.load();
    return true;
  }
  for (int tries = 0; tries < 10'000; ++tries) {
    const std::uint32_t before = s->seq.load();
    if (before % 2 == 0) {
      addr = s->addr.load();
      len = s->len.load();
      if (s->seq.load() == before) return true;
    }
    sched_yield();
  }
  return false;
}

// Zero-fills every registered region. Async-signal-safe: atomics, gettid, sched_yield and
// clock_gettime only.
void wipe_all_regions() noexcept {
  const pid_t me = gettid();
  bool claimed = false;
  const bool interrupted_own_edit = g_registry.editor.load() == me;
  if (!interrupted_own_edit) {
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
  const bool stable = claimed || interrupted_own_edit;
  const std::size_t n = g_registry.used.load();
  for (std::size_t i = 0; i < n; ++i) {
    Slot* s = slot_at(i);
    if (!s) break;
    std::uintptr_t a = 0;
    std::size_t len = 0;
    if (read_slot(s, stable, a, len) && a != 0 && len != 0) volatile_zero(reinterpret_cast<void*>(a), len);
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

// The alternate signal stack this thread installed, unmapped when the thread ends. A stack
// that someone else installed first (a sanitizer runtime) is left in place and not owned.
class ThreadSignalStack {
 public:
  ThreadSignalStack() = default;
  ThreadSignalStack(const ThreadSignalStack&) = delete;
  ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;
  ~ThreadSignalStack() {
    if (!base_) return;
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == usable()) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      sigaltstack(&off, nullptr);
    }
    munmap(base_, total_);
  }

  void install() noexcept {
    if (done_) return;
    done_ = true;
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
    const long page = sysconf(_SC_PAGESIZE);
    const std::size_t guard = page > 0 ? static_cast<std::size_t>(page) : 4096;
    std::size_t size = 64 * 1024;
    if (const long min = sysconf(_SC_SIGSTKSZ); min > 0 && static_cast<std::size_t>(min) > size) {
      size = static_cast<std::size_t>(min);
    }
    // One inaccessible page below the stack: an overflowing handler faults instead of writing
    // into whatever lies beneath.
    void* base = mmap(nullptr, guard + size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return;
    mprotect(base, guard, PROT_NONE);
    base_ = base;
    total_ = guard + size;
    guard_ = guard;
    stack_t ss{};
    ss.ss_sp = usable();
    ss.ss_size = size;
    if (sigaltstack(&ss, nullptr) != 0) {
      munmap(base_, total_);
      base_ = nullptr;
    }
  }

 private:
  void* usable() const { return static_cast<std::uint8_t*>(base_) + guard_; }
  void* base_ = nullptr;
  std::size_t total_ = 0;
  std::size_t guard_ = 0;
  bool done_ = false;
};

thread_local ThreadSignalStack t_signal_stack;

void install_fatal_handler() {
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
  install_signal_stack_for_this_thread();
  static std::once_flag installed;
  std::call_once(installed, install_fatal_handler);
}

void install_signal_stack_for_this_thread() noexcept { t_signal_stack.install(); }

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
  const std::size_t n = g_registry.used.load();
  for (std::size_t i = 0; i < n; ++i) {
    const Slot* s = slot_at(i);
    if (const std::uintptr_t a = s->addr.load(); a != 0) out.emplace_back(a, s->len.load());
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

namespace {

// mlock and MADV_DONTDUMP do not nest: the first unlock of a page unlocks it for every secret on
// it. So pages are counted, locked and excluded when their first guard comes and released when
// their last one goes; a guard on pages that are already held makes no system call.
struct PageState {
  std::size_t guards = 0;
  bool locked = false;
  bool excluded = false;
};

struct PageTable {
  std::mutex mutex;
  std::unordered_map<std::uintptr_t, PageState> pages;
};

PageTable& page_table() {
  static PageTable* table = new PageTable;  // never destroyed: guards may outlive static teardown
  return *table;
}

std::uintptr_t page_size_bytes() {
  static const std::uintptr_t size = [] {
    const long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<std::uintptr_t>(p) : std::uintptr_t{4096};
  }();
  return size;
}

// Takes the pages of [addr, addr + len): (all locked, all excluded from dumps).
std::pair<bool, bool> hold_pages(std::uintptr_t addr, std::size_t len) {
  const std::uintptr_t page = page_size_bytes();
  const auto range = page_range(addr, len, static_cast<long>(page));
  if (!range) return {false, false};
  PageTable& t = page_table();
  std::lock_guard lock(t.mutex);
  bool locked = true, excluded = true;
  // Runs of pages that need the calls, made one call per run.
  std::uintptr_t run = 0, run_end = 0;
  auto flush = [&] {
    if (run == run_end) return;
    const bool l = mlock(reinterpret_cast<const void*>(run), run_end - run) == 0;
    const bool e = madvise(reinterpret_cast<void*>(run), run_end - run, MADV_DONTDUMP) == 0;
    for (std::uintptr_t p = run; p < run_end; p += page) {
      PageState& st = t.pages[p];
      st.locked = l;
      st.excluded = e;
    }
    locked = locked && l;
    excluded = excluded && e;
    run = run_end = 0;
  };
  for (std::uintptr_t p = range->first; p < range->second; p += page) {
    PageState& st = t.pages[p];
    const bool fresh = st.guards++ == 0 || !st.locked || !st.excluded;
    if (fresh) {
      if (run == run_end) run = p;
      run_end = p + page;
    } else {
      flush();
    }
  }
  flush();
  return {locked, excluded};
}

void release_pages(std::uintptr_t addr, std::size_t len) {
  const std::uintptr_t page = page_size_bytes();
  const auto range = page_range(addr, len, static_cast<long>(page));
  if (!range) return;
  PageTable& t = page_table();
  std::lock_guard lock(t.mutex);
  for (std::uintptr_t p = range->first; p < range->second; p += page) {
    auto it = t.pages.find(p);
    if (it == t.pages.end()) continue;
    if (--it->second.guards != 0) continue;
    if (it->second.excluded) madvise(reinterpret_cast<void*>(p), page, MADV_DODUMP);
    if (it->second.locked) munlock(reinterpret_cast<const void*>(p), page);
    t.pages.erase(it);
  }
}

}  // namespace

std::optional<SensitiveMemoryGuard> SensitiveMemoryGuard::create(const void* addr, std::size_t len) {
  if (len == 0) return std::nullopt;
  return SensitiveMemoryGuard(reinterpret_cast<std::uintptr_t>(addr), len);
}

SensitiveMemoryGuard::SensitiveMemoryGuard(std::uintptr_t addr, std::size_t len) : addr_(addr), len_(len) {
  registration_.emplace(register_sensitive_region(reinterpret_cast<const void*>(addr), len));
  std::tie(locked_, dump_excluded_) = hold_pages(addr, len);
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
  release_pages(addr_, len_);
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

// --- SecureScratch ---

SecureScratch::~SecureScratch() { release(); }

std::span<std::uint8_t> SecureScratch::take(std::size_t n) {
  if (n > buf_.size()) {
    // Doubling keeps the number of guarded allocations of a pass logarithmic in its largest value.
    const std::size_t grown = std::max({n, 2 * buf_.size(), std::size_t{256}});
    release();
    buf_.resize(grown);
    adopt(guard_, SensitiveMemoryGuard::create(buf_.data(), buf_.size()));
  } else {
    volatile_zero(buf_.data(), size_);
  }
  size_ = n;
  return {buf_.data(), n};
}

void SecureScratch::clear() noexcept {
  volatile_zero(buf_.data(), size_);
  size_ = 0;
}

void SecureScratch::release() noexcept {
  std::uint8_t* p = buf_.data();
  const std::size_t cap = buf_.capacity();
  volatile_zero(p, cap);
  size_ = 0;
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
  // A moved-from key has no halves; an all-zero key would seal with a key anyone can guess.
  if (!h_) std::abort();
  Key32 k;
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
