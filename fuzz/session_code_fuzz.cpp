// A relay session code as the user types it: what decodes encodes back to the same id and token.
#include <string_view>

#include "core/pair/relay.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace vault_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view code(reinterpret_cast<const char*>(data), size);
  auto r = pair_relay::decode_session_code(code);
  if (!r.ok()) return 0;
  QB_FUZZ_CHECK(!r->join_token.empty());
  auto again = pair_relay::decode_session_code(pair_relay::encode_session_code(r->session_id, r->join_token));
  QB_FUZZ_CHECK(again.ok());
  QB_FUZZ_CHECK(again->session_id == r->session_id && again->join_token == r->join_token);
  return 0;
}
