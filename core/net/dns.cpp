/*
 * Turns DNS packets into Message values and back. parse reads the header, then walks the questions
 * and the three record lists with one forward-moving Reader, while names are decoded against the
 * whole packet because a compression pointer may refer to earlier bytes. encode writes the same
 * layout with names spelled out in full. A failed parse yields an error and no partial message; a
 * failed encode yields an empty vector.
 */
#include "core/net/dns.hpp"

#include <optional>

namespace vault_core::net::dns {

namespace {

using codec::decode_error;
using codec::DecodeError;

// Big-endian cursor over a packet. A read that does not fit returns nullopt and leaves `at` where
// it was. `at` must stay within p.size(), or the unsigned subtraction in left() would wrap to a
// huge count.
struct Reader {
  std::span<const std::uint8_t> p;
  std::size_t at = 0;

  std::size_t left() const { return p.size() - at; }
  std::optional<std::uint16_t> u16() {
    if (left() < 2) return std::nullopt;
    const std::uint16_t v = static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
    at += 2;
    return v;
  }
  std::optional<std::uint32_t> u32() {
    if (left() < 4) return std::nullopt;
    const std::uint32_t v = std::uint32_t{p[at]} << 24 | std::uint32_t{p[at + 1]} << 16 | std::uint32_t{p[at + 2]} << 8 | p[at + 3];
    at += 4;
    return v;
  }
};

// Reads a name starting at `pos` inside `packet`; `end` receives the offset after the name's
// bytes at its first place (the pointer, if it jumps).
codec::Decoded<std::string> read_name(std::span<const std::uint8_t> packet, std::size_t pos, std::size_t& end) {
  std::string out;
  // Counts the encoded size, length bytes included: "ab.c" comes to 1 + 3 + 2 = 6 octets. Labels
  // reached through pointers count too, so compression cannot get a longer name past the limit.
  std::size_t octets = 1;  // the root label
  int hops = 0;
  bool jumped = false;
  std::size_t floor = pos;  // pointers must land before the label that holds them
  for (;;) {
    if (pos >= packet.size()) return decode_error("truncated packet");
    const std::uint8_t len = packet[pos];
    if ((len & 0xC0) == 0xC0) {
      if (pos + 1 >= packet.size()) return decode_error("truncated packet");
      // The low six bits of the first byte and all of the second form the offset: C0 0C points to
      // offset 12.
      const std::size_t target = static_cast<std::size_t>(len & 0x3F) << 8 | packet[pos + 1];
      // floor is where the current run of labels began. A name starting at 40 may jump to 12, and
      // from there only below 12, so the targets keep falling and the loop must end.
      if (target >= floor) return decode_error("bad compression pointer");
      if (++hops > kMaxPointerHops) return decode_error("too many compression hops");
      // Only the first jump fixes the end: the caller goes on after the two pointer bytes, however
      // far away the rest of the name lies.
      if (!jumped) end = pos + 2;
      jumped = true;
      pos = floor = target;
      continue;
    }
    if ((len & 0xC0) != 0) return decode_error("bad label type");
    if (len == 0) {
      if (!jumped) end = pos + 1;
      return out;
    }
    if (len > 63) return decode_error("label too long");
    if (pos + 1 + len > packet.size()) return decode_error("truncated packet");
    octets += 1 + len;
    if (octets > kMaxNameOctets) return decode_error("name too long");
    if (!out.empty()) out += '.';
    out.append(reinterpret_cast<const char*>(packet.data() + pos + 1), len);
    pos += 1 + len;
  }
}

// r must walk this same packet, because the name is read by absolute offset and r.at is then moved
// past it.
codec::Decoded<Record> read_record(std::span<const std::uint8_t> packet, Reader& r) {
  std::size_t end = r.at;
  auto name = read_name(packet, r.at, end);
  if (!name) return std::move(name).error();
  r.at = end;
  Record rec;
  rec.name = std::move(*name);
  auto type = r.u16();
  auto klass = r.u16();
  auto ttl = r.u32();
  auto len = r.u16();
  if (!len || r.left() < *len) return decode_error("truncated packet");
  rec.type = *type;
  rec.klass = *klass;
  rec.ttl = *ttl;
  const std::size_t start = r.at;
  // The raw bytes are kept for each type; encode writes them back for types other than PTR and
  // TXT.
  rec.data.assign(packet.begin() + static_cast<std::ptrdiff_t>(start), packet.begin() + static_cast<std::ptrdiff_t>(start + *len));
  r.at += *len;
  if (rec.type == kTypePtr) {
    std::size_t pend = start;
    // The view is cut at the end of this record, so the target's labels cannot run into the next
    // one, while pointers can still reach earlier parts of the packet. The name must also fill the
    // data exactly.
    auto target = read_name(packet.first(start + *len), start, pend);
    if (!target || pend != start + *len) return decode_error("bad PTR data");
    rec.target = std::move(*target);
  } else if (rec.type == kTypeTxt) {
    std::size_t i = 0;
    while (i < rec.data.size()) {
      const std::size_t n = rec.data[i];
      // Each string follows its length byte: 02 61 62 00 gives "ab" and an empty string. A length
      // that runs past the data fails the whole record.
      if (i + 1 + n > rec.data.size()) return decode_error("bad TXT data");
      rec.texts.emplace_back(reinterpret_cast<const char*>(rec.data.data() + i + 1), n);
      i += 1 + n;
    }
  }
  return rec;
}

// An empty name becomes the single root byte, and one final dot is accepted, but "a..b" fails on
// its empty label. On false, out may already hold part of the name, so callers have to drop the
// buffer.
bool put_name(std::vector<std::uint8_t>& out, std::string_view name) {
  std::size_t octets = 1;
  while (!name.empty()) {
    const std::size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63) return false;
    octets += 1 + label.size();
    if (octets > kMaxNameOctets) return false;
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  out.push_back(0);
  return true;
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

bool put_record(std::vector<std::uint8_t>& out, const Record& r) {
  if (!put_name(out, r.name)) return false;
  put16(out, r.type);
  put16(out, r.klass);
  // The 32-bit TTL goes out as two halves, high half first: 120 becomes 00 00 00 78.
  put16(out, static_cast<std::uint16_t>(r.ttl >> 16));
  put16(out, static_cast<std::uint16_t>(r.ttl));
  // Built in its own buffer because the length field comes before the data and is known only once
  // the data is complete.
  std::vector<std::uint8_t> data;
  if (r.type == kTypePtr) {
    if (!put_name(data, r.target)) return false;
  } else if (r.type == kTypeTxt) {
    for (const auto& t : r.texts) {
      if (t.size() > 255) return false;
      data.push_back(static_cast<std::uint8_t>(t.size()));
      data.insert(data.end(), t.begin(), t.end());
    }
  } else {
    data = r.data;
  }
  if (data.size() > 0xFFFF) return false;
  put16(out, static_cast<std::uint16_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return true;
}

}  // namespace

codec::Decoded<Message> parse(std::span<const std::uint8_t> packet) {
  if (packet.size() > kMaxDnsPacket) return decode_error("packet too large");
  Reader r{packet};
  Message m;
  auto id = r.u16();
  auto flags = r.u16();
  auto qd = r.u16();
  auto an = r.u16();
  auto ns = r.u16();
  auto ar = r.u16();
  // All six header fields are 16 bits wide and a failed read does not advance, so once one fails
  // the later ones fail too; testing the last covers them all.
  if (!ar) return decode_error("truncated packet");
  m.id = *id;
  m.flags = *flags;
  // A question takes at least 5 bytes and a record 11: larger counts cannot fit what is left.
  if (std::size_t{*qd} * 5 + (std::size_t{*an} + *ns + *ar) * 11 > r.left()) return decode_error("truncated packet");
  m.questions.reserve(*qd);
  for (std::uint16_t i = 0; i < *qd; ++i) {
    std::size_t end = r.at;
    auto name = read_name(packet, r.at, end);
    if (!name) return std::move(name).error();
    r.at = end;
    auto type = r.u16();
    auto klass = r.u16();
    if (!klass) return decode_error("truncated packet");
    m.questions.push_back({std::move(*name), *type, *klass});
  }
  // The sections follow each other in this order on the wire, so the one Reader has to fill the
  // lists in the same order.
  for (auto [count, list] : {std::pair{*an, &m.answers}, std::pair{*ns, &m.authorities}, std::pair{*ar, &m.additionals}}) {
    list->reserve(count);
    for (std::uint16_t i = 0; i < count; ++i) {
      auto rec = read_record(packet, r);
      if (!rec) return std::move(rec).error();
      list->push_back(std::move(*rec));
    }
  }
  return m;
}

std::vector<std::uint8_t> encode(const Message& m) {
  std::vector<std::uint8_t> out;
  put16(out, m.id);
  put16(out, m.flags);
  for (std::size_t n : {m.questions.size(), m.answers.size(), m.authorities.size(), m.additionals.size()}) {
    if (n > 0xFFFF) return {};
    put16(out, static_cast<std::uint16_t>(n));
  }
  for (const auto& q : m.questions) {
    if (!put_name(out, q.name)) return {};
    put16(out, q.type);
    put16(out, q.klass);
  }
  for (const auto* list : {&m.answers, &m.authorities, &m.additionals})
    for (const auto& r : *list)
      if (!put_record(out, r)) return {};
  return out;
}

// encode builds the record's bytes from target; data is filled as well so that the record has the
// same fields as one that was parsed from an uncompressed packet.
Record ptr_record(std::string name, std::string target, std::uint32_t ttl) {
  Record r;
  r.name = std::move(name);
  r.type = kTypePtr;
  r.ttl = ttl;
  r.target = std::move(target);
  put_name(r.data, r.target);
  return r;
}

Record txt_record(std::string name, std::vector<std::string> texts, std::uint32_t ttl) {
  Record r;
  r.name = std::move(name);
  r.type = kTypeTxt;
  r.ttl = ttl;
  r.texts = std::move(texts);
  for (const auto& t : r.texts) {
    r.data.push_back(static_cast<std::uint8_t>(t.size()));
    r.data.insert(r.data.end(), t.begin(), t.end());
  }
  return r;
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds only A to Z, whatever the locale; other bytes must match exactly.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace vault_core::net::dns
