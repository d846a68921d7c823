#include "core/tools/search.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "core/codec/unicode.hpp"
#include "core/codec/white_space.hpp"

namespace vault_core::search {

namespace {

namespace uc = codec::unicode;

// Every temporary copy of an indexed text is wiped as well.
using TextList = std::vector<Text, WipingAllocator<Text>>;

enum class Kind : std::uint8_t { Fuzzy = 0, Prefix = 1, Exact = 2 };

struct Match {
  Kind kind = Kind::Fuzzy;
  std::size_t distance = 0;  // fuzzy matches only
};

bool is_token_char(std::int32_t c) {
  if (c < 0) return false;
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  }
  return (c >= 0xAA && uc::is_alphabetic(c)) || (c >= 0xB2 && uc::is_numeric(c));
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Appends the lower-cased text to `out`; ASCII text (most of a vault) skips the case tables.
void append_lower(std::string_view text, Text& out) {
  if (!is_ascii(text)) {
    Text lower;
    uc::map_case_into(uc::CaseMapping::Lower, text, lower);
    out.append(lower);
    return;
  }
  const std::size_t at = out.size();
  out.resize(at + text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    out[at + i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
}

// Calls f with each maximal run of token characters of s (already lower-cased), in order.
template <class F>
void for_each_run(std::string_view s, F&& f) {
  std::size_t pos = 0, start = 0;
  bool in_token = false;
  while (pos < s.size()) {
    const std::size_t at = pos;
    if (is_token_char(uc::next_code_point(s, pos))) {
      if (!in_token) start = at;
      in_token = true;
    } else if (in_token) {
      f(s.substr(start, at - start));
      in_token = false;
    }
  }
  if (in_token) f(s.substr(start));
}

// Calls f with each maximal run of token characters of the lower-cased text, in order.
template <class F>
void for_each_token(std::string_view text, F&& f) {
  Text lower;
  append_lower(text, lower);
  for_each_run(std::string_view(lower), f);
}


struct Term {
  Text text;
  std::size_t count = 0;  // repeated terms score once per occurrence
};
using TermList = std::vector<Term, WipingAllocator<Term>>;

// At most `max` bytes of s, not splitting a UTF-8 sequence.
std::string_view cut_at_character(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

// The distinct terms of the query's first kMaxQueryBytes in order of first occurrence, at most
// kMaxQueryTerms of them, each cut to kMaxTermBytes; the terms past the cap are dropped.
TermList query_terms(std::string_view query) {
  TermList terms;
  terms.reserve(kMaxQueryTerms);
  for_each_token(cut_at_character(query, kMaxQueryBytes), [&](std::string_view t) {
    t = cut_at_character(t, kMaxTermBytes);
    for (Term& have : terms) {
      if (std::string_view(have.text) == t) {
        ++have.count;
        return;
      }
    }
    if (terms.size() < kMaxQueryTerms) terms.push_back(Term{Text(t), 1});
  });
  return terms;
}

// Open-addressed map from an address to a small value, sized once for `expected` keys.
template <class V>
class AddressMap {
 public:
  AddressMap() = default;
  explicit AddressMap(std::size_t expected) {
    std::size_t cap = 16;
    while (cap < expected * 2) cap <<= 1;
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
  }
  // The value under key; `fresh` is stored when the key is new (second is then true).
  std::pair<V*, bool> try_emplace(const void* key, const V& fresh) {
    for (std::size_t i = hash(key) & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.key == key) return {&s.value, false};
      if (s.key == nullptr) {
        s = Slot{key, fresh};
        return {&s.value, true};
      }
    }
  }
  const V* find(const void* key) const {
    if (slots_.empty()) return nullptr;
    for (std::size_t i = hash(key) & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.key == key) return &s.value;
      if (s.key == nullptr) return nullptr;
    }
  }

 private:
  struct Slot {
    const void* key = nullptr;
    V value{};
  };
  static std::size_t hash(const void* p) {
    std::uint64_t x = reinterpret_cast<std::uintptr_t>(p);
    x ^= x >> 29;
    x *= 0x9E3779B97F4A7C15ULL;
    return static_cast<std::size_t>(x ^ (x >> 32));
  }
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

// Exact over prefix over fuzzy; between fuzzy matches the smaller distance.
bool stronger(const Match& m, const Match& have) {
  return m.kind > have.kind || (m.kind == Kind::Fuzzy && have.kind == Kind::Fuzzy && m.distance < have.distance);
}

// Entry tags cut at white space, "," and ";", each piece lower-cased.
TextList split_tags(std::string_view tags) {
  TextList out;
  std::size_t pos = 0, start = 0;
  auto flush = [&](std::size_t end) {
    const std::string_view piece = codec::trim_white_space(tags.substr(start, end - start));
    if (piece.empty()) return;
    Text lower;
    uc::map_case_into(uc::CaseMapping::Lower, piece, lower);
    if (!lower.empty()) out.push_back(std::move(lower));
  };
  while (pos < tags.size()) {
    const std::size_t at = pos;
    const std::int32_t c = uc::next_code_point(tags, pos);
    if (c == ',' || c == ';' || uc::is_white_space(c)) {
      flush(at);
      start = pos;
    }
  }
  flush(tags.size());
  return out;
}

void code_points(std::string_view s, std::vector<std::int32_t>& out) {
  out.clear();
  for (std::size_t pos = 0; pos < s.size();) out.push_back(uc::next_code_point(s, pos));
}


std::size_t code_point_count(std::string_view s) {
  std::size_t n = 0;
  for (char ch : s) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  return n;
}

// Levenshtein distance of a (token) and b (term) when it is at most `max`, row by row in two rows,
// stopping as soon as a whole row exceeds the limit. Only cells within `max` of the diagonal can
// stay within the limit, so only those are computed; the others count as beyond it.
template <class A, class B>
std::optional<std::size_t> bounded_distance(const A& a, const B& b, std::size_t max, std::vector<std::size_t>& prev,
                                            std::vector<std::size_t>& cur) {
  const std::size_t n = a.size(), m = b.size();
  const std::size_t diff = n > m ? n - m : m - n;
  if (diff > max) return std::nullopt;
  const std::size_t beyond = max + 1;
  prev.assign(m + 1, beyond);
  cur.assign(m + 1, beyond);
  for (std::size_t j = 0; j <= std::min(m, max); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    const std::size_t lo = i > max ? i - max : 1;
    const std::size_t hi = std::min(m, i + max);
    cur[0] = i <= max ? i : beyond;
    if (lo > 1) cur[lo - 1] = beyond;
    std::size_t row_min = cur[0];
    for (std::size_t j = lo; j <= hi; ++j) {
      const std::size_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      const std::size_t up = j <= i - 1 + max ? prev[j] + 1 : beyond;
      const std::size_t v = std::min({up, cur[j - 1] + 1, sub, beyond});
      cur[j] = v;
      row_min = std::min(row_min, v);
    }
    if (hi < m) cur[hi + 1] = beyond;
    if (row_min > max) return std::nullopt;
    std::swap(prev, cur);
  }
  if (prev[m] > max) return std::nullopt;
  return prev[m];
}

bool ascii_fold_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

// A search hit's sort keys packed into two words, ascending best first: the counts (score, exact
// terms and matched terms higher first, distance lower first), then the title label. Keys too
// large to pack only come from queries that repeat a term thousands of times or allow huge
// distances; those take the comparison sort.
// What a result needs rides along (read from the post while posting lists are read in order),
// so writing the sorted answer reads nothing at random.
struct PackedHit {
  std::uint64_t counts = 0;
  std::uint64_t title_label = 0;
  const SearchIndex::Record* record = nullptr;
  codec::Uuid id;
  PackedHit(std::uint64_t c, const SearchIndex::Post& post)
      : counts(c), title_label(post.title_label), record(post.record), id(post.id) {}
  PackedHit() = default;
};
constexpr std::uint64_t kWideField = std::uint64_t{1} << 20, kNarrowField = std::uint64_t{1} << 12;
// Title labels lie below this bound, so the bits a sort must read stay few.
constexpr std::uint64_t kLabelEnd = std::uint64_t{1} << 48;

std::optional<std::uint64_t> pack_counts(std::uint64_t score, std::uint64_t exact, std::uint64_t matched,
                                         std::uint64_t distance) {
  if (score >= kWideField || exact >= kNarrowField || matched >= kNarrowField || distance >= kWideField)
    return std::nullopt;
  return ((kWideField - 1 - score) << 44) | ((kNarrowField - 1 - exact) << 32) |
         ((kNarrowField - 1 - matched) << 20) | distance;
}

std::uint64_t packed_score(std::uint64_t counts) { return kWideField - 1 - (counts >> 44); }

// Large answers (a short prefix can match every entry) are bucket sorted. Labels are spread
// over their range, so one pass on their leading bits leaves buckets of one or a few, finished by
// insertion (a crowded bucket, labels squeezed by many inserts at one place, by std::sort). The
// counts of an answer take few values (a one-term answer: one per kind of match and distance):
// one stable pass on their rank among those values then puts the best first.
void order_hits(std::vector<PackedHit>& hits, std::vector<PackedHit>& spare, std::vector<std::uint32_t>& start,
                std::vector<std::uint32_t>& next) {
  const std::size_t n = hits.size();
  auto by_label = [](const PackedHit& a, const PackedHit& b) { return a.title_label < b.title_label; };
  if (n < 256) {
    std::sort(hits.begin(), hits.end(), [](const PackedHit& a, const PackedHit& b) {
      return a.counts != b.counts ? a.counts < b.counts : a.title_label < b.title_label;
    });
    return;
  }
  constexpr std::size_t kMaxValues = 256;
  std::vector<std::uint64_t> values;  // the distinct counts, ascending, while they are few
  bool ranked = true;
  std::uint64_t lo = hits[0].title_label, hi = lo;
  for (const PackedHit& h : hits) {
    lo = std::min(lo, h.title_label);
    hi = std::max(hi, h.title_label);
    if (!ranked || (!values.empty() && values.back() == h.counts)) continue;
    const auto at = std::lower_bound(values.begin(), values.end(), h.counts);
    if (at != values.end() && *at == h.counts) continue;
    if (values.size() == kMaxValues) {
      ranked = false;
      continue;
    }
    values.insert(at, h.counts);
  }
  spare.resize(n);
  // A stable scatter of hits into spare by `bucket`, which answers below `buckets`; then swapped.
  auto scatter = [&](std::size_t buckets, auto&& bucket) {
    start.assign(buckets + 1, 0U);
    for (const PackedHit& h : hits) ++start[bucket(h) + 1];
    for (std::size_t b = 1; b <= buckets; ++b) start[b] += start[b - 1];
    next.assign(start.begin(), start.end() - 1);
    for (const PackedHit& h : hits) spare[next[bucket(h)]++] = h;
    hits.swap(spare);
  };
  if (hi != lo) {
    const unsigned span_bits = static_cast<unsigned>(std::bit_width(hi - lo));
    const unsigned bucket_bits = std::min(16U, static_cast<unsigned>(std::bit_width(n)));
    const unsigned shift = span_bits > bucket_bits ? span_bits - bucket_bits : 0;
    const std::size_t buckets = static_cast<std::size_t>(((hi - lo) >> shift) + 1);
    scatter(buckets, [&](const PackedHit& h) { return static_cast<std::size_t>((h.title_label - lo) >> shift); });
    for (std::size_t b = 0; b < buckets; ++b) {
      const auto first = hits.begin() + start[b], last = hits.begin() + start[b + 1];
      if (last - first < 2) continue;
      if (last - first > 16) {
        std::sort(first, last, by_label);
        continue;
      }
      for (auto it = first + 1; it != last; ++it)
        for (auto at = it; at != first && at->title_label < (at - 1)->title_label; --at) std::iter_swap(at, at - 1);
    }
  }
  if (values.size() < 2 && ranked) return;
  if (!ranked) {
    std::stable_sort(hits.begin(), hits.end(), [](const PackedHit& a, const PackedHit& b) { return a.counts < b.counts; });
    return;
  }
  scatter(values.size(), [&](const PackedHit& h) {
    return static_cast<std::size_t>(std::lower_bound(values.begin(), values.end(), h.counts) - values.begin());
  });
}

constexpr std::uint32_t kUnseen = UINT32_MAX;

// A search's working buffers grow to the whole vault at the first answer over an eighth of it
// (and double below that), so a run of large answers pays for fresh memory once.
template <class V>
void make_room(V& v, std::size_t needed, std::size_t whole) {
  if (v.capacity() >= needed) return;
  v.reserve(needed > whole / 8 ? std::max(needed, whole) : std::max(needed, 2 * v.capacity()));
}

void guard_text(const Text& t, std::vector<platform::SensitiveMemoryGuard>& guards) {
  if (auto g = platform::SensitiveMemoryGuard::create(t.data(), t.size())) guards.push_back(std::move(*g));
}

}  // namespace

std::size_t UuidHash::operator()(const codec::Uuid& u) const noexcept {
  return std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(u.bytes.data()), u.bytes.size()));
}

std::optional<std::string> normalize_tag(std::string_view tag) {
  auto lower = uc::to_lower<std::string>(codec::trim_white_space(tag));
  if (lower.empty()) return std::nullopt;
  return lower;
}

SearchOptions SearchOptions::with_category(std::optional<std::string_view> c) const {
  SearchOptions out = *this;
  out.category.reset();
  if (c) {
    const std::string_view t = codec::trim_white_space(*c);
    if (!t.empty()) out.category = std::string(t);
  }
  return out;
}

SearchOptions SearchOptions::with_tag_filters(std::span<const std::string> filters) const {
  SearchOptions out = *this;
  out.tags.clear();
  for (const std::string& f : filters)
    if (auto t = normalize_tag(f)) out.tags.push_back(std::move(*t));
  return out;
}

// An entry in the title order, with what a result needs, so an answer holding much of the vault
// is written in one walk instead of sorted.
struct TitleSeat {
  const SearchIndex::Record* record = nullptr;
  codec::Uuid id;
  std::uint32_t slot = 0;
};

// Which characters a token holds, each hashed to one of 64 bits. One edit adds or removes at most
// one character and so flips at most two bits: tokens whose masks differ from a term's in more than
// twice the distance cannot be that near, and no distance is computed for them.
std::uint64_t char_mask(std::string_view s) {
  std::uint64_t mask = 0;
  // Characters as the distance counts them (uc::next_code_point), so a near token is never lost.
  for (std::size_t pos = 0; pos < s.size();) {
    const auto cp = static_cast<std::uint32_t>(uc::next_code_point(s, pos));
    mask |= std::uint64_t{1} << ((cp * 0x9E3779B1u) >> 26);
  }
  return mask;
}

// A token of the length order with its mask, so the fuzzy pass walks one flat array and reads a
// token's text only when its characters can match.
struct LengthSeat {
  std::size_t chars = 0;
  std::uint64_t mask = 0;
  const SearchIndex::TokenMap::value_type* token = nullptr;
};

struct SearchIndex::Scratch {
  // The length order, while `lengths_valid`: made again after a token came or went.
  std::vector<LengthSeat, WipingAllocator<LengthSeat>> lengths;
  bool lengths_valid = false;
  std::vector<std::uint32_t> seen;  // kUnseen between searches
  std::vector<std::uint8_t> rank;   // 0 between searches; else 1 + the rank of the entry's counts
  std::vector<TitleSeat> seats;     // the title order, while `seats_valid`
  bool seats_valid = false;
  std::vector<std::pair<const Post*, Match>> deduped;
  std::vector<PackedHit> hits, spare;
  std::vector<std::uint32_t> start, next;  // bucket bounds of the sort
  std::vector<SearchResult> out;            // the last answer
};

SearchIndex::SearchIndex() = default;
SearchIndex::SearchIndex(SearchIndex&&) noexcept = default;
SearchIndex& SearchIndex::operator=(SearchIndex&&) noexcept = default;
SearchIndex::~SearchIndex() = default;

SearchIndex SearchIndex::build(std::span<const EntryFields> entries) {
  SearchIndex index;
  for (const EntryFields& e : entries) index.upsert(e.id, e.fields);
  return index;
}

void SearchIndex::upsert(const codec::Uuid& id, std::span<const FieldText> fields) {
  if (scratch_) scratch_->seats_valid = false;
  if (auto it = entries_.find(id); it != entries_.end()) forget(it);
  Record& r = entries_.try_emplace(id).first->second;
  IndexedEntry& e = r.entry;
  e.id = id;
  // Every tokenized value lower-cased into one buffer, its tokens as views into it.
  Text lowered;
  std::vector<std::pair<std::size_t, std::size_t>> runs;  // (offset, length) in `lowered`
  // A later value of a slot replaces the earlier one; the tokens of both stay indexed.
  for (const auto& [name, value] : fields) {
    if (name == "title") {
      e.title.assign(value);
    } else if (name == "username") {
      e.username.assign(value);
      continue;  // user names are shown, never searched
    } else if (name == "url") {
      e.url.assign(value);
    } else if (name == "category") {
      e.category.assign(value);
    } else if (name == "folder") {
      if (e.category.empty()) e.category.assign(value);
    } else if (name == "tags") {
      e.tags.assign(value);
    } else {
      continue;
    }
    const std::size_t from = lowered.size();
    append_lower(value, lowered);
    lowered.push_back(' ');  // keeps the values apart
    for_each_run(std::string_view(lowered).substr(from), [&](std::string_view t) {
      runs.emplace_back(static_cast<std::size_t>(t.data() - lowered.data()), t.size());
    });
  }
  std::vector<std::string_view> toks;
  toks.reserve(runs.size());
  for (const auto& [at, len] : runs) toks.emplace_back(lowered.data() + at, len);
  std::sort(toks.begin(), toks.end());
  toks.erase(std::unique(toks.begin(), toks.end()), toks.end());
  place_title(r);
  if (free_slots_.empty()) {
    r.slot = slot_count_++;
  } else {
    r.slot = free_slots_.back();
    free_slots_.pop_back();
  }

  // Exactly sized once: the posting lists keep pointers to these positions.
  r.tokens.resize(toks.size());
  for (std::size_t i = 0; i < toks.size(); ++i) {
    auto tit = tokens_.find(toks[i]);
    const bool inserted = tit == tokens_.end();
    if (inserted) tit = tokens_.try_emplace(Text(toks[i])).first;
    Posting& p = tit->second;
    if (inserted) {
      if (auto g = platform::SensitiveMemoryGuard::create(tit->first.data(), tit->first.size()))
        p.guard.emplace(std::move(*g));
      p.chars = code_point_count(tit->first);
      by_text_.insert(&*tit);
      by_length_.emplace(p.chars, &*tit);
      if (scratch_) scratch_->lengths_valid = false;
    }
    r.tokens[i] = TokenRef{&*tit, p.ids.size()};
    p.ids.push_back(Post{id, &r.tokens[i].position, &r, r.title_label, r.slot});
  }
  // The texts are in their node now and stay there until the record goes.
  r.guards.reserve(5);
  for (const Text* t : {&e.title, &e.username, &e.url, &e.category, &e.tags}) guard_text(*t, r.guards);
}

void SearchIndex::remove(const codec::Uuid& id) {
  if (auto it = entries_.find(id); it != entries_.end()) forget(it);
}

void SearchIndex::forget(EntryMap::iterator it) {
  if (scratch_) scratch_->seats_valid = false;
  for (TokenRef& ref : it->second.tokens) {
    std::vector<Post>& ids = ref.token->second.ids;
    const std::size_t k = ref.position;
    if (k + 1 != ids.size()) {
      ids[k] = ids.back();
      *ids[k].position = k;
    }
    ids.pop_back();
    // The token's guard goes with its node, before the text is wiped and freed.
    if (ids.empty()) {
      by_text_.erase(ref.token);
      by_length_.erase({ref.token->second.chars, ref.token});
      if (scratch_) scratch_->lengths_valid = false;
      tokens_.erase(tokens_.find(ref.token->first));
    }
  }
  by_title_.erase(it->second.title_at);
  free_slots_.push_back(it->second.slot);
  entries_.erase(it);
}

bool SearchIndex::ByTitle::operator()(const Record* a, const Record* b) const {
  return std::string_view(a->entry.title) < std::string_view(b->entry.title);
}

void SearchIndex::set_label(Record& r, std::uint64_t label) {
  r.title_label = label;
  for (const TokenRef& ref : r.tokens) ref.token->second.ids[ref.position].title_label = label;
}

void SearchIndex::place_title(Record& r) {
  // Labels appended at either end step by kStep; between neighbours they take the midpoint.
  constexpr std::uint64_t kStep = std::uint64_t{1} << 20;
  constexpr std::uint64_t kFirst = kLabelEnd / 2;
  const auto at = by_title_.insert(&r);  // after any equal titles
  r.title_at = at;
  const std::string_view title(r.entry.title);
  const bool has_prev = at != by_title_.begin();
  const auto next = std::next(at);
  const bool has_next = next != by_title_.end();
  if (has_prev) {
    const Record& p = **std::prev(at);
    if (std::string_view(p.entry.title) == title) {
      r.title_label = p.title_label;
      return;
    }
  }
  if (!has_prev && !has_next) {
    r.title_label = kFirst;
    return;
  }
  // Labels lie strictly between 0 and kLabelEnd, the bounds of the ends.
  const std::uint64_t lo = has_prev ? (*std::prev(at))->title_label : 0;
  const std::uint64_t hi = has_next ? (*next)->title_label : kLabelEnd;
  if (!has_next && hi - lo > kStep) {
    r.title_label = lo + kStep;
    return;
  }
  if (!has_prev && hi - lo > kStep) {
    r.title_label = hi - kStep;
    return;
  }
  if (hi - lo >= 2) {
    r.title_label = lo + (hi - lo) / 2;
    return;
  }
  // No room: widen a window around the record until its label range leaves a wide gap per
  // distinct title in it, then spread those titles evenly over the range.
  auto first = at, last = at;  // inclusive
  std::size_t width = 1;
  for (;;) {
    for (std::size_t k = 0; k < width && first != by_title_.begin(); ++k) --first;
    for (std::size_t k = 0; k < width && std::next(last) != by_title_.end(); ++k) ++last;
    const bool whole = first == by_title_.begin() && std::next(last) == by_title_.end();
    const std::uint64_t below = first == by_title_.begin() ? 0 : (*std::prev(first))->title_label;
    const std::uint64_t above = std::next(last) == by_title_.end() ? kLabelEnd : (*std::next(last))->title_label;
    std::size_t groups = 0;
    for (auto it = first;; ++it) {
      if (it == first || std::string_view((*std::prev(it))->entry.title) != std::string_view((*it)->entry.title))
        ++groups;
      if (it == last) break;
    }
    const std::uint64_t gap = (above - below) / (groups + 1);
    if (whole || gap >= (std::uint64_t{1} << 16)) {
      std::uint64_t label = below;
      for (auto it = first;; ++it) {
        Record& rec = **it;
        if (it == first || std::string_view((*std::prev(it))->entry.title) != std::string_view(rec.entry.title))
          label += gap;
        set_label(rec, label);
        if (it == last) break;
      }
      return;
    }
    width *= 2;
  }
}

const IndexedEntry* SearchIndex::get(const codec::Uuid& id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second.entry;
}

std::span<const SearchResult> SearchIndex::search(std::string_view query) const {
  SearchOptions o;
  o.query = std::string(query);
  o.fuzzy_max_distance = 1;
  return search_with_options(o);
}


std::span<const SearchResult> SearchIndex::search_with_options(const SearchOptions& options) const {
  const TermList terms = query_terms(options.query);
  if (terms.empty() || tokens_.empty()) return {};

  // Per term, the tokens it matches: exact and prefix from one range of the byte order, fuzzy
  // from the tokens whose length is within the distance. All terms must match, so a term without
  // a token ends the search before any posting is read.
  // No distance comes near this bound (it exceeds any text's length), and the arithmetic of the
  // distance band stays clear of overflow below it.
  const std::size_t max = std::min(options.fuzzy_max_distance, SIZE_MAX / 4);
  struct TermMatches {
    std::vector<std::pair<const Token*, Match>> tokens;
    std::size_t postings = 0;
  };
  std::vector<TermMatches> matches(terms.size());
  // Answers as large as the vault would otherwise take fresh megabytes for each query, and the
  // page faults of that memory cost more than the search.
  if (!scratch_) scratch_ = std::make_unique<Scratch>();
  Scratch& scratch = *scratch_;
  if (max > 0 && !scratch.lengths_valid) {
    scratch.lengths.clear();
    scratch.lengths.reserve(by_length_.size());
    for (const auto& [chars, token] : by_length_)
      scratch.lengths.push_back(LengthSeat{chars, char_mask(token->first), token});
    scratch.lengths_valid = true;
  }
  std::vector<std::int32_t> term_chars, token_chars;
  std::vector<std::size_t> row_a, row_b;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    const std::string_view term(terms[i].text);
    TermMatches& tm = matches[i];
    for (auto it = by_text_.lower_bound(term); it != by_text_.end(); ++it) {
      const std::string_view token((*it)->first);
      if (!token.starts_with(term)) break;
      tm.tokens.emplace_back(*it, Match{token.size() == term.size() ? Kind::Exact : Kind::Prefix, 0});
      tm.postings += (*it)->second.ids.size();
    }
    if (max > 0 && term.size() >= 3) {
      const bool term_ascii = is_ascii(term);
      if (!term_ascii) code_points(term, term_chars);
      const std::size_t term_len = term_ascii ? term.size() : term_chars.size();
      const std::size_t lo = term_len > max ? term_len - max : 0;
      const std::size_t hi = max > SIZE_MAX - term_len ? SIZE_MAX : term_len + max;
      const std::uint64_t term_mask = char_mask(term);
      const std::size_t flips = max >= 32 ? 64 : 2 * max;
      const auto& seats = scratch.lengths;
      auto from = std::lower_bound(seats.begin(), seats.end(), lo,
                                   [](const LengthSeat& a, std::size_t n) { return a.chars < n; });
      for (auto it = from; it != seats.end() && it->chars <= hi; ++it) {
        if (static_cast<std::size_t>(std::popcount(it->mask ^ term_mask)) > flips) continue;
        const std::string_view token(it->token->first);
        if (token.size() < 3 || token.starts_with(term)) continue;  // too short, or matched above
        const std::size_t n = it->chars;
        std::optional<std::size_t> d;
        if (term_ascii && n == token.size()) {
          d = bounded_distance(token, term, max, row_a, row_b);
        } else {
          code_points(token, token_chars);
          if (term_ascii) code_points(term, term_chars);
          d = bounded_distance(token_chars, term_chars, max, row_a, row_b);
        }
        if (!d) continue;
        tm.tokens.emplace_back(it->token, Match{Kind::Fuzzy, *d});
        tm.postings += it->token->second.ids.size();
      }
    }
    if (tm.tokens.empty()) return {};
  }

  // The term with the fewest postings names the candidates; the others are checked against each
  // candidate's own tokens, so no other posting list is read.
  std::size_t driver = 0;
  for (std::size_t i = 1; i < matches.size(); ++i)
    if (matches[i].postings < matches[driver].postings) driver = i;
  std::vector<AddressMap<Match>> lookup(terms.size());
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i == driver) continue;
    lookup[i] = AddressMap<Match>(matches[i].tokens.size());
    for (const auto& [token, m] : matches[i].tokens) {
      auto [have, fresh] = lookup[i].try_emplace(token, m);
      if (!fresh && stronger(m, *have)) *have = m;
    }
  }
  std::optional<std::string> category;
  if (options.category) {
    const std::string_view t = codec::trim_white_space(*options.category);
    if (!t.empty()) category = uc::to_lower<std::string>(t);
  }

  struct Ranked {
    std::uint64_t score = 0;
    std::uint64_t exact = 0;
    std::uint64_t matched = 0;
    std::uint64_t distance = 0;
    const Post* post = nullptr;
  };
  auto add = [](Ranked& r, const Match& m, std::size_t times) {
    switch (m.kind) {
      case Kind::Exact:
        r.score += 6 * times;
        r.exact += times;
        r.matched += times;
        break;
      case Kind::Prefix:
        r.score += 4 * times;
        r.matched += times;
        break;
      case Kind::Fuzzy:
        r.score += times;
        r.distance += m.distance * times;
        break;
    }
  };
  // The entry record is read only for a filter or a second term.
  const bool visits = category || !options.tags.empty() || terms.size() > 1;

  const std::size_t whole = entries_.size();
  auto result_of = [](const Record* r, const codec::Uuid& id, std::uint64_t score) {
    const IndexedEntry& e = r->entry;  // addresses only: no text is read or copied
    return SearchResult{TextRef(&e.title), TextRef(&e.username), TextRef(&e.url), TextRef(&e.category),
                        TextRef(&e.tags), id, score};
  };
  auto answer = [&](std::vector<PackedHit>& hits) -> std::span<const SearchResult> {
    make_room(scratch.spare, hits.size(), whole);
    order_hits(hits, scratch.spare, scratch.start, scratch.next);
    std::vector<SearchResult>& out = scratch.out;
    out.clear();
    make_room(out, hits.size(), whole);
    for (const PackedHit& h : hits) out.push_back(result_of(h.record, h.id, packed_score(h.counts)));
    return out;
  };

  const bool one_token = matches[driver].tokens.size() == 1;  // a posting list holds each entry once
  if (!visits) {
    // One term and no filter: a candidate's counts are those of its strongest token, packed once
    // per token, and its post is its hit, so no entry record is read.
    std::vector<std::uint64_t> token_counts;
    token_counts.reserve(matches[driver].tokens.size());
    for (const auto& [token, m] : matches[driver].tokens) {
      Ranked r;
      add(r, m, terms[driver].count);
      const auto counts = pack_counts(r.score, r.exact, r.matched, r.distance);
      if (!counts) break;
      token_counts.push_back(*counts);
    }
    std::vector<std::uint64_t> values(token_counts);  // the answer's distinct counts, best first
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    if (token_counts.size() == matches[driver].tokens.size() && values.size() < 256 &&
        matches[driver].postings >= whole / 4) {
      // Much of the vault: each entry keeps the rank of its best counts, then one walk of the
      // title order writes the answer, rank by rank.
      std::vector<std::uint8_t>& rank = scratch.rank;
      if (rank.size() < slot_count_) rank.resize(slot_count_, 0);
      for (std::size_t t = 0; t < token_counts.size(); ++t) {
        const auto r = static_cast<std::uint8_t>(
            1 + (std::lower_bound(values.begin(), values.end(), token_counts[t]) - values.begin()));
        for (const Post& post : matches[driver].tokens[t].first->second.ids) {
          std::uint8_t& have = rank[post.slot];
          if (have == 0 || r < have) have = r;
        }
      }
      std::vector<TitleSeat>& seats = scratch.seats;
      if (!scratch.seats_valid) {
        seats.clear();
        seats.reserve(whole);
        for (const Record* r : by_title_) seats.push_back(TitleSeat{r, r->entry.id, r->slot});
        scratch.seats_valid = true;
      }
      std::array<std::uint32_t, 257> at{};  // where each rank's results start
      for (const TitleSeat& seat : seats) ++at[rank[seat.slot]];
      std::uint32_t total = 0;
      for (std::size_t r = 1; r <= values.size(); ++r) {
        const std::uint32_t here = at[r];
        at[r] = total;
        total += here;
      }
      std::vector<SearchResult>& out = scratch.out;
      make_room(out, total, whole);
      out.resize(total);
      for (const TitleSeat& seat : seats)
        if (const std::uint8_t r = rank[seat.slot]; r != 0)
          out[at[r]++] = result_of(seat.record, seat.id, packed_score(values[r - 1]));
      std::fill(rank.begin(), rank.end(), std::uint8_t{0});
      return out;
    }
    if (token_counts.size() == matches[driver].tokens.size()) {
      std::vector<PackedHit>& hits = scratch.hits;
      hits.clear();
      make_room(hits, std::min(matches[driver].postings, whole), whole);
      auto keep = [&](std::uint32_t& at, bool fresh, const Post& post, std::uint64_t counts) {
        if (fresh) {
          at = static_cast<std::uint32_t>(hits.size());
          hits.emplace_back(counts, post);
        } else if (counts < hits[at].counts) {  // packed best first
          hits[at].counts = counts;
        }
      };
      if (one_token) {
        for (const Post& post : matches[driver].tokens.front().first->second.ids)
          hits.emplace_back(token_counts.front(), post);
      } else if (matches[driver].postings * 8 < slot_count_) {
        AddressMap<std::uint32_t> seen(matches[driver].postings);
        for (std::size_t t = 0; t < token_counts.size(); ++t)
          for (const Post& post : matches[driver].tokens[t].first->second.ids) {
            auto [at, fresh] = seen.try_emplace(post.record, 0);
            keep(*at, fresh, post, token_counts[t]);
          }
      } else {
        std::vector<std::uint32_t>& seen = scratch.seen;
        if (seen.size() < slot_count_) seen.resize(slot_count_, kUnseen);
        for (std::size_t t = 0; t < token_counts.size(); ++t)
          for (const Post& post : matches[driver].tokens[t].first->second.ids)
            keep(seen[post.slot], seen[post.slot] == kUnseen, post, token_counts[t]);
        if (hits.size() > slot_count_ / 16) {
          std::fill(seen.begin(), seen.end(), kUnseen);
        } else {
          for (const PackedHit& h : hits) seen[h.record->slot] = kUnseen;
        }
      }
      return answer(hits);
    }
  }

  // A candidate is its post: id, owner and title label sit side by side.
  std::vector<std::pair<const Post*, Match>>& deduped = scratch.deduped;
  deduped.clear();
  if (!one_token) {
    make_room(deduped, std::min(matches[driver].postings, whole), whole);
    auto keep = [&](std::uint32_t& at, bool fresh, const Post& post, const Match& m) {
      if (fresh) {
        at = static_cast<std::uint32_t>(deduped.size());
        deduped.emplace_back(&post, m);
      } else if (stronger(m, deduped[at].second)) {
        deduped[at].second = m;
      }
    };
    if (matches[driver].postings * 8 < slot_count_) {
      // Few postings: a small map sized for them.
      AddressMap<std::uint32_t> seen(matches[driver].postings);
      for (const auto& [token, m] : matches[driver].tokens)
        for (const Post& post : token->second.ids) {
          auto [at, fresh] = seen.try_emplace(post.record, 0);
          keep(*at, fresh, post, m);
        }
    } else {
      // Where each entry sits in `deduped`, by slot: 4 bytes an entry, read in place; only the
      // slots this query marked are cleared after it.
      std::vector<std::uint32_t>& seen = scratch.seen;
      if (seen.size() < slot_count_) seen.resize(slot_count_, kUnseen);
      for (const auto& [token, m] : matches[driver].tokens)
        for (const Post& post : token->second.ids) keep(seen[post.slot], seen[post.slot] == kUnseen, post, m);
      for (const auto& [post, m] : deduped) seen[post->slot] = kUnseen;
    }
  }
  const std::size_t candidate_count = one_token ? matches[driver].postings : deduped.size();
  auto each_candidate = [&](auto&& f) {
    if (one_token) {
      const auto& [token, m] = matches[driver].tokens.front();
      for (const Post& post : token->second.ids) f(post, m);
    } else {
      for (const auto& [post, m] : deduped) f(*post, m);
    }
  };

  auto rank = [&](const Post& post, const Match& first, Ranked& r) {
    r.post = &post;
    add(r, first, terms[driver].count);
    if (!visits) return true;
    const Record* rec = post.record;
    const IndexedEntry& e = rec->entry;
    if (category && !ascii_fold_equal(e.category, *category)) return false;
    for (std::size_t i = 0; i < terms.size(); ++i) {
      if (i == driver) continue;
      std::optional<Match> best;
      for (const TokenRef& ref : rec->tokens) {
        if (const Match* m = lookup[i].find(ref.token); m != nullptr && (!best || stronger(*m, *best))) best = *m;
      }
      if (!best) return false;
      add(r, *best, terms[i].count);
    }
    if (!options.tags.empty()) {
      const TextList pieces = split_tags(e.tags);
      const bool all = std::all_of(options.tags.begin(), options.tags.end(), [&](const std::string& f) {
        return std::any_of(pieces.begin(), pieces.end(), [&](const Text& p) { return std::string_view(p) == f; });
      });
      if (!all) return false;
    }
    return true;
  };
  std::vector<PackedHit>& hits = scratch.hits;
  hits.clear();
  make_room(hits, candidate_count, whole);
  bool packs = true;
  each_candidate([&](const Post& post, const Match& m) {
    Ranked r;
    if (!packs || !rank(post, m, r)) return;
    if (const auto counts = pack_counts(r.score, r.exact, r.matched, r.distance)) {
      hits.emplace_back(*counts, post);
    } else {
      packs = false;
    }
  });
  if (packs) return answer(hits);
  std::vector<SearchResult>& out = scratch.out;
  out.clear();
  std::vector<Ranked> ranked;
  each_candidate([&](const Post& post, const Match& m) {
    Ranked r;
    if (rank(post, m, r)) ranked.push_back(r);
  });
  // Equal titles share a label, and labels ascend with the title.
  std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.exact != b.exact) return a.exact > b.exact;
    if (a.matched != b.matched) return a.matched > b.matched;
    if (a.distance != b.distance) return a.distance < b.distance;
    return a.post->title_label < b.post->title_label;
  });
  out.reserve(ranked.size());
  for (const Ranked& r : ranked) out.push_back(result_of(r.post->record, r.post->id, r.score));
  return out;
}

}  // namespace vault_core::search
