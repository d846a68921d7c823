#pragma once
// Deterministic randomness and a nanosecond clock for the pairing tests.
#include <sodium.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/pair/pairing.hpp"

namespace vault_core::test {

// Hands out the queued chunks in order, each to a draw of its own size; the OS generator serves
// every other draw.
class ScriptedBytes final : public pairing::ByteSource {
 public:
  void push(std::vector<std::uint8_t> chunk) { chunks_.push_back(std::move(chunk)); }
  // Draws that make the host's PIN read `pin` (digit d comes from the value ceil(d * 2^32 / 10)).
  void push_pin(const std::string& pin) {
    for (char c : pin) {
      const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      push_u32(static_cast<std::uint32_t>(((d << 32) + 9) / 10));
    }
  }
  void push_u32(std::uint32_t v) {
    push({static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)});
  }
  void fill(std::span<std::uint8_t> out) override {
    if (!chunks_.empty() && chunks_.front().size() == out.size()) {
      std::copy(chunks_.front().begin(), chunks_.front().end(), out.begin());
      chunks_.pop_front();
      return;
    }
    randombytes_buf(out.data(), out.size());
  }
  std::size_t left() const { return chunks_.size(); }

 private:
  std::deque<std::vector<std::uint8_t>> chunks_;
};

class NanoClock final : public Clock {
 public:
  std::uint64_t wall_ms() const override { return 1'700'000'000'000ULL; }
  std::chrono::steady_clock::time_point monotonic() const override { return now_; }
  void advance(std::chrono::nanoseconds d) { now_ += d; }

 private:
  std::chrono::steady_clock::time_point now_{};
};

}  // namespace vault_core::test
