#pragma once
// SearchIndex (namespace vault_core::search): the open vault's in-memory index of the texts that
// lists and searches show (title, username, url, category, tags) and of their lower-cased tokens.
// It never touches the database; Vault::build_search_index fills it, the command layer keeps it
// current with upsert and remove. Passwords and TOTP secrets never enter it.
//
// Every non-empty text it holds (tokens and record texts) sits in locked memory, excluded from
// core dumps and registered for the fatal-handler wipe; each guard lives beside its text and is
// released just before the text, and every text is wiped before its memory is freed. Texts stay
// at one address for their whole life (node-based maps), so upsert and remove only create and
// release the guards of the texts they add or drop. Entry ids and posting lists are not secret.
//
// One owner at a time; no internal locking: a search reuses working buffers the index keeps (about
// 200 bytes an entry once an answer has held an eighth of the vault), so not even two searches may
// run at once. Nothing here fails.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/codec/uuid.hpp"
#include "core/platform.hpp"
#include "core/vault/entry.hpp"

namespace vault_core::search {

// Text whose buffer is wiped before it is freed.
using Text = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// (field name, field value) as the caller holds them; names are matched exactly.
using FieldText = std::pair<std::string_view, std::string_view>;

struct EntryFields {
  codec::Uuid id;
  std::vector<FieldText> fields;
};

// Copies of the field values, case unchanged; empty when the entry has no such field.
struct IndexedEntry {
  Text title;
  Text username;
  Text url;
  Text category;  // "category", or "folder" while no non-empty category was seen
  Text tags;      // raw, not split
  codec::Uuid id;
};

struct SearchOptions {
  std::string query;
  std::vector<std::string> tags;          // every one must equal a piece of the entry's tags
  std::optional<std::string> category;    // compared after trimming, ASCII case folded
  std::size_t fuzzy_max_distance = 1;     // 0: no fuzzy matching

  // Category trimmed of white space (case kept); none when absent or blank.
  SearchOptions with_category(std::optional<std::string_view> category) const;
  // normalize_tag of each text, in order; texts that give none are dropped, repeats kept.
  SearchOptions with_tag_filters(std::span<const std::string> tags) const;
};

// One text of an indexed entry as a result shows it: read in place, never copied, so a search
// that matches the whole vault neither allocates nor leaves copies outside the locked memory.
// Valid until the next change of the index.
class TextRef {
 public:
  TextRef() = default;
  explicit TextRef(const Text* text) : text_(text) {}
  std::string_view view() const { return text_ == nullptr ? std::string_view() : std::string_view(*text_); }
  operator std::string_view() const { return view(); }  // NOLINT: reads like the text it names
  const char* data() const { return view().data(); }
  std::size_t size() const { return view().size(); }
  bool empty() const { return view().empty(); }
  friend bool operator==(const TextRef& a, std::string_view b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& os, const TextRef& t) { return os << t.view(); }

 private:
  const Text* text_ = nullptr;
};

// The entry's texts as the index holds them (valid until the next change of the index).
struct SearchResult {
  TextRef title;
  TextRef username;
  TextRef url;
  TextRef category;
  TextRef tags;
  codec::Uuid id;
  std::uint64_t score = 0;
};

// Only a query's first kMaxQueryBytes are read, its distinct terms beyond the first
// kMaxQueryTerms are ignored and a term is cut to its first kMaxTermBytes bytes (each cut at a
// character boundary), so one query costs a few one-term queries however long its text.
inline constexpr std::size_t kMaxQueryBytes = 4096;
inline constexpr std::size_t kMaxQueryTerms = 16;
inline constexpr std::size_t kMaxTermBytes = 256;

// Trimmed of white space, then lower-cased; none when that leaves nothing.
std::optional<std::string> normalize_tag(std::string_view tag);

struct UuidHash {
  std::size_t operator()(const codec::Uuid& u) const noexcept;
};

struct TextHash {
  using is_transparent = void;  // tokens are looked up by view, a Text made only for a new one
  std::size_t operator()(std::string_view t) const noexcept { return std::hash<std::string_view>()(t); }
};

class SearchIndex {
 public:
  struct Record;
  struct Post {
    codec::Uuid id;
    std::size_t* position;  // the owner's TokenRef::position
    const Record* record;   // the owner, so a search reaches it without a lookup
    std::uint64_t title_label = 0;  // the owner's, so ranking ties read no title
    std::uint32_t slot = 0;         // the owner's
  };
  // Records in title byte order; equal titles next to each other.
  struct ByTitle {
    bool operator()(const Record* a, const Record* b) const;
  };
  using TitleOrder = std::multiset<Record*, ByTitle>;
  struct Posting {
    std::vector<Post> ids;
    std::optional<platform::SensitiveMemoryGuard> guard;  // over the token text; released first
    std::size_t chars = 0;                                 // Unicode scalar values in the token
  };
  // Token text -> the entries that hold it (each entry once). Nodes never move.
  using TokenMap = std::unordered_map<Text, Posting, TextHash, std::equal_to<>,
                                      WipingAllocator<std::pair<const Text, Posting>>>;
  // Where an entry's id sits in one token's posting list, so removal needs no scan.
  struct TokenRef {
    TokenMap::value_type* token = nullptr;
    std::size_t position = 0;
  };
  struct Record {
    IndexedEntry entry;
    std::vector<TokenRef> tokens;
    std::vector<platform::SensitiveMemoryGuard> guards;  // over entry's non-empty texts; released first
    // Ascending with the title: equal titles share one, different titles never do.
    std::uint64_t title_label = 0;
    TitleOrder::iterator title_at;
    // Dense number, reused after removal: a search marks the entries it has seen in a flat array.
    std::uint32_t slot = 0;
  };
  using EntryMap = std::unordered_map<codec::Uuid, Record, UuidHash, std::equal_to<codec::Uuid>,
                                      WipingAllocator<std::pair<const codec::Uuid, Record>>>;

  SearchIndex();
  SearchIndex(SearchIndex&&) noexcept;
  SearchIndex& operator=(SearchIndex&&) noexcept;
  SearchIndex(const SearchIndex&) = delete;
  SearchIndex& operator=(const SearchIndex&) = delete;
  ~SearchIndex();

  // The entries in order; a later occurrence of an id replaces the earlier one whole.
  static SearchIndex build(std::span<const EntryFields> entries);
  // Replaces everything the index knows about the entry with a record built from the fields.
  void upsert(const codec::Uuid& id, std::span<const FieldText> fields);
  // Forgets the entry; an unknown id changes nothing.
  void remove(const codec::Uuid& id);

  // The entry's record, or nothing; valid until the next change of the index.
  const IndexedEntry* get(const codec::Uuid& id) const;
  // search_with_options with no filters and fuzzy distance 1.
  std::span<const SearchResult> search(std::string_view query) const;
  // Every entry that matches all query terms, best first. The answer lives in the index, valid
  // until the next search or change: one as large as the vault then costs no fresh memory.
  std::span<const SearchResult> search_with_options(const SearchOptions& options) const;

  // Read-only views for checks of the invariants.
  const TokenMap& tokens() const { return tokens_; }
  const EntryMap& entries() const { return entries_; }

 private:
  using Token = TokenMap::value_type;
  struct ByText {
    using is_transparent = void;
    bool operator()(const Token* a, const Token* b) const { return a->first < b->first; }
    bool operator()(const Token* a, std::string_view b) const { return std::string_view(a->first) < b; }
    bool operator()(std::string_view a, const Token* b) const { return a < std::string_view(b->first); }
  };

  void forget(EntryMap::iterator it);
  // Places the record in the title order and gives it a label between its neighbours', spreading
  // the labels around it when they leave no room.
  void place_title(Record& r);
  void set_label(Record& r, std::uint64_t label);

  TokenMap tokens_;
  EntryMap entries_;
  // The same tokens in byte order (prefix ranges) and by length in characters (fuzzy candidates),
  // so a query reads only the tokens that can match and the postings of one term.
  std::set<const Token*, ByText> by_text_;
  std::set<std::pair<std::size_t, const Token*>> by_length_;
  TitleOrder by_title_;
  std::vector<std::uint32_t> free_slots_;
  std::uint32_t slot_count_ = 0;
  struct Scratch;
  mutable std::unique_ptr<Scratch> scratch_;  // a search's working buffers, kept for the next
};

}  // namespace vault_core::search
