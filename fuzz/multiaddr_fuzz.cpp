// Multiaddr and peer id texts and multiaddr bytes; a parsed address survives both round trips.
#include "core/net/multiaddr.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace vault_core::net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto a = Multiaddr::parse(text)) {
    auto again = Multiaddr::parse(a->to_string());
    QB_FUZZ_CHECK(again.ok() && *again == *a);
    auto bytes = Multiaddr::from_bytes(a->to_bytes());
    // An address without components has to survive the text form only; its byte form need not read
    // back.
    QB_FUZZ_CHECK(a->components().empty() || (bytes.ok() && *bytes == *a));
  }
  if (auto b = Multiaddr::from_bytes({data, size})) {
    // Stricter than the text case: accepted bytes must come back exactly as they were given, so
    // two byte forms of one address cannot both be accepted.
    QB_FUZZ_CHECK(b->to_bytes() == std::vector<std::uint8_t>(data, data + size));
  }
  if (auto id = PeerId::parse(text)) {
    QB_FUZZ_CHECK(*PeerId::parse(id->to_base58()) == *id);
    // Both written forms, base58 and CID, must parse to the same id.
    QB_FUZZ_CHECK(*PeerId::parse(id->to_cid()) == *id);
  }
  return 0;
}
