// An otpauth URI as stored in an entry (imports and the browser bridge bring them in).
#include <string_view>

#include "core/codec/text.hpp"
#include "core/crypto/totp.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace vault_core::crypto::totp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto p = parse_otpauth_uri(vault_core::codec::text_of({data, size}));
  if (!p.ok()) {
    QB_FUZZ_CHECK(p.error().kind() == vault_core::ErrorKind::InvalidHeader);
    return 0;
  }
  // Whatever parses keeps the limits code generation relies on.
  QB_FUZZ_CHECK(!p->secret.empty() && p->period >= 1 && p->digits >= 6 && p->digits <= 8);
  for (std::uint64_t t : {std::uint64_t{0}, std::uint64_t{1'700'000'000}, ~std::uint64_t{0}}) {
    auto code = generate_totp_at(*p, t);
    QB_FUZZ_CHECK(code.ok() && code->size() == p->digits);
  }
  return 0;
}
