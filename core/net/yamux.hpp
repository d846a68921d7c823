#pragma once
// Yamux frame headers: 12 bytes, big-endian (version, type, flags, stream id, length).
// Namespace vault_core::net::yamux.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/codec/decoded.hpp"

namespace vault_core::net::yamux {

inline constexpr std::string_view kProtocolId = "/yamux/1.0.0";
inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::uint32_t kInitialWindow = 256 * 1024;

enum class Type : std::uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };
inline constexpr std::uint16_t kSyn = 0x1;
inline constexpr std::uint16_t kAck = 0x2;
inline constexpr std::uint16_t kFin = 0x4;
inline constexpr std::uint16_t kRst = 0x8;
inline constexpr std::uint32_t kGoAwayNormal = 0;
inline constexpr std::uint32_t kGoAwayProtocolError = 1;
inline constexpr std::uint32_t kGoAwayInternalError = 2;

struct Header {
  Type type = Type::Data;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;
  bool operator==(const Header&) const = default;
};

std::array<std::uint8_t, kHeaderSize> encode_header(const Header& h);
// Failures: "unsupported yamux version {}", "unknown yamux frame type {}", "unknown yamux flags {}",
// "yamux {} frame on stream {}" (ping or go-away off stream 0).
codec::Decoded<Header> decode_header(std::span<const std::uint8_t, kHeaderSize> bytes);

}  // namespace vault_core::net::yamux
