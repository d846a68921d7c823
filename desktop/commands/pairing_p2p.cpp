// Device pairing directly between the two devices, host and joining side, and the sweep of the
// pending tables.
#include <cstdio>
#include <thread>
#include <utility>

#include "core/codec/text.hpp"
#include "core/pair/session_code.hpp"
#include "core/sync/snapshot.hpp"
#include "core/vault/header.hpp"
#include "desktop/commands/auth.hpp"
#include "desktop/commands/handlers.hpp"
#include "desktop/commands/pairing_common.hpp"

namespace vault_desktop::commands {

using vault_core::Vault;
using vault_core::VaultHeader;
using vault_core::codec::Uuid;
using vault_core::codec::trim_white_space;
using vault_core::platform::Key32;
namespace pair = vault_core::pair;

// ---- the tables ----

namespace {

// The default delay behind both the `sleep` and `stop_delay` members, which are held as callables
// so that another wait can be put in their place.
void wait_for(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// Removes the expired entries of `table` under `mu`; the caller drops them after.
template <class Map>
std::vector<typename Map::mapped_type> take_expired_entries(std::mutex& mu, Map& table) {
  // The lock ends with this function, so the entries returned here are destroyed in the caller
  // without the table's mutex.
  std::lock_guard<std::mutex> g(mu);
  return take_expired(table);
}

}  // namespace

// The sweeper starts in the constructor body, after the members it uses have been initialised. It
// holds `sweep_mu_` except while a sweep runs, so the stop flag and the interval are read under
// the mutex that guards their writes.
PairingTables::PairingTables() : sleep(wait_for), stop_delay(wait_for) {
  sweeper_ = std::thread([this] {
    std::unique_lock<std::mutex> lk(sweep_mu_);
    // Waiting for a fixed point in time, not for a duration, keeps a wake-up that is not a timeout
    // from pushing the next sweep back.
    auto next = std::chrono::steady_clock::now() + sweep_every_;
    while (!sweep_stop_) {
      if (sweep_cv_.wait_until(lk, next) == std::cv_status::timeout) {
        // Released for the sweep so that the destructor and set_sweep_interval don't wait for it.
        // A stop set meanwhile is not lost, although its notification finds nobody waiting: the
        // loop tests the flag again after relocking.
        lk.unlock();
        try {
          sweep_expired();
        } catch (...) {
          // The next sweep tries again; an exception must not end the process.
        }
        lk.lock();
        next = std::chrono::steady_clock::now() + sweep_every_;
      } else {
        // Reached on a changed interval, a stop or a spurious wake-up. The minimum can only bring
        // the sweep forward: with 60 s left, a new interval of 10 s sweeps in 10 s, while a new
        // interval of 300 s leaves the 60 s standing and counts from the sweep after it.
        next = std::min(next, std::chrono::steady_clock::now() + sweep_every_);
      }
    }
  });
}

// The flag is set under the mutex, so the sweeper either sees it before it waits or is woken by
// the notification. Joining before the members go is required, because the thread works on this
// object's tables; a sweep in progress is waited for.
PairingTables::~PairingTables() {
  {
    std::lock_guard<std::mutex> g(sweep_mu_);
    sweep_stop_ = true;
  }
  sweep_cv_.notify_all();
  sweeper_.join();
}

// Waking the sweeper makes a shorter interval count at once instead of after the wait already
// running.
void PairingTables::set_sweep_interval(std::chrono::milliseconds every) {
  {
    std::lock_guard<std::mutex> g(sweep_mu_);
    sweep_every_ = every;
  }
  sweep_cv_.notify_all();
}

// Takes the four table mutexes one after another, never two together. The expired entries live in
// the locals until the function returns, so their destructors, which may have to stop a host or a
// client, run with no table locked.
void PairingTables::sweep_expired() {
  auto a = take_expired_entries(relay_hosts_mutex, relay_hosts);
  auto b = take_expired_entries(relay_joins_mutex, relay_joins);
  auto c = take_expired_entries(p2p_hosts_mutex, p2p_hosts);
  auto d = take_expired_entries(p2p_joins_mutex, p2p_joins);
}

// ---- host side ----

namespace {

// Five minutes, in milliseconds; the session's own expiry is derived from it and the table entry's
// from that.
constexpr std::uint64_t kP2pSessionTtlMs = 300'000;

// Revokes a device admitted for a pairing whose bundle never reached the store; empty on success.
std::string revoke_unbundled(CommandCall& call, const Uuid& vault_id, const Uuid& device) {
  // The slot is locked anew because build_bundle released it before the upload, so the vault may
  // have been locked or exchanged since. Revoking in a different vault is prevented by comparing
  // the ids.
  auto holding = call.shared.state.lock();
  if (!holding.ok()) return "lock error: " + holding.error();
  auto& session = holding.value().session();
  if (!session) return std::string(kVaultLocked);
  if (session->vault.header().vault_id != vault_id) return std::string(kVaultContextMismatch);
  const vault_core::Status s = session->vault.revoke_device(device);
  return s.ok() ? std::string() : s.error().message();
}

// Admits the joiner and builds its bundle, all under the session slot. `unbound` is set when the
// open vault is no longer the opening the pairing was started under, and nothing was admitted.
Outcome<std::vector<std::uint8_t>> build_bundle(CommandCall& call, PendingP2pPairingSession& entry,
                                                const VerifiedPairClient& v, bool& unbound) {
  auto holding = call.shared.state.lock();
  if (!holding.ok()) return Failure{"lock error: " + holding.error()};
  auto& session = holding.value().session();
  // The serial is compared as well as the vault id: the same vault locked and opened again is a
  // new opening, and a pairing started under the earlier one must not admit a device.
  if (auto bad = binding_mismatch(session, entry.vault_id, entry.session_serial)) {
    unbound = true;
    return Failure{*bad};
  }
  session->last_activity = holding.value().clock().monotonic();
  Vault& vault = session->vault;
  // Done before the admission so that a failure here leaves the vault with no new device.
  auto material = bundle_key_and_header(vault, *entry.pairing_host);
  if (!material.ok()) return Failure{material.error()};
  // From this point the joiner is a device of the vault. The snapshot returned goes into the
  // bundle, and a caller that cannot deliver the bundle has to revoke the device.
  auto snap = vault.admit_joining_device(v.client_device_id, v.exchange_key, v.signing_key);
  if (!snap.ok()) return Failure{admission_failure(snap.error().message())};
  vault_core::pairing::PairingBundle bundle{vault.header().vault_id, vault.device_id(),
                                            std::move(material->wrapped_vault_key),
                                            std::move(material->header_bytes),
                                            vault_core::sync::encode_snapshot(*snap)};
  bundle.vault_key_ring = std::move(material->key_ring);
  return bundle.to_bytes();
}

}  // namespace

// Opens a pairing in three stages: reads the vault's identity and starts the key exchange under
// the slot, brings up the local host and its session without it, then files the entry under the
// session id for the check and confirm commands.
Reply start_p2p_pairing_session(CommandCall& call) {
  PairingTables& t = *call.pairing;
  t.sweep_expired();
  Uuid vault_id;
  Uuid device_id;
  std::uint64_t serial = 0;
  std::unique_ptr<vault_core::pairing::PairingHost> host;
  vault_core::pairing::Message host_message{};
  std::array<std::uint8_t, 32> challenge{};
  {
    // Held only while the session is read; the values copied out let the slower host start run
    // with the slot free.
    auto holding = call.shared.state.lock();
    if (!holding.ok()) return Reply::error("lock error: " + holding.error());
    auto& session = holding.value().session();
    if (!session) return Reply::error(kVaultLocked);
    session->last_activity = holding.value().clock().monotonic();
    vault_id = session->vault.header().vault_id;
    device_id = session->vault.device_id();
    serial = session->serial;
    host = std::make_unique<vault_core::pairing::PairingHost>(device_id);
    auto msg = host->start_spake();
    if (!msg.ok()) return Reply::error("failed to initialize pairing session: " + msg.error().message());
    host_message = *msg;
    // A fresh random value for each pairing. It is sent with the session and kept in the entry,
    // because check_p2p_pairing_session verifies the client's answer against it.
    challenge = vault_core::crypto::keys::generate_salt();
  }
  // The job captures this frame's locals by reference, so it relies on run_task finishing it
  // before returning.
  return run_task([&]() -> Reply {
    // One store shared by the network-facing host and the local transport: what the joiner submits
    // through the first is what this side polls through the second.
    auto store = std::make_shared<pair::PairSessionMachine>();
    auto started = pair::P2pPairHost::start(store);
    if (!started.ok()) return Reply::error("p2p host start: " + started.error().message());
    PendingP2pPairingSession entry;
    entry.p2p_host = std::move(*started);
    entry.transport = std::make_unique<pair::P2pHostLocal>(store);
    auto created = entry.transport->create_session(vault_id, device_id, host_message, challenge,
                                                   kP2pSessionTtlMs, "");
    if (!created.ok()) return Reply::error("p2p create session: " + created.error().message());
    // The code carries all that the joiner needs to reach this device: session id, join token,
    // peer id and address. The PIN is returned separately and is not an input to the code.
    auto code = pair::p2p::encode_p2p_session_code(created->session_id, created->join_token,
                                                   entry.p2p_host->peer_id(), entry.p2p_host->address());
    if (!code.ok()) return Reply::error("p2p session code: " + code.error().message());
    nlohmann::ordered_json j;
    j["relay_url"] = "";
    j["session_id"] = created->session_id.to_string();
    j["session_code"] = *code;
    // Read before `host` is moved into the entry below, after which the pointer is null.
    j["pin"] = std::string(host->pin());
    j["expires_at_ms"] = created->expires_at_ms;
    entry.pairing_host = std::move(host);
    entry.host_token = created->host_token;
    entry.vault_id = vault_id;
    entry.session_serial = serial;
    entry.challenge = challenge;
    entry.expires_at_ms = local_expiry(created->expires_at_ms);
    // Declared outside the lock's block so that an entry displaced by the insertion is destroyed
    // after the mutex is released.
    std::optional<PendingP2pPairingSession> replaced;
    {
      std::lock_guard<std::mutex> g(t.p2p_hosts_mutex);
      if (!insert_pending_host(t.p2p_hosts, created->session_id, std::move(entry), replaced))
        return Reply::error("too many pending pairings");
    }
    return Reply::value(std::move(j));
  });
}

// Polled by the host side until the pairing moves on. Expiry, rejection and failed verification
// remove the entry; a vault mismatch or a failed poll leaves it, so a later call can still
// succeed.
Reply check_p2p_pairing_session(CommandCall& call) {
  auto id = parse_pairing_id("session id", text_arg(call, 1));
  if (!id.ok()) return Reply::error(id.error());
  PairingTables& t = *call.pairing;
  // Declared before the lock: an entry taken out is dropped (its host stopped) after unlocking.
  std::optional<PendingP2pPairingSession> dropped;
  std::unique_lock<std::mutex> g(t.p2p_hosts_mutex);
  auto it = t.p2p_hosts.find(*id);
  if (it == t.p2p_hosts.end()) return Reply::error("pairing session " + id->to_string() + " not found");
  PendingP2pPairingSession& entry = it->second;
  if (auto bad = vault_mismatch(call, entry.vault_id)) return Reply::error(*bad);
  auto take = [&] {
    dropped.emplace(std::move(entry));
    t.p2p_hosts.erase(it);
  };
  // The expiry moment itself still counts as valid: with an expiry of 1000, a call at 1000 goes on
  // and one at 1001 reports "expired".
  if (now_ms() > entry.expires_at_ms) {
    take();
    return Reply::value(pairing_status("expired", *id));
  }
  auto poll = entry.transport->poll_client_auth(*id, entry.host_token);
  if (!poll.ok()) return Reply::error("p2p poll client auth: " + poll.error().message());
  if (poll->rejected) {
    take();
    return Reply::value(pairing_status("rejected", *id));
  }
  if (!poll->client_auth) return Reply::value(pairing_status("waiting_client", *id));
  // Verification runs once; its result stays in the entry, and later polls only report how far the
  // two confirmations have come.
  if (!entry.verified) {
    auto verified = verify_pairing_client(*entry.pairing_host, entry.challenge, *poll->client_auth);
    if (!verified.ok()) {
      // The refusal goes out through the entry's transport, so it has to be sent before `take`
      // moves the entry away.
      report_failed_verification(*id, verified.error(),
                                 [&] { return entry.transport->submit_confirmation(*id, entry.host_token, false); });
      take();
      return Reply::value(pairing_status("rejected", *id));
    }
    entry.verified = std::move(*verified);
  }
  const char* status = verified_pairing_status(poll->join_confirmed, poll->host_confirmed);
  return Reply::value(pairing_status(status, *id, &*entry.verified, true));
}

// Records the host's decision and, once both sides have confirmed, admits the device and hands
// over the bundle. Until the joiner confirms, the entry stays in the table for another call.
Reply confirm_p2p_pairing_session(CommandCall& call) {
  auto id = parse_pairing_id("session id", text_arg(call, 1));
  if (!id.ok()) return Reply::error(id.error());
  const bool accept = std::get<bool>(call.args[2]);
  PairingTables& t = *call.pairing;
  std::optional<PendingP2pPairingSession> owned;
  std::unique_lock<std::mutex> g(t.p2p_hosts_mutex);
  auto it = t.p2p_hosts.find(*id);
  if (it == t.p2p_hosts.end()) return Reply::error("pairing session " + id->to_string() + " not found");
  if (auto bad = vault_mismatch(call, it->second.vault_id)) return Reply::error(*bad);
  auto take = [&] {
    owned.emplace(std::move(it->second));
    t.p2p_hosts.erase(it);
  };
  pair::P2pHostLocal& transport = *it->second.transport;
  // Copied, since the token is needed by the job after the entry has left the table.
  const std::string host_token = it->second.host_token;
  if (auto s = transport.submit_confirmation(*id, host_token, accept); !s.ok())
    return Reply::error("p2p host confirm: " + s.error().message());
  if (!accept) {
    take();
    return Reply::value(pairing_status("rejected", *id));
  }
  auto poll = transport.poll_client_auth(*id, host_token);
  if (!poll.ok()) return Reply::error("p2p poll client auth: " + poll.error().message());
  // A rejection seen here is never finalised.
  if (poll->rejected) {
    take();
    return Reply::value(pairing_status("rejected", *id));
  }
  if (!poll->join_confirmed) return Reply::value(pairing_status("waiting_join_confirmation", *id));
  // Removing the entry under the lock gives the pairing to this call alone: a second confirm finds
  // nothing and cannot admit the device twice. The mutex is then released so that admission and
  // upload don't block other pairings.
  take();
  g.unlock();
  // From here the pairing is out of the table: any failure ends it and stops its host.
  if (!owned->verified) return Reply::error("pairing session not verified");
  // A copy, because `linger` resets `owned` and the final reply still reads these details.
  const VerifiedPairClient v = *owned->verified;
  // The host keeps serving its store a while from a thread that owns it, so the joiner can read
  // the bundle, or the rejection.
  auto linger = [&] {
    std::unique_ptr<pair::P2pPairHost> host = std::move(owned->p2p_host);
    std::shared_ptr<pair::PairSessionMachine> store = owned->transport->machine;
    owned.reset();
    // The thread is detached and may outlive the tables, so it owns the host and the store and
    // carries its own copy of the delay instead of reading `t`.
    std::thread([host = std::move(host), store = std::move(store), delay = t.stop_delay]() mutable {
      try {
        delay(kP2pHostLinger);
        host->shutdown();
      } catch (...) {
        // The host's destructor still stops it.
      }
    }).detach();
  };
  return run_task([&]() -> Reply {
    if (t.before_admission) t.before_admission();
    bool unbound = false;
    auto bytes = build_bundle(call, *owned, v, unbound);
    if (!bytes.ok()) {
      // Only here is a rejection submitted, so only here is there something for the joiner to
      // read. On other failures the host ends with `owned` when the command returns.
      if (unbound) {
        report_failed_verification(*id, bytes.error(),
                                   [&] { return owned->transport->submit_confirmation(*id, host_token, false); });
        linger();
      }
      return Reply::error(bytes.error());
    }
    if (auto up = owned->transport->upload_bundle(*id, host_token, *bytes); !up.ok()) {
      const std::string m = "p2p upload bundle: " + up.error().message();
      // The joiner never gets the bundle, so the device admitted for it must not stay trusted.
      const std::string revoke_failure = revoke_unbundled(call, owned->vault_id, v.client_device_id);
      if (!revoke_failure.empty()) return Reply::error(m + "; revoking the paired device failed: " + revoke_failure);
      return Reply::error(m);
    }
    linger();
    return Reply::value(pairing_status("completed", *id, &v, false));
  });
}

// ---- joining side ----

Reply prepare_p2p_pairing_join(CommandCall& call) {
  const std::string code(trim_white_space(text_arg(call, 2)));
  const std::string pin(trim_white_space(text_arg(call, 3)));
  PairingTables& t = *call.pairing;
  return run_task([&]() -> Reply {
    // Cheap input checks come first, before the connection is made.
    if (pin.empty()) return Reply::error("Pairing PIN cannot be empty");
    auto sc = pair::p2p::decode_p2p_session_code(code);
    if (!sc.ok()) return Reply::error("invalid p2p session code: " + sc.error().message());
    t.sweep_expired();
    // Declared first: on every failure below the client (and its thread) goes last, no lock held.
    PendingP2pJoinSession e;
    auto connected = pair::P2pPairJoinClient::connect(sc->host_peer_id, sc->host_addr);
    if (!connected.ok()) return Reply::error("p2p join connect: " + connected.error().message());
    e.join_client = std::move(*connected);
    // The token from the code is presented with each request to the host. The info returned
    // supplies the host's part of the exchange and the expiry.
    auto info = e.join_client->get_join_info(sc->session_id, sc->join_token);
    if (!info.ok()) return Reply::error("p2p join get_join_info: " + info.error().message());
    PendingRelayJoinSession& j = e.join;
    auto exchange = begin_join_exchange(j, pin, *info);
    if (!exchange.ok()) return Reply::error(exchange.error());
    if (auto s = e.join_client->submit_client_auth(sc->session_id, sc->join_token, exchange->auth); !s.ok())
      return Reply::error("p2p join submit_client_auth: " + s.error().message());
    e.expires_at_ms = local_expiry(info->expires_at_ms);
    // The join gets an id of its own, by which the complete and reject commands find it; the
    // host's session id is kept inside the entry.
    const Uuid join_id = Uuid::new_v4();
    // Has to precede the insertion: `j` refers into `e`, which is moved into the table below.
    nlohmann::ordered_json r = record_prepared_join(j, join_id, "", sc->session_id, sc->join_token, *info,
                                                    std::move(exchange->sas_words));
    std::lock_guard<std::mutex> g(t.p2p_joins_mutex);
    // A full table refuses the new join and displaces none. The guard was declared after `e`, so
    // it is released before `e` is destroyed.
    if (t.p2p_joins.size() >= kMaxPendingPerTable) return Reply::error("too many pending pairings");
    t.p2p_joins.emplace(join_id, std::move(e));
    return Reply::value(std::move(r));
  });
}

namespace {

// Takes the join's entry out of the table; nothing when there is none.
std::optional<PendingP2pJoinSession> take_join(PairingTables& t, const Uuid& id) {
  std::lock_guard<std::mutex> g(t.p2p_joins_mutex);
  return take_entry(t.p2p_joins, id);
}

}  // namespace

// Spends the join entry: confirms to the host, waits for the bundle, opens its key and creates the
// vault at `path`. Once the entry is taken a failure is final, and the user has to prepare a new
// join.
Reply complete_p2p_pairing_join(CommandCall& call) {
  const std::string join_text = text_arg(call, 1);
  const std::string path = text_arg(call, 2);
  const std::string password = text_arg(call, 3);
  PairingTables& t = *call.pairing;
  return run_task([&]() -> Reply {
    // Checked before the entry is taken, so a mistyped or empty password doesn't cost the user the
    // pairing.
    if (auto bad = check_master_password(password, "Master password cannot be empty", "Master password "))
      return Reply::error(*bad);
    auto id = parse_pairing_id("join id", join_text);
    if (!id.ok()) return Reply::error(id.error());
    std::optional<PendingP2pJoinSession> owned = take_join(t, *id);
    if (!owned) return Reply::error("join session " + id->to_string() + " not found");
    if (now_ms() > owned->expires_at_ms) return Reply::error("Pairing session expired before completion");
    std::unique_ptr<pair::P2pPairJoinClient> client = std::move(owned->join_client);
    if (!client) return Reply::error("p2p join client missing");
    PendingRelayJoinSession& j = owned->join;
    auto bytes = confirm_and_await_bundle(*client, j, t, "p2p join confirm: ", "p2p consume bundle: ");
    if (!bytes.ok()) return Reply::error(bytes.error());
    // The bundle is here and the host is not needed again, so the connection is closed before the
    // local work of creating the vault.
    client.reset();
    auto bundle = vault_core::pairing::PairingBundle::from_bytes(*bytes);
    if (!bundle.ok()) return Reply::error("invalid pairing bundle: " + bundle.error().message);
    auto key = open_bundle_key(j, *bundle, "p2p join");
    if (!key.ok()) return Reply::error(key.error());
    auto done = join_vault_from_material_inner(call, path, "", password, std::move(*bundle), *key, j);
    if (!done.ok()) return Reply::error(done.error());
    return Reply::value(std::move(*done));
  });
}

Reply reject_p2p_pairing_join(CommandCall& call) {
  auto id = parse_pairing_id("join id", text_arg(call, 1));
  if (!id.ok()) return Reply::error(id.error());
  PairingTables& t = *call.pairing;
  // Taking the entry first ends the join on this side even if telling the host fails. An unknown
  // or already finished id is answered with null, not an error, so rejecting twice does no harm.
  std::optional<PendingP2pJoinSession> owned = take_join(t, *id);
  if (!owned || !owned->join_client) return Reply::value(nullptr);
  return run_task([&]() -> Reply {
    auto s = owned->join_client->submit_confirmation(owned->join.session_id, owned->join.join_token, false);
    owned->join_client.reset();
    if (!s.ok()) return Reply::error("p2p join reject: " + s.error().message());
    return Reply::value(nullptr);
  });
}

}  // namespace vault_desktop::commands
