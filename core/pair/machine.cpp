/*
 * Keeps pairing sessions in a map and moves each one through its exchange under one mutex. The
 * usual path is create, join info, client auth, a confirmation from each side, upload, then a
 * single consume; optional timestamps and payloads in the session record how far it got. Each
 * lookup goes through one helper that also drops an expired session, and tokens decide which side
 * a caller is. The clock is also read with the mutex held, so a custom clock must not call back
 * into the store.
 */
#include "core/pair/machine.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <optional>

#include "core/codec/base64.hpp"

namespace vault_core::pair {

namespace {

using Kind = PairErrorKind;

// A length check, then a comparison whose time does not depend on where the texts differ.
bool token_equals(std::string_view given, const std::string& stored) {
  // sodium_memcmp reads the same number of bytes from both sides, so unequal lengths must be ruled
  // out first.
  return given.size() == stored.size() && sodium_memcmp(given.data(), stored.data(), stored.size()) == 0;
}

// Whether the holder of `token` may still act on `s`, whose matching token is `expected`: else
// Unauthorized, Consumed or Rejected, checked in that order.
std::optional<Kind> refusal_for(const StoredSession& s, std::string_view token, const std::string& expected) {
  // The token is tested before the state, so a caller without it learns nothing about whether the
  // session was consumed or rejected.
  if (!token_equals(token, expected)) return Kind::Unauthorized;
  if (s.consumed_at_ms) return Kind::Consumed;
  if (s.rejected_at_ms) return Kind::Rejected;
  return std::nullopt;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares against max - b because a + b could already have wrapped. With a ten below the
  // maximum and b = 300,000 the result is the maximum.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::uint64_t system_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A negative count cast to unsigned would become a huge time and make every session look
  // expired.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

PairSessionMachine::PairSessionMachine() : PairSessionMachine(Settings{}) {}

PairSessionMachine::PairSessionMachine(Settings settings, pairing::ByteSource& random)
    : settings_(std::move(settings)), random_(&random) {}

std::string PairSessionMachine::new_token() {
  // 32 random bytes become 43 unpadded base64url characters, the value of kTokenChars. The raw
  // bytes are wiped once encoded.
  std::array<std::uint8_t, 32> raw{};
  random_->fill(raw);
  std::string token = codec::base64url_encode(raw);
  sodium_memzero(raw.data(), raw.size());
  return token;
}

PairResult<StoredSession*> PairSessionMachine::live(const codec::Uuid& id, std::uint64_t now) {
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return Kind::NotFound;
  // Strictly less, so a session expiring at 1,000 is still found at 1,000 and dropped at 1,001.
  // After the drop the same id gives NotFound.
  if (it->second.expires_at_ms < now) {
    sessions_.erase(it);
    return Kind::Expired;
  }
  // The pointer leads into the map and may be used only while the caller still holds the lock.
  return &it->second;
}

PairResult<PairSessionCreated> PairSessionMachine::create_session(const codec::Uuid& vault_id,
                                                                  const codec::Uuid& host_device_id,
                                                                  const std::string& host_spake_msg_b64,
                                                                  const std::string& challenge_b64,
                                                                  std::uint64_t ttl_ms) {
  const std::uint64_t now = settings_.clock();
  std::array<std::uint8_t, 16> id_bytes{};
  random_->fill(id_bytes);
  // Sets the version 4 and variant bits of a random UUID: 0xa7 in byte 6 becomes 0x47, and 0xff in
  // byte 8 becomes 0xbf.
  id_bytes[6] = static_cast<std::uint8_t>((id_bytes[6] & 0x0f) | 0x40);
  id_bytes[8] = static_cast<std::uint8_t>((id_bytes[8] & 0x3f) | 0x80);
  PairSessionCreated created{codec::Uuid{id_bytes}, new_token(), new_token(), 0};
  // With the default settings a request for 60,000 ms gets 300,000 and one for 3,600,000 gets
  // 1,800,000. std::clamp needs min_ttl_ms to be no greater than max_ttl_ms.
  const std::uint64_t lifetime = std::clamp(ttl_ms, settings_.min_ttl_ms, settings_.max_ttl_ms);
  created.expires_at_ms = saturating_add(now, lifetime);

  std::lock_guard lock(mu_);
  std::erase_if(sessions_, [&](const auto& kv) { return kv.second.expires_at_ms < now; });
  // Consumed and rejected sessions hold their place here until they expire; the per-vault count
  // below leaves out the consumed ones.
  if (sessions_.size() >= settings_.max_sessions) return PairError::capacity_reached(settings_.max_sessions);
  const auto active = static_cast<std::uint64_t>(std::count_if(sessions_.begin(), sessions_.end(), [&](const auto& kv) {
    return kv.second.vault_id == vault_id && !kv.second.consumed_at_ms && kv.second.expires_at_ms >= now;
  }));
  if (active >= settings_.max_active_per_vault) return PairError::too_many_for_vault(settings_.max_active_per_vault);
  // A colliding random id would replace a live session; treat it as the capacity being full.
  if (sessions_.contains(created.session_id)) return PairError::capacity_reached(settings_.max_sessions);
  StoredSession s;
  s.vault_id = vault_id;
  s.host_device_id = host_device_id;
  s.host_token = created.host_token;
  s.join_token = created.join_token;
  s.host_spake_msg_b64 = host_spake_msg_b64;
  s.challenge_b64 = challenge_b64;
  s.expires_at_ms = created.expires_at_ms;
  sessions_.emplace(created.session_id, std::move(s));
  return created;
}

PairResult<PairJoinInfo> PairSessionMachine::get_join_info(const codec::Uuid& session_id, std::string_view join_token) {
  std::lock_guard lock(mu_);
  auto found = live(session_id, settings_.clock());
  if (!found.ok()) return found.error();
  StoredSession* s = found.value();
  if (auto refused = refusal_for(*s, join_token, s->join_token)) return *refused;
  return PairJoinInfo{s->vault_id, s->host_device_id, s->host_spake_msg_b64, s->challenge_b64, s->expires_at_ms};
}

PairStatus PairSessionMachine::submit_client_auth(const codec::Uuid& session_id, std::string_view join_token,
                                                  const wire::PairClientAuthPayload& payload) {
  std::lock_guard lock(mu_);
  auto found = live(session_id, settings_.clock());
  if (!found.ok()) return found.error();
  StoredSession* s = found.value();
  if (auto refused = refusal_for(*s, join_token, s->join_token)) return *refused;
  // One submission per session: a second is refused even with the same payload, so what the host
  // has polled can't be swapped afterwards.
  if (s->client_auth) return Kind::ClientAuthAlreadySubmitted;
  s->client_auth = payload;
  // submit_confirmation does not ask for a client auth, so a side may have accepted before this
  // payload arrived. Such an early acceptance must not count for it.
  s->host_confirmed_at_ms.reset();
  s->join_confirmed_at_ms.reset();
  s->bundle_b64.reset();
  return std::monostate{};
}

PairResult<PairClientAuthPoll> PairSessionMachine::poll_client_auth(const codec::Uuid& session_id,
                                                                    std::string_view host_token) {
  std::lock_guard lock(mu_);
  auto found = live(session_id, settings_.clock());
  if (!found.ok()) return found.error();
  StoredSession* s = found.value();
  // Only the token is checked, not refusal_for, so the host can still read the rejected flag after
  // the joining side declines.
  if (!token_equals(host_token, s->host_token)) return Kind::Unauthorized;
  return PairClientAuthPoll{s->client_auth, s->host_confirmed_at_ms.has_value(), s->join_confirmed_at_ms.has_value(),
                            s->rejected_at_ms.has_value()};
}

PairResult<PairSide> PairSessionMachine::submit_confirmation(const codec::Uuid& session_id, std::string_view token,
                                                             bool accepted) {
  std::lock_guard lock(mu_);
  const std::uint64_t now = settings_.clock();
  auto found = live(session_id, now);
  if (!found.ok()) return found.error();
  StoredSession* s = found.value();
  if (s->consumed_at_ms) return Kind::Consumed;
  if (s->rejected_at_ms) return Kind::Rejected;
  PairSide side;
  if (token_equals(token, s->host_token)) {
    side = PairSide::Host;
  } else if (token_equals(token, s->join_token)) {
    side = PairSide::Join;
  } else {
    return Kind::Unauthorized;
  }
  // Accepting again just renews that side's time. A rejection from either side is final, and the
  // session stays in the map until it expires so the other side can learn of it.
  if (accepted) {
    (side == PairSide::Host ? s->host_confirmed_at_ms : s->join_confirmed_at_ms) = now;
  } else {
    s->rejected_at_ms = now;
    s->client_auth.reset();
    s->bundle_b64.reset();
  }
  return side;
}

PairStatus PairSessionMachine::upload_bundle(const codec::Uuid& session_id, std::string_view host_token,
                                             const std::string& bundle_b64) {
  std::lock_guard lock(mu_);
  auto found = live(session_id, settings_.clock());
  if (!found.ok()) return found.error();
  StoredSession* s = found.value();
  if (auto refused = refusal_for(*s, host_token, s->host_token)) return *refused;
  // The first bundle stays. A new one needs a client auth and both confirmations, so a lone host
  // acceptance gives SasPending.
  if (s->bundle_b64) return Kind::BundleAlreadyUploaded;
  if (!s->client_auth) return Kind::ClientAuthMissing;
  if (!s->host_confirmed_at_ms || !s->join_confirmed_at_ms) return Kind::SasPending;
  s->bundle_b64 = bundle_b64;
  return std::monostate{};
}

PairResult<PairBundleStatus> PairSessionMachine::consume_bundle(const codec::Uuid& session_id,
                                                                std::string_view join_token) {
  using S = PairBundleStatus::Kind;
  std::lock_guard lock(mu_);
  const std::uint64_t now = settings_.clock();
  auto found = live(session_id, now);
  // NotFound and Expired both become the status Expired, so the answer doesn't depend on whether
  // the session was already dropped.
  if (!found.ok()) return PairBundleStatus{S::Expired, {}};
  StoredSession* s = found.value();
  if (!token_equals(join_token, s->join_token)) return Kind::Unauthorized;
  if (s->rejected_at_ms) return PairBundleStatus{S::Rejected, {}};
  if (s->consumed_at_ms) return PairBundleStatus{S::Consumed, {}};
  if (!s->bundle_b64) return PairBundleStatus{S::Waiting, {}};
  PairBundleStatus ready{S::Ready, std::move(*s->bundle_b64)};
  // A moved-from optional still holds a value, so it is emptied explicitly. Marking the session
  // consumed under the same lock is what gives Ready to one caller only.
  s->bundle_b64.reset();
  s->consumed_at_ms = now;
  return ready;
}

std::size_t PairSessionMachine::session_count() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

}  // namespace vault_core::pair
