// A sync request or response from a peer (the first byte picks which): what decodes must encode,
// at the size the frame writer computes, and decode again to the same record.
#include "core/sync/transport.hpp"
#include "fuzz/roundtrip.hpp"

using namespace vault_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> body(data + 1, size - 1);
  if (data[0] & 1) {
    check_roundtrip(body, [](std::span<const std::uint8_t> b) { return sync::decode_sync_response(b); },
                    [](const sync::SyncResponse& r) {
                      auto bytes = sync::encode_sync_response(r);
                      QB_FUZZ_CHECK(sync::encoded_size(r) == bytes.size());
                      return bytes;
                    });
  } else {
    check_roundtrip(body, [](std::span<const std::uint8_t> b) { return sync::decode_sync_request(b); },
                    [](const sync::SyncRequest& r) {
                      auto bytes = sync::encode_sync_request(r);
                      QB_FUZZ_CHECK(sync::encoded_size(r) == bytes.size());
                      return bytes;
                    });
  }
  return 0;
}
