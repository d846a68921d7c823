/*
 * Checks the multiaddr codec through its text and binary forms, with tables of cases run through
 * the parser and the byte decoder. Accepted addresses are compared in both directions, and refused
 * ones must give an exact error message, so a case also pins which check fires first. The last
 * test covers what is read out of a parsed address: its peer ids, the address without them, and a
 * TCP endpoint where there is one.
 */
#include "core/net/multiaddr.hpp"

#include <gtest/gtest.h>

#include "core/codec/hex.hpp"

namespace vault_core::net {
namespace {

TEST(Multiaddr, TextAndBytesRoundTrip) {
  struct Case {
    const char* text;
    const char* hex;
  };
  // Each part is a varint protocol code, then its value. In the first row 04 takes the four bytes
  // 7f000001, then 91 02 is 0x11 + 2 * 128 = 273 for udp, and 04d2 is port 1234 in big-endian
  // order. Names and peer ids vary in size, so a length comes first: 35 01 61 is the dns name "a".
  const Case cases[] = {
      {"/ip4/127.0.0.1/udp/1234", "047f000001910204d2"},
      {"/ip4/127.0.0.1/tcp/0", "047f0000010600" "00"},
      {"/ip6/::1/tcp/4001", "2900000000000000000000000000000001060fa1"},
      {"/ip4/10.0.0.5/udp/4001/quic-v1", "040a00000591020fa1cd03"},
      {"/ip4/10.0.0.5/tcp/4001/ws", "040a000005060fa1dd03"},
      {"/dns4/example.com/tcp/443/wss", "360b6578616d706c652e636f6d0601bbde03"},
      {"/dns/a/tcp/1", "3501610600" "01"},
      {"/dns6/b/tcp/1", "3701620600" "01"},
      {"/ip4/1.2.3.4/tcp/80/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq",
       "04010203040600" "50a503260024080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto a = Multiaddr::parse(c.text);
    ASSERT_TRUE(a.ok()) << a.error().message;
    EXPECT_EQ(a->to_string(), c.text);
    EXPECT_EQ(codec::hex_lower(a->to_bytes()), c.hex);
    // Decoding starts from the table's hex, not from a's own bytes, so an error shared by both
    // directions cannot cancel itself out.
    const auto b = Multiaddr::from_bytes(*codec::hex_decode(c.hex));
    ASSERT_TRUE(b.ok()) << b.error().message;
    EXPECT_EQ(*b, *a);
  }
}

// Different spellings of one address must print alike: zero groups are compressed, a trailing
// slash is dropped, and a peer id given in its CID form comes back as base58.
TEST(Multiaddr, CanonicalTextOfLooseInput) {
  EXPECT_EQ(Multiaddr::parse("/ip6/0:0::1/tcp/1/")->to_string(), "/ip6/::1/tcp/1");
  EXPECT_EQ(Multiaddr::parse("/p2p/bafzaajaiaejcahwr5d5ofrfbis4l5d6uwr57hu5tjodrypfm6yaq6dsc2r2pzyt6")->to_string(),
            "/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq");
}

TEST(Multiaddr, RefusedTexts) {
  struct Case {
    std::string text;
    const char* error;
  };
  // The last row is nothing but slashes, yet expects the length error, so size is checked before
  // the parts are split.
  const Case cases[] = {
      {"", "empty multiaddr"},
      {"/", "empty multiaddr"},
      {"ip4/1.2.3.4", "text must start with /"},
      {"/ip4", "missing value for `ip4`"},
      {"/ip4/", "missing value for `ip4`"},
      {"/ip4/1.2.3", "invalid value for `ip4`: not an address"},
      {"/ip4/1.2.3.256", "invalid value for `ip4`: not an address"},
      {"/ip4/::1", "invalid value for `ip4`: not an address"},
      {"/ip6/1.2.3.4", "invalid value for `ip6`: not an address"},
      {"/ip4/1.2.3.4/tcp/65536", "invalid value for `tcp`: not a port"},
      {"/ip4/1.2.3.4/tcp/-1", "invalid value for `tcp`: not a port"},
      {"/ip4/1.2.3.4/tcp/8x", "invalid value for `tcp`: not a port"},
      {"/ip4/1.2.3.4/tcp", "missing value for `tcp`"},
      {"/ip4/1.2.3.4//tcp/1", "empty protocol name"},
      {"/ip4/1.2.3.4/sctp/1", "unknown protocol `sctp`"},
      {"/quic", "unknown protocol `quic`"},
      {"/p2p/QmNotAPeer", "invalid value for `p2p`: malformed multihash"},
      {"/dns/" + std::string(kMaxDnsName + 1, 'a'), "invalid value for `dns`: not a dns name"},
      {std::string(kMaxMultiaddrBytes + 1, '/'), "multiaddr too long"},
  };
  for (const auto& c : cases) {
    const auto d = Multiaddr::parse(c.text);
    ASSERT_FALSE(d.ok()) << c.text;
    EXPECT_EQ(d.error().message, c.error) << c.text;
  }
}

TEST(Multiaddr, RefusedBytes) {
  struct Case {
    const char* hex;
    const char* error;
  };
  // In a50305 the length promises five bytes and none follow. The name in 35012f is a single
  // slash, which would read as a separator in the text form.
  const Case cases[] = {
      {"", "empty multiaddr"},
      {"047f0000", "truncated multiaddr"},
      {"047f000001910204", "truncated multiaddr"},
      {"80", "truncated multiaddr"},
      {"8000", "truncated multiaddr"},  // not minimal
      {"21", "unknown protocol code 33"},
      {"a50305", "truncated multiaddr"},
      {"a50303010100", "invalid value for `p2p`: unsupported multihash code 1"},
      {"3500", "invalid value for `dns`: not a dns name"},
      {"35012f", "invalid value for `dns`: not a dns name"},
  };
  for (const auto& c : cases) {
    const auto d = Multiaddr::from_bytes(*codec::hex_decode(c.hex));
    ASSERT_FALSE(d.ok()) << c.hex;
    EXPECT_EQ(d.error().message, c.error) << c.hex;
  }
}

TEST(Multiaddr, PeerIdsAndEndpoints) {
  const auto a = *Multiaddr::parse("/ip4/127.0.0.1/tcp/4001/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq");
  ASSERT_EQ(a.peer_ids().size(), 1u);
  EXPECT_EQ(a.peer_ids()[0].to_base58(), "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq");
  EXPECT_EQ(a.without_p2p().to_string(), "/ip4/127.0.0.1/tcp/4001");
  const auto ep = tcp_endpoint(a);
  ASSERT_TRUE(ep.has_value());
  EXPECT_EQ(ep->host, "127.0.0.1");
  EXPECT_EQ(ep->port, 4001);
  // A trailing peer id was ignored above, but one in the middle must not hide the ws behind it.
  // UDP, a name still to be resolved and a missing port give no endpoint either.
  for (const char* other : {"/ip4/1.2.3.4/udp/1/quic-v1", "/ip4/1.2.3.4/tcp/1/ws", "/ip4/1.2.3.4/tcp/1/wss",
                            "/ip4/1.2.3.4/tcp/1/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq/ws",
                            "/dns4/localhost/tcp/1", "/ip4/1.2.3.4"})
    EXPECT_EQ(tcp_endpoint(*Multiaddr::parse(other)), std::nullopt) << other;
  EXPECT_EQ(tcp_multiaddr("::1", 5, true).to_string(), "/ip6/::1/tcp/5");
}

}  // namespace
}  // namespace vault_core::net
