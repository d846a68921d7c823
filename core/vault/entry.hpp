#pragma once
// The decrypted form of an entry (named fields, each stamped by its last write), the form of one
// changed field, their CBOR encodings, and the field-by-field last-writer-wins merge.
//
// Field values are secrets. They live in FieldBytes, whose memory is wiped before it is freed
// (also the buffers a growing vector leaves behind); the encodings come back as SecureBytes; the
// scratch buffers of decoding are wiped. Field names are not treated as secret.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/crdt/hlc.hpp"
#include "core/error.hpp"
#include "core/platform.hpp"

namespace vault_core {

// std::allocator that wipes every allocation before handing it back.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    platform::secure_wipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

using FieldBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

inline FieldBytes field_bytes(std::span<const std::uint8_t> b) { return FieldBytes(b.begin(), b.end()); }
inline FieldBytes field_bytes(std::string_view s) { return FieldBytes(s.begin(), s.end()); }

struct FieldValue {
  FieldBytes value;  // text values are their UTF-8 bytes
  crdt::HLC hlc;     // stamp of the write that set the value
  friend bool operator==(const FieldValue&, const FieldValue&) = default;
};

// Field names are text: Serialization "entry encode: field name is not valid UTF-8" otherwise.
Status check_field_name(std::string_view name);

struct EntryContent {
  // Sorted by name as byte strings (std::string compares its chars as unsigned bytes).
  std::map<std::string, FieldValue, std::less<>> fields;

  // {"fields": {name: {"value": bytes, "hlc": stamp}, ...}}. A field name that is not UTF-8
  // (CBOR text must be) is refused with Serialization "entry encode: field name is not valid UTF-8".
  Result<platform::SecureBytes> to_bytes() const;
  // Serialization "entry decode: " and the decoder's description. A name given twice keeps the
  // later value.
  static Result<EntryContent> from_bytes(std::span<const std::uint8_t> bytes);

  // The stored bytes, borrowed; nothing when the field is absent.
  std::optional<std::span<const std::uint8_t>> get_field(std::string_view name) const;
  // The value as borrowed text; nothing when absent or not valid UTF-8.
  std::optional<std::string_view> get_field_str(std::string_view name) const;
  // An owned, self-wiping copy of the text (valid UTF-8), under the conditions of get_field_str.
  std::optional<platform::SecureBytes> get_field_secret(std::string_view name) const;

  // Stores (value, stamp) under name unless the stored stamp is not earlier than stamp; true
  // when stored. An equal stamp keeps what is stored. A discarded value is wiped and released.
  bool apply_lww(std::string_view name, FieldBytes value, const crdt::HLC& stamp);

  // The greatest field stamp; nothing for an entry without fields.
  std::optional<crdt::HLC> latest_hlc() const;

  friend bool operator==(const EntryContent&, const EntryContent&) = default;
};

struct FieldDelta {
  std::string field_key;
  FieldBytes value;

  // {"field_key": text, "value": bytes}. A field name that is not UTF-8: the error of
  // EntryContent::to_bytes.
  Result<platform::SecureBytes> to_bytes() const;
  // Serialization "delta decode: " and the decoder's description.
  static Result<FieldDelta> from_bytes(std::span<const std::uint8_t> bytes);

  friend bool operator==(const FieldDelta&, const FieldDelta&) = default;
};

}  // namespace vault_core
