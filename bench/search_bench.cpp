// The search index against plain alternatives measured in the same run.
//
// Search: p50/p99 of one query at 1k, 10k and 50k entries; baseline: a linear scan that checks
// every query term as a substring of each entry's lower-cased texts. The slowest queries and each
// query shape's worst time (tail shapes included) go to stderr beside the scan's.
// Long query: a 1 MiB query beside the one-term query it starts with.
// Upsert and remove: one call each against index size (flat is the goal).
// Build: Vault::build_search_index over a real vault; baseline: reading and unsealing the same
// entries (what any build must do).
// Release: dropping the index as at lock; baseline: creating the same number of memory guards.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/codec/text.hpp"
#include "core/codec/utf8.hpp"
#include "core/crypto/cipher.hpp"
#include "core/platform.hpp"
#include "core/tools/search.hpp"
#include "core/vault/vault.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using vault_core::codec::Uuid;
using vault_core::search::EntryFields;
using vault_core::search::FieldText;
using vault_core::search::SearchIndex;

template <class F>
double seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Pronounceable pseudo-words, the same on every run.
std::vector<std::string> vocabulary(std::size_t n) {
  static const char* syll[] = {"ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ze", "bra", "cor", "del", "fin", "gul"};
  std::mt19937 rng(7);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::string w;
    const int parts = 2 + static_cast<int>(rng() % 3);
    for (int p = 0; p < parts; ++p) w += syll[rng() % 14];
    out.push_back(w);
  }
  return out;
}

struct Corpus {
  std::vector<Uuid> ids;
  std::vector<std::vector<std::pair<std::string, std::string>>> fields;
  std::vector<std::string> lowered;  // the scan baseline's texts
};

std::vector<std::pair<std::string, std::string>> sample_fields(const std::vector<std::string>& vocab, std::size_t i,
                                                               std::mt19937& rng) {
  auto w = [&] { return vocab[rng() % vocab.size()]; };
  const std::string n = std::to_string(i);
  return {{"title", w() + " " + w()},
          {"username", "user" + n + "@example.com"},
          {"url", "https://" + w() + ".example.com/login"},
          {"category", vocab[i % 20]},
          {"tags", w() + "; " + w()},
          {"password", "pw-" + n + "-Xk3#vQ9!mZ"}};
}

Corpus corpus(std::size_t n) {
  const auto vocab = vocabulary(4000);
  std::mt19937 rng(11);
  Corpus c;
  for (std::size_t i = 0; i < n; ++i) {
    c.ids.push_back(Uuid::new_v4());
    c.fields.push_back(sample_fields(vocab, i, rng));
    std::string low;
    for (const auto& [k, v] : c.fields.back()) {
      if (k == "password" || k == "username") continue;
      for (char ch : v) low.push_back(static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch));
      low.push_back('\n');
    }
    c.lowered.push_back(std::move(low));
  }
  return c;
}

std::vector<FieldText> view(const std::vector<std::pair<std::string, std::string>>& f) {
  return std::vector<FieldText>(f.begin(), f.end());
}

SearchIndex index_of(const Corpus& c) {
  SearchIndex index;
  for (std::size_t i = 0; i < c.ids.size(); ++i) index.upsert(c.ids[i], view(c.fields[i]));
  return index;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Queries: whole words, prefixes, two-word queries and one-letter typos; `shape` names each.
struct Query {
  std::string text;
  const char* shape;
};

std::vector<Query> queries() {
  const auto vocab = vocabulary(4000);
  std::mt19937 rng(3);
  std::vector<Query> q;
  for (int i = 0; i < 200; ++i) {
    std::string w = vocab[rng() % vocab.size()];
    switch (i % 4) {
      case 0: q.push_back({w, "word"}); break;
      case 1: q.push_back({w.substr(0, 3), "prefix3"}); break;
      case 2: q.push_back({w + " " + vocab[rng() % 20], "two words"}); break;
      default: w[w.size() / 2] = 'x'; q.push_back({w, "typo"}); break;
    }
  }
  return q;
}

// The tail shapes beside them, each a few times: one- and two-letter prefixes, a token every
// entry holds, a word with a common token, typos at distance 2, and a query of many words.
std::vector<Query> tail_queries() {
  const auto vocab = vocabulary(4000);
  std::mt19937 rng(9);
  std::vector<Query> q;
  for (int i = 0; i < 8; ++i) {
    std::string w = vocab[rng() % vocab.size()];
    q.push_back({w.substr(0, 1), "prefix1"});
    q.push_back({w.substr(0, 2), "prefix2"});
    q.push_back({i % 2 ? "example" : "com", "common token"});
    q.push_back({w + " login", "word + common"});
    std::string t = w;
    t[1] = 'x';
    t[t.size() - 1] = 'q';
    q.push_back({t, "typo2 (distance 2)"});
    q.push_back({vocab[i % 20] + " " + w.substr(0, 2) + " https example com", "five words"});
  }
  return q;
}

std::size_t scan(const Corpus& c, const std::string& q) {
  std::vector<std::string> terms;
  std::string cur;
  for (char ch : q + " ") {
    if (ch == ' ') {
      if (!cur.empty()) terms.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch));
    }
  }
  std::size_t found = 0;
  for (const std::string& text : c.lowered) {
    bool all = true;
    for (const auto& term : terms) all = all && text.find(term) != std::string::npos;
    found += all;
  }
  return found;
}

struct Timed {
  std::string shape;
  std::string query;
  double us;
  std::size_t results;
};

// The slowest queries of a run with their shapes, and each shape's worst time beside the scan's.
void print_tail(std::size_t n, std::vector<Timed> timed, const std::map<std::string, double>& scan_worst) {
  std::sort(timed.begin(), timed.end(), [](const Timed& a, const Timed& b) { return a.us > b.us; });
  std::fprintf(stderr, "slowest queries at %zu entries:\n", n);
  for (std::size_t i = 0; i < std::min<std::size_t>(8, timed.size()); ++i)
    std::fprintf(stderr, "  %9.1f us  %-20s '%s' (%zu results)\n", timed[i].us, timed[i].shape.c_str(),
                 timed[i].query.c_str(), timed[i].results);
  std::map<std::string, double> worst;
  for (const Timed& t : timed) worst[t.shape] = std::max(worst[t.shape], t.us);
  for (const auto& [shape, us] : worst)
    std::fprintf(stderr, "  worst %-20s index %9.1f us   scan %9.1f us\n", shape.c_str(), us, scan_worst.at(shape));
}

void BM_Search(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const Corpus c = corpus(n);
  const SearchIndex index = index_of(c);
  const auto qs = queries();
  std::vector<double> idx_us, scan_us;
  std::vector<Timed> timed;
  std::map<std::string, double> scan_worst;
  std::size_t found = 0, scanned = 0;
  for (auto _ : state) {
    double total = 0;
    for (const Query& q : qs) {
      std::size_t hits = 0;
      const double t = seconds([&] { hits = index.search(q.text).size(); });
      found += hits;
      total += t;
      idx_us.push_back(t * 1e6);
      timed.push_back({q.shape, q.text, t * 1e6, hits});
      const double s = seconds([&] { scanned += scan(c, q.text); }) * 1e6;
      scan_us.push_back(s);
      scan_worst[q.shape] = std::max(scan_worst[q.shape], s);
    }
    state.SetIterationTime(total / static_cast<double>(qs.size()));
  }
  for (const Query& q : tail_queries()) {
    std::size_t hits = 0;
    const double t = seconds([&] { hits = index.search_with_options({q.text, {}, std::nullopt, 2}).size(); });
    timed.push_back({q.shape, q.text, t * 1e6, hits});
    scan_worst[q.shape] = std::max(scan_worst[q.shape], seconds([&] { scanned += scan(c, q.text); }) * 1e6);
  }
  print_tail(n, timed, scan_worst);
  state.counters["tokens"] = static_cast<double>(index.tokens().size());
  state.counters["p50_us"] = percentile(idx_us, 0.5);
  state.counters["p99_us"] = percentile(idx_us, 0.99);
  state.counters["scan_p50_us"] = percentile(scan_us, 0.5);
  state.counters["scan_p99_us"] = percentile(scan_us, 0.99);
  benchmark::DoNotOptimize(found + scanned);
}
BENCHMARK(BM_Search)->Arg(1000)->Arg(10000)->Arg(50000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A 1 MiB query (a pasted document: one word many times, then every word different) beside the
// one-term query it starts with, at 10k entries.
void BM_LongQuery(benchmark::State& state) {
  const Corpus c = corpus(static_cast<std::size_t>(state.range(0)));
  const SearchIndex index = index_of(c);
  const std::string word = vocabulary(4000)[17];
  std::string long_query;
  while (long_query.size() < (1u << 19)) long_query += word + " ";
  for (std::size_t i = 0; long_query.size() < (1u << 20); ++i) long_query += "w" + std::to_string(i) + " ";
  double one_s = 0, long_s = 0;
  std::size_t one_hits = 0, long_hits = 0;
  for (auto _ : state) {
    one_s = seconds([&] { one_hits = index.search(word).size(); });
    long_s = seconds([&] { long_hits = index.search(long_query).size(); });
    state.SetIterationTime(long_s);
  }
  state.counters["one_term_us"] = one_s * 1e6;
  state.counters["ratio_to_one_term"] = one_s > 0 ? long_s / one_s : 0;
  benchmark::DoNotOptimize(one_hits + long_hits);
}
BENCHMARK(BM_LongQuery)->Arg(10000)->Repetitions(5)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// One upsert (replacing an entry's texts) and one remove (followed, untimed, by re-adding it).
void BM_UpsertRemove(benchmark::State& state) {
  const Corpus c = corpus(static_cast<std::size_t>(state.range(0)));
  SearchIndex index = index_of(c);
  const auto vocab = vocabulary(4000);
  std::mt19937 rng(5);
  constexpr int kOps = 200;
  double upsert_s = 0, remove_s = 0;
  for (auto _ : state) {
    for (int i = 0; i < kOps; ++i) {
      const std::size_t at = rng() % c.ids.size();
      const auto f = sample_fields(vocab, at, rng);
      const auto v = view(f);
      upsert_s += seconds([&] { index.upsert(c.ids[at], v); });
      remove_s += seconds([&] { index.remove(c.ids[at]); });
      index.upsert(c.ids[at], v);
    }
    state.SetIterationTime((upsert_s + remove_s) / (2.0 * kOps));
  }
  state.counters["upsert_us"] = upsert_s / kOps * 1e6;
  state.counters["remove_us"] = remove_s / kOps * 1e6;
  state.counters["guards"] = static_cast<double>(vault_core::platform::sensitive_regions().size());
}
BENCHMARK(BM_UpsertRemove)->Arg(1000)->Arg(10000)->Arg(50000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Dropping an index (as at lock) beside creating as many guards over as many texts.
void BM_ReleaseIndex(benchmark::State& state) {
  const Corpus c = corpus(static_cast<std::size_t>(state.range(0)));
  double release_s = 0, create_s = 0;
  std::size_t guards = 0;
  for (auto _ : state) {
    const std::size_t before = vault_core::platform::sensitive_regions().size();
    auto index = std::make_unique<SearchIndex>(index_of(c));
    guards = vault_core::platform::sensitive_regions().size() - before;
    release_s = seconds([&] { index.reset(); });
    std::vector<std::string> texts(guards, std::string(24, 'x'));
    std::vector<vault_core::platform::SensitiveMemoryGuard> made;
    made.reserve(guards);
    create_s = seconds([&] {
      for (const auto& t : texts)
        if (auto g = vault_core::platform::SensitiveMemoryGuard::create(t.data(), t.size())) made.push_back(std::move(*g));
    });
    state.SetIterationTime(release_s);
    // Released newest first, the registry's cheapest order, outside the measurement.
    while (!made.empty()) made.pop_back();
  }
  state.counters["guards"] = static_cast<double>(guards);
  state.counters["create_guards_ms"] = create_s * 1e3;
  state.counters["ratio_to_create"] = create_s > 0 ? release_s / create_s : 0;
}
BENCHMARK(BM_ReleaseIndex)->Arg(1000)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A real vault of `n` entries, kept for the run.
struct VaultSetup {
  vault_core::testing::TempDir dir{"qb-bench-search"};
  std::unique_ptr<vault_core::Vault> vault;
};

std::map<std::size_t, std::unique_ptr<VaultSetup>>& vaults() {
  static std::map<std::size_t, std::unique_ptr<VaultSetup>> cache;
  return cache;
}

vault_core::Vault* vault_with(std::size_t n) {
  auto& slot = vaults()[n];
  if (slot) return slot->vault.get();
  auto s = std::make_unique<VaultSetup>();
  auto created = vault_core::Vault::create(s->dir / "v", vault_core::codec::bytes_of("correct horse battery"),
                                           vault_core::crypto::KdfParams{8, 1, 1});
  if (!created.ok()) return nullptr;
  s->vault = std::make_unique<vault_core::Vault>(std::move(created->vault));
  auto& v = *s->vault;
  if (!v.db().execute_batch("PRAGMA synchronous = OFF").ok()) return nullptr;
  const Corpus c = corpus(n);
  for (std::size_t i = 0; i < n; ++i) {
    vault_core::FieldList f;
    for (const auto& [k, val] : c.fields[i]) f.emplace_back(k, vault_core::field_bytes(val));
    if (!v.create_entry_fields(c.ids[i], f).ok()) return nullptr;
  }
  slot = std::move(s);
  return slot->vault.get();
}

// The vault closed and opened again, so what follows reads the file as an unlock does: no page of
// it in the database's cache.
vault_core::Vault* reopened(std::size_t n) {
  auto& slot = vaults()[n];
  if (!slot) return nullptr;
  slot->vault.reset();
  auto opened = vault_core::Vault::open(slot->dir / "v", vault_core::codec::bytes_of("correct horse battery"));
  if (!opened.ok()) return nullptr;
  slot->vault = std::make_unique<vault_core::Vault>(std::move(opened).value());
  return slot->vault.get();
}

// Reading, unsealing and decoding every live entry: the part of a build no index can avoid.
bool read_all(vault_core::Vault& v, std::size_t& read) {
  auto s = v.db().prepare("SELECT encrypted_blob FROM entries WHERE deleted = 0");
  if (!s.ok()) return false;
  const auto key = v.vault_key();
  vault_core::platform::SecureScratch plain;
  read = 0;
  for (;;) {
    auto row = s->step();
    if (!row.ok()) return false;
    if (!*row) return true;
    auto blob = s->column_blob(0);
    if (!blob.ok()) return false;
    if (!vault_core::crypto::cipher::decrypt_into(key, *blob, {}, plain).ok() ||
        !vault_core::EntryContent::from_bytes(plain.bytes()).ok())
      return false;
    ++read;
  }
}

void BM_BuildFromVault(benchmark::State& state) {
  vault_core::Vault* v = vault_with(static_cast<std::size_t>(state.range(0)));
  if (v == nullptr) {
    state.SkipWithError("preparing the vault failed");
    return;
  }
  double build_s = 0, floor_s = 0;
  std::size_t indexed = 0, read = 0;
  for (auto _ : state) {
    bool ok = false;
    std::unique_ptr<SearchIndex> index;
    v = reopened(static_cast<std::size_t>(state.range(0)));
    if (v == nullptr) {
      state.SkipWithError("reopening the vault failed");
      return;
    }
    build_s = seconds([&] {
      auto r = v->build_search_index();
      ok = r.ok();
      if (ok) index = std::make_unique<SearchIndex>(std::move(r).value());
    });
    state.SetIterationTime(build_s);
    if (!ok) {
      state.SkipWithError("build failed");
      return;
    }
    indexed = index->entries().size();
    v = reopened(static_cast<std::size_t>(state.range(0)));
    if (v == nullptr) {
      state.SkipWithError("reopening the vault failed");
      return;
    }
    floor_s = seconds([&] { ok = read_all(*v, read); });
    if (!ok || read != indexed) {
      state.SkipWithError("floor read failed");
      return;
    }
  }
  state.counters["entries"] = static_cast<double>(indexed);
  state.counters["read_unseal_ms"] = floor_s * 1e3;
  state.counters["ratio_to_floor"] = floor_s > 0 ? build_s / floor_s : 0;
}
BENCHMARK(BM_BuildFromVault)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  vaults().clear();
  return 0;
}
