// Yamux frame headers from a peer; what decodes re-encodes to the same 12 bytes.
#include "core/net/yamux.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace vault_core::net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < yamux::kHeaderSize) return 0;
  auto h = yamux::decode_header(std::span<const std::uint8_t, yamux::kHeaderSize>(data, yamux::kHeaderSize));
  if (!h) return 0;
  const auto again = yamux::encode_header(*h);
  QB_FUZZ_CHECK(std::equal(again.begin(), again.end(), data));
  return 0;
}
