// A stream of sync frame bytes in uneven pieces: the reader never buffers much more than it received,
// never takes bytes past its frame, and gives the same answer whatever the piece sizes.
#include <variant>

#include "core/sync/transport.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace vault_core;

namespace {

using Reader = sync::SyncFrameReader<sync::SyncRequest>;

Reader::Step read_all(std::span<const std::uint8_t> in, std::size_t piece, std::size_t& taken, std::size_t& peak) {
  Reader reader;
  taken = 0;
  peak = 0;
  while (taken < in.size()) {
    const std::size_t n = std::min(piece, in.size() - taken);
    std::size_t used = 0;
    auto step = reader.feed(in.subspan(taken, n), &used);
    taken += used;
    peak = std::max(peak, reader.buffered_capacity());
    if (!std::holds_alternative<std::monostate>(step)) return step;
    QB_FUZZ_CHECK(used == n);
  }
  return reader.end_of_stream();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 16;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  std::size_t taken_a = 0, peak_a = 0, taken_b = 0, peak_b = 0;
  const auto a = read_all(in, piece, taken_a, peak_a);
  const auto b = read_all(in, in.size() + 1, taken_b, peak_b);
  QB_FUZZ_CHECK(taken_a == taken_b);
  QB_FUZZ_CHECK(peak_a <= 2 * taken_a && peak_b <= 2 * taken_b);
  QB_FUZZ_CHECK(a.index() == b.index());
  if (const auto* r = std::get_if<sync::SyncRequest>(&a)) QB_FUZZ_CHECK(*r == std::get<sync::SyncRequest>(b));
  return 0;
}
