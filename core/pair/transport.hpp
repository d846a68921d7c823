#pragma once
// The two operation sets that the pairing commands drive, whichever mode carries the session
// (namespace vault_core::pair): HostPairTransport for the host, JoinPairTransport for the joining
// device. P2pHostLocal is the host's set over its own session store, in the same process.
// Every operation blocks until answered and fails with a VaultError of the serialization kind.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/uuid.hpp"
#include "core/error.hpp"
#include "core/pair/machine.hpp"
#include "core/pair/relay_types.hpp"
#include "core/pair/wire.hpp"

namespace vault_core::pair {

class HostPairTransport {
 public:
  virtual ~HostPairTransport() = default;
  // The relay auth token authorises a relay call; the direct transport ignores it.
  virtual Result<pair_relay::PairRelaySessionCreated> create_session(const codec::Uuid& vault_id,
                                                                     const codec::Uuid& host_device_id,
                                                                     std::span<const std::uint8_t> host_spake_msg,
                                                                     std::span<const std::uint8_t, 32> challenge,
                                                                     std::uint64_t ttl_ms,
                                                                     std::string_view relay_auth_token) = 0;
  virtual Result<pair_relay::PairRelayClientAuthStatus> poll_client_auth(const codec::Uuid& session_id,
                                                                         std::string_view host_token) = 0;
  virtual Status submit_confirmation(const codec::Uuid& session_id, std::string_view token, bool accepted) = 0;
  virtual Status upload_bundle(const codec::Uuid& session_id, std::string_view host_token,
                               std::span<const std::uint8_t> bundle) = 0;
};

class JoinPairTransport {
 public:
  virtual ~JoinPairTransport() = default;
  virtual Result<pair_relay::PairRelayJoinInfo> get_join_info(const codec::Uuid& session_id,
                                                              std::string_view join_token) = 0;
  virtual Status submit_client_auth(const codec::Uuid& session_id, std::string_view join_token,
                                    const pair_relay::PairRelayClientAuth& auth) = 0;
  virtual Status submit_confirmation(const codec::Uuid& session_id, std::string_view token, bool accepted) = 0;
  virtual Result<pair_relay::PairRelayBundleStatus> consume_bundle(const codec::Uuid& session_id,
                                                                   std::string_view join_token) = 0;
};

// Strict base64url; failure: Serialization "pair p2p decode {label}: {decoder's text}".
Result<std::vector<std::uint8_t>> decode_b64(std::string_view label, std::string_view text);

// Byte form to text form (the joining side) and back (the host; the first field that fails to
// decode ends it, in the order client_spake_msg, exchange_key, signing_key, proof_signature).
wire::PairClientAuthPayload to_payload(const pair_relay::PairRelayClientAuth& auth);
Result<pair_relay::PairRelayClientAuth> from_payload(const wire::PairClientAuthPayload& payload);

// The host's set over its own store, shared with the P2P pairing host thread. Errors read
// "pair p2p host create: ", "... poll: ", "... confirm: ", "... upload: " and the store's message.
class P2pHostLocal final : public HostPairTransport {
 public:
  explicit P2pHostLocal(std::shared_ptr<PairSessionMachine> store) : machine(std::move(store)) {}

  Result<pair_relay::PairRelaySessionCreated> create_session(const codec::Uuid& vault_id,
                                                             const codec::Uuid& host_device_id,
                                                             std::span<const std::uint8_t> host_spake_msg,
                                                             std::span<const std::uint8_t, 32> challenge,
                                                             std::uint64_t ttl_ms,
                                                             std::string_view relay_auth_token) override;
  Result<pair_relay::PairRelayClientAuthStatus> poll_client_auth(const codec::Uuid& session_id,
                                                                 std::string_view host_token) override;
  Status submit_confirmation(const codec::Uuid& session_id, std::string_view token, bool accepted) override;
  Status upload_bundle(const codec::Uuid& session_id, std::string_view host_token,
                       std::span<const std::uint8_t> bundle) override;

  std::shared_ptr<PairSessionMachine> machine;
};

}  // namespace vault_core::pair
