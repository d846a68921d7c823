/*
 * Turns sync requests and responses into CBOR maps inside length-prefixed frames and reads them
 * back. On the way out, the size of the encoding is computed first, the frame header is made from
 * it, and then the body is written into a buffer reserved for that size. Size functions, key
 * counts and writers therefore describe the same layout and have to change together. On the way
 * in, the frame reader gathers header and body from chunks of whatever length and hands the
 * finished body to a decoder that dispatches on field indexes.
 */
#include "core/sync/transport.hpp"

#include <algorithm>

#include "core/codec/cbor.hpp"

namespace vault_core::sync {

namespace {

using codec::CborReader;
using codec::Decoded;
using codec::DecodeStatus;

// Length of a CBOR head for this argument: the initial byte plus 0, 1, 2, 4 or 8 argument bytes.
// The thresholds have to match DirectWriter::head, or the announced frame length and the body
// disagree. 23 takes 1 byte, 24 takes 2 and 256 takes 3.
std::uint64_t head_size(std::uint64_t arg) {
  if (arg < 24) return 1;
  if (arg <= 0xFF) return 2;
  if (arg <= 0xFFFF) return 3;
  if (arg <= 0xFFFFFFFFull) return 5;
  return 9;
}

std::uint64_t key_size(std::string_view key) { return head_size(key.size()) + key.size(); }

// Size as an array of integers: an element below 24 fits in its head byte, a larger one needs a
// second byte. For {5, 200} that is 1 for the array head, 2 for the elements and 1 extra for the
// 200, so 4 bytes.
std::uint64_t blob_size(const Blob& b) {
  std::uint64_t n = head_size(b.size()) + b.size();
  for (std::uint8_t x : b) n += x >= 24;
  return n;
}

std::uint64_t list_size(const std::vector<Blob>& list) {
  std::uint64_t n = head_size(list.size());
  for (const Blob& b : list) n += blob_size(b);
  return n;
}

// The fields both records share, from `version_vector` on; what the writer emits for them.
template <class R>
std::uint64_t common_size(const R& r, std::uint64_t& keys) {
  // Each term has its counterpart in write_common under the same condition, and each optional
  // field counted into keys is tested the same way in key_count. A new shared field has to go into
  // all three.
  std::uint64_t n = key_size("version_vector") + blob_size(r.version_vector);
  n += key_size("ops") + list_size(r.ops);
  keys += 2;
  if (r.snapshot) n += key_size("snapshot") + blob_size(*r.snapshot), ++keys;
  if (r.checkpoint_cursor) n += key_size("checkpoint_cursor") + head_size(*r.checkpoint_cursor), ++keys;
  if (r.checkpoint_tip) n += key_size("checkpoint_tip") + blob_size(*r.checkpoint_tip), ++keys;
  if (!r.checkpoints.empty()) n += key_size("checkpoints") + list_size(r.checkpoints), ++keys;
  n += key_size("checkpoints_has_more") + 1, ++keys;
  if (!r.approvals.empty()) n += key_size("approvals") + list_size(r.approvals), ++keys;
  if (!r.audits.empty()) n += key_size("audits") + list_size(r.audits), ++keys;
  return n;
}

// Writes straight into a buffer sized by encoded_size: a general writer costs a call per byte of
// every blob, which dominates for snapshots of tens of MiB.
class DirectWriter {
 public:
  explicit DirectWriter(std::uint64_t size) { out_.reserve(size); }
  // Puts the major type in the top three bits and writes the argument in its shortest form,
  // big-endian. Major 4 with 500 gives m = 0x80 and n = 2, hence 0x99 0x01 0xF4.
  void head(std::uint8_t major, std::uint64_t arg) {
    const auto m = static_cast<std::uint8_t>(major << 5);
    if (arg < 24) {
      out_.push_back(static_cast<std::uint8_t>(m | arg));
      return;
    }
    int n = arg <= 0xFF ? 1 : arg <= 0xFFFF ? 2 : arg <= 0xFFFFFFFFull ? 4 : 8;
    // The low five bits 24, 25, 26 and 27 announce 1, 2, 4 and 8 argument bytes.
    out_.push_back(static_cast<std::uint8_t>(m | (n == 1 ? 24 : n == 2 ? 25 : n == 4 ? 26 : 27)));
    for (int i = n - 1; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(arg >> (8 * i)));
  }
  void write_uint(std::uint64_t v) { head(0, v); }
  void write_text(std::string_view t) {
    head(3, t.size());
    out_.insert(out_.end(), t.begin(), t.end());
  }
  void write_uuid(const codec::Uuid& id) {
    head(2, id.bytes.size());
    out_.insert(out_.end(), id.bytes.begin(), id.bytes.end());
  }
  void write_byte_array(std::span<const std::uint8_t> b) {
    head(4, b.size());
    for (std::uint8_t x : b) {
      // 0x18 is the head of an unsigned integer whose value follows in one byte; below 24 the
      // value is its own head. blob_size counts by the same rule.
      if (x >= 24) out_.push_back(0x18);
      out_.push_back(x);
    }
  }
  void begin_array(std::uint64_t n) { head(4, n); }
  void begin_map(std::uint64_t n) { head(5, n); }
  void write_bool(bool v) { out_.push_back(v ? 0xF5 : 0xF4); }
  void write_null() { out_.push_back(0xF6); }
  // Moves the buffer out, so it has to be the last call on a writer.
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

void write_list(DirectWriter& w, const std::vector<Blob>& list) {
  w.begin_array(list.size());
  for (const Blob& b : list) w.write_byte_array(b);
}

// `fixed` counts the keys written whatever the record holds: version_vector, ops and
// checkpoints_has_more plus the record's own, which makes 5 for a request and 6 for a response.
template <class R>
std::uint64_t key_count(const R& r, std::uint64_t fixed) {
  // Each condition adds 0 or 1. The map head goes out before the fields, so a count that differs
  // from what write_common emits would make a reader stop early or run past the map. A request
  // with a snapshot and one audit has 5 + 2 = 7 keys.
  return fixed + r.snapshot.has_value() + r.checkpoint_cursor.has_value() + r.checkpoint_tip.has_value() +
         !r.checkpoints.empty() + !r.approvals.empty() + !r.audits.empty();
}

template <class R>
void write_common(DirectWriter& w, const R& r) {
  w.write_text("version_vector");
  w.write_byte_array(r.version_vector);
  w.write_text("ops");
  write_list(w, r.ops);
  if (r.snapshot) {
    w.write_text("snapshot");
    w.write_byte_array(*r.snapshot);
  }
  if (r.checkpoint_cursor) {
    w.write_text("checkpoint_cursor");
    w.write_uint(*r.checkpoint_cursor);
  }
  if (r.checkpoint_tip) {
    w.write_text("checkpoint_tip");
    w.write_byte_array(*r.checkpoint_tip);
  }
  if (!r.checkpoints.empty()) {
    w.write_text("checkpoints");
    write_list(w, r.checkpoints);
  }
  w.write_text("checkpoints_has_more");
  w.write_bool(r.checkpoints_has_more);
  if (!r.approvals.empty()) {
    w.write_text("approvals");
    write_list(w, r.approvals);
  }
  if (!r.audits.empty()) {
    w.write_text("audits");
    write_list(w, r.audits);
  }
}

// At most `room` items. A blob may be empty and take one byte on the wire, yet each one held
// costs a Blob: unbounded, a list of empty blobs would take some 24 times the message's size.
Decoded<std::vector<Blob>> read_list(CborReader& r, std::size_t room, std::size_t message_bytes) {
  QB_ASSIGN_OR_RETURN(auto c, r.enter_array("a sequence"));
  std::vector<Blob> out;
  for (;;) {
    QB_ASSIGN_OR_RETURN(bool more, r.next(c));
    if (!more) break;
    // Tested only once another item is known to follow, so a list of exactly `room` items passes,
    // and so does an empty list when `room` is 0.
    if (out.size() == room)
      return codec::decode_error("more list items than a message of " + std::to_string(message_bytes) +
                                 " bytes can hold");
    QB_ASSIGN_OR_RETURN(Blob b, r.read_bytes());
    out.push_back(std::move(b));
  }
  return out;
}

Decoded<std::optional<Blob>> read_optional_blob(CborReader& r) {
  return r.read_optional([&] { return r.read_bytes(); });
}

// Reads the value of one of the shared fields (index into the shared part, starting at
// version_vector); the record's own fields are handled by the caller.
template <class R>
DecodeStatus read_common(CborReader& r, std::size_t field, R& out) {
  // Beyond a few dozen items, what the record's lists hold in all stays within the message's size.
  const std::size_t message_bytes = r.offset() + r.remaining();
  // The four lists share one allowance, so items already read reduce it. With a 24-byte Blob, a
  // message of 2400 bytes allows 64 + 100 = 164 items; after 150 ops, 14 remain for the next list.
  const std::size_t all = 64 + message_bytes / sizeof(Blob);
  const std::size_t held = out.ops.size() + out.checkpoints.size() + out.approvals.size() + out.audits.size();
  // Clamped because an unsigned difference below zero would wrap to a huge room.
  const std::size_t room = all - std::min(held, all);
  switch (field) {
    case 0: {
      QB_ASSIGN_OR_RETURN(out.version_vector, r.read_bytes());
      return {};
    }
    case 1: {
      QB_ASSIGN_OR_RETURN(out.ops, read_list(r, room, message_bytes));
      return {};
    }
    case 2: {
      QB_ASSIGN_OR_RETURN(out.snapshot, read_optional_blob(r));
      return {};
    }
    case 3: {
      QB_ASSIGN_OR_RETURN(out.checkpoint_cursor, r.read_optional([&] { return r.read_u64(); }));
      return {};
    }
    case 4: {
      QB_ASSIGN_OR_RETURN(out.checkpoint_tip, read_optional_blob(r));
      return {};
    }
    case 5: {
      QB_ASSIGN_OR_RETURN(out.checkpoints, read_list(r, room, message_bytes));
      return {};
    }
    case 6: {
      QB_ASSIGN_OR_RETURN(out.checkpoints_has_more, r.read_bool());
      return {};
    }
    case 7: {
      QB_ASSIGN_OR_RETURN(out.approvals, read_list(r, room, message_bytes));
      return {};
    }
    // Index 8, audits. A larger index would land here too, so callers have to handle their own
    // fields before delegating.
    default: {
      QB_ASSIGN_OR_RETURN(out.audits, read_list(r, room, message_bytes));
      return {};
    }
  }
}

IoError invalid_data(std::string message) { return IoError{IoError::Kind::InvalidData, std::move(message)}; }

template <class R>
std::variant<std::vector<std::uint8_t>, IoError> frame_of(const R& r, std::vector<std::uint8_t> (*encode)(const R&)) {
  // The length comes from encoded_size, so an oversized record is refused before the encoder
  // allocates anything. It has to equal the size of the encoded body exactly, or the receiver
  // looks for the end of the frame in the wrong place.
  auto header = frame_header_for(encoded_size(r));
  if (auto* e = std::get_if<IoError>(&header)) return *e;
  const auto& h = std::get<0>(header);
  std::vector<std::uint8_t> body = encode(r);
  std::vector<std::uint8_t> out;
  out.reserve(h.size() + body.size());
  out.insert(out.end(), h.begin(), h.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace

std::uint64_t encoded_size(const SyncRequest& r) {
  // Starts at the two id keys, and common_size adds the others. A UUID takes 17 bytes, one head
  // byte and 16 of content. The map head is added last because its size depends on the final key
  // count.
  std::uint64_t keys = 2;
  std::uint64_t n = key_size("vault_id") + 17 + key_size("device_id") + 17 + common_size(r, keys);
  return head_size(keys) + n;
}

std::uint64_t encoded_size(const SyncResponse& r) {
  std::uint64_t keys = 1;
  std::uint64_t n = key_size("device_id") + 17 + common_size(r, keys);
  // A bool is one byte and so is a null error. key_size also serves for the error text, since keys
  // and text values are encoded alike.
  n += key_size("accepted") + 1 + key_size("error") + (r.error ? key_size(*r.error) : 1);
  keys += 2;
  return head_size(keys) + n;
}

std::vector<std::uint8_t> encode_sync_request(const SyncRequest& r) {
  DirectWriter w(encoded_size(r));
  w.begin_map(key_count(r, 5));
  w.write_text("vault_id");
  w.write_uuid(r.vault_id);
  w.write_text("device_id");
  w.write_uuid(r.device_id);
  write_common(w, r);
  return w.take();
}

std::vector<std::uint8_t> encode_sync_response(const SyncResponse& r) {
  DirectWriter w(encoded_size(r));
  w.begin_map(key_count(r, 6));
  w.write_text("device_id");
  w.write_uuid(r.device_id);
  write_common(w, r);
  w.write_text("accepted");
  w.write_bool(r.accepted);
  w.write_text("error");
  if (r.error) w.write_text(*r.error);
  else w.write_null();
  return w.take();
}

Decoded<SyncRequest> decode_sync_request(std::span<const std::uint8_t> body) {
  // next_field answers with an index into this table, and read_common expects version_vector at 0
  // through audits at 8, so the shared fields have to stay contiguous and in that order. Here they
  // start at 2: ops is 3 and is passed on as 1.
  static constexpr codec::RecordField kFields[] = {
      {"vault_id"},          {"device_id"},         {"version_vector"},        {"ops"},
      {"snapshot", false},   {"checkpoint_cursor", false}, {"checkpoint_tip", false}, {"checkpoints", false},
      {"checkpoints_has_more", false}, {"approvals", false}, {"audits", false}};
  CborReader r(body);
  QB_ASSIGN_OR_RETURN(codec::RecordReader rec, codec::RecordReader::open(r, kFields));
  // Optional fields missing from the map keep these defaults. That matches the encoder, which
  // leaves out empty lists and absent values.
  SyncRequest out;
  for (;;) {
    QB_ASSIGN_OR_RETURN(std::optional<std::size_t> f, rec.next_field());
    if (!f) break;
    if (*f == 0) {
      QB_ASSIGN_OR_RETURN(out.vault_id, r.read_uuid());
    } else if (*f == 1) {
      QB_ASSIGN_OR_RETURN(out.device_id, r.read_uuid());
    } else {
      QB_TRY(read_common(r, *f - 2, out));
    }
  }
  return out;
}

Decoded<SyncResponse> decode_sync_response(std::span<const std::uint8_t> body) {
  // The shared fields sit at 1 to 9 here, with accepted and error behind them at 10 and 11.
  static constexpr codec::RecordField kFields[] = {
      {"device_id"},       {"version_vector"},           {"ops"},
      {"snapshot", false}, {"checkpoint_cursor", false}, {"checkpoint_tip", false},
      {"checkpoints", false}, {"checkpoints_has_more", false}, {"approvals", false},
      {"audits", false},   {"accepted"},                 {"error", false}};
  CborReader r(body);
  QB_ASSIGN_OR_RETURN(codec::RecordReader rec, codec::RecordReader::open(r, kFields));
  SyncResponse out;
  for (;;) {
    QB_ASSIGN_OR_RETURN(std::optional<std::size_t> f, rec.next_field());
    if (!f) break;
    if (*f == 0) {
      QB_ASSIGN_OR_RETURN(out.device_id, r.read_uuid());
    } else if (*f == 10) {
      QB_ASSIGN_OR_RETURN(out.accepted, r.read_bool());
    } else if (*f == 11) {
      QB_ASSIGN_OR_RETURN(out.error, r.read_optional([&] { return r.read_text(); }));
    } else {
      // 10 and 11 are taken out above; passed on as 9 and 10 they would reach read_common's
      // default case and be read as audits.
      QB_TRY(read_common(r, *f - 1, out));
    }
  }
  return out;
}

// ---- Framing ----

std::variant<std::array<std::uint8_t, net::kFrameHeaderSize>, IoError> frame_header_for(std::uint64_t body_size) {
  // Has to precede the cast: 4294967296 would become 0 in 32 bits and announce an empty body.
  if (body_size > kMaxFrameBody) return invalid_data(net::frame_too_large(body_size, kMaxFrameBody));
  return net::encode_frame_length(static_cast<std::uint32_t>(body_size));
}

std::variant<std::vector<std::uint8_t>, IoError> write_sync_frame(const SyncRequest& r) {
  return frame_of(r, &encode_sync_request);
}
std::variant<std::vector<std::uint8_t>, IoError> write_sync_frame(const SyncResponse& r) {
  return frame_of(r, &encode_sync_response);
}

// Fills the header first, then the body, and keeps partial state between calls. Given 00 00 and
// then 00 02 AA BB CC, the first call takes 2 bytes and the second 4, leaving CC to the caller.
// Once complete or failed, it takes nothing.
std::size_t LengthPrefixedReader::feed(std::span<const std::uint8_t> bytes) {
  std::size_t taken = 0;
  while (wants_more() && taken < bytes.size()) {
    if (!length_) {
      header_[header_len_++] = bytes[taken++];
      if (header_len_ < header_.size()) continue;
      const std::uint32_t n = net::decode_frame_length(header_);
      // Checked before length_ is set, so no body byte is stored; the header bytes still count as
      // taken.
      if (n > limit_) {
        error_ = invalid_data(net::frame_too_large(n, limit_));
        break;
      }
      length_ = n;
      // No body byte will come to trigger the completion test at the end of the loop, so an empty
      // body is completed here.
      if (n == 0) complete_ = true;
      continue;
    }
    // Stops at the end of this frame. The growth that follows at least doubles the capacity to
    // limit copying, but is capped at the length: with 1000 bytes held at capacity 1000, 200
    // arriving and a length of 1500, it reserves 1500 and not 2000.
    const std::size_t want = std::min<std::size_t>(*length_ - body_.size(), bytes.size() - taken);
    // Grow with what arrived, never straight to the announced length.
    if (body_.size() + want > body_.capacity())
      body_.reserve(std::min<std::size_t>(*length_, std::max(body_.size() + want, 2 * body_.capacity())));
    body_.insert(body_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(taken),
                 bytes.begin() + static_cast<std::ptrdiff_t>(taken + want));
    taken += want;
    if (body_.size() == *length_) complete_ = true;
  }
  return taken;
}

void LengthPrefixedReader::end_of_stream() {
  // Changes nothing after completion or an earlier error. A stream that ends before the first
  // header byte counts as cut off too.
  if (wants_more()) error_ = IoError{IoError::Kind::UnexpectedEof, "unexpected end of file"};
}

template <class Record>
typename SyncFrameReader<Record>::Step SyncFrameReader<Record>::feed(std::span<const std::uint8_t> bytes,
                                                                     std::size_t* consumed) {
  // A reader serves one frame: after its record or error, further calls take 0 bytes and get the
  // "frame already read" error.
  const std::size_t n = finished_ ? 0 : frame_.feed(bytes);
  if (consumed) *consumed = n;
  return step();
}

template <class Record>
typename SyncFrameReader<Record>::Step SyncFrameReader<Record>::end_of_stream() {
  if (!finished_) frame_.end_of_stream();
  return step();
}

template <class Record>
typename SyncFrameReader<Record>::Step SyncFrameReader<Record>::step() {
  if (finished_) return IoError{IoError::Kind::Other, "frame already read"};
  if (frame_.error()) {
    finished_ = true;
    return *frame_.error();
  }
  // Neither failed nor whole: the caller has to feed more or report the end of the stream.
  if (!frame_.complete()) return std::monostate{};
  // Set before decoding, so a body that does not decode ends the reader as well and the buffer is
  // moved out only once.
  finished_ = true;
  const std::vector<std::uint8_t> body = frame_.take_body();
  if constexpr (std::is_same_v<Record, SyncRequest>) {
    auto r = decode_sync_request(body);
    if (!r) return invalid_data(std::move(r).error().message);
    return std::move(*r);
  } else {
    auto r = decode_sync_response(body);
    if (!r) return invalid_data(std::move(r).error().message);
    return std::move(*r);
  }
}

// The member templates are defined in this file, so only the records instantiated here can be
// linked elsewhere. Another record type needs its own line here and its own branch in step.
template class SyncFrameReader<SyncRequest>;
template class SyncFrameReader<SyncResponse>;

}  // namespace vault_core::sync
