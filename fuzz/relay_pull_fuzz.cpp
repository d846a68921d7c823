// A pull answer from the relay: the one-pass reader must hold up against any body.
#include <string_view>

#include "core/sync/relay_wire.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace vault_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto r = sync::read_pull_ops_response(body);
  if (!r.ok()) return 0;
  // Every payload byte came from the body: no item can hold more bytes than the body has.
  std::size_t total = 0;
  for (const auto* list : {&r->ops, &r->checkpoints, &r->snapshots, &r->approvals, &r->audits})
    for (const auto& item : *list) total += item.payload.size();
  QB_FUZZ_CHECK(total <= size);
  return 0;
}
