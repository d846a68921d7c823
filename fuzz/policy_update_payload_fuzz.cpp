// The payload a PolicyUpdate operation from another writer carries: whatever is accepted, written
// back as {"name":..,"config":<canonical config>}, reads as the same name and configuration.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/agent/policy.hpp"
#include "core/codec/json.hpp"
#include "core/codec/text.hpp"
#include "core/sync/engine.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace vault_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto p = sync::PolicyUpdatePayload::from_json(codec::text_of({data, size}));
  if (!p.ok()) return 0;
  auto config = agent::policy::policy_config_to_json(p->config);
  QB_FUZZ_CHECK(config.ok());
  auto name = codec::dump_compact(nlohmann::ordered_json(p->name));
  if (!name.ok()) return 0;  // a name that is not UTF-8 cannot be written back as JSON
  auto again = sync::PolicyUpdatePayload::from_json("{\"name\":" + *name + ",\"config\":" + *config + "}");
  QB_FUZZ_CHECK(again.ok() && again->name == p->name && again->config == p->config);
  return 0;
}
