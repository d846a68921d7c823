// QUIC sessions on ngtcp2 with GnuTLS, driven by Asio: one UDP socket per endpoint, datagrams
// routed to sessions by destination connection id, ngtcp2's expiry on a steady timer.
#include "core/net/quic.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <vector>

#include "core/net/tls_cert.hpp"

namespace vault_core::net::quic {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::size_t kCidLength = 16;
// Datagrams start at QUIC's safe size; path MTU discovery raises them up to this where the path
// carries more (loopback, jumbo frames), and a 1500-byte LAN stays at 1452.
constexpr std::size_t kMaxUdpPayload = 8952;
constexpr std::size_t kReceiveBuffer = 64 * 1024;
constexpr std::size_t kMaxVecs = 16;
constexpr std::size_t kMaxBatch = 64;  // datagrams read before a write pass
// Room in the kernel for a burst: with the default buffers a fast sender overruns the receiver
// and every drop costs a congestion window.
constexpr int kSocketBuffer = 4 * 1024 * 1024;
// How soon to look again at a deadline that passed with nothing to send.
constexpr std::chrono::milliseconds kStaleExpiryRetry{1};
constexpr const char* kPriority = "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3";

ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

std::string cid_key(const std::uint8_t* data, std::size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }

// What a stream has queued to send: chunks stay where they are until the peer acknowledges them,
// since ngtcp2 sends (and resends) straight from them.
struct SendQueue {
  std::deque<Bytes> chunks;
  std::uint64_t front = 0;  // stream offset of chunks.front()
  std::uint64_t sent = 0;   // offset of the next byte to hand to ngtcp2
  std::uint64_t end = 0;    // offset after the last queued byte
  bool fin = false, fin_sent = false, blocked = false;
};

}  // namespace

struct Endpoint::State {
  asio::io_context& io;
  udp::socket socket;
  udp::endpoint local;
  std::shared_ptr<Identity> identity;
  Settings settings;
  Accept accept;  // empty for a dialling endpoint
  std::map<std::string, std::weak_ptr<Session>> by_cid;
  std::vector<std::shared_ptr<Session>> sessions;  // alive until closed
  std::array<std::uint8_t, kReceiveBuffer> rx{};
  udp::endpoint from;
  bool closed = false;
  std::weak_ptr<Endpoint> self;

  State(asio::io_context& i, std::shared_ptr<Identity> id, Settings s, Accept a)
      : io(i), socket(i), identity(std::move(id)), settings(s), accept(std::move(a)) {}
  std::vector<std::shared_ptr<Session>> touched;  // sessions fed by the current batch
  void receive();
  void on_datagram(std::size_t n);
  void forget(const std::shared_ptr<Session>& s);
};

struct Session::State {
  std::weak_ptr<Endpoint> endpoint;
  std::shared_ptr<Endpoint> own_endpoint;  // a dial's socket lives as long as its session
  asio::io_context& io;
  bool server;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  sockaddr_storage local_sa{}, remote_sa{};
  socklen_t local_len = 0, remote_len = 0;
  udp::endpoint remote;
  asio::steady_timer timer, handshake_timer;
  SessionHandler* handler = nullptr;
  std::optional<PeerId> expected, peer;
  PeerId local_peer;
  std::string verify_error;
  std::vector<std::string> cids;
  std::map<std::int64_t, SendQueue> send;
  std::map<std::int64_t, std::uint64_t> credit;  // consumed bytes not yet given back
  std::vector<std::int64_t> resets, read_stops;
  std::uint64_t connection_credit = 0;
  std::shared_ptr<void> admission;  // the listener's token for this peer, given back at the end
  bool established = false, closed = false, flush_posted = false;
  bool sent_in_pass = false;  // the last write pass sent a datagram
  Session* owner = nullptr;

  State(asio::io_context& i, bool srv, PeerId local)
      : io(i), server(srv), timer(i), handshake_timer(i), local_peer(std::move(local)) {}
  ~State() {
    if (conn != nullptr) ngtcp2_conn_del(conn);
    if (tls != nullptr) gnutls_deinit(tls);
  }
};

namespace {

Session::State& st(void* user_data) { return static_cast<Session*>(user_data)->state(); }

void post_flush(Session& s);
void flush(Session& s);
void finish(Session& session, const std::string& why);

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Session*>(ref->user_data)->state().conn; }

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { randombytes_buf(dest, len); }

int new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user_data) {
  randombytes_buf(cid->data, cidlen);
  cid->datalen = cidlen;
  randombytes_buf(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  auto& s = st(user_data);
  s.cids.push_back(cid_key(cid->data, cid->datalen));
  if (auto ep = s.endpoint.lock()) ep->state().by_cid[s.cids.back()] = s.owner->weak_from_this();
  return 0;
}

int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  auto& s = st(user_data);
  if (auto ep = s.endpoint.lock()) ep->state().by_cid.erase(cid_key(cid->data, cid->datalen));
  return 0;
}

int handshake_completed_cb(ngtcp2_conn*, void* user_data) {
  auto& s = st(user_data);
  if (!s.peer) return NGTCP2_ERR_CALLBACK_FAILURE;  // verify never ran: no certificate seen
  s.established = true;
  s.handshake_timer.cancel();
  auto self = s.owner->shared_from_this();
  if (s.server) {
    // At once: the client's first stream data can follow in this very datagram.
    auto ep = s.endpoint.lock();
    if (ep && ep->state().accept) ep->state().accept(self);
    return 0;
  }
  asio::post(s.io, [self] {
    auto& ss = self->state();
    if (!ss.closed && ss.handler != nullptr) ss.handler->on_established();
  });
  return 0;
}

int stream_open_cb(ngtcp2_conn*, std::int64_t id, void* user_data) {
  auto& s = st(user_data);
  if (!ngtcp2_is_bidi_stream(id)) return 0;  // unidirectional streams carry nothing here
  if (s.handler != nullptr) s.handler->on_stream_open(id);
  return 0;
}

int recv_stream_data_cb(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* user_data, void*) {
  auto& s = st(user_data);
  const bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
  if (s.handler == nullptr || !ngtcp2_is_bidi_stream(id)) {
    // Nobody reads it: give the window straight back.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  s.handler->on_stream_data(id, {data, len}, fin);
  return 0;
}

int acked_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user_data, void*) {
  auto& s = st(user_data);
  auto it = s.send.find(id);
  if (it == s.send.end()) return 0;
  auto& q = it->second;
  const std::uint64_t acked = offset + len;
  while (!q.chunks.empty() && q.front + q.chunks.front().size() <= acked) {
    q.front += q.chunks.front().size();
    q.chunks.pop_front();
  }
  return 0;
}

int stream_close_cb(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* user_data, void*) {
  auto& s = st(user_data);
  s.send.erase(id);
  s.credit.erase(id);
  return 0;
}

int stream_reset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* user_data, void*) {
  auto& s = st(user_data);
  if (s.handler != nullptr) s.handler->on_stream_reset(id);
  return 0;
}

int stop_sending_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user_data, void*) {
  auto& s = st(user_data);
  if (s.handler != nullptr) s.handler->on_stream_reset(id);
  return 0;
}

int extend_stream_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user_data, void*) {
  auto& s = st(user_data);
  if (auto it = s.send.find(id); it != s.send.end()) it->second.blocked = false;
  post_flush(*s.owner);
  if (s.handler != nullptr) s.handler->on_writable();
  return 0;
}

int extend_streams_cb(ngtcp2_conn*, std::uint64_t, void* user_data) {
  auto& s = st(user_data);
  if (s.handler != nullptr) s.handler->on_writable();
  return 0;
}

// The peer's certificate, checked while the handshake runs: a refusal aborts it with an alert.
int verify_cb(gnutls_session_t tls) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(tls));
  auto& s = static_cast<Session*>(ref->user_data)->state();
  unsigned int n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(tls, &n);
  std::vector<std::span<const std::uint8_t>> chain;
  for (unsigned int i = 0; certs != nullptr && i < n; ++i) chain.emplace_back(certs[i].data, certs[i].size);
  auto peer = tls::verify_chain(chain, static_cast<std::int64_t>(std::time(nullptr)));
  if (!peer) {
    s.verify_error = "tls: " + peer.error().message;
    return -1;
  }
  if (*peer == s.local_peer) {
    s.verify_error = "peer has our own identity";
    return -1;
  }
  if (s.expected && *s.expected != *peer) {
    s.verify_error = "peer id mismatch: expected " + s.expected->to_base58() + ", got " + peer->to_base58();
    return -1;
  }
  s.peer = *peer;
  return 0;
}

void to_sockaddr(const udp::endpoint& ep, sockaddr_storage& sa, socklen_t& len) {
  std::memcpy(&sa, ep.data(), ep.size());
  len = static_cast<socklen_t>(ep.size());
}

ngtcp2_path path_of(Session::State& s) {
  ngtcp2_path p{};
  p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&s.local_sa);
  p.local.addrlen = s.local_len;
  p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&s.remote_sa);
  p.remote.addrlen = s.remote_len;
  return p;
}

void send_datagram(Session::State& s, const std::uint8_t* data, std::size_t n) {
  auto ep = s.endpoint.lock();
  if (!ep || ep->state().closed) return;
  boost::system::error_code ec;
  // A datagram the kernel will not take is lost like any other; QUIC sends it again.
  ep->state().socket.send_to(asio::buffer(data, n), s.remote, 0, ec);
}

void arm_timer(Session& session) {
  auto& s = session.state();
  if (s.closed) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(s.conn);
  const ngtcp2_tstamp now = now_ns();
  auto wait = expiry > now ? std::chrono::nanoseconds(expiry - now) : std::chrono::nanoseconds(0);
  // A deadline already past right after a pass that sent nothing is the last burst's pacing time,
  // which ngtcp2 keeps until its next packet: nothing is due, so do not spin on it. Reads, writes
  // and credit each run a pass of their own, and the other deadlines were just handled.
  if (wait.count() == 0 && !s.sent_in_pass) wait = kStaleExpiryRetry;
  s.timer.expires_after(std::min<std::chrono::nanoseconds>(wait, std::chrono::hours(1)));
  s.timer.async_wait([w = session.weak_from_this()](const boost::system::error_code& ec) {
    auto self = w.lock();
    if (ec || !self || self->state().closed) return;
    const int rv = ngtcp2_conn_handle_expiry(self->state().conn, now_ns());
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      finish(*self, "idle timeout");  // silently, as QUIC's idle close is
      return;
    }
    if (rv != 0) {
      self->close(ngtcp2_strerror(rv));
      return;
    }
    flush(*self);
  });
}

// Ends the session without a CONNECTION_CLOSE of ours (the peer closed, or we are draining).
void finish(Session& session, const std::string& why) {
  auto& s = session.state();
  if (s.closed) return;

  s.closed = true;
  s.timer.cancel();
  s.handshake_timer.cancel();
  s.admission.reset();
  auto self = session.shared_from_this();
  if (auto ep = s.endpoint.lock()) {
    for (const auto& c : s.cids) ep->state().by_cid.erase(c);
    ep->state().forget(self);
  }
  if (s.handler != nullptr) {
    auto* h = s.handler;
    s.handler = nullptr;
    h->on_closed(why);
  }
}

std::string failure_text(Session::State& s, int rv) {
  if (!s.verify_error.empty()) return s.verify_error;
  if (rv == NGTCP2_ERR_CRYPTO) {
    return "tls handshake failed (alert " + std::to_string(ngtcp2_conn_get_tls_alert(s.conn)) + ")";
  }
  return ngtcp2_strerror(rv);
}

void post_flush(Session& session) {
  auto& s = session.state();
  if (s.flush_posted || s.closed) return;
  s.flush_posted = true;
  asio::post(s.io, [w = session.weak_from_this()] {
    auto self = w.lock();
    if (!self) return;
    self->state().flush_posted = false;
    flush(*self);
  });
}

// Everything ngtcp2 may send now: stream data first, stream by stream, then acks and control.
void flush(Session& session) {
  auto& s = session.state();
  if (s.closed) return;
  for (auto& [id, n] : s.credit) {
    ngtcp2_conn_extend_max_stream_offset(s.conn, id, n);
    s.connection_credit += n;
  }
  s.credit.clear();
  if (s.connection_credit) {
    ngtcp2_conn_extend_max_offset(s.conn, s.connection_credit);
    s.connection_credit = 0;
  }
  for (const auto id : s.resets) {
    ngtcp2_conn_shutdown_stream(s.conn, id, 0);
    s.send.erase(id);
  }
  s.resets.clear();
  for (const auto id : s.read_stops) ngtcp2_conn_shutdown_stream_read(s.conn, id, 0);
  s.read_stops.clear();

  std::array<std::uint8_t, kMaxUdpPayload> buf{};
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  const ngtcp2_tstamp ts = now_ns();
  auto next = s.send.begin();
  bool moved = false;
  s.sent_in_pass = false;
  for (;;) {
    // The next stream with something to send that flow control lets through.
    SendQueue* q = nullptr;
    std::int64_t id = -1;
    for (std::size_t tried = 0; tried < s.send.size(); ++tried) {
      if (next == s.send.end()) next = s.send.begin();
      auto& cand = next->second;
      const bool has = cand.sent < cand.end || (cand.fin && !cand.fin_sent);
      if (has && !cand.blocked) {
        q = &cand;
        id = next->first;
        ++next;
        break;
      }
      ++next;
    }
    std::array<ngtcp2_vec, kMaxVecs> vecs{};
    std::size_t nvec = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    if (q != nullptr) {
      std::uint64_t at = q->front;
      for (auto& chunk : q->chunks) {
        const std::uint64_t chunk_end = at + chunk.size();
        if (chunk_end > q->sent && nvec < kMaxVecs) {
          const std::size_t skip = q->sent > at ? static_cast<std::size_t>(q->sent - at) : 0;
          vecs[nvec++] = {chunk.data() + skip, chunk.size() - skip};
        }
        at = chunk_end;
      }
      if (q->fin && nvec < kMaxVecs) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize accepted = -1;
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize n = ngtcp2_conn_writev_stream(s.conn, &ps.path, &pi, buf.data(), buf.size(), &accepted, flags, id,
                                                     nvec ? vecs.data() : nullptr, nvec, ts);
    if (n < 0) {
      if (q != nullptr && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                           n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          q->blocked = true;
        } else {
          q->sent = q->end;
          q->fin_sent = true;
        }
        continue;
      }
      session.close(ngtcp2_strerror(static_cast<int>(n)));
      return;
    }
    if (q != nullptr && accepted >= 0) {
      moved = moved || accepted > 0;
      q->sent += static_cast<std::uint64_t>(accepted);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && q->sent == q->end) q->fin_sent = true;
    }
    if (n == 0) break;
    send_datagram(s, buf.data(), static_cast<std::size_t>(n));
    s.sent_in_pass = true;
    if (s.closed) return;
  }
  ngtcp2_conn_update_pkt_tx_time(s.conn, ts);
  arm_timer(session);
  // Writers waiting for their queue to shrink may go on.
  if (moved && s.handler != nullptr) s.handler->on_writable();
}

// Feeds one datagram to ngtcp2; the write pass (acks among it) follows the whole batch.
void on_packet(Session& session, const std::uint8_t* data, std::size_t n) {
  auto& s = session.state();
  if (s.closed) return;
  auto path = path_of(s);
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(s.conn, &path, &pi, data, n, now_ns());
  if (rv != 0) {
    if (rv == NGTCP2_ERR_DRAINING) {
      finish(session, "connection closed by peer");
    } else if (rv == NGTCP2_ERR_CRYPTO || !s.verify_error.empty()) {
      session.close(failure_text(s, rv));
    } else {
      session.close(ngtcp2_strerror(rv));
    }
    return;
  }
}

ngtcp2_callbacks callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = new_cid_cb;
  cb.remove_connection_id = remove_cid_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.stream_open = stream_open_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.acked_stream_data_offset = acked_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  cb.stream_stop_sending = stop_sending_cb;
  cb.extend_max_stream_data = extend_stream_cb;
  cb.extend_max_local_streams_bidi = extend_streams_cb;
  return cb;
}

ngtcp2_transport_params transport_params(const Settings& cfg) {
  ngtcp2_transport_params tp;
  ngtcp2_transport_params_default(&tp);
  tp.initial_max_streams_bidi = cfg.max_streams;
  tp.initial_max_streams_uni = 0;
  tp.initial_max_data = cfg.connection_window;
  tp.initial_max_stream_data_bidi_local = cfg.stream_window;
  tp.initial_max_stream_data_bidi_remote = cfg.stream_window;
  tp.initial_max_stream_data_uni = 0;
  tp.max_idle_timeout = static_cast<ngtcp2_duration>(cfg.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  return tp;
}

ngtcp2_settings settings_of() {
  ngtcp2_settings st;
  ngtcp2_settings_default(&st);
  st.initial_ts = now_ns();
  st.max_tx_udp_payload_size = kMaxUdpPayload;
  return st;
}

// The TLS side of a session: TLS 1.3 only, ALPN "libp2p", our certificate, the peer's checked.
Status setup_tls(Session& session, const Identity& id) {
  auto& s = session.state();
  const unsigned flags = (s.server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA;
  auto fail = [](int rc) { return VaultError::io_text(std::string("tls: ") + gnutls_strerror(rc)); };
  if (int rc = gnutls_init(&s.tls, flags); rc < 0) return fail(rc);
  if (int rc = gnutls_priority_set_direct(s.tls, kPriority, nullptr); rc < 0) return fail(rc);
  const int rc = s.server ? ngtcp2_crypto_gnutls_configure_server_session(s.tls)
                          : ngtcp2_crypto_gnutls_configure_client_session(s.tls);
  if (rc != 0) return VaultError::io_text("tls: cannot configure the QUIC session");
  if (int r = gnutls_credentials_set(s.tls, GNUTLS_CRD_CERTIFICATE, id.credentials()); r < 0) return fail(r);
  if (s.server) gnutls_certificate_server_set_request(s.tls, GNUTLS_CERT_REQUIRE);
  gnutls_session_set_verify_function(s.tls, verify_cb);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(tls::kAlpn.data())),
                      static_cast<unsigned>(tls::kAlpn.size())};
  if (int r = gnutls_alpn_set_protocols(s.tls, &alpn, 1, GNUTLS_ALPN_MANDATORY); r < 0) return fail(r);
  s.ref.get_conn = get_conn;
  s.ref.user_data = &session;
  gnutls_session_set_ptr(s.tls, &s.ref);
  ngtcp2_conn_set_tls_native_handle(s.conn, s.tls);
  return {};
}

void start_handshake_timer(Session& session, std::chrono::milliseconds timeout) {
  auto& s = session.state();
  s.handshake_timer.expires_after(timeout);
  s.handshake_timer.async_wait([w = session.weak_from_this()](const boost::system::error_code& ec) {
    auto self = w.lock();
    if (!ec && self && !self->state().established) self->close("handshake timed out");
  });
}

std::shared_ptr<Session> new_session(asio::io_context& io, bool server, const Identity& id) {
  auto state = std::make_unique<Session::State>(io, server, id.peer());
  auto session = std::make_shared<Session>(std::move(state));
  session->state().owner = session.get();
  return session;
}

}  // namespace

// ---- identity

Result<std::shared_ptr<Identity>> Identity::make(const crypto::keys::SigningKeyPair& key) {
  QB_ASSIGN_OR_RETURN(auto cert, tls::make_certificate(key, static_cast<std::int64_t>(std::time(nullptr))));
  std::shared_ptr<Identity> id(new Identity());
  id->peer_ = peer_id_of(key);
  gnutls_certificate_credentials_t cred = nullptr;
  if (int rc = gnutls_certificate_allocate_credentials(&cred); rc < 0) {
    return VaultError::io_text(std::string("tls: ") + gnutls_strerror(rc));
  }
  id->cred_ = cred;
  const gnutls_datum_t c{cert.certificate.data(), static_cast<unsigned>(cert.certificate.size())};
  const gnutls_datum_t k{const_cast<unsigned char*>(cert.private_key.data()), static_cast<unsigned>(cert.private_key.size())};
  if (int rc = gnutls_certificate_set_x509_key_mem2(cred, &c, &k, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN); rc < 0) {
    return VaultError::io_text(std::string("tls: ") + gnutls_strerror(rc));
  }
  return id;
}

Identity::~Identity() {
  if (cred_ != nullptr) gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(cred_));
}

// ---- session

Session::Session(std::unique_ptr<State> s) : s_(std::move(s)) {}
Session::~Session() = default;

void Session::set_handler(SessionHandler* h) { s_->handler = h; }
const std::optional<PeerId>& Session::peer() const { return s_->peer; }
bool Session::closed() const { return s_->closed; }
const udp::endpoint& Session::remote() const { return s_->remote; }

Result<std::int64_t> Session::open_stream() {
  if (s_->closed) return VaultError::io_text("connection closed");
  std::int64_t id = -1;
  const int rv = ngtcp2_conn_open_bidi_stream(s_->conn, &id, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return VaultError::io_text("stream limit reached");
  if (rv != 0) return VaultError::io_text(ngtcp2_strerror(rv));
  s_->send[id];
  return id;
}

void Session::write(std::int64_t id, std::span<const std::uint8_t> data, bool fin) {
  if (s_->closed) return;
  auto& q = s_->send[id];
  if (q.fin) return;
  if (!data.empty()) {
    q.chunks.emplace_back(data.begin(), data.end());
    q.end += data.size();
  }
  q.fin = q.fin || fin;
  post_flush(*this);
}

std::size_t Session::unsent(std::int64_t id) const {
  auto it = s_->send.find(id);
  return it == s_->send.end() ? 0 : static_cast<std::size_t>(it->second.end - it->second.sent);
}

void Session::consumed(std::int64_t id, std::size_t n) {
  if (s_->closed || n == 0) return;
  s_->credit[id] += n;
  post_flush(*this);
}

void Session::reset_stream(std::int64_t id) {
  if (s_->closed) return;
  s_->resets.push_back(id);
  post_flush(*this);
}

void Session::stop_reading(std::int64_t id) {
  if (s_->closed) return;
  s_->read_stops.push_back(id);
  post_flush(*this);
}

void Session::close(const std::string& why) {
  if (s_->closed) return;
  if (s_->conn != nullptr && !ngtcp2_conn_is_in_closing_period(s_->conn) && !ngtcp2_conn_is_in_draining_period(s_->conn)) {
    std::array<std::uint8_t, kMaxUdpPayload> buf{};
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_connection_close_error ce;
    ngtcp2_connection_close_error_default(&ce);
    if (const auto alert = ngtcp2_conn_get_tls_alert(s_->conn); alert != 0) {
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ce, alert, nullptr, 0);
    }
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(s_->conn, &ps.path, &pi, buf.data(), buf.size(), &ce, now_ns());
    if (n > 0) send_datagram(*s_, buf.data(), static_cast<std::size_t>(n));
  }
  finish(*this, why);
}

// ---- endpoint

Endpoint::Endpoint(std::unique_ptr<State> s) : s_(std::move(s)) {}
Endpoint::~Endpoint() = default;

udp::endpoint Endpoint::local() const { return s_->local; }

void Endpoint::close() {
  if (s_->closed) return;
  auto sessions = s_->sessions;
  for (auto& s : sessions) s->close("endpoint closed");
  s_->closed = true;
  boost::system::error_code ec;
  s_->socket.close(ec);
  s_->sessions.clear();
  s_->by_cid.clear();
}

void Endpoint::State::forget(const std::shared_ptr<Session>& s) {
  sessions.erase(std::remove(sessions.begin(), sessions.end(), s), sessions.end());
  // A dialling endpoint lives for its one session.
  if (!accept && sessions.empty() && !closed) {
    closed = true;
    asio::post(io, [keep = self.lock()] {
      if (!keep) return;
      boost::system::error_code ec;
      keep->state().socket.close(ec);
    });
  }
}

void Endpoint::State::receive() {
  socket.async_receive_from(asio::buffer(rx), from, [w = self](const boost::system::error_code& ec, std::size_t n) {
    auto ep = w.lock();
    if (!ep || ep->state().closed || ec == asio::error::operation_aborted) return;
    auto& es = ep->state();
    if (!ec) {
      es.on_datagram(n);
      // Everything already queued goes to ngtcp2 before one write pass per session, so a burst
      // is acknowledged together and at once.
      for (std::size_t i = 1; i < kMaxBatch && !es.closed; ++i) {
        boost::system::error_code rec;
        if (es.socket.available(rec) == 0 || rec) break;  // the queue is empty
        const std::size_t m = es.socket.receive_from(asio::buffer(es.rx), es.from, 0, rec);
        if (rec) break;
        es.on_datagram(m);
      }
      auto batch = std::move(es.touched);
      es.touched.clear();
      for (auto& s : batch) flush(*s);
    }
    if (!es.closed) es.receive();
  });
}

void Endpoint::State::on_datagram(std::size_t n) {
  ngtcp2_version_cid vc{};
  if (ngtcp2_pkt_decode_version_cid(&vc, rx.data(), n, kCidLength) != 0) return;
  std::shared_ptr<Session> s;
  if (auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen)); it != by_cid.end()) s = it->second.lock();
  if (!s) {
    if (!accept) return;
    ngtcp2_pkt_hd hd{};
    if (ngtcp2_accept(&hd, rx.data(), n) != 0) return;
    std::shared_ptr<void> admission;
    if (settings.admit && !(admission = settings.admit(from))) return;
    s = new_session(io, true, *identity);
    auto& ss = s->state();
    ss.admission = std::move(admission);
    ss.endpoint = self;
    ss.remote = from;
    to_sockaddr(local, ss.local_sa, ss.local_len);
    to_sockaddr(from, ss.remote_sa, ss.remote_len);
    ngtcp2_cid scid;
    scid.datalen = kCidLength;
    randombytes_buf(scid.data, scid.datalen);
    auto tp = transport_params(settings);
    tp.original_dcid = hd.dcid;
    const auto cb = callbacks(true);
    const auto set = settings_of();
    auto path = path_of(ss);
    if (ngtcp2_conn_server_new(&ss.conn, &hd.scid, &scid, &path, hd.version, &cb, &set, &tp, nullptr, s.get()) != 0) {
      return;
    }
    if (!setup_tls(*s, *identity).ok()) return;
    ngtcp2_conn_set_keep_alive_timeout(ss.conn, static_cast<ngtcp2_duration>(settings.idle_timeout.count() / 3) *
                                                    NGTCP2_MILLISECONDS);
    ss.cids.push_back(cid_key(scid.data, scid.datalen));
    ss.cids.push_back(cid_key(hd.dcid.data, hd.dcid.datalen));
    for (const auto& c : ss.cids) by_cid[c] = s;
    sessions.push_back(s);
    start_handshake_timer(*s, settings.handshake_timeout);
  }
  on_packet(*s, rx.data(), n);
  if (std::find(touched.begin(), touched.end(), s) == touched.end()) touched.push_back(s);
}

Result<std::shared_ptr<Endpoint>> Endpoint::listen(asio::io_context& io, const udp::endpoint& local,
                                                   std::shared_ptr<Identity> identity, Settings settings, Accept accept) {
  auto state = std::make_unique<State>(io, std::move(identity), settings, std::move(accept));
  boost::system::error_code ec;
  state->socket.open(local.protocol(), ec);
  if (!ec && local.protocol() == udp::v6()) state->socket.set_option(asio::ip::v6_only(true), ec);
  if (!ec) state->socket.bind(local, ec);
  if (ec) return VaultError::io_text(ec.message());
  boost::system::error_code ignored;  // the kernel may cap the sizes; that is fine
  state->socket.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ignored);
  state->socket.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ignored);
  state->local = state->socket.local_endpoint(ec);
  if (ec) return VaultError::io_text(ec.message());
  auto ep = std::make_shared<Endpoint>(std::move(state));
  ep->s_->self = ep;
  ep->s_->receive();
  return ep;
}

Result<std::shared_ptr<Session>> Endpoint::dial(asio::io_context& io, const udp::endpoint& remote,
                                                std::shared_ptr<Identity> identity, std::optional<PeerId> expected,
                                                Settings settings, SessionHandler* handler) {
  const udp::endpoint any(remote.protocol() == udp::v6() ? udp::endpoint(asio::ip::address_v6::any(), 0)
                                                         : udp::endpoint(asio::ip::address_v4::any(), 0));
  QB_ASSIGN_OR_RETURN(auto ep, listen(io, any, identity, settings, nullptr));
  auto s = new_session(io, false, *identity);
  auto& ss = s->state();
  ss.endpoint = ep;
  ss.own_endpoint = ep;
  ss.remote = remote;
  ss.expected = std::move(expected);
  ss.handler = handler;
  // The path's local address must be a real one: ask the kernel which it would use.
  udp::endpoint local = ep->local();
  {
    udp::socket probe(io);
    boost::system::error_code ec;
    probe.open(remote.protocol(), ec);
    if (!ec) probe.connect(remote, ec);
    if (!ec) local = udp::endpoint(probe.local_endpoint(ec).address(), ep->local().port());
  }
  to_sockaddr(local, ss.local_sa, ss.local_len);
  to_sockaddr(remote, ss.remote_sa, ss.remote_len);
  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  randombytes_buf(dcid.data, dcid.datalen);
  scid.datalen = kCidLength;
  randombytes_buf(scid.data, scid.datalen);
  const auto tp = transport_params(settings);
  const auto cb = callbacks(false);
  const auto set = settings_of();
  auto path = path_of(ss);
  if (int rv = ngtcp2_conn_client_new(&ss.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &set, &tp, nullptr, s.get());
      rv != 0) {
    ep->close();
    return VaultError::io_text(ngtcp2_strerror(rv));
  }
  if (auto st = setup_tls(*s, *identity); !st.ok()) {
    ep->close();
    return st.error();
  }
  ngtcp2_conn_set_keep_alive_timeout(ss.conn, static_cast<ngtcp2_duration>(settings.idle_timeout.count() / 3) *
                                                  NGTCP2_MILLISECONDS);
  ss.cids.push_back(cid_key(scid.data, scid.datalen));
  ep->state().by_cid[ss.cids.back()] = s;
  ep->state().sessions.push_back(s);
  start_handshake_timer(*s, settings.handshake_timeout);
  post_flush(*s);
  return s;
}

// ---- addresses

std::optional<udp::endpoint> quic_endpoint(const Multiaddr& address) {
  std::vector<const Component*> parts;
  for (const auto& c : address.components()) {
    if (c.protocol != Protocol::P2p) parts.push_back(&c);
  }
  if (parts.size() != 3 || parts[1]->protocol != Protocol::Udp || parts[2]->protocol != Protocol::QuicV1) return std::nullopt;
  if (parts[1]->value.size() != 2) return std::nullopt;
  const auto port = static_cast<std::uint16_t>(parts[1]->value[0] << 8 | parts[1]->value[1]);
  const auto& v = parts[0]->value;
  if (parts[0]->protocol == Protocol::Ip4 && v.size() == 4) {
    return udp::endpoint(asio::ip::address_v4({v[0], v[1], v[2], v[3]}), port);
  }
  if (parts[0]->protocol == Protocol::Ip6 && v.size() == 16) {
    asio::ip::address_v6::bytes_type b{};
    std::copy(v.begin(), v.end(), b.begin());
    return udp::endpoint(asio::ip::address_v6(b), port);
  }
  return std::nullopt;
}

bool is_quic(const Multiaddr& address) {
  for (const auto& c : address.components()) {
    if (c.protocol == Protocol::QuicV1) return true;
  }
  return false;
}

}  // namespace vault_core::net::quic
