// An approval record file as an agent process writes it (also the payload of an approval envelope).
#include <string>
#include <string_view>

#include "core/agent/approval.hpp"
#include "core/codec/text.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace vault_core::agent::approval;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = record_from_json(vault_core::codec::text_of({data, size}));
  if (!r.ok()) return 0;
  for (auto* write : {&record_to_pretty_json, &record_to_compact_json}) {
    auto text = (*write)(*r);
    QB_FUZZ_CHECK(text.ok());
    auto again = record_from_json(std::string_view(*text));
    QB_FUZZ_CHECK(again.ok() && *again == *r);
  }
  return 0;
}
