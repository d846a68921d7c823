// An agent access policy as a replicated policy update carries it: any accepted input turns into
// one canonical text, which reads back to the same record and writes to the same text.
#include <string>
#include <string_view>

#include "core/agent/policy.hpp"
#include "core/codec/text.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace vault_core::agent::policy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto p = policy_config_from_json(vault_core::codec::text_of({data, size}));
  if (!p.ok()) return 0;
  auto text = policy_config_to_json(p.value());
  QB_FUZZ_CHECK(text.ok());
  auto again = policy_config_from_json(std::string_view(*text));
  QB_FUZZ_CHECK(again.ok() && again.value() == p.value());
  auto text2 = policy_config_to_json(again.value());
  QB_FUZZ_CHECK(text2.ok() && *text2 == *text);
  return 0;
}
