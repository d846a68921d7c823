// The sync swarm's mDNS against js-libp2p's (@libp2p/mdns), one in each of two network namespaces
// joined by a veth pair (ctest mdns_js_netns runs these under tests/support/in_netns_pair.sh).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <cstdlib>
#include <thread>

#include "core/codec/hex.hpp"
#include "core/sync/behaviour.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/must.hpp"
#include "tests/support/wait.hpp"

namespace vault_core::sync {
namespace {

using namespace std::chrono_literals;
using net::Multiaddr;
using net::PeerId;
using test::must;
using SteadyClock = std::chrono::steady_clock;
using Json = nlohmann::json;

const std::string kScript = std::string(QB_SOURCE_DIR) + "/tests/fixtures/libp2p_peer.mjs";

struct JsMdnsPeer {
  test::ChildProcess child;
  PeerId id = must(PeerId::parse("12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq"));
  std::vector<Multiaddr> addrs;  // as js reports them, without /p2p
  explicit JsMdnsPeer(const std::string& netns)
      : child({"nsenter", "--net=" + netns, "node", kScript, "serve", std::string(net::kSyncProtocol), "mdns"}) {
    const auto line = child.read_line(30s);
    if (!line) throw std::runtime_error("js peer did not start");
    const auto j = Json::parse(*line);
    id = must(PeerId::parse(j.at("id").get<std::string>()));
    for (const auto& a : j.at("addrs")) addrs.push_back(must(Multiaddr::parse(a.get<std::string>())).without_p2p());
  }
  // The next line as an object (empty when none came in time).
  Json next(std::chrono::milliseconds timeout) {
    const auto line = child.read_line(timeout);
    return line ? Json::parse(*line) : Json::object();
  }
  // The next line with this event, within `timeout`.
  Json next_event(const std::string& event, std::chrono::milliseconds timeout = 30s) {
    const auto end = SteadyClock::now() + timeout;
    while (SteadyClock::now() < end) {
      auto j = next(std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now()));
      if (j.empty()) break;
      if (j.value("event", "") == event) return j;
    }
    return Json::object();
  }
};

SyncRequest request_of(std::uint8_t b) {
  SyncRequest r;
  r.version_vector = {b, b, b};
  r.ops = {{4, 5, 6}};
  return r;
}

template <class T>
std::optional<T> next(SyncBehaviour& b, std::chrono::milliseconds timeout) {
  const auto end = SteadyClock::now() + timeout;
  while (SteadyClock::now() < end) {
    auto e = b.next_event(std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now()));
    if (!e) break;
    for (auto& p : map_swarm_event(std::move(*e)))
      if (auto* t = std::get_if<T>(&p)) return std::move(*t);
  }
  return std::nullopt;
}

TEST(MdnsJsNetns, EachFindsTheOtherAndTheyExchangeWithoutAConnectFirst) {
  const char* netns = std::getenv("QB_PEER_NETNS");
  if (!netns) GTEST_SKIP() << "runs under tests/support/in_netns_pair.sh";
  JsMdnsPeer js(netns);
  const auto key = crypto::keys::SigningKeyPair::generate();
  SyncSwarm us = must(build_swarm(key));
  must(start_listening(*us.swarm, 0));
  const std::string our_id = us.swarm->local_peer_id().to_base58();

  // Both ways, with a generous bound: that they find each other is under test here, how soon is
  // transport_bench's figure (beside busy loops, 6 s was once too short for the js peer).
  const auto t0 = SteadyClock::now();
  std::optional<PeerDiscovered> found;
  bool js_found_us = false, js_heard_loopback = false;
  Json js_seen;
  while ((!found || !js_found_us) && SteadyClock::now() - t0 < 60s) {
    if (!found) {
      auto d = next<PeerDiscovered>(*us.behaviour, 100ms);
      if (d && d->peer.peer == js.id) found = std::move(d);
    }
    if (!js_found_us) {
      // Our loopback address is not announced on this link: from js's namespace it would
      // refuse the connection, and a dial by id may try no other.
      auto j = js.next(10ms);
      if (j.value("event", "") == "discovered" && j.value("id", "") == our_id) {
        js_seen = j;
        for (const auto& a : j.at("addrs")) {
          const bool loopback = a.get<std::string>().rfind("/ip4/127.", 0) == 0;
          js_heard_loopback = js_heard_loopback || loopback;
          js_found_us = js_found_us || !loopback;
        }
      }
    }
  }
  ASSERT_TRUE(found) << "js not discovered within 60 s";
  EXPECT_TRUE(js_found_us) << "js did not discover us at a reachable address within 60 s: " << js_seen.dump();
  EXPECT_FALSE(js_heard_loopback) << js_seen.dump();
  // js announces its loopback address too; taken from this link it would name our own namespace.
  const auto is_loopback = [](const Multiaddr& a) {
    const auto ep = net::tcp_endpoint(a);
    return ep && ep->host == "127.0.0.1";
  };
  EXPECT_TRUE(std::any_of(js.addrs.begin(), js.addrs.end(), is_loopback));
  std::vector<Multiaddr> reachable;
  std::copy_if(js.addrs.begin(), js.addrs.end(), std::back_inserter(reachable), [&](const Multiaddr& a) { return !is_loopback(a); });
  EXPECT_EQ(found->peer.addresses, reachable);

  // js dials us by id at what it discovered, and gets our answer.
  const SyncRequest from_js = request_of(7);
  js.child.write_line(
      Json{{"cmd", "request"}, {"peer", our_id}, {"hex", codec::hex_lower(encode_sync_request(from_js))}}.dump());
  auto in = next<RequestReceived>(*us.behaviour, 30s);
  ASSERT_TRUE(in) << "js's request did not arrive; js said " << js.next(1s).dump() << " after " << js_seen.dump();
  EXPECT_EQ(in->peer, js.id);
  EXPECT_EQ(in->request, from_js);
  SyncResponse answer;
  answer.accepted = true;
  EXPECT_FALSE(send_sync_response(*us.behaviour, std::move(in->channel), answer));
  auto got = js.next_event("response");
  EXPECT_EQ(got.value("hex", ""), codec::hex_lower(encode_sync_response(answer))) << got.dump();

  // Our request, with no connection left and no connect first, dials js at mDNS's addresses.
  us.swarm->close_connections(js.id);
  ASSERT_TRUE(vault_core::testing::wait_until([&] { return us.swarm->connection_count() == 0; }));
  const SyncRequest to_js = request_of(9);
  send_sync_request(*us.behaviour, js.id, to_js);
  auto seen = js.next_event("request");
  EXPECT_EQ(seen.value("from", ""), our_id) << seen.dump();
  EXPECT_EQ(seen.value("hex", ""), codec::hex_lower(encode_sync_request(to_js)));
}

}  // namespace
}  // namespace vault_core::sync
