#pragma once
// The messages of the direct pairing protocol "/quillborn/pair/2.0.0" (namespace
// vault_core::pair::p2p): the seven requests (PairFrame, tag key "op") and the seven responses
// (PairFrameResponse, tag key "result"), each one CBOR map whose first entry names the variant.
//
// Writers put the tag first, then the fields in declaration order; optional response fields are
// written as null, never left out. Readers take the tag anywhere: the other entries are held (as
// spans into the input, no copy) until the tag is known, then matched in the order received.
// Decoding failures (DecodeError text):
//   "invalid type: {}, expected internally tagged enum PairFrame" (or PairFrameResponse),
//   "duplicate field `{}`", "missing field `{}`", "unknown variant `{}`, expected one of `a`, `b`",
//   "invalid type: {}, expected str or bytes" (a tag that is no string),
//   "invalid type: {}, expected a boolean", "UUID parsing failed: ...", the CBOR reader's texts.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/codec/cbor.hpp"
#include "core/codec/decoded.hpp"
#include "core/codec/uuid.hpp"
#include "core/pair/error.hpp"
#include "core/pair/wire.hpp"

namespace vault_core::pair::p2p {

inline constexpr std::string_view kPairProtocol = "/quillborn/pair/2.0.0";

struct CreateSession {
  codec::Uuid vault_id;
  codec::Uuid host_device_id;
  std::string host_spake_msg_b64;
  std::string challenge_b64;
  std::uint64_t ttl_ms = 0;
  bool operator==(const CreateSession&) const = default;
};
struct GetJoinInfo {
  codec::Uuid session_id;
  std::string join_token;
  bool operator==(const GetJoinInfo&) const = default;
};
struct SubmitClientAuth {
  codec::Uuid session_id;
  std::string join_token;
  wire::PairClientAuthPayload payload;
  bool operator==(const SubmitClientAuth&) const = default;
};
struct PollClientAuth {
  codec::Uuid session_id;
  std::string host_token;
  bool operator==(const PollClientAuth&) const = default;
};
struct SubmitConfirmation {
  codec::Uuid session_id;
  std::string token;
  bool accepted = false;
  bool operator==(const SubmitConfirmation&) const = default;
};
struct UploadBundle {
  codec::Uuid session_id;
  std::string host_token;
  std::string bundle_b64;
  bool operator==(const UploadBundle&) const = default;
};
struct ConsumeBundle {
  codec::Uuid session_id;
  std::string join_token;
  bool operator==(const ConsumeBundle&) const = default;
};

using PairFrame = std::variant<CreateSession, GetJoinInfo, SubmitClientAuth, PollClientAuth, SubmitConfirmation,
                               UploadBundle, ConsumeBundle>;

struct SessionCreated {
  codec::Uuid session_id;
  std::string host_token;
  std::string join_token;
  std::uint64_t expires_at_ms = 0;
  bool operator==(const SessionCreated&) const = default;
};
struct JoinInfo {
  codec::Uuid vault_id;
  codec::Uuid host_device_id;
  std::string host_spake_msg_b64;
  std::string challenge_b64;
  std::uint64_t expires_at_ms = 0;
  bool operator==(const JoinInfo&) const = default;
};
struct Ack {
  bool operator==(const Ack&) const = default;
};
struct ClientAuthPoll {
  std::optional<wire::PairClientAuthPayload> client_auth;
  bool host_confirmed = false;
  bool join_confirmed = false;
  bool rejected = false;
  bool operator==(const ClientAuthPoll&) const = default;
};
struct ConfirmationRecorded {
  std::string side;  // "host" or "join"
  bool accepted = false;
  bool operator==(const ConfirmationRecorded&) const = default;
};
struct BundleStatus {
  std::string status;  // "waiting", "ready", "consumed", "rejected", "expired"
  std::optional<std::string> bundle_b64;
  bool operator==(const BundleStatus&) const = default;
};
struct Error {
  std::string code;
  std::string message;
  bool operator==(const Error&) const = default;
};

using PairFrameResponse =
    std::variant<SessionCreated, JoinInfo, Ack, ClientAuthPoll, ConfirmationRecorded, BundleStatus, Error>;

std::vector<std::uint8_t> encode_frame(const PairFrame& frame);
// The same encodings appended to a writer (the framing writes its length prefix first).
void encode_frame_into(codec::CborWriter& w, const PairFrame& frame);
void encode_response_into(codec::CborWriter& w, const PairFrameResponse& response);
// Reads the first CBOR item of `bytes`; what follows it is ignored.
codec::Decoded<PairFrame> decode_frame(std::span<const std::uint8_t> bytes);
// The same from a body the decoder may keep: a bundle text that fills at least half of it is
// moved down inside `body`'s buffer rather than copied, so it is never held twice. `body` is
// left unspecified.
codec::Decoded<PairFrame> decode_frame(std::string&& body);

std::vector<std::uint8_t> encode_response(const PairFrameResponse& response);
codec::Decoded<PairFrameResponse> decode_response(std::span<const std::uint8_t> bytes);
codec::Decoded<PairFrameResponse> decode_response(std::string&& body);

// The response for errors texts: its variant name and fields, e.g.
//   ConfirmationRecorded { side: "join", accepted: true }
// Tokens and the bundle never appear; each is replaced by kMasked.
inline constexpr std::string_view kMasked = "<redacted>";
std::string debug_text(const PairFrameResponse& response);

// The error response of a store refusal: its code and message.
PairFrameResponse error_frame(const PairError& error);

}  // namespace vault_core::pair::p2p
