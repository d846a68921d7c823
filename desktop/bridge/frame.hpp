#pragma once
// Length-prefixed frames of the bridge's socket and of the browser's native-messaging pipe
// (namespace vault_desktop::commands::native_messaging): a u32 length in the machine's byte order,
// then that many bytes. Blocking reads and writes on a descriptor; timeouts come from the socket's
// own SO_RCVTIMEO/SO_SNDTIMEO.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/outcome.hpp"

namespace vault_desktop::commands::native_messaging {

inline constexpr std::size_t kMaxIpcFrame = 4 * 1024 * 1024;   // socket frames, inclusive
inline constexpr std::size_t kMaxBrowserFrame = 1024 * 1024;   // messages from the browser, inclusive

// How a frame read ended when it gave no body.
enum class ReadEnd { Body, CleanEof, Failed };

struct FrameRead {
  ReadEnd end = ReadEnd::Failed;
  std::string body;   // ReadEnd::Body
  std::string error;  // ReadEnd::Failed: the failure text
};

// One frame of at most `max` bytes. A larger length fails ("frame too large: {} bytes") before any
// body byte is read. End of input before any length byte: CleanEof when `eof_before_length_is_clean`.
FrameRead read_frame(int fd, std::size_t max, bool eof_before_length_is_clean = false);
// One frame of at most 4 MiB; the end of the stream anywhere is a failure.
Outcome<std::string> recv_ipc(int fd);
// The length, then the body. Fails with the system error text.
Outcome<bool> write_frame(int fd, std::string_view body);
// Sets the descriptor's receive or send timeout; false when the call fails.
bool set_read_timeout(int fd, int ms);
bool set_write_timeout(int fd, int ms);

}  // namespace vault_desktop::commands::native_messaging
