#pragma once
// Domain-separation labels of backups and of the replication engine. Permanent: every device of a
// vault and every installation that opens a backup must use these exact bytes, so a value here
// is never changed, only a new label added beside it.
#include <string_view>

namespace vault_core::sync {

// Associated data of the four sealed values of a backup file.
inline constexpr std::string_view kBackupBundleLabel = "qb-bkp-bundle-v2";
static_assert(kBackupBundleLabel.size() == 16);
inline constexpr std::string_view kBackupVaultKeyLabel = "qb-bkp-vault-key";
static_assert(kBackupVaultKeyLabel.size() == 16);
inline constexpr std::string_view kBackupPassphraseLabel = "qb-bkp-phrase";
static_assert(kBackupPassphraseLabel.size() == 13);
inline constexpr std::string_view kBackupRecoveryLabel = "qb-bkp-reckey";
static_assert(kBackupRecoveryLabel.size() == 13);

// Signed input of a checkpoint: 15 ASCII characters and a zero byte, which belongs to the label.
inline constexpr std::string_view kCheckpointSigningLabel{"qb-checkpoint-1\0", 16};
static_assert(kCheckpointSigningLabel.size() == 16 && kCheckpointSigningLabel[15] == '\0');

// Signed input of a snapshot: 15 ASCII characters and a zero byte, which belongs to the label.
inline constexpr std::string_view kSnapshotSigningLabel{"qb-snapshot-001\0", 16};
static_assert(kSnapshotSigningLabel.size() == 16 && kSnapshotSigningLabel[15] == '\0');
// Associated data of a snapshot's sealed bundle.
inline constexpr std::string_view kSnapshotBundleLabel = "qb-snap1";
static_assert(kSnapshotBundleLabel.size() == 8);

// First item of every state-hash record, and what an empty state hashes to.
inline constexpr std::string_view kStateHashTag = "qb-state-record-v1";
static_assert(kStateHashTag.size() == 18);
inline constexpr std::string_view kEmptyStateLabel = "qb-state-hash-empty-1";
static_assert(kEmptyStateLabel.size() == 21);

}  // namespace vault_core::sync
