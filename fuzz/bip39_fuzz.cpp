// Recovery words as the user types them.
#include <string_view>

#include "core/codec/text.hpp"
#include "core/crypto/bip39.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace vault_core::crypto::bip39;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto key = mnemonic_to_bytes(vault_core::codec::text_of({data, size}));
  if (!key.ok()) return 0;
  // What decodes re-encodes to words that decode to the same key.
  const auto words = bytes_to_mnemonic(key->bytes());
  auto again = mnemonic_to_bytes(vault_core::codec::text_of(words.bytes()));
  QB_FUZZ_CHECK(again.ok() && *again == *key);
  return 0;
}
