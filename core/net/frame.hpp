#pragma once
// Length-prefixed message framing of the request-response protocols: a 4-byte big-endian body
// length, then the body. Each protocol has its own body limit.
#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace vault_core::net {

inline constexpr std::size_t kFrameHeaderSize = 4;
inline constexpr std::uint32_t kSyncFrameLimit = 67'108'864;  // 64 MiB
inline constexpr std::uint32_t kPairFrameLimit = 83'886'080;  // 80 MiB

inline std::array<std::uint8_t, kFrameHeaderSize> encode_frame_length(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

inline std::uint32_t decode_frame_length(std::span<const std::uint8_t, kFrameHeaderSize> b) {
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

inline std::string frame_too_large(std::uint64_t length, std::uint64_t limit) {
  return "message too large: " + std::to_string(length) + " > " + std::to_string(limit);
}

}  // namespace vault_core::net
