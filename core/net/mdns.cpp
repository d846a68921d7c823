/*
 * Finds peers on the local network by multicast DNS and tells them how to reach this one. A single
 * worker thread owns the socket: it sends queries at intervals, answers those of others with a
 * limit per interface, and turns received responses into a table of peers whose addresses expire.
 * Changes to that table are queued as events, which callers collect with next_event. start sets up
 * the socket and wake pipe before it launches the thread, and the destructor stops and joins the
 * thread before closing them.
 */
#include "core/net/mdns.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace vault_core::net {

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr std::string_view kDnsaddr = "dnsaddr=";
// Already in network byte order, so it is copied into in_addr without conversion.
constexpr std::uint8_t kGroup[4] = {224, 0, 0, 251};

// The name must be longer than the suffix, so the bare service name, with no peer label in front,
// does not count.
bool ends_with_service(std::string_view name) {
  const std::string suffix = "." + std::string(kMdnsService);
  return name.size() > suffix.size() && dns::same_name(name.substr(name.size() - suffix.size()), suffix);
}

// Thirty-two letters fit a single DNS label, whose limit is 63 bytes. randombytes_uniform gives
// each letter the same chance, which a plain remainder of a random byte would not.
std::string random_peer_name() {
  std::string out(32, 'a');
  for (char& c : out) c = static_cast<char>('a' + randombytes_uniform(26));
  return out;
}

}  // namespace

std::vector<Ipv4Interface> system_ipv4_interfaces() {
  std::vector<Ipv4Interface> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface may be listed without an address, so the pointer is tested before its family is
    // read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST)) continue;
    Ipv4Interface itf;
    itf.index = if_nametoindex(i->ifa_name);
    std::memcpy(itf.address.data(), &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
    out.push_back(itf);
  }
  freeifaddrs(list);
  return out;
}

bool is_peer_query(const dns::Message& m) {
  if (m.is_response()) return false;
  return std::any_of(m.questions.begin(), m.questions.end(), [](const dns::Question& q) {
    return q.type == dns::kTypePtr && dns::same_name(q.name, kMdnsService);
  });
}

dns::Message peer_query() {
  dns::Message m;
  m.questions.push_back({std::string(kMdnsService), dns::kTypePtr, dns::kClassIn});
  return m;
}

dns::Message peer_response(const std::string& peer_name, const PeerId& self, const std::vector<Multiaddr>& addresses,
                           std::chrono::seconds ttl) {
  dns::Message m;
  m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  const std::string full = peer_name + "." + std::string(kMdnsService);
  const auto t = static_cast<std::uint32_t>(ttl.count());
  m.answers.push_back(dns::ptr_record(std::string(kMdnsService), full, t));
  for (const auto& a : addresses) {
    // Any peer id already in the address is taken out first, so the announced form ends in exactly
    // one /p2p part, our own. read_announcements requires the id to come last.
    Multiaddr with_id = a.without_p2p();
    with_id.push(Multiaddr::p2p(self));
    m.additionals.push_back(dns::txt_record(full, {std::string(kDnsaddr) + with_id.to_string()}, t));
  }
  return m;
}

// Judges by the first component alone: any IPv4 address starting with 127, or exactly ::1 for
// IPv6. An address that starts with something else, such as a DNS name, is not counted as
// loopback.
bool is_loopback_address(const Multiaddr& address) {
  const auto& c = address.components();
  if (c.empty()) return false;
  if (c.front().protocol == Protocol::Ip4) return c.front().value.size() == 4 && c.front().value[0] == 127;
  if (c.front().protocol == Protocol::Ip6) {
    static constexpr std::array<std::uint8_t, 16> kIp6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(c.front().value.begin(), c.front().value.end(), kIp6Loopback.begin(), kIp6Loopback.end());
  }
  return false;
}

// Collects the usable addresses from the TXT records of answers and additionals. A text that does
// not qualify is skipped by itself, so one bad entry does not cost the rest of the packet.
std::vector<MdnsAnnouncement> read_announcements(const dns::Message& response, const PeerId& self) {
  std::vector<MdnsAnnouncement> out;
  if (!response.is_response()) return out;
  for (const auto* list : {&response.answers, &response.additionals}) {
    for (const auto& r : *list) {
      if (r.type != dns::kTypeTxt || !ends_with_service(r.name)) continue;
      for (const auto& text : r.texts) {
        // A text with nothing after the prefix is skipped as well, since its size equals that of
        // the prefix.
        if (text.size() <= kDnsaddr.size() || !dns::same_name(text.substr(0, kDnsaddr.size()), kDnsaddr)) continue;
        auto addr = Multiaddr::parse(std::string_view(text).substr(kDnsaddr.size()));
        if (!addr) continue;
        const auto ids = addr->peer_ids();
        // The id must close the address, and every /p2p part in it must agree.
        if (ids.empty() || addr->components().back().protocol != Protocol::P2p) continue;
        if (std::any_of(ids.begin(), ids.end(), [&](const PeerId& p) { return !(p == ids.back()); })) continue;
        // Multicast loopback is switched on in start, so our own answers can come back to this
        // socket; they are dropped here.
        if (ids.back() == self) continue;
        Multiaddr bare = addr->without_p2p();
        // A text holding just an id leaves no address to dial once the id is removed.
        if (bare.components().empty()) continue;
        out.push_back({ids.back(), std::move(bare), std::chrono::seconds(r.ttl)});
      }
    }
  }
  return out;
}

// What the worker thread works on. mu guards events and peers, which the public methods read too;
// joined, interfaces, answered and owed are used by the thread alone and need no lock. The name is
// fixed at construction.
struct Mdns::State {
  State(PeerId s, MdnsConfig c, ListenAddresses l) : self(std::move(s)), cfg(std::move(c)), listen_addresses(std::move(l)) {}
  PeerId self;
  MdnsConfig cfg;
  ListenAddresses listen_addresses;
  std::string name = random_peer_name();
  int fd = -1;
  int wake[2] = {-1, -1};
  // Indexes of interfaces whose group membership is in place; queries are sent and answered only
  // on these.
  std::vector<unsigned> joined;
  std::vector<Ipv4Interface> interfaces;  // as last asked
  std::thread thread;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<MdnsEvent> events;
  struct Found {
    Multiaddr address;
    SteadyClock::time_point expires;
    SteadyClock::time_point heard;  // the last packet that carried it
  };
  // Peers in the order they were first found; addresses likewise.
  std::vector<std::pair<PeerId, std::vector<Found>>> peers;
  // Per interface: when we last answered, and whether a query inside the spacing waits for one.
  std::map<unsigned, SteadyClock::time_point> answered;
  std::map<unsigned, bool> owed;

  // Takes mu itself, and the mutex is not recursive, so callers must have released it first. take
  // and expire therefore gather their changes under the lock and emit them afterwards.
  void emit(MdnsEvent e) {
    {
      std::lock_guard lk(mu);
      events.push_back(std::move(e));
    }
    cv.notify_all();
  }

  // Runs before each round of queries, so a link that came up later is joined then. A join that
  // failed is not recorded and is tried again on the next round.
  void refresh_interfaces(std::vector<Ipv4Interface>& now) {
    now = cfg.interfaces ? cfg.interfaces() : std::vector<Ipv4Interface>();
    interfaces = now;
    for (const auto& itf : now) {
      if (std::find(joined.begin(), joined.end(), itf.index) != joined.end()) continue;
      ip_mreqn req{};
      std::memcpy(&req.imr_multiaddr, kGroup, 4);
      std::memcpy(&req.imr_address, itf.address.data(), 4);
      req.imr_ifindex = static_cast<int>(itf.index);
      // EADDRINUSE means the socket is already a member on that interface, which is as good as a
      // new join.
      if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) == 0 || errno == EADDRINUSE)
        joined.push_back(itf.index);
    }
  }

  void send_on(unsigned ifindex, const std::vector<std::uint8_t>& packet) {
    // encode returns an empty vector for a message it cannot write, and that ends here without a
    // send.
    if (packet.empty() || packet.size() > dns::kMaxDnsPacket) return;
    ip_mreqn req{};
    req.imr_ifindex = static_cast<int>(ifindex);
    // Selects the outgoing link for the next send. The setting belongs to the socket, so it is
    // made anew for each packet; if it fails, sending would use the wrong link.
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof req) != 0) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(cfg.port);
    std::memcpy(&to.sin_addr, kGroup, 4);
    (void)::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

  // An empty list gives the earliest possible time, so a peer without addresses is the first to be
  // displaced.
  static SteadyClock::time_point last_heard(const std::vector<Found>& list) {
    auto t = SteadyClock::time_point::min();
    for (const auto& f : list) t = std::max(t, f.heard);
    return t;
  }

  // A full table gives way to a newcomer: the entry heard least recently goes, if it was heard
  // before this packet (a packet never pushes out its own records).
  void take(const std::vector<MdnsAnnouncement>& found) {
    std::vector<PeerAddress> fresh, gone;
    // One time stamp serves the whole packet. Entries it adds or refreshes carry heard == now, and
    // the tests against now below keep them from being displaced by later records of the same
    // packet.
    const auto now = SteadyClock::now();
    {
      std::lock_guard lk(mu);
      for (const auto& a : found) {
        auto it = std::find_if(peers.begin(), peers.end(), [&](const auto& p) { return p.first == a.peer; });
        if (it == peers.end()) {
          if (peers.size() >= cfg.max_peers) {
            auto stalest = std::min_element(peers.begin(), peers.end(), [](const auto& x, const auto& y) {
              return last_heard(x.second) < last_heard(y.second);
            });
            if (stalest == peers.end() || last_heard(stalest->second) >= now) continue;
            for (const auto& f : stalest->second) gone.emplace_back(stalest->first, f.address);
            peers.erase(stalest);
          }
          peers.emplace_back(a.peer, std::vector<Found>());
          // Looked up again because erase and emplace_back may have invalidated the earlier
          // iterator.
          it = peers.end() - 1;
        }
        auto& list = it->second;
        // The sender's TTL is capped: 4500 seconds under a cap of 120 counts as 120. A TTL of 0
        // sets the expiry to now, so the next expire pass reports the address as gone.
        const auto expires = now + std::min(a.ttl, cfg.max_record_ttl);
        auto f = std::find_if(list.begin(), list.end(), [&](const Found& x) { return x.address == a.address; });
        if (f != list.end()) {
          // A known address has its time renewed without an event, so repeated answers do not fill
          // the queue.
          f->expires = expires;
          f->heard = now;
          continue;
        }
        if (list.size() >= cfg.max_addresses) {
          auto stalest = std::min_element(list.begin(), list.end(), [](const Found& x, const Found& y) { return x.heard < y.heard; });
          if (stalest == list.end() || stalest->heard >= now) continue;
          gone.emplace_back(a.peer, stalest->address);
          list.erase(stalest);
        }
        list.push_back({a.address, expires, now});
        fresh.emplace_back(a.peer, a.address);
      }
    }
    // Expired goes out before discovered. A packet may push out an address to make room and then
    // name that same address further on; in this order the reader ends up with it present, as the
    // table does.
    if (!gone.empty()) emit(MdnsExpired{std::move(gone)});
    if (!fresh.empty()) emit(MdnsDiscovered{std::move(fresh)});
  }

  // Answers on `ifindex` now, or once the spacing since our last answer there has passed.
  void answer(unsigned ifindex, SteadyClock::time_point now) {
    auto last = answered.find(ifindex);
    if (last != answered.end() && now < last->second + cfg.answer_spacing) {
      // Several queries inside the spacing collapse into one answer. With a spacing of 1000 ms and
      // an answer at 0, queries at 200 and 700 both set this flag, and one multicast answer
      // follows at about 1000.
      owed[ifindex] = true;
      return;
    }
    // Recorded before the address check below, so even an attempt that sends nothing starts a new
    // spacing period.
    answered[ifindex] = now;
    owed.erase(ifindex);
    std::vector<Multiaddr> addresses = listen_addresses ? listen_addresses() : std::vector<Multiaddr>();
    if (!loopback_link(ifindex)) std::erase_if(addresses, is_loopback_address);
    if (addresses.empty()) return;  // nothing a host on this link could dial
    send_on(ifindex, dns::encode(peer_response(name, self, addresses, cfg.ttl)));
  }

  // A link whose address is a loopback one joins programs of this host only; on any other, a
  // loopback address names the sender's own host to it and ours to us: useless, or worse, a
  // local service of the reader's.
  bool loopback_link(unsigned ifindex) const {
    // Works on the list from the latest refresh; an index not found there counts as an ordinary
    // link.
    const auto it = std::find_if(interfaces.begin(), interfaces.end(), [&](const Ipv4Interface& i) { return i.index == ifindex; });
    return it != interfaces.end() && it->address[0] == 127;
  }

  // Sends the answers whose spacing has passed; the time the next one is due.
  SteadyClock::time_point answer_owed() {
    auto next = SteadyClock::time_point::max();
    const auto now = SteadyClock::now();
    // Gathered first because answer erases from owed, which would invalidate the iterator of the
    // loop above.
    std::vector<unsigned> due;
    for (const auto& [ifindex, yes] : owed) {
      const auto at = answered[ifindex] + cfg.answer_spacing;
      if (at <= now)
        due.push_back(ifindex);
      else
        next = std::min(next, at);
    }
    for (unsigned i : due) answer(i, now);
    return next;
  }

  // Drops addresses whose time is up, reports them in one event and returns when the next one is
  // due, or the maximum time point if none is left. run uses that to choose how long to sleep.
  SteadyClock::time_point expire() {
    std::vector<PeerAddress> gone;
    auto next = SteadyClock::time_point::max();
    const auto now = SteadyClock::now();
    {
      std::lock_guard lk(mu);
      for (auto& [peer, list] : peers) {
        for (auto it = list.begin(); it != list.end();) {
          if (it->expires <= now) {
            gone.emplace_back(peer, it->address);
            it = list.erase(it);
          } else {
            next = std::min(next, it->expires);
            ++it;
          }
        }
      }
      // A peer left without addresses gives up its place, so it no longer counts towards
      // max_peers.
      std::erase_if(peers, [](const auto& p) { return p.second.empty(); });
    }
    if (!gone.empty()) emit(MdnsExpired{std::move(gone)});
    return next;
  }

  bool queue_full() const {
    std::lock_guard lk(mu);
    return events.size() >= kMdnsMaxQueuedEvents;
  }

  void receive() {
    // One byte beyond the limit, so an oversized packet is noticed: one of 9001 bytes arrives
    // whole and is refused by parse, and a longer one is flagged as truncated.
    std::vector<std::uint8_t> buf(dns::kMaxDnsPacket + 1);
    // Checked before each packet. A packet can add two events, one expired and one discovered, so
    // the queue may end slightly above its limit.
    while (!queue_full()) {
      iovec iov{buf.data(), buf.size()};
      alignas(cmsghdr) char control[256];
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
      // Nothing left to read also ends up here, as the call does not wait; run then goes back to
      // poll.
      if (n < 0) return;
      if (msg.msg_flags & MSG_TRUNC) continue;  // over the packet bound
      unsigned ifindex = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
          ifindex = static_cast<unsigned>(reinterpret_cast<in_pktinfo*>(CMSG_DATA(c))->ipi_ifindex);
      auto m = dns::parse({buf.data(), static_cast<std::size_t>(n)});
      if (!m) continue;
      if (is_peer_query(*m)) {
        // The answer leaves on the link the query came in on. Without packet info ifindex stays 0,
        // and the query goes unanswered.
        if (ifindex != 0 && std::find(joined.begin(), joined.end(), ifindex) != joined.end()) answer(ifindex, SteadyClock::now());
      } else if (m->is_response()) {
        std::vector<MdnsAnnouncement> found = read_announcements(*m, self);
        if (ifindex != 0 && !loopback_link(ifindex))
          std::erase_if(found, [](const MdnsAnnouncement& a) { return is_loopback_address(a.address); });
        take(found);
      }
    }
  }

  // The worker loop. Each turn sends queries if due, drops expired entries, sends owed answers,
  // and then sleeps until the earliest of the next deadlines, a packet or the stop signal.
  void run() {
    auto next_query = SteadyClock::now();
    std::vector<Ipv4Interface> itfs;
    for (;;) {
      auto now = SteadyClock::now();
      if (now >= next_query) {
        // Interfaces are joined before the query goes out, so that multicast answers to it can
        // already be received.
        refresh_interfaces(itfs);
        const auto q = dns::encode(peer_query());
        for (const auto& itf : itfs)
          if (std::find(joined.begin(), joined.end(), itf.index) != joined.end()) send_on(itf.index, q);
        next_query = now + cfg.query_interval;
      }
      const auto next_expiry = expire();
      // next_query is a real point in time, so the minimum is too, even when the other two return
      // the maximum; the subtraction below therefore does not work on that extreme value.
      const auto until = std::min({next_query, next_expiry, answer_owed()});
      now = SteadyClock::now();
      // The cast cuts off fractions of a millisecond, so one is added: 2.4 ms left becomes a wait
      // of 3. Waking at 2 would find nothing due and spin through the loop.
      const auto wait = until <= now ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
      // A reader that does not keep up leaves the socket unread (it drops what it cannot hold),
      // looked at again shortly.
      const bool full = queue_full();
      pollfd fds[2] = {{fd, static_cast<short>(full ? 0 : POLLIN), 0}, {wake[0], POLLIN, 0}};
      const int r = ::poll(fds, 2, static_cast<int>(std::min<long long>(wait, full ? 20 : 60'000)));
      // The wake pipe is tested before the socket, so a stop request is not held up by waiting
      // packets.
      if (r > 0 && (fds[1].revents & POLLIN)) return;
      if (r > 0 && (fds[0].revents & POLLIN)) receive();
    }
  }
};

Result<std::unique_ptr<Mdns>> Mdns::start(PeerId self, MdnsConfig config, ListenAddresses listen_addresses) {
  auto s = std::make_unique<State>(std::move(self), std::move(config), std::move(listen_addresses));
  const auto fail = [&](const std::string& what) {
    // The text is built before the socket is closed, because close may change errno.
    const std::string text = "mdns " + what + ": " + std::strerror(errno);
    if (s->fd >= 0) ::close(s->fd);
    return VaultError::io_text(text);
  };
  s->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s->fd < 0) return fail("socket");
  const int one = 1, zero = 0, ttl = 255;
  // Lets this socket share the port with other mDNS programs on the host that set the option too.
  if (setsockopt(s->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail("SO_REUSEADDR");
  // Makes the kernel attach the arrival interface to each packet, which receive needs to pick the
  // link for its answer.
  setsockopt(s->fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  setsockopt(s->fd, IPPROTO_IP, IP_MULTICAST_LOOP, &one, sizeof one);
  setsockopt(s->fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  // Only the groups this socket joined, not every group joined on the host.
  setsockopt(s->fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(s->cfg.port);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(s->fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return fail("bind");
  if (::pipe2(s->wake, O_CLOEXEC) != 0) return fail("pipe");
  // The State lives on the heap and keeps its address when its unique_ptr moves into the Mdns
  // object, so the thread can hold a plain pointer to it.
  State* raw = s.get();
  s->thread = std::thread([raw] {
    // An exception that left a thread function would end the whole process. Caught here, it ends
    // discovery alone, and events already queued can still be read.
    try {
      raw->run();
    } catch (...) {
      std::fputs("[mDNS] discovery stopped after a failure\n", stderr);
    }
  });
  return std::unique_ptr<Mdns>(new Mdns(std::move(s)));
}

Mdns::Mdns(std::unique_ptr<State> s) : s_(std::move(s)) {}

Mdns::~Mdns() {
  // The value does not matter: any byte makes the pipe readable and ends the poll in run. If the
  // thread has already stopped, the byte simply stays unread.
  const char b = 1;
  (void)::write(s_->wake[1], &b, 1);
  // The descriptors are closed only after the join; closed earlier, their numbers could be reused
  // while the thread still polls them.
  s_->thread.join();
  ::close(s_->fd);
  ::close(s_->wake[0]);
  ::close(s_->wake[1]);
}

// g++ 12 sees the moved-from variant's vector as maybe uninitialized here (a false positive).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Waits up to timeout for an event and hands over the oldest one, or nullopt if none came. A
// timeout of zero just looks at the queue. Taking an event does not wake the worker; if the queue
// was full, it notices the room on its next turn, after 20 ms at most.
std::optional<MdnsEvent> Mdns::next_event(std::chrono::milliseconds timeout) {
  std::unique_lock lk(s_->mu);
  if (!s_->cv.wait_for(lk, timeout, [&] { return !s_->events.empty(); })) return std::nullopt;
  std::optional<MdnsEvent> e(std::move(s_->events.front()));
  s_->events.pop_front();
  return e;
}
#pragma GCC diagnostic pop

std::size_t Mdns::queued_events() const {
  std::lock_guard lk(s_->mu);
  return s_->events.size();
}

// Returns copies made under the lock, so the result stays usable while the worker changes the
// table. An unknown peer gives an empty list.
std::vector<Multiaddr> Mdns::addresses_of(const PeerId& peer) const {
  std::lock_guard lk(s_->mu);
  std::vector<Multiaddr> out;
  for (const auto& [p, list] : s_->peers)
    if (p == peer)
      for (const auto& f : list) out.push_back(f.address);
  return out;
}

// Needs no lock because the name does not change after construction; the reference is good for as
// long as this object exists.
const std::string& Mdns::peer_name() const { return s_->name; }

}  // namespace vault_core::net
