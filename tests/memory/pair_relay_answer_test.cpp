// What the relay pairing client holds while it takes an answer from a real HTTP server on
// 127.0.0.1: each reading call at its answer limit and one byte over, answers far past the
// limit with and without an announced length, and sixty bundle polls in a row. The heap this
// thread allocates is counted (tests/support/counting_heap.hpp); the server's thread is not.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/codec/base64.hpp"
#include "core/pair/relay.hpp"
#include "memory/counting_heap.hpp"
#include "support/must.hpp"

namespace vault_core::pair_relay {
namespace {

using test::must;
using test_heap::PeakScope;

const Uuid kVault = *Uuid::parse("0f5d2a7e-8c1b-4c3d-9e2f-1a2b3c4d5e6f");
const Uuid kHost = *Uuid::parse("11111111-2222-4333-8444-555555555555");
const Uuid kSession = *Uuid::parse("c0ffee00-1234-4abc-8def-0123456789ab");

// Answers every request with one body, from a buffer of its own (nothing copied per request),
// with its length announced or in chunks without one.
class BodyServer {
 public:
  BodyServer() {
    auto handler = [this](const httplib::Request&, httplib::Response& res) {
      std::shared_ptr<const std::string> body = body_;
      if (chunked_) {
        res.set_chunked_content_provider("application/json", [body](std::size_t offset, httplib::DataSink& sink) {
          if (offset >= body->size()) {
            sink.done();
            return true;
          }
          return sink.write(body->data() + offset, std::min<std::size_t>(65'536, body->size() - offset));
        });
      } else {
        res.set_content_provider(body->size(), "application/json",
                                 [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                   return sink.write(body->data() + offset, std::min<std::size_t>(length, 65'536));
                                 });
      }
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("body server: bind failed");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 20'000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~BodyServer() {
    server_.stop();
    thread_.join();
  }
  // Before a request only: the handler reads these on the server's thread.
  void serve(std::string body, bool chunked) {
    body_ = std::make_shared<const std::string>(std::move(body));
    chunked_ = chunked;
  }
  std::size_t size() const { return body_->size(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::shared_ptr<const std::string> body_ = std::make_shared<const std::string>();
  bool chunked_ = false;
};

// `{fields,"pad":[0,0,...]}` of exactly `size` bytes: the pad is an unknown key whose value a
// reader that keeps values would hold as one node per digit.
std::string answer_of(const std::string& fields, std::size_t size) {
  std::string out = "{" + fields + ",\"pad\":[0";
  if (out.size() + 2 > size) throw std::logic_error("answer too small for its fields");
  std::size_t room = size - out.size() - 2;
  out.reserve(size);
  for (; room >= 2; room -= 2) out += ",0";
  out += ']';
  if (room) out += ' ';
  out += '}';
  return out;
}

std::string q(const std::string& s) { return "\"" + s + "\""; }

sync::RelayAgentOptions quick() {
  sync::RelayAgentOptions o;
  o.request_timeout = std::chrono::seconds(60);
  return o;
}

using Call = std::function<std::string(const PairRelayClient&)>;

template <class R>
std::string outcome(const R& r) {
  return r.ok() ? std::string("ok") : r.error().message();
}

struct Reader {
  const char* name;
  std::string fields;  // the record's own fields, before the pad
  std::size_t cap;
  std::string context;
  Call call;
  std::size_t allowed_growth;  // at the cap
};

std::vector<Reader> readers() {
  std::array<std::uint8_t, 32> challenge{};
  challenge.fill(9);
  const Call create = [challenge](const PairRelayClient& c) {
    return outcome(c.create_session(kVault, kHost, {}, challenge, 1000, "relay-token"));
  };
  const Call join = [](const PairRelayClient& c) { return outcome(c.get_join_info(kSession, "j")); };
  const Call poll = [](const PairRelayClient& c) { return outcome(c.get_client_auth_status(kSession, "h")); };
  const Call bundle = [](const PairRelayClient& c) {
    auto r = c.consume_bundle(kSession, "j");
    if (!r) return r.error().message();
    return r->kind == PairRelayBundleStatus::Kind::Ready ? "ready " + std::to_string(r->bundle.size()) : "other";
  };
  // The bundle's text fills the answer but for a small pad.
  const std::size_t bundle_bytes = (kPairBundleAnswerLimit - 4096) / 4 * 3;
  const std::string bundle_text = codec::base64url_encode(std::vector<std::uint8_t>(bundle_bytes, 0x5A));
  const std::size_t status = kPairStatusAnswerLimit;
  return {
      {"create", q("session_id") + ":" + q(kSession.to_string()) + ",\"host_token\":\"h\",\"join_token\":\"j\",\"expires_at_ms\":5",
       status, "pair create response decode", create, 2 * status},
      {"join info",
       q("vault_id") + ":" + q(kVault.to_string()) + "," + q("host_device_id") + ":" + q(kHost.to_string()) +
           ",\"host_spake_msg_b64\":\"AQ\",\"challenge_b64\":" + q(codec::base64url_encode(challenge)) +
           ",\"expires_at_ms\":5",
       status, "pair join info decode", join, 2 * status},
      {"client auth poll", "\"ready\":false,\"rejected\":true", status, "pair client auth decode", poll, 2 * status},
      // The body, then the bundle's text beside it, then the text beside the bytes: twice the body.
      {"bundle poll", "\"status\":\"ready\",\"bundle_b64\":" + q(bundle_text), kPairBundleAnswerLimit,
       "pair consume bundle decode", bundle, 2 * kPairBundleAnswerLimit + (1u << 20)},
  };
}

TEST(PairRelayAnswerMemory, EachReaderAtItsCapAndOneByteOver) {
  BodyServer server;
  const PairRelayClient client = must(PairRelayClient::create(server.url(), quick()));
  for (const Reader& r : readers()) {
    for (const std::size_t size : {r.cap, r.cap + 1}) {
      SCOPED_TRACE(std::string(r.name) + " at " + std::to_string(size) + " bytes");
      server.serve(answer_of(r.fields, size), false);
      ASSERT_EQ(server.size(), size);
      std::string got;
      std::size_t growth = 0;
      {
        PeakScope scope;
        got = r.call(client);
        growth = scope.peak_growth();
      }
      if (size == r.cap) {
        EXPECT_EQ(got.substr(0, 5), r.name == std::string("bundle poll") ? "ready" : "ok") << got;
        EXPECT_LE(growth, r.allowed_growth);
      } else {
        EXPECT_EQ(got, "serialization error: " + r.context + ": response body over " + std::to_string(r.cap) + " bytes");
        // Its length says it is too long: refused before any of it is kept.
        EXPECT_LE(growth, std::size_t{1} << 16);
      }
    }
  }
}

TEST(PairRelayAnswerMemory, A128MiBAnswerIsRefusedWhileItArrives) {
  BodyServer server;
  const PairRelayClient client = must(PairRelayClient::create(server.url(), quick()));
  const std::size_t size = std::size_t{128} << 20;
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "in chunks" : "length announced");
    server.serve(answer_of("\"status\":\"waiting\"", size), chunked);
    std::string got;
    std::size_t growth = 0;
    {
      PeakScope scope;
      auto r = client.consume_bundle(kSession, "j");
      got = r ? std::string("read") : r.error().message();
      growth = scope.peak_growth();
    }
    EXPECT_EQ(got, "serialization error: pair consume bundle decode: response body over " +
                       std::to_string(kPairBundleAnswerLimit) + " bytes");
    // In chunks the body grows until it passes the limit, never further.
    EXPECT_LE(growth, 2 * size);
  }
}

TEST(PairRelayAnswerMemory, SixtyWaitingPollsHoldNoMoreThanOne) {
  BodyServer server;
  const PairRelayClient client = must(PairRelayClient::create(server.url(), quick()));
  const std::size_t size = std::size_t{4} << 20;
  server.serve(answer_of("\"status\":\"waiting\",\"bundle_b64\":\"AAAA\"", size), false);
  PeakScope scope;
  for (int i = 0; i < 60; ++i) {
    auto r = client.consume_bundle(kSession, "j");
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->kind, PairRelayBundleStatus::Kind::Waiting);
  }
  EXPECT_LE(scope.peak_growth(), 2 * size);
}

}  // namespace
}  // namespace vault_core::pair_relay
