#pragma once
// Multiaddrs in their text ("/ip4/127.0.0.1/tcp/4001") and canonical byte forms, for the
// protocols this system dials or announces: ip4, ip6, tcp, udp, quic-v1, ws, wss, dns, dns4,
// dns6 and p2p. Anything else is refused.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/decoded.hpp"
#include "core/net/peer_id.hpp"

namespace vault_core::net {

enum class Protocol : std::uint32_t {
  Ip4 = 4,
  Tcp = 6,
  Dns = 53,
  Dns4 = 54,
  Dns6 = 55,
  Ip6 = 41,
  Udp = 273,
  P2p = 421,
  QuicV1 = 461,
  Ws = 477,
  Wss = 478,
};

// Longest dns name and multiaddr byte form that are read.
inline constexpr std::size_t kMaxDnsName = 253;
inline constexpr std::size_t kMaxMultiaddrBytes = 1024;

struct Component {
  Protocol protocol;
  std::vector<std::uint8_t> value;  // the byte form of the value, without a length prefix
  bool operator==(const Component&) const = default;
};

class Multiaddr {
 public:
  Multiaddr() = default;
  // Failures name the part: "text must start with /", "unknown protocol `{}`", "missing value for
  // `{}`", "invalid value for `{}`: {}", "empty multiaddr", "multiaddr too long".
  static codec::Decoded<Multiaddr> parse(std::string_view text);
  // Failures: "unknown protocol code {}", "truncated multiaddr", "invalid value for `{}`: {}",
  // "empty multiaddr", "multiaddr too long".
  static codec::Decoded<Multiaddr> from_bytes(std::span<const std::uint8_t> bytes);

  std::string to_string() const;
  std::vector<std::uint8_t> to_bytes() const;
  const std::vector<Component>& components() const { return components_; }

  Multiaddr& push(Component c);
  // The id of every /p2p component, in order.
  std::vector<PeerId> peer_ids() const;
  // The address without any /p2p component.
  Multiaddr without_p2p() const;

  static Component ip4(const std::array<std::uint8_t, 4>& a);
  static Component tcp(std::uint16_t port);
  static Component p2p(const PeerId& id);

  bool operator==(const Multiaddr&) const = default;

 private:
  std::vector<Component> components_;
};

// The host text and port of a plain TCP address, for sockets: ip4 or ip6, then tcp, with /p2p
// components anywhere. Anything else (/ws after the port, udp, dns) has no plain TCP endpoint,
// so no other transport's address is ever dialled as bare TCP.
struct TcpEndpoint {
  std::string host;  // numeric
  std::uint16_t port = 0;
  bool ip6 = false;
};
std::optional<TcpEndpoint> tcp_endpoint(const Multiaddr& addr);
Multiaddr tcp_multiaddr(const std::string& numeric_host, std::uint16_t port, bool ip6);

// What a stream transport dials or listens on: an ip4, ip6, dns, dns4 or dns6 host, then tcp,
// then /ws for WebSocket, with /p2p components anywhere. Anything else has none.
struct StreamEndpoint {
  enum class Host { Ip4, Ip6, Dns, Dns4, Dns6 };
  Host kind = Host::Ip4;
  std::string host;  // numeric for ip4 and ip6, the name for the dns forms
  std::uint16_t port = 0;
  bool websocket = false;
};
std::optional<StreamEndpoint> stream_endpoint(const Multiaddr& addr);

}  // namespace vault_core::net
