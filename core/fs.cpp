/*
 * Writes, syncs, cleans up and reads whole files through POSIX calls, and turns errno values into
 * VaultError results. A write creates a temporary, sets its mode, fills it, syncs it, closes it,
 * renames it and syncs the directory; that order is what leaves either the old or the new content
 * after a crash. The cleanup pass finds leftovers by the name pattern the writer uses, so the two
 * must change together. Nothing is remembered between calls.
 */
#include "core/fs.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include "core/codec/hex.hpp"

namespace vault_core::fs {

namespace {

constexpr int kCreateAttempts = 16;
// The 8 random bytes in temp_name become 16 hex digits, and remove_stale_temporaries insists on
// this exact length, so both have to change together.
constexpr std::size_t kTempSuffixHex = 16;
constexpr std::size_t kReadChunk = 16 * 1024;

std::string temp_name(const std::string& target_name) {
  std::uint8_t random[8];
  randombytes_buf(random, sizeof random);
  return "." + target_name + ".tmp-" + codec::hex_lower(random);
}

// Retries short writes and interruptions; returns 0 or the errno of the failure.
int write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A short write advances by what the kernel took: if 4 of 10 bytes were accepted, the next
    // call offers the last 6.
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

int sync_directory(const std::filesystem::path& dir) {
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return errno;
  // The errno is copied into err before close runs, since close may overwrite it.
  int err = 0;
  // Some file systems cannot sync a directory at all (EINVAL); the rename stands there anyway.
  if (::fsync(dfd) != 0 && errno != EINVAL) err = errno;
  ::close(dfd);
  return err;
}

}  // namespace

Status write_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, mode_t mode) {
  const std::string name = path.filename().string();
  // A path such as "dir/" has an empty filename; it is refused here, before a temporary exists
  // that would need removing.
  if (name.empty() || name == "." || name == "..") return VaultError::io(EISDIR);
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");

  std::filesystem::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < kCreateAttempts && fd < 0; ++attempt) {
    tmp = dir / temp_name(name);
    // O_EXCL turns a name clash into EEXIST, which leaves fd negative and draws a new random name
    // on the next turn. Mode 0600 keeps the file private until fchmod applies the requested mode.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return VaultError::io(errno);
  }
  if (fd < 0) return VaultError::io(EEXIST);

  // err is taken by value, so the close and unlink in here cannot change the error that gets
  // reported.
  auto fail = [&](int err) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return VaultError::io(err);
  };

  if (::fchmod(fd, mode) != 0) return fail(errno);
  if (const int err = write_all(fd, bytes); err != 0) return fail(err);
  // The data has to be on disk before the rename; otherwise a crash could leave the final name on
  // a file whose content was not stored yet.
  if (::fsync(fd) != 0) return fail(errno);
  const int closed = ::close(fd);
  // Cleared even when close failed, so that fail does not close the same number a second time,
  // when it might belong to another file.
  fd = -1;
  if (closed != 0) return fail(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  // The new content is in place; a failure here only means it may not yet be durable.
  if (const int err = sync_directory(dir); err != 0) {
    const std::string line = "warning: " + path.string() + " was written, but syncing its directory failed: " +
                             VaultError::io(err).message() + "\n";
    std::fputs(line.c_str(), stderr);
  }
  return {};
}

Status sync_directory_of(const std::filesystem::path& path) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (const int err = sync_directory(dir); err != 0) return VaultError::io(err);
  return {};
}

std::size_t remove_stale_temporaries(const std::filesystem::path& dir, std::string_view target_name,
                                     long min_age_s) {
  const std::string prefix = "." + std::string(target_name) + ".tmp-";
  std::size_t removed = 0;
  std::error_code ec;
  const ::time_t now = ::time(nullptr);
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // For the target "index" the prefix has 11 characters, so a match is exactly 27 long.
    if (name.size() != prefix.size() + kTempSuffixHex || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.find_first_not_of("0123456789abcdef", prefix.size()) != std::string::npos) continue;
    struct stat st {};
    // lstat looks at the entry itself, so a symlink with a matching name fails the regular-file
    // test and stays.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // With a minimum age of 60, a file changed 59 seconds ago stays and one changed 60 seconds ago
    // goes.
    if (now - st.st_mtime < min_age_s) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return VaultError::io(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const auto too_large = [&](std::uint64_t size) {
    return VaultError::io_text("file too large: " + std::to_string(size) + " > " + std::to_string(max_bytes) +
                               " bytes");
  };
  struct stat st {};
  // Type and size are taken from the open descriptor, not the path, so they describe the very file
  // that is read below even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return VaultError::io(errno);
  if (!S_ISREG(st.st_mode)) return VaultError::io_text("not a regular file");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_bytes) return too_large(size);

  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(size));
  std::uint8_t chunk[kReadChunk];
  // Reads to end of file and uses the size from fstat only as a first check and a reservation.
  // With a limit of 100, a file that measured 90 but now yields 120 bytes is refused.
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return VaultError::io(errno);
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) return too_large(out.size() + static_cast<std::size_t>(n));
    out.insert(out.end(), chunk, chunk + n);
  }
  return out;
}

}  // namespace vault_core::fs
