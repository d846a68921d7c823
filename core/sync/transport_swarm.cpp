/*
 * Builds the addresses to listen on and to dial, and tries them on the swarm. Address texts are
 * put together as strings and parsed one by one, and a text that does not parse drops out of the
 * list. Listening tries its whole list and needs one success, while dialling stops at the first
 * candidate accepted. Refusals are collected on the way, but reach the caller only when nothing
 * succeeded.
 */
#include "core/sync/transport.hpp"
// Listening and dialling over the swarm; kept apart from the message codec, which the fuzz build
// links without the swarm.

#include <string>
#include <string_view>

namespace vault_core::sync {

namespace {

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += "; ";
    out += p;
  }
  return out;
}

void append_parsed(std::vector<net::Multiaddr>& out, const std::string& text) {
  auto parsed = net::Multiaddr::parse(text);
  if (parsed) out.push_back(std::move(*parsed));
}

}  // namespace

std::vector<net::Multiaddr> listen_addresses(std::uint16_t port) {
  const std::string p = std::to_string(port);
  std::vector<net::Multiaddr> out;
  for (const std::string& text : {"/ip4/0.0.0.0/tcp/" + p, "/ip4/0.0.0.0/udp/" + p + "/quic-v1",
                                  "/ip4/0.0.0.0/tcp/" + p + "/ws"})
    append_parsed(out, text);  // numeric ports: always parses
  return out;
}

Result<std::vector<net::Multiaddr>> start_listening(net::Swarm& swarm, std::uint16_t port) {
  std::vector<net::Multiaddr> started;
  std::vector<std::string> errors;
  for (const auto& a : listen_addresses(port)) {
    auto r = swarm.listen(a);
    if (r.ok())
      started.push_back(a);
    else
      errors.push_back(a.to_string() + ": " + r.error().text());
  }
  if (started.empty()) return VaultError::io_text("failed to listen on TCP/QUIC/WebSocket: " + joined(errors));
  return started;
}

std::vector<net::Multiaddr> dial_candidates(const net::Multiaddr& address) {
  // The given address goes first and is not parsed again, so the list is never empty.
  std::vector<net::Multiaddr> out{address};
  const std::string text = address.to_string();
  const bool tcp = has(text, "/tcp/");
  if (!has(text, "/ws") && !has(text, "/wss") && tcp) append_parsed(out, text + "/ws");
  if (!has(text, "/quic") && !has(text, "/quic-v1") && tcp) {
    // H/tcp/4001/T splits into prefix H, port 4001 and tail T, and becomes H/udp/4001/quic-v1/T.
    // With nothing behind the port, slash is npos, so substr takes the whole rest as the port and
    // no tail is added.
    const std::size_t at = text.find("/tcp/");
    const std::string prefix = text.substr(0, at);
    const std::string rest = text.substr(at + 5);
    const std::size_t slash = rest.find('/');
    const std::string port = rest.substr(0, slash);
    bool digits = true;
    for (char c : port) digits &= c >= '0' && c <= '9';
    if (digits) {
      std::string quic = prefix + "/udp/" + port + "/quic-v1";
      if (slash != std::string::npos) quic += "/" + rest.substr(slash + 1);
      append_parsed(out, quic);
    }
  }
  return out;
}

Status connect_to_peer(net::Swarm& swarm, const net::Multiaddr& address) {
  std::vector<std::string> errors;
  for (const auto& c : dial_candidates(address)) {
    auto st = swarm.dial(c);
    // Later candidates are not tried once the swarm has taken one, even if that dial fails
    // afterwards.
    if (st.ok()) return {};
    errors.push_back(c.to_string() + ": " + st.error().text());
  }
  return VaultError::io_text("dial failed across TCP/QUIC/WebSocket candidates: " + joined(errors));
}

}  // namespace vault_core::sync
