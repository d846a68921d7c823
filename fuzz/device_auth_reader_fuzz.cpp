// The lenient reader of the device record a DeviceAuth operation from another device carries:
// whatever it accepts with full-size keys writes out in the project's own form and reads back
// the same, and whatever the strict reader of that form accepts, it accepts with the same values.
#include <algorithm>
#include <string_view>

#include "core/codec/text.hpp"
#include "core/sync/engine.hpp"
#include "core/vault/device_payload.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace vault_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = codec::text_of({data, size});
  auto p = sync::DeviceAuthPayload::from_json(text);
  if (auto strict = DeviceAuthOpPayload::from_json(text); strict.ok()) {
    QB_FUZZ_CHECK(p.ok() && p->device_id == strict->device_id &&
                  std::ranges::equal(p->exchange_key, strict->exchange_key) &&
                  std::ranges::equal(p->signing_key, strict->signing_key) && p->last_seen == strict->last_seen);
  }
  if (!p.ok() || p->exchange_key.size() != 32 || p->signing_key.size() != 32) return 0;
  DeviceAuthOpPayload w;
  w.device_id = p->device_id;
  std::ranges::copy(p->exchange_key, w.exchange_key.begin());
  std::ranges::copy(p->signing_key, w.signing_key.begin());
  w.last_seen = p->last_seen.value_or(0);
  auto written = w.to_json();
  QB_FUZZ_CHECK(written.ok());
  auto again = sync::DeviceAuthPayload::from_json(*written);
  QB_FUZZ_CHECK(again.ok() && again->device_id == p->device_id && again->exchange_key == p->exchange_key &&
                again->signing_key == p->signing_key && again->last_seen == w.last_seen);
  return 0;
}
