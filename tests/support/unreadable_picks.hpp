#pragma once
// Files a user may pick in a file dialog that are no regular file within a reader's cap: a
// device that never ends, a FIFO nobody writes, a directory, and a sparse file one byte over
// the cap (it costs no disk). A reader must answer each at once, with the reason given here.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vault_core::testing {

struct UnreadablePick {
  std::filesystem::path path;
  std::string reason;  // the reader's text after its own prefix
};

// Makes the FIFO, the directory and the sparse file inside `dir`.
inline std::vector<UnreadablePick> unreadable_picks(const std::filesystem::path& dir, std::uint64_t cap) {
  const auto fifo = dir / "picked.fifo";
  const auto folder = dir / "picked.folder";
  const auto sparse = dir / "picked.sparse";
  if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  std::filesystem::create_directory(folder);
  std::ofstream(sparse).close();
  if (::truncate(sparse.c_str(), static_cast<off_t>(cap + 1)) != 0) throw std::runtime_error("truncate failed");
  return {
      {folder, "not a regular file"},
      {sparse, "file too large: " + std::to_string(cap + 1) + " > " + std::to_string(cap) + " bytes"},
      {fifo, "not a regular file"},
      {"/dev/zero", "not a regular file"},
  };
}

}  // namespace vault_core::testing
