/*
 * Turns URL text into a scheme, host and port, reduces it to a web origin or hostname, and decides
 * whether a stored entry's URL fits a page's host. parse_absolute_url does the groundwork and
 * sends bracketed text to the IPv6 code, hosts of special schemes through IDNA and perhaps IPv4,
 * and other hosts through a character check. Normalising first gives hosts written differently one
 * spelling, which lets the matching at the end work on plain strings. Two tables are loaded on
 * first use and shared by later calls: the ICU IDNA object and the public suffix list.
 */
#include "desktop/bridge/origin.hpp"

#include <libpsl.h>
#include <unicode/uidna.h>

#include <array>
#include <cstdio>
#include <vector>

#include "core/codec/white_space.hpp"

namespace vault_desktop::commands::native_messaging {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller must have checked is_hex first; other characters give meaningless values. 'F' becomes
// 'f' - 'a' + 10 = 15.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return ascii_lower(c) - 'a' + 10;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}
// "file" is special but has no default port, so it needs its own test.
bool is_special(std::string_view scheme) { return scheme == "file" || default_port(scheme).has_value(); }

bool forbidden_host_point(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
// Domains are tested after percent-decoding, so a '%' still present is refused here. An opaque
// host keeps its escapes and may contain one.
bool forbidden_domain_point(unsigned char c) { return forbidden_host_point(c) || c < 0x20 || c == '%' || c == 0x7f; }

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must be present and valid; otherwise the '%' is copied as it stands. "%41" gives
    // 4 * 16 + 1 = 65, 'A', while "%4" at the end stays "%4".
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// IPv6 text inside the brackets -> the eight pieces.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  // Starts as all zeros, so the pieces a "::" leaves out need no writing. `piece` is the next
  // index to fill, and `compress` is the index just after the gap, or -1 without one.
  std::array<std::uint16_t, 8> a{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  // Reading past the end yields a NUL, which is no digit, colon or dot, so the lookahead below
  // needs no bounds checks.
  const auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" would leave the length of each gap undecided.
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // Four hex digits are the most a 16-bit piece can hold. A fifth is left unread and fails the
    // separator check below.
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits were just read as hex, but a dot shows that they begin an IPv4 tail, so the
      // position goes back to read them again as decimal.
      p -= static_cast<std::size_t>(length);
      // The IPv4 tail fills two pieces, so at most six may come before it.
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (p < in.size()) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          const int n = at(p) - '0';
          if (v4 == -1) {
            v4 = n;
          } else if (v4 == 0) {
            return std::nullopt;
          } else {
            v4 = v4 * 10 + n;
          }
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        a[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(a[static_cast<std::size_t>(piece)] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end, as in "1:", has no piece after it. "1::" passes, because its
      // second colon is still to be read at the top of the loop.
      if (p >= in.size()) return std::nullopt;
    } else if (p < in.size()) {
      return std::nullopt;
    }
    a[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the pieces read after the gap to the end of the address. For "::1" the 1 was stored at
    // index 1 with `compress` 1 and `piece` 2, so one swap puts it at index 7 and leaves zero
    // behind.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[static_cast<std::size_t>(piece)], a[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return a;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  int best = -1;
  // Starting at 1 means a lone zero is not shortened, and the strict comparison below keeps the
  // first of two equally long runs.
  int best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // The piece before the run has already written its own colon, so one more completes the
      // "::"; at index 0 both are needed. 1,0,0,2,0,0,0,3 comes out as [1:0:0:2::3].
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", a[static_cast<std::size_t>(i)]);
    out += buf;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// One IPv4 part: decimal, "0x" hex or leading-zero octal. Nothing when it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // The prefix picks the base: "0x10" is 16, "010" is 8 and "08" is not a number. A bare "0x" has
  // no digits left after the prefix and counts as 0.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) {
      d = hex_value(c);
    } else if (radix == 10 && is_digit(c)) {
      d = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      d = c - '0';
    } else {
      return std::nullopt;
    }
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // The cap lies above 2^32, the largest limit parse_ipv4 applies, yet is small enough that the
    // next multiplication cannot wrap 64 bits.
    if (v > 0xFFFFFFFFFULL) v = 0xFFFFFFFFFULL;  // saturate: anything this big is refused anyway
  }
  return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  // Holds at least one part even for empty input, so callers may use back() freely. "a.b." gives
  // "a", "b" and an empty part; the views point into the caller's text.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Decides whether a host must be an IPv4 address. Only the last label counts, after one trailing
// dot is dropped, so "foo.1" is sent to parse_ipv4 and refused there instead of passing as a name.
bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         last.substr(2).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last part fills all the bytes the earlier parts leave over. "127.1" has two parts, so the
  // limit is 2^24 and the value is 127 * 2^24 + 1, written 127.0.0.1. With four parts the limit is
  // 256.
  const std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t v = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", static_cast<unsigned>(v >> 24), static_cast<unsigned>((v >> 16) & 255),
                static_cast<unsigned>((v >> 8) & 255), static_cast<unsigned>(v & 255));
  return std::string(buf);
}

const UIDNA* uts46() {
  // Opened once, on first use. If that fails the pointer stays null, and every host that needs
  // domain_to_ascii is refused.
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* p = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &status);
    return U_FAILURE(status) ? nullptr : p;
  }();
  return idna;
}

// Errors that the URL Standard's domain-to-ASCII ignores (hyphen and DNS length checks are off).
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  const UIDNA* idna = uts46();
  if (idna == nullptr || domain.size() > 0x7fffffff / 4) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                           static_cast<int32_t>(out.size()), &info, &status);
  // ICU reports a failed call through `status` and problems with the name itself through
  // `info.errors`, so both have to be looked at.
  if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    // A lone "[" fails here as well, which keeps size() - 2 below from wrapping.
    if (input.back() != ']') return std::nullopt;
    auto pieces = parse_ipv6(input.substr(1, input.size() - 2));
    if (!pieces) return std::nullopt;
    return serialize_ipv6(*pieces);
  }
  if (!special) {
    for (unsigned char c : input) {
      if (forbidden_host_point(c)) return std::nullopt;
    }
    return std::string(input);  // an opaque host; its escaping does not matter to the callers
  }
  // The order matters: decoding first lets "example%2Ecom" become example.com, and the forbidden
  // characters are checked last so that an escaped "%2F" cannot bring a slash into the host.
  const std::string domain = percent_decode(input);
  auto ascii = domain_to_ascii(domain);
  if (!ascii || ascii->empty()) return std::nullopt;
  for (unsigned char c : *ascii) {
    if (forbidden_domain_point(c)) return std::nullopt;
  }
  // Runs on the mapped name, so the result is always dotted decimal: "0x7f.1" becomes 127.0.0.1.
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// The cast matters where char is signed: bytes of UTF-8 text would be negative there and be
// stripped as if they were controls.
bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

}  // namespace

// An empty result means that the text does not parse. A URL without a host is a different outcome:
// it parsed, but as a file URL or an opaque path. The port is set only when it differs from the
// scheme's default.
std::optional<ParsedUrl> parse_absolute_url(std::string_view text) {
  while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
  std::string in;
  for (char c : text) {
    // Tabs and line breaks are dropped anywhere in the text, even within the scheme or host, so a
    // URL wrapped over two lines still parses.
    if (c != '\t' && c != '\n' && c != '\r') in.push_back(c);
  }
  if (in.empty() || !is_alpha(in[0])) return std::nullopt;
  std::size_t colon = 1;
  while (colon < in.size() && (is_alpha(in[colon]) || is_digit(in[colon]) || in[colon] == '+' || in[colon] == '-' ||
                               in[colon] == '.')) {
    ++colon;
  }
  if (colon >= in.size() || in[colon] != ':') return std::nullopt;
  ParsedUrl url;
  url.scheme = lower(std::string_view(in).substr(0, colon));
  std::string_view rest = std::string_view(in).substr(colon + 1);
  const bool special = is_special(url.scheme);
  if (url.scheme == "file") {
    // Hosts of file URLs play no part here; the URL parses.
    return url;
  }
  const auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  if (special) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    rest.remove_prefix(2);
  } else {
    return url;  // an opaque or plain path: no host
  }
  std::size_t end = 0;
  while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
  std::string_view authority = rest.substr(0, end);
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  // The host ends at a ':' outside brackets.
  std::size_t host_end = 0;
  // Keeps the colons of an IPv6 address from being taken for the port separator: "[::1]:8080"
  // splits into "[::1]" and "8080".
  bool in_brackets = false;
  for (; host_end < authority.size(); ++host_end) {
    const char c = authority[host_end];
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
    if (c == ':' && !in_brackets) break;
  }
  std::string_view host_text = authority.substr(0, host_end);
  if (host_text.empty()) {
    if (special || host_end < authority.size() || at != std::string_view::npos) return std::nullopt;
    url.host = std::string();
    return url;
  }
  auto host = parse_host(host_text, special);
  if (!host) return std::nullopt;
  url.host = std::move(*host);
  if (host_end < authority.size()) {
    std::string_view port = authority.substr(host_end + 1);
    // A colon with nothing after it is accepted and means no port.
    if (!port.empty()) {
      std::uint32_t v = 0;
      for (char c : port) {
        if (!is_digit(c)) return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        // Checking after each digit keeps `v` from overflowing on long input, while leading zeros
        // stay allowed: "00443" is 443.
        if (v > 65535) return std::nullopt;
      }
      // A scheme without a default yields an empty optional, which equals no number, so its port
      // is always kept. For https, 443 is dropped and 80 is kept.
      if (default_port(url.scheme) != std::optional<std::uint16_t>(static_cast<std::uint16_t>(v))) {
        url.port = static_cast<std::uint16_t>(v);
      }
    }
  }
  return url;
}

std::optional<std::string> normalize_origin(std::string_view text) {
  const std::string_view trimmed = vault_core::codec::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  auto url = parse_absolute_url(trimmed);
  if (!url) url = parse_absolute_url("https://" + std::string(trimmed));
  if (!url) return std::nullopt;
  if (url->scheme != "http" && url->scheme != "https") return std::nullopt;
  if (!url->host || url->host->empty()) return std::nullopt;
  std::string origin = url->scheme + "://" + lower(*url->host);
  if (url->port) origin += ":" + std::to_string(*url->port);
  return origin;
}

std::optional<std::string> extract_hostname(std::string_view url) {
  // Going through the origin first gives bare hostnames the same https treatment and limits the
  // result to http and https. The second parse then separates the host from any port.
  auto origin = normalize_origin(url);
  if (!origin) return std::nullopt;
  auto parsed = parse_absolute_url(*origin);
  if (!parsed || !parsed->host || parsed->host->empty()) return std::nullopt;
  return lower(*parsed->host);
}

namespace {

bool is_public_suffix(const std::string& host) {
  static const psl_ctx_t* psl = [] {
    const psl_ctx_t* p = psl_latest(nullptr);
    return p != nullptr ? p : psl_builtin();
  }();
  if (psl == nullptr || host.empty() || host.front() == '[') return false;
  // PSL_TYPE_NO_STAR_RULE turns off the rule that takes an unlisted single label for a suffix, so
  // an entry for an intranet name still covers the hosts below it.
  return psl_is_public_suffix2(psl, host.c_str(), PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE) != 0;
}

}  // namespace

bool entry_matches_hostname(std::string_view entry_url, std::string_view page_host,
                            std::optional<std::string_view> page_scheme) {
  // The page host is only trimmed and lower-cased, not parsed, so the caller has to pass a bare
  // hostname in ASCII form, without scheme or port.
  const std::string page = lower(vault_core::codec::trim_white_space(page_host));
  if (page.empty()) return false;
  const auto entry_host = extract_hostname(entry_url);
  if (!entry_host) return false;
  if (page_scheme && *page_scheme == "http") {
    // Parses the entry as it was written, because extract_hostname would have supplied https for a
    // bare name. Only an entry that spells out https is withheld from an http page.
    auto written = parse_absolute_url(vault_core::codec::trim_white_space(entry_url));
    if (written && written->scheme == "https") return false;
  }
  // Equality is tested before the suffix rule, so an entry for a public suffix such as co.uk
  // matches that very host but none below it.
  if (*entry_host == page) return true;
  if (is_public_suffix(*entry_host)) return false;
  return page.size() > entry_host->size() && page.ends_with(*entry_host) &&
         page[page.size() - entry_host->size() - 1] == '.';
}

}  // namespace vault_desktop::commands::native_messaging
