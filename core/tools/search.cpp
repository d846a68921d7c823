#include "core/tools/search.hpp"

#include <algorithm>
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
  Kind kind;
  std::size_t distance;  // fuzzy matches only
};

bool is_token_char(std::int32_t c) {
  if (c < 0) return false;
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  }
  return (c >= 0xAA && uc::is_alphabetic(c)) || (c >= 0xB2 && uc::is_numeric(c));
}

// Appends the maximal runs of token characters of the lower-cased text.
void tokenize_into(std::string_view text, TextList& out) {
  Text lower;
  uc::map_case_into(uc::CaseMapping::Lower, text, lower);
  const std::string_view s(lower);
  std::size_t pos = 0, start = 0;
  bool in_token = false;
  while (pos < s.size()) {
    const std::size_t at = pos;
    if (is_token_char(uc::next_code_point(s, pos))) {
      if (!in_token) start = at;
      in_token = true;
    } else if (in_token) {
      out.emplace_back(s.substr(start, at - start));
      in_token = false;
    }
  }
  if (in_token) out.emplace_back(s.substr(start));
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

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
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

SearchIndex::~SearchIndex() = default;

SearchIndex SearchIndex::build(std::span<const EntryFields> entries) {
  SearchIndex index;
  for (const EntryFields& e : entries) index.upsert(e.id, e.fields);
  return index;
}

void SearchIndex::upsert(const codec::Uuid& id, std::span<const FieldText> fields) {
  if (auto it = entries_.find(id); it != entries_.end()) forget(it);
  Record& r = entries_.try_emplace(id).first->second;
  IndexedEntry& e = r.entry;
  e.id = id;
  TextList toks;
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
    tokenize_into(value, toks);
  }
  std::sort(toks.begin(), toks.end());
  toks.erase(std::unique(toks.begin(), toks.end()), toks.end());

  // Exactly sized once: the posting lists keep pointers to these positions.
  r.tokens.resize(toks.size());
  for (std::size_t i = 0; i < toks.size(); ++i) {
    auto [tit, inserted] = tokens_.try_emplace(std::move(toks[i]));
    Posting& p = tit->second;
    if (inserted) {
      if (auto g = platform::SensitiveMemoryGuard::create(tit->first.data(), tit->first.size()))
        p.guard.emplace(std::move(*g));
    }
    r.tokens[i] = TokenRef{&*tit, p.ids.size()};
    p.ids.push_back(Post{id, &r.tokens[i].position});
  }
  // The texts are in their node now and stay there until the record goes.
  r.guards.reserve(5);
  for (const Text* t : {&e.title, &e.username, &e.url, &e.category, &e.tags}) guard_text(*t, r.guards);
}

void SearchIndex::remove(const codec::Uuid& id) {
  if (auto it = entries_.find(id); it != entries_.end()) forget(it);
}

void SearchIndex::forget(EntryMap::iterator it) {
  for (TokenRef& ref : it->second.tokens) {
    std::vector<Post>& ids = ref.token->second.ids;
    const std::size_t k = ref.position;
    if (k + 1 != ids.size()) {
      ids[k] = ids.back();
      *ids[k].position = k;
    }
    ids.pop_back();
    // The token's guard goes with its node, before the text is wiped and freed.
    if (ids.empty()) tokens_.erase(tokens_.find(ref.token->first));
  }
  entries_.erase(it);
}

const IndexedEntry* SearchIndex::get(const codec::Uuid& id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second.entry;
}

std::vector<SearchResult> SearchIndex::search(std::string_view query) const {
  SearchOptions o;
  o.query = std::string(query);
  o.fuzzy_max_distance = 1;
  return search_with_options(o);
}

std::vector<SearchResult> SearchIndex::search_with_options(const SearchOptions& options) const {
  TextList terms;
  tokenize_into(options.query, terms);
  if (terms.empty() || tokens_.empty()) return {};

  const std::size_t max = options.fuzzy_max_distance;
  using MatchMap = std::unordered_map<codec::Uuid, Match, UuidHash>;
  std::vector<MatchMap> maps(terms.size());
  std::vector<std::int32_t> term_chars, token_chars;
  std::vector<std::size_t> row_a, row_b;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    const std::string_view term(terms[i]);
    const bool fuzzy = max > 0 && term.size() >= 3;
    const bool term_ascii = is_ascii(term);
    if (fuzzy && !term_ascii) code_points(term, term_chars);
    const std::size_t term_len = term_ascii ? term.size() : term_chars.size();
    for (const auto& [token_text, posting] : tokens_) {
      const std::string_view token(token_text);
      Match m{Kind::Exact, 0};
      if (token == term) {
        m.kind = Kind::Exact;
      } else if (token.size() >= term.size() && token.starts_with(term)) {
        m.kind = Kind::Prefix;
      } else if (fuzzy && token.size() >= 3) {
        const std::size_t n = code_point_count(token);
        const std::size_t diff = n > term_len ? n - term_len : term_len - n;
        if (diff > max) continue;
        std::optional<std::size_t> d;
        if (term_ascii && n == token.size()) {
          d = bounded_distance(token, term, max, row_a, row_b);
        } else {
          code_points(token, token_chars);
          if (term_ascii) code_points(term, term_chars);
          d = bounded_distance(token_chars, term_chars, max, row_a, row_b);
        }
        if (!d) continue;
        m = Match{Kind::Fuzzy, *d};
      } else {
        continue;
      }
      for (const Post& post : posting.ids) {
        auto [it, fresh] = maps[i].try_emplace(post.id, m);
        if (fresh) continue;
        Match& have = it->second;
        if (m.kind > have.kind || (m.kind == Kind::Fuzzy && have.kind == Kind::Fuzzy && m.distance < have.distance))
          have = m;
      }
    }
    if (maps[i].empty()) return {};
  }

  std::optional<std::string> category;
  if (options.category) {
    const std::string_view t = codec::trim_white_space(*options.category);
    if (!t.empty()) category = uc::to_lower<std::string>(t);
  }

  // Ranked on small records first; the texts are copied once, in the final order.
  struct Ranked {
    std::uint64_t score = 0;
    std::size_t exact = 0;
    std::size_t matched = 0;
    std::size_t distance = 0;
    const IndexedEntry* entry = nullptr;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(maps.front().size());
  for (const auto& [id, first] : maps.front()) {
    bool everywhere = true;
    for (std::size_t i = 1; i < maps.size() && everywhere; ++i) everywhere = maps[i].contains(id);
    if (!everywhere) continue;
    auto rec = entries_.find(id);
    if (rec == entries_.end()) continue;
    const IndexedEntry& e = rec->second.entry;
    if (category && !ascii_fold_equal(e.category, *category)) continue;
    if (!options.tags.empty()) {
      const TextList pieces = split_tags(e.tags);
      const bool all = std::all_of(options.tags.begin(), options.tags.end(), [&](const std::string& f) {
        return std::any_of(pieces.begin(), pieces.end(), [&](const Text& p) { return std::string_view(p) == f; });
      });
      if (!all) continue;
    }
    Ranked r;
    r.entry = &e;
    for (const MatchMap& map : maps) {
      const Match& m = map.at(id);
      switch (m.kind) {
        case Kind::Exact:
          r.score += 6;
          ++r.exact;
          ++r.matched;
          break;
        case Kind::Prefix:
          r.score += 4;
          ++r.matched;
          break;
        case Kind::Fuzzy:
          r.score += 1;
          r.distance += m.distance;
          break;
      }
    }
    ranked.push_back(r);
  }

  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.exact != b.exact) return a.exact > b.exact;
    if (a.matched != b.matched) return a.matched > b.matched;
    if (a.distance != b.distance) return a.distance < b.distance;
    return std::string_view(a.entry->title) < std::string_view(b.entry->title);
  });
  std::vector<SearchResult> out;
  out.reserve(ranked.size());
  for (const Ranked& r : ranked) {
    const IndexedEntry& e = *r.entry;
    out.push_back(SearchResult{e.title, e.username, e.url, e.category, e.tags, e.id, r.score});
  }
  return out;
}

}  // namespace vault_core::search
