/*
 * Turns one JSON request body into one response for the bridge. The body is parsed into a request
 * record, its version is checked, the rate limiter decides on the method, and a chain of name
 * comparisons picks the handler; a failure at one of these steps becomes an error response instead
 * of an exception. The limiter is the state that requests share, and its mutex lets several
 * connection threads ask for admission at once. Serialization is a separate step, to_bytes, which
 * the caller runs on the result.
 */
#include "desktop/bridge/rpc.hpp"

#include <array>
#include <exception>

namespace vault_desktop::commands::native_messaging {

namespace {

using vault_core::codec::JsonValue;

// Admissions allowed per sliding window. A method missing from the table below is not limited at
// all.
struct Limit {
  std::string_view method;
  std::size_t admitted;
};
constexpr std::array<Limit, 4> kLimits{{
    {"get_totp", 120},
    {"get_entry", 120},
    {"save_credentials", 30},
    {"consume_browser_fill_ticket", 240},
}};

std::string type_error(const JsonValue& v, std::string_view expected) {
  return "invalid type: " + v.describe() + ", expected " + std::string(expected);
}

}  // namespace

// Walks the members in the order the object holds them, so the first bad one decides the error
// text; missing fields are looked for afterwards, in the order jsonrpc, id, method. The version
// value only has to be a string here; handle_request compares it with "2.0".
Outcome<JsonRpcRequest> parse_request(std::string_view body) {
  vault_core::codec::JsonLimits limits;
  limits.max_bytes = kMaxRequestBytes;
  auto parsed = vault_core::codec::parse_json(body, limits);
  if (!parsed.ok()) return Failure{parsed.error().text()};
  const JsonValue& root = parsed.value();
  const JsonValue::Object* members = root.get_object();
  if (members == nullptr) return Failure{type_error(root, "struct JsonRpcRequest")};
  JsonRpcRequest req;
  bool seen_jsonrpc = false, seen_id = false, seen_method = false, seen_params = false;
  for (const JsonValue::Member& m : *members) {
    // Runs before the type check of its member, so a second `id` is reported as a duplicate even
    // if its value also has the wrong type.
    const auto once = [&](bool& seen) -> std::optional<std::string> {
      if (seen) return "duplicate field `" + m.key + "`";
      seen = true;
      return std::nullopt;
    };
    if (m.key == "jsonrpc") {
      if (auto e = once(seen_jsonrpc)) return Failure{*e};
      const std::string* s = m.value.get_string();
      if (s == nullptr) return Failure{type_error(m.value, "a string")};
      req.jsonrpc = *s;
    } else if (m.key == "id") {
      if (auto e = once(seen_id)) return Failure{*e};
      // An id such as -1 or "7" has another kind and is refused here, which is what allows the
      // dereference on the next line.
      if (m.value.kind() != JsonValue::Kind::Unsigned) return Failure{type_error(m.value, "u64")};
      req.id = *m.value.get_u64();
    } else if (m.key == "method") {
      if (auto e = once(seen_method)) return Failure{*e};
      const std::string* s = m.value.get_string();
      if (s == nullptr) return Failure{type_error(m.value, "a string")};
      req.method = *s;
    } else if (m.key == "params") {
      if (auto e = once(seen_params)) return Failure{*e};
      // Any kind of value is taken, null included, so the flag and not the value has to tell that
      // params was already given.
      req.params = m.value;
    }
  }
  if (!seen_jsonrpc) return Failure{"missing field `jsonrpc`"};
  if (!seen_id) return Failure{"missing field `id`"};
  if (!seen_method) return Failure{"missing field `method`"};
  return req;
}

JsonRpcResponse JsonRpcResponse::success(std::uint64_t id, nlohmann::json value) {
  JsonRpcResponse r;
  r.id = id;
  r.result = std::move(value);
  return r;
}

JsonRpcResponse JsonRpcResponse::failure(std::uint64_t id, std::int32_t code, std::string message) {
  JsonRpcResponse r;
  r.id = id;
  r.error = JsonRpcError{code, std::move(message)};
  return r;
}

std::string JsonRpcResponse::to_bytes() const {
  // The ordered type writes members as they were inserted; plain nlohmann::json would sort them by
  // key and put error first.
  nlohmann::ordered_json out;
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  if (error) {
    nlohmann::ordered_json e;
    e["code"] = error->code;
    e["message"] = error->message;
    out["error"] = std::move(e);
  } else {
    // With neither field set the reply still carries a result, written as null.
    out["result"] = result ? nlohmann::ordered_json(*result) : nlohmann::ordered_json();
  }
  auto text = vault_core::codec::dump_compact(out);
  return text.ok() ? std::move(text).value() : std::string();
}

std::string make_error_bytes(std::uint64_t id, std::string_view message) {
  return JsonRpcResponse::failure(id, kServerError, std::string(message)).to_bytes();
}

std::optional<std::size_t> RateLimiter::limit_of(std::string_view method) {
  for (const Limit& l : kLimits) {
    if (l.method == method) return l.admitted;
  }
  return std::nullopt;
}

// Drops expired times from the front of the method's queue, then compares what is left with the
// limit. At now_ms 100,000 the cutoff is 40,000: a time of 39,999 is dropped and one of 40,000
// still counts. For save_credentials the 31st request within the window is refused.
std::optional<std::string> RateLimiter::admit(std::string_view method, std::uint64_t now_ms) {
  const auto limit = limit_of(method);
  // Returning before the lookup keeps unknown method names, which come from the caller, from
  // adding queues to the map.
  if (!limit) return std::nullopt;
  std::lock_guard<std::mutex> g(mutex_);
  auto it = queues_.find(method);
  if (it == queues_.end()) it = queues_.emplace(std::string(method), std::deque<std::uint64_t>{}).first;
  std::deque<std::uint64_t>& q = it->second;
  // The times are unsigned, so subtracting the window from a smaller now_ms would wrap to a huge
  // cutoff and empty the queue.
  const std::uint64_t cutoff = now_ms < kWindowMs ? 0 : now_ms - kWindowMs;
  while (!q.empty() && q.front() < cutoff) q.pop_front();
  if (q.size() < *limit) {
    q.push_back(now_ms);
    return std::nullopt;
  }
  return "rate limit exceeded for method '" + std::string(method) + "' (max " + std::to_string(*limit) + "/" +
         std::to_string(kWindowMs / 1000) + "s)";
}

RateLimiter& rate_limiter() {
  // Built on the first call; C++ makes that initialization safe when several threads arrive
  // together.
  static RateLimiter limiter;
  return limiter;
}

namespace {

// The limiter is asked before the handler runs, so an admitted request uses up its place even if
// the handler then fails.
JsonRpcResponse dispatch_method(JsonRpcRequest& req, BridgeContext& ctx) {
  if (auto refused = ctx.limiter.admit(req.method, ctx.clock.wall_ms())) {
    return JsonRpcResponse::failure(req.id, kServerError, *refused);
  }
  const std::string& m = req.method;
  if (m == "ping") return handle_ping(req.id, ctx.slot);
  if (m == "lock") return handle_lock(req.id, ctx.slot);
  if (m == "search") return handle_search(req.id, req.params, ctx.slot);
  if (m == "get_entries_for_url") return handle_get_entries_for_url(req.id, req.params, ctx.slot);
  if (m == "get_entry") return handle_get_entry(req.id, req.params, ctx.slot);
  if (m == "get_totp") return handle_get_totp(req.id, req.params, ctx.slot);
  if (m == "assess_password") return handle_assess_password(req.id, req.params);
  if (m == "generate_password") return handle_generate_password(req.id, req.params);
  if (m == "save_credentials") return handle_save_credentials(req.id, req.params, ctx.slot);
  if (m == "consume_browser_fill_ticket") return handle_consume_browser_fill_ticket(req.id, req.params, ctx);
  return JsonRpcResponse::failure(req.id, kMethodNotFound, "Method not found: " + m);
}

}  // namespace

JsonRpcResponse handle_request(std::string_view body, BridgeContext& ctx) {
  auto parsed = parse_request(body);
  // No id could be read from a body that does not parse, so the reply uses 0.
  if (!parsed.ok()) return JsonRpcResponse::failure(0, kParseError, "Parse error: " + parsed.error());
  JsonRpcRequest& req = parsed.value();
  if (req.jsonrpc != "2.0") {
    return JsonRpcResponse::failure(req.id, kInvalidRequest, "Invalid Request: jsonrpc must be '2.0'");
  }
  // A method that throws answers its caller; the connection's thread and the process go on.
  try {
    return dispatch_method(req, ctx);
  } catch (const std::exception& e) {
    return JsonRpcResponse::failure(req.id, kServerError, std::string("internal error: ") + e.what());
  } catch (...) {
    return JsonRpcResponse::failure(req.id, kServerError, "internal error: unknown exception");
  }
}

}  // namespace vault_desktop::commands::native_messaging
