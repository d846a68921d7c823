/*
 * Writes and reads Argon2id costs as a CBOR map and checks them against the limits for costs that
 * come from a file. Reading does not apply those limits, so a caller has to run the check itself
 * before it spends work on the costs.
 */
#include "core/crypto/kdf_params.hpp"

#include "core/codec/cbor.hpp"

namespace vault_core::crypto {

namespace {
// The order here must match the slots in read_kdf_params, which are picked by position.
constexpr codec::RecordField kFields[] = {{"m_cost"}, {"t_cost"}, {"p_cost"}};
}  // namespace

void write_kdf_params(codec::CborWriter& w, const KdfParams& p) {
  // The count must equal the key and value pairs written below.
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

Status check_file_kdf_params(const KdfParams& p, std::string_view source) {
  // Each cost can be within its own limit and the product still too large: 1048576 KiB with 16
  // passes gives 16777216, above 4194304, while 4 passes just fit. The 64-bit product of two
  // 32-bit values cannot overflow.
  const std::uint64_t work = std::uint64_t{p.m_cost} * p.t_cost;
  if (p.m_cost <= kMaxFileMemoryCostKiB && p.t_cost <= kMaxFileTimeCost && p.p_cost <= kMaxFileParallelism &&
      work <= kMaxFileWorkKiB)
    return {};
  return VaultError::encryption("argon2 params: " + std::string(source) + " asks for m_cost " +
                                std::to_string(p.m_cost) + ", t_cost " + std::to_string(p.t_cost) + ", p_cost " +
                                std::to_string(p.p_cost) + "; this program accepts at most m_cost " +
                                std::to_string(kMaxFileMemoryCostKiB) + " (KiB), t_cost " +
                                std::to_string(kMaxFileTimeCost) + ", p_cost " + std::to_string(kMaxFileParallelism) +
                                " and m_cost times t_cost " + std::to_string(kMaxFileWorkKiB));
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
