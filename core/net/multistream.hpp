#pragma once
// multistream-select 1.0 messages: a varint length, the text and a newline. Used once per
// connection (security, then multiplexer) and once per stream (the application protocol).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vault_core::net::multistream {

inline constexpr std::string_view kProtocolId = "/multistream/1.0.0";
inline constexpr std::string_view kNotAvailable = "na";
// A longer message (length counts the newline) ends the negotiation.
inline constexpr std::size_t kMaxMessage = 1024;

void encode_message(std::string_view text, std::vector<std::uint8_t>& out);

enum class Status : std::uint8_t { Ok, Incomplete, Invalid };

struct Message {
  std::string text;     // without the newline
  std::size_t consumed = 0;
};

// One message from the front of `in`; bytes after it are left alone. Invalid: a bad varint, a
// length of 0 or over kMaxMessage, or no newline at the end.
Status decode_message(std::span<const std::uint8_t> in, Message& out);

}  // namespace vault_core::net::multistream
