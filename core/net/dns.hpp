#pragma once
// DNS messages as multicast DNS carries them: questions and resource records, with the names
// decompressed. The reader is bounded: packets of at most kMaxDnsPacket bytes, names of at most
// 255 octets, labels of at most 63, and compression pointers that only point backwards (so no
// loop can form) with at most kMaxPointerHops hops per name. Counts in the header are checked
// against the bytes left before anything is reserved for them.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/decoded.hpp"

namespace vault_core::net::dns {

inline constexpr std::size_t kMaxDnsPacket = 9000;
inline constexpr std::size_t kMaxNameOctets = 255;
inline constexpr int kMaxPointerHops = 32;

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePtr = 12;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kClassIn = 1;
inline constexpr std::uint16_t kFlagResponse = 0x8000;
inline constexpr std::uint16_t kFlagAuthoritative = 0x0400;

struct Question {
  std::string name;  // dotted, without the final dot
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;  // the unicast-response bit is kept as sent
  bool operator==(const Question&) const = default;
};

struct Record {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;  // the cache-flush bit is kept as sent
  std::uint32_t ttl = 0;           // seconds
  std::vector<std::uint8_t> data;  // as sent (PTR names may be compressed)
  // Filled when the reader knows the type: the PTR target, the TXT strings.
  std::string target;
  std::vector<std::string> texts;
  bool operator==(const Record&) const = default;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;
  bool is_response() const { return (flags & kFlagResponse) != 0; }
  bool operator==(const Message&) const = default;
};

// Failures: "packet too large", "truncated packet", "label too long", "name too long",
// "bad compression pointer", "too many compression hops", "bad label type", "bad TXT data",
// "bad PTR data".
codec::Decoded<Message> parse(std::span<const std::uint8_t> packet);

// Names are written uncompressed; a PTR record's data is made from `target`, a TXT record's from
// `texts` (each at most 255 bytes), any other record's is `data`. Fails (empty) on a label over
// 63 bytes, a name over 255 octets or a text over 255 bytes.
std::vector<std::uint8_t> encode(const Message& m);

Record ptr_record(std::string name, std::string target, std::uint32_t ttl);
Record txt_record(std::string name, std::vector<std::string> texts, std::uint32_t ttl);

// ASCII case-insensitive, as DNS compares names.
bool same_name(std::string_view a, std::string_view b);

}  // namespace vault_core::net::dns
