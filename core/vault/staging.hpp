#pragma once
// Staging directories: a vault built whole in ".<name>.<kind>-XXXXXX" beside its target and then
// moved into place, and the removal of those that a killed process left behind (they hold key
// material). Files in core/vault stay in namespace vault_core.
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace vault_core {

inline constexpr std::string_view kRestoreStagingKind = "restore";
inline constexpr std::string_view kJoinStagingKind = "join";

// A staging directory of this process. It is locked (flock) for as long as the object lives, so
// that a cleanup in another process never takes it from a live builder, and it is removed with
// everything in it when the object goes, unless released.
class StagingDir {
 public:
  // Creates ".<target's name>.<kind>-XXXXXX" (mode 0700) in the target's parent and locks it.
  // Failure: Io.
  static Result<StagingDir> create(const std::filesystem::path& target, std::string_view kind);

  StagingDir(StagingDir&& other) noexcept;
  StagingDir& operator=(StagingDir&&) = delete;
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  ~StagingDir();

  const std::filesystem::path& path() const { return path_; }
  // The directory became the target: it is kept (the lock still ends with the object).
  void release() { path_.clear(); }

  // Moves the vault built here into `target`. A missing or empty target is replaced by the whole
  // directory in one rename (then released). Otherwise the vault's files are linked in one by one,
  // never over an existing name, vault.header last: until it is there this directory still holds
  // them all, so a failure here (Io; the links made are removed) or remove_stale_staging after a
  // kill can tell this move's names at the target and take them back.
  Status move_into(const std::filesystem::path& target);

 private:
  StagingDir(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
};

// Removes the staging directories of `kind` beside `target` that were left behind: owned by this
// user, not locked by a live builder, and with nothing in them changed for
// fs::kStaleTemporaryAgeS seconds. When such a directory still holds the files a move into the
// target had begun to link there and the target's vault.header is not among them, those links
// at the target are removed first, so that the target is as it was before. Returns how many
// directories were removed; never fails.
std::size_t remove_stale_staging(const std::filesystem::path& target, std::string_view kind);

}  // namespace vault_core
