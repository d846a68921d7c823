// Device pairing through the relay, host and joining side, and the mode-taking commands over them.
#include "desktop/commands/pairing.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "core/codec/text.hpp"
#include "core/codec/white_space.hpp"
#include "core/crypto/cipher.hpp"
#include "core/crypto/kdf.hpp"
#include "core/pair/bundle.hpp"
#include "core/pair/relay.hpp"
#include "core/sync/client.hpp"
#include "core/sync/snapshot.hpp"
#include "core/vault/header.hpp"
#include "desktop/commands/auth.hpp"
#include "desktop/commands/entries.hpp"
#include "desktop/commands/handlers.hpp"
#include "desktop/commands/pairing_common.hpp"
#include "desktop/commands/settings.hpp"

namespace vault_desktop::commands {

namespace fsys = std::filesystem;
using vault_core::Vault;
using vault_core::VaultHeader;
using vault_core::codec::Uuid;
using vault_core::codec::trim_white_space;
using vault_core::pair_relay::PairRelayClient;
using vault_core::platform::Key32;

namespace {

constexpr std::string_view kRelayPrefix = "invalid relay URL for pairing: ";

// Dereferences without a check: call.pairing must be set before a pairing command runs, which is
// why the by-mode commands pass it on to their inner call.
PairingTables& tables(CommandCall& call) { return *call.pairing; }

// Each command makes its own relay client from a URL at the time it needs one, so a URL the client
// refuses is reported by that command under the common prefix.
Outcome<PairRelayClient> relay_client(const PairingTables& t, std::string_view url) {
  auto c = PairRelayClient::create(url, t.relay_options);
  if (!c.ok()) return Failure{std::string(kRelayPrefix) + c.error().message()};
  return std::move(*c);
}

// Copies taken under the table lock for the network step.
struct HostEntryView {
  std::string relay_url;
  std::string host_token;
  // Compared with now_ms(); it is the value local_expiry gave, not the relay's own figure.
  std::uint64_t expires_at_ms = 0;
};

// Check and confirm's first phase: the entry, the open vault and its binding, under both locks.
Outcome<HostEntryView> host_entry_view(CommandCall& call, const Uuid& id) {
  PairingTables& t = tables(call);
  // The table lock is held while vault_mismatch takes the slot lock, so the order is table first,
  // slot second. Code that holds the slot must not wait for this table, or the two could deadlock.
  std::lock_guard<std::mutex> g(t.relay_hosts_mutex);
  auto it = t.relay_hosts.find(id);
  if (it == t.relay_hosts.end()) return Failure{"pairing session " + id.to_string() + " not found"};
  if (auto bad = vault_mismatch(call, it->second.vault_id)) return Failure{*bad};
  return HostEntryView{it->second.relay_url, it->second.host_token, it->second.expires_at_ms};
}

// Upload refusals carry the relay's HTTP status; anything else means no answer came.
bool relay_refused(const std::string& message) { return message.find(": http ") != std::string::npos; }

// Revokes a device admitted for a pairing that cannot complete; the error text, empty on success.
std::string revoke_admitted(CommandCall& call, const Uuid& vault_id, const Uuid& device) {
  auto holding = call.shared.state.lock();
  if (!holding.ok()) return "lock error: " + holding.error();
  auto& session = holding.value().session();
  if (!session) return std::string(kVaultLocked);
  // Another vault may have been opened since the admission, and the device is unknown there. Only
  // the vault id is compared, not the session serial, so the same vault locked and opened again
  // still gets its revocation.
  if (session->vault.header().vault_id != vault_id) return "pairing session vault context mismatch";
  const vault_core::Status s = session->vault.revoke_device(device);
  return s.ok() ? std::string() : s.error().message();
}

}  // namespace

// ---- host side ----

Reply start_relay_pairing_session(CommandCall& call) {
  // Works in two phases: under the slot lock it copies what it needs from the open vault and
  // starts the key exchange, then, with the slot free again, a task talks to the relay and records
  // the pending session.
  const std::string url(trim_white_space(text_arg(call, 0)));
  if (url.empty()) return Reply::error("Relay URL cannot be empty");
  PairingTables& t = tables(call);
  t.sweep_expired();
  Uuid vault_id;
  Uuid device_id;
  std::uint64_t serial = 0;
  vault_core::platform::SecureBytes auth_token;
  std::unique_ptr<vault_core::pairing::PairingHost> host;
  vault_core::pairing::Message host_message{};
  std::array<std::uint8_t, 32> challenge{};
  {
    auto holding = call.shared.state.lock();
    if (!holding.ok()) return Reply::error("lock error: " + holding.error());
    auto& session = holding.value().session();
    if (!session) return Reply::error(kVaultLocked);
    // Starting and confirming a pairing move the activity time forward; polling through
    // check_relay_pairing_session does not.
    session->last_activity = holding.value().clock().monotonic();
    vault_id = session->vault.header().vault_id;
    device_id = session->vault.device_id();
    // Kept beside the vault id so that binding_mismatch can later tell this session from another
    // one of the same vault.
    serial = session->serial;
    const Key32 key = session->vault.vault_key();
    // Derived here because the vault key can be read only from the open session; the task below
    // then needs the token alone.
    auth_token = vault_core::sync::derive_relay_auth_token(vault_id, key.bytes());
    host = std::make_unique<vault_core::pairing::PairingHost>(device_id);
    auto msg = host->start_spake();
    if (!msg.ok()) return Reply::error("failed to initialize pairing session: " + msg.error().message());
    host_message = *msg;
    // The 32 bytes go to the relay and also stay in the entry, because verify_pairing_client must
    // check the joiner's proof against the same challenge the joiner answered.
    challenge = vault_core::crypto::keys::generate_salt();
  }
  // The lambda holds references to locals of this method, so run_task has to finish it before it
  // returns.
  return run_task([&]() -> Reply {
    auto base = validate_relay_url_health(url, t.relay_options);
    if (!base.ok()) return Reply::error(base.error());
    auto client = relay_client(t, *base);
    if (!client.ok()) return Reply::error(client.error());
    const std::string_view token = vault_core::codec::text_of(auth_token.bytes());
    // The token is registered before the session is created, since create_session presents the
    // same token for this vault.
    if (auto s = client->register_vault_token(vault_id, token); !s.ok())
      return Reply::error("pair relay register vault: " + s.error().message());
    auto created = client->create_session(vault_id, device_id, host_message, challenge,
                                          vault_core::pair_relay::kPairSessionTtlMs, token);
    if (!created.ok()) return Reply::error("pair relay create session: " + created.error().message());
    const std::uint64_t expires_at_ms = local_expiry(created->expires_at_ms);
    nlohmann::ordered_json j;
    j["relay_url"] = *base;
    j["session_id"] = created->session_id.to_string();
    // Session id and join token travel as one text for the user to carry over; decode_session_code
    // takes them apart again on the joining side.
    j["session_code"] = vault_core::pair_relay::encode_session_code(created->session_id, created->join_token);
    // The PIN goes into this reply but not into create_session, so the user has to bring it to the
    // joining device separately from what the relay holds.
    j["pin"] = std::string(host->pin());
    j["expires_at_ms"] = expires_at_ms;
    // The two empty fields are filled later: the verified client by check_relay_pairing_session
    // and the built bundle by confirm_relay_pairing_session.
    PendingRelayPairingSession entry{std::move(host), *base,       created->host_token, std::nullopt, vault_id,
                                     challenge,       expires_at_ms, std::nullopt,        serial};
    // Both are declared outside the lock block, so entries taken out of the table are destroyed
    // after the mutex is released, also on the early return.
    std::optional<PendingRelayPairingSession> replaced;
    std::vector<PendingRelayPairingSession> expired;
    {
      std::lock_guard<std::mutex> g(t.relay_hosts_mutex);
      expired = take_expired(t.relay_hosts);
      if (!insert_pending_host(t.relay_hosts, created->session_id, std::move(entry), replaced))
        return Reply::error("too many pending pairings");
    }
    return Reply::value(std::move(j));
  });
}

// Answers one poll. It reads the session's state from the relay and, the first time the joiner's
// proof is there, verifies it with the host's exchange state. The status starts at waiting_client
// and moves on to those of verified_pairing_status; expired and rejected end the pairing and drop
// the entry.
Reply check_relay_pairing_session(CommandCall& call) {
  auto id = parse_pairing_id("session id", text_arg(call, 0));
  if (!id.ok()) return Reply::error(id.error());
  PairingTables& t = tables(call);
  auto view = host_entry_view(call, *id);
  if (!view.ok()) return Reply::error(view.error());
  // Keeps an entry that was taken out alive until the method returns, so its destructor runs with
  // the table unlocked.
  std::optional<PendingRelayPairingSession> dropped;
  auto take = [&]() {
    std::lock_guard<std::mutex> g(t.relay_hosts_mutex);
    dropped = take_entry(t.relay_hosts, *id);
  };
  // The deadline itself still counts as live: with 5000 stored, a poll at 5000 goes on and one at
  // 5001 reports expired, without a relay call.
  if (now_ms() > view->expires_at_ms) {
    take();
    return Reply::value(pairing_status("expired", *id));
  }
  return run_task([&]() -> Reply {
    auto client = relay_client(t, view->relay_url);
    if (!client.ok()) return Reply::error(client.error());
    auto poll = client->get_client_auth_status(*id, view->host_token);
    if (!poll.ok()) return Reply::error("pair relay get client auth: " + poll.error().message());
    // Rejection is looked at before the proof, so a rejected session ends here even if a proof
    // came with it.
    if (poll->rejected) {
      take();
      return Reply::value(pairing_status("rejected", *id));
    }
    if (!poll->client_auth) return Reply::value(pairing_status("waiting_client", *id));
    std::unique_lock<std::mutex> g(t.relay_hosts_mutex);
    // The table was unlocked during the relay call, so another command may have taken the entry.
    // The view is only a copy and cannot show that, hence the second lookup.
    auto it = t.relay_hosts.find(*id);
    if (it == t.relay_hosts.end()) return Reply::error("pairing session " + id->to_string() + " not found");
    PendingRelayPairingSession& entry = it->second;
    // The relay call took time, so the deadline is tested again before a proof is accepted.
    if (now_ms() > entry.expires_at_ms) {
      // entry refers into the map, so its content has to be moved out before the erase destroys
      // it.
      dropped.emplace(std::move(entry));
      t.relay_hosts.erase(it);
      return Reply::value(pairing_status("expired", *id));
    }
    // Later polls skip the proof and report the words kept from the first verification.
    if (!entry.verified) {
      const auto& auth = *poll->client_auth;
      // Verification runs once, under the table lock; any failure ends the pairing at once.
      auto verified = verify_pairing_client(*entry.pairing_host, entry.challenge, auth);
      if (!verified.ok()) {
        dropped.emplace(std::move(entry));
        t.relay_hosts.erase(it);
        // Unlocking first keeps a slow relay from holding up the other commands that need this
        // table. entry no longer exists after the erase, so the code from here on uses only id,
        // verified and view.
        g.unlock();
        report_failed_verification(*id, verified.error(),
                                   [&] { return client->submit_confirmation(*id, view->host_token, false); });
        return Reply::value(pairing_status("rejected", *id));
      }
      entry.verified = std::move(*verified);
    }
    const char* status = verified_pairing_status(poll->join_confirmed, poll->host_confirmed);
    // The reply is built while the lock is still held, because entry.verified lives in the table.
    return Reply::value(pairing_status(status, *id, &*entry.verified, true));
  });
}

// Sends the host's decision to the relay and, once the joiner has confirmed too, admits the device
// and uploads the bundle. It can be called repeatedly: while the joiner's confirmation is missing
// the entry stays and the status is waiting_join_confirmation, and after an unanswered upload the
// entry goes back with its bundle for the next call.
Reply confirm_relay_pairing_session(CommandCall& call) {
  auto id = parse_pairing_id("session id", text_arg(call, 0));
  if (!id.ok()) return Reply::error(id.error());
  const bool accept = std::get<bool>(call.args[1]);
  PairingTables& t = tables(call);
  auto view = host_entry_view(call, *id);
  if (!view.ok()) return Reply::error(view.error());
  return run_task([&]() -> Reply {
    std::optional<PendingRelayPairingSession> owned;
    auto take = [&]() {
      std::lock_guard<std::mutex> g(t.relay_hosts_mutex);
      owned = take_entry(t.relay_hosts, *id);
    };
    auto client = relay_client(t, view->relay_url);
    if (!client.ok()) return Reply::error(client.error());
    // The decision reaches the relay before anything changes locally. If this fails, for a refusal
    // as well as an acceptance, the entry is still in the table and the command can be repeated.
    if (auto s = client->submit_confirmation(*id, view->host_token, accept); !s.ok())
      return Reply::error("pair relay submit host confirmation: " + s.error().message());
    if (!accept) {
      take();
      return Reply::value(pairing_status("rejected", *id));
    }
    // The joiner may have confirmed or rejected since the last check, so the state is fetched
    // again after the host's own answer.
    auto poll = client->get_client_auth_status(*id, view->host_token);
    if (!poll.ok()) return Reply::error("pair relay get client auth: " + poll.error().message());
    // A rejection seen here is never finalised.
    if (poll->rejected) {
      take();
      return Reply::value(pairing_status("rejected", *id));
    }
    if (!poll->join_confirmed) return Reply::value(pairing_status("waiting_join_confirmation", *id));
    {
      std::lock_guard<std::mutex> g(t.relay_hosts_mutex);
      auto it = t.relay_hosts.find(*id);
      if (it == t.relay_hosts.end()) return Reply::error("pairing session " + id->to_string() + " not found");
      // Only check_relay_pairing_session fills verified, so a check that saw the joiner's proof
      // has to come before this point. The return leaves the entry in the table.
      if (!it->second.verified) return Reply::error("pairing session not verified; refresh status first");
      // Moving the entry out makes this call its only owner: a second confirm running at the same
      // time fails its lookup and cannot admit the device again.
      owned.emplace(std::move(it->second));
      t.relay_hosts.erase(it);
    }
    PendingRelayPairingSession& entry = *owned;
    const VerifiedPairClient& v = *entry.verified;
    // A stored bundle means an earlier call already went through the admission, so only the upload
    // is repeated.
    if (!entry.built_bundle) {
      // An optional hook, called with neither lock held, after the entry has left the table and
      // before the vault is checked again.
      if (t.before_admission) t.before_admission();
      // Sets a lost vault binding apart from the other failures, because it alone is reported to
      // the relay below.
      bool unbound = false;
      auto built = [&]() -> Outcome<std::vector<std::uint8_t>> {
        auto holding = call.shared.state.lock();
        if (!holding.ok()) return Failure{"lock error: " + holding.error()};
        auto& session = holding.value().session();
        // The relay calls above took time: the vault this pairing belongs to must still be the one open.
        if (auto bad = binding_mismatch(session, entry.vault_id, entry.session_serial)) {
          unbound = true;
          return Failure{*bad};
        }
        session->last_activity = holding.value().clock().monotonic();
        Vault& vault = session->vault;
        // The relay never holds a password-wrapped copy of the vault key.
        auto material = bundle_key_and_header(vault, *entry.pairing_host);
        // The wrapped key, header and key ring are ready before the admission starts, so a failure
        // among them returns with no device admitted.
        if (!material.ok()) return Failure{material.error()};
        // Admission, snapshot and bundle commit together: a failure in any leaves nothing authorised.
        bool snapshot_made = false;
        auto bytes = vault.admit_joining_device(
            v.client_device_id, v.exchange_key, v.signing_key,
            [&](const vault_core::sync::Snapshot& snap) -> vault_core::Result<std::vector<std::uint8_t>> {
              // Set on entry to the callback. If it is still false when the admission fails, the
              // snapshot was not reached and admission_failure chooses the text from the message.
              snapshot_made = true;
              // The parts of material are moved away here, so this callback can do its work only
              // once. The joiner's open_bundle_key compares the two ids with those it was given
              // when it prepared the join.
              vault_core::pairing::PairingBundle bundle{vault.header().vault_id, vault.device_id(),
                                                        std::move(material->wrapped_vault_key),
                                                        std::move(material->header_bytes),
                                                        vault_core::sync::encode_snapshot(snap)};
              bundle.vault_key_ring = std::move(material->key_ring);
              return bundle.to_bytes();
            });
        if (!bytes.ok()) {
          const std::string m = bytes.error().message();
          // Encoding the bundle cannot fail, so after it only the commit can: the admission is undone.
          if (snapshot_made) return Failure{"Failed to authorize paired device: " + m};
          return Failure{admission_failure(m)};
        }
        return std::move(*bytes);
      }();
      if (!built.ok()) {
        // Nothing was admitted; the joiner is told the pairing ended instead of waiting it out.
        if (unbound)
          report_failed_verification(*id, built.error(),
                                     [&] { return client->submit_confirmation(*id, view->host_token, false); });
        return Reply::error(built.error());
      }
      // The bundle is kept in the entry and not in a local, so that the retry path below can put
      // both back together.
      entry.built_bundle = std::move(*built);
    }
    auto up = client->upload_bundle(*id, view->host_token, *entry.built_bundle);
    // This refusal counts as success. For example, a first upload arrives but its answer is lost,
    // the entry goes back, and the next confirm is told "already uploaded" and goes on to
    // completed.
    if (!up.ok() && up.error().message().find("already uploaded") == std::string::npos) {
      const std::string m = up.error().message();
      std::string revoke_failure;
      if (relay_refused(m)) {
        // The joiner never gets the bundle, so the device admitted for it must not stay trusted.
        revoke_failure = revoke_admitted(call, entry.vault_id, v.client_device_id);
        // With the device revoked the pairing is over: the entry is not put back, so a later
        // confirm cannot upload its bundle.
        if (revoke_failure.empty()) return Reply::error("pair relay upload bundle: " + m);
        std::fprintf(stderr, "[Quillborn] pairing %s: revoking device %s failed: %s\n", id->to_string().c_str(),
                     v.client_device_id.to_string().c_str(), revoke_failure.c_str());
      }
      // No answer, or a refusal whose revoke failed: the next confirm retries with the same bundle.
      {
        std::lock_guard<std::mutex> g(t.relay_hosts_mutex);
        // This moves the content of entry away, and v refers into it. The log line that reads v
        // therefore comes earlier, and the returns below use only the copied texts.
        t.relay_hosts.try_emplace(*id, std::move(entry));
      }
      if (!revoke_failure.empty())
        return Reply::error("pair relay upload bundle: " + m + "; revoking the paired device failed: " +
                            revoke_failure);
      return Reply::error("pair relay upload bundle: " + m);
    }
    return Reply::value(pairing_status("completed", *id, &v, false));
  });
}

// ---- joining side ----

namespace {

// Creates the joiner's vault on disk: it turns the host's header into one for this device, wraps
// vault_key under the new master password, builds the vault from the snapshot and passes it to
// hand_over. vault_key must already be decrypted, and j must hold the device id and keys made for
// this join.
Outcome<nlohmann::ordered_json> join_vault(CommandCall& call, const std::string& path, const std::string& relay_url,
                                           const std::string& password, vault_core::pairing::PairingBundle bundle,
                                           const Key32& vault_key, PendingRelayJoinSession& j) {
  // Repeated here because join_vault_from_material_inner also leads to this function, without the
  // check that complete_join_vault_via_relay makes.
  if (auto bad = check_master_password(password, "Master password cannot be empty", "Master password "))
    return Failure{*bad};
  const fsys::path dir(path);
  std::error_code ec;
  // Either file alone is enough to refuse, so a directory with only part of a vault is not written
  // over.
  if (fsys::exists(dir / "vault.header", ec) || fsys::exists(dir / "vault.db", ec))
    return Failure{"Join target already contains a vault. Use a clean directory."};
  if (fsys::exists(dir, ec) && !fsys::is_directory(dir, ec))
    return Failure{"Cannot create join target directory " + path + ": " +
                   std::make_error_code(std::errc::not_a_directory).message()};
  auto host = VaultHeader::from_bytes(bundle.header_data);
  if (!host.ok()) return Failure{"invalid header in bundle: " + host.error().message()};
  // The header names its vault itself, and that id has to agree with the bundle's, which
  // open_bundle_key has compared with the expected one on the relay path.
  if (host->vault_id != bundle.vault_id) return Failure{"invalid header in bundle: it belongs to another vault"};
  VaultHeader header = *host;
  // From here the host's header becomes this device's own: id, salt and KDF settings are replaced,
  // and the rekey fields are emptied so that the new vault does not start in the middle of the
  // host's rekey.
  header.device_id = j.device_id;
  header.salt = vault_core::crypto::keys::generate_salt();
  header.kdf_params = new_vault_kdf(call.shared);
  header.rekey_in_progress = false;
  header.new_vault_key_enc.clear();
  header.new_recovery_wrapped_vk.clear();
  header.rekey_phase = 0;
  header.rekey_cursor.clear();
  {
    // The block ends the master key's lifetime as soon as the vault key is sealed under it.
    auto master = vault_core::crypto::kdf::derive_master_key(vault_core::codec::bytes_of(password), header.salt,
                                                             header.kdf_params);
    if (!master.ok()) return Failure{"failed to derive master key: " + master.error().message()};
    // The associated data is taken from the header, so it has to be read after the device id, salt
    // and KDF settings have their final values. Data read earlier could bind the wrap to the
    // host's values, and a later unlock would then fail.
    const auto aad = header.password_wrap_data();
    auto sealed = vault_core::crypto::cipher::encrypt(*master, vault_key.bytes(), aad);
    if (!sealed.ok()) return Failure{"failed to encrypt vault key for new device: " + sealed.error().message()};
    header.encrypted_vault_key = std::move(*sealed);
  }
  auto snap = vault_core::sync::decode_snapshot(bundle.snapshot_data);
  if (!snap.ok()) return Failure{"invalid snapshot in bundle: " + snap.error().message};
  // The steps before this call write nothing to the target, so their failures leave the directory
  // as it was.
  auto vault = Vault::join_from_snapshot(dir, header, vault_key, j.device_id, *j.signing_key, j.exchange_secret_key,
                                         bundle.host_device_id, *snap, bundle.vault_key_ring,
                                         call.shared.state.clock());
  if (!vault.ok()) return Failure{"snapshot verify failed: " + vault.error().message()};
  // Replacing the mode takes away whatever group and other rights the directory had and leaves
  // 0700.
  fsys::permissions(dir, fsys::perms::owner_all, fsys::perm_options::replace, ec);
  // A blank URL is not stored, and a failure to store one does not undo the finished join.
  if (!trim_white_space(relay_url).empty()) (void)vault->set_relay_url(relay_url);
  // The entries are counted before the vault is moved into hand_over. A listing that fails gives 0
  // instead of failing the join.
  auto ids = vault->list_entries();
  nlohmann::ordered_json result;
  result["vault_id"] = header.vault_id.to_string();
  result["device_id"] = j.device_id.to_string();
  result["entries_synced"] = ids.ok() ? ids->size() : 0;
  auto done = hand_over(call.shared, std::move(*vault), path, kIndexPrefixOpen);
  if (!done.ok()) return Failure{done.error()};
  return result;
}

}  // namespace

// Opens the file-local join_vault to other callers. They bring the decrypted vault key and a keys
// record that already holds the device's id, signing key and exchange key.
Outcome<nlohmann::ordered_json> join_vault_from_material_inner(CommandCall& call, const std::string& path,
                                                               const std::string& relay_url,
                                                               const std::string& password,
                                                               vault_core::pairing::PairingBundle bundle,
                                                               const Key32& vault_key, PendingRelayJoinSession& keys) {
  return join_vault(call, path, relay_url, password, std::move(bundle), vault_key, keys);
}

// The joiner's first step: it decodes the session code, runs its side of the key exchange with the
// PIN, sends its proof to the relay and keeps the session under a new join id. The reply's SAS
// words are for the user to compare with the host's; completing or rejecting then goes by the join
// id.
Reply prepare_join_vault_via_relay(CommandCall& call) {
  const std::string url(trim_white_space(text_arg(call, 0)));
  const std::string code(trim_white_space(text_arg(call, 1)));
  const std::string pin(trim_white_space(text_arg(call, 2)));
  PairingTables& t = tables(call);
  return run_task([&]() -> Reply {
    if (pin.empty()) return Reply::error("Pairing PIN cannot be empty");
    t.sweep_expired();
    auto base = validate_relay_url_health(url, t.relay_options);
    if (!base.ok()) return Reply::error(base.error());
    auto sc = vault_core::pair_relay::decode_session_code(code);
    if (!sc.ok()) return Reply::error("invalid session code: " + sc.error().message());
    auto client = relay_client(t, *base);
    if (!client.ok()) return Reply::error(client.error());
    auto info = client->get_join_info(sc->session_id, sc->join_token);
    if (!info.ok()) return Reply::error("pair relay join info: " + info.error().message());
    PendingRelayJoinSession j;
    auto exchange = begin_join_exchange(j, pin, *info);
    if (!exchange.ok()) return Reply::error(exchange.error());
    // The proof is sent before the join is recorded, so a refusal leaves the table unchanged and
    // the new keys go away with j.
    if (auto s = client->submit_client_auth(sc->session_id, sc->join_token, exchange->auth); !s.ok())
      return Reply::error("pair relay submit client auth: " + s.error().message());
    j.relay_url = *base;
    // The join id is local and separate from the relay's session id: it is the key into
    // relay_joins and is not sent to the relay here.
    const Uuid join_id = Uuid::new_v4();
    nlohmann::ordered_json r = record_prepared_join(j, join_id, *base, sc->session_id, sc->join_token, *info,
                                                    std::move(exchange->sas_words));
    std::vector<PendingRelayJoinSession> expired;
    {
      std::lock_guard<std::mutex> g(t.relay_joins_mutex);
      // Expired joins leave first so that they take up no place: the new one is refused only if
      // the remaining joins still reach the limit. They are destroyed after the unlock, as expired
      // is declared outside the block.
      expired = take_expired(t.relay_joins);
      if (t.relay_joins.size() >= kMaxPendingPerTable) return Reply::error("too many pending pairings");
      t.relay_joins.emplace(join_id, std::move(j));
    }
    return Reply::value(std::move(r));
  });
}

// The joiner's second step: it takes the prepared join out of the table, confirms it to the relay,
// waits for the bundle, decrypts the vault key and creates the vault at the given path.
Reply complete_join_vault_via_relay(CommandCall& call) {
  const std::string path = text_arg(call, 0);
  const std::string password = text_arg(call, 1);
  const std::string join_text = text_arg(call, 2);
  PairingTables& t = tables(call);
  return run_task([&]() -> Reply {
    // Checked before the join is taken, so a refused password leaves it in the table and the user
    // can try another one.
    if (auto bad = check_master_password(password, "Master password cannot be empty", "Master password "))
      return Reply::error(*bad);
    auto id = parse_pairing_id("join id", join_text);
    if (!id.ok()) return Reply::error(id.error());
    std::optional<PendingRelayJoinSession> owned;
    {
      std::lock_guard<std::mutex> g(t.relay_joins_mutex);
      // Taking the entry gives this call sole use of the join's keys; a second completion with the
      // same id finds nothing.
      owned = take_entry(t.relay_joins, *id);
    }
    if (!owned) return Reply::error("join session " + id->to_string() + " not found");
    PendingRelayJoinSession& j = *owned;
    // The test follows the take, so an expired join leaves the table as well.
    if (now_ms() > j.expires_at_ms) return Reply::error("Pairing session expired before completion");
    auto client = relay_client(t, j.relay_url);
    if (!client.ok()) return Reply::error(client.error());
    auto bytes =
        confirm_and_await_bundle(*client, j, t, "pair relay submit join confirmation: ", "pair relay consume bundle: ");
    if (!bytes.ok()) return Reply::error(bytes.error());
    auto bundle = vault_core::pairing::PairingBundle::from_bytes(*bytes);
    if (!bundle.ok()) return Reply::error("invalid pairing bundle from relay: " + bundle.error().message);
    // The bundle's ids and its key wrap are checked here, before join_vault writes to disk. The
    // key also has to be opened before the bundle is moved away in the next step.
    auto key = open_bundle_key(j, *bundle, "pair relay");
    if (!key.ok()) return Reply::error(key.error());
    auto done = join_vault(call, path, j.relay_url, password, std::move(*bundle), *key, j);
    if (!done.ok()) return Reply::error(done.error());
    return Reply::value(std::move(*done));
  });
}

// The local entry is removed first, so the join is over on this device even if the relay cannot be
// told. An id that is not in the table answers null, which makes a repeated rejection succeed.
Reply reject_join_vault_via_relay(CommandCall& call) {
  auto id = parse_pairing_id("join id", text_arg(call, 0));
  if (!id.ok()) return Reply::error(id.error());
  PairingTables& t = tables(call);
  std::optional<PendingRelayJoinSession> owned;
  {
    std::lock_guard<std::mutex> g(t.relay_joins_mutex);
    owned = take_entry(t.relay_joins, *id);
  }
  if (!owned) return Reply::value(nullptr);
  return run_task([&]() -> Reply {
    auto client = relay_client(t, owned->relay_url);
    if (!client.ok()) return Reply::error(client.error());
    if (auto s = client->submit_confirmation(owned->session_id, owned->join_token, false); !s.ok())
      return Reply::error("pair relay submit join rejection: " + s.error().message());
    return Reply::value(nullptr);
  });
}

// ---- by mode ----

namespace {

enum class PairMode { Relay, P2p };

// Blanks around the mode are dropped but letter case counts: " relay " is accepted and "Relay" is
// not.
Outcome<PairMode> pair_mode(std::string_view raw) {
  const std::string_view m = trim_white_space(raw);
  if (m == "relay") return PairMode::Relay;
  if (m == "p2p") return PairMode::P2p;
  return Failure{"unknown pairing transport mode '" + std::string(m) + "' (expected 'relay' or 'p2p')"};
}

// Runs `relay` with the call's arguments from `first` on, or `p2p` with the whole call.
Reply by_mode(CommandCall& call, Handler relay, Handler p2p, std::size_t first) {
  auto mode = pair_mode(text_arg(call, 0));
  if (!mode.ok()) return Reply::error(mode.error());
  if (*mode == PairMode::P2p) return p2p(call);
  // Dropping the mode lets the relay commands find their arguments from index 0: (mode, id,
  // accept) with first = 1 becomes (id, accept). Only these five members are passed on, so
  // whatever else CommandCall holds keeps its default in the inner call.
  CommandCall inner{call.name, {call.args.begin() + static_cast<std::ptrdiff_t>(first), call.args.end()}, call.shared,
                    call.activity, call.pairing};
  return relay(inner);
}

}  // namespace

Reply start_pairing_session(CommandCall& call) {
  auto mode = pair_mode(text_arg(call, 0));
  if (!mode.ok()) return Reply::error(mode.error());
  // The URL argument may hold something other than a string, which p2p mode tolerates. Relay mode
  // has to catch that here, before start_relay_pairing_session reads the argument as text.
  if (*mode == PairMode::Relay && !std::holds_alternative<std::string>(call.args[1]))
    return Reply::error("relay_url is required for mode=relay");
  return by_mode(call, start_relay_pairing_session, start_p2p_pairing_session, 1);
}
Reply check_pairing_session(CommandCall& call) { return by_mode(call, check_relay_pairing_session, check_p2p_pairing_session, 1); }
Reply confirm_pairing_session(CommandCall& call) { return by_mode(call, confirm_relay_pairing_session, confirm_p2p_pairing_session, 1); }
Reply prepare_pairing_join(CommandCall& call) { return by_mode(call, prepare_join_vault_via_relay, prepare_p2p_pairing_join, 1); }

Reply complete_pairing_join(CommandCall& call) {
  // (mode, joinId, path, password) against the relay command's (path, password, joinId).
  auto mode = pair_mode(text_arg(call, 0));
  if (!mode.ok()) return Reply::error(mode.error());
  if (*mode == PairMode::P2p) return complete_p2p_pairing_join(call);
  // by_mode can only drop leading arguments, not reorder them, so the relay call's list is put
  // together by hand.
  CommandCall inner{call.name, {call.args[2], call.args[3], call.args[1]}, call.shared, call.activity, call.pairing};
  return complete_join_vault_via_relay(inner);
}
Reply reject_pairing_join(CommandCall& call) { return by_mode(call, reject_join_vault_via_relay, reject_p2p_pairing_join, 1); }

// Decodes the joiner's two keys, lets the host finish the key exchange with them and the signed
// proof, and returns the identity to admit along with the SAS words. The words are asked for only
// after finish_spake has succeeded. A key that does not decode to 32 bytes fails before host is
// touched.
Outcome<VerifiedPairClient> verify_pairing_client(vault_core::pairing::PairingHost& host,
                                                  const std::array<std::uint8_t, 32>& challenge,
                                                  const vault_core::pair_relay::PairRelayClientAuth& auth) {
  auto ex = decode_fixed_32("client exchange key", auth.exchange_key);
  if (!ex.ok()) return Failure{ex.error()};
  auto sg = decode_fixed_32("client signing key", auth.signing_key);
  if (!sg.ok()) return Failure{sg.error()};
  VerifiedPairClient v;
  std::copy(ex->bytes().begin(), ex->bytes().end(), v.exchange_key.begin());
  std::copy(sg->bytes().begin(), sg->bytes().end(), v.signing_key.begin());
  v.client_device_id = auth.device_id;
  // The proof is built from the same id and keys that v hands back, so what confirm later admits
  // is what was checked here.
  const vault_core::pairing::ClientAuthProof proof{auth.client_spake_msg, auth.device_id, v.exchange_key,
                                                   v.signing_key, auth.proof_signature};
  if (auto s = host.finish_spake(proof, challenge); !s.ok()) {
    // Only a bad signature is reported as a failed proof; other error kinds count as a failed key
    // exchange.
    const bool bad_proof = s.error().kind() == vault_core::ErrorKind::InvalidSignature;
    return Failure{(bad_proof ? "pairing proof verification failed: " : "pairing key exchange failed: ") +
                   s.error().message()};
  }
  auto words = host.sas_words();
  if (!words.ok()) return Failure{"pairing SAS derivation failed: " + words.error().message()};
  for (auto w : *words) v.sas_words.emplace_back(w);
  return v;
}

// Empty means the expected vault is open. The slot is unlocked again on return, so the answer can
// be out of date when the caller acts on it; confirm therefore checks once more with
// binding_mismatch under the lock it goes on to use.
std::optional<std::string> vault_mismatch(CommandCall& call, const Uuid& vault_id) {
  auto holding = call.shared.state.lock();
  if (!holding.ok()) return "lock error: " + holding.error();
  auto& session = holding.value().session();
  if (!session) return std::string(kVaultLocked);
  if (session->vault.header().vault_id != vault_id) return std::string(kVaultContextMismatch);
  return std::nullopt;
}

// The caller must hold the slot lock for as long as it relies on the answer. Unlike vault_mismatch
// this also compares the serial: the same vault open with serial 8 where the pairing recorded 7 is
// a mismatch.
std::optional<std::string> binding_mismatch(const std::optional<VaultSession>& session, const Uuid& vault_id,
                                            std::uint64_t session_serial) {
  if (!session) return std::string(kVaultLocked);
  if (session->vault.header().vault_id != vault_id || session->serial != session_serial)
    return std::string(kVaultContextMismatch);
  return std::nullopt;
}

// Compares the bundle with the vault and host recorded when the join was prepared, then decrypts
// the vault key with the header bytes as bound data, so header_data must be passed exactly as
// received. The prefix names the transport, as in "pair relay returned mismatched vault_id".
Outcome<Key32> open_bundle_key(const PendingRelayJoinSession& j, const vault_core::pairing::PairingBundle& bundle,
                               std::string_view prefix) {
  if (bundle.vault_id != j.vault_id) return Failure{std::string(prefix) + " returned mismatched vault_id"};
  if (bundle.host_device_id != j.host_device_id)
    return Failure{std::string(prefix) + " returned mismatched host_device_id"};
  auto key = j.client->decrypt_vault_key(bundle.encrypted_vault_key, bundle.header_data);
  if (key.ok()) return std::move(*key);
  // The error kind speaks of a password although the user's master password plays no part here, so
  // the text names the bundle instead.
  if (key.error().kind() == vault_core::ErrorKind::InvalidPassword)
    return Failure{"pairing bundle failed its integrity check: its vault key or header was changed after the host "
                   "made it; nothing was written"};
  return Failure{"failed to decrypt vault key from host bundle: " + key.error().message()};
}

// Collects what the bundle takes from the vault besides the snapshot: the header without its
// password wraps, the vault key wrapped for the joiner and the sealed key ring. The header has to
// be serialised first, since the key wrap covers its bytes.
Outcome<BundleKeyAndHeader> bundle_key_and_header(Vault& vault, vault_core::pairing::PairingHost& host) {
  BundleKeyAndHeader out;
  // The fields are cleared on a copy, so the open vault keeps its own wraps; join_vault later
  // fills encrypted_vault_key with a wrap under the joiner's password.
  VaultHeader shared_header = vault.header();
  shared_header.encrypted_vault_key.clear();
  shared_header.new_vault_key_enc.clear();
  auto header_bytes = shared_header.to_bytes();
  if (!header_bytes.ok()) return Failure{"Failed to read vault header: " + header_bytes.error().message()};
  out.header_bytes = std::move(*header_bytes);
  // The wrap binds these exact header bytes: a carrier that rewrites them makes the joiner's open fail.
  const Key32 key = vault.vault_key();
  auto w = host.encrypt_vault_key(key.bytes(), out.header_bytes);
  if (!w.ok()) return Failure{"failed to encrypt vault key for paired device: " + w.error().message()};
  out.wrapped_vault_key = std::move(*w);
  auto ring = vault.sealed_key_ring();
  if (!ring.ok()) return Failure{"Failed to read vault key ring: " + ring.error().message()};
  out.key_ring = std::move(*ring);
  return out;
}

// Chooses the prefix by searching the message: "device already exists" is reported as a failed
// authorisation, "disk full" as a failed snapshot. The search is case-sensitive and depends on the
// wording of the vault's errors, so a change there can move a message to the other prefix.
std::string admission_failure(const std::string& message) {
  const bool at_admission =
      message.find("authorize") != std::string::npos || message.find("already exists") != std::string::npos;
  return (at_admission ? "Failed to authorize paired device: " : "Failed to create snapshot for paired device: ") +
         message;
}

// Gives j a new device identity and runs the joiner's side of the key exchange. finish_spake has
// to come before the SAS words and the proof. The secret keys stay in j, while out.auth carries
// only the exchange message, the public keys, the id and the proof. After a failure j may be
// partly filled and should be dropped.
Outcome<JoinExchange> begin_join_exchange(PendingRelayJoinSession& j, std::string_view pin,
                                          const vault_core::pair_relay::PairRelayJoinInfo& info) {
  j.client = std::make_unique<vault_core::pairing::PairingClient>(pin);
  if (auto s = j.client->finish_spake(info.host_spake_msg); !s.ok())
    return Failure{"pairing key exchange failed: " + s.error().message()};
  auto words = j.client->sas_words();
  if (!words.ok()) return Failure{"pairing SAS derivation failed: " + words.error().message()};
  // Id and keys are drawn anew for each exchange, so two attempts with the same session code
  // appear to the host as two different devices.
  j.device_id = Uuid::new_v4();
  j.signing_key =
      std::make_unique<vault_core::crypto::keys::SigningKeyPair>(vault_core::crypto::keys::SigningKeyPair::generate());
  auto exchange = vault_core::crypto::keys::generate_x25519_identity_keypair();
  j.exchange_secret_key = exchange.first;
  j.exchange_public_key = exchange.second;
  // The proof covers the challenge, the device id and the exchange key, so these must be set
  // before this call and sent unchanged, or the host's verification fails.
  auto proof = j.client->prove_possession(*j.signing_key, info.challenge, j.device_id, j.exchange_public_key);
  if (!proof.ok()) return Failure{"pairing key exchange failed: " + proof.error().message()};
  const auto& msg = j.client->client_message();
  JoinExchange out;
  for (auto w : *words) out.sas_words.push_back(std::string(w));
  // The values are matched by position: exchange message, device id, exchange key, signing key,
  // proof. The two keys are built alike, so swapping them could pass the compiler and show up only
  // as a failed verification at the host.
  out.auth = vault_core::pair_relay::PairRelayClientAuth{
      {msg.begin(), msg.end()},
      j.device_id,
      {j.exchange_public_key.begin(), j.exchange_public_key.end()},
      {j.signing_key->public_key().begin(), j.signing_key->public_key().end()},
      {proof->begin(), proof->end()}};
  return out;
}

// Completes j for the later completion and builds the reply. The vault and host ids recorded here
// are the ones open_bundle_key holds the bundle to. relay_url_shown goes only into the reply, so
// the caller sets j.relay_url itself, and it also puts j into its table.
nlohmann::ordered_json record_prepared_join(PendingRelayJoinSession& j, const Uuid& join_id,
                                            std::string_view relay_url_shown, const Uuid& session_id,
                                            std::string_view join_token,
                                            const vault_core::pair_relay::PairRelayJoinInfo& info,
                                            nlohmann::ordered_json sas_words) {
  j.join_token = std::string(join_token);
  j.session_id = session_id;
  j.vault_id = info.vault_id;
  j.host_device_id = info.host_device_id;
  j.expires_at_ms = local_expiry(info.expires_at_ms);
  nlohmann::ordered_json r;
  r["join_id"] = join_id.to_string();
  r["relay_url"] = relay_url_shown;
  r["session_id"] = session_id.to_string();
  r["sas_words"] = std::move(sas_words);
  r["expires_at_ms"] = j.expires_at_ms;
  return r;
}

}  // namespace vault_desktop::commands
