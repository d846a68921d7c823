// The bounded DNS reader: what mDNS peers send reads back, and malformed packets are refused
// without looping or reserving memory for counts the packet cannot hold.
#include "core/net/dns.hpp"

#include <gtest/gtest.h>

namespace vault_core::net::dns {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes header(std::uint16_t qd, std::uint16_t an, std::uint16_t flags = 0x8400) {
  return {0, 0, static_cast<std::uint8_t>(flags >> 8), static_cast<std::uint8_t>(flags), 0, static_cast<std::uint8_t>(qd),
          static_cast<std::uint8_t>(an >> 8), static_cast<std::uint8_t>(an), 0, 0, 0, 0};
}
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Dns, ResponseRoundTripsWithNamesAndTexts) {
  Message m;
  m.flags = kFlagResponse | kFlagAuthoritative;
  m.answers.push_back(ptr_record("_p2p._udp.local", "abcdefghijabcdefghijabcdefghijab._p2p._udp.local", 15));
  m.additionals.push_back(txt_record("abcdefghijabcdefghijabcdefghijab._p2p._udp.local", {"dnsaddr=/ip4/10.77.0.1/tcp/4001", ""}, 15));
  auto back = parse(encode(m));
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, m);
  EXPECT_TRUE(back->is_response());
}

TEST(Dns, FollowsBackwardCompressionPointers) {
  // Question "_p2p._udp.local", then a PTR answer whose owner name is a pointer to offset 12 and
  // whose target is "x" followed by a pointer to it.
  const Bytes name = {4, '_', 'p', '2', 'p', 4, '_', 'u', 'd', 'p', 5, 'l', 'o', 'c', 'a', 'l', 0};
  Bytes p = cat(cat(header(1, 1), name), {0, 12, 0, 1});
  p = cat(p, {0xC0, 12, 0, 12, 0, 1, 0, 0, 0, 120, 0, 4, 1, 'x', 0xC0, 12});
  auto m = parse(p);
  ASSERT_TRUE(m.ok()) << m.error().message;
  ASSERT_EQ(m->answers.size(), 1u);
  EXPECT_EQ(m->answers[0].name, "_p2p._udp.local");
  EXPECT_EQ(m->answers[0].target, "x._p2p._udp.local");
  EXPECT_EQ(m->answers[0].ttl, 120u);
}

TEST(Dns, RefusesMalformedPackets) {
  Bytes long_label = header(1, 0);
  long_label.push_back(64);
  long_label.resize(long_label.size() + 64 + 5, 'a');
  // Four labels of 63 plus the root make 257 octets.
  Bytes long_name = header(1, 0);
  for (int i = 0; i < 4; ++i) {
    long_name.push_back(63);
    long_name.resize(long_name.size() + 63, 'a');
  }
  long_name = cat(long_name, {0, 0, 12, 0, 1});
  const struct {
    const char* what;
    Bytes packet;
    std::string error;
  } cases[] = {
      {"short header", {0, 0, 0}, "truncated packet"},
      {"pointer to itself", cat(header(1, 0), {0xC0, 12, 0, 12, 0, 1}), "bad compression pointer"},
      {"forward pointer", cat(header(1, 0), {0xC0, 14, 0, 0, 0, 12, 0, 1}), "bad compression pointer"},
      {"reserved label type", cat(header(1, 0), {0x80, 0, 0, 12, 0, 1}), "bad label type"},
      {"length 64 (type bits 01)", long_label, "bad label type"},
      {"name over 255", long_name, "name too long"},
      {"counts the packet cannot hold", header(0xFF, 0xFFFF), "truncated packet"},
      {"record data past the end", cat(header(0, 1), {0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 9, 1}), "truncated packet"},
      {"TXT string past its data", cat(header(0, 1), {0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 2, 5, 'a'}), "bad TXT data"},
      {"over 9000 bytes", Bytes(9001, 0), "packet too large"},
  };
  for (const auto& c : cases) {
    auto m = parse(c.packet);
    ASSERT_FALSE(m.ok()) << c.what;
    EXPECT_EQ(m.error().message, c.error) << c.what;
  }
}

}  // namespace
}  // namespace vault_core::net::dns
