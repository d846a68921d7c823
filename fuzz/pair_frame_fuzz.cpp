// The direct pairing protocol's framed requests and responses, fed in pieces as a stream would
// deliver them: the reader never takes bytes past its frame nor holds more than it was given,
// and a decoded message survives its own encoding.
#include "core/pair/codec.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace vault_core::pair::p2p;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t step = 1 + data[0] % 64;
  const bool as_response = data[1] & 1;
  std::span<const std::uint8_t> in(data + 2, size - 2);
  PairFrameReader reader;
  std::size_t given = 0;
  while (!in.empty() && reader.wanted() > 0) {
    const auto piece = in.first(std::min(step, in.size()));
    auto took = reader.feed(piece);
    if (std::holds_alternative<PairIoError>(took)) return 0;
    const std::size_t n = std::get<std::size_t>(took);
    QB_FUZZ_CHECK(n <= piece.size());
    given += n;
    in = in.subspan(n);
    QB_FUZZ_CHECK(reader.buffered() <= 2 * given + 64);
  }
  if (reader.complete()) QB_FUZZ_CHECK(given == 4 + reader.body().size());
  if (!reader.complete()) {
    QB_FUZZ_CHECK(std::holds_alternative<PairIoError>(reader.finish()));
    return 0;
  }
  if (as_response) {
    auto r = read_response(std::move(reader));
    if (auto* msg = std::get_if<PairFrameResponse>(&r)) {
      QB_FUZZ_CHECK(decode_response(encode_response(*msg)).value() == *msg);
      (void)debug_text(*msg);
    }
  } else {
    auto r = read_request(std::move(reader));
    if (auto* msg = std::get_if<PairFrame>(&r)) QB_FUZZ_CHECK(decode_frame(encode_frame(*msg)).value() == *msg);
  }
  return 0;
}
