// The CBOR pull reader on its own: walk every item, typed reads included, never past the input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/codec/cbor.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace vault_core::codec;

namespace {
// Reads one item the way record codecs do (typed where the head allows it).
bool walk(CborReader& r, int budget) {
  if (budget <= 0) return r.skip().ok();
  auto h = r.peek();
  if (!h.ok()) return false;
  switch (h->kind) {
    case CborKind::Map:
    case CborKind::Array: {
      auto c = h->kind == CborKind::Map ? r.enter_map() : r.enter_array();
      if (!c.ok()) return false;
      for (;;) {
        auto more = r.next(*c);
        if (!more.ok()) return false;
        if (!*more) return true;
        if (h->kind == CborKind::Map && !walk(r, budget - 1)) return false;
        if (!walk(r, budget - 1)) return false;
      }
    }
    case CborKind::Unsigned: return r.read_u64().ok();
    case CborKind::Negative: return r.read_i64().ok() || true;
    case CborKind::Text: return r.read_text().ok();
    case CborKind::Bytes: return r.read_byte_string().ok();
    default: return r.skip().ok();
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  CborReader skipper(in);
  const bool skipped = skipper.skip().ok();
  QB_FUZZ_CHECK(skipper.offset() <= size);

  CborReader walker(in);
  const bool walked = walk(walker, 512);
  QB_FUZZ_CHECK(walker.offset() <= size);
  // A well-formed item skips exactly as far as a full walk reads it.
  if (skipped && walked) QB_FUZZ_CHECK(skipper.offset() == walker.offset());

  CborReader raw(in);
  auto item = raw.read_raw_item();
  if (item.ok()) QB_FUZZ_CHECK(item->size() <= size);
  return 0;
}
