/*
 * Moves length-prefixed messages over a descriptor, one whole frame per call. A read takes the
 * four length bytes first, checks the length against the caller's limit and then reads the body;
 * both steps share a loop that carries on after short reads and interrupted calls. recv_ipc
 * narrows the three-way read result to a body or a failure. A write joins length and body in one
 * buffer and sends until it is used up. No state is kept between calls, so after a failure
 * part-way through a frame the stream no longer stands at a frame boundary.
 */
#include "desktop/bridge/frame.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vault_desktop::commands::native_messaging {

namespace {

std::string io_error(int err) {
  // A socket timeout that runs out shows up as EAGAIN, so this fixed text is what a timed-out read
  // or write reports.
  if (err == EAGAIN || err == EWOULDBLOCK) return "Resource temporarily unavailable (os error 11)";
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// Reads exactly n bytes; returns how many arrived before the end, or -1 on an error (errno set).
long read_full(int fd, char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, out + got, n - got);
    if (r == 0) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    got += static_cast<std::size_t>(r);
  }
  return static_cast<long>(got);
}

bool set_timeout(int fd, int option, int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  // The remainder becomes microseconds: 1500 ms gives 1 s and 500000 us. Zero in both fields turns
  // the timeout off.
  tv.tv_usec = (ms % 1000) * 1000;
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

}  // namespace

FrameRead read_frame(int fd, std::size_t max, bool eof_before_length_is_clean) {
  FrameRead out;
  std::uint32_t len = 0;
  const long got = read_full(fd, reinterpret_cast<char*>(&len), sizeof len);
  if (got < 0) {
    out.error = io_error(errno);
    return out;
  }
  if (static_cast<std::size_t>(got) < sizeof len) {
    if (eof_before_length_is_clean) {
      out.end = ReadEnd::CleanEof;
    } else {
      out.error = "failed to fill whole buffer";
    }
    return out;
  }
  // Checked before the resize, so a peer's length cannot cause an allocation above max. A length
  // equal to max passes.
  if (len > max) {
    out.error = "frame too large: " + std::to_string(len) + " bytes";
    return out;
  }
  out.body.resize(len);
  const long body = read_full(fd, out.body.data(), len);
  if (body < 0) {
    out.error = io_error(errno);
    out.body.clear();
    return out;
  }
  if (static_cast<std::size_t>(body) < len) {
    out.error = "failed to fill whole buffer";
    out.body.clear();
    return out;
  }
  out.end = ReadEnd::Body;
  return out;
}

Outcome<std::string> recv_ipc(int fd) {
  FrameRead r = read_frame(fd, kMaxIpcFrame);
  if (r.end != ReadEnd::Body) return Failure{r.error};
  return std::move(r.body);
}

Outcome<bool> write_frame(int fd, std::string_view body) {
  if (body.size() > 0xFFFFFFFFu) return Failure{"frame too large: " + std::to_string(body.size()) + " bytes"};
  const auto len = static_cast<std::uint32_t>(body.size());
  std::string buf(reinterpret_cast<const char*>(&len), sizeof len);
  buf.append(body);
  std::size_t sent = 0;
  while (sent < buf.size()) {
    const ssize_t w = ::send(fd, buf.data() + sent, buf.size() - sent, MSG_NOSIGNAL);
    // send works on sockets alone; on a pipe it gives ENOTSOCK, and the same remaining bytes go
    // through write instead.
    if (w < 0 && errno == ENOTSOCK) {
      const ssize_t v = ::write(fd, buf.data() + sent, buf.size() - sent);
      if (v < 0) {
        if (errno == EINTR) continue;
        return Failure{io_error(errno)};
      }
      sent += static_cast<std::size_t>(v);
      continue;
    }
    if (w < 0) {
      if (errno == EINTR) continue;
      return Failure{io_error(errno)};
    }
    sent += static_cast<std::size_t>(w);
  }
  return true;
}

bool set_read_timeout(int fd, int ms) { return set_timeout(fd, SO_RCVTIMEO, ms); }
bool set_write_timeout(int fd, int ms) { return set_timeout(fd, SO_SNDTIMEO, ms); }

}  // namespace vault_desktop::commands::native_messaging
