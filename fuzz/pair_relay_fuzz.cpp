// The relay's answers to the pairing calls: the first byte picks the record, the rest is the body.
#include <string_view>

#include "core/pair/relay.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace vault_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    // The selector is taken modulo 4, so every first byte reaches a reader: 0, 4 and 8 all mean
    // the create response, 3 and 255 the bundle poll.
    case 0: (void)pair_relay::read_create_response(body); break;
    case 1: {
      auto r = pair_relay::read_join_info_response(body);
      if (r.ok()) {
        // One nonzero byte clears the flag; an accepted join info must not carry an all-zero
        // challenge.
        bool zero = true;
        for (auto b : r->challenge) zero = zero && b == 0;
        QB_FUZZ_CHECK(!zero);
      }
      break;
    }
    case 2: (void)pair_relay::read_client_auth_poll_response(body); break;
    default: {
      auto r = pair_relay::read_bundle_poll_response(body);
      // Only a Ready status may come with bundle bytes.
      if (r.ok() && r->kind != pair_relay::PairRelayBundleStatus::Kind::Ready) QB_FUZZ_CHECK(r->bundle.empty());
      break;
    }
  }
  return 0;
}
