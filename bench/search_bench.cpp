// The search index against plain alternatives measured in the same run.
//
// Search: p50/p99 of one query at 1k, 10k and 50k entries; baseline: a linear scan that checks
// every query term as a substring of each entry's lower-cased texts.
// Upsert and remove: one call each against index size (flat is the goal).
// Build: Vault::build_search_index over a real vault; baseline: reading and unsealing the same
// entries (what any build must do).
// Release: dropping the index as at lock; baseline: creating the same number of memory guards.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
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

// Queries: whole words, prefixes, two-word queries and one-letter typos.
std::vector<std::string> queries() {
  const auto vocab = vocabulary(4000);
  std::mt19937 rng(3);
  std::vector<std::string> q;
  for (int i = 0; i < 200; ++i) {
    std::string w = vocab[rng() % vocab.size()];
    switch (i % 4) {
      case 0: q.push_back(w); break;
      case 1: q.push_back(w.substr(0, 3)); break;
      case 2: q.push_back(w + " " + vocab[rng() % 20]); break;
      default: w[w.size() / 2] = 'x'; q.push_back(w); break;
    }
  }
  return q;
}

void BM_Search(benchmark::State& state) {
  const Corpus c = corpus(static_cast<std::size_t>(state.range(0)));
  const SearchIndex index = index_of(c);
  const auto qs = queries();
  std::vector<double> idx_us, scan_us;
  std::size_t found = 0, scanned = 0;
  for (auto _ : state) {
    double total = 0;
    for (const std::string& q : qs) {
      const double t = seconds([&] { found += index.search(q).size(); });
      total += t;
      idx_us.push_back(t * 1e6);
      scan_us.push_back(seconds([&] {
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
                          for (const std::string& text : c.lowered) {
                            bool all = true;
                            for (const auto& term : terms) all = all && text.find(term) != std::string::npos;
                            scanned += all;
                          }
                        }) *
                        1e6);
    }
    state.SetIterationTime(total / static_cast<double>(qs.size()));
  }
  state.counters["tokens"] = static_cast<double>(index.tokens().size());
  state.counters["p50_us"] = percentile(idx_us, 0.5);
  state.counters["p99_us"] = percentile(idx_us, 0.99);
  state.counters["scan_p50_us"] = percentile(scan_us, 0.5);
  state.counters["scan_p99_us"] = percentile(scan_us, 0.99);
  benchmark::DoNotOptimize(found + scanned);
}
BENCHMARK(BM_Search)->Arg(1000)->Arg(10000)->Arg(50000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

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

// Reading, unsealing and decoding every live entry: the part of a build no index can avoid.
bool read_all(vault_core::Vault& v, std::size_t& read) {
  auto s = v.db().prepare("SELECT encrypted_blob FROM entries WHERE deleted = 0");
  if (!s.ok()) return false;
  const auto key = v.vault_key();
  read = 0;
  for (;;) {
    auto row = s->step();
    if (!row.ok()) return false;
    if (!*row) return true;
    auto blob = s->column_blob(0);
    if (!blob.ok()) return false;
    auto plain = vault_core::crypto::cipher::decrypt(key, *blob, {});
    if (!plain.ok() || !vault_core::EntryContent::from_bytes(plain->bytes()).ok()) return false;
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
