#pragma once
// What the pairing commands of both modes share (namespace vault_desktop::commands): the id
// parser, the status record, the task guard and the joined vault's construction.
#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/codec/uuid.hpp"
#include "core/codec/white_space.hpp"
#include "core/pair/bundle.hpp"
#include "core/pair/relay_types.hpp"
#include "desktop/commands/entries.hpp"
#include "desktop/commands/pairing.hpp"
#include "desktop/commands/reply.hpp"
#include "desktop/commands/table.hpp"
#include "desktop/outcome.hpp"

namespace vault_desktop::commands {

// The trimmed text as a UUID, else "invalid {what} '{text}': {why}".
inline Outcome<vault_core::codec::Uuid> parse_pairing_id(std::string_view what, std::string_view raw) {
  const std::string_view text = vault_core::codec::trim_white_space(raw);
  if (auto id = vault_core::codec::Uuid::parse_any(text)) return *id;
  return Failure{"invalid " + std::string(what) + " '" + std::string(text) + "': " + uuid_fault(text)};
}

// {"status", "session_id"[, "client_device_id"[, "sas_words"]]}.
inline nlohmann::ordered_json pairing_status(std::string_view status, const vault_core::codec::Uuid& session_id,
                                             const VerifiedPairClient* client = nullptr, bool words = false) {
  nlohmann::ordered_json j;
  j["status"] = status;
  j["session_id"] = session_id.to_string();
  if (client != nullptr) {
    j["client_device_id"] = client->client_device_id.to_string();
    if (words) j["sas_words"] = client->sas_words;
  }
  return j;
}

// A body that throws fails the command with "task join error: {}".
template <class F>
Reply run_pairing_task(F&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return Reply::error(std::string("task join error: ") + e.what());
  } catch (...) {
    return Reply::error("task join error: task failed");
  }
}

// The host's one verification of a joiner, in both modes: key lengths, SPAKE2 with the proof of
// possession bound to the session's challenge, then the words.
Outcome<VerifiedPairClient> verify_pairing_client(vault_core::pairing::PairingHost& host,
                                                  const std::array<std::uint8_t, 32>& challenge,
                                                  const vault_core::pair_relay::PairRelayClientAuth& auth);

// The joining side's half of the exchange, in both modes: finishes SPAKE2 with the host's
// message, makes this device's id and keys and proves them. Fills `j`'s keys; gives the
// authentication to submit, or the failure text.
struct JoinExchange {
  nlohmann::ordered_json sas_words = nlohmann::ordered_json::array();
  vault_core::pair_relay::PairRelayClientAuth auth;
};
Outcome<JoinExchange> begin_join_exchange(PendingRelayJoinSession& j, std::string_view pin,
                                          const vault_core::pair_relay::PairRelayJoinInfo& info);

// After the host has the authentication: records the session in `j` and gives prepare's answer.
nlohmann::ordered_json record_prepared_join(PendingRelayJoinSession& j, const vault_core::codec::Uuid& join_id,
                                            std::string_view relay_url_shown, const vault_core::codec::Uuid& session_id,
                                            std::string_view join_token,
                                            const vault_core::pair_relay::PairRelayJoinInfo& info,
                                            nlohmann::ordered_json sas_words);

// The joining side's confirm, then the wait for the host's bundle (kBundlePolls polls, paced by
// the tables' sleeper). The transport's own failures read "{confirm_prefix}{}" and "{consume_prefix}{}".
template <class Client>
Outcome<std::vector<std::uint8_t>> confirm_and_await_bundle(Client& client, const PendingRelayJoinSession& j,
                                                             const PairingTables& t, std::string_view confirm_prefix,
                                                             std::string_view consume_prefix) {
  if (auto s = client.submit_confirmation(j.session_id, j.join_token, true); !s.ok()) {
    // The host may have refused the pairing before this side confirmed.
    if (s.error().message().find("pair session rejected") != std::string::npos)
      return Failure{"Pairing was rejected by the host device"};
    return Failure{std::string(confirm_prefix) + s.error().message()};
  }
  using BundleKind = vault_core::pair_relay::PairRelayBundleStatus::Kind;
  for (int i = 0; i < kBundlePolls; ++i) {
    auto st = client.consume_bundle(j.session_id, j.join_token);
    if (!st.ok()) return Failure{std::string(consume_prefix) + st.error().message()};
    switch (st->kind) {
      case BundleKind::Ready: return std::move(st->bundle);
      case BundleKind::Consumed: return Failure{"Pairing session already consumed by another device"};
      case BundleKind::Rejected: return Failure{"Pairing was rejected by the host device"};
      case BundleKind::Expired: return Failure{"Pairing session expired before completion"};
      case BundleKind::Waiting: t.sleep(kBundlePollPause); break;
    }
  }
  return Failure{"Timed out waiting for host approval; ask host to complete pairing session"};
}

// Builds, opens and hands over the joined vault (both modes end here); the JoinResult.
Outcome<nlohmann::ordered_json> join_vault_from_material_inner(CommandCall& call, const std::string& path,
                                                               const std::string& relay_url,
                                                               const std::string& password,
                                                               vault_core::pairing::PairingBundle bundle,
                                                               const vault_core::platform::Key32& vault_key,
                                                               PendingRelayJoinSession& keys);

// The direct mode of the six mode-taking commands; `call.args` as the mode-taking row gives them.
Reply start_p2p_pairing_session(CommandCall& call);
Reply check_p2p_pairing_session(CommandCall& call);
Reply confirm_p2p_pairing_session(CommandCall& call);
Reply prepare_p2p_pairing_join(CommandCall& call);
Reply complete_p2p_pairing_join(CommandCall& call);
Reply reject_p2p_pairing_join(CommandCall& call);

}  // namespace vault_desktop::commands
