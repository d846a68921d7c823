/*
 * Runs the host side of a direct pairing on its own thread: a swarm listens on a free TCP port,
 * incoming request frames are decoded, answered from the session store and sent back encoded.
 * Starting blocks until the thread hands over its peer id and a LAN address through a promise, or
 * fails; later traffic stays on that thread. The owner and the thread share a mutex-guarded stop
 * flag, which the loop polls between short event waits. Shutting down sets the flag and then
 * joins, so the thread has ended before the host object is gone.
 */
#include "core/pair/p2p_host.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <system_error>

#include "core/crypto/keys.hpp"
#include "core/net/swarm.hpp"

namespace vault_core::pair {

namespace {

// Merges several lambdas into one callable, so that std::visit picks the lambda by the variant's
// alternative. With no catch-all lambda, a new frame type fails to compile until it is handled.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Lower ranks are preferred.
int lan_rank(const Ipv4& a) {
  // The private ranges come first. The 172 test masks the second byte's high four bits: 172.20.x.x
  // gives 20 & 0xF0 = 16 and ranks 2, while 172.32.x.x gives 32 and falls to 3.
  if (a[0] == 192 && a[1] == 168) return 0;
  if (a[0] == 10) return 1;
  if (a[0] == 172 && (a[1] & 0xF0) == 16) return 2;
  return 3;
}

constexpr Ipv4 kLoopback{127, 0, 0, 1};

// The event wait is sliced so that a stop is seen within this long.
constexpr std::chrono::milliseconds kStopSlice{20};

struct HostReady {
  net::PeerId peer;
  net::Multiaddr address;
};

}  // namespace

// The stop signal; the host loop looks at it between slices of its event wait.
struct HostShared {
  std::mutex mu;
  bool stop = false;
  bool stopped() {
    std::lock_guard g(mu);
    return stop;
  }
};

// Each call generates a new key pair, so the peer id differs from one host to the next. Exceptions
// from the start become an error result here.
Result<std::unique_ptr<net::Swarm>> build_pair_swarm() {
  try {
    return net::Swarm::start(crypto::keys::SigningKeyPair::generate(), net::pair_swarm_config());
  } catch (const std::exception& e) {
    return VaultError::io_text(e.what());
  }
}

Ipv4 choose_lan_ipv4(const std::vector<Ipv4>& addresses) {
  std::vector<Ipv4> kept;
  for (const Ipv4& a : addresses)
    if (a[0] != 127 && !(a[0] == 169 && a[1] == 254)) kept.push_back(a);
  std::stable_sort(kept.begin(), kept.end(), [](const Ipv4& x, const Ipv4& y) { return lan_rank(x) < lan_rank(y); });
  return kept.empty() ? kLoopback : kept.front();
}

Ipv4 lan_ipv4() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return kLoopback;
  std::vector<Ipv4> found;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface entry may carry no address at all, so the null test must come before the family
    // is read.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
    // sin_addr is in network byte order, so its bytes in memory are already the four octets from
    // left to right, whatever the machine's endianness.
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr);
    found.push_back({raw[0], raw[1], raw[2], raw[3]});
  }
  freeifaddrs(list);
  return choose_lan_ipv4(found);
}

// Keeps only the port of the listen address and puts the LAN address in front, since a wildcard or
// loopback listen address is no use to another device. An address without a two-byte TCP component
// is returned unchanged.
net::Multiaddr to_advertise_addr(const net::Multiaddr& listen, const Ipv4& lan) {
  for (const net::Component& c : listen.components()) {
    if (c.protocol != net::Protocol::Tcp || c.value.size() != 2) continue;
    // The port is big-endian: bytes 0x1F, 0x90 give 0x1F00 | 0x90 = 8080.
    const auto port = static_cast<std::uint16_t>(c.value[0] << 8 | c.value[1]);
    net::Multiaddr out;
    out.push(net::Multiaddr::ip4(lan)).push(net::Multiaddr::tcp(port));
    return out;
  }
  return listen;
}

// Appends the peer id unless the address already names it at any position, so repeated calls add
// it once.
net::Multiaddr with_peer_id(const net::Multiaddr& address, const net::PeerId& peer) {
  for (const net::PeerId& p : address.peer_ids())
    if (p == peer) return address;
  net::Multiaddr out = address;
  out.push(net::Multiaddr::p2p(peer));
  return out;
}

// Answers one request from the store. Creating a session, polling for client auth and uploading a
// bundle are refused as unauthorized without touching the store; store refusals become error
// responses, so the requester gets a reply either way.
p2p::PairFrameResponse handle_frame(PairSessionMachine& store, p2p::PairFrame frame) {
  using R = p2p::PairFrameResponse;
  auto refuse = [](const PairError& e) -> R { return p2p::error_frame(e); };
  return std::visit(
      Overload{
          [&](p2p::CreateSession&) -> R { return refuse(PairError(PairErrorKind::Unauthorized)); },
          [&](p2p::PollClientAuth&) -> R { return refuse(PairError(PairErrorKind::Unauthorized)); },
          [&](p2p::UploadBundle&) -> R { return refuse(PairError(PairErrorKind::Unauthorized)); },
          [&](p2p::GetJoinInfo& f) -> R {
            auto r = store.get_join_info(f.session_id, f.join_token);
            if (!r.ok()) return refuse(r.error());
            auto& i = r.value();
            return p2p::JoinInfo{i.vault_id, i.host_device_id, std::move(i.host_spake_msg_b64),
                                 std::move(i.challenge_b64), i.expires_at_ms};
          },
          [&](p2p::SubmitClientAuth& f) -> R {
            auto r = store.submit_client_auth(f.session_id, f.join_token, f.payload);
            if (!r.ok()) return refuse(r.error());
            return p2p::Ack{};
          },
          [&](p2p::SubmitConfirmation& f) -> R {
            auto r = store.submit_confirmation(f.session_id, f.token, f.accepted);
            if (!r.ok()) return refuse(r.error());
            // The side comes from the store's result for the token, not from the requester; the
            // accepted flag is echoed from the request.
            return p2p::ConfirmationRecorded{r.value() == PairSide::Host ? "host" : "join", f.accepted};
          },
          [&](p2p::ConsumeBundle& f) -> R {
            auto r = store.consume_bundle(f.session_id, f.join_token);
            if (!r.ok()) return refuse(r.error());
            using K = PairBundleStatus::Kind;
            auto& s = r.value();
            switch (s.kind) {
              // Only the ready state carries the bundle text, moved out of the result to avoid a
              // copy.
              case K::Ready: return p2p::BundleStatus{"ready", std::move(s.bundle_b64)};
              case K::Waiting: return p2p::BundleStatus{"waiting", std::nullopt};
              case K::Consumed: return p2p::BundleStatus{"consumed", std::nullopt};
              case K::Rejected: return p2p::BundleStatus{"rejected", std::nullopt};
              case K::Expired: break;
            }
            return p2p::BundleStatus{"expired", std::nullopt};
          },
      },
      frame);
}

namespace {

// Reports through `ready` at most once: an error before listening, or the first listen address. An
// exception before that leaves it unset, which the caller sees as a broken promise.
void run_host_loop(std::promise<Result<HostReady>>& ready, PairSessionMachine& store, HostShared& shared) {
  std::fprintf(stderr, "[P2P host] build_pair_swarm()...\n");
  auto built = build_pair_swarm();
  if (!built.ok()) {
    std::fprintf(stderr, "[P2P host] build_pair_swarm failed: %s\n", built.error().message().c_str());
    ready.set_value(VaultError::serialization("pair p2p build swarm: " + built.error().message()));
    return;
  }
  std::unique_ptr<net::Swarm> swarm = std::move(*built);
  std::fprintf(stderr, "[P2P host] swarm built, listening...\n");
  // Port 0 lets the system choose, so the real port is known only once the swarm reports a listen
  // address.
  auto any = net::Multiaddr::parse("/ip4/0.0.0.0/tcp/0");
  auto listening = swarm->listen(*any);
  if (!listening.ok()) {
    std::fprintf(stderr, "[P2P host] listen failed: %s\n", listening.error().message().c_str());
    ready.set_value(VaultError::serialization("pair p2p listen: " + listening.error().message()));
    return;
  }
  const net::PeerId self = swarm->local_peer_id();
  std::fprintf(stderr, "[P2P host] listening on peer_id=%s\n", self.to_base58().c_str());
  bool advertised = false;
  while (!shared.stopped()) {
    auto event = swarm->next_event(kStopSlice);
    if (!event) continue;
    if (auto* r = std::get_if<net::RequestReceived>(&*event)) {
      auto frame = p2p::decode_frame(r->request);
      // An unreadable frame goes unanswered: the requester's stream is reset.
      if (!frame.ok()) continue;
      auto response = handle_frame(store, std::move(frame).value());
      (void)swarm->send_response(std::move(r->channel), p2p::encode_response(response));
    } else if (auto* l = std::get_if<net::NewListenAddr>(&*event)) {
      std::fprintf(stderr, "[P2P host] new listen addr: %s\n", l->address.to_string().c_str());
      // A wildcard listen can report several addresses, but a promise takes one value; a second
      // set_value would throw and end the loop.
      if (advertised) continue;
      advertised = true;
      net::Multiaddr address = to_advertise_addr(l->address, lan_ipv4());
      std::fprintf(stderr, "[P2P host] advertising addr: %s\n", address.to_string().c_str());
      ready.set_value(HostReady{self, std::move(address)});
    }
  }
}

}  // namespace

P2pPairHost::P2pPairHost(std::shared_ptr<HostShared> shared, std::thread thread, net::PeerId peer,
                         net::Multiaddr address)
    : shared_(std::move(shared)), thread_(std::move(thread)), peer_id_(std::move(peer)), address_(std::move(address)) {}

// Blocks until the host thread has reported. The thread holds its own references to the store and
// the stop flag, so both outlive a failed start.
Result<std::unique_ptr<P2pPairHost>> P2pPairHost::start(std::shared_ptr<PairSessionMachine> store) {
  auto shared = std::make_shared<HostShared>();
  auto ready = std::make_shared<std::promise<Result<HostReady>>>();
  std::future<Result<HostReady>> report = ready->get_future();
  std::thread thread;
  try {
    thread = std::thread([ready, store = std::move(store), shared]() mutable {
      pthread_setname_np(pthread_self(), "pair-p2p-host");
      try {
        run_host_loop(*ready, *store, *shared);
      } catch (...) {
        std::fputs("[P2P host] host loop failed\n", stderr);
      }
      ready.reset();  // a thread that never reported closes the channel here
    });
  } catch (const std::system_error& e) {
    return VaultError::serialization(std::string("pair p2p host thread: ") + e.what());
  }
  // The thread must hold the last reference to the promise. If this one stayed, a thread that died
  // without reporting would leave the promise alive and get() below would wait forever.
  ready.reset();
  Result<HostReady> got = VaultError::serialization("pair p2p host ready: channel closed");
  try {
    got = report.get();
  } catch (const std::future_error& e) {
    got = VaultError::serialization(std::string("pair p2p host ready: ") + e.what());
  }
  if (!got.ok()) {
    thread.detach();  // it ends by itself once it has reported
    return std::move(got).error();
  }
  return std::unique_ptr<P2pPairHost>(
      new P2pPairHost(std::move(shared), std::move(thread), std::move(got->peer), std::move(got->address)));
}

// The lock is released before the join, because the loop takes the same mutex to read the flag.
// The joinable test makes a second call, such as the destructor's, harmless.
void P2pPairHost::shutdown() {
  if (shared_) {
    std::lock_guard g(shared_->mu);
    shared_->stop = true;
  }
  if (thread_.joinable()) thread_.join();
}

P2pPairHost::~P2pPairHost() { shutdown(); }

}  // namespace vault_core::pair
