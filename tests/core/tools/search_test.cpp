/*
 * Checks a search index in three ways: fixed queries with expected scores, random edits and
 * queries compared with slow, simple reference code, and direct looks at stored records and
 * registered memory regions. Results are reduced to (title, score) pairs in rank order, so one
 * comparison covers hits, scores and order. The reference ranking reads the tokens of the index
 * under test, so it checks how answers follow from tokens; how texts become tokens is left to the
 * literal cases. Random tests use fixed seeds, so a failure repeats. Several tests keep one index
 * alive across edits, because leftovers of earlier searches would show only there.
 */
#include "core/tools/search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/platform.hpp"

namespace vault_core::search {
namespace {

using Fields = std::vector<FieldText>;

// Puts n in the last byte and zeros elsewhere, so ids are distinct for 0 to 255 and a larger
// number needs the two-byte variants built further down.
codec::Uuid id_of(std::uint8_t n) {
  codec::Uuid u;
  u.bytes.fill(0);
  u.bytes[15] = n;
  return u;
}

// Numbers the entries from 1 in list order. The cast to one byte wraps at the 256th entry (id 0)
// and repeats id 1 at the 257th, so lists must stay shorter than that.
SearchIndex index_of(const std::vector<Fields>& entries) {
  std::vector<EntryFields> list;
  for (std::size_t i = 0; i < entries.size(); ++i)
    list.push_back(EntryFields{id_of(static_cast<std::uint8_t>(i + 1)), entries[i]});
  return SearchIndex::build(list);
}

// Keeps the order of the results, so comparing the output with a literal list checks the ranking
// as well. Titles are copied into strings of their own.
std::vector<std::pair<std::string, std::uint64_t>> hits(std::span<const SearchResult> results) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const auto& r : results) out.emplace_back(std::string(r.title), r.score);
  return out;
}

// Sets the fields directly; category and tag filters are added by the caller through the builders,
// which normalize them.
SearchOptions query(std::string q, std::size_t fuzzy = 1) {
  SearchOptions o;
  o.query = std::move(q);
  o.fuzzy_max_distance = fuzzy;
  return o;
}

struct Case {
  const char* name;
  std::vector<Fields> entries;
  SearchOptions options;
  std::vector<std::pair<std::string, std::uint64_t>> expected;  // (title, score), best first
};

// The expected scores add up per query term: 6 for an exact token, 4 for a prefix, 1 for a fuzzy
// match. "mail mail" on "Mail" gives 6 + 6 = 12, and "githb", one letter short of "github", gives
// 1. A term without a match drops the entry, which is why "git hub" finds nothing although "git"
// alone would score 4.
TEST(SearchIndex, RanksAndFiltersAsDocumented) {
  // "alice" stands only in the user name and the notes, so a hit for it would mean that one of
  // these fields had been indexed.
  const Fields github{{"title", "GitHub"}, {"username", "alice"}, {"notes", "alice"}};
  // Holds both a category and a folder, to tell the two roles of a folder apart: it is searched
  // here, but the category filter does not see it.
  const Fields bank_archive{{"title", "Login"}, {"category", "Bank"}, {"folder", "Archive"}};
  const Fields desk{{"title", "Desk"}, {"tags", "Work; Home Office"}};
  const std::vector<Case> cases = {
      {"empty query", {github}, query(""), {}},
      {"no token characters", {github}, query("!!!"), {}},
      {"one deletion is fuzzy", {github}, query("githb"), {{"GitHub", 1}}},
      {"every term must match", {github}, query("git hub"), {}},
      {"prefix", {github}, query("GIT"), {{"GitHub", 4}}},
      {"fuzzy off", {github}, query("githb", 0), {}},
      {"distance two needs a limit of two", {github}, query("gthb"), {}},
      {"distance two within two", {github}, query("gthb", 2), {{"GitHub", 1}}},
      {"terms under 3 bytes are never fuzzy", {{{"title", "cab"}}}, query("ab"), {}},
      {"3-byte term is fuzzy", {{{"title", "cab"}}}, query("cxb"), {{"cab", 1}}},
      {"repeated term scores twice", {{{"title", "Mail"}}}, query("mail mail"), {{"Mail", 12}}},
      {"user names and notes are not searched", {github}, query("alice"), {}},
      {"E-Mail is one token", {{{"title", "E-Mail"}}, {{"title", "Mail"}}}, query("mail"), {{"Mail", 6}}},
      {"E-Mail by prefix", {{{"title", "E-Mail"}}, {{"title", "Mail"}}}, query("e"), {{"E-Mail", 4}}},
      {"punctuation separates", {{{"url", "Shop.Account/Orders"}, {"title", "S"}}}, query("orders account"),
       {{"S", 12}}},
      {"Unicode letters and numbers", {{{"title", "Ünïcode²"}}}, query("ÜNÏCODE²"), {{"Ünïcode²", 6}}},
      {"final sigma", {{{"title", "ΟΔΟΣ"}}}, query("οδος", 0), {{"ΟΔΟΣ", 6}}},
      {"folder stands in for category",
       {{{"title", "Vault"}, {"folder", "Archive"}}, {{"title", "Vault2"}}},
       query("vault").with_category("archive"),
       {{"Vault", 6}}},
      {"category wins over folder", {bank_archive}, query("login").with_category("archive"), {}},
      {"folder still searchable", {bank_archive}, query("archive bank"), {{"Login", 12}}},
      {"category trimmed, ASCII folded", {{{"title", "x1"}, {"category", "BANK"}}},
       query("x1").with_category("  Bank "), {{"x1", 6}}},
      {"only ASCII letters fold", {{{"title", "x1"}, {"category", "CAFÉ"}}}, query("x1").with_category("Café"), {}},
      {"blank category filters nothing", {{{"title", "x1"}, {"category", "CAFÉ"}}}, query("x1").with_category("   "),
       {{"x1", 6}}},
      {"tag filters", {desk}, query("desk").with_tag_filters(std::vector<std::string>{" Work", "HOME"}),
       {{"Desk", 6}}},
      {"entry tags split at blanks", {desk}, query("desk").with_tag_filters(std::vector<std::string>{"home office"}),
       {}},
      {"ties by title bytes",
       {{{"title", "alphabet"}}, {{"title", "alpha"}}, {{"title", "Alpha"}}},
       query("alp"),
       {{"Alpha", 4}, {"alpha", 4}, {"alphabet", 4}}},
      {"exact before prefix", {{{"title", "alphabet"}}, {{"title", "alpha"}}}, query("alpha"),
       {{"alpha", 6}, {"alphabet", 4}}},
  };
  for (const Case& c : cases) {
    // Names the table row in a failure message, since every row shares the same EXPECT line.
    SCOPED_TRACE(c.name);
    const SearchIndex index = index_of(c.entries);
    EXPECT_EQ(hits(index.search_with_options(c.options)), c.expected);
  }
}

// Plain full-table Levenshtein over code points, for comparison.
std::size_t levenshtein(const std::u32string& a, const std::u32string& b) {
  // Two rows are enough: prev[j] is the distance between the first i - 1 characters of a and the
  // first j of b, and cur is the row for i being filled.
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  // Turning an empty string into j characters takes j insertions.
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Turning i characters into an empty string takes i deletions.
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    // The finished row moves to prev, which is why the result is read from there; with an empty a
    // the loop never runs and prev still holds the right answer, the length of b.
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

TEST(SearchIndex, FuzzyMatchesAgreeWithThePlainEditDistance) {
  // Three letters make near words frequent. The é takes two bytes, so an index that counted bytes
  // would disagree: "a" to "é" is one edit in code points but two in bytes.
  const std::u32string alphabet = U"abé";
  // Encodes just this alphabet: é becomes its two bytes and anything else is cast to one byte,
  // which holds for ASCII only.
  auto utf8 = [](const std::u32string& s) {
    std::string out;
    for (char32_t c : s) out += c == U'é' ? std::string("\xC3\xA9") : std::string(1, static_cast<char>(c));
    return out;
  };
  std::mt19937 rng(99);
  auto word = [&] {
    // Lengths run from 3 to 8 code points, so no term is too short for fuzzy matching.
    std::u32string w(3 + rng() % 6, U'a');
    for (auto& c : w) c = alphabet[rng() % alphabet.size()];
    return w;
  };
  for (int i = 0; i < 600; ++i) {
    const std::u32string token = word(), term = word();
    const std::size_t max = 1 + rng() % 3;
    SCOPED_TRACE(utf8(token) + " / " + utf8(term) + " max " + std::to_string(max));
    const SearchIndex index = index_of({{{"title", utf8(token)}}});
    const auto got = hits(index.search_with_options(query(utf8(term), max)));
    std::vector<std::pair<std::string, std::uint64_t>> want;
    // The order of the branches matters, as the strongest kind alone counts: term "aba" is a
    // prefix of token "abab" and also one edit away from it, and must score 4, not 1 or 5.
    if (token == term) {
      want = {{utf8(token), 6}};
    } else if (token.starts_with(term)) {
      want = {{utf8(token), 4}};
    } else if (utf8(term).size() >= 3 && levenshtein(token, term) <= max) {
      want = {{utf8(token), 1}};
    }
    ASSERT_EQ(got, want);
  }
}

// The fuzzy pass keeps its own copy of the token order between searches: a near token that came
// or went since the last search is found or forgotten (ASan sees any use of a forgotten one).
TEST(SearchIndex, ANearTokenThatCameOrWentSinceTheLastSearchIsFoundOrForgotten) {
  using Hits = std::vector<std::pair<std::string, std::uint64_t>>;
  // The same index serves the whole test; a rebuilt one would have no older token order to go
  // stale.
  SearchIndex index;
  // Putting an entry under a number already held replaces it, which the step from "alpha" to
  // "gamma" relies on.
  auto put = [&](std::uint8_t n, std::string_view title) { index.upsert(id_of(n), Fields{{"title", title}}); };
  put(1, "alpha");
  // This search comes before the next insertion on purpose, so that a token order has been taken
  // when "betax" arrives.
  EXPECT_EQ(hits(index.search("alphq")), (Hits{{"alpha", 1}}));
  put(2, "betax");
  EXPECT_EQ(hits(index.search("betay")), (Hits{{"betax", 1}}));
  index.remove(id_of(2));
  EXPECT_EQ(hits(index.search("betay")), Hits{});
  put(1, "gamma");  // alpha goes with its last holder
  EXPECT_EQ(hits(index.search("alphq")), Hits{});
  EXPECT_EQ(hits(index.search("gamna")), (Hits{{"gamma", 1}}));
  put(3, "gamma\xC3\xA9");
  // Both titles are one edit from the term: "gamma" by a substitution, the longer one by an
  // insertion. Score and distance tie, so the title bytes decide and the shorter title, a prefix
  // of the other, comes first.
  EXPECT_EQ(hits(index.search("gamm\xC3\xA9")), (Hits{{"gamma", 1}, {"gamma\xC3\xA9", 1}}));
}

// The ranking as a full scan computes it: every term (repeats included) against every token.
std::vector<std::pair<std::string, std::uint64_t>> scan_ranking(const SearchIndex& index, const SearchOptions& o) {
  std::vector<std::string> terms;
  std::string cur;
  // The added blank ends the last term, which would otherwise stay in cur and be lost.
  for (char c : o.query + " ") {
    // Classifies single bytes, so this splitter suits ASCII queries only; the tests that call it
    // use no others. A hyphen or underscore belongs to the term, so "x-1" stays whole.
    const bool token_char = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    if (token_char) {
      cur.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else if (!cur.empty()) {
      terms.push_back(cur);
      cur.clear();
    }
  }
  struct Score {
    // The four sums feed the ranking keys, while terms counts how many query terms the entry
    // matched and decides whether it is listed at all.
    std::uint64_t score = 0, exact = 0, matched = 0, distance = 0, terms = 0;
  };
  std::map<codec::Uuid, Score> scores;
  for (const std::string& term : terms) {
    // Kept per term, so an entry with several matching tokens gets points once for that term. The
    // distance is stored as it is, and the smaller one wins.
    std::map<codec::Uuid, std::pair<int, std::size_t>> best;  // (kind, -distance) ordered by strength
    for (const auto& [token_text, posting] : index.tokens()) {
      const std::string token(token_text);
      // Strength of the match: 2 exact, 1 prefix, 0 fuzzy, -1 none.
      int kind = -1;
      std::size_t d = 0;
      if (token == term) {
        kind = 2;
      } else if (token.starts_with(term)) {
        kind = 1;
      } else if (o.fuzzy_max_distance > 0 && term.size() >= 3 && token.size() >= 3) {
        // Each byte is widened to one character, which equals the distance in code points as long
        // as tokens and terms are ASCII.
        d = levenshtein(std::u32string(token.begin(), token.end()), std::u32string(term.begin(), term.end()));
        if (d <= o.fuzzy_max_distance) kind = 0;
      }
      if (kind < 0) continue;
      for (const auto& post : posting.ids) {
        auto [it, fresh] = best.try_emplace(post.id, kind, d);
        // Replaces the stored match only by a stronger kind or, between two fuzzy ones, by a
        // nearer token. For "exampl", an entry holding both "exampel" (fuzzy, one edit) and
        // "example" (prefix) ends with the prefix and scores 4.
        if (!fresh && (kind > it->second.first || (kind == 0 && it->second.first == 0 && d < it->second.second)))
          it->second = {kind, d};
      }
    }
    for (const auto& [id, m] : best) {
      Score& s = scores[id];
      ++s.terms;
      s.score += m.first == 2 ? 6 : m.first == 1 ? 4 : 1;
      s.exact += m.first == 2;
      s.matched += m.first >= 1;
      // Only fuzzy matches add distance; exact and prefix matches leave it at 0.
      if (m.first == 0) s.distance += m.second;
    }
  }
  // Ranked by the five keys, as (title, score): entries tied on all keys give equal pairs.
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::string>> keyed;
  for (const auto& [id, s] : scores) {
    const IndexedEntry* e = index.get(id);
    // A repeated term was counted at each occurrence in both numbers, so equality means that every
    // term matched. A query without terms leaves scores empty and lists nothing.
    if (s.terms != terms.size() || e == nullptr) continue;
    // Compares bytes without folding, which is enough because the generated categories and filters
    // are all lower case.
    if (o.category && std::string_view(e->category) != *o.category) continue;
    // Inverting the bits makes larger values sort first in an ascending sort. Distance and title
    // stay as they are: the smaller distance, then the smaller title bytes, win. Inverting the
    // score again below restores it.
    keyed.emplace_back(~s.score, ~s.exact, ~s.matched, s.distance, std::string(e->title));
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const auto& k : keyed) out.emplace_back(std::get<4>(k), ~std::get<0>(k));
  return out;
}

// Whatever the index reads to answer quickly, it answers like the scan, through edits too.
TEST(SearchIndex, AnswersLikeAFullScanForEveryQueryShape) {
  // Chosen to collide: chains of prefixes (ka, kal, kalo), pairs with swapped letters (login,
  // logni), words too short for fuzzy matching, and tokens with a hyphen or underscore.
  const std::vector<std::string> words = {"ka", "kal", "kalo", "kalomi", "kolami", "mi", "mine", "miner", "com",
                                          "cam", "example", "exampel", "login", "logni", "lo", "x-1", "a_b"};
  std::mt19937 rng(4711);
  auto word = [&] { return words[rng() % words.size()]; };
  SearchIndex index;
  // Edits and queries alternate, so whatever the searches of one round left in the index has to
  // survive the edits of the next.
  for (int round = 0; round < 6; ++round) {
    for (int k = 0; k < 40; ++k) {
      const auto n = static_cast<std::uint8_t>(rng() % 60);
      // About one edit in five removes, and it may pick a number that is not held.
      if (rng() % 5 == 0) {
        index.remove(id_of(n));
        continue;
      }
      // Owns the strings that the field views point to, so it must live until upsert returns.
      const std::vector<std::pair<std::string, std::string>> f = {
          {"title", word() + " " + word()}, {"url", "https://" + word() + ".com/" + word()},
          {"category", rng() % 2 ? "c" + std::to_string(rng() % 3) : ""}, {"tags", word()}};
      index.upsert(id_of(n), Fields(f.begin(), f.end()));
    }
    for (int q = 0; q < 150; ++q) {
      std::string text = word();
      for (int extra = static_cast<int>(rng() % 3); extra > 0; --extra) text += (rng() % 2 ? " " : ". ") + word();
      // No indexed word contains a q, so a term hit by this can match only by fuzziness. When the
      // byte replaced is a separator, two words fuse: "ka mi" becomes "kaqmi".
      if (rng() % 3 == 0) text[rng() % text.size()] = 'q';
      // Any distance the type holds, the largest included (every token of 3 bytes or more is near).
      const std::size_t distances[] = {0, 1, 2, SIZE_MAX};
      SearchOptions o = query(text, distances[rng() % 4]);
      if (rng() % 4 == 0) o.category = "c" + std::to_string(rng() % 3);
      SCOPED_TRACE(text + " distance " + std::to_string(o.fuzzy_max_distance));
      ASSERT_EQ(hits(index.search_with_options(o)), scan_ranking(index, o));
    }
  }
}

// Large answers take another sort than small ones, and titles inserted into one gap of the title
// order again and again make the index respace its order: still the scan's ranking, ties and
// repeated titles included, through removals and replacements.
TEST(SearchIndex, LargeAnswersRankLikeAFullScanWhileTitlesCrowdOneGap) {
  // Spreads the number over two bytes, because 700 entries would repeat ids in one.
  auto id_at = [](std::size_t i) {
    codec::Uuid u;
    u.bytes.fill(0);
    u.bytes[14] = static_cast<std::uint8_t>(i >> 8);
    u.bytes[15] = static_cast<std::uint8_t>(i);
    return u;
  };
  const std::vector<std::string> words = {"com", "cam", "example", "exampel", "login", "lo", "Alpha", "alpha"};
  std::mt19937 rng(99);
  SearchIndex index;
  auto put = [&](std::size_t i, const std::string& title) {
    const std::string url = "https://" + words[rng() % words.size()] + ".com";
    const std::string tags = words[rng() % words.size()];
    const Fields f = {{"title", title}, {"url", url}, {"tags", tags}};
    index.upsert(id_at(i), f);
  };
  // "a" and "c" are the fixed ends of the gap that the following titles crowd into.
  put(0, "a");
  put(1, "c");
  // Each title sorts after the one before and before "c": always the same gap.
  std::string crowd = "b";
  for (std::size_t i = 2; i < 300; ++i, crowd += "a") put(i, crowd);
  // Eight words with or without " x" give at most 16 different titles for 400 entries, so many
  // entries tie down to the title.
  for (std::size_t i = 300; i < 700; ++i) put(i, words[rng() % words.size()] + (rng() % 2 ? " x" : ""));
  for (std::size_t k = 0; k < 100; ++k) {
    if (k % 3 == 0) {
      index.remove(id_at(rng() % 700));
    } else {
      // Replaces a held entry or brings back a removed one, depending on the number drawn.
      put(rng() % 700, words[rng() % words.size()]);
    }
  }
  for (const char* q : {"com", "c", "https", "exampl", "example com", "lo", "alpha", "exampel", "logni"}) {
    for (std::size_t max : {std::size_t{0}, std::size_t{1}, std::size_t{2}}) {
      SCOPED_TRACE(std::string(q) + " distance " + std::to_string(max));
      const SearchOptions o = query(q, max);
      const auto got = index.search_with_options(o);
      ASSERT_EQ(hits(got), scan_ranking(index, o));
      // Equal titles hide a mixed-up entry from the ranking comparison, so the other texts of each
      // result are checked against the record with the same id.
      for (const auto& r : got) {
        const IndexedEntry* e = index.get(r.id);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(std::string(r.url), std::string(e->url));
        EXPECT_EQ(std::string(r.tags), std::string(e->tags));
      }
    }
  }
  // Makes sure that large answers really occurred. Every url ends in ".com" and at most 34 of the
  // 700 entries were removed, so at least 666 match.
  EXPECT_GE(index.search("com").size(), 256U);
}

// A search marks the entries it has seen in buffers the index keeps for the next one: a few
// entries holding many matching tokens each, then queries over them and the rest, in turn.
TEST(SearchIndex, EachSearchForgetsWhatTheOneBeforeMarked) {
  std::vector<std::string> titles;  // the fields only view them
  for (int i = 0; i < 64; ++i) {
    std::string title = "filler" + std::to_string(i);
    // Entries 0 to 3 get 20 tokens starting with "qa". The query "qa" meets each of them 20 times,
    // yet each must score 4 once.
    if (i < 4)
      for (int t = 0; t < 20; ++t) title += " qa" + std::to_string(t);
    // Every third entry gets a "qb" token, so entries 0 and 3 belong to both groups and the others
    // to one at most.
    if (i % 3 == 0) title += " qb" + std::to_string(i);
    titles.push_back(std::move(title));
  }
  std::vector<Fields> entries;
  for (const std::string& title : titles) entries.push_back({{"title", title}});
  const SearchIndex index = index_of(entries);
  // The order is the point: a repeated query, a wider one after a narrow one and the reverse. An
  // entry still marked from the query before would go missing or score wrongly.
  for (const char* q : {"qa", "qa", "q", "qb", "qa fill", "qa", "filler", "qa1 filler", "q", "q fil", "qa"}) {
    SCOPED_TRACE(q);
    const SearchOptions o = query(q, 1);
    ASSERT_EQ(hits(index.search_with_options(o)), scan_ranking(index, o));
  }
}

// A 1 MiB query costs what its first 4 KiB cost and answers as its first distinct terms do.
TEST(SearchIndex, LongQueriesAreCutToTheirFirstDistinctTermsAndStillRank) {
  std::vector<std::pair<std::string, std::string>> texts;
  for (int i = 0; i < 10'000; ++i)
    texts.push_back({"Common entry" + std::to_string(i), "https://host" + std::to_string(i % 100) + ".example"});
  texts.push_back({std::string(300, 'a'), "https://long.example"});
  // Each letter takes two bytes, so "x" and 254 bytes of them make 127 whole letters in 255 bytes,
  // and byte 256 is the first half of the next letter. The "z" in the title below keeps the match
  // a prefix, worth 4.
  std::string accents;
  for (int i = 0; i < 200'000; ++i) accents += "\xC3\xA9";
  // Cut at byte 256, the query "x" + accents would end inside a letter and match nothing.
  texts.push_back({"x" + accents.substr(0, 254) + "z", "u"});
  std::vector<EntryFields> list;
  std::vector<std::vector<FieldText>> views;
  views.reserve(texts.size());
  // texts must be complete before this loop, because the fields view its strings and growing the
  // vector could move them.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    views.push_back({{"title", texts[i].first}, {"url", texts[i].second}});
    codec::Uuid id;
    id.bytes.fill(0);
    id.bytes[14] = static_cast<std::uint8_t>(i >> 8);
    id.bytes[15] = static_cast<std::uint8_t>(i);
    list.push_back(EntryFields{id, views.back()});
  }
  const SearchIndex index = SearchIndex::build(list);
  constexpr std::size_t kMiB = 1 << 20;
  auto repeat = [&](const std::string& piece) {
    std::string q;
    while (q.size() < kMiB) q += piece;
    return q;
  };
  // Every distinct word a different term: what a pasted document gives.
  std::string junk;
  // Every word starts with a blank, so junk can be appended straight after another term.
  for (std::size_t i = 0; junk.size() < kMiB; ++i) junk += " junk" + std::to_string(i);
  // kMaxQueryTerms distinct terms that all match the entries of host7 and host70..host79.
  static_assert(kMaxQueryTerms == 16 && kMaxQueryBytes == 4096);
  // The second "host7" takes no new place among the 16 distinct terms but scores again. The best
  // entries have the token "host7" itself: 2 exact hits for it, 3 for "common", "https" and
  // "example", and 12 prefixes, 12 + 18 + 48 = 78. Hosts 7 and 70 to 79 have 100 entries each,
  // hence 1,100 results.
  std::string first_terms = "host7 common host7";
  for (const char* t : {"comm", "com", "co", "c", "https", "http", "htt", "ht", "h", "example", "exampl", "examp",
                        "exam", "exa"})
    first_terms += std::string(" ") + t;
  first_terms += " entry77";  // one past the cap: would leave one entry
  struct Long {
    const char* name;
    std::string query;
    std::size_t results;
    std::uint64_t best_score;
  };
  const std::vector<Long> cases = {
      // 585 whole words in the bytes read, then "c", a prefix.
      {"one word repeated: every occurrence read scores", repeat("common "), 10'000, 6 * 585 + 4},
      {"terms past the cap are ignored", first_terms + junk, 1'100, 2 * 6 + 3 * 6 + 12 * 4},
      {"a giant term is cut and matches by prefix", std::string(kMiB, 'a'), 1, 4},
      {"cut at a character boundary", "x" + accents, 1, 4},
  };
  for (const Long& c : cases) {
    SCOPED_TRACE(c.name);
    // Fuzzy matching is off, so the expected scores consist of sixes and fours only.
    const auto got = index.search_with_options(query(c.query, 0));
    // Must come before front(), which needs at least one result; a failed ASSERT leaves the test
    // here.
    ASSERT_EQ(got.size(), c.results);
    EXPECT_EQ(got.front().score, c.best_score);
  }
  // Junk first: its first word matches nothing, so nothing is found.
  EXPECT_TRUE(index.search(junk + " common").empty());
}

// The record keeps the text as given, such as "T; x" with its capital and separator, although
// search splits and folds it. A folder is stored as the category only when no category is given,
// and a user name is stored without being searchable.
TEST(SearchIndex, RecordsKeepTheirTextsAndFolderFillsAnEmptyCategory) {
  const SearchIndex index = index_of({{{"title", "A"}, {"folder", "Archive"}, {"url", "u"}, {"tags", "T; x"}},
                                      {{"category", "Bank"}, {"folder", "Archive"}, {"username", "bob"}}});
  const IndexedEntry* a = index.get(id_of(1));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(std::string_view(a->category), "Archive");
  EXPECT_EQ(std::string_view(a->tags), "T; x");
  EXPECT_EQ(std::string_view(a->url), "u");
  const IndexedEntry* b = index.get(id_of(2));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(std::string_view(b->category), "Bank");
  EXPECT_EQ(std::string_view(b->username), "bob");
  EXPECT_EQ(index.get(id_of(9)), nullptr);
  EXPECT_EQ(hits(index.search("bob")), (std::vector<std::pair<std::string, std::uint64_t>>{}));
}

TEST(SearchIndex, UpsertReplacesAndRemoveForgets) {
  SearchIndex index;
  index.upsert(id_of(1), Fields{{"title", "Old name"}});
  index.upsert(id_of(1), Fields{{"title", "New name"}});
  // Repeating identical content must neither add a second entry nor list it twice under its
  // tokens, so "name" still gives one hit.
  index.upsert(id_of(1), Fields{{"title", "New name"}});
  EXPECT_EQ(index.entries().size(), 1u);
  EXPECT_TRUE(index.search("old").empty());
  EXPECT_EQ(hits(index.search("name")), (std::vector<std::pair<std::string, std::uint64_t>>{{"New name", 6}}));

  index.remove(id_of(7));  // not held: nothing changes
  EXPECT_EQ(index.search("name").size(), 1u);
  index.remove(id_of(1));
  EXPECT_EQ(index.get(id_of(1)), nullptr);
  // A token goes with its last holder; one left behind would have no entry to point to.
  EXPECT_TRUE(index.tokens().empty());
  EXPECT_TRUE(index.search("name").empty());
}

TEST(SearchOptions, BuildersNormalize) {
  EXPECT_EQ(normalize_tag("  Work\t"), "work");
  // The ideographic space counts as blank too, and a tag with nothing left yields no value instead
  // of an empty string.
  EXPECT_EQ(normalize_tag(" \u3000 "), std::nullopt);
  const SearchOptions o =
      SearchOptions{}.with_category("\u00a0 Bank ").with_tag_filters(std::vector<std::string>{"A", " ", "a", "Ä"});
  EXPECT_EQ(o.category, "Bank");
  // The blank tag is dropped while the duplicate stays. Tags are lowered beyond ASCII, whereas the
  // category above is only trimmed and keeps its capital.
  EXPECT_EQ(o.tags, (std::vector<std::string>{"a", "a", "ä"}));
  EXPECT_EQ(o.with_category(std::nullopt).category, std::nullopt);
  // A blank category clears the filter just as nullopt does, so it never asks for entries with an
  // empty category.
  EXPECT_EQ(o.with_category(" ").category, std::nullopt);
}

// Every registered region that the index added, as (address, length).
std::multiset<std::pair<std::uintptr_t, std::size_t>> regions_beyond(
    const std::multiset<std::pair<std::uintptr_t, std::size_t>>& before) {
  // A multiset, so that a region registered twice counts twice and a doubled registration shows up
  // as a difference.
  std::multiset<std::pair<std::uintptr_t, std::size_t>> now;
  for (const auto& r : platform::sensitive_regions()) now.insert(r);
  for (const auto& r : before) {
    auto it = now.find(r);
    // Erasing through the iterator takes away one copy; erasing by value would drop all equal ones
    // and hide an extra registration.
    if (it != now.end()) now.erase(it);
  }
  return now;
}

// Lists what should be registered: each token and the five texts of each record, by the address
// where the index holds them. Empty texts are left out, as no region is expected for them.
std::multiset<std::pair<std::uintptr_t, std::size_t>> texts_of(const SearchIndex& index) {
  std::multiset<std::pair<std::uintptr_t, std::size_t>> out;
  auto add = [&](const Text& t) {
    if (!t.empty()) out.emplace(reinterpret_cast<std::uintptr_t>(t.data()), t.size());
  };
  for (const auto& [token, posting] : index.tokens()) add(token);
  for (const auto& [id, record] : index.entries()) {
    // Goes through pointers because a copied text would have another address and match no region.
    for (const Text* t : {&record.entry.title, &record.entry.username, &record.entry.url, &record.entry.category,
                          &record.entry.tags})
      add(*t);
  }
  return out;
}

// Checks the links in both directions: every token has holders, every holder is a current entry,
// and the position kept for a holder equals its place k in the list, which removals have to keep
// up to date. A failed ASSERT returns from this helper only, so the caller carries on.
void expect_consistent(const SearchIndex& index) {
  for (const auto& [token, posting] : index.tokens()) {
    ASSERT_FALSE(posting.ids.empty()) << token;
    for (std::size_t k = 0; k < posting.ids.size(); ++k) {
      ASSERT_TRUE(index.entries().contains(posting.ids[k].id)) << token;
      ASSERT_EQ(*posting.ids[k].position, k) << token;
    }
  }
}

TEST(SearchIndex, GuardsCoverExactlyTheCurrentTextsThroughEditsAndRelease) {
  // Regions registered before the index exists are subtracted later, so that only its own are
  // compared.
  std::multiset<std::pair<std::uintptr_t, std::size_t>> before;
  for (const auto& r : platform::sensitive_regions()) before.insert(r);

  // Mixes texts that fit inside a string object with one that does not, plus the empty one, since
  // the address of a text depends on where its characters are kept.
  const std::vector<std::string> words = {"alpha", "Bravo", "charlie-9", "delta", "echo.com", "x", "GitHub", "mail",
                                          "a-very-long-token-that-does-not-fit-in-a-small-string", ""};
  const std::string secret = "pw-Zq8#unique-secret";
  const std::string totp = "otpauth://totp/X?secret=JBFHX9CSUMMI2IFV";
  std::mt19937 rng(1234);
  auto word = [&] { return words[rng() % words.size()]; };
  std::map<std::uint8_t, std::vector<std::pair<std::string, std::string>>> model;  // what each entry holds now
  {
    // Lives in an inner block so that it is destroyed before the last check of the test.
    SearchIndex index;
    for (int step = 0; step < 400; ++step) {
      const auto n = static_cast<std::uint8_t>(rng() % 30);
      if (rng() % 4 == 0) {
        index.remove(id_of(n));
        model.erase(n);
      } else {
        std::vector<std::pair<std::string, std::string>> f = {
            {"title", word() + " " + word()}, {"url", "https://" + word() + "/" + word()},
            {"username", word()},             {"password", secret},
            {"totp_secret", totp},            {rng() % 2 ? "category" : "folder", word()},
            {"tags", word() + ";" + word()},  {"notes", secret}};
        Fields view(f.begin(), f.end());
        index.upsert(id_of(n), view);
        // The strings move into the model only after upsert has read them through the views.
        model[n] = std::move(f);
      }
      // Comparing all regions is slow, so it happens every 25 steps and once more after the last
      // edit.
      if (step % 25 == 0 || step == 399) {
        SCOPED_TRACE(step);
        expect_consistent(index);
        ASSERT_EQ(regions_beyond(before), texts_of(index));
      }
    }
    // Reads the registered memory itself, which is valid only while the index lives. The password,
    // the TOTP secret and the notes were passed to every upsert, and none of them may turn up
    // among the kept texts.
    for (const auto& [addr, len] : regions_beyond(before)) {
      const std::string_view text(reinterpret_cast<const char*>(addr), len);
      EXPECT_EQ(text.find("unique-secret"), std::string_view::npos);
      EXPECT_EQ(text.find("JBSWY3DP"), std::string_view::npos);
    }

    // The edited index answers like one built afresh from the same entries.
    std::vector<EntryFields> fresh_list;
    for (const auto& [n, f] : model) fresh_list.push_back(EntryFields{id_of(n), Fields(f.begin(), f.end())});
    const SearchIndex fresh = SearchIndex::build(fresh_list);
    for (const std::string q : {"alpha", "brav", "echo com", "githb", "mail delta", "charlie-9", "x"}) {
      SCOPED_TRACE(q);
      // Orders by id, so entries that tie in rank may come in a different order from the two
      // indexes without failing the test.
      auto sorted = [](std::span<const SearchResult> r) {
        std::vector<std::pair<codec::Uuid, std::uint64_t>> out;
        for (const auto& x : r) out.emplace_back(x.id, x.score);
        std::sort(out.begin(), out.end());
        return out;
      };
      EXPECT_EQ(sorted(index.search(q)), sorted(fresh.search(q)));
    }
  }
  // Released with the index.
  EXPECT_TRUE(regions_beyond(before).empty());
}

}  // namespace
}  // namespace vault_core::search
