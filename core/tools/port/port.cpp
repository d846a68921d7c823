/*
 * Picks the parser for a format and holds the two rules by which parsers add a value to an entry.
 * Both drop values that are blank after trimming; they differ in whether the trimmed or the
 * original bytes are stored.
 */
#include "core/tools/port/port.hpp"

#include "core/codec/white_space.hpp"

namespace vault_core::port {

std::string_view format_name(PortFormat format) {
  switch (format) {
    case PortFormat::GenericCsv:
      return "GenericCsv";
    case PortFormat::BitwardenCsv:
      return "BitwardenCsv";
    case PortFormat::KeepassCsv:
      return "KeepassCsv";
    case PortFormat::OnepasswordCsv:
      return "OnepasswordCsv";
  }
  // Reached only by a number outside the enum; parse answers the same case with an error.
  return "PortFormat";
}

void ParsedEntry::push_if_nonempty(std::string_view key, std::string_view value) {
  const std::string_view trimmed = codec::trim_white_space(value);
  if (!trimmed.empty()) fields.emplace_back(std::string(key), field_bytes(trimmed));
}

void ParsedEntry::push_unless_blank(std::string_view key, std::string_view value) {
  // Trimming serves only the test: " pw " is stored with all four bytes.
  if (!codec::trim_white_space(value).empty()) fields.emplace_back(std::string(key), field_bytes(value));
}

Result<ParseOutcome> parse(PortFormat format, std::string_view text) {
  switch (format) {
    case PortFormat::GenericCsv:
      return generic::parse(text);
    case PortFormat::BitwardenCsv:
      return bitwarden::parse(text);
    case PortFormat::KeepassCsv:
      return keepass::parse(text);
    case PortFormat::OnepasswordCsv:
      return onepassword::parse(text);
  }
  return VaultError::serialization("unknown format");
}

}  // namespace vault_core::port
