#pragma once
// Framing of the direct pairing protocol (namespace vault_core::pair::p2p): a 4-byte big-endian
// body length, then the CBOR body of one PairFrame or PairFrameResponse, at most 83,886,080 bytes
// in both directions. No stream type is named here: the request-response layer feeds received
// bytes to a PairFrameReader and writes what the frame writers return.
//
// Failures are PairIoError values:
//   UnexpectedEof  the stream ended inside the length or the body (no text of its own);
//   InvalidData    "pair frame too large: {n} > 83886080", or the decoder's text;
//   WriteZero      the stream took no byte (drivers report it; see write_all in the tests).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/net/frame.hpp"
#include "core/pair/p2p.hpp"

namespace vault_core::pair::p2p {

inline constexpr std::uint32_t kPairFrameLimit = net::kPairFrameLimit;
static_assert(kPairFrameLimit == 83'886'080);

enum class PairIoErrorKind : std::uint8_t { UnexpectedEof, InvalidData, WriteZero, Other };

struct PairIoError {
  PairIoErrorKind kind;
  std::string text;
  bool operator==(const PairIoError&) const = default;
};

template <class T>
using PairIo = std::variant<T, PairIoError>;

// "pair frame too large: {n} > {limit}"
std::string pair_frame_too_large(std::uint64_t n);

// The whole frame (length and body) of one message; above the limit nothing is produced.
PairIo<std::vector<std::uint8_t>> write_request(const PairFrame& frame);
PairIo<std::vector<std::uint8_t>> write_response(const PairFrameResponse& response);
// The framing alone, for a body already encoded.
PairIo<std::vector<std::uint8_t>> write_length_prefixed(std::vector<std::uint8_t> body);

// Collects one frame from bytes as they arrive. It never asks for a byte past the body, refuses
// an announced length above the limit before taking any body byte, and holds only what it was
// given: a peer that announces 80 MiB and sends nothing costs nothing.
class PairFrameReader {
 public:
  // How many more bytes the frame needs now (0 once complete or failed); a driver reads at most
  // this many, so nothing after the frame leaves the stream.
  std::size_t wanted() const;
  // Takes bytes from `in` up to the end of the frame (the length, then the body it announces) and
  // returns how many it took. Fails at once for an announced length above the limit.
  PairIo<std::size_t> feed(std::span<const std::uint8_t> in);
  // The stream ended: fails with UnexpectedEof unless the frame is complete.
  PairIo<std::monostate> finish() const;

  bool complete() const { return have_length_ && body_.size() == length_; }
  std::span<const std::uint8_t> body() const {
    return {reinterpret_cast<const std::uint8_t*>(body_.data()), body_.size()};
  }
  // Bytes allocated for the body so far (none while it fits inside the string itself).
  std::size_t buffered() const { return body_.capacity() == std::string().capacity() ? 0 : body_.capacity(); }
  // Hands the body over; the reader holds nothing afterwards.
  std::string take_body() { return std::exchange(body_, std::string()); }

 private:
  std::uint8_t header_[net::kFrameHeaderSize] = {};
  std::size_t header_got_ = 0;
  bool have_length_ = false;
  bool failed_ = false;
  std::uint32_t length_ = 0;
  std::string body_;  // a string, so a decoded bundle can take its buffer over
};

// The message in a complete frame's body; a decoding failure is InvalidData with its text. The
// reader's body is taken: a large bundle keeps its buffer, so decoding adds no second copy.
PairIo<PairFrame> read_request(PairFrameReader&& reader);
PairIo<PairFrameResponse> read_response(PairFrameReader&& reader);

// Drivers over any stream with
//   PairIo<std::size_t> read_some(std::span<std::uint8_t>)         (0: end of stream)
//   PairIo<std::size_t> write_some(std::span<const std::uint8_t>)  (0: the stream took nothing)
//   PairIo<std::monostate> flush()
// Stream errors pass through unchanged. The stream is left open.
template <class Stream>
PairIo<std::monostate> read_length_prefixed(Stream& stream, PairFrameReader& reader) {
  std::uint8_t chunk[65'536];
  while (reader.wanted() > 0) {
    const std::size_t ask = std::min(reader.wanted(), sizeof chunk);
    auto got = stream.read_some(std::span<std::uint8_t>(chunk, ask));
    if (auto* e = std::get_if<PairIoError>(&got)) return *e;
    const std::size_t n = std::get<std::size_t>(got);
    if (n == 0) return reader.finish();
    auto fed = reader.feed(std::span<const std::uint8_t>(chunk, n));
    if (auto* e = std::get_if<PairIoError>(&fed)) return *e;
  }
  return reader.finish();
}

template <class Stream>
PairIo<std::monostate> write_frame(Stream& stream, std::span<const std::uint8_t> frame) {
  while (!frame.empty()) {
    auto put = stream.write_some(frame);
    if (auto* e = std::get_if<PairIoError>(&put)) return *e;
    const std::size_t n = std::get<std::size_t>(put);
    if (n == 0) return PairIoError{PairIoErrorKind::WriteZero, {}};
    frame = frame.subspan(n);
  }
  return stream.flush();
}

}  // namespace vault_core::pair::p2p
