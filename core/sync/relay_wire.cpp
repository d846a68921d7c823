/*
 * Converts relay messages between JSON and C++ values, and pulls ids, times and payloads out of
 * single CBOR and JSON records. A pull answer streams through PullSax, which fills the RelayItem
 * lists directly, so long payload arrays are not first built as a JSON tree. Push requests are
 * appended to one string, and both directions take their key names from the kRecs table. The later
 * readers parse a whole record, so that a malformed one is refused, but return just the few values
 * their callers need.
 */
#include "core/sync/relay_wire.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "core/codec/cbor.hpp"
#include "core/codec/json.hpp"
#include "core/crdt/vv.hpp"

namespace vault_core::sync {

namespace {

using codec::DecodeError;
using codec::JsonValue;

// The values index kRecs, so both must keep the same order.
enum class Rec : std::uint8_t { Op, Checkpoint, Snapshot, Approval, Audit };

// What differs between the five item kinds on the wire. Each is read into the same RelayItem:
// `id_key` names the JSON key of its id, `number_key` that of its number, and `expecting` is the
// type name used in error texts.
struct RecSpec {
  std::string_view expecting;
  std::string_view id_key;
  std::string_view number_key;
  bool has_device_seq;
};

// For example, {"device_id":"d","seq":7,"payload":[1]} in `ops` gives id "d" and number 7, while a
// checkpoint takes its number from `timestamp` and may also carry `device_seq`.
constexpr std::array<RecSpec, 5> kRecs = {{
    {"struct RelayOp", "device_id", "seq", false},
    {"struct RelayCheckpoint", "device_id", "timestamp", true},
    {"struct RelaySnapshot", "device_id", "created_at", false},
    {"struct RelayApproval", "request_id", "updated_at", false},
    {"struct RelayAudit", "audit_id", "timestamp", false},
}};

const RecSpec& spec(Rec r) { return kRecs[static_cast<std::size_t>(r)]; }

// Fields of PullOpsResponse in declaration order.
enum TopField : int { kVv, kOps, kCheckpoints, kHasMore, kSnapshots, kApprovals, kAudits, kTopCount };
// The position of a key is its TopField value and also its bit in Frame::seen, so the order must
// match the enum.
constexpr std::array<std::string_view, kTopCount> kTopKeys = {
    "version_vector", "ops", "checkpoints", "checkpoints_has_more", "snapshots", "approvals", "audits"};

// Fields of an item.
enum ItemField : int { kId, kNumber, kPayload, kDeviceSeq };

constexpr int kSkipNext = -2;  // the value of an unknown key
// No key is waiting for its value. Like kSkipNext it is negative, so it cannot be mistaken for a
// real field index.
constexpr int kNoField = -1;
constexpr std::size_t kMaxDepth = 128;

// The library's message without its exception tag and without the echo of the input.
std::string parser_message(const char* what) {
  std::string_view m(what);
  if (!m.empty() && m[0] == '[') {
    if (auto p = m.find("] "); p != std::string_view::npos) m.remove_prefix(p + 2);
  }
  if (auto p = m.find("; last read"); p != std::string_view::npos) m = m.substr(0, p);
  std::string out;
  for (char c : m) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f) out.push_back(c);
  }
  return out;
}

// SAX handler with an explicit stack: the parser calls one method per token, and a false return
// stops it. key() notes the pending field in the top frame, expect() derives from that what value
// may follow, and scalar(), open() and close() store the value and clear the field. The first
// error is kept.
class PullSax {
 public:
  // Beyond a few dozen entries, what the answer's version vector and lists hold stays within the
  // body's own size: an entry may take five bytes of text and each one held costs some forty.
  explicit PullSax(std::size_t body_bytes) : body_bytes_(body_bytes), room_(64 * sizeof(RelayItem) + body_bytes) {}

  bool null() { return scalar(JsonValue()); }
  bool boolean(bool b) { return scalar(JsonValue::boolean(b)); }
  bool number_integer(std::int64_t i) { return scalar(JsonValue::signed_int(i)); }
  bool number_unsigned(std::uint64_t u) {
    // The hot path: one byte of a payload.
    if (!frames_.empty() && frames_.back().kind == Kind::Payload) {
      if (u > 0xFF) return fail("invalid value: integer `" + std::to_string(u) + "`, expected u8");
      // The Payload frame is on top, so the item being filled is the frame beneath it.
      item_below().payload.push_back(static_cast<std::uint8_t>(u));
      return true;
    }
    return scalar(JsonValue::unsigned_int(u));
  }
  bool number_float(double d, const std::string& /*raw*/) { return scalar(JsonValue::floating(d)); }
  bool string(std::string& s) {
    // A payload may also arrive as a JSON string; its bytes are taken as they are, with no base64
    // or hex decoding.
    if (expect() == Expect::ByteList) {
      frames_.back().item.payload.assign(s.begin(), s.end());
      frames_.back().field = kNoField;
      return true;
    }
    return scalar(JsonValue::string(std::move(s)));
  }
  bool binary(nlohmann::json::binary_t& /*b*/) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t /*n*/) { return open(true); }
  bool start_array(std::size_t /*n*/) { return open(false); }
  // Known keys may appear once, tracked by one bit each in `seen`: `ops` has index 1 and so uses
  // mask 2. Unknown keys are accepted, repeats included, and their values are skipped.
  bool key(std::string& k) {
    Frame& f = frames_.back();
    switch (f.kind) {
      case Kind::Top:
        for (int i = 0; i < kTopCount; ++i) {
          if (k != kTopKeys[static_cast<std::size_t>(i)]) continue;
          if (f.seen & (1u << i)) return fail("duplicate field `" + k + "`");
          f.seen |= 1u << i;
          f.field = i;
          return true;
        }
        f.field = kSkipNext;
        return true;
      case Kind::Item: {
        const RecSpec& s = spec(f.rec);
        int field = kSkipNext;
        if (k == s.id_key) field = kId;
        else if (k == s.number_key) field = kNumber;
        else if (k == "payload") field = kPayload;
        else if (s.has_device_seq && k == "device_seq") field = kDeviceSeq;
        if (field >= 0) {
          if (f.seen & (1u << field)) return fail("duplicate field `" + k + "`");
          f.seen |= 1u << field;
        }
        f.field = field;
        return true;
      }
      case Kind::Vv:
        // Kept until the number arrives, when scalar() appends the pair.
        f.vv_key = std::move(k);
        return true;
      default:
        return true;  // inside a skipped value
    }
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t /*pos*/, const std::string& /*token*/, const nlohmann::detail::exception& ex) {
    // An error after the top object has closed can only come from text behind it. An error already
    // recorded is more precise and is not replaced.
    if (!error_) error_ = done_ ? std::string("trailing characters") : parser_message(ex.what());
    return false;
  }

  const std::optional<std::string>& error() const { return error_; }
  // Moves the result out, so it is meant to be called once, after a successful parse.
  PullOpsResponse take() { return std::move(out_); }

 private:
  // Kind says which container a frame stands for; Expect says which value may come next.
  enum class Kind : std::uint8_t { Top, Vv, List, Item, Payload, Skip };
  enum class Expect : std::uint8_t { TopObject, VvObject, List, Bool, U64, Item, ByteList, U8, String, Skip, Nothing };

  // One open container. `rec` and `list` serve List frames, `item` and `rec` Item frames, `vv_key`
  // Vv frames and `skip_depth` Skip frames. `field` is the pending key and `seen` the set of known
  // keys met so far.
  struct Frame {
    Kind kind = Kind::Top;
    Rec rec = Rec::Op;
    int field = kNoField;
    std::uint32_t seen = 0;
    std::size_t skip_depth = 0;
    // Points at a vector member of out_, which stays in place while parsing, even when the vector
    // itself grows.
    std::vector<RelayItem>* list = nullptr;
    RelayItem item;
    std::string vv_key;
  };

  static Frame make(Kind k) {
    Frame f;
    f.kind = k;
    return f;
  }

  bool fail(std::string message) {
    if (!error_) error_ = std::move(message);
    return false;
  }

  // Charges the fixed size of one entry before it is stored. Testing before subtracting keeps the
  // unsigned `room_` from wrapping.
  bool hold(std::size_t bytes) {
    if (bytes > room_) return fail("more entries than a body of " + std::to_string(body_bytes_) + " bytes can hold");
    room_ -= bytes;
    return true;
  }

  // Needs at least two frames. It is called with a Payload frame on top, and open() pushes that
  // frame only above an Item.
  RelayItem& item_below() { return frames_[frames_.size() - 2].item; }

  // Called for list fields alone, so the default case stands for kAudits; the same holds in
  // rec_for.
  std::vector<RelayItem>* list_for(int field) {
    switch (field) {
      case kOps: return &out_.ops;
      case kCheckpoints: return &out_.checkpoints;
      case kSnapshots: return &out_.snapshots;
      case kApprovals: return &out_.approvals;
      default: return &out_.audits;
    }
  }
  static Rec rec_for(int field) {
    switch (field) {
      case kOps: return Rec::Op;
      case kCheckpoints: return Rec::Checkpoint;
      case kSnapshots: return Rec::Snapshot;
      case kApprovals: return Rec::Approval;
      default: return Rec::Audit;
    }
  }

  // Changes nothing, so it can be asked repeatedly for one token. An empty stack means either that
  // the top object has not started or, with done_ set, that it has ended.
  Expect expect() const {
    if (frames_.empty()) return done_ ? Expect::Nothing : Expect::TopObject;
    const Frame& f = frames_.back();
    switch (f.kind) {
      case Kind::Top:
        if (f.field == kSkipNext) return Expect::Skip;
        if (f.field == kVv) return Expect::VvObject;
        if (f.field == kHasMore) return Expect::Bool;
        return Expect::List;
      case Kind::Vv: return Expect::U64;
      case Kind::List: return Expect::Item;
      case Kind::Item:
        if (f.field == kId) return Expect::String;
        if (f.field == kNumber || f.field == kDeviceSeq) return Expect::U64;
        if (f.field == kPayload) return Expect::ByteList;
        return Expect::Skip;
      case Kind::Payload: return Expect::U8;
      case Kind::Skip: return Expect::Skip;
    }
    return Expect::Nothing;
  }

  std::string_view expected_text(Expect e) const {
    switch (e) {
      case Expect::TopObject: return "struct PullOpsResponse";
      case Expect::VvObject: return "a map";
      case Expect::List:
      case Expect::ByteList: return "a sequence";
      case Expect::Bool: return "a boolean";
      case Expect::U64: return "u64";
      case Expect::U8: return "u8";
      case Expect::String: return "a string";
      // An item is expected while its List frame is on top, so that frame's `rec` names the type.
      case Expect::Item: return spec(frames_.back().rec).expecting;
      default: return "nothing";
    }
  }

  bool type_error(const std::string& found, Expect e) {
    return fail("invalid type: " + found + ", expected " + std::string(expected_text(e)));
  }

  bool scalar(const JsonValue& v) {
    const Expect e = expect();
    if (e == Expect::Skip) {
      // Directly under Top or Item the unknown key has now had its value, so it is cleared. Inside
      // a Skip frame no field is tracked.
      if (frames_.back().kind != Kind::Skip) frames_.back().field = kNoField;
      return true;
    }
    if (e == Expect::U64 || e == Expect::U8) {
      // The parser reports non-negative integers as unsigned, so a signed one is negative: the
      // right type, but out of range.
      if (v.kind() == JsonValue::Kind::Signed)
        return fail("invalid value: " + v.describe() + ", expected " + std::string(expected_text(e)));
      // With U8 expected, one of these two checks returns, because number_unsigned stores payload
      // bytes itself. The storing below is therefore for U64 values.
      if (v.kind() != JsonValue::Kind::Unsigned) return type_error(v.describe(), e);
      const std::uint64_t u = *v.get_u64();
      Frame& f = frames_.back();
      if (f.kind == Kind::Vv) {
        if (!hold(sizeof(out_.version_vector.front()))) return false;
        out_.version_vector.emplace_back(std::move(f.vv_key), u);
        f.vv_key.clear();
      } else if (f.field == kNumber) {
        f.item.number = u;
      } else {
        f.item.device_seq = u;
      }
      f.field = kNoField;
      return true;
    }
    if (e == Expect::Bool && v.kind() == JsonValue::Kind::Bool) {
      out_.checkpoints_has_more = *v.get_bool();
      frames_.back().field = kNoField;
      return true;
    }
    if (e == Expect::String && v.kind() == JsonValue::Kind::String) {
      frames_.back().item.id = *v.get_string();
      frames_.back().field = kNoField;
      return true;
    }
    if (e == Expect::Nothing) return fail("trailing characters");
    // Null ends here too when it is the value of a known field: it is a type error, not an absent
    // field.
    return type_error(v.describe(), e);
  }

  bool open(bool is_object) {
    if (frames_.size() >= kMaxDepth) return fail("recursion limit exceeded");
    const Expect e = expect();
    const std::string found = is_object ? "map" : "sequence";
    switch (e) {
      case Expect::Skip:
        // Nested containers inside a skipped value raise a counter instead of adding frames. For
        // [[1],{}] under an unknown key, the depth goes 1, 2, 1, 2, 1, 0, and at 0 close() pops
        // the single frame.
        if (frames_.back().kind == Kind::Skip) {
          ++frames_.back().skip_depth;
          return true;
        }
        frames_.push_back(make(Kind::Skip));
        frames_.back().skip_depth = 1;
        return true;
      case Expect::TopObject:
        if (!is_object) return type_error(found, e);
        frames_.push_back(make(Kind::Top));
        return true;
      case Expect::VvObject:
        if (!is_object) return type_error(found, e);
        frames_.push_back(make(Kind::Vv));
        return true;
      case Expect::List: {
        if (is_object) return type_error(found, e);
        // The list's target and record kind come from the pending field of the Top frame, so it
        // has to be read before the List frame is pushed on top.
        const int field = frames_.back().field;
        Frame f = make(Kind::List);
        f.rec = rec_for(field);
        f.list = list_for(field);
        frames_.push_back(std::move(f));
        return true;
      }
      case Expect::Item: {
        if (!is_object) return type_error(found, e);
        Frame f = make(Kind::Item);
        // Copied from the List frame while that is still on top; key() and close() need it to know
        // the item's key names.
        f.rec = frames_.back().rec;
        frames_.push_back(std::move(f));
        return true;
      }
      case Expect::ByteList:
        if (is_object) return type_error(found, e);
        frames_.back().item.payload.clear();
        frames_.push_back(make(Kind::Payload));
        return true;
      default:
        if (e == Expect::Nothing) return fail("trailing characters");
        return type_error(found, e);
    }
  }

  bool close() {
    Frame& f = frames_.back();
    switch (f.kind) {
      case Kind::Skip:
        if (--f.skip_depth > 0) return true;
        frames_.pop_back();
        break;
      case Kind::Top:
        // `ops` is the one required field: {"ops":[]} is a complete answer, and the other fields
        // then keep their defaults.
        if (!(f.seen & (1u << kOps))) return fail("missing field `ops`");
        frames_.pop_back();
        done_ = true;
        return true;
      case Kind::Item: {
        const RecSpec& s = spec(f.rec);
        // Presence is judged by `seen`, not by value, so an empty id, a zero number or an empty
        // payload still counts as present. A missing `device_seq` is accepted and keeps its
        // default.
        if (!(f.seen & (1u << kId))) return fail("missing field `" + std::string(s.id_key) + "`");
        if (!(f.seen & (1u << kNumber))) return fail("missing field `" + std::string(s.number_key) + "`");
        if (!(f.seen & (1u << kPayload))) return fail("missing field `payload`");
        if (!hold(sizeof(RelayItem))) return false;
        // `f` refers to the frame that pop_back destroys, so the item is moved out first. After
        // the pop, the top frame is the List it belongs to.
        RelayItem item = std::move(f.item);
        frames_.pop_back();
        frames_.back().list->push_back(std::move(item));
        return true;
      }
      // Vv, List and Payload frames have nothing left to hand over: their contents already went to
      // out_ or to the item below.
      default:
        frames_.pop_back();
        break;
    }
    // The container just closed was the value of a field.
    if (!frames_.empty() && frames_.back().kind != Kind::Skip && frames_.back().kind != Kind::List)
      frames_.back().field = kNoField;
    return true;
  }

  std::size_t body_bytes_;
  std::size_t room_;
  std::vector<Frame> frames_;
  PullOpsResponse out_;
  // Tells an empty stack after the top object from one before it.
  bool done_ = false;
  std::optional<std::string> error_;
};

// Uses a table built on first use, which spares a number conversion per payload byte. Entry [0]
// holds the digit count and the digits follow: 7 is stored as 1,'7' and 255 as 3,'2','5','5'. The
// bytes 7 and 255 are written as [7,255], and an empty span as [].
void append_bytes(std::string& out, std::span<const std::uint8_t> bytes) {
  static const auto kDigits = [] {
    std::array<std::array<char, 4>, 256> t{};
    for (int i = 0; i < 256; ++i) {
      const std::string s = std::to_string(i);
      t[static_cast<std::size_t>(i)][0] = static_cast<char>(s.size());
      for (std::size_t j = 0; j < s.size(); ++j) t[static_cast<std::size_t>(i)][j + 1] = s[j];
    }
    return t;
  }();
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(',');
    const auto& d = kDigits[bytes[i]];
    out.append(d.data() + 1, static_cast<std::size_t>(d[0]));
  }
  out.push_back(']');
}

// Writes one named list with the keys that PullSax expects for the same kind, so a change to kRecs
// alters reading and writing together. An empty list is written as "name":[].
void append_items(std::string& out, std::string_view name, const std::vector<RelayItem>& items, Rec rec) {
  const RecSpec& s = spec(rec);
  out += '"';
  out += name;
  out += "\":[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    const RelayItem& it = items[i];
    if (i) out.push_back(',');
    out += "{\"";
    out += s.id_key;
    out += "\":\"";
    out += it.id;
    out += "\",\"";
    out += s.number_key;
    out += "\":";
    out += std::to_string(it.number);
    out += ",\"payload\":";
    append_bytes(out, it.payload);
    if (s.has_device_seq) {
      out += ",\"device_seq\":";
      out += std::to_string(it.device_seq);
    }
    out.push_back('}');
  }
  out.push_back(']');
}

}  // namespace

codec::Decoded<PullOpsResponse> read_pull_ops_response(std::string_view body) {
  // The parser would skip a byte order mark silently, so it is refused here first.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") return DecodeError{"byte order mark before JSON text"};
  // The parser takes a NUL byte as the end of the input, so without this check text after it would
  // go unnoticed.
  if (auto nul = body.find('\0'); nul != std::string_view::npos)
    return DecodeError{"NUL byte in JSON text at byte " + std::to_string(nul)};
  try {
    PullSax sax(body.size());
    const bool ok = nlohmann::json::sax_parse(body.data(), body.data() + body.size(), &sax,
                                              nlohmann::json::input_format_t::json, /*strict=*/true,
                                              /*ignore_comments=*/false);
    if (!ok || sax.error()) return DecodeError{sax.error().value_or("invalid JSON")};
    return sax.take();
  } catch (const std::exception& e) {
    // Exceptions from the library or from a failed allocation become decode errors too, so callers
    // have one way of failing to handle.
    return DecodeError{std::string("JSON parse: ") + e.what()};
  }
}

std::string write_push_ops_request(const PushOpsRequest& r) {
  std::size_t size = 128;
  for (const auto* list : {&r.ops, &r.checkpoints, &r.snapshots, &r.approvals, &r.audits})
    for (const RelayItem& it : *list) size += 96 + it.id.size() + it.payload.size() * 4;
  std::string out;
  out.reserve(size);
  out.push_back('{');
  append_items(out, "ops", r.ops, Rec::Op);
  out.push_back(',');
  append_items(out, "checkpoints", r.checkpoints, Rec::Checkpoint);
  out.push_back(',');
  append_items(out, "snapshots", r.snapshots, Rec::Snapshot);
  out.push_back(',');
  append_items(out, "approvals", r.approvals, Rec::Approval);
  out.push_back(',');
  append_items(out, "audits", r.audits, Rec::Audit);
  out.push_back('}');
  return out;
}

// Accepts four spellings: 32 plain digits, 36 characters with hyphens, 38 with braces and 45 with
// a "urn:uuid:" prefix in all lower or all upper case. `offset` counts the characters stripped in
// front, so errors give positions in the original text: a bad first digit after a brace is
// reported at 1 + 0 + 1 = 2.
codec::Decoded<codec::Uuid> parse_uuid_text(std::string_view t) {
  std::string_view body = t;
  std::size_t offset = 0;
  if (t.size() == 45 && (t.substr(0, 9) == "urn:uuid:" || t.substr(0, 9) == "URN:UUID:")) {
    body = t.substr(9);
    offset = 9;
  } else if (t.size() == 38 && t.front() == '{' && t.back() == '}') {
    body = t.substr(1, 36);
    offset = 1;
  } else if (t.size() != 32 && t.size() != 36) {
    return DecodeError{"invalid length: expected 32, 36, 38 or 45 characters, found " + std::to_string(t.size())};
  }
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    // Hyphens pass at any position of the 36-character form here; whether they stand in the right
    // places is left to Uuid::parse below.
    if (hex || (c == '-' && body.size() == 36)) continue;
    std::string shown;
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f) {
      shown = std::string(1, c);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      shown = std::string("\\x") + kHex[u >> 4] + kHex[u & 0xF];
    }
    return DecodeError{"invalid character: expected [0-9a-fA-F-], found `" + shown + "` at " +
                       std::to_string(offset + i + 1)};
  }
  // Declared outside the block because `body` becomes a view into it and is still used afterwards.
  std::string hyphenated;
  if (body.size() == 32) {
    for (std::size_t i = 0; i < 32; ++i) {
      // Gives groups of 8, 4, 4, 4 and 12 digits, the layout handed to Uuid::parse.
      if (i == 8 || i == 12 || i == 16 || i == 20) hyphenated.push_back('-');
      hyphenated.push_back(body[i]);
    }
    body = hyphenated;
  }
  if (auto u = codec::Uuid::parse(body)) return *u;
  return DecodeError{"invalid group layout"};
}

// ---- Labels ----

codec::Decoded<SnapshotLabel> read_snapshot_label(std::span<const std::uint8_t> record) {
  // next_field returns a position in this table, so the order must match the cases of the switch
  // below.
  static constexpr codec::RecordField kFields[] = {{"device_id"}, {"version_vector"}, {"state_hash"},
                                                   {"data"},      {"signature"},      {"created_at"}};
  codec::CborReader r(record);
  QB_ASSIGN_OR_RETURN(codec::RecordReader rec, codec::RecordReader::open(r, kFields));
  SnapshotLabel out;
  for (;;) {
    QB_ASSIGN_OR_RETURN(std::optional<std::size_t> f, rec.next_field());
    if (!f) break;
    switch (*f) {
      case 0: {
        QB_ASSIGN_OR_RETURN(out.device_id, r.read_uuid());
        break;
      }
      case 1: {
        // The label does not need this value, but it has to be read: the reader moves forward
        // through the record, and the next field starts where this one ends. Reading it as a
        // version vector also refuses a malformed one. The hash, data and signature below are
        // consumed for the same reason.
        QB_ASSIGN_OR_RETURN(crdt::VersionVector vv, crdt::VersionVector::read(r));
        (void)vv;
        break;
      }
      case 2: {
        std::array<std::uint8_t, 32> hash{};
        QB_TRY(r.read_byte_array(hash));
        break;
      }
      case 3:
      case 4: {
        QB_ASSIGN_OR_RETURN(std::vector<std::uint8_t> bytes, r.read_bytes());
        (void)bytes;
        break;
      }
      default: {
        QB_ASSIGN_OR_RETURN(out.created_at, r.read_u64());
        break;
      }
    }
  }
  return out;
}

namespace {

DecodeError status_text(const Status& s) { return DecodeError{s.error().text()}; }

// Accepts both spellings of bytes: a string, taken byte for byte, or an array of integers from 0
// to 255. [1,256] gives no value, whereas an empty array gives an empty vector, so callers can
// tell an empty payload from a wrong type.
std::optional<std::vector<std::uint8_t>> bytes_of_value(const JsonValue& v) {
  if (const std::string* s = v.get_string()) return std::vector<std::uint8_t>(s->begin(), s->end());
  const JsonValue::Array* a = v.get_array();
  if (!a) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(a->size());
  for (const JsonValue& b : *a) {
    auto u = b.get_u64();
    if (!u || *u > 0xFF) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(*u));
  }
  return out;
}

}  // namespace

codec::Decoded<std::vector<std::uint8_t>> read_envelope_payload(std::string_view envelope) {
  codec::JsonLimits limits;
  // Sets the byte limit to the length of this input, in place of the default.
  limits.max_bytes = envelope.size();
  auto parsed = codec::parse_json(envelope, limits);
  if (!parsed) return DecodeError{parsed.error().text()};
  const JsonValue& v = *parsed;
  if (const JsonValue::Array* seq = v.get_array()) {
    // The five fields in their order.
    if (seq->size() != 5) return DecodeError{"invalid length " + std::to_string(seq->size()) + ", expected struct SignedEnvelope with 5 elements"};
    // The payload is the fourth field, after schema, signer and signing time.
    auto payload = bytes_of_value((*seq)[3]);
    if (!payload) return DecodeError{"invalid type: " + (*seq)[3].describe() + ", expected a sequence"};
    return std::move(*payload);
  }
  codec::JsonRecord rec(v, "struct SignedEnvelope");
  const std::uint64_t schema = rec.required_u64("schema");
  rec.required_uuid("signer_device_id");
  rec.required_u64("signed_at_ms");
  const JsonValue* payload_value = rec.optional_value("payload");
  const JsonValue* signature_value = rec.optional_value("signature");
  // The getters above return plain values and leave errors to finish(), so nothing they returned
  // is used before this check.
  if (Status s = rec.finish(); !s) return status_text(s);
  if (schema > 0xFF) return DecodeError{"invalid value: integer `" + std::to_string(schema) + "`, expected u8"};
  if (!payload_value) return DecodeError{"missing field `payload`"};
  if (!signature_value) return DecodeError{"missing field `signature`"};
  auto payload = bytes_of_value(*payload_value);
  if (!payload) return DecodeError{"invalid type: " + payload_value->describe() + ", expected a sequence"};
  // The converted signature is dropped: this tests its form, and verifies nothing against the
  // payload.
  if (!bytes_of_value(*signature_value))
    return DecodeError{"invalid type: " + signature_value->describe() + ", expected a sequence"};
  return std::move(*payload);
}

codec::Decoded<ApprovalLabel> read_approval_label(std::string_view record) {
  codec::JsonLimits limits;
  limits.max_bytes = record.size();
  auto parsed = codec::parse_json(record, limits);
  if (!parsed) return DecodeError{parsed.error().text()};
  codec::JsonRecord rec(*parsed, "struct ApprovalRecord");
  const JsonValue* request = rec.optional_value("request");
  const JsonValue* decision = rec.optional_value("decision");
  // Errors in the outer record are reported before the request or the decision is opened.
  if (Status s = rec.finish(); !s) return status_text(s);
  if (!request) return DecodeError{"missing field `request`"};
  codec::JsonRecord req(*request, "struct ApprovalRequest");
  ApprovalLabel out;
  out.request_id = req.required_uuid("request_id");
  out.updated_at = req.required_u64("created_at_ms");
  if (Status s = req.finish(); !s) return status_text(s);
  if (decision) {
    codec::JsonRecord dec(*decision, "struct ApprovalDecision");
    const std::uint64_t decided = dec.required_u64("decided_at_ms");
    if (Status s = dec.finish(); !s) return status_text(s);
    // A decision's time replaces the creation time without comparing the two: created at 1,000 and
    // decided at 5,000 gives 5,000, and an undecided request keeps 1,000.
    out.updated_at = decided;
  }
  return out;
}

}  // namespace vault_core::sync
