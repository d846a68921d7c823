#pragma once
// The host's in-memory pairing session store for direct pairings (namespace vault_core::pair):
// the seven session operations that a relay offers, behind one mutex.
//
// Every operation but create locks the table, looks the id up (absent: NotFound), then drops a
// session past its expiry (Expired; a session is live at the very millisecond of expires_at_ms),
// then runs its own checks in a fixed order; the first failing one decides and a refusal changes
// nothing. consume_bundle reports a missing or expired session as the status Expired. Tokens are
// compared in constant time. Lifetimes are bounded to [min_ttl_ms, max_ttl_ms] and the expiry
// saturates at 2^64 - 1. The texts (base64url) are kept as given and never looked into.
// Thread-safe; shared by reference counting (std::shared_ptr) between its callers.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/codec/uuid.hpp"
#include "core/pair/error.hpp"
#include "core/pair/pairing.hpp"
#include "core/pair/wire.hpp"

namespace vault_core::pair {

// Whole milliseconds since the Unix epoch; 0 before it.
std::uint64_t system_now_ms();

inline constexpr std::size_t kTokenChars = 43;

struct PairSessionCreated {
  codec::Uuid session_id;
  std::string host_token;
  std::string join_token;
  std::uint64_t expires_at_ms = 0;
};

struct PairJoinInfo {
  codec::Uuid vault_id;
  codec::Uuid host_device_id;
  std::string host_spake_msg_b64;
  std::string challenge_b64;
  std::uint64_t expires_at_ms = 0;
};

struct PairClientAuthPoll {
  std::optional<wire::PairClientAuthPayload> client_auth;
  bool host_confirmed = false;
  bool join_confirmed = false;
  bool rejected = false;
};

enum class PairSide : std::uint8_t { Host, Join };

// The five cases of taking the bundle; Ready carries the stored text.
struct PairBundleStatus {
  enum class Kind : std::uint8_t { Waiting, Ready, Consumed, Rejected, Expired };
  Kind kind = Kind::Waiting;
  std::string bundle_b64;
  bool operator==(const PairBundleStatus&) const = default;
};

struct StoredSession {
  codec::Uuid vault_id;
  codec::Uuid host_device_id;
  std::string host_token;
  std::string join_token;
  std::string host_spake_msg_b64;
  std::string challenge_b64;
  std::optional<wire::PairClientAuthPayload> client_auth;
  std::optional<std::uint64_t> host_confirmed_at_ms;
  std::optional<std::uint64_t> join_confirmed_at_ms;
  std::optional<std::uint64_t> rejected_at_ms;
  std::optional<std::uint64_t> consumed_at_ms;
  std::optional<std::string> bundle_b64;
  std::uint64_t expires_at_ms = 0;
};

class PairSessionMachine {
 public:
  struct Settings {
    std::function<std::uint64_t()> clock = system_now_ms;
    std::uint64_t min_ttl_ms = 300'000;
    std::uint64_t max_ttl_ms = 1'800'000;
    std::uint64_t max_active_per_vault = 64;
    std::uint64_t max_sessions = 2'048;
  };

  // Ids and tokens are drawn from `random`, which must outlive the store.
  PairSessionMachine();
  explicit PairSessionMachine(Settings settings, pairing::ByteSource& random = pairing::os_bytes());

  // Purges expired sessions first; refuses past max_sessions stored or max_active_per_vault
  // unconsumed, unexpired sessions of the vault (rejected ones count).
  PairResult<PairSessionCreated> create_session(const codec::Uuid& vault_id, const codec::Uuid& host_device_id,
                                                const std::string& host_spake_msg_b64,
                                                const std::string& challenge_b64, std::uint64_t ttl_ms);
  PairResult<PairJoinInfo> get_join_info(const codec::Uuid& session_id, std::string_view join_token);
  PairStatus submit_client_auth(const codec::Uuid& session_id, std::string_view join_token,
                                const wire::PairClientAuthPayload& payload);
  // Answers for consumed and rejected sessions too.
  PairResult<PairClientAuthPoll> poll_client_auth(const codec::Uuid& session_id, std::string_view host_token);
  // Checks consumed and rejected before the token; the token tells the side.
  PairResult<PairSide> submit_confirmation(const codec::Uuid& session_id, std::string_view token, bool accepted);
  PairStatus upload_bundle(const codec::Uuid& session_id, std::string_view host_token, const std::string& bundle_b64);
  // A wrong token is an error; rejected is reported before consumed. At most one caller ever
  // gets Ready for a session.
  PairResult<PairBundleStatus> consume_bundle(const codec::Uuid& session_id, std::string_view join_token);

  std::size_t session_count() const;

 private:
  // With the lock held: the live session, or NotFound / Expired (an expired one is dropped).
  PairResult<StoredSession*> live(const codec::Uuid& id, std::uint64_t now);
  std::string new_token();

  Settings settings_;
  pairing::ByteSource* random_;
  mutable std::mutex mu_;
  std::map<codec::Uuid, StoredSession> sessions_;
};

}  // namespace vault_core::pair
