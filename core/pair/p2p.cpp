/*
 * Translates pairing requests and responses to and from CBOR maps that carry their message type as
 * a text entry, "op" or "result". Encoding writes that tag first and then the fields of the active
 * variant alternative. Decoding accepts the tag at any position: one pass over the map finds it
 * and holds the other entries as views, and a second pass matches them against the field table of
 * the chosen message. The views point into the input, which must therefore stay in place until the
 * fields are decoded. A large bundle text can take over the input buffer as the last step.
 */
#include "core/pair/p2p.hpp"

#include <algorithm>
#include <array>

#include "core/codec/cbor.hpp"
#include "core/codec/text.hpp"
#include "core/codec/utf8.hpp"

namespace vault_core::pair::p2p {

namespace {

using codec::CborHead;
using codec::CborKind;
using codec::CborReader;
using codec::CborWriter;
using codec::Decoded;
using codec::DecodeStatus;
using codec::RecordField;

// An entry held until the variant is known: its key and its value's bytes, both in the input.
struct Held {
  // Both members are views: an entry costs only this struct however long its value is, and it is
  // valid only as long as the input bytes.
  std::string_view key;
  std::span<const std::uint8_t> value;
};

// The result of the first pass: an index into the tag list that was passed in, and the other
// entries in the order received, not yet checked against any field table.
struct TaggedMap {
  std::size_t variant = 0;
  std::vector<Held> entries;
};

// For the name x and the tags a and b the text is: unknown variant `x`, expected one of `a`, `b`.
std::string unknown_variant(std::string_view name, std::span<const std::string_view> tags) {
  std::string out = "unknown variant `" + std::string(name) + "`, expected one of ";
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(tags[i]) + "`";
  }
  return out;
}

// A map with its tag under `tag_key` anywhere among the entries; the tag is tested when met.
Decoded<TaggedMap> read_tagged_map(CborReader& r, std::string_view tag_key, std::string_view expected,
                                   std::span<const std::string_view> tags) {
  QB_ASSIGN_OR_RETURN(CborHead head, r.peek());
  if (head.kind != CborKind::Map) return codec::invalid_type(head, expected);
  QB_ASSIGN_OR_RETURN(CborReader::Container map, r.enter_map(expected));
  std::optional<std::size_t> variant;
  std::vector<Held> held;
  // An entry may take two bytes on the wire and each one held costs a Held: beyond the few any
  // frame has, what is held stays within the frame's own size.
  const std::size_t frame_bytes = r.offset() + r.remaining();
  // For a 3,200-byte frame and a 32-byte Held the limit is 16 + 100 = 116 entries. The fixed 16
  // keeps small frames from being refused.
  const std::size_t room = 16 + frame_bytes / sizeof(Held);
  for (;;) {
    QB_ASSIGN_OR_RETURN(bool more, r.next(map));
    if (!more) break;
    QB_ASSIGN_OR_RETURN(std::span<const std::uint8_t> key_bytes, r.read_key());
    const std::string_view key = codec::text_of(key_bytes);
    if (key != tag_key) {
      // The value is stepped over as raw bytes because its type depends on the tag, which may come
      // later. Fields unknown to the message are held too and passed over in match_fields.
      QB_ASSIGN_OR_RETURN(std::span<const std::uint8_t> value, r.read_raw_item());
      if (held.size() == room)
        return codec::decode_error("more map entries than a frame of " + std::to_string(frame_bytes) +
                                   " bytes can hold");
      held.push_back({key, value});
      continue;
    }
    // A second tag is refused before its value is read, even if it would repeat the first.
    if (variant) return codec::decode_error("duplicate field `" + std::string(tag_key) + "`");
    QB_ASSIGN_OR_RETURN(CborHead tag_head, r.peek());
    std::string name;
    if (tag_head.kind == CborKind::Text) {
      QB_ASSIGN_OR_RETURN(name, r.read_text());
    } else if (tag_head.kind == CborKind::Bytes) {
      // A tag may also arrive as a byte string; its bytes are compared with the tag names just
      // like text.
      QB_ASSIGN_OR_RETURN(auto raw, r.read_byte_string());
      name.assign(raw.begin(), raw.end());
    } else {
      return codec::invalid_type(tag_head, "str or bytes");
    }
    std::size_t i = 0;
    while (i < tags.size() && tags[i] != name) ++i;
    // An unknown tag ends the decoding here, so entries after it are not read. The found index
    // becomes the case number in the decoders' switches.
    if (i == tags.size()) return codec::decode_error(unknown_variant(name, tags));
    variant = i;
  }
  // Known only after the last entry, since the tag may stand anywhere. An empty map ends here as
  // well.
  if (!variant) return codec::decode_error("missing field `" + std::string(tag_key) + "`");
  return TaggedMap{*variant, std::move(held)};
}

// Matches the held entries against `fields` in the order received; `read` decodes field f's
// value from a reader over that value's bytes.
template <class Read>
DecodeStatus match_fields(const std::vector<Held>& entries, std::span<const RecordField> fields, Read&& read) {
  // One bit per field table position, so a table may have at most 64 fields. With fields 0 and 2
  // seen the value is 5.
  std::uint64_t seen = 0;
  for (const Held& e : entries) {
    std::size_t i = 0;
    while (i < fields.size() && fields[i].name != e.key) ++i;
    // Unknown keys are skipped without decoding their values, so a peer may send additional
    // fields, even repeated ones.
    if (i == fields.size()) continue;
    // Tested before decoding, so a repeated field gives the duplicate error whatever its second
    // value holds.
    if ((seen >> i) & 1) return codec::decode_error("duplicate field `" + std::string(fields[i].name) + "`");
    seen |= std::uint64_t{1} << i;
    // Each value gets its own reader limited to its bytes, so decoding one field can't run into
    // the next entry. The first failure in the order received is the one returned.
    CborReader r(e.value);
    QB_TRY(read(i, r));
  }
  // Missing fields are looked for last, in table order: a bad value that is present is reported
  // ahead of a field that is absent. Optional fields keep the value their struct started with.
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].required && !((seen >> i) & 1))
      return codec::decode_error("missing field `" + std::string(fields[i].name) + "`");
  return {};
}

// A text field that may be large. With an owned input, a definite text is only located here
// and taken by adopt_text once the record is whole; otherwise it is copied out.
DecodeStatus read_large_text(CborReader& v, const std::string* owned, std::string& out,
                             std::optional<std::span<const std::uint8_t>>& at) {
  // When the text is located, `out` is left untouched and `at` tells the caller to fetch it. An
  // empty `at` means the text has to be copied, which the read below does.
  if (owned) {
    QB_ASSIGN_OR_RETURN(at, v.read_text_span());
    if (at) return {};
  }
  QB_ASSIGN_OR_RETURN(out, v.read_text());
  return {};
}

// The located text out of the owned input. When it fills at least half of the input it is moved
// down inside the input's own buffer, so a large bundle is held once, never twice.
std::string adopt_text(std::string&& owned, std::span<const std::uint8_t> at) {
  const std::size_t n = at.size();
  // A text of 2,000 bytes in a 6,150-byte input is copied, since keeping the whole buffer for it
  // would waste more than it saves. One of 6,000 bytes takes the buffer over.
  if (2 * n < owned.size()) return std::string(codec::text_of(at));
  // The offset is taken before the move: afterwards `owned` no longer has to hold the bytes that
  // `at` points to.
  const auto off = static_cast<std::size_t>(at.data() - reinterpret_cast<const std::uint8_t*>(owned.data()));
  std::string out = std::move(owned);
  // With the text at offset 100 of 6,150 bytes, 6,050 remain after the erase, and the resize cuts
  // them to the 6,000 of the text.
  out.erase(0, off);
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), '\0');  // the rest held tokens
  out.resize(n);
  return out;
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Decoded<bool> read_boolean(CborReader& r) {
  // Looks at the head first so that a value of another type is reported as expected "a boolean".
  QB_ASSIGN_OR_RETURN(CborHead h, r.peek());
  if (h.kind != CborKind::True && h.kind != CborKind::False) return codec::invalid_type(h, "a boolean");
  return r.read_bool();
}

// --- requests ---

constexpr std::array<std::string_view, 7> kFrameTags = {"create_session",      "get_join_info", "submit_client_auth",
                                                        "poll_client_auth",    "submit_confirmation",
                                                        "upload_bundle",       "consume_bundle"};

// In these tables the position of a name is the index `i` that the decoder's lambda switches on.
// Reordering a table without its lambda would decode values into the wrong fields.
constexpr RecordField kCreateFields[] = {
    {"vault_id"}, {"host_device_id"}, {"host_spake_msg_b64"}, {"challenge_b64"}, {"ttl_ms"}};
constexpr RecordField kJoinTokenFields[] = {{"session_id"}, {"join_token"}};
constexpr RecordField kSubmitAuthFields[] = {{"session_id"}, {"join_token"}, {"payload"}};
constexpr RecordField kPollFields[] = {{"session_id"}, {"host_token"}};
constexpr RecordField kConfirmFields[] = {{"session_id"}, {"token"}, {"accepted"}};
constexpr RecordField kUploadFields[] = {{"session_id"}, {"host_token"}, {"bundle_b64"}};

// `fields` counts the entries the caller writes after the tag, and the map head announces one more
// for the tag itself. The count must match what follows, or the reader would take the wrong number
// of entries.
void tag(CborWriter& w, std::size_t fields, std::string_view key, std::string_view value) {
  w.begin_map(1 + fields);
  w.write_text(key);
  w.write_text(value);
}

void text_field(CborWriter& w, std::string_view key, std::string_view value) {
  w.write_text(key);
  w.write_text(value);
}

void uuid_field(CborWriter& w, std::string_view key, const codec::Uuid& value) {
  w.write_text(key);
  w.write_uuid(value);
}

// --- responses ---

constexpr std::array<std::string_view, 7> kResponseTags = {
    "session_created", "join_info", "ack", "client_auth_poll", "confirmation_recorded", "bundle_status", "error"};

constexpr RecordField kCreatedFields[] = {{"session_id"}, {"host_token"}, {"join_token"}, {"expires_at_ms"}};
constexpr RecordField kJoinInfoFields[] = {
    {"vault_id"}, {"host_device_id"}, {"host_spake_msg_b64"}, {"challenge_b64"}, {"expires_at_ms"}};
// The fields marked false may be missing from the map. For client_auth a missing entry and a null
// both decode to no payload.
constexpr RecordField kPollResultFields[] = {
    {"client_auth", false}, {"host_confirmed"}, {"join_confirmed"}, {"rejected"}};
constexpr RecordField kRecordedFields[] = {{"side"}, {"accepted"}};
constexpr RecordField kBundleFields[] = {{"status"}, {"bundle_b64", false}};
constexpr RecordField kErrorFields[] = {{"code"}, {"message"}};

std::string bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace

// Gives the bare CBOR body without a length in front; the framing code calls encode_frame_into
// directly to leave room for one.
std::vector<std::uint8_t> encode_frame(const PairFrame& frame) {
  CborWriter w;
  encode_frame_into(w, frame);
  return w.take();
}

void encode_frame_into(CborWriter& w, const PairFrame& frame) {
  // The variant's index picks the tag, so the order of alternatives in PairFrame, the order of
  // kFrameTags and the case numbers in decode_frame_from must agree.
  const std::string_view op = kFrameTags[frame.index()];
  std::visit(
      [&](const auto& f) {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, CreateSession>) {
          tag(w, 5, "op", op);
          uuid_field(w, "vault_id", f.vault_id);
          uuid_field(w, "host_device_id", f.host_device_id);
          text_field(w, "host_spake_msg_b64", f.host_spake_msg_b64);
          text_field(w, "challenge_b64", f.challenge_b64);
          w.write_text("ttl_ms");
          w.write_uint(f.ttl_ms);
        } else if constexpr (std::is_same_v<T, GetJoinInfo> || std::is_same_v<T, ConsumeBundle>) {
          tag(w, 2, "op", op);
          uuid_field(w, "session_id", f.session_id);
          text_field(w, "join_token", f.join_token);
        } else if constexpr (std::is_same_v<T, SubmitClientAuth>) {
          tag(w, 3, "op", op);
          uuid_field(w, "session_id", f.session_id);
          text_field(w, "join_token", f.join_token);
          w.write_text("payload");
          f.payload.write_cbor(w);
        } else if constexpr (std::is_same_v<T, PollClientAuth>) {
          tag(w, 2, "op", op);
          uuid_field(w, "session_id", f.session_id);
          text_field(w, "host_token", f.host_token);
        } else if constexpr (std::is_same_v<T, SubmitConfirmation>) {
          tag(w, 3, "op", op);
          uuid_field(w, "session_id", f.session_id);
          text_field(w, "token", f.token);
          w.write_text("accepted");
          w.write_bool(f.accepted);
        } else {
          // Makes a new alternative without its own branch a compile error instead of encoding it
          // as an upload.
          static_assert(std::is_same_v<T, UploadBundle>);
          tag(w, 3, "op", op);
          uuid_field(w, "session_id", f.session_id);
          text_field(w, "host_token", f.host_token);
          text_field(w, "bundle_b64", f.bundle_b64);
        }
      },
      frame);
}

namespace {

// `owned`, when given, is the buffer `bytes` views; a large bundle text may take it over.
Decoded<PairFrame> decode_frame_from(std::span<const std::uint8_t> bytes, std::string* owned) {
  CborReader r(bytes);
  // Only the tag and the map's structure are checked by this call; field errors come from
  // match_fields in the chosen case.
  QB_ASSIGN_OR_RETURN(TaggedMap m, read_tagged_map(r, "op", "internally tagged enum PairFrame", kFrameTags));
  switch (m.variant) {
    case 0: {
      CreateSession f;
      QB_TRY(match_fields(m.entries, kCreateFields, [&](std::size_t i, CborReader& v) -> DecodeStatus {
        switch (i) {
          case 0: { QB_ASSIGN_OR_RETURN(f.vault_id, v.read_uuid()); return {}; }
          case 1: { QB_ASSIGN_OR_RETURN(f.host_device_id, v.read_uuid()); return {}; }
          case 2: { QB_ASSIGN_OR_RETURN(f.host_spake_msg_b64, v.read_text()); return {}; }
          case 3: { QB_ASSIGN_OR_RETURN(f.challenge_b64, v.read_text()); return {}; }
          default: { QB_ASSIGN_OR_RETURN(f.ttl_ms, v.read_u64()); return {}; }
        }
      }));
      return PairFrame(std::move(f));
    }
    case 1:
    // Both requests carry a session id and a join token, so they share a table and differ only in
    // the struct built at the end.
    case 6: {
      codec::Uuid id;
      std::string token;
      QB_TRY(match_fields(m.entries, kJoinTokenFields, [&](std::size_t i, CborReader& v) -> DecodeStatus {
        if (i == 0) {
          QB_ASSIGN_OR_RETURN(id, v.read_uuid());
        } else {
          QB_ASSIGN_OR_RETURN(token, v.read_text());
        }
        return {};
      }));
      if (m.variant == 1) return PairFrame(GetJoinInfo{id, std::move(token)});
      return PairFrame(ConsumeBundle{id, std::move(token)});
    }
    case 2: {
      SubmitClientAuth f;
      QB_TRY(match_fields(m.entries, kSubmitAuthFields, [&](std::size_t i, CborReader& v) -> DecodeStatus {
        switch (i) {
          case 0: { QB_ASSIGN_OR_RETURN(f.session_id, v.read_uuid()); return {}; }
          case 1: { QB_ASSIGN_OR_RETURN(f.join_token, v.read_text()); return {}; }
          default: { QB_ASSIGN_OR_RETURN(f.payload, wire::PairClientAuthPayload::read_cbor(v)); return {}; }
        }
      }));
      return PairFrame(std::move(f));
    }
    case 3: {
      PollClientAuth f;
      QB_TRY(match_fields(m.entries, kPollFields, [&](std::size_t i, CborReader& v) -> DecodeStatus {
        if (i == 0) {
          QB_ASSIGN_OR_RETURN(f.session_id, v.read_uuid());
        } else {
          QB_ASSIGN_OR_RETURN(f.host_token, v.read_text());
        }
        return {};
      }));
      return PairFrame(std::move(f));
    }
    case 4: {
      SubmitConfirmation f;
      QB_TRY(match_fields(m.entries, kConfirmFields, [&](std::size_t i, CborReader& v) -> DecodeStatus {
        switch (i) {
          case 0: { QB_ASSIGN_OR_RETURN(f.session_id, v.read_uuid()); return {}; }
          case 1: { QB_ASSIGN_OR_RETURN(f.token, v.read_text()); return {}; }
          default: { QB_ASSIGN_OR_RETURN(f.accepted, read_boolean(v)); return {}; }
        }
      }));
      return PairFrame(std::move(f));
    }
    // Stands for variant 5, the upload. read_tagged_map returns only indexes inside kFrameTags, so
    // no other value gets here.
    default: {
      UploadBundle f;
      std::optional<std::span<const std::uint8_t>> bundle_at;
      QB_TRY(match_fields(m.entries, kUploadFields, [&](std::size_t i, CborReader& v) -> DecodeStatus {
        switch (i) {
          case 0: { QB_ASSIGN_OR_RETURN(f.session_id, v.read_uuid()); return {}; }
          case 1: { QB_ASSIGN_OR_RETURN(f.host_token, v.read_text()); return {}; }
          default: return read_large_text(v, owned, f.bundle_b64, bundle_at);
        }
      }));
      // Must follow match_fields: the held keys and values are views into `owned`, which this call
      // may move from. The other fields are already copied into `f`. `bundle_at` is set only when
      // `owned` was given, so the pointer is not null here.
      if (bundle_at) f.bundle_b64 = adopt_text(std::move(*owned), *bundle_at);
      return PairFrame(std::move(f));
    }
  }
}

}  // namespace

// Without an owned buffer the bundle text is copied out, and the caller's bytes are left as they
// are.
Decoded<PairFrame> decode_frame(std::span<const std::uint8_t> bytes) { return decode_frame_from(bytes, nullptr); }

// The body is passed both as the bytes to read and as the buffer to reuse; treat it as used up
// after the call, whether or not a bundle was moved out of it.
Decoded<PairFrame> decode_frame(std::string&& body) { return decode_frame_from(bytes_of(body), &body); }

std::vector<std::uint8_t> encode_response(const PairFrameResponse& response) {
  CborWriter w;
  encode_response_into(w, response);
  return w.take();
}

void encode_response_into(CborWriter& w, const PairFrameResponse& response) {
  // As with requests, the variant's index picks the tag, so PairFrameResponse, kResponseTags and
  // the cases in decode_response_from must keep one order.
  const std::string_view result = kResponseTags[response.index()];
  std::visit(
      [&](const auto& f) {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, SessionCreated>) {
          tag(w, 4, "result", result);
          uuid_field(w, "session_id", f.session_id);
          text_field(w, "host_token", f.host_token);
          text_field(w, "join_token", f.join_token);
          w.write_text("expires_at_ms");
          w.write_uint(f.expires_at_ms);
        } else if constexpr (std::is_same_v<T, JoinInfo>) {
          tag(w, 5, "result", result);
          uuid_field(w, "vault_id", f.vault_id);
          uuid_field(w, "host_device_id", f.host_device_id);
          text_field(w, "host_spake_msg_b64", f.host_spake_msg_b64);
          text_field(w, "challenge_b64", f.challenge_b64);
          w.write_text("expires_at_ms");
          w.write_uint(f.expires_at_ms);
        } else if constexpr (std::is_same_v<T, Ack>) {
          // An Ack is a map with the tag as its single entry.
          tag(w, 0, "result", result);
        } else if constexpr (std::is_same_v<T, ClientAuthPoll>) {
          tag(w, 4, "result", result);
          w.write_text("client_auth");
          // A missing payload is written as null rather than left out, so the announced count of 4
          // fields holds in both cases.
          if (f.client_auth) {
            f.client_auth->write_cbor(w);
          } else {
            w.write_null();
          }
          w.write_text("host_confirmed");
          w.write_bool(f.host_confirmed);
          w.write_text("join_confirmed");
          w.write_bool(f.join_confirmed);
          w.write_text("rejected");
          w.write_bool(f.rejected);
        } else if constexpr (std::is_same_v<T, ConfirmationRecorded>) {
          tag(w, 2, "result", result);
          text_field(w, "side", f.side);
          w.write_text("accepted");
          w.write_bool(f.accepted);
        } else if constexpr (std::is_same_v<T, BundleStatus>) {
          tag(w, 2, "result", result);
          text_field(w, "status", f.status);
          w.write_text("bundle_b64");
          // Null stands for no bundle, which differs from an empty text: the decoder turns the
          // first into an empty optional and the second into a present, empty string.
          if (f.bundle_b64) {
            w.write_text(*f.bundle_b64);
          } else {
            w.write_null();
          }
        } else {
          static_assert(std::is_same_v<T, Error>);
          tag(w, 2, "result", result);
          text_field(w, "code", f.code);
          text_field(w, "message", f.message);
        }
      },
      response);
}

namespace {

Decoded<PairFrameResponse> decode_response_from(std::span<const std::uint8_t> bytes, std::string* owned) {
  CborReader r(bytes);
  QB_ASSIGN_OR_RETURN(TaggedMap m,
                      read_tagged_map(r, "result", "internally tagged enum PairFrameResponse", kResponseTags));
  switch (m.variant) {
    case 0: {
      SessionCreated f;
      QB_TRY(match_fields(m.entries, kCreatedFields, [&](std::size_t i, CborReader& v) -> DecodeStatus {
        switch (i) {
          case 0: { QB_ASSIGN_OR_RETURN(f.session_id, v.read_uuid()); return {}; }
          case 1: { QB_ASSIGN_OR_RETURN(f.host_token, v.read_text()); return {}; }
          case 2: { QB_ASSIGN_OR_RETURN(f.join_token, v.read_text()); return {}; }
          default: { QB_ASSIGN_OR_RETURN(f.expires_at_ms, v.read_u64()); return {}; }
        }
      }));
      return PairFrameResponse(std::move(f));
    }
    case 1: {
      JoinInfo f;
      QB_TRY(match_fields(m.entries, kJoinInfoFields, [&](std::size_t i, CborReader& v) -> DecodeStatus {
        switch (i) {
          case 0: { QB_ASSIGN_OR_RETURN(f.vault_id, v.read_uuid()); return {}; }
          case 1: { QB_ASSIGN_OR_RETURN(f.host_device_id, v.read_uuid()); return {}; }
          case 2: { QB_ASSIGN_OR_RETURN(f.host_spake_msg_b64, v.read_text()); return {}; }
          case 3: { QB_ASSIGN_OR_RETURN(f.challenge_b64, v.read_text()); return {}; }
          default: { QB_ASSIGN_OR_RETURN(f.expires_at_ms, v.read_u64()); return {}; }
        }
      }));
      return PairFrameResponse(std::move(f));
    }
    case 2:
      // Further entries in an Ack are accepted and ignored, though read_tagged_map has already had
      // to walk over them.
      return PairFrameResponse(Ack{});
    case 3: {
      ClientAuthPoll f;
      QB_TRY(match_fields(m.entries, kPollResultFields, [&](std::size_t i, CborReader& v) -> DecodeStatus {
        switch (i) {
          case 0: {
            // Null gives an empty optional; anything else must decode as a full payload.
            QB_ASSIGN_OR_RETURN(f.client_auth,
                                v.read_optional([&] { return wire::PairClientAuthPayload::read_cbor(v); }));
            return {};
          }
          case 1: { QB_ASSIGN_OR_RETURN(f.host_confirmed, read_boolean(v)); return {}; }
          case 2: { QB_ASSIGN_OR_RETURN(f.join_confirmed, read_boolean(v)); return {}; }
          default: { QB_ASSIGN_OR_RETURN(f.rejected, read_boolean(v)); return {}; }
        }
      }));
      return PairFrameResponse(std::move(f));
    }
    case 4: {
      ConfirmationRecorded f;
      QB_TRY(match_fields(m.entries, kRecordedFields, [&](std::size_t i, CborReader& v) -> DecodeStatus {
        if (i == 0) {
          // The side is kept as received: this step does not compare it with the known side names.
          // The same goes for the status text of a bundle answer.
          QB_ASSIGN_OR_RETURN(f.side, v.read_text());
        } else {
          QB_ASSIGN_OR_RETURN(f.accepted, read_boolean(v));
        }
        return {};
      }));
      return PairFrameResponse(std::move(f));
    }
    case 5: {
      BundleStatus f;
      std::optional<std::span<const std::uint8_t>> bundle_at;
      QB_TRY(match_fields(m.entries, kBundleFields, [&](std::size_t i, CborReader& v) -> DecodeStatus {
        if (i == 0) {
          QB_ASSIGN_OR_RETURN(f.status, v.read_text());
          return {};
        }
        // Null is tested before the optional is filled, so that an absent bundle leaves it empty.
        QB_ASSIGN_OR_RETURN(bool absent, v.read_null());
        if (absent) return {};
        // emplace makes the optional present before the text is read. A text that is only located
        // leaves an empty string here until adopt_text replaces it below.
        return read_large_text(v, owned, f.bundle_b64.emplace(), bundle_at);
      }));
      // Runs last for the same reason as in the upload request: the entries just matched are views
      // into the buffer that may be taken over.
      if (bundle_at) f.bundle_b64 = adopt_text(std::move(*owned), *bundle_at);
      return PairFrameResponse(std::move(f));
    }
    default: {
      Error f;
      QB_TRY(match_fields(m.entries, kErrorFields, [&](std::size_t i, CborReader& v) -> DecodeStatus {
        if (i == 0) {
          QB_ASSIGN_OR_RETURN(f.code, v.read_text());
        } else {
          QB_ASSIGN_OR_RETURN(f.message, v.read_text());
        }
        return {};
      }));
      return PairFrameResponse(std::move(f));
    }
  }
}

}  // namespace

Decoded<PairFrameResponse> decode_response(std::span<const std::uint8_t> bytes) {
  return decode_response_from(bytes, nullptr);
}

// For a body the caller no longer needs: a bundle that fills at least half of it keeps this buffer
// instead of being copied.
Decoded<PairFrameResponse> decode_response(std::string&& body) {
  return decode_response_from(bytes_of(body), &body);
}

// Renders a response for display with both session tokens and the bundle masked. A present bundle
// still shows as Some and an absent one as None, so the text tells whether one was sent. The
// client auth payload is rendered by its own debug method.
std::string debug_text(const PairFrameResponse& response) {
  const std::string masked(kMasked);
  return std::visit(
      [&](const auto& f) -> std::string {
        using T = std::decay_t<decltype(f)>;
        using wire::debug_quoted;
        if constexpr (std::is_same_v<T, SessionCreated>) {
          return "SessionCreated { session_id: " + f.session_id.to_string() + ", host_token: " + masked +
                 ", join_token: " + masked + ", expires_at_ms: " + std::to_string(f.expires_at_ms) + " }";
        } else if constexpr (std::is_same_v<T, JoinInfo>) {
          return "JoinInfo { vault_id: " + f.vault_id.to_string() + ", host_device_id: " + f.host_device_id.to_string() +
                 ", host_spake_msg_b64: " + debug_quoted(f.host_spake_msg_b64) +
                 ", challenge_b64: " + debug_quoted(f.challenge_b64) +
                 ", expires_at_ms: " + std::to_string(f.expires_at_ms) + " }";
        } else if constexpr (std::is_same_v<T, Ack>) {
          return "Ack";
        } else if constexpr (std::is_same_v<T, ClientAuthPoll>) {
          return "ClientAuthPoll { client_auth: " + (f.client_auth ? "Some(" + f.client_auth->debug() + ")" : "None") +
                 ", host_confirmed: " + bool_text(f.host_confirmed) + ", join_confirmed: " + bool_text(f.join_confirmed) +
                 ", rejected: " + bool_text(f.rejected) + " }";
        } else if constexpr (std::is_same_v<T, ConfirmationRecorded>) {
          return "ConfirmationRecorded { side: " + debug_quoted(f.side) + ", accepted: " + bool_text(f.accepted) + " }";
        } else if constexpr (std::is_same_v<T, BundleStatus>) {
          // The bundle carries the vault's header: masked like a token.
          return "BundleStatus { status: " + debug_quoted(f.status) +
                 ", bundle_b64: " + (f.bundle_b64 ? "Some(" + masked + ")" : std::string("None")) + " }";
        } else {
          return "Error { code: " + debug_quoted(f.code) + ", message: " + debug_quoted(f.message) + " }";
        }
      },
      response);
}

PairFrameResponse error_frame(const PairError& error) {
  // The code is copied into a string because the frame owns its texts. For a TooMany error made by
  // a factory, the message carries the limit to the peer.
  return Error{std::string(error.code()), error.message()};
}

}  // namespace vault_core::pair::p2p
