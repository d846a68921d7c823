/*
 * Converts yamux frame headers between the Header struct and their 12 wire bytes. Encoding writes
 * the fields as given, while decoding refuses bad versions, types, flags and stream ids, so a
 * Header can be encoded that decode_header rejects.
 */
#include "core/net/yamux.hpp"

#include <string>

namespace vault_core::net::yamux {

std::array<std::uint8_t, kHeaderSize> encode_header(const Header& h) {
  return {0,
          static_cast<std::uint8_t>(h.type),
          static_cast<std::uint8_t>(h.flags >> 8),
          static_cast<std::uint8_t>(h.flags),
          static_cast<std::uint8_t>(h.stream_id >> 24),
          static_cast<std::uint8_t>(h.stream_id >> 16),
          static_cast<std::uint8_t>(h.stream_id >> 8),
          static_cast<std::uint8_t>(h.stream_id),
          static_cast<std::uint8_t>(h.length >> 24),
          static_cast<std::uint8_t>(h.length >> 16),
          static_cast<std::uint8_t>(h.length >> 8),
          static_cast<std::uint8_t>(h.length)};
}

codec::Decoded<Header> decode_header(std::span<const std::uint8_t, kHeaderSize> b) {
  if (b[0] != 0) return codec::decode_error("unsupported yamux version " + std::to_string(b[0]));
  // Checked before the cast below, so h.type is one of the four named values.
  if (b[1] > 3) return codec::decode_error("unknown yamux frame type " + std::to_string(b[1]));
  Header h;
  h.type = static_cast<Type>(b[1]);
  h.flags = static_cast<std::uint16_t>(b[2] << 8 | b[3]);
  // The bytes are widened first because a byte of 0x80 or more shifted by 24 would not fit a
  // signed int.
  h.stream_id = std::uint32_t{b[4]} << 24 | std::uint32_t{b[5]} << 16 | std::uint32_t{b[6]} << 8 | b[7];
  h.length = std::uint32_t{b[8]} << 24 | std::uint32_t{b[9]} << 16 | std::uint32_t{b[10]} << 8 | b[11];
  // The known flags make up 0x000f: 0x0003 (SYN and ACK) passes, 0x0010 is refused.
  if (h.flags & ~(kSyn | kAck | kFin | kRst)) return codec::decode_error("unknown yamux flags " + std::to_string(h.flags));
  if ((h.type == Type::Ping || h.type == Type::GoAway) && h.stream_id != 0)
    return codec::decode_error(std::string("yamux ") + (h.type == Type::Ping ? "ping" : "go-away") + " frame on stream " +
                               std::to_string(h.stream_id));
  return h;
}

}  // namespace vault_core::net::yamux
