#pragma once
// Keys of vault_meta, the per-device table of settings and bookkeeping rows, and the bounds of
// its values. No row of it is replicated or carried by a backup.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vault_core::meta {

// Settings (Vault::get_* / set_*).
inline constexpr std::string_view kRelayUrl = "relay_url";                                   // TEXT
inline constexpr std::string_view kP2pEnabled = "p2p_enabled";                               // TEXT "1"/"0"
inline constexpr std::string_view kAutoRelaySync = "auto_relay_sync";                        // TEXT "1"/"0"
inline constexpr std::string_view kAutoRelaySyncIntervalSecs = "auto_relay_sync_interval_secs";  // TEXT decimal
inline constexpr std::string_view kLastBackupMs = "last_backup_ms";                          // TEXT decimal
inline constexpr std::string_view kP2pIdentitySeed = "p2p_identity_seed";                    // BLOB, 32 bytes
// Replication and vault key rotation.
inline constexpr std::string_view kSyncVvFloor = "sync_vv_floor";  // BLOB, version vector CBOR
inline constexpr std::string_view kRekeyEpoch = "rekey_epoch";     // TEXT decimal
inline constexpr std::string_view kRekeyPendingEpoch = "rekey_pending_epoch";  // TEXT decimal
inline constexpr std::string_view kRekeyPendingWrappedNewVaultKey = "rekey_pending_wrapped_new_vault_key";  // BLOB
inline constexpr std::string_view kRekeyPendingRecoveryWrappedVk = "rekey_pending_recovery_wrapped_vk";      // BLOB
// A rotation's fresh recovery key until the user confirms having it.
inline constexpr std::string_view kUnconfirmedRecoveryKey = "unconfirmed_recovery_key";  // BLOB, 32 bytes
// The earlier vault keys, sealed under the current one: logged operations keep the bytes they
// were signed with, so a delta sealed before a rotation is opened with the key of its time.
inline constexpr std::string_view kVaultKeyRing = "vault_key_ring";  // BLOB
// A device opened from its folder may be an older copy of itself: its own operations above this
// number (TEXT decimal) are provisional until it has heard from a peer or the relay.
inline constexpr std::string_view kOwnSeqUnsettledFrom = "own_seq_unsettled_from";
// Provisional own operations taken out of the log because their numbers were already used by the
// device's later history, kept (BLOB, CBOR array of operations) until they are issued anew.
inline constexpr std::string_view kOwnOpsToReissue = "own_ops_to_reissue";
// Set when the mark kept outside the folder showed it put back: "<seq> <checkpoint ms> <since
// ms>" (TEXT), what the own history had reached and when the wait began. It stays unsettled until
// the history is back up to it or every other live device has answered, the devices that have
// answered since being listed (TEXT, comma-separated ids).
inline constexpr std::string_view kOwnHistoryExpected = "own_history_expected";
inline constexpr std::string_view kOwnHistoryAnswered = "own_history_answered";
// While unsettled: the highest own number (TEXT decimal) a peer or the relay declared it holds.
// The device settles only once its own operations run unbroken up to it.
inline constexpr std::string_view kOwnSeqHeldElsewhere = "own_seq_held_elsewhere";

inline constexpr std::uint32_t kMinAutoRelaySyncIntervalSecs = 30;
inline constexpr std::uint32_t kMaxAutoRelaySyncIntervalSecs = 86400;
inline constexpr std::uint32_t kDefaultAutoRelaySyncIntervalSecs = 60;
inline constexpr std::size_t kP2pIdentitySeedLen = 32;

}  // namespace vault_core::meta
