#pragma once
// Helpers for tests that run swarms on 127.0.0.1: waiting for one kind of event, bounded in time.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <variant>

#include "core/net/swarm.hpp"
#include "tests/support/must.hpp"

namespace vault_core::net::test {

using Clock = std::chrono::steady_clock;

// The next event of type T within `timeout`; events of other types are dropped.
template <class T>
std::optional<T> wait_for(Swarm& s, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    auto e = s.next_event(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
    if (!e) break;
    if (auto* t = std::get_if<T>(&*e)) return std::move(*t);
  }
  return std::nullopt;
}

inline SwarmConfig test_config() {
  SwarmConfig c = sync_swarm_config();
  return c;
}

inline Multiaddr loopback() { return vault_core::test::must(Multiaddr::parse("/ip4/127.0.0.1/tcp/0")); }

inline Multiaddr with_peer(Multiaddr a, const PeerId& id) {
  a.push(Multiaddr::p2p(id));
  return a;
}

inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// `from` sends `n` requests to `to` at once, and `to` holds them unanswered: their ids and the
// requests as `to` received them (fewer, with a failure recorded, if some never came).
struct HeldRequests {
  std::set<RequestId> ids;
  std::vector<RequestReceived> held;
};
inline HeldRequests send_and_hold(Swarm& from, Swarm& to, const PeerId& to_id, int n) {
  HeldRequests out;
  for (int i = 0; i < n; ++i) out.ids.insert(from.send_request(to_id, bytes("q" + std::to_string(i))));
  for (int i = 0; i < n; ++i) {
    auto r = wait_for<RequestReceived>(to);
    if (!r) {
      ADD_FAILURE() << "request " << i << " never arrived";
      break;
    }
    out.held.push_back(std::move(*r));
  }
  return out;
}

// Answers each held request with its own body.
inline void answer_held(Swarm& s, std::vector<RequestReceived>& held) {
  for (auto& r : held) {
    auto body = r.request;
    EXPECT_EQ(s.send_response(std::move(r.channel), body), std::nullopt);
  }
}

// The ids of the next `n` responses (fewer, with a failure recorded, if some never came).
inline std::set<RequestId> response_ids(Swarm& s, int n) {
  std::set<RequestId> got;
  for (int i = 0; i < n; ++i) {
    auto r = wait_for<ResponseReceived>(s);
    if (!r) {
      ADD_FAILURE() << "response " << i << " never arrived";
      break;
    }
    got.insert(r->id);
  }
  return got;
}

// One swarm, listening on 127.0.0.1 unless told otherwise (`addr` then ends in its /p2p id).
struct Node {
  crypto::keys::SigningKeyPair key = crypto::keys::SigningKeyPair::generate();
  std::unique_ptr<Swarm> swarm;
  Multiaddr addr;
  explicit Node(SwarmConfig c = test_config(), bool listen = true) : swarm(Swarm::start(key, std::move(c))) {
    if (listen) addr = with_peer(vault_core::test::must(swarm->listen(loopback())), swarm->local_peer_id());
  }
  const PeerId& id() const { return swarm->local_peer_id(); }
  std::uint16_t port() const { return tcp_endpoint(addr)->port; }
};

}  // namespace vault_core::net::test
