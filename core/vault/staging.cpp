/*
 * Builds staging directories beside a target, moves their contents into place and clears away
 * abandoned ones. StagingDir::create and remove_stale_staging derive the same parent and name
 * prefix from a target, which is how a later process finds what an earlier one left. The flock
 * taken in create marks a directory as in use, and cleanup must win that same lock before it
 * deletes. When move_into has to link files one by one, vault.header goes last, and its presence
 * at the target tells cleanup that the move finished.
 */
#include "core/vault/staging.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <system_error>
#include <vector>

#include "core/fs.hpp"
#include "core/vault/vault.hpp"

namespace vault_core {

namespace {

namespace fsys = std::filesystem;

constexpr std::size_t kSuffixChars = 6;  // mkdtemp's XXXXXX

// The files a move into the target links there, vault.header last.
constexpr std::string_view kVaultFiles[] = {kDatabaseFileName, kDeviceKeyFileName, kExchangeKeyFileName,
                                            kHeaderFileName};

// Makes spellings of one target agree, so that their prefixes do too. With /home as the working
// directory, "vaults/./mine/" becomes "/home/vaults/mine"; without dropping the trailing slash the
// file name would be empty.
fsys::path named_target(const fsys::path& target) {
  std::error_code ec;
  fsys::path p = fsys::absolute(target, ec);
  if (ec) p = target;
  p = p.lexically_normal();
  return p.has_filename() ? p : p.parent_path();
}

fsys::path parent_of(const fsys::path& target) {
  return target.has_parent_path() ? target.parent_path() : fsys::path(".");
}

// For "/home/mine" and kind "join" this gives ".mine.join-", so a cleanup of one kind does not
// match the other's directories.
std::string prefix_for(const fsys::path& target, std::string_view kind) {
  return "." + target.filename().string() + "." + std::string(kind) + "-";
}

// Hard links share device and inode, so this tells a name that move_into linked from an unrelated
// file of the same name. If either is missing the answer is false.
bool same_file(const fsys::path& a, const fsys::path& b) {
  struct stat sa {}, sb {};
  return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The latest change to the directory or to anything directly in it.
::time_t newest_change(const fsys::path& dir, const struct stat& dir_st) {
  ::time_t newest = dir_st.st_mtime;
  std::error_code ec;
  // Writing to an existing file does not change its directory's time, so the entries are looked at
  // too.
  for (fsys::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0) newest = std::max(newest, st.st_mtime);
  }
  return newest;
}

// Takes back the names a half-finished move linked into the target: while vault.header is not
// there, nothing has opened them. Once it is, the move finished and the vault is in use (its
// header may have been rewritten since, its database never is): nothing there is touched.
void unlink_half_moved(const fsys::path& staging, const fsys::path& target) {
  struct stat st {};
  if (::lstat((target / fsys::path(kHeaderFileName)).c_str(), &st) == 0) return;
  for (std::string_view name : kVaultFiles) {
    const fsys::path at_target = target / fsys::path(name);
    if (same_file(staging / fsys::path(name), at_target)) ::unlink(at_target.c_str());
  }
}

}  // namespace

Result<StagingDir> StagingDir::create(const fsys::path& target, std::string_view kind) {
  const fsys::path named = named_target(target);
  std::string templ = (parent_of(named) / (prefix_for(named, kind) + "XXXXXX")).string();
  // mkdtemp writes the chosen suffix into templ, which from here on names the real directory.
  if (::mkdtemp(templ.data()) == nullptr) return VaultError::io(errno);
  const int fd = ::open(templ.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because the close and rmdir below may change errno.
    const int err = errno;
    if (fd >= 0) ::close(fd);
    ::rmdir(templ.c_str());
    return VaultError::io(err);
  }
  return StagingDir(fsys::path(templ), fd);
}

StagingDir::StagingDir(StagingDir&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
  // The moved-from object must own nothing, or its destructor would delete the directory and close
  // the descriptor now held here.
  other.path_.clear();
  other.fd_ = -1;
}

StagingDir::~StagingDir() {
  if (!path_.empty()) {
    // Removed while the lock is still held; closing the descriptor afterwards ends it.
    std::error_code ec;
    fsys::remove_all(path_, ec);
  }
  if (fd_ >= 0) ::close(fd_);
}

Status StagingDir::move_into(const fsys::path& target) {
  if (::rename(path_.c_str(), target.c_str()) == 0) {
    release();
    return fs::sync_directory_of(target);
  }
  // These two errors mean the target has entries, the one case where linking file by file is
  // tried.
  if (errno != ENOTEMPTY && errno != EEXIST) return VaultError::io(errno);
  std::vector<fsys::path> linked;
  for (std::string_view name : kVaultFiles) {
    const fsys::path from = path_ / fsys::path(name);
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) continue;
    const fsys::path to = target / fsys::path(name);
    // link fails on an existing name rather than replacing it, and the rollback removes just the
    // names this call made.
    if (::link(from.c_str(), to.c_str()) != 0) {
      const int err = errno;
      for (const fsys::path& p : linked) ::unlink(p.c_str());
      return VaultError::io(err);
    }
    linked.push_back(to);
  }
  // The object is not released here: its destructor removes the staging names, while the target's
  // links keep the files.
  return fs::sync_directory_of(target / fsys::path(kHeaderFileName));
}

std::size_t remove_stale_staging(const fsys::path& target, std::string_view kind) {
  const fsys::path named = named_target(target);
  const fsys::path parent = parent_of(named);
  const std::string prefix = prefix_for(named, kind);
  const ::time_t now = ::time(nullptr);
  std::size_t removed = 0;
  std::error_code ec;
  for (fsys::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The exact length matters as well as the prefix: for ".mine.join-" only names of 11 + 6 = 17
    // characters go on.
    if (name.size() != prefix.size() + kSuffixChars || name.compare(0, prefix.size(), prefix) != 0) continue;
    const fsys::path dir = it->path();
    // These flags make open fail on a symbolic link or a plain file, which is then skipped.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    // Held for the removal: a builder's lock means it is alive, however old its files look.
    const bool stale = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                       now - newest_change(dir, st) >= fs::kStaleTemporaryAgeS;
    if (stale) {
      // Must come before remove_all, since the half-moved names are recognised by comparing them
      // with the files still in staging.
      unlink_half_moved(dir, named);
      std::error_code rm;
      if (fsys::remove_all(dir, rm) > 0 && !rm) ++removed;
    }
    ::close(fd);
  }
  return removed;
}

}  // namespace vault_core
