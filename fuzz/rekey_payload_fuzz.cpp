// The RekeyComplete payload that another device's operation carries in its field_key.
#include <string_view>

#include "core/codec/text.hpp"
#include "core/rekey/rekey.hpp"
#include "core/sync/engine.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace vault_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto p = sync::parse_rekey_complete_payload(codec::text_of({data, size}));
  if (!p.ok()) return 0;
  // The comparison below is between parsed fields, not texts, so an input spelled differently from
  // the writer's output still passes as long as its epoch and both wrapped keys survive the trip.
  const std::string text = rekey::rekey_complete_payload_json(p->rekey_epoch, p->wrapped_new_vault_key,
                                                              p->recovery_wrapped_vk);
  // The writer's own output must parse; a rejection here is a failure, unlike above.
  auto again = sync::parse_rekey_complete_payload(text);
  QB_FUZZ_CHECK(again.ok() && again->rekey_epoch == p->rekey_epoch &&
                again->wrapped_new_vault_key == p->wrapped_new_vault_key &&
                again->recovery_wrapped_vk == p->recovery_wrapped_vk);
  return 0;
}
