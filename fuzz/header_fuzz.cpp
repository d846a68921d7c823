// vault.header as read from disk: decodes or refuses; what decodes re-encodes to itself.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/vault/header.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace vault_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto h = VaultHeader::from_bytes(std::span<const std::uint8_t>(data, size));
  if (!h.ok()) {
    // A refusal must carry this one error kind; any other kind aborts, even though the header was
    // rejected.
    QB_FUZZ_CHECK(h.error().kind() == ErrorKind::InvalidHeader);
    return 0;
  }
  auto bytes = h->to_bytes();
  QB_FUZZ_CHECK(bytes.ok());
  auto again = VaultHeader::from_bytes(*bytes);
  QB_FUZZ_CHECK(again.ok() && *again == *h);
  auto bytes2 = again->to_bytes();
  // Equal values are not enough: writing the header a second time must give the same bytes.
  QB_FUZZ_CHECK(bytes2.ok() && *bytes2 == *bytes);
  return 0;
}
