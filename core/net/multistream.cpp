/*
 * Frames a text as a uvarint length, its bytes and a newline that the length includes: "ls"
 * becomes 03 6C 73 0A. decode_message reads one such frame from the front and reports the bytes
 * used.
 */
#include "core/net/multistream.hpp"

#include "core/net/varint.hpp"

namespace vault_core::net::multistream {

void encode_message(std::string_view text, std::vector<std::uint8_t>& out) {
  put_uvarint(out, text.size() + 1);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back('\n');
}

Status decode_message(std::span<const std::uint8_t> in, Message& out) {
  UvarintRead len{};
  switch (get_uvarint(in, len)) {
    case UvarintStatus::Incomplete:
      return Status::Incomplete;
    case UvarintStatus::Invalid:
      return Status::Invalid;
    case UvarintStatus::Ok:
      break;
  }
  // Zero is refused since body.back() needs a byte; an oversized length fails at once, before its
  // body arrives.
  if (len.value == 0 || len.value > kMaxMessage) return Status::Invalid;
  const std::size_t n = static_cast<std::size_t>(len.value);
  if (in.size() - len.length < n) return Status::Incomplete;
  const auto body = in.subspan(len.length, n);
  if (body.back() != '\n') return Status::Invalid;
  out.text.assign(body.begin(), body.end() - 1);
  out.consumed = len.length + n;
  return Status::Ok;
}

}  // namespace vault_core::net::multistream
