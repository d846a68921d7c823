#pragma once
// The one CBOR codec (RFC 8949) of the core; every record codec is built on it.
//
// CborWriter writes what our records are made of: every head (integer values and lengths) in its
// shortest form, definite lengths only, no tags. It wipes the buffers it outgrows and, on
// destruction, the bytes it still holds, so encoding a secret leaves no stray copy behind.
//
// CborReader is a pull reader over a byte span. It accepts what any conforming writer may produce:
// tags in front of items (skipped unless asked for), maps and arrays of definite or indefinite
// length, strings definite or in chunks, integers in any head length. It refuses malformed heads,
// input that ends inside an item, text that is not UTF-8 and maps/arrays nested deeper than 256.
// Bytes after the item that was read are never looked at.
//
// RecordReader (and read_record) carries the rules that all record maps share: keys as text or
// byte strings in any order, unknown keys skipped with their values, "duplicate field `x`" and
// "missing field `x`".
//
// Failures are DecodeError text; callers wrap it with their context, e.g.
//   VaultError::invalid_header("header read: " + r.error().message).
// Texts produced here:
//   "invalid type: {found}, expected {expected}" where found is one of: integer `5`,
//     integer `-6`, boolean `true`, floating point `1.5`, null, undefined, simple, break, bytes,
//     string, sequence, map;
//   "invalid value: integer `{n}`, expected {u32|u8|...}"; "unexpected negative integer";
//   "integer too large"; "expected bool"; "UUID parsing failed: invalid length: expected 16
//   bytes, found {n}"; "invalid length {n}, expected an array of length {N}";
//   "duplicate field `{}`"; "missing field `{}`";
//   malformed input: "unexpected end of input at byte {n}", "malformed CBOR at byte {n}: {why}",
//   "invalid UTF-8 in text string at byte {n}", "nesting deeper than 256 levels at byte {n}".
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/codec/decoded.hpp"
#include "core/codec/uuid.hpp"
#include "core/error.hpp"  // QB_TRY / QB_ASSIGN_OR_RETURN

namespace vault_core::codec {

class CborWriter {
 public:
  CborWriter() = default;
  CborWriter(CborWriter&& o) noexcept = default;
  CborWriter& operator=(CborWriter&& o) noexcept;
  CborWriter(const CborWriter&) = delete;
  CborWriter& operator=(const CborWriter&) = delete;
  ~CborWriter();

  void write_uint(std::uint64_t value);
  // The integer -1 - n (major type 1 with argument n).
  void write_negative(std::uint64_t n);
  // Major type 0 for value >= 0, else major type 1.
  void write_int(std::int64_t value);
  void write_bytes(std::span<const std::uint8_t> bytes);
  // The caller passes UTF-8; the writer does not check it.
  void write_text(std::string_view text);
  // A byte string of the 16 raw bytes.
  void write_uuid(const Uuid& id);
  // Fixed-size byte arrays (salts, magic, anchor hashes): an array of one unsigned integer per byte.
  void write_byte_array(std::span<const std::uint8_t> bytes);
  // Heads only: the caller then writes `count` items (maps: `count` keys each followed by its value).
  void begin_array(std::uint64_t count);
  void begin_map(std::uint64_t count);
  void write_null();
  void write_bool(bool value);
  // Bytes that already are CBOR (an embedded record), appended unchanged.
  void write_raw(std::span<const std::uint8_t> bytes);

  const std::vector<std::uint8_t>& bytes() const { return buf_; }
  std::size_t size() const { return buf_.size(); }
  // Hands the encoding over; the writer is empty afterwards.
  std::vector<std::uint8_t> take();

 private:
  void head(std::uint8_t major, std::uint64_t arg);
  void append(const std::uint8_t* p, std::size_t n);
  std::vector<std::uint8_t> buf_;
};

enum class CborKind : std::uint8_t {
  Unsigned,  // arg = value
  Negative,  // arg = n of the integer -1 - n
  Bytes,     // arg = length (0 when indefinite)
  Text,      // arg = length in bytes (0 when indefinite)
  Array,     // arg = element count (0 when indefinite)
  Map,       // arg = entry count (0 when indefinite)
  Tag,       // arg = tag number
  False,
  True,
  Null,
  Undefined,
  Simple,  // arg = simple value (other than false/true/null/undefined)
  Float,   // float_value
  Break,   // end of an indefinite-length item
};

// One item head as it stands in the input.
struct CborHead {
  CborKind kind = CborKind::Unsigned;
  std::uint64_t arg = 0;
  bool indefinite = false;
  double float_value = 0;
  std::size_t size = 0;  // bytes of the head itself
};

// How an item found in the wrong place is named in "invalid type" texts (see top of file).
std::string describe(const CborHead& found);
DecodeError invalid_type(const CborHead& found, std::string_view expected);
// "invalid value: integer `{value}`, expected {expected}".
DecodeError invalid_integer_value(std::uint64_t value, std::string_view expected);

class CborReader {
 public:
  static constexpr std::size_t kMaxDepth = 256;
  static constexpr std::size_t kMaxKeyLength = 4096;

  // An open map or array; see enter_map / enter_array / next.
  struct Container {
    std::uint64_t remaining = 0;
    bool indefinite = false;
    bool is_map = false;
    bool open = false;
  };

  explicit CborReader(std::span<const std::uint8_t> input) : in_(input) {}

  std::size_t offset() const { return pos_; }
  std::size_t remaining() const { return in_.size() - pos_; }
  bool at_end() const { return pos_ >= in_.size(); }
  std::size_t depth() const { return depth_; }

  // The next head, tags included; nothing is consumed.
  Decoded<CborHead> peek_head() const { return head_at(pos_); }
  // Consumes the tags in front of the next item and returns that item's head (not consumed).
  Decoded<CborHead> peek();
  // Consumes one tag head when the next item is tagged and returns its number; else nothing.
  Decoded<std::optional<std::uint64_t>> read_tag();

  // Opens the map or array that comes next (tags skipped). Any other item fails with
  // "invalid type: {found}, expected {expected}". Counts one nesting level until closed.
  Decoded<Container> enter_map(std::string_view expected = "map");
  Decoded<Container> enter_array(std::string_view expected = "array");
  // True when another element follows (for a map: another key and its value, which the caller
  // reads next). False when the container has ended; it is then closed.
  //   QB_ASSIGN_OR_RETURN(auto c, r.enter_array());
  //   for (;;) { QB_ASSIGN_OR_RETURN(bool more, r.next(c)); if (!more) break; ...read one item... }
  Decoded<bool> next(Container& c);

  // Skips one whole item, nested content included (checked for well-formedness and depth).
  DecodeStatus skip();
  // Skips one item and returns its bytes, tags in front included.
  Decoded<std::span<const std::uint8_t>> read_raw_item();

  // Unsigned integers: any head length, or a positive bignum (tag 2 over at most 16 bytes);
  // other tags skipped. Negative values: "unexpected negative integer"; above 64 bits:
  // "integer too large"; anything else: "invalid type: {}, expected integer".
  Decoded<std::uint64_t> read_u64();
  // As read_u64, then above max: "invalid value: integer `{n}`, expected {type_name}".
  Decoded<std::uint64_t> read_uint_max(std::uint64_t max, std::string_view type_name);
  Decoded<std::uint32_t> read_u32();
  Decoded<std::uint8_t> read_u8();
  // Major type 0 or 1 within the signed 64-bit range, else "integer too large".
  Decoded<std::int64_t> read_i64();
  // false/true only; anything else: "expected bool".
  Decoded<bool> read_bool();
  // Consumes a null or undefined and returns true; otherwise consumes nothing but tags.
  Decoded<bool> read_null();
  // A text string, definite or in chunks. Else "invalid type: {}, expected string".
  Decoded<std::string> read_text();
  // A definite text string's bytes where they stand in the input (UTF-8 checked as read_text
  // does), or nullopt, consuming nothing, for one in chunks. Else as read_text.
  Decoded<std::optional<std::span<const std::uint8_t>>> read_text_span();
  // A byte string, definite or in chunks. Else "invalid type: {}, expected bytes".
  Decoded<std::vector<std::uint8_t>> read_byte_string();
  // A byte field: a byte string (definite or chunks) or an array of unsigned integers 0..255
  // ("invalid value: integer `256`, expected u8"). Else "invalid type: {}, expected {expected}".
  Decoded<std::vector<std::uint8_t>> read_bytes(std::string_view expected = "byte buffer");
  // Exactly out.size() bytes, written as an array of integers (or a byte string);
  // another count: "invalid length {n}, expected an array of length {N}".
  DecodeStatus read_byte_array(std::span<std::uint8_t> out);
  // A definite byte string of exactly 16 bytes. Another length up to 4096 bytes:
  // "UUID parsing failed: invalid length: expected 16 bytes, found {n}"; any other item
  // (chunked or longer byte string included): "invalid type: {}, expected bytes".
  Decoded<Uuid> read_uuid();
  // A record key: a definite text or byte string of at most 4,096 bytes (tags skipped);
  // anything else: "invalid type: {}, expected str or bytes". The span points into the input.
  Decoded<std::span<const std::uint8_t>> read_key();

  // Null or undefined (or, for record fields, nothing at all) is an absent optional value.
  //   QB_ASSIGN_OR_RETURN(entry_id, r.read_optional([&] { return r.read_uuid(); }));
  template <class F>
  auto read_optional(F&& read) -> Decoded<std::optional<typename std::invoke_result_t<F&>::value_type>> {
    using T = typename std::invoke_result_t<F&>::value_type;
    QB_ASSIGN_OR_RETURN(bool is_null, read_null());
    if (is_null) return std::optional<T>();
    QB_ASSIGN_OR_RETURN(T value, read());
    return std::optional<T>(std::move(value));
  }

 private:
  Decoded<CborHead> head_at(std::size_t pos) const;
  Decoded<std::span<const std::uint8_t>> payload(const CborHead& h, std::size_t head_pos) const;
  DecodeError truncated() const;
  Decoded<Container> enter(const CborHead& h);
  // Consumes a string item whose head h is next (tags already skipped); appends its content to
  // out when given. Text is checked to be UTF-8 chunk by chunk.
  DecodeStatus consume_string(const CborHead& h, std::vector<std::uint8_t>* out);
  // After a tag 2 or 3 head: the bignum's magnitude when it fits 64 bits.
  Decoded<std::uint64_t> read_bignum();

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
};

// One field of a record, in declaration order.
struct RecordField {
  std::string_view name;
  bool required = true;
};

// Walks the keys of one record map:
//   static constexpr RecordField kFields[] = {{"wall_time"}, {"logical"}, {"device_id"}};
//   QB_ASSIGN_OR_RETURN(RecordReader rec, RecordReader::open(r, kFields));
//   for (;;) {
//     QB_ASSIGN_OR_RETURN(std::optional<std::size_t> f, rec.next_field());
//     if (!f) break;
//     ...read the value of field *f from r...
//   }
// Every field's value must be read (or skipped) before asking for the next field.
// Optional fields keep their defaults when absent; read them with read_optional where null or
// undefined also means absent.
class RecordReader {
 public:
  // Enters the record map (tags in front skipped); any other item fails with
  // "invalid type: {}, expected map". At most 64 fields.
  static Decoded<RecordReader> open(CborReader& r, std::span<const RecordField> fields);

  // The index of the next known field, whose value is next in the reader. Keys that name no
  // field are skipped together with their values. A field seen twice: "duplicate field `{}`".
  // At the end of the map: the first required field not seen gives "missing field `{}`",
  // otherwise nothing is returned.
  Decoded<std::optional<std::size_t>> next_field();
  bool seen(std::size_t index) const { return (seen_ >> index) & 1; }

 private:
  RecordReader(CborReader& r, std::span<const RecordField> fields, CborReader::Container map)
      : r_(&r), fields_(fields), map_(map) {}
  CborReader* r_;
  std::span<const RecordField> fields_;
  CborReader::Container map_;
  std::uint64_t seen_ = 0;
};

// read_record(r, kFields, [&](std::size_t field) -> DecodeStatus { ...read that value... });
template <class OnField>
DecodeStatus read_record(CborReader& r, std::span<const RecordField> fields, OnField&& on_field) {
  QB_ASSIGN_OR_RETURN(RecordReader rec, RecordReader::open(r, fields));
  for (;;) {
    QB_ASSIGN_OR_RETURN(std::optional<std::size_t> field, rec.next_field());
    if (!field) return {};
    QB_TRY(on_field(*field));
  }
}

// Maps whose keys are data (version vector entries, entry fields) are read with enter_map/next:
// any length, and a key that repeats simply overwrites the earlier value in the caller's map.

}  // namespace vault_core::codec
