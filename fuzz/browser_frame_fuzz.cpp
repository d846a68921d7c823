// The browser's native-messaging frames and the proxy over them, with no application listening:
// every whole frame is read back exactly and answered once, in order; anything else ends the run.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/bridge/frame.hpp"
#include "desktop/bridge/server.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace vault_desktop::commands::native_messaging;

namespace {

int memfd_with(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("qb-fuzz", MFD_CLOEXEC);
  QB_FUZZ_CHECK(fd >= 0);
  if (size > 0) QB_FUZZ_CHECK(::write(fd, data, size) == static_cast<ssize_t>(size));
  QB_FUZZ_CHECK(::lseek(fd, 0, SEEK_SET) == 0);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The frames, read as the proxy reads its input.
  std::vector<std::string> bodies;
  std::size_t pos = 0;
  const int in = memfd_with(data, size);
  for (;;) {
    FrameRead f = read_frame(in, kMaxBrowserFrame, true);
    const std::size_t left = size - pos;
    if (f.end == ReadEnd::CleanEof) {
      QB_FUZZ_CHECK(left < 4);
      break;
    }
    QB_FUZZ_CHECK(left >= 4);
    std::uint32_t len = 0;
    std::memcpy(&len, data + pos, 4);
    if (f.end == ReadEnd::Failed) {
      QB_FUZZ_CHECK(len > kMaxBrowserFrame || left - 4 < len);
      QB_FUZZ_CHECK(f.body.empty() && !f.error.empty());
      break;
    }
    QB_FUZZ_CHECK(len <= kMaxBrowserFrame && f.body.size() == len);
    QB_FUZZ_CHECK(f.body.compare(0, len, reinterpret_cast<const char*>(data + pos + 4), len) == 0);
    pos += 4 + len;
    bodies.push_back(std::move(f.body));
  }
  ::close(in);

  // The proxy answers each whole frame once, in order, with a local error carrying a plain id.
  const int pin = memfd_with(data, size);
  const int pout = ::memfd_create("qb-fuzz-out", MFD_CLOEXEC);
  ProxyOptions options;
  options.socket_path = "/nonexistent/qb-fuzz/quillborn.sock";
  run_native_messaging_proxy(pin, pout, options);
  QB_FUZZ_CHECK(::lseek(pout, 0, SEEK_SET) == 0);
  for (const std::string& body : bodies) {
    FrameRead reply = read_frame(pout, kMaxIpcFrame);
    QB_FUZZ_CHECK(reply.end == ReadEnd::Body);
    const auto j = nlohmann::json::parse(reply.body, nullptr, false);
    QB_FUZZ_CHECK(j.is_object() && j.at("error").at("code") == -32000);
    QB_FUZZ_CHECK(j.at("error").at("message") == "Quillborn desktop app is not running. Please start it first.");
    if (body.find("\"id\"") == std::string::npos && body.find("\\u") == std::string::npos) {
      QB_FUZZ_CHECK(j.at("id") == 0);
    }
  }
  QB_FUZZ_CHECK(read_frame(pout, kMaxIpcFrame, true).end == ReadEnd::CleanEof);
  ::close(pin);
  ::close(pout);
  return 0;
}
