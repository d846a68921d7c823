#pragma once
// Whole-file reads and crash-safe whole-file writes for the files of a vault directory.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace vault_core::fs {

// Replaces `path` with exactly `bytes`. The bytes go to a fresh temporary file in the same
// directory (".<name>.tmp-<16 hex>", created exclusively, never through a symlink, mode set with
// fchmod so the process umask does not matter), which is fsynced and renamed over `path`; then the
// directory is fsynced. A crash leaves either the old or the new file, never a partial one; a
// temporary of an interrupted write may stay behind, but it never has the target's name.
// A symlink at `path` is replaced, not followed. Failures: Io (the temporary is removed).
Status write_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                         mode_t mode = 0600);

// The whole content of the file. Failures (missing, unreadable, a directory): Io.
Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path);

}  // namespace vault_core::fs
