// P2P session codes as a user pastes them: a code that decodes encodes again to one that decodes
// to the same session, token, peer and address.
#include "core/pair/session_code.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace vault_core::pair::p2p;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = decode_p2p_session_code(text);
  if (!c.ok()) return 0;
  auto again = encode_p2p_session_code(c->session_id, c->join_token, c->host_peer_id, c->host_addr);
  QB_FUZZ_CHECK(again.ok());
  auto back = decode_p2p_session_code(*again);
  QB_FUZZ_CHECK(back.ok() && back->session_id == c->session_id && back->join_token == c->join_token &&
                back->host_peer_id == c->host_peer_id && back->host_addr == c->host_addr);
  return 0;
}
