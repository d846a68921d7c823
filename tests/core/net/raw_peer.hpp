#pragma once
// A hand-driven libp2p dialer for tests: a blocking socket to 127.0.0.1 that negotiates /noise
// and /yamux/1.0.0 by hand and then sends and reads single Yamux frames, so a test can put on
// the wire what no well-behaved peer would (pings, go-aways, frames beyond a window). Every read
// and send is bounded by the socket's timeouts.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/crypto/keys.hpp"
#include "core/net/multistream.hpp"
#include "core/net/noise.hpp"
#include "core/net/yamux.hpp"

namespace vault_core::net::test {

namespace raw_peer_detail {
template <class R>
auto check(R r) {
  if (!r.ok()) throw std::runtime_error(r.error().text());
  if constexpr (!std::is_same_v<R, Status>) return std::move(r).value();
}
}  // namespace raw_peer_detail

class RawPeer {
  template <class R>
  static auto check(R r) {
    return raw_peer_detail::check(std::move(r));
  }

 public:
  using Bytes = std::vector<std::uint8_t>;
  crypto::keys::SigningKeyPair key = crypto::keys::SigningKeyPair::generate();

  // Connects only; nothing is sent. `source` is the host byte of the 127.0.0.x it connects from.
  explicit RawPeer(std::uint16_t port, std::uint8_t source = 1) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{30, 0};  // ends only waits for frames that must come; a loaded machine is slow
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // a send the other end never reads fails
    const int one = 1;  // each handshake step is its own small write: none waits for a delayed ACK
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + source);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) throw std::runtime_error("bind failed");
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("connect failed");
  }
  ~RawPeer() { ::close(fd_); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  PeerId id() const { return peer_id_of(key); }
  // How long a send may stay blocked before it fails.
  void set_send_timeout(std::chrono::milliseconds t) {
    timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>(t.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

  // multistream-select for /noise, then noise message 1 only (the responder now waits for 3).
  void start_noise() {
    Bytes m;
    multistream::encode_message(multistream::kProtocolId, m);
    multistream::encode_message(noise::kProtocolId, m);
    send_all(m);
    expect_raw_message(multistream::kProtocolId);
    expect_raw_message(noise::kProtocolId);
    hs_.emplace(noise::Handshake::initiator(key, std::nullopt));
    send_noise(check(hs_->write_message()));
  }

  // The whole upgrade: Noise, then /yamux/1.0.0 inside it.
  void upgrade() {
    start_noise();
    check(hs_->read_message(read_noise()));
    send_noise(check(hs_->write_message()));
    remote_ = hs_->remote_peer();
    auto keys = hs_->split();
    hs_.reset();
    send_.emplace(std::move(keys.send));
    recv_.emplace(std::move(keys.recv));
    Bytes m;
    multistream::encode_message(multistream::kProtocolId, m);
    multistream::encode_message(yamux::kProtocolId, m);
    send_plain(m);
    expect_plain_message(multistream::kProtocolId);
    expect_plain_message(yamux::kProtocolId);
  }

  const PeerId& remote() const { return *remote_; }

  void send_frame(yamux::Header h, std::span<const std::uint8_t> payload = {}) {
    const auto head = yamux::encode_header(h);
    Bytes plain(head.begin(), head.end());
    plain.insert(plain.end(), payload.begin(), payload.end());
    send_plain(plain);
  }

  struct Frame {
    yamux::Header header;
    Bytes payload;
  };
  // The next frame, or nullopt once the connection has ended (or stayed silent past the timeout).
  std::optional<Frame> read_frame() {
    if (!fill_plain(yamux::kHeaderSize)) return std::nullopt;
    const auto h = yamux::decode_header(std::span<const std::uint8_t, yamux::kHeaderSize>(plain_.data(), yamux::kHeaderSize));
    if (!h) throw std::runtime_error(h.error().message);
    const std::size_t body = h->type == yamux::Type::Data ? h->length : 0;
    if (!fill_plain(yamux::kHeaderSize + body)) return std::nullopt;
    Frame f{*h, Bytes(plain_.begin() + yamux::kHeaderSize, plain_.begin() + static_cast<std::ptrdiff_t>(yamux::kHeaderSize + body))};
    plain_.erase(plain_.begin(), plain_.begin() + static_cast<std::ptrdiff_t>(yamux::kHeaderSize + body));
    return f;
  }

  // Any number of frames, sealed into one Noise message and put on the socket with one send call.
  void send_batch(const std::vector<std::pair<yamux::Header, Bytes>>& frames) {
    Bytes plain;
    for (const auto& [h, payload] : frames) {
      const auto head = yamux::encode_header(h);
      plain.insert(plain.end(), head.begin(), head.end());
      plain.insert(plain.end(), payload.begin(), payload.end());
    }
    send_plain(plain);
  }
  // The frames of the next Noise message alone (nothing may be left over from read_frame).
  std::vector<Frame> read_message() {
    if (!plain_.empty()) throw std::runtime_error("frames left over");
    Bytes opened;
    check(recv_->decrypt({}, read_noise(), opened));
    std::vector<Frame> out;
    std::size_t at = 0;
    while (opened.size() - at >= yamux::kHeaderSize) {
      const auto h = yamux::decode_header(std::span<const std::uint8_t, yamux::kHeaderSize>(opened.data() + at, yamux::kHeaderSize));
      if (!h) throw std::runtime_error(h.error().message);
      const std::size_t body = h->type == yamux::Type::Data ? h->length : 0;
      if (opened.size() - at - yamux::kHeaderSize < body) throw std::runtime_error("frame split across messages");
      const auto p = opened.begin() + static_cast<std::ptrdiff_t>(at + yamux::kHeaderSize);
      out.push_back({*h, Bytes(p, p + static_cast<std::ptrdiff_t>(body))});
      at += yamux::kHeaderSize + body;
    }
    if (at != opened.size()) throw std::runtime_error("frame split across messages");
    return out;
  }

  // True when the other end closes the connection within the receive timeout.
  bool closed_by_remote() {
    std::uint8_t b[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
      if (n < 0) return false;
    }
  }

 private:
  void send_all(std::span<const std::uint8_t> b) {
    while (!b.empty()) {
      const ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      b = b.subspan(static_cast<std::size_t>(n));
    }
  }
  bool fill_raw(std::size_t n) {
    std::uint8_t b[65536];
    while (raw_.size() < n) {
      const ssize_t got = ::recv(fd_, b, sizeof b, 0);
      if (got <= 0) return false;
      raw_.insert(raw_.end(), b, b + got);
    }
    return true;
  }
  Bytes take_raw(std::size_t n) {
    Bytes out(raw_.begin(), raw_.begin() + static_cast<std::ptrdiff_t>(n));
    raw_.erase(raw_.begin(), raw_.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
  }
  void expect_raw_message(std::string_view text) {
    for (;;) {
      multistream::Message m;
      const auto st = multistream::decode_message(raw_, m);
      if (st == multistream::Status::Ok) {
        take_raw(m.consumed);
        if (m.text != text) throw std::runtime_error("unexpected multistream answer " + m.text);
        return;
      }
      if (st == multistream::Status::Invalid || !fill_raw(raw_.size() + 1)) throw std::runtime_error("multistream failed");
    }
  }
  void send_noise(const Bytes& m) {
    Bytes framed{static_cast<std::uint8_t>(m.size() >> 8), static_cast<std::uint8_t>(m.size())};
    framed.insert(framed.end(), m.begin(), m.end());
    send_all(framed);
  }
  Bytes read_noise() {
    if (!fill_raw(2)) throw std::runtime_error("connection ended");
    const std::size_t n = std::size_t{raw_[0]} << 8 | raw_[1];
    if (!fill_raw(2 + n)) throw std::runtime_error("connection ended");
    take_raw(2);
    return take_raw(n);
  }
  // All the Noise messages of `plain` in one send.
  void send_plain(std::span<const std::uint8_t> plain) {
    Bytes wire;
    do {
      const std::size_t n = std::min(plain.size(), noise::kMaxPlaintext);
      Bytes sealed;
      check(send_->encrypt({}, plain.subspan(0, n), sealed));
      wire.push_back(static_cast<std::uint8_t>(sealed.size() >> 8));
      wire.push_back(static_cast<std::uint8_t>(sealed.size()));
      wire.insert(wire.end(), sealed.begin(), sealed.end());
      plain = plain.subspan(n);
    } while (!plain.empty());
    send_all(wire);
  }
  bool fill_plain(std::size_t n) {
    while (plain_.size() < n) {
      if (!fill_raw(2)) return false;
      const std::size_t len = std::size_t{raw_[0]} << 8 | raw_[1];
      if (!fill_raw(2 + len)) return false;
      take_raw(2);
      Bytes opened;
      check(recv_->decrypt({}, take_raw(len), opened));
      plain_.insert(plain_.end(), opened.begin(), opened.end());
    }
    return true;
  }
  void expect_plain_message(std::string_view text) {
    for (;;) {
      multistream::Message m;
      const auto st = multistream::decode_message(plain_, m);
      if (st == multistream::Status::Ok) {
        plain_.erase(plain_.begin(), plain_.begin() + static_cast<std::ptrdiff_t>(m.consumed));
        if (m.text != text) throw std::runtime_error("unexpected multistream answer " + m.text);
        return;
      }
      if (st == multistream::Status::Invalid || !fill_plain(plain_.size() + 1)) throw std::runtime_error("multistream failed");
    }
  }

  int fd_ = -1;
  Bytes raw_, plain_;
  std::optional<noise::Handshake> hs_;
  std::optional<noise::CipherState> send_, recv_;
  std::optional<PeerId> remote_;
};

}  // namespace vault_core::net::test
