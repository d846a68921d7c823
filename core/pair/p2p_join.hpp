#pragma once
// The joining device's end of direct pairing (namespace vault_core::pair): P2pPairJoinClient
// dials the host's pairing node from a thread of its own ("pair-p2p-join") and hands it one frame
// per blocking call. It never listens and never answers.
//
// Errors (serialization kind): "pair p2p join build swarm: {}", "pair p2p dial: {}" (connect);
// "pair p2p dial failed: {}" (every waiting and later request once a dial failed: the swarm's
// dial limit bounds the wait for the connection), "pair p2p outbound failure: {}", "pair p2p join
// client closed", "pair p2p join send: {}", "pair p2p join recv: {}" (request); "pair p2p {code}:
// {message}" (an error frame), "pair p2p unexpected response: {}", "pair p2p decode {}: {}",
// "pair p2p ready without bundle", "pair p2p unknown bundle status: {}" (the operations); a
// challenge that is not 32 bytes is the invalid-key-length kind. Diagnostics go to standard
// error with the prefix "[P2P join] ".
#include <memory>
#include <thread>

#include "core/error.hpp"
#include "core/net/multiaddr.hpp"
#include "core/net/peer_id.hpp"
#include "core/pair/p2p.hpp"
#include "core/pair/transport.hpp"

namespace vault_core::pair {

struct JoinChannel;

class P2pPairJoinClient final : public JoinPairTransport {
 public:
  // Returns once the dial has been submitted; the connection may come later.
  static Result<std::unique_ptr<P2pPairJoinClient>> connect(const net::PeerId& host, const net::Multiaddr& address);
  // Ends the thread; callers still waiting fail with "pair p2p join recv: {}". Never from the
  // join thread.
  ~P2pPairJoinClient() override;
  P2pPairJoinClient(const P2pPairJoinClient&) = delete;
  P2pPairJoinClient& operator=(const P2pPairJoinClient&) = delete;

  // Sends one frame and waits for its answer. Safe from several threads at once.
  Result<p2p::PairFrameResponse> request(p2p::PairFrame frame);

  Result<pair_relay::PairRelayJoinInfo> get_join_info(const codec::Uuid& session_id,
                                                      std::string_view join_token) override;
  Status submit_client_auth(const codec::Uuid& session_id, std::string_view join_token,
                            const pair_relay::PairRelayClientAuth& auth) override;
  Status submit_confirmation(const codec::Uuid& session_id, std::string_view token, bool accepted) override;
  Result<pair_relay::PairRelayBundleStatus> consume_bundle(const codec::Uuid& session_id,
                                                           std::string_view join_token) override;

 private:
  P2pPairJoinClient(std::shared_ptr<JoinChannel> channel, std::thread thread);
  void shutdown_inner();

  std::shared_ptr<JoinChannel> channel_;
  std::thread thread_;
};

}  // namespace vault_core::pair
