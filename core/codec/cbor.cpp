/*
 * Writes CBOR items with the shortest heads and reads them through a cursor, pos_, that moves over
 * the input without building a tree. Reads start from head_at, which decodes one head and leaves
 * the cursor alone; the typed readers check the kind and then advance. Arrays and maps are entered
 * with enter_map or enter_array and walked with next until it returns false, which is also what
 * lowers depth_ again. RecordReader sits on top and turns map keys into field indexes. Buffers
 * that may hold secrets grow through append_wiping, which depends on no other code reallocating
 * them.
 */
#include "core/codec/cbor.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/codec/utf8.hpp"
#include "core/platform.hpp"
#include "core/codec/text.hpp"

namespace vault_core::codec {

namespace {

constexpr std::uint8_t kMajorUnsigned = 0;
constexpr std::uint8_t kMajorNegative = 1;
constexpr std::uint8_t kMajorBytes = 2;
constexpr std::uint8_t kMajorText = 3;
constexpr std::uint8_t kMajorArray = 4;
constexpr std::uint8_t kMajorMap = 5;
constexpr std::uint8_t kFalse = 0xF4;
constexpr std::uint8_t kTrue = 0xF5;
constexpr std::uint8_t kNull = 0xF6;

constexpr std::uint64_t kTagPositiveBignum = 2;
constexpr std::uint64_t kTagNegativeBignum = 3;

// Appends to a buffer that may hold secrets: an outgrown buffer is wiped before it is freed.
void append_wiping(std::vector<std::uint8_t>& v, const std::uint8_t* p, std::size_t n) {
  if (n == 0) return;
  if (v.capacity() - v.size() < n) {
    std::vector<std::uint8_t> grown;
    // Growth at least doubles, so long outputs are copied few times. The reserve leaves room for
    // the insert below, which would otherwise reallocate by itself and free the old bytes unwiped.
    grown.reserve(std::max({v.size() + n, v.capacity() * 2, std::size_t{64}}));
    grown.assign(v.begin(), v.end());
    // Comes before the swap, after which the old buffer belongs to grown and is freed at the end
    // of the block.
    platform::secure_wipe(v.data(), v.size());
    v.swap(grown);
  }
  // p must not point into v, since growing has by now wiped and freed the old buffer.
  v.insert(v.end(), p, p + n);
}

void wipe(std::vector<std::uint8_t>& v) {
  platform::secure_wipe(v.data(), v.size());
  v.clear();
}

// Wipes a scratch buffer on every way out; a buffer moved into the result is empty by then.
struct WipeOnExit {
  // A reference to the caller's buffer: declare the guard after the buffer, so that it is
  // destroyed first.
  std::vector<std::uint8_t>& v;
  ~WipeOnExit() { wipe(v); }
};

// Exponent 0 marks subnormals, in steps of 2^-24, and 31 marks infinity or NaN. Otherwise the
// hidden leading bit is added as 1024: 0x3C00 has exponent 15 and mantissa 0, so 1024 * 2^-10 =
// 1.0.
double half_to_double(std::uint16_t h) {
  const int exp = (h >> 10) & 0x1F;
  const int mant = h & 0x3FF;
  double v;
  if (exp == 0)
    v = std::ldexp(mant, -24);
  else if (exp != 31)
    v = std::ldexp(mant + 1024, exp - 25);
  else
    v = mant == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
  return (h & 0x8000) ? -v : v;
}

// Shortest round-trip decimal, always with a decimal point for finite values ("1.0", "1.5").
std::string render_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  // Fixed notation can run to over 300 characters for very large or very small doubles, which this
  // size covers.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string render_negative(std::uint64_t n) {
  // A negative head stores n for the value -1 - n, so n = 4 prints as "-5". For the largest n the
  // addition below would wrap to 0, hence the literal.
  if (n == std::numeric_limits<std::uint64_t>::max()) return "-18446744073709551616";
  return "-" + std::to_string(n + 1);
}

DecodeError malformed(std::size_t pos, std::string_view why) {
  return decode_error("malformed CBOR at byte " + std::to_string(pos) + ": " + std::string(why));
}

}  // namespace

// ---------------------------------------------------------------- writer

CborWriter& CborWriter::operator=(CborWriter&& o) noexcept {
  // Without this test a self-assignment would wipe the writer's own output. Otherwise the old
  // content is wiped before its buffer is replaced.
  if (this != &o) {
    wipe(buf_);
    buf_ = std::move(o.buf_);
    o.buf_.clear();
  }
  return *this;
}

// Covers whatever was written but not handed out by take().
CborWriter::~CborWriter() { platform::secure_wipe(buf_.data(), buf_.size()); }

void CborWriter::append(const std::uint8_t* p, std::size_t n) { append_wiping(buf_, p, n); }

// The top three bits of the first byte hold the major type. The low five hold an argument below
// 24, or 24 to 27 to announce 1, 2, 4 or 8 bytes in big-endian order. The value 500 with major
// type 0 becomes 0x19 0x01 0xF4.
void CborWriter::head(std::uint8_t major, std::uint64_t arg) {
  std::uint8_t b[9];
  std::size_t n;
  const auto m = static_cast<std::uint8_t>(major << 5);
  if (arg < 24) {
    b[0] = static_cast<std::uint8_t>(m | arg);
    n = 1;
  } else {
    std::size_t width;
    if (arg <= 0xFF) {
      b[0] = m | 24;
      width = 1;
    } else if (arg <= 0xFFFF) {
      b[0] = m | 25;
      width = 2;
    } else if (arg <= 0xFFFF'FFFF) {
      b[0] = m | 26;
      width = 4;
    } else {
      b[0] = m | 27;
      width = 8;
    }
    for (std::size_t i = 0; i < width; ++i) b[1 + i] = static_cast<std::uint8_t>(arg >> (8 * (width - 1 - i)));
    n = 1 + width;
  }
  append(b, n);
}

void CborWriter::write_uint(std::uint64_t value) { head(kMajorUnsigned, value); }
void CborWriter::write_negative(std::uint64_t n) { head(kMajorNegative, n); }
// Negative values are stored as -1 - value, so -5 becomes 4. Adding 1 before negating keeps the
// smallest int64 from overflowing.
void CborWriter::write_int(std::int64_t value) {
  if (value >= 0)
    head(kMajorUnsigned, static_cast<std::uint64_t>(value));
  else
    head(kMajorNegative, static_cast<std::uint64_t>(-(value + 1)));
}
void CborWriter::write_bytes(std::span<const std::uint8_t> bytes) {
  head(kMajorBytes, bytes.size());
  append(bytes.data(), bytes.size());
}
void CborWriter::write_text(std::string_view text) {
  head(kMajorText, text.size());
  append(bytes_of(text).data(), text.size());
}
void CborWriter::write_uuid(const Uuid& id) { write_bytes(id.bytes); }
void CborWriter::write_byte_array(std::span<const std::uint8_t> bytes) {
  head(kMajorArray, bytes.size());
  // Each element gets its own head, so 200 takes two bytes, 0x18 0xC8.
  for (std::uint8_t b : bytes) head(kMajorUnsigned, b);
}
void CborWriter::begin_array(std::uint64_t count) { head(kMajorArray, count); }
// The count is in pairs, so twice as many items must follow. Keeping to the count is the caller's
// duty, here as for arrays.
void CborWriter::begin_map(std::uint64_t count) { head(kMajorMap, count); }
void CborWriter::write_null() { append(&kNull, 1); }
void CborWriter::write_bool(bool value) { append(value ? &kTrue : &kFalse, 1); }
// Adds no head: the bytes must already be encoded items, such as a span from read_raw_item, or the
// items after them are misread.
void CborWriter::write_raw(std::span<const std::uint8_t> bytes) { append(bytes.data(), bytes.size()); }

// Moves the buffer out, so no second copy stays behind, and leaves the writer empty for further
// use. Wiping the result is up to the caller.
std::vector<std::uint8_t> CborWriter::take() {
  std::vector<std::uint8_t> out = std::move(buf_);
  buf_.clear();
  return out;
}

// ---------------------------------------------------------------- descriptions

std::string describe(const CborHead& h) {
  // Integers, booleans and floats are quoted with their value; strings, bytes and containers give
  // their kind alone, so their content does not end up in error texts.
  switch (h.kind) {
    case CborKind::Unsigned: return "integer `" + std::to_string(h.arg) + "`";
    case CborKind::Negative: return "integer `" + render_negative(h.arg) + "`";
    case CborKind::Bytes: return "bytes";
    case CborKind::Text: return "string";
    case CborKind::Array: return "sequence";
    case CborKind::Map: return "map";
    case CborKind::Tag: return "tag";
    case CborKind::False: return "boolean `false`";
    case CborKind::True: return "boolean `true`";
    case CborKind::Null: return "null";
    case CborKind::Undefined: return "undefined";
    case CborKind::Simple: return "simple";
    case CborKind::Float: return "floating point `" + render_float(h.float_value) + "`";
    case CborKind::Break: return "break";
  }
  return "unknown";
}

DecodeError invalid_type(const CborHead& found, std::string_view expected) {
  return decode_error("invalid type: " + describe(found) + ", expected " + std::string(expected));
}

DecodeError invalid_integer_value(std::uint64_t value, std::string_view expected) {
  return decode_error("invalid value: integer `" + std::to_string(value) + "`, expected " + std::string(expected));
}

// ---------------------------------------------------------------- reader

DecodeError CborReader::truncated() const {
  // The offset is the end of the input, not the start of the item that ran short.
  return decode_error("unexpected end of input at byte " + std::to_string(in_.size()));
}

// Decodes the head at pos without moving the cursor. size covers the head alone, 1 to 9 bytes;
// whether a string's content fits is left to payload.
Decoded<CborHead> CborReader::head_at(std::size_t pos) const {
  if (pos >= in_.size()) return truncated();
  const std::uint8_t ib = in_[pos];
  const std::uint8_t major = ib >> 5;
  const std::uint8_t ai = ib & 0x1F;
  CborHead h;
  h.size = 1;
  std::uint64_t arg = ai;
  if (ai >= 24 && ai <= 27) {
    const std::size_t width = std::size_t{1} << (ai - 24);
    // Written as a subtraction, which cannot wrap because pos is below the input size here.
    if (in_.size() - pos - 1 < width) return truncated();
    arg = 0;
    // The value is not compared with its width, so the longer form 0x18 0x05 reads as 5 just like
    // 0x05.
    for (std::size_t i = 0; i < width; ++i) arg = arg << 8 | in_[pos + 1 + i];
    h.size += width;
  } else if (ai >= 28 && ai <= 30) {
    return malformed(pos, "reserved additional information");
  } else if (ai == 31) {
    if (major == 7) {
      h.kind = CborKind::Break;
      return h;
    }
    // Strings, arrays and maps, major types 2 to 5, are the kinds that may have an open length.
    if (major < kMajorBytes || major > kMajorMap) return malformed(pos, "indefinite length on a non-container");
    h.indefinite = true;
    // Otherwise the 31 would pass for a length.
    arg = 0;
  }
  h.arg = arg;
  switch (major) {
    case 0: h.kind = CborKind::Unsigned; break;
    case 1: h.kind = CborKind::Negative; break;
    case 2: h.kind = CborKind::Bytes; break;
    case 3: h.kind = CborKind::Text; break;
    case 4: h.kind = CborKind::Array; break;
    case 5: h.kind = CborKind::Map; break;
    case 6: h.kind = CborKind::Tag; break;
    default:
      switch (ai) {
        case 20: h.kind = CborKind::False; break;
        case 21: h.kind = CborKind::True; break;
        case 22: h.kind = CborKind::Null; break;
        case 23: h.kind = CborKind::Undefined; break;
        case 24:
          // The two-byte form is not allowed for small values: 0xF8 0x14 would be a second
          // spelling of false.
          if (arg < 32) return malformed(pos, "invalid simple value");
          h.kind = CborKind::Simple;
          break;
        case 25:
          h.kind = CborKind::Float;
          h.float_value = half_to_double(static_cast<std::uint16_t>(arg));
          break;
        case 26: {
          h.kind = CborKind::Float;
          const auto bits = static_cast<std::uint32_t>(arg);
          float f;
          // Copies the bit pattern as it stands; the widening to double that follows is exact.
          std::memcpy(&f, &bits, sizeof f);
          h.float_value = f;
          break;
        }
        case 27:
          h.kind = CborKind::Float;
          std::memcpy(&h.float_value, &arg, sizeof h.float_value);
          break;
        default: h.kind = CborKind::Simple; break;  // simple values 0..19
      }
  }
  return h;
}

Decoded<std::span<const std::uint8_t>> CborReader::payload(const CborHead& h, std::size_t head_pos) const {
  const std::size_t start = head_pos + h.size;
  // Compared against what is left instead of adding to start, since a length near 2^64 would wrap.
  // The narrowing cast below relies on this check.
  if (h.arg > in_.size() - start) return truncated();
  return in_.subspan(start, static_cast<std::size_t>(h.arg));
}

// Steps over tags for good but stops before the head it returns, so callers add h.size themselves.
// Whoever needs a tag number has to call read_tag first.
Decoded<CborHead> CborReader::peek() {
  for (;;) {
    QB_ASSIGN_OR_RETURN(CborHead h, head_at(pos_));
    if (h.kind != CborKind::Tag) return h;
    pos_ += h.size;
  }
}

// Takes one tag at a time and, when another kind of item follows, gives nullopt with the cursor
// unmoved.
Decoded<std::optional<std::uint64_t>> CborReader::read_tag() {
  QB_ASSIGN_OR_RETURN(CborHead h, head_at(pos_));
  if (h.kind != CborKind::Tag) return std::nullopt;
  pos_ += h.size;
  return std::optional<std::uint64_t>(h.arg);
}

Decoded<CborReader::Container> CborReader::enter(const CborHead& h) {
  // skip recurses through here, so the limit also bounds its use of the stack on deeply nested
  // input.
  if (depth_ >= kMaxDepth)
    return decode_error("nesting deeper than " + std::to_string(kMaxDepth) + " levels at byte " + std::to_string(pos_));
  pos_ += h.size;
  ++depth_;
  Container c;
  // Counts pairs in a map, so next returns true once for a key and its value together.
  c.remaining = h.arg;
  c.indefinite = h.indefinite;
  c.is_map = h.kind == CborKind::Map;
  c.open = true;
  return c;
}

Decoded<CborReader::Container> CborReader::enter_map(std::string_view expected) {
  QB_ASSIGN_OR_RETURN(CborHead h, peek());
  if (h.kind != CborKind::Map) return invalid_type(h, expected);
  return enter(h);
}

Decoded<CborReader::Container> CborReader::enter_array(std::string_view expected) {
  QB_ASSIGN_OR_RETURN(CborHead h, peek());
  if (h.kind != CborKind::Array) return invalid_type(h, expected);
  return enter(h);
}

// After true the caller must read the whole element, or both key and value, before asking again,
// because the reader keeps no record of what was consumed.
Decoded<bool> CborReader::next(Container& c) {
  // Asking again after the end gives false without lowering depth_ a second time.
  if (!c.open) return false;
  if (!c.indefinite) {
    if (c.remaining > 0) {
      --c.remaining;
      return true;
    }
  } else {
    // Uses head_at, not peek, which would swallow a tag standing before the break.
    QB_ASSIGN_OR_RETURN(CborHead h, head_at(pos_));
    if (h.kind != CborKind::Break) return true;
    pos_ += h.size;
  }
  c.open = false;
  --depth_;
  return false;
}

// h must be the head at pos_. A null out discards the content but still checks its length and, for
// text, its UTF-8.
DecodeStatus CborReader::consume_string(const CborHead& h, std::vector<std::uint8_t>* out) {
  const bool text = h.kind == CborKind::Text;
  auto take_chunk = [&](const CborHead& chunk, std::size_t chunk_pos) -> DecodeStatus {
    QB_ASSIGN_OR_RETURN(auto bytes, payload(chunk, chunk_pos));
    if (text) {
      // Checked chunk by chunk, so a character split across two chunks is refused even if the
      // joined text would be valid.
      const std::size_t good = utf8_valid_up_to(bytes);
      if (good != bytes.size())
        return decode_error("invalid UTF-8 in text string at byte " + std::to_string(chunk_pos + chunk.size + good));
    }
    if (out) append_wiping(*out, bytes.data(), bytes.size());
    pos_ = chunk_pos + chunk.size + bytes.size();
    return {};
  };
  if (!h.indefinite) return take_chunk(h, pos_);
  pos_ += h.size;
  for (;;) {
    QB_ASSIGN_OR_RETURN(CborHead chunk, head_at(pos_));
    if (chunk.kind == CborKind::Break) {
      pos_ += chunk.size;
      return {};
    }
    // Chunks must be of the string's own kind and of definite length, so open strings do not nest.
    if (chunk.kind != h.kind || chunk.indefinite) return malformed(pos_, "invalid chunk in indefinite-length string");
    QB_TRY(take_chunk(chunk, pos_));
  }
}

// Passes over one complete item with its leading tags, still checking that it is well formed.
DecodeStatus CborReader::skip() {
  QB_ASSIGN_OR_RETURN(CborHead h, peek());
  switch (h.kind) {
    case CborKind::Bytes:
    case CborKind::Text: return consume_string(h, nullptr);
    case CborKind::Array:
    case CborKind::Map: {
      QB_ASSIGN_OR_RETURN(Container c, enter(h));
      for (;;) {
        QB_ASSIGN_OR_RETURN(bool more, next(c));
        if (!more) return {};
        QB_TRY(skip());
        // The call above took the key; this one takes the value.
        if (c.is_map) QB_TRY(skip());
      }
    }
    case CborKind::Break: return malformed(pos_, "unexpected break");
    // What remains is all head: the bytes of integers and floats are already counted in h.size.
    default: pos_ += h.size; return {};
  }
}

Decoded<std::span<const std::uint8_t>> CborReader::read_raw_item() {
  // Noted before skip moves past any tags, so the span includes them. It points into the input and
  // is valid as long as the input is.
  const std::size_t start = pos_;
  QB_TRY(skip());
  return in_.subspan(start, pos_ - start);
}

// Reads the big-endian magnitude after the caller has consumed the tag; the sign is left to the
// caller.
Decoded<std::uint64_t> CborReader::read_bignum() {
  QB_ASSIGN_OR_RETURN(CborHead h, head_at(pos_));
  if (h.kind != CborKind::Bytes) return invalid_type(h, "bytes");
  std::vector<std::uint8_t> mag;
  QB_TRY(consume_string(h, &mag));
  // Counted with leading zeros, so 17 zero bytes are refused although their value is 0. Up to 16
  // bytes the zeros are dropped and at most 8 significant bytes may remain: 0, 0, 1, 0 reads as
  // 256.
  if (mag.size() > 16) return decode_error("integer too large");
  std::size_t i = 0;
  while (i < mag.size() && mag[i] == 0) ++i;
  if (mag.size() - i > 8) return decode_error("integer too large");
  std::uint64_t v = 0;
  for (; i < mag.size(); ++i) v = v << 8 | mag[i];
  return v;
}

Decoded<std::uint64_t> CborReader::read_u64() {
  for (;;) {
    QB_ASSIGN_OR_RETURN(CborHead h, head_at(pos_));
    switch (h.kind) {
      case CborKind::Tag: {
        pos_ += h.size;
        if (h.arg == kTagPositiveBignum) return read_bignum();
        if (h.arg == kTagNegativeBignum) {
          // The magnitude is still read, so a malformed one is reported as such and not as a
          // negative integer.
          QB_TRY(read_bignum());
          return decode_error("unexpected negative integer");
        }
        continue;
      }
      case CborKind::Unsigned: pos_ += h.size; return h.arg;
      case CborKind::Negative: return decode_error("unexpected negative integer");
      default: return invalid_type(h, "integer");
    }
  }
}

// type_name goes into the failure text: 300 read as u8 gives "invalid value: integer `300`,
// expected u8".
Decoded<std::uint64_t> CborReader::read_uint_max(std::uint64_t max, std::string_view type_name) {
  QB_ASSIGN_OR_RETURN(std::uint64_t v, read_u64());
  if (v > max) return invalid_integer_value(v, type_name);
  return v;
}

Decoded<std::uint32_t> CborReader::read_u32() {
  QB_ASSIGN_OR_RETURN(std::uint64_t v, read_uint_max(std::numeric_limits<std::uint32_t>::max(), "u32"));
  return static_cast<std::uint32_t>(v);
}

Decoded<std::uint8_t> CborReader::read_u8() {
  QB_ASSIGN_OR_RETURN(std::uint64_t v, read_uint_max(std::numeric_limits<std::uint8_t>::max(), "u8"));
  return static_cast<std::uint8_t>(v);
}

Decoded<std::int64_t> CborReader::read_i64() {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  for (;;) {
    QB_ASSIGN_OR_RETURN(CborHead h, head_at(pos_));
    std::uint64_t n;
    bool negative;
    if (h.kind == CborKind::Tag) {
      pos_ += h.size;
      // Tags other than the two bignum tags carry no meaning here and are passed over.
      if (h.arg != kTagPositiveBignum && h.arg != kTagNegativeBignum) continue;
      QB_ASSIGN_OR_RETURN(n, read_bignum());
      negative = h.arg == kTagNegativeBignum;
    } else if (h.kind == CborKind::Unsigned || h.kind == CborKind::Negative) {
      pos_ += h.size;
      n = h.arg;
      negative = h.kind == CborKind::Negative;
    } else {
      return invalid_type(h, "integer");
    }
    // One bound serves both signs: as a negative value, the largest n allowed stands for -2^63.
    // Negating before subtracting 1 keeps that case in range.
    if (n > kMax) return decode_error("integer too large");
    return negative ? -static_cast<std::int64_t>(n) - 1 : static_cast<std::int64_t>(n);
  }
}

Decoded<bool> CborReader::read_bool() {
  QB_ASSIGN_OR_RETURN(CborHead h, peek());
  if (h.kind != CborKind::False && h.kind != CborKind::True) return decode_error("expected bool");
  pos_ += h.size;
  return h.kind == CborKind::True;
}

Decoded<bool> CborReader::read_null() {
  QB_ASSIGN_OR_RETURN(CborHead h, peek());
  // Another kind of item is not a failure: the cursor stays before it, so the caller can go on to
  // read the value.
  if (h.kind != CborKind::Null && h.kind != CborKind::Undefined) return false;
  pos_ += h.size;
  return true;
}

Decoded<std::string> CborReader::read_text() {
  QB_ASSIGN_OR_RETURN(CborHead h, peek());
  if (h.kind != CborKind::Text) return invalid_type(h, "string");
  if (!h.indefinite) {
    // The optional holds a value here, because the open-length form has been ruled out. This path
    // needs no scratch buffer.
    QB_ASSIGN_OR_RETURN(auto bytes, read_text_span());
    return std::string(codec::text_of(*bytes));
  }
  std::vector<std::uint8_t> buf;
  WipeOnExit guard{buf};
  QB_TRY(consume_string(h, &buf));
  return std::string(codec::text_of(buf));
}

Decoded<std::optional<std::span<const std::uint8_t>>> CborReader::read_text_span() {
  QB_ASSIGN_OR_RETURN(CborHead h, peek());
  if (h.kind != CborKind::Text) return invalid_type(h, "string");
  // Chunked text does not lie in one piece, so there is no span to give. The cursor stays before
  // it and read_text can still take it.
  if (h.indefinite) return std::optional<std::span<const std::uint8_t>>();
  QB_ASSIGN_OR_RETURN(auto bytes, payload(h, pos_));
  const std::size_t good = utf8_valid_up_to(bytes);
  if (good != bytes.size())
    return decode_error("invalid UTF-8 in text string at byte " + std::to_string(pos_ + h.size + good));
  pos_ += h.size + bytes.size();
  return std::optional<std::span<const std::uint8_t>>(bytes);
}

Decoded<std::vector<std::uint8_t>> CborReader::read_byte_string() {
  QB_ASSIGN_OR_RETURN(CborHead h, peek());
  if (h.kind != CborKind::Bytes) return invalid_type(h, "bytes");
  std::vector<std::uint8_t> out;
  WipeOnExit guard{out};
  QB_TRY(consume_string(h, &out));
  return out;
}

Decoded<std::vector<std::uint8_t>> CborReader::read_bytes(std::string_view expected) {
  QB_ASSIGN_OR_RETURN(CborHead h, peek());
  std::vector<std::uint8_t> out;
  WipeOnExit guard{out};
  if (h.kind == CborKind::Bytes) {
    QB_TRY(consume_string(h, &out));
    return out;
  }
  // Besides a byte string, an array of integers 0 to 255 is accepted; expected words the failure
  // for other kinds.
  if (h.kind != CborKind::Array) return invalid_type(h, expected);
  QB_ASSIGN_OR_RETURN(Container c, enter(h));
  // Each element takes at least one input byte, so this never over-reserves past the input.
  if (!c.indefinite) out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(c.remaining, remaining())));
  for (;;) {
    QB_ASSIGN_OR_RETURN(bool more, next(c));
    if (!more) return out;
    QB_ASSIGN_OR_RETURN(std::uint8_t b, read_u8());
    // An open-length array has no space reserved, so growth has to go through the wiping append.
    append_wiping(out, &b, 1);
  }
}

DecodeStatus CborReader::read_byte_array(std::span<std::uint8_t> out) {
  QB_ASSIGN_OR_RETURN(std::vector<std::uint8_t> v, read_bytes("array"));
  WipeOnExit guard{v};
  // Both shorter and longer input is refused, and out keeps its old content on failure.
  if (v.size() != out.size()) {
    return decode_error("invalid length " + std::to_string(v.size()) + ", expected an array of length " +
                        std::to_string(out.size()));
  }
  std::copy(v.begin(), v.end(), out.begin());
  return {};
}

Decoded<Uuid> CborReader::read_uuid() {
  QB_ASSIGN_OR_RETURN(CborHead h, peek());
  // Chunked or overlong byte strings count as the wrong type; other wrong lengths get the message
  // below.
  if (h.kind != CborKind::Bytes || h.indefinite || h.arg > kMaxKeyLength) return invalid_type(h, "bytes");
  QB_ASSIGN_OR_RETURN(auto bytes, payload(h, pos_));
  if (bytes.size() != 16)
    return decode_error("UUID parsing failed: invalid length: expected 16 bytes, found " + std::to_string(bytes.size()));
  pos_ += h.size + bytes.size();
  return *Uuid::from_bytes(bytes);
}

Decoded<std::span<const std::uint8_t>> CborReader::read_key() {
  QB_ASSIGN_OR_RETURN(CborHead h, peek());
  // A key has to lie in one piece, because the result is a span into the input and not a copy.
  // Byte keys skip the UTF-8 check that text keys get.
  if ((h.kind != CborKind::Text && h.kind != CborKind::Bytes) || h.indefinite || h.arg > kMaxKeyLength)
    return invalid_type(h, "str or bytes");
  QB_ASSIGN_OR_RETURN(auto bytes, payload(h, pos_));
  if (h.kind == CborKind::Text) {
    const std::size_t good = utf8_valid_up_to(bytes);
    if (good != bytes.size())
      return decode_error("invalid UTF-8 in text string at byte " + std::to_string(pos_ + h.size + good));
  }
  pos_ += h.size + bytes.size();
  return bytes;
}

// ---------------------------------------------------------------- records

Decoded<RecordReader> RecordReader::open(CborReader& r, std::span<const RecordField> fields) {
  // seen_ has one bit for each field in a 64-bit word.
  if (fields.size() > 64) return decode_error("record has more than 64 fields");
  QB_ASSIGN_OR_RETURN(CborReader::Container map, r.enter_map("map"));
  return RecordReader(r, fields, map);
}

// Gives the index of the next known field with the cursor before its value, which the caller must
// read before calling again. An empty optional marks the end of the map.
Decoded<std::optional<std::size_t>> RecordReader::next_field() {
  for (;;) {
    QB_ASSIGN_OR_RETURN(bool more, r_->next(map_));
    if (!more) {
      // Whether a field is missing is known only at the end, as keys may come in any order. The
      // first one in table order is named.
      for (std::size_t i = 0; i < fields_.size(); ++i)
        if (fields_[i].required && !seen(i)) return decode_error("missing field `" + std::string(fields_[i].name) + "`");
      return std::optional<std::size_t>();
    }
    QB_ASSIGN_OR_RETURN(std::span<const std::uint8_t> key, r_->read_key());
    const std::string_view k = text_of(key);
    std::size_t i = 0;
    while (i < fields_.size() && fields_[i].name != k) ++i;
    if (i == fields_.size()) {
      QB_TRY(r_->skip());
      continue;
    }
    // Tested before the value is read, so a repeated key cannot overwrite the earlier value.
    if (seen(i)) return decode_error("duplicate field `" + std::string(fields_[i].name) + "`");
    // The 64-bit one matters: a plain int could not be shifted to the higher field numbers.
    seen_ |= std::uint64_t{1} << i;
    return std::optional<std::size_t>(i);
  }
}

}  // namespace vault_core::codec
