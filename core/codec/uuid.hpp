#pragma once
// UUIDs: 16 raw bytes in CBOR records, hyphenated lower-case text in SQL and JSON.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vault_core::codec {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // A fresh random version 4 UUID from the operating system's generator.
  static Uuid new_v4();
  // Exactly 16 bytes, else nothing.
  static std::optional<Uuid> from_bytes(std::span<const std::uint8_t> b);
  // Hyphenated 8-4-4-4-12 hex (either letter case), else nothing.
  static std::optional<Uuid> parse(std::string_view text);
  // Any standard text form: hyphenated, 32 plain digits, braced, or after "urn:uuid:"; digits in
  // either case, no surrounding blanks. The one parser for UUID text from outside; callers word
  // their own errors.
  static std::optional<Uuid> parse_any(std::string_view text);

  std::string to_string() const;  // hyphenated lower-case
  bool is_nil() const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

}  // namespace vault_core::codec
