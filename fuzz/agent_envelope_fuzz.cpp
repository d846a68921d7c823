// A signed agent-data envelope as a peer or the relay delivers it: the lenient reader, then what
// it accepted must write and read back unchanged.
#include <string>
#include <string_view>

#include "core/agent/envelope.hpp"
#include "core/codec/text.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace vault_core::agent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto e = envelope_from_json(vault_core::codec::text_of({data, size}));
  if (!e.ok()) return 0;
  const std::string text = envelope_to_json(e.value());
  auto again = envelope_from_json(text);
  QB_FUZZ_CHECK(again.ok() && again.value() == e.value());
  return 0;
}
