/*
 * Carries the joining side's network traffic on one thread while callers on other threads block
 * for their answers. P2pPairJoinClient puts each frame, paired with a promise, into the
 * mutex-guarded JoinChannel. run_join_loop takes it out and gives it to JoinLoop, which sends it
 * or holds it until the host is connected, then matches swarm events to the waiting promises.
 * Shutdown relies on dropped promises: an unanswered one wakes its caller with a future_error. The
 * typed operations at the end wrap request and turn response frames into relay structures.
 */
#include "core/pair/p2p_join.hpp"

#include <pthread.h>

#include <cstdio>
#include <mutex>
#include <random>
#include <system_error>

#include "core/codec/base64.hpp"
#include "core/net/swarm.hpp"
#include "core/pair/p2p_host.hpp"
#include "core/pair/p2p_join_loop.hpp"

namespace vault_core::pair {

namespace {

// How long the loop waits on the swarm before it looks at the commands again.
constexpr std::chrono::milliseconds kPollSlice{5};

VaultError fault(std::string text) { return VaultError::serialization(std::move(text)); }

std::string outbound_failure(std::string_view why) { return "pair p2p outbound failure: " + std::string(why); }

}  // namespace

// ---- the loop ----

JoinLoop::JoinLoop(net::PeerId host, std::function<net::RequestId(std::vector<std::uint8_t>)> send)
    : host_(std::move(host)), send_(std::move(send)) {}

// A recorded dial error wins over connected_, so once a dial has failed each new request is
// refused at once, even if a connection shows up afterwards. Frames that come before the
// connection wait in queued_, not yet encoded.
void JoinLoop::on_request(p2p::PairFrame frame, JoinReply reply) {
  if (dial_error_) {
    reply.set_value(fault(*dial_error_));
  } else if (connected_) {
    pending_.emplace(send_(p2p::encode_frame(frame)), std::move(reply));
  } else {
    queued_.emplace_back(std::move(frame), std::move(reply));
  }
}

// Both containers are emptied once answered, because setting a promise twice would throw and a
// late response must no longer find its entry.
void JoinLoop::fail_all(const std::string& text) {
  for (auto& [frame, reply] : queued_) reply.set_value(fault(text));
  queued_.clear();
  for (auto& [id, reply] : pending_) reply.set_value(fault(text));
  pending_.clear();
}

// A reply leaves pending_ right after its promise is set, so one request gets one answer, and an
// event whose id is not in pending_ is dropped.
void JoinLoop::on_event(net::SwarmEvent& event) {
  if (auto* r = std::get_if<net::ResponseReceived>(&event)) {
    auto it = pending_.find(r->id);
    if (it == pending_.end()) return;  // answered already, by a dial failure
    auto decoded = p2p::decode_response(r->response);
    // A response that cannot be decoded is reported in the form of a transport failure, with the
    // swarm's I/O prefix, and still uses up the request.
    if (decoded.ok())
      it->second.set_value(std::move(decoded).value());
    else
      it->second.set_value(fault(outbound_failure(std::string(net::kIoFailurePrefix) + decoded.error().message)));
    pending_.erase(it);
  } else if (auto* f = std::get_if<net::RequestFailed>(&event)) {
    auto it = pending_.find(f->id);
    if (it == pending_.end()) return;
    it->second.set_value(fault(outbound_failure(f->error)));
    pending_.erase(it);
  } else if (auto* c = std::get_if<net::ConnectionEstablished>(&event)) {
    // Only a connection to the dialed host may release the queue, since send_ addresses its bodies
    // to that host.
    if (c->peer != host_) return;
    connected_ = true;
    // Frames go out front to back, in the order they were queued, and each reply moves to pending_
    // under the id its send returned.
    for (auto& [frame, reply] : queued_) pending_.emplace(send_(p2p::encode_frame(frame)), std::move(reply));
    queued_.clear();
  } else if (auto* e = std::get_if<net::OutgoingConnectionError>(&event)) {
    std::string text = "pair p2p dial failed: " + e->error;
    std::fprintf(stderr, "[P2P join] %s\n", text.c_str());
    // fail_all must read text before the next line moves it into dial_error_, from which
    // on_request answers from then on.
    fail_all(text);
    dial_error_ = std::move(text);
  }
}

// ---- the thread ----

struct JoinCommand {
  std::optional<std::pair<p2p::PairFrame, JoinReply>> request;  // empty: shut down
};

// Owned jointly by the client and the join thread; mu guards the other three members. The two
// flags close the channel from either end: client_closed once the client shuts down, loop_ended
// once no thread will take commands any more.
struct JoinChannel {
  std::mutex mu;
  std::deque<JoinCommand> commands;
  bool client_closed = false;  // the client has been shut down
  bool loop_ended = false;
};

namespace {

// The next command, or nothing; a closed channel reads as a shutdown.
std::optional<JoinCommand> take_command(JoinChannel& ch) {
  std::lock_guard g(ch.mu);
  // Queued commands are looked at before the closed flag, so requests accepted ahead of a shutdown
  // still reach the loop first.
  if (!ch.commands.empty()) {
    JoinCommand c = std::move(ch.commands.front());
    ch.commands.pop_front();
    return c;
  }
  if (ch.client_closed) return JoinCommand{};
  return std::nullopt;
}

// Reports through ready once, before the loop starts: a build or dial error ends the work here,
// while an empty Status lets connect return. Requests made before the first turn wait in the
// channel.
void run_join_loop(std::promise<Status>& ready, const net::PeerId& host, const net::Multiaddr& address,
                   JoinChannel& ch) {
  std::fprintf(stderr, "[P2P join] build_pair_swarm()...\n");
  auto built = build_pair_swarm();
  if (!built.ok()) {
    std::fprintf(stderr, "[P2P join] build_pair_swarm failed: %s\n", built.error().message().c_str());
    ready.set_value(fault("pair p2p join build swarm: " + built.error().message()));
    return;
  }
  std::unique_ptr<net::Swarm> swarm = std::move(*built);
  std::fprintf(stderr, "[P2P join] swarm built, dialing %s at %s\n", host.to_base58().c_str(),
               address.to_string().c_str());
  if (Status d = swarm->dial(with_peer_id(address, host)); !d.ok()) {
    std::fprintf(stderr, "[P2P join] dial failed: %s\n", d.error().message().c_str());
    ready.set_value(fault("pair p2p dial: " + d.error().message()));
    return;
  }
  std::fprintf(stderr, "[P2P join] dial submitted, ready\n");
  ready.set_value(Status{});
  // Declared after the swarm: its unanswered replies are dropped before the swarm goes.
  JoinLoop loop(host, [&](std::vector<std::uint8_t> body) { return swarm->send_request(host, std::move(body)); });
  std::minstd_rand coin(std::random_device{}());
  for (;;) {
    // Neither source may starve the other: the first one looked at is drawn each turn.
    const bool commands_first = (coin() & 1U) != 0;
    bool handled = false;
    bool stop = false;
    // One turn handles at most one item in these two passes. With commands_first true, pass 0
    // looks at the commands and pass 1 at the swarm; with it false the comparison fails on pass 0,
    // so the swarm comes first. The second pass runs only if the first found nothing.
    for (int pass = 0; pass < 2 && !handled && !stop; ++pass) {
      if ((pass == 0) == commands_first) {
        if (auto c = take_command(ch)) {
          handled = true;
          if (!c->request) stop = true;
          else loop.on_request(std::move(c->request->first), std::move(c->request->second));
        }
      } else if (auto e = swarm->next_event(std::chrono::milliseconds(0))) {
        handled = true;
        loop.on_event(*e);
      }
    }
    if (stop) break;
    // With both sources empty the thread waits inside the swarm for up to 5 ms, which is also
    // about how long a new command can go unnoticed.
    if (!handled)
      if (auto e = swarm->next_event(kPollSlice)) loop.on_event(*e);
  }
  std::deque<JoinCommand> left;
  {
    // Setting loop_ended and emptying the queue under one lock leaves no gap in which request
    // could add a command that nobody takes. The promises in left are destroyed after the lock is
    // released, which wakes their callers.
    std::lock_guard g(ch.mu);
    ch.loop_ended = true;
    left.swap(ch.commands);
  }
}

}  // namespace

P2pPairJoinClient::P2pPairJoinClient(std::shared_ptr<JoinChannel> channel, std::thread thread)
    : channel_(std::move(channel)), thread_(std::move(thread)) {}

Result<std::unique_ptr<P2pPairJoinClient>> P2pPairJoinClient::connect(const net::PeerId& host,
                                                                      const net::Multiaddr& address) {
  auto channel = std::make_shared<JoinChannel>();
  // Shared so that dropping the last owner breaks the promise. The thread resets its copy when it
  // ends and connect resets its own below, so a thread that ends without reporting makes
  // report.get() throw instead of blocking forever.
  auto ready = std::make_shared<std::promise<Status>>();
  std::future<Status> report = ready->get_future();
  std::thread thread;
  try {
    thread = std::thread([ready, host, address, channel]() mutable {
      pthread_setname_np(pthread_self(), "pair-p2p-join");
      try {
        run_join_loop(*ready, host, address, *channel);
      } catch (...) {
        std::fputs("[P2P join] join loop failed\n", stderr);
      }
      {
        // An early return or an exception skips the end of run_join_loop, so the flag is set here
        // for those paths as well.
        std::lock_guard g(channel->mu);
        channel->loop_ended = true;
      }
      ready.reset();
    });
  } catch (const std::system_error& e) {
    return fault(std::string("pair p2p join thread: ") + e.what());
  }
  ready.reset();
  Status got;
  try {
    got = report.get();
  } catch (const std::future_error& e) {
    got = fault(std::string("pair p2p join ready: ") + e.what());
  }
  if (!got.ok()) {
    // No client will exist to join this thread, and destroying a joinable std::thread terminates
    // the process. The thread holds its own copies of what it captured, so it can finish alone.
    thread.detach();
    return std::move(got).error();
  }
  return std::unique_ptr<P2pPairJoinClient>(new P2pPairJoinClient(std::move(channel), std::move(thread)));
}

// The empty command stops the loop after the commands ahead of it. The lock is released before the
// join because the thread needs the same mutex to finish, and joinable() turns a repeated call
// into a no-op.
void P2pPairJoinClient::shutdown_inner() {
  {
    std::lock_guard g(channel_->mu);
    if (!channel_->client_closed) {
      channel_->client_closed = true;
      if (!channel_->loop_ended) channel_->commands.push_back(JoinCommand{});
    }
  }
  if (thread_.joinable()) thread_.join();
}

P2pPairJoinClient::~P2pPairJoinClient() { shutdown_inner(); }

Result<p2p::PairFrameResponse> P2pPairJoinClient::request(p2p::PairFrame frame) {
  JoinReply reply;
  auto answer = reply.get_future();
  {
    std::lock_guard g(channel_->mu);
    if (channel_->client_closed) return fault("pair p2p join client closed");
    if (channel_->loop_ended) return fault("pair p2p join send: channel closed");
    channel_->commands.push_back(JoinCommand{std::make_pair(std::move(frame), std::move(reply))});
  }
  try {
    // Throws when the promise was dropped unanswered, as happens to requests still open when the
    // loop stops.
    return answer.get();
  } catch (const std::future_error& e) {
    return fault(std::string("pair p2p join recv: ") + e.what());
  }
}

namespace {

// The error frame's text, or the unexpected variant's.
VaultError not_expected(const p2p::PairFrameResponse& r) {
  if (const auto* e = std::get_if<p2p::Error>(&r)) return fault("pair p2p " + e->code + ": " + e->message);
  return fault("pair p2p unexpected response: " + p2p::debug_text(r));
}

}  // namespace

Result<pair_relay::PairRelayJoinInfo> P2pPairJoinClient::get_join_info(const codec::Uuid& session_id,
                                                                       std::string_view join_token) {
  QB_ASSIGN_OR_RETURN(auto r, request(p2p::GetJoinInfo{session_id, std::string(join_token)}));
  auto* info = std::get_if<p2p::JoinInfo>(&r);
  if (info == nullptr) return not_expected(r);
  QB_ASSIGN_OR_RETURN(auto spake, decode_b64("host_spake_msg", info->host_spake_msg_b64));
  QB_ASSIGN_OR_RETURN(auto challenge, decode_b64("challenge", info->challenge_b64));
  // Checked before the copy below, which takes its length from the challenge and not from the
  // destination.
  if (challenge.size() != 32) return VaultError::invalid_key_length(32, challenge.size());
  pair_relay::PairRelayJoinInfo out;
  out.vault_id = info->vault_id;
  out.host_device_id = info->host_device_id;
  out.host_spake_msg = std::move(spake);
  std::copy(challenge.begin(), challenge.end(), out.challenge.begin());
  out.expires_at_ms = info->expires_at_ms;
  return out;
}

Status P2pPairJoinClient::submit_client_auth(const codec::Uuid& session_id, std::string_view join_token,
                                             const pair_relay::PairRelayClientAuth& auth) {
  QB_ASSIGN_OR_RETURN(auto r, request(p2p::SubmitClientAuth{session_id, std::string(join_token), to_payload(auth)}));
  if (!std::holds_alternative<p2p::Ack>(r)) return not_expected(r);
  return {};
}

Status P2pPairJoinClient::submit_confirmation(const codec::Uuid& session_id, std::string_view token, bool accepted) {
  QB_ASSIGN_OR_RETURN(auto r, request(p2p::SubmitConfirmation{session_id, std::string(token), accepted}));
  if (!std::holds_alternative<p2p::ConfirmationRecorded>(r)) return not_expected(r);
  return {};
}

Result<pair_relay::PairRelayBundleStatus> P2pPairJoinClient::consume_bundle(const codec::Uuid& session_id,
                                                                            std::string_view join_token) {
  QB_ASSIGN_OR_RETURN(auto r, request(p2p::ConsumeBundle{session_id, std::string(join_token)}));
  auto* s = std::get_if<p2p::BundleStatus>(&r);
  if (s == nullptr) return not_expected(r);
  using K = pair_relay::PairRelayBundleStatus::Kind;
  // Only "ready" brings bytes into the result; a bundle sent along with one of the other four
  // statuses is ignored.
  if (s->status == "waiting") return pair_relay::PairRelayBundleStatus{K::Waiting, {}};
  if (s->status == "expired") return pair_relay::PairRelayBundleStatus{K::Expired, {}};
  if (s->status == "consumed") return pair_relay::PairRelayBundleStatus{K::Consumed, {}};
  if (s->status == "rejected") return pair_relay::PairRelayBundleStatus{K::Rejected, {}};
  if (s->status != "ready") return fault("pair p2p unknown bundle status: " + s->status);
  if (!s->bundle_b64) return fault("pair p2p ready without bundle");
  QB_ASSIGN_OR_RETURN(auto bytes, decode_b64("bundle", *s->bundle_b64));
  return pair_relay::PairRelayBundleStatus{K::Ready, std::move(bytes)};
}

}  // namespace vault_core::pair
