#pragma once
// Secret memory: locked, excluded from core dumps, wiped on release and on a crash.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace vault_core::platform {

// Forbids core dumps and installs the fatal handler that wipes every registered region; also
// gives the calling thread its alternate signal stack.
void harden_process();

// Gives the calling thread an alternate signal stack (unless it has one), so that the fatal
// handler can still run, and wipe, after this thread overflows its stack. Every thread the
// program starts calls this first; the stack is unmapped when the thread ends. Idempotent.
void install_signal_stack_for_this_thread() noexcept;

// Overwrites bytes with stores the compiler may not remove.
void secure_wipe(void* p, std::size_t n);

// Membership of one region in the process-wide list that the fatal handler zero-fills. Releasing
// it removes every entry at its start address, whatever their lengths.
class SensitiveRegionGuard {
 public:
  SensitiveRegionGuard(std::uintptr_t addr, std::size_t len) : addr_(addr), len_(len) {}
  SensitiveRegionGuard(SensitiveRegionGuard&& o) noexcept : addr_(std::exchange(o.addr_, 0)), len_(o.len_) {}
  SensitiveRegionGuard& operator=(SensitiveRegionGuard&&) = delete;
  SensitiveRegionGuard(const SensitiveRegionGuard&) = delete;
  ~SensitiveRegionGuard();
  std::uintptr_t address() const { return addr_; }
  std::size_t length() const { return len_; }

 private:
  std::uintptr_t addr_;
  std::size_t len_;
};

// Constant time, as is releasing the guard (per entry at its address). Never fails; a region that
// cannot be recorded (registry full, out of memory) stays unregistered.
SensitiveRegionGuard register_sensitive_region(const void* addr, std::size_t len);

// Snapshot of the registered regions (for tests and diagnostics): exactly the live entries, in no
// particular order, since released slots are reused.
std::vector<std::pair<std::uintptr_t, std::size_t>> sensitive_regions();

// Locks one region, excludes its pages from dumps and registers it; undone on release.
class SensitiveMemoryGuard {
 public:
  // No guard for length 0. Never fails: lock/advise failures are recorded in the flags.
  static std::optional<SensitiveMemoryGuard> create(const void* addr, std::size_t len);
  SensitiveMemoryGuard(SensitiveMemoryGuard&& o) noexcept;
  SensitiveMemoryGuard& operator=(SensitiveMemoryGuard&&) = delete;
  SensitiveMemoryGuard(const SensitiveMemoryGuard&) = delete;
  ~SensitiveMemoryGuard();
  bool locked() const { return locked_; }
  bool dump_excluded() const { return dump_excluded_; }

 private:
  SensitiveMemoryGuard(std::uintptr_t addr, std::size_t len);
  std::optional<SensitiveRegionGuard> registration_;
  std::uintptr_t addr_ = 0;
  std::size_t len_ = 0;
  bool locked_ = false;
  bool dump_excluded_ = false;
};

// Called with each secret buffer (its whole allocation) after it was wiped and just before it is
// freed. Lets tests see the wipe without reading freed memory; nothing is set in production.
using ReleaseObserver = void (*)(const void* p, std::size_t n);
void set_release_observer(ReleaseObserver observer) noexcept;

// Page range [begin, end) covering a region, or nothing on overflow.
std::optional<std::pair<std::uintptr_t, std::uintptr_t>> page_range(std::uintptr_t start, std::size_t len,
                                                                    long page_size);

// Owned secret bytes (decrypted plaintext). The heap buffer never moves or grows.
class SecureBytes {
 public:
  SecureBytes() = default;
  static SecureBytes from_vec(std::vector<std::uint8_t>&& v);
  static SecureBytes copy_of(std::span<const std::uint8_t> b);
  SecureBytes(SecureBytes&& o) noexcept;
  SecureBytes& operator=(SecureBytes&& o) noexcept;
  SecureBytes(const SecureBytes&) = delete;
  SecureBytes& operator=(const SecureBytes&) = delete;
  ~SecureBytes();

  std::span<const std::uint8_t> bytes() const { return {buf_.data(), buf_.size()}; }
  const std::uint8_t* data() const { return buf_.data(); }
  std::size_t size() const { return buf_.size(); }
  bool empty() const { return buf_.empty(); }
  bool guarded() const { return guard_.has_value(); }

 private:
  void release() noexcept;
  std::vector<std::uint8_t> buf_;
  std::optional<SensitiveMemoryGuard> guard_;
};

// One secret buffer reused for values opened one after another (a pass over many rows): locked
// and kept out of dumps once per allocation, not once per value. Each take wipes the value it
// held; a take longer than the allocation moves to a fresh guarded one and wipes the old whole.
class SecureScratch {
 public:
  SecureScratch() = default;
  SecureScratch(const SecureScratch&) = delete;
  SecureScratch& operator=(const SecureScratch&) = delete;
  ~SecureScratch();

  // n writable bytes (zeroed), valid until the next take, clear or the scratch's end.
  std::span<std::uint8_t> take(std::size_t n);
  // Wipes the held value; keeps the allocation.
  void clear() noexcept;
  std::span<const std::uint8_t> bytes() const { return {buf_.data(), size_}; }
  std::size_t capacity() const { return buf_.size(); }
  bool guarded() const { return guard_.has_value(); }

 private:
  void release() noexcept;
  std::vector<std::uint8_t> buf_;  // its whole length is the allocation, guarded whole
  std::size_t size_ = 0;
  std::optional<SensitiveMemoryGuard> guard_;
};

// A fixed-size secret (every copy of a key) that wipes itself when released.
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() { bytes_.fill(0); }
  explicit SecretArray(std::span<const std::uint8_t, N> b) {
    for (std::size_t i = 0; i < N; ++i) bytes_[i] = b[i];
  }
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray&) = default;
  ~SecretArray() { secure_wipe(bytes_.data(), N); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  std::span<const std::uint8_t, N> bytes() const { return std::span<const std::uint8_t, N>(bytes_); }
  std::span<std::uint8_t, N> mut_bytes() { return std::span<std::uint8_t, N>(bytes_); }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
  bool operator==(const SecretArray& o) const { return bytes_ == o.bytes_; }

 private:
  std::array<std::uint8_t, N> bytes_;
};

using Key32 = SecretArray<32>;

// The 32-byte vault key as the open vault holds it: key XOR mask, never in the clear.
class MaskedKey {
 public:
  explicit MaskedKey(std::span<const std::uint8_t, 32> key);
  explicit MaskedKey(const Key32& key) : MaskedKey(key.bytes()) {}
  MaskedKey(MaskedKey&&) noexcept;  // defined where Halves is complete
  MaskedKey& operator=(MaskedKey&&) noexcept;
  MaskedKey(const MaskedKey&) = delete;
  MaskedKey& operator=(const MaskedKey&) = delete;
  ~MaskedKey();

  // Aborts the process on a moved-from key: there is no key to give.
  Key32 unmask() const;
  // Address of the 64 bytes of storage (masked half, then mask half), for tests.
  const std::uint8_t* storage() const;

 private:
  struct Halves;
  void release() noexcept;
  std::unique_ptr<Halves> h_;
};

}  // namespace vault_core::platform
