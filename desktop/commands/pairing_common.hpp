#pragma once
// What the pairing commands of both modes share (namespace vault_desktop::commands): the id
// parser, the status record, the pending tables' helpers, the host's verification
// and bundle material, and the joined vault's construction.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/codec/uuid.hpp"
#include "core/codec/white_space.hpp"
#include "core/pair/bundle.hpp"
#include "core/pair/relay.hpp"
#include "core/pair/relay_types.hpp"
#include "desktop/commands/auth.hpp"
#include "desktop/commands/entries.hpp"
#include "desktop/commands/pairing.hpp"
#include "desktop/commands/reply.hpp"
#include "desktop/commands/table.hpp"
#include "desktop/outcome.hpp"
#include "desktop/session.hpp"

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

// The pending tables, in both modes. Each helper runs with the table's lock held; what it takes out
// is dropped by the caller after the lock is released.

// Takes the expired entries out of `table`.
template <class Map>
std::vector<typename Map::mapped_type> take_expired(Map& table) {
  std::vector<typename Map::mapped_type> out;
  const std::uint64_t now = now_ms();
  for (auto it = table.begin(); it != table.end();) {
    if (now > it->second.expires_at_ms) {
      out.push_back(std::move(it->second));
      it = table.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

// Takes the entry under `id` out of `table`; nothing when there is none.
template <class Map>
std::optional<typename Map::mapped_type> take_entry(Map& table, const vault_core::codec::Uuid& id) {
  auto it = table.find(id);
  if (it == table.end()) return std::nullopt;
  std::optional<typename Map::mapped_type> out(std::move(it->second));
  table.erase(it);
  return out;
}

// Puts a new host session under `id`, unless the table is full and `id` is not in it (false,
// nothing changed). An entry it replaces goes to `replaced`.
template <class Map>
bool insert_pending_host(Map& table, const vault_core::codec::Uuid& id, typename Map::mapped_type&& entry,
                         std::optional<typename Map::mapped_type>& replaced) {
  if (table.size() >= kMaxPendingPerTable && !table.count(id)) return false;
  auto [it, fresh] = table.try_emplace(id);
  if (!fresh) replaced.emplace(std::move(it->second));
  it->second = std::move(entry);
  return true;
}

inline constexpr std::string_view kVaultContextMismatch = "pairing session vault context mismatch; restart pairing";

// The open vault must still be the one the pairing started with: the failure text, else nothing.
std::optional<std::string> vault_mismatch(CommandCall& call, const vault_core::codec::Uuid& vault_id);
// The check made at admission, under the caller's holding of the session slot so that it still
// holds while the caller commits: the same vault, and the very opening the pairing started under
// (not locked and opened again since).
std::optional<std::string> binding_mismatch(const std::optional<VaultSession>& session,
                                            const vault_core::codec::Uuid& vault_id, std::uint64_t session_serial);

// An expiry time as this device keeps it: the other side's value, but never later than a full
// pairing lifetime from now, whatever a relay or peer claims.
inline std::uint64_t local_expiry(std::uint64_t claimed_ms) {
  return std::min(claimed_ms, now_ms() + vault_core::pair_relay::kPairSessionTtlMs);
}

// The host's one verification of a joiner, in both modes: key lengths, SPAKE2 with the proof of
// possession bound to the session's challenge, then the words.
Outcome<VerifiedPairClient> verify_pairing_client(vault_core::pairing::PairingHost& host,
                                                  const std::array<std::uint8_t, 32>& challenge,
                                                  const vault_core::pair_relay::PairRelayClientAuth& auth);

// A joiner that failed verification ends the pairing at once: the reason goes to standard error,
// then `submit_rejection()` records the refusal with the session's store (its failure only reported).
template <class SubmitRejection>
void report_failed_verification(const vault_core::codec::Uuid& id, const std::string& why,
                                SubmitRejection&& submit_rejection) {
  std::fprintf(stderr, "[Quillborn] pairing %s rejected: %s\n", id.to_string().c_str(), why.c_str());
  if (auto s = submit_rejection(); !s.ok())
    std::fprintf(stderr, "[Quillborn] pairing %s: recording the rejection failed: %s\n", id.to_string().c_str(),
                 s.error().message().c_str());
}

// A verified joiner's status from the two confirmations.
inline const char* verified_pairing_status(bool join_confirmed, bool host_confirmed) {
  if (!join_confirmed) return "waiting_join_confirmation";
  return host_confirmed ? "ready_to_finalize" : "awaiting_host_confirmation";
}

// What a bundle carries beside the snapshot, made before the joiner is admitted so that nothing in
// the vault changes if it fails: the vault key wrapped for the verified joiner, and the header
// without any password-wrapped key (the joiner takes only ids, epoch and recovery wrap from it),
// and the earlier vault keys as the vault keeps them sealed (none before a first rotation).
struct BundleKeyAndHeader {
  std::vector<std::uint8_t> wrapped_vault_key;
  std::vector<std::uint8_t> header_bytes;
  std::optional<std::vector<std::uint8_t>> key_ring;
};
Outcome<BundleKeyAndHeader> bundle_key_and_header(vault_core::Vault& vault, vault_core::pairing::PairingHost& host);

// The text of an admission that failed before its snapshot was made.
std::string admission_failure(const std::string& message);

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

// Checks a received bundle against the session's join information and opens its vault key; the
// key's box is bound to the bundle's header bytes, so a header changed in transit fails here.
// `prefix` names the mode in the mismatch texts ("pair relay", "p2p join").
Outcome<vault_core::platform::Key32> open_bundle_key(const PendingRelayJoinSession& j,
                                                     const vault_core::pairing::PairingBundle& bundle,
                                                     std::string_view prefix);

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
