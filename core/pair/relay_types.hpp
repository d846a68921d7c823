#pragma once
// The results and the client-authentication argument of the pairing operations, shared by the
// relay pairing client and the direct transports so that the commands handle both modes alike
// (namespace vault_core::pair_relay).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/uuid.hpp"

namespace vault_core::pair_relay {

struct PairRelaySessionCreated {
  codec::Uuid session_id;
  std::string host_token;
  std::string join_token;
  std::uint64_t expires_at_ms = 0;
  bool operator==(const PairRelaySessionCreated&) const = default;
};

struct PairRelayJoinInfo {
  codec::Uuid vault_id;
  codec::Uuid host_device_id;
  std::vector<std::uint8_t> host_spake_msg;
  std::array<std::uint8_t, 32> challenge{};  // never all zero
  std::uint64_t expires_at_ms = 0;
  bool operator==(const PairRelayJoinInfo&) const = default;
};

// The byte form of the joining device's client authentication; lengths are checked by the host.
struct PairRelayClientAuth {
  std::vector<std::uint8_t> client_spake_msg;
  codec::Uuid device_id;
  std::vector<std::uint8_t> exchange_key;
  std::vector<std::uint8_t> signing_key;
  std::vector<std::uint8_t> proof_signature;
  bool operator==(const PairRelayClientAuth&) const = default;
};

struct PairRelayClientAuthStatus {
  std::optional<PairRelayClientAuth> client_auth;  // present exactly when the relay said ready
  bool host_confirmed = false;
  bool join_confirmed = false;
  bool rejected = false;
  bool operator==(const PairRelayClientAuthStatus&) const = default;
};

// Ready carries the decoded bundle bytes.
struct PairRelayBundleStatus {
  enum class Kind : std::uint8_t { Waiting, Ready, Consumed, Rejected, Expired };
  Kind kind = Kind::Waiting;
  std::vector<std::uint8_t> bundle;  // Ready only
  bool operator==(const PairRelayBundleStatus&) const = default;
};

}  // namespace vault_core::pair_relay
