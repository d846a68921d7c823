#pragma once
// The join thread's state machine, apart from its swarm so that tests can drive it with events
// (namespace vault_core::pair). Not thread-safe: one owner, the join thread.
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/net/peer_id.hpp"
#include "core/net/swarm.hpp"
#include "core/pair/p2p.hpp"

namespace vault_core::pair {

using JoinReply = std::promise<Result<p2p::PairFrameResponse>>;

class JoinLoop {
 public:
  // `send` hands a body to the request-response layer, addressed to the host.
  JoinLoop(net::PeerId host, std::function<net::RequestId(std::vector<std::uint8_t>)> send);

  void on_request(p2p::PairFrame frame, JoinReply reply);
  void on_event(net::SwarmEvent& event);

  bool connected() const { return connected_; }
  const std::optional<std::string>& dial_error() const { return dial_error_; }
  std::size_t queued() const { return queued_.size(); }
  std::size_t pending() const { return pending_.size(); }

 private:
  void fail_all(const std::string& text);

  net::PeerId host_;
  std::function<net::RequestId(std::vector<std::uint8_t>)> send_;
  bool connected_ = false;
  std::deque<std::pair<p2p::PairFrame, JoinReply>> queued_;
  std::map<net::RequestId, JoinReply> pending_;
  std::optional<std::string> dial_error_;
};

}  // namespace vault_core::pair
