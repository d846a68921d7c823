// multistream-select messages read from a peer; what decodes re-encodes to the bytes consumed.
#include "core/net/multistream.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace vault_core::net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  multistream::Message m;
  if (multistream::decode_message({data, size}, m) == multistream::Status::Ok) {
    QB_FUZZ_CHECK(m.consumed <= size && m.text.size() < multistream::kMaxMessage);
    std::vector<std::uint8_t> again;
    multistream::encode_message(m.text, again);
    QB_FUZZ_CHECK(again.size() == m.consumed && std::equal(again.begin(), again.end(), data));
  }
  return 0;
}
