// The bridge's request reader and the method table behind it, with the vault locked: any body
// gets exactly one well-formed response, and its id is the request's only when the reader took it.
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/codec/text.hpp"
#include "desktop/bridge/rpc.hpp"
#include "desktop/session.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace vault_desktop;
using namespace vault_desktop::commands::native_messaging;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = vault_core::codec::text_of({data, size});
  auto req = parse_request(body);
  // The strict reader never takes a text that is not JSON at all.
  if (req.ok()) QB_FUZZ_CHECK(nlohmann::json::accept(body));

  static vault_core::ManualClock clock;
  static SessionSlot slot(clock);
  RateLimiter limiter;
  BridgeContext ctx{slot, limiter, clock, [] { return std::filesystem::path("/nonexistent/qb-fuzz-ticket.json"); }};
  const JsonRpcResponse r = handle_request(body, ctx);
  QB_FUZZ_CHECK(r.result.has_value() != r.error.has_value());
  if (!req.ok()) {
    QB_FUZZ_CHECK(r.id == 0 && r.error && r.error->code == kParseError);
  } else {
    QB_FUZZ_CHECK(r.id == req.value().id);
    if (r.error) QB_FUZZ_CHECK(r.error->code == kServerError || (r.error->code >= -32700 && r.error->code <= -32600));
  }
  const std::string bytes = r.to_bytes();
  QB_FUZZ_CHECK(!bytes.empty());
  const auto back = nlohmann::json::parse(bytes, nullptr, false);
  QB_FUZZ_CHECK(back.is_object() && back.value("jsonrpc", "") == "2.0");
  QB_FUZZ_CHECK(back.at("id").get<std::uint64_t>() == r.id);
  QB_FUZZ_CHECK(back.contains("result") != back.contains("error"));
  return 0;
}
