// The decision record a DeleteReview operation from another device carries in its field_key.
#include <string_view>

#include "core/codec/text.hpp"
#include "core/sync/engine.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace vault_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto p = sync::DeleteReviewDecisionPayload::from_json(codec::text_of({data, size}));
  if (!p.ok()) return 0;
  auto again = sync::DeleteReviewDecisionPayload::from_json(p->to_json());
  QB_FUZZ_CHECK(again.ok() && *again == *p);
  return 0;
}
