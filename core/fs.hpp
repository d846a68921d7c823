#pragma once
// Whole-file reads and crash-safe whole-file writes for the files of a vault directory.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vault_core::fs {

// Replaces `path` with exactly `bytes`. The bytes go to a fresh temporary file in the same
// directory (".<name>.tmp-<16 hex>", created exclusively, never through a symlink, mode set with
// fchmod so the process umask does not matter), which is fsynced and renamed over `path`; then the
// directory is fsynced. A crash leaves either the old or the new file, never a partial one; a
// temporary of an interrupted write may stay behind, but it never has the target's name.
// A symlink at `path` is replaced, not followed. Failures before the rename: Io (the temporary is
// removed). Once renamed the new content is in place: a failed directory sync only writes a
// warning line to standard error.
Status write_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                         mode_t mode = 0600);

// fsyncs the directory holding `path` (file systems that cannot sync a directory count as
// success). Failure: Io.
Status sync_directory_of(const std::filesystem::path& path);

// A temporary or staging directory unchanged this long has no live writer any more.
inline constexpr long kStaleTemporaryAgeS = 60;

// Removes the temporaries that interrupted write_file_atomic calls for `target_name` left in
// `dir`, when their last change is at least `min_age_s` seconds old (a live writer's temporary
// is younger). Only regular files with exactly the temporary's name form are touched. Returns how
// many were removed; never fails.
std::size_t remove_stale_temporaries(const std::filesystem::path& dir, std::string_view target_name,
                                     long min_age_s);

// The whole content of a regular file of at most `max_bytes` (a symlink is followed). It is
// opened without blocking, so a FIFO nobody writes, a device or a directory is answered at once
// with Io "not a regular file", and a larger file with Io "file too large: {size} > {max} bytes"
// before anything is read. Other failures (missing, unreadable): Io with the system's error.
Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace vault_core::fs
