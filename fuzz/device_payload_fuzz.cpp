// The device-authorisation payload that peers unseal from a DeviceAuth operation.
#include <string>
#include <string_view>

#include "core/codec/text.hpp"
#include "core/vault/device_payload.hpp"
#include "fuzz/fuzz_check.hpp"

using vault_core::DeviceAuthOpPayload;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto p = DeviceAuthOpPayload::from_json(vault_core::codec::text_of({data, size}));
  if (!p.ok()) return 0;
  auto text = p->to_json();
  QB_FUZZ_CHECK(text.ok());
  auto again = DeviceAuthOpPayload::from_json(*text);
  QB_FUZZ_CHECK(again.ok() && *again == *p);
  auto text2 = again->to_json();
  // The second text is compared with the first one written, not with the input, so the reader may
  // accept other spellings while the writer must give one fixed text for a value.
  QB_FUZZ_CHECK(text2.ok() && *text2 == *text);
  return 0;
}
