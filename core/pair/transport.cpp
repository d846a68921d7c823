/*
 * Lets the host side of a direct pairing use the same byte-based results as the relay client.
 * Binary values become base64url text on their way into the session machine, and client
 * authentication texts are decoded on their way out. Machine errors come back as Serialization
 * errors whose prefix names the step. The machine must be set before any call, since it is
 * dereferenced without a test.
 */
#include "core/pair/transport.hpp"

#include "core/codec/base64.hpp"

namespace vault_core::pair {

namespace {

// Only the message of the PairError survives, so callers can't tell its cases apart except by
// text.
VaultError store_error(std::string_view prefix, const PairError& e) {
  return VaultError::serialization(std::string(prefix) + e.message());
}

}  // namespace

// The label tells the caller which field was bad: "exchange_key" gives "pair p2p decode
// exchange_key: " and then the decoder's message.
Result<std::vector<std::uint8_t>> decode_b64(std::string_view label, std::string_view text) {
  auto d = codec::base64url_decode(text);
  if (!d.ok()) return VaultError::serialization("pair p2p decode " + std::string(label) + ": " + d.error().message);
  return std::move(d).value();
}

// The values are matched to the payload's members by position, so their order here must follow
// that struct's declaration.
wire::PairClientAuthPayload to_payload(const pair_relay::PairRelayClientAuth& auth) {
  return {codec::base64url_encode(auth.client_spake_msg), auth.device_id, codec::base64url_encode(auth.exchange_key),
          codec::base64url_encode(auth.signing_key), codec::base64url_encode(auth.proof_signature)};
}

// Stops at the first field that fails to decode, so one error is reported even when several are
// bad. Decoded lengths are not looked at here.
Result<pair_relay::PairRelayClientAuth> from_payload(const wire::PairClientAuthPayload& p) {
  pair_relay::PairRelayClientAuth a;
  QB_ASSIGN_OR_RETURN(a.client_spake_msg, decode_b64("client_spake_msg", p.client_spake_msg_b64));
  QB_ASSIGN_OR_RETURN(a.exchange_key, decode_b64("exchange_key", p.exchange_key_b64));
  QB_ASSIGN_OR_RETURN(a.signing_key, decode_b64("signing_key", p.signing_key_b64));
  QB_ASSIGN_OR_RETURN(a.proof_signature, decode_b64("proof_signature", p.proof_signature_b64));
  a.device_id = p.device_id;
  return a;
}

// The relay auth token is ignored, as the machine is called directly.
Result<pair_relay::PairRelaySessionCreated> P2pHostLocal::create_session(
    const codec::Uuid& vault_id, const codec::Uuid& host_device_id, std::span<const std::uint8_t> host_spake_msg,
    std::span<const std::uint8_t, 32> challenge, std::uint64_t ttl_ms, std::string_view /*relay_auth_token*/) {
  auto r = machine->create_session(vault_id, host_device_id, codec::base64url_encode(host_spake_msg),
                                   codec::base64url_encode(challenge), ttl_ms);
  if (!r.ok()) return store_error("pair p2p host create: ", r.error());
  // A reference, so the tokens can be moved out of the result, which is not read afterwards.
  auto& c = r.value();
  return pair_relay::PairRelaySessionCreated{c.session_id, std::move(c.host_token), std::move(c.join_token),
                                             c.expires_at_ms};
}

Result<pair_relay::PairRelayClientAuthStatus> P2pHostLocal::poll_client_auth(const codec::Uuid& session_id,
                                                                             std::string_view host_token) {
  auto r = machine->poll_client_auth(session_id, host_token);
  if (!r.ok()) return store_error("pair p2p host poll: ", r.error());
  pair_relay::PairRelayClientAuthStatus status;
  status.host_confirmed = r.value().host_confirmed;
  status.join_confirmed = r.value().join_confirmed;
  status.rejected = r.value().rejected;
  // No client authentication yet is not an error: the flags are returned alone. One that fails to
  // decode fails the whole poll, flags included.
  if (r.value().client_auth) {
    QB_ASSIGN_OR_RETURN(auto auth, from_payload(*r.value().client_auth));
    status.client_auth = std::move(auth);
  }
  return status;
}

// A refusal takes the same path as an acceptance; success means only that the machine took the
// answer.
Status P2pHostLocal::submit_confirmation(const codec::Uuid& session_id, std::string_view token, bool accepted) {
  auto r = machine->submit_confirmation(session_id, token, accepted);
  if (!r.ok()) return store_error("pair p2p host confirm: ", r.error());
  return {};
}

Status P2pHostLocal::upload_bundle(const codec::Uuid& session_id, std::string_view host_token,
                                   std::span<const std::uint8_t> bundle) {
  // The encoded copy exists beside the caller's bytes and is a third larger: 3,000 bytes become
  // 4,000 characters.
  auto r = machine->upload_bundle(session_id, host_token, codec::base64url_encode(bundle));
  if (!r.ok()) return store_error("pair p2p host upload: ", r.error());
  return {};
}

}  // namespace vault_core::pair
