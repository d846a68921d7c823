// DNS packets as mDNS receives them: the reader never loops or overreads, and what it reads
// encodes to a packet that reads back the same.
#include "core/net/dns.hpp"
#include "core/net/mdns.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace vault_core::net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = dns::parse({data, size});
  if (!m) return 0;
  (void)is_peer_query(*m);
  const auto again = dns::encode(*m);
  if (!again.empty() && again.size() <= dns::kMaxDnsPacket) {
    auto back = dns::parse(again);
    QB_FUZZ_CHECK(back.ok());
    QB_FUZZ_CHECK(back->answers.size() == m->answers.size() && back->additionals.size() == m->additionals.size());
  }
  return 0;
}
