#include "core/crypto/kdf_params.hpp"

#include "core/codec/cbor.hpp"

namespace vault_core::crypto {

namespace {
constexpr codec::RecordField kFields[] = {{"m_cost"}, {"t_cost"}, {"p_cost"}};
}  // namespace

void write_kdf_params(codec::CborWriter& w, const KdfParams& p) {
  w.begin_map(3);
  w.write_text("m_cost");
  w.write_uint(p.m_cost);
  w.write_text("t_cost");
  w.write_uint(p.t_cost);
  w.write_text("p_cost");
  w.write_uint(p.p_cost);
}

std::vector<std::uint8_t> encode_kdf_params(const KdfParams& p) {
  codec::CborWriter w;
  write_kdf_params(w, p);
  return w.take();
}

codec::Decoded<KdfParams> read_kdf_params(codec::CborReader& r) {
  KdfParams p;
  std::uint32_t* const slots[] = {&p.m_cost, &p.t_cost, &p.p_cost};
  QB_TRY(codec::read_record(r, kFields, [&](std::size_t field) -> codec::DecodeStatus {
    QB_ASSIGN_OR_RETURN(*slots[field], r.read_u32());
    return {};
  }));
  return p;
}

codec::Decoded<KdfParams> decode_kdf_params(std::span<const std::uint8_t> bytes) {
  codec::CborReader r(bytes);
  return read_kdf_params(r);
}

}  // namespace vault_core::crypto
