// The lock screen in the real window at the full Argon2id cost: from the click on "Create Vault"
// to the recovery key card, and from the click on "Unlock" to the main view, each beside one bare
// Argon2id derivation at the same cost measured in the same iteration; and how long the window is
// blocked by the synchronous export_backup and change_master_password. With 10k entries: unlocking
// to the list shown, a search keystroke, clearing it and opening an entry until the view settles,
// and the Rss of the whole process tree idle and unlocked.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/crypto/kdf.hpp"
#include "core/crypto/kdf_params.hpp"
#include "core/codec/text.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/runtime.hpp"
#include "desktop/session.hpp"
#include "desktop/shared_state.hpp"
#include "desktop/shell/window.hpp"

const vault_desktop::shell::Bundle& quillborn_bundle();

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace shell = vault_desktop::shell;

class NoServices final : public shell::Services {
 public:
  std::vector<std::string> choose(const shell::FileDialog&) override { return {}; }
  std::optional<std::string> read_clipboard_text() override { return std::nullopt; }
  void write_clipboard_text(const std::string&) override {}
  bool open_url(const std::string&) override { return true; }
};

double bare_argon2_ms() {
  const std::array<std::uint8_t, 32> salt{};
  const auto t0 = Clock::now();
  auto key = vault_core::crypto::kdf::derive_master_key(vault_core::codec::bytes_of("bench password"), salt,
                                                        vault_core::crypto::KdfParams::defaults());
  benchmark::DoNotOptimize(key);
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// One window with the program's dispatcher and the full cost, over a fresh directory.
class Run {
 public:
  Run() : base_(std::filesystem::temp_directory_path() / ("qb-lock-bench-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(base_);
    std::filesystem::create_directories(base_);
    ::setenv("XDG_CONFIG_HOME", (base_ / "config").c_str(), 1);
    window_.show();
    window_.wait_loaded(20s);
    // The welcome tour goes as a person sends it away; a reload from inside a script call would
    // leave the call's page behind.
    wait_for("document.querySelector('.onboarding')", 20s);
    js("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); return 0;");
    wait_for("document.querySelector('.screen .tabs')", 20s);
  }
  void remove_files() { std::filesystem::remove_all(base_); }
  // The command through the same dispatcher, without the page: its reply's JSON text.
  std::string command(std::string_view name, const nlohmann::json& args) {
    std::promise<std::string> out;
    auto answer = out.get_future();
    dispatcher_.dispatch_command({name, args.dump(), false},
                                 [&](vault_desktop::commands::Reply r) { out.set_value(r.body.dump()); });
    return answer.get();
  }
  // From the main view back to the lock screen, by the lock button.
  void lock() {
    js("document.querySelector('.lock-btn').click(); return 0;");
    wait_for("document.querySelector('.screen .tabs')");
  }

  std::string js(const std::string& body) {
    auto r = window_.run_js(body, 120s);
    return r.ok() ? r.value() : "error: " + r.error();
  }
  // Polls every 5 ms; the time at which the condition first held.
  Clock::time_point wait_for(const std::string& condition, std::chrono::milliseconds limit = 120s) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (js("return Boolean(" + condition + ");") == "true") return Clock::now();
      js("await new Promise((r) => setTimeout(r, 5)); return 0;");
    }
    return Clock::time_point{};
  }
  void type(const std::string& label, const std::string& value) {
    js("const el = document.querySelector('input[aria-label=\"" + label + "\"]'); el.value = '" + value +
       "'; el.dispatchEvent(new Event('input', {bubbles: true})); return 0;");
  }
  void click_tab(const std::string& text) {
    js("for (const b of document.querySelectorAll('.tab')) if (b.textContent.trim() === '" + text +
       "') b.click(); return 0;");
    wait_for("[...document.querySelectorAll('.tab.active')].some((b) => b.textContent.trim() === '" + text + "')");
  }
  std::filesystem::path dir(const std::string& name) const { return base_ / name; }

 private:
  std::filesystem::path base_;
  vault_desktop::SessionSlot slot_;
  vault_desktop::SyncGate gate_;
  vault_desktop::P2pManager p2p_;
  vault_desktop::SharedState shared_{slot_, gate_, p2p_, nullptr};  // the program's full cost
  vault_desktop::TaskPool pool_{2};
  vault_desktop::commands::Dispatcher dispatcher_{shared_, pool_};
  NoServices services_;
  shell::MainWindow window_{{&quillborn_bundle(), base_ / "data", &dispatcher_, &services_, false}};
};

// Never destroyed: the window goes with the process, after the GTK loop has stopped.
Run& run() {
  static Run* r = new Run;
  return *r;
}

void report(benchmark::State& state, double measured_ms, double argon_ms, int runs) {
  state.counters["argon2_ms"] = argon_ms / runs;
  state.counters["ratio_to_argon2"] = argon_ms > 0 ? measured_ms / argon_ms : 0;
}

void BM_CreateClickToCard(benchmark::State& state) {
  Run& r = run();
  double measured = 0, argon = 0;
  int n = 0;
  for (auto _ : state) {
    r.click_tab("Create New");
    r.type("Vault Path", r.dir("create-" + std::to_string(n)).string());
    r.type("Password", "bench password");
    r.type("Confirm Password", "bench password");
    const auto t0 = Clock::now();
    r.js("document.querySelector('.primary-btn').click(); return 0;");
    const auto t1 = r.wait_for("document.querySelector('.recovery-grid')");
    const double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    if (t1 == Clock::time_point{}) {
      const std::string page = r.js("return document.body.innerText.slice(0, 300) + ' | ' + [...document.querySelectorAll('.tab')].map((b) => JSON.stringify(b.textContent)).join(',');");
      state.SkipWithError(("no recovery key card: " + page).c_str());
    }
    state.SetIterationTime(ms / 1000.0);
    measured += ms;
    argon += bare_argon2_ms();
    ++n;
    r.js("for (const b of document.querySelectorAll('.primary-btn')) b.click(); return 0;");
    r.wait_for("document.querySelector('.layout')");
    r.lock();
  }
  report(state, measured, argon, n);
}
BENCHMARK(BM_CreateClickToCard)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_UnlockClickToMainView(benchmark::State& state) {
  Run& r = run();
  double measured = 0, argon = 0;
  int n = 0;
  for (auto _ : state) {
    r.type("Vault Path", r.dir("create-0").string());
    r.type("Password", "bench password");
    const auto t0 = Clock::now();
    r.js("document.querySelector('.primary-btn').click(); return 0;");
    const auto t1 = r.wait_for("document.querySelector('.layout')");
    const double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    if (t1 == Clock::time_point{}) state.SkipWithError("no main view");
    state.SetIterationTime(ms / 1000.0);
    measured += ms;
    argon += bare_argon2_ms();
    ++n;
    r.lock();
  }
  report(state, measured, argon, n);
}
BENCHMARK(BM_UnlockClickToMainView)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

// The page's call of a synchronous command: the window does nothing else meanwhile.
void blocking(benchmark::State& state, const std::string& call) {
  Run& r = run();
  double measured = 0, argon = 0;
  int n = 0;
  for (auto _ : state) {
    const std::string out = r.js("const t = performance.now(); " + call + " return performance.now() - t;");
    const double ms = std::atof(out.c_str());
    if (out.starts_with("error")) state.SkipWithError(out.c_str());
    state.SetIterationTime(ms / 1000.0);
    measured += ms;
    argon += bare_argon2_ms();
    ++n;
  }
  report(state, measured, argon, n);
}

void BM_ExportBackupBlocksWindow(benchmark::State& state) {
  Run& r = run();
  // The hex comes back as JSON text, quotes included.
  const std::string words = r.js(
      "return (await invoke('create_vault', {path: '" + r.dir("export").string() + "', password: 'bench password'})).hex;");
  blocking(state, "await invoke('export_backup', {outputFilePath: '" + r.dir("out.backup").string() +
                      "', backupPassphrase: 'backup pass', recoveryKeyInput: " + words + "});");
}
BENCHMARK(BM_ExportBackupBlocksWindow)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ChangeMasterPasswordBlocksWindow(benchmark::State& state) {
  Run& r = run();
  r.js("await invoke('unlock', {path: '" + r.dir("create-0").string() + "', password: 'bench password'}); return 0;");
  blocking(state,
           "await invoke('change_master_password', {currentPassword: 'bench password', newPassword: 'bench password'});");
}
BENCHMARK(BM_ChangeMasterPasswordBlocksWindow)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

// Parent of every process, from /proc/<pid>/stat (the name may hold spaces and parentheses).
std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char st = 0;
    pid_t ppid = 0;
    if (rest >> st >> ppid) out[std::stoi(name)] = ppid;
  }
  return out;
}

// Rss of this process and all its descendants (WebKit's web and network processes), in MiB.
double tree_rss_mib(double& processes, double& own) {
  const auto parent = parents();
  std::vector<pid_t> pids{::getpid()};
  for (std::size_t i = 0; i < pids.size(); ++i) {
    for (const auto& [pid, ppid] : parent) {
      if (ppid == pids[i]) pids.push_back(pid);
    }
  }
  double kb = 0;
  for (pid_t p : pids) {
    std::ifstream in("/proc/" + std::to_string(p) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string key;
      double value = 0;
      if (words >> key >> value && key == "Rss:") {
        kb += value;
        if (p == ::getpid()) own = value / 1024.0;
      }
    }
  }
  processes = static_cast<double>(pids.size());
  return kb / 1024.0;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// In the page: runs `act`, then waits until `cond` holds and the main view has not changed for
// 400 ms; the milliseconds from the act to the last change after which `cond` held (-1: never).
constexpr char kSettle[] = R"(
  const settle = async (act, cond) => {
    let last = -1;
    const obs = new MutationObserver(() => { if (cond()) last = performance.now(); });
    obs.observe(document.querySelector('.layout'), {subtree: true, childList: true, characterData: true, attributes: true});
    const t0 = performance.now();
    act();
    const end = t0 + 60000;
    while (performance.now() < end) {
      await new Promise((r) => setTimeout(r, 50));
      if (last >= 0 && cond() && performance.now() - last > 400) break;
    }
    obs.disconnect();
    return last < 0 ? -1 : last - t0;
  };
  const search = (q) => { const el = document.querySelector('.search-input'); el.value = q;
    el.dispatchEvent(new Event('input', {bubbles: true})); };
  const titles = () => [...document.querySelectorAll('.entry-card .entry-title')].map((e) => e.textContent);
)";

constexpr int kLargeVault = 10000;

// A vault of 10k entries at the full cost, in the real window: unlocking to the list shown (cards
// drawn, count known), a search keystroke to the settled list, clearing the search, opening an
// entry; the Rss of the whole process tree idle with the list shown, beside the same with an
// empty vault unlocked.
void BM_LargeVaultInWindow(benchmark::State& state) {
  Run& r = run();
  const std::string large = r.dir("large").string();
  r.command("create_vault", {{"path", large}, {"password", "bench password"}});
  for (int i = 0; i < kLargeVault; ++i) {
    const std::string n = std::to_string(i);
    r.command("create_entry", {{"entry",
                                {{"title", "site" + n + " account"},
                                 {"username", "user" + n + "@example.org"},
                                 {"password", "pw-" + n},
                                 {"url", "https://site" + n + ".example.org/login"},
                                 {"category", i % 3 == 0 ? "Work" : "Home"},
                                 {"tags", "tag" + std::to_string(i % 10)}}}});
  }
  r.command("lock", nlohmann::json::object());
  const std::string shown =
      "document.querySelectorAll('.entry-card').length > 0 && "
      "!/Loading/.test(document.querySelector('.entries-count')?.textContent ?? 'Loading')";
  auto unlock = [&](const std::string& path) {
    r.type("Vault Path", path);
    r.type("Password", "bench password");
    const auto t0 = Clock::now();
    r.js("document.querySelector('.primary-btn').click(); return 0;");
    const auto t1 = r.wait_for(shown);
    return t1 == Clock::time_point{} ? -1.0 : std::chrono::duration<double, std::milli>(t1 - t0).count();
  };
  double processes = 0, own = 0;
  auto idle_rss = [&](double& procs) {
    r.js("await new Promise((res) => setTimeout(res, 10000)); return 0;");
    return tree_rss_mib(procs, own);
  };
  for (auto _ : state) {
    // The empty vault first, for the memory the entries add.
    r.type("Vault Path", r.dir("create-0").string());
    r.type("Password", "bench password");
    r.js("document.querySelector('.primary-btn').click(); return 0;");
    r.wait_for("document.querySelector('.layout')");
    const double empty_rss = idle_rss(processes);
    const double empty_own = own;
    r.lock();
    double unlock_ms = 0, argon = 0;
    constexpr int kUnlocks = 3;
    for (int i = 0; i < kUnlocks; ++i) {
      const double ms = unlock(large);
      if (ms < 0) {
        state.SkipWithError(("no list: " + r.js("return document.body.innerText.slice(0, 300);")).c_str());
        return;
      }
      unlock_ms += ms;
      argon += bare_argon2_ms();
      if (i + 1 < kUnlocks) r.lock();
    }
    unlock_ms /= kUnlocks;
    argon /= kUnlocks;
    state.SetIterationTime(unlock_ms / 1000.0);
    const double rss = idle_rss(processes);
    state.counters["unlock_ms"] = unlock_ms;
    state.counters["argon2_ms"] = argon;
    state.counters["unlock_minus_argon2_ms"] = unlock_ms - argon;
    state.counters["own_rss_MiB"] = own;
    state.counters["empty_own_rss_MiB"] = empty_own;
    state.counters["rss_MiB"] = rss;
    state.counters["empty_rss_MiB"] = empty_rss;
    state.counters["added_MiB"] = rss - empty_rss;
    state.counters["processes"] = processes;
    state.counters["cards_in_dom"] = std::atof(r.js("return document.querySelectorAll('.entry-card').length;").c_str());

    // The keystroke that makes "site1" + d out of "site1", each from a settled "site1".
    std::vector<double> keys, clears, opens;
    for (int d = 0; d < 20; ++d) {
      const std::string prefix = d < 10 ? "site1" : "site2";
      const std::string q = prefix + std::to_string(d % 10);
      const std::string out = r.js(std::string(kSettle) +
          "const has = (q) => () => { const t = titles(); return t.length > 0 && t.every((x) => x.includes(q)); };"
          "await settle(() => search('" + prefix + "'), has('" + prefix + "'));"
          "const k = await settle(() => search('" + q + "'), has('" + q + "'));"
          "const c = await settle(() => search(''), () => titles().some((x) => !x.includes('" + prefix + "')));"
          "return [k, c];");
      const auto v = nlohmann::json::parse(out.starts_with("error") ? "[-1,-1]" : out).get<std::vector<double>>();
      keys.push_back(v[0]);
      clears.push_back(v[1]);
    }
    // Opening the n-th card shown until its title heads the detail pane.
    for (int i = 0; i < 10; ++i) {
      const std::string out = r.js(std::string(kSettle) +
          "const card = document.querySelectorAll('.entry-card')[" + std::to_string(i) + "];"
          "const title = card.querySelector('.entry-title').textContent;"
          "return await settle(() => card.click(), () => document.querySelector('.detail-view h2')?.textContent === title);");
      opens.push_back(out.starts_with("error") ? -1 : std::atof(out.c_str()));
    }
    state.counters["search_key_p50_ms"] = percentile(keys, 0.5);
    state.counters["search_key_p95_ms"] = percentile(keys, 0.95);
    state.counters["search_key_max_ms"] = percentile(keys, 1.0);
    state.counters["search_key_min_ms"] = percentile(keys, 0.0);
    state.counters["clear_min_ms"] = percentile(clears, 0.0);
    state.counters["open_min_ms"] = percentile(opens, 0.0);
    state.counters["clear_p50_ms"] = percentile(clears, 0.5);
    state.counters["clear_max_ms"] = percentile(clears, 1.0);
    state.counters["open_p50_ms"] = percentile(opens, 0.5);
    state.counters["open_max_ms"] = percentile(opens, 1.0);
    r.lock();
  }
}
BENCHMARK(BM_LargeVaultInWindow)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!shell::init_display(nullptr, nullptr)) {
    std::fputs("lock_bench: no display (run under xvfb-run -a)\n", stderr);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  run().remove_files();
  std::fflush(nullptr);
  std::_Exit(0);
}
