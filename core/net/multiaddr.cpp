/*
 * Turns addresses between text, bytes and a list of components, and reads dialable endpoints out
 * of that list. The shape in kProtocols steers both directions: it says whether a value follows
 * the protocol and whether its byte form carries a length. parse and from_bytes check values as
 * they read, while push stores what it is given, so the printing and endpoint functions count on
 * values of the right size. Ports are held as two bytes, high byte first.
 */
#include "core/net/multiaddr.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "core/codec/base58.hpp"
#include "core/codec/text.hpp"
#include "core/net/varint.hpp"

namespace vault_core::net {

using codec::decode_error;
using codec::Decoded;

namespace {

enum class Shape : std::uint8_t { None, Fixed, Variable };

struct ProtocolInfo {
  Protocol protocol;
  const char* name;
  Shape shape;
  std::size_t size;  // bytes, for Fixed
};

constexpr ProtocolInfo kProtocols[] = {
    {Protocol::Ip4, "ip4", Shape::Fixed, 4},        {Protocol::Tcp, "tcp", Shape::Fixed, 2},
    {Protocol::Dns, "dns", Shape::Variable, 0},     {Protocol::Dns4, "dns4", Shape::Variable, 0},
    {Protocol::Dns6, "dns6", Shape::Variable, 0},   {Protocol::Ip6, "ip6", Shape::Fixed, 16},
    {Protocol::Udp, "udp", Shape::Fixed, 2},        {Protocol::P2p, "p2p", Shape::Variable, 0},
    {Protocol::QuicV1, "quic-v1", Shape::None, 0},  {Protocol::Ws, "ws", Shape::None, 0},
    {Protocol::Wss, "wss", Shape::None, 0},
};

const ProtocolInfo* by_name(std::string_view name) {
  for (const auto& p : kProtocols)
    if (name == p.name) return &p;
  return nullptr;
}

const ProtocolInfo* by_code(std::uint64_t code) {
  for (const auto& p : kProtocols)
    if (code == static_cast<std::uint64_t>(p.protocol)) return &p;
  return nullptr;
}

// Only for protocols with a row in kProtocols: the lookup result is dereferenced without a null
// check, so a new enumerator needs its row first.
const ProtocolInfo& info(Protocol p) { return *by_code(static_cast<std::uint64_t>(p)); }

codec::DecodeError invalid(const ProtocolInfo& p, const std::string& why) {
  return decode_error(std::string("invalid value for `") + p.name + "`: " + why);
}

// Checks length and characters only; labels and dots are not looked at. A slash is refused because
// it would split the name in the text form, and the range 0x21 to 0x7E leaves out spaces, control
// characters and non-ASCII bytes.
bool valid_dns_name(std::span<const std::uint8_t> b) {
  if (b.empty() || b.size() > kMaxDnsName) return false;
  return std::none_of(b.begin(), b.end(), [](std::uint8_t c) { return c == '/' || c < 0x21 || c > 0x7E; });
}

// Checks a value's byte form (from text or from bytes alike).
codec::DecodeStatus check_value(const ProtocolInfo& p, std::span<const std::uint8_t> v) {
  switch (p.protocol) {
    case Protocol::Dns:
    case Protocol::Dns4:
    case Protocol::Dns6:
      if (!valid_dns_name(v)) return invalid(p, "not a dns name");
      return {};
    case Protocol::P2p: {
      auto id = PeerId::from_bytes(v);
      if (!id) return invalid(p, id.error().message);
      return {};
    }
    // The other values need no check: from_bytes has already cut them to their table size.
    default:
      return {};
  }
}

Decoded<std::vector<std::uint8_t>> value_from_text(const ProtocolInfo& p, std::string_view t) {
  switch (p.protocol) {
    case Protocol::Ip4:
    case Protocol::Ip6: {
      // inet_pton wants a terminated string, which a view into the middle of the address is not.
      // The output buffer gets its 4 or 16 bytes from the table, matching the family.
      std::string s(t);
      std::vector<std::uint8_t> out(p.size);
      if (inet_pton(p.protocol == Protocol::Ip4 ? AF_INET : AF_INET6, s.c_str(), out.data()) != 1)
        return invalid(p, "not an address");
      return out;
    }
    case Protocol::Tcp:
    case Protocol::Udp: {
      unsigned port = 0;
      const auto r = std::from_chars(t.data(), t.data() + t.size(), port);
      // from_chars stops at the first character that is no digit, so the end pointer must be
      // tested too: "80x" parses as 80 and is refused here. 65536 fits in unsigned, hence the
      // range test. 4001 is then stored as 0x0F, 0xA1.
      if (t.empty() || r.ec != std::errc{} || r.ptr != t.data() + t.size() || port > 65535)
        return invalid(p, "not a port");
      return std::vector<std::uint8_t>{static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
    }
    case Protocol::P2p: {
      auto id = PeerId::parse(t);
      if (!id) return invalid(p, id.error().message);
      return id->bytes();
    }
    default: {
      const auto b = codec::bytes_of(t);
      std::vector<std::uint8_t> out(b.begin(), b.end());
      QB_TRY(check_value(p, out));
      return out;
    }
  }
}

std::string value_to_text(const Component& c) {
  switch (c.protocol) {
    case Protocol::Ip4:
    case Protocol::Ip6: {
      char buf[INET6_ADDRSTRLEN] = {};
      inet_ntop(c.protocol == Protocol::Ip4 ? AF_INET : AF_INET6, c.value.data(), buf, sizeof buf);
      return buf;
    }
    case Protocol::Tcp:
    case Protocol::Udp:
      return std::to_string(c.value[0] << 8 | c.value[1]);
    case Protocol::P2p:
      return codec::base58_encode(c.value);
    default:
      return std::string(codec::text_of(c.value));
  }
}

}  // namespace

Decoded<Multiaddr> Multiaddr::parse(std::string_view text) {
  if (text.size() > kMaxMultiaddrBytes) return decode_error("multiaddr too long");
  if (text.empty() || text == "/") return decode_error("empty multiaddr");
  if (text[0] != '/') return decode_error("text must start with /");
  Multiaddr out;
  std::size_t pos = 1;
  // Hands out the part up to the next slash and steps past it. At the end of the text pos becomes
  // size + 1, which tells a finished text from an empty last part: in "/tcp/80" (7 characters)
  // reading "80" leaves pos at 8.
  auto next = [&]() -> std::optional<std::string_view> {
    if (pos > text.size()) return std::nullopt;
    const std::size_t end = std::min(text.find('/', pos), text.size());
    std::string_view part = text.substr(pos, end - pos);
    pos = end + 1;
    return part;
  };
  while (pos <= text.size()) {
    const auto name = next();
    if (name->empty()) {
      // "/tcp/80/" gives an empty name with pos already past the end and is accepted; "//tcp"
      // gives one with text still left and is an error.
      if (pos > text.size()) break;  // one trailing slash
      return decode_error("empty protocol name");
    }
    const ProtocolInfo* p = by_name(*name);
    if (!p) return decode_error("unknown protocol `" + std::string(*name) + "`");
    Component c{p->protocol, {}};
    if (p->shape != Shape::None) {
      const auto v = next();
      // "/tcp" yields no part at all and "/tcp/" an empty one; both count as missing.
      if (!v || v->empty()) return decode_error(std::string("missing value for `") + p->name + "`");
      QB_ASSIGN_OR_RETURN(c.value, value_from_text(*p, *v));
    }
    out.components_.push_back(std::move(c));
  }
  return out;
}

Decoded<Multiaddr> Multiaddr::from_bytes(std::span<const std::uint8_t> b) {
  if (b.size() > kMaxMultiaddrBytes) return decode_error("multiaddr too long");
  if (b.empty()) return decode_error("empty multiaddr");
  Multiaddr out;
  std::size_t i = 0;
  while (i < b.size()) {
    UvarintRead code{};
    if (get_uvarint(b.subspan(i), code) != UvarintStatus::Ok) return decode_error("truncated multiaddr");
    i += code.length;
    const ProtocolInfo* p = by_code(code.value);
    if (!p) return decode_error("unknown protocol code " + std::to_string(code.value));
    std::size_t n = p->size;
    if (p->shape == Shape::Variable) {
      UvarintRead len{};
      if (get_uvarint(b.subspan(i), len) != UvarintStatus::Ok) return decode_error("truncated multiaddr");
      i += len.length;
      // Compared before the cast, so a huge length cannot shrink into a small one where size_t is
      // narrower.
      if (len.value > b.size()) return decode_error("truncated multiaddr");
      n = static_cast<std::size_t>(len.value);
    }
    // Covers fixed sizes as well: code 4 with three bytes left stops here, before the iterators
    // below would run past the end.
    if (n > b.size() - i) return decode_error("truncated multiaddr");
    Component c{p->protocol, std::vector<std::uint8_t>(b.begin() + i, b.begin() + i + n)};
    QB_TRY(check_value(*p, c.value));
    i += n;
    out.components_.push_back(std::move(c));
  }
  return out;
}

std::string Multiaddr::to_string() const {
  std::string out;
  for (const auto& c : components_) {
    const auto& p = info(c.protocol);
    out += "/";
    out += p.name;
    if (p.shape != Shape::None) out += "/" + value_to_text(c);
  }
  return out;
}

std::vector<std::uint8_t> Multiaddr::to_bytes() const {
  std::vector<std::uint8_t> out;
  for (const auto& c : components_) {
    put_uvarint(out, static_cast<std::uint64_t>(c.protocol));
    // Fixed sizes follow from the code, so only variable values get a length, the same split that
    // from_bytes reads.
    if (info(c.protocol).shape == Shape::Variable) put_uvarint(out, c.value.size());
    out.insert(out.end(), c.value.begin(), c.value.end());
  }
  return out;
}

Multiaddr& Multiaddr::push(Component c) {
  components_.push_back(std::move(c));
  return *this;
}

std::vector<PeerId> Multiaddr::peer_ids() const {
  std::vector<PeerId> out;
  for (const auto& c : components_)
    if (c.protocol == Protocol::P2p) out.push_back(std::move(PeerId::from_bytes(c.value).value()));
  return out;
}

Multiaddr Multiaddr::without_p2p() const {
  Multiaddr out;
  for (const auto& c : components_)
    if (c.protocol != Protocol::P2p) out.components_.push_back(c);
  return out;
}

Component Multiaddr::ip4(const std::array<std::uint8_t, 4>& a) {
  return {Protocol::Ip4, std::vector<std::uint8_t>(a.begin(), a.end())};
}

Component Multiaddr::tcp(std::uint16_t port) {
  return {Protocol::Tcp, {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)}};
}

Component Multiaddr::p2p(const PeerId& id) { return {Protocol::P2p, id.bytes()}; }

// Succeeds only when exactly two components remain without /p2p, so the loop looks at a single
// pair, ip then tcp.
std::optional<TcpEndpoint> tcp_endpoint(const Multiaddr& addr) {
  std::vector<Component> cs;
  for (const auto& c : addr.components())
    if (c.protocol != Protocol::P2p) cs.push_back(c);
  if (cs.size() != 2) return std::nullopt;
  for (std::size_t i = 0; i + 1 < cs.size(); ++i) {
    if ((cs[i].protocol == Protocol::Ip4 || cs[i].protocol == Protocol::Ip6) && cs[i + 1].protocol == Protocol::Tcp) {
      Component ip = cs[i];
      TcpEndpoint ep;
      ep.ip6 = ip.protocol == Protocol::Ip6;
      Multiaddr one;
      one.push(ip);
      const std::string text = one.to_string();
      ep.host = text.substr(text.find('/', 1) + 1);
      ep.port = static_cast<std::uint16_t>(cs[i + 1].value[0] << 8 | cs[i + 1].value[1]);
      return ep;
    }
  }
  return std::nullopt;
}

std::optional<StreamEndpoint> stream_endpoint(const Multiaddr& addr) {
  std::vector<Component> cs;
  for (const auto& c : addr.components())
    if (c.protocol != Protocol::P2p) cs.push_back(c);
  // The count is tested first, so cs[1] exists when it is read. A third component may only be /ws;
  // /wss is refused below.
  if (cs.size() < 2 || cs.size() > 3 || cs[1].protocol != Protocol::Tcp) return std::nullopt;
  StreamEndpoint ep;
  switch (cs[0].protocol) {
    case Protocol::Ip4: ep.kind = StreamEndpoint::Host::Ip4; break;
    case Protocol::Ip6: ep.kind = StreamEndpoint::Host::Ip6; break;
    case Protocol::Dns: ep.kind = StreamEndpoint::Host::Dns; break;
    case Protocol::Dns4: ep.kind = StreamEndpoint::Host::Dns4; break;
    case Protocol::Dns6: ep.kind = StreamEndpoint::Host::Dns6; break;
    default: return std::nullopt;
  }
  if (cs.size() == 3) {
    if (cs[2].protocol != Protocol::Ws) return std::nullopt;
    ep.websocket = true;
  }
  Multiaddr one;
  one.push(cs[0]);
  const std::string text = one.to_string();
  ep.host = text.substr(text.find('/', 1) + 1);
  ep.port = static_cast<std::uint16_t>(cs[1].value[0] << 8 | cs[1].value[1]);
  return ep;
}

// A host that does not parse leaves just the tcp component, which tcp_endpoint and stream_endpoint
// both refuse.
Multiaddr tcp_multiaddr(const std::string& numeric_host, std::uint16_t port, bool ip6) {
  auto parsed = Multiaddr::parse(std::string(ip6 ? "/ip6/" : "/ip4/") + numeric_host);
  Multiaddr out = parsed ? *parsed : Multiaddr{};
  out.push(Multiaddr::tcp(port));
  return out;
}

}  // namespace vault_core::net
