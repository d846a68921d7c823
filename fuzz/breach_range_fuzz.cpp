// A range answer of the breach service, read for one suffix.
#include <string_view>

#include "core/codec/text.hpp"
#include "core/tools/breach.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::string_view kSuffix = "1E4C9B93F3F0682250B6CF8331B7EE68FD8";  // "password"
  const std::string_view body = vault_core::codec::text_of({data, size});
  auto r = vault_core::audit::parse_range_count(body, kSuffix);
  if (body.find(':') == std::string_view::npos) QB_FUZZ_CHECK(r.ok() && *r == 0);
  if (!r.ok()) QB_FUZZ_CHECK(r.error().starts_with("parse count: "));
  return 0;
}
