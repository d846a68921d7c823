// The lock screen in the real window at the full Argon2id cost: from the click on "Create Vault"
// to the recovery key card, and from the click on "Unlock" to the main view, each beside one bare
// Argon2id derivation at the same cost measured in the same iteration; and how long the window is
// blocked by the synchronous export_backup and change_master_password.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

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
