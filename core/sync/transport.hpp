#pragma once
// The peer-to-peer sync messages and their framing (protocol "/quillborn/sync/3.0.0").
//
// SyncRequest and SyncResponse are CBOR maps with text keys in declaration order; byte blobs are
// written as arrays of unsigned integers, optional values are left out when absent, and a
// response always writes `error` (null when none). Readers take keys as text or byte strings in
// any order, skip unknown keys, take blobs as integer arrays or byte strings (chunked too) and
// maps and lists of any length kind, and report "duplicate field `{}`", "missing field `{}`"
// (first missing in declaration order), "expected bool", "UUID parsing failed: ..." and the CBOR
// reader's texts.
//
// A frame is a 4-byte big-endian body length and the body. SyncFrameReader is tied to no stream
// type: the caller feeds it what arrives and tells it when the stream ended. Its memory grows
// with the bytes received, never with the announced length alone.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/codec/decoded.hpp"
#include "core/codec/uuid.hpp"
#include "core/net/frame.hpp"
#include "core/error.hpp"
#include "core/net/multiaddr.hpp"
#include "core/net/swarm.hpp"

namespace vault_core::sync {

inline constexpr std::string_view kSyncProtocol = "/quillborn/sync/3.0.0";
// The largest body a 4-byte length can announce.
inline constexpr std::uint64_t kMaxFrameBody = 4'294'967'295;

using Blob = std::vector<std::uint8_t>;

struct SyncRequest {
  codec::Uuid vault_id;
  codec::Uuid device_id;
  Blob version_vector;
  std::vector<Blob> ops;
  std::optional<Blob> snapshot;
  std::optional<std::uint64_t> checkpoint_cursor;
  std::optional<Blob> checkpoint_tip;
  std::vector<Blob> checkpoints;
  bool checkpoints_has_more = false;
  std::vector<Blob> approvals;
  std::vector<Blob> audits;

  friend bool operator==(const SyncRequest&, const SyncRequest&) = default;
};

struct SyncResponse {
  codec::Uuid device_id;
  Blob version_vector;
  std::vector<Blob> ops;
  std::optional<Blob> snapshot;
  std::optional<std::uint64_t> checkpoint_cursor;
  std::optional<Blob> checkpoint_tip;
  std::vector<Blob> checkpoints;
  bool checkpoints_has_more = false;
  std::vector<Blob> approvals;
  std::vector<Blob> audits;
  bool accepted = false;
  std::optional<std::string> error;

  friend bool operator==(const SyncResponse&, const SyncResponse&) = default;
};

// The exact size of the encoding, computed without encoding.
std::uint64_t encoded_size(const SyncRequest& r);
std::uint64_t encoded_size(const SyncResponse& r);
std::vector<std::uint8_t> encode_sync_request(const SyncRequest& r);
std::vector<std::uint8_t> encode_sync_response(const SyncResponse& r);
// Bytes after the record's map are not looked at.
codec::Decoded<SyncRequest> decode_sync_request(std::span<const std::uint8_t> body);
codec::Decoded<SyncResponse> decode_sync_response(std::span<const std::uint8_t> body);

// ---- Framing ----

struct IoError {
  enum class Kind : std::uint8_t { UnexpectedEof, InvalidData, WriteZero, Other };
  Kind kind = Kind::Other;
  std::string message;
  bool operator==(const IoError&) const = default;
};

// The 4 length bytes for a body of `body_size` bytes; from 2^32 on: InvalidData
// "message too large: {} > 4294967295", so no length is ever written wrapped.
std::variant<std::array<std::uint8_t, net::kFrameHeaderSize>, IoError> frame_header_for(std::uint64_t body_size);

// A whole frame: length and body. The size is checked before anything is encoded.
std::variant<std::vector<std::uint8_t>, IoError> write_sync_frame(const SyncRequest& r);
std::variant<std::vector<std::uint8_t>, IoError> write_sync_frame(const SyncResponse& r);

// Reads one length-prefixed body. A length over the limit fails at once with InvalidData
// "message too large: {} > {}" and takes no more bytes; a stream that ends inside the length or
// the body is UnexpectedEof.
class LengthPrefixedReader {
 public:
  explicit LengthPrefixedReader(std::uint32_t limit) : limit_(limit) {}

  // Takes bytes up to the end of the frame and returns how many it took.
  std::size_t feed(std::span<const std::uint8_t> bytes);
  void end_of_stream();

  bool complete() const { return complete_; }  // the whole body is here
  const std::optional<IoError>& error() const { return error_; }
  bool wants_more() const { return !complete_ && !error_; }
  std::vector<std::uint8_t> take_body() { return std::move(body_); }
  // What the reader holds in memory for the body (its capacity), in bytes.
  std::size_t buffered_capacity() const { return body_.capacity(); }

 private:
  std::uint32_t limit_;
  std::array<std::uint8_t, net::kFrameHeaderSize> header_{};
  std::size_t header_len_ = 0;
  std::optional<std::uint32_t> length_;
  std::vector<std::uint8_t> body_;
  bool complete_ = false;
  std::optional<IoError> error_;
};

// One sync record from a stream: feed bytes and the end of the stream; the step is pending (none),
// the record, or an error. A body that does not decode is InvalidData with the decoder's text.
template <class Record>
class SyncFrameReader {
 public:
  using Step = std::variant<std::monostate, Record, IoError>;
  explicit SyncFrameReader(std::uint32_t limit = net::kSyncFrameLimit) : frame_(limit) {}

  // `consumed`, when given, receives how many bytes were taken.
  Step feed(std::span<const std::uint8_t> bytes, std::size_t* consumed = nullptr);
  Step end_of_stream();
  std::size_t buffered_capacity() const { return frame_.buffered_capacity(); }

 private:
  Step step();
  LengthPrefixedReader frame_;
  bool finished_ = false;
};

extern template class SyncFrameReader<SyncRequest>;
extern template class SyncFrameReader<SyncResponse>;

// Listening and dialling of the swarm: the three listeners of one port and the dial candidates
// of one address (the address itself, then WebSocket, then QUIC v1). A transport the swarm
// lacks refuses its addresses, and these operations carry on with the others.
// "/ip4/0.0.0.0/tcp/{port}", "/ip4/0.0.0.0/udp/{port}/quic-v1", "/ip4/0.0.0.0/tcp/{port}/ws".
std::vector<net::Multiaddr> listen_addresses(std::uint16_t port);

// Listens on each of listen_addresses(port); returns those that started, as asked (a port of 0
// stays 0). Fails only when none started: "failed to listen on TCP/QUIC/WebSocket: " and the
// "{address}: {error}" texts joined by "; ".
Result<std::vector<net::Multiaddr>> start_listening(net::Swarm& swarm, std::uint16_t port);

// The address, then "{text}/ws" unless it already names /ws or /wss, then the QUIC v1 twin of a
// /tcp/ address unless it names QUIC; candidates that do not parse are left out. Tests on the
// text are plain substring tests.
std::vector<net::Multiaddr> dial_candidates(const net::Multiaddr& address);

// Starts a dial of the first candidate the swarm accepts. Fails when it refuses all:
// "dial failed across TCP/QUIC/WebSocket candidates: " and the "{candidate}: {error}" texts
// joined by "; ".
Status connect_to_peer(net::Swarm& swarm, const net::Multiaddr& address);

}  // namespace vault_core::sync
