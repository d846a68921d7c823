// A backup file as read from disk: parses or refuses with InvalidHeader; what parses
// re-encodes to a file that parses to the same record.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/backup/file.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace vault_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto f = backup::parse_backup_file(std::span<const std::uint8_t>(data, size));
  if (!f.ok()) {
    QB_FUZZ_CHECK(f.error().kind() == ErrorKind::InvalidHeader);
    return 0;
  }
  const auto bytes = f->to_bytes();
  auto again = backup::parse_backup_file(bytes);
  QB_FUZZ_CHECK(again.ok() && *again == *f);
  QB_FUZZ_CHECK(again->to_bytes() == bytes);
  return 0;
}
