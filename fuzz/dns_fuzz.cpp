// DNS packets as mDNS receives them: the reader never loops or overreads, what it reads encodes
// to a packet that reads back the same, and its announcements are other peers' plain addresses.
#include <array>

#include "core/net/dns.hpp"
#include "core/net/mdns.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace vault_core::net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = dns::parse({data, size});
  if (!m) return 0;
  (void)is_peer_query(*m);
  // Not the seeds' announcer, so their records are read.
  static const auto self = [] {
    const std::array<std::uint8_t, 32> seed{7};
    return peer_id_of(vault_core::crypto::keys::SigningKeyPair::from_seed(seed));
  }();
  for (const auto& a : read_announcements(*m, self)) {
    QB_FUZZ_CHECK(!(a.peer == self));
    QB_FUZZ_CHECK(a.address.peer_ids().empty());
    auto text = Multiaddr::parse(a.address.to_string());
    QB_FUZZ_CHECK(text.ok() && *text == a.address);
  }
  const auto again = dns::encode(*m);
  if (!again.empty() && again.size() <= dns::kMaxDnsPacket) {
    auto back = dns::parse(again);
    QB_FUZZ_CHECK(back.ok());
    QB_FUZZ_CHECK(back->answers.size() == m->answers.size() && back->additionals.size() == m->additionals.size());
  }
  return 0;
}
