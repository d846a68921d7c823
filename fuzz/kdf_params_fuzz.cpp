// KdfParams from the header or a backup: decodes or refuses; what decodes re-encodes to itself.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/crypto/kdf_params.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace vault_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto p = crypto::decode_kdf_params(std::span<const std::uint8_t>(data, size));
  if (!p.ok()) return 0;
  auto bytes = crypto::encode_kdf_params(*p);
  auto again = crypto::decode_kdf_params(bytes);
  QB_FUZZ_CHECK(again.ok() && *again == *p);
  QB_FUZZ_CHECK(crypto::encode_kdf_params(*again) == bytes);
  return 0;
}
