// The decrypted payload of a received Update.
#include "core/vault/entry.hpp"
#include "fuzz/roundtrip.hpp"

using namespace vault_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_roundtrip(
      std::span<const std::uint8_t>(data, size),
      [](std::span<const std::uint8_t> b) { return FieldDelta::from_bytes(b); },
      [](const FieldDelta& d) {
        // Encoding can report an error, but a delta that was just decoded must encode, so an error
        // here aborts instead of counting as a refusal.
        auto b = d.to_bytes();
        QB_FUZZ_CHECK(b.ok());
        return to_vector(b->bytes());
      });
  return 0;
}
