// An agent audit row as replication carries it (JSON inside a signed envelope).
#include <string>
#include <string_view>

#include "core/agent/audit_log.hpp"
#include "core/codec/text.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace vault_core::agent::audit_log;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto e = audit_entry_from_json(vault_core::codec::text_of({data, size}));
  if (!e.ok()) return 0;
  auto text = audit_entry_to_json(*e);
  QB_FUZZ_CHECK(text.ok());
  auto again = audit_entry_from_json(std::string_view(*text));
  QB_FUZZ_CHECK(again.ok() && *again == *e);
  auto text2 = audit_entry_to_json(*again);
  QB_FUZZ_CHECK(text2.ok() && *text2 == *text);
  return 0;
}
