// The real window from desktop/shell with the embedded web UI and its IPC, on the display of
// xvfb-run: the welcome tour at a first run and not at a second run with the same data directory.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "desktop/commands/dispatch.hpp"
#include "desktop/runtime.hpp"
#include "desktop/session.hpp"
#include "desktop/shared_state.hpp"
#include "desktop/shell/window.hpp"
#include "fixtures/test_relay.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

const vault_desktop::shell::Bundle& quillborn_bundle();

namespace vault_desktop::shell {
namespace {

using namespace std::chrono_literals;
using vault_core::testing::wait_until;

// Whether a file under `dir` holds `text`, in UTF-8 or in UTF-16 (little-endian).
bool some_file_holds(const std::filesystem::path& dir, const std::string& text) {
  // Each byte is followed by a zero byte, so "ab" becomes 61 00 62 00. This matches UTF-16 for
  // ASCII text only, which is what the storage marks are.
  std::string wide;
  for (char c : text) wide += {c, '\0'};
  std::error_code ec;
  // The error_code forms keep a file that vanishes during the walk from throwing. A directory that
  // cannot be opened gives false at once, and an error while stepping ends the walk, also with
  // false; storage_on_disk polls, so its next round starts afresh.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(text) != std::string::npos || bytes.find(wide) != std::string::npos) return true;
  }
  return false;
}

// Answers for the window without a person at the desktop: a file dialog is cancelled, the
// clipboard is empty, a copy is dropped and a link counts as opened. The password copy that a test
// below finds on the X clipboard therefore cannot have come through write_clipboard_text.
class NoServices final : public Services {
 public:
  std::vector<std::string> choose(const FileDialog&) override { return {}; }
  std::optional<std::string> read_clipboard_text() override { return std::nullopt; }
  void write_clipboard_text(const std::string&) override {}
  bool open_url(const std::string&) override { return true; }
};

// One run of the program's window over a data directory that outlives it.
class WindowRun {
 public:
  explicit WindowRun(const std::filesystem::path& data)
      : data_(data), window_({&quillborn_bundle(), data, &dispatcher_, &services_, false}) {
    window_.show();
    EXPECT_TRUE(window_.wait_loaded(20s));
  }
  // The body may await and must return its answer, which comes back as JSON text: a string keeps
  // its quotes, a boolean is plain true. A failed script yields text starting with "error: "
  // instead of throwing, so a comparison with the expected value fails on it.
  std::string js(std::string_view body) {
    auto r = window_.run_js(body, 90s);
    return r.ok() ? r.value() : "error: " + r.error();
  }
  // Polls a condition of the page, bounded.
  bool wait_for(std::string_view condition, std::chrono::milliseconds limit = 60s) {
    // A condition that throws, as one reading textContent of an element not there yet does, comes
    // back as error text and counts as not yet true. The limit is looked at between scripts, so
    // one slow script can carry the wait past it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (js("return Boolean(" + std::string(condition) + ");") == "true") return true;
      js("await new Promise((r) => setTimeout(r, 100)); return 0;");
    }
    return false;
  }
  // Local storage reaches the disk asynchronously and in order: a mark set after the page's own
  // writes is on disk only once they are.
  bool storage_on_disk() {
    // The counter is shared by all runs of the process, so each call looks for a mark no earlier
    // call wrote. Otherwise a mark left on disk by a previous run over the same directory would
    // end the wait too early.
    static int marks = 0;
    const std::string mark = "qb-test-stored-" + std::to_string(++marks);
    js("localStorage.setItem('" + mark + "', '1'); return 0;");
    return wait_until([&] { return some_file_holds(data_, mark); });
  }
  void snapshot(const std::string& name) {
    std::filesystem::create_directories(QB_UI_ARTIFACTS);
    // Gives the page 1.5 seconds to settle before the X root window, which is the whole display,
    // is taken. Name and directory enter the shell command unquoted, so they must hold no spaces
    // or shell characters.
    js("await new Promise((r) => setTimeout(r, 1500)); return 0;");
    const std::string cmd = "import -window root " + std::string(QB_UI_ARTIFACTS) + "/" + name + ".png 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }

 private:
  // The order of the members matters: each is built after those it is given and destroyed before
  // them. window_ gets pointers to dispatcher_ and services_, dispatcher_ gets shared_ and pool_,
  // and shared_ gets the members above it. As the last member, window_ goes first, while all of
  // these still exist.
  std::filesystem::path data_;
  SessionSlot slot_;
  SyncGate gate_;
  P2pManager p2p_;
  const vault_core::crypto::KdfParams small_kdf_{8, 1, 1};
  SharedState shared_{slot_, gate_, p2p_, nullptr, &small_kdf_};
  TaskPool pool_{2};
  commands::Dispatcher dispatcher_{shared_, pool_};
  NoServices services_;
  MainWindow window_;
};

TEST(WebUi, TheTourAtAFirstRunAndNotAtASecond) {
  ASSERT_TRUE(init_display(nullptr, nullptr)) << "no display: run under xvfb-run -a";
  vault_core::testing::TempDir data("qb-webui");
  {
    WindowRun first(data.path());
    ASSERT_TRUE(first.wait_for("document.querySelector('.onboarding')")) << "no tour at the first run";
    EXPECT_EQ(first.js("return document.querySelector('.slide h1').textContent;"), "\"Your passwords, in your hands\"");
    first.snapshot("webkit-onboarding-1");
    // A person's clicks and keys, as input events.
    first.js("document.querySelectorAll('.dot')[3].click(); return 0;");
    EXPECT_TRUE(first.wait_for("document.querySelector('.primary-btn').textContent.trim() === 'Get Started'"));
    first.js("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true})); return 0;");
    ASSERT_TRUE(first.wait_for("document.querySelector('.screen') && !document.querySelector('.onboarding')"));
    EXPECT_EQ(first.js("return localStorage.getItem('quillborn.onboarding.welcome_seen_v1');"), "\"1\"");
    first.snapshot("webkit-locked");
    // The seen flag was set in the page, but closing the window before it is written would let the
    // second run show the tour again.
    ASSERT_TRUE(first.storage_on_disk());
  }
  WindowRun second(data.path());
  // The locked view is awaited first: on a page that has drawn nothing yet, the absence of the
  // tour would prove nothing.
  ASSERT_TRUE(second.wait_for("document.querySelector('.screen')")) << "no locked view at the second run";
  EXPECT_EQ(second.js("return document.querySelector('.onboarding') === null;"), "true");
}

// Sets an input as typing does, so the page's bindings see it.
std::string type_into(const std::string& label, const std::string& value) {
  // Setting value from a script fires no event, so the input event is sent by hand. The value
  // stands in a single-quoted script string and must hold no such quote, backslash or line break.
  // Without a matching input the script throws, and a caller that drops the result notices at a
  // later wait.
  return "const el = document.querySelector('input[aria-label=\"" + label + "\"]'); el.value = '" + value +
         "'; el.dispatchEvent(new Event('input', {bubbles: true})); return 0;";
}

std::string click_button(const std::string& text) {
  return "for (const b of document.querySelectorAll('button')) if (b.textContent.trim() === \"" + text +
         "\") { b.click(); return 1; } return 0;";
}

TEST(WebUi, CreateShowsTheCardThenTheMainViewLockAndUnlock) {
  ASSERT_TRUE(init_display(nullptr, nullptr)) << "no display: run under xvfb-run -a";
  vault_core::testing::TempDir data("qb-webui");
  ::setenv("XDG_CONFIG_HOME", (data.path() / "config").c_str(), 1);
  const std::string vault = (data.path() / "vault").string();
  // The config home is set before the window starts, so that what its commands save there lands in
  // the temporary directory and not in the user's own.
  WindowRun run(data.path());
  ASSERT_TRUE(run.wait_for("document.querySelector('.onboarding')"));
  run.js("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); return 0;");
  ASSERT_TRUE(run.wait_for("document.querySelector('.screen .tabs')"));

  EXPECT_EQ(run.js(click_button("Create New")), "1");
  // The unlock form has fields labelled Vault Path and Password too; Confirm Password is what
  // shows that the create form is up, and typing earlier could fill the wrong one.
  ASSERT_TRUE(run.wait_for("document.querySelector('input[aria-label=\"Confirm Password\"]')"));
  run.js(type_into("Vault Path", vault));
  run.js(type_into("Password", "webkit password"));
  run.js(type_into("Confirm Password", "webkit password"));
  EXPECT_EQ(run.js(click_button("Create Vault")), "1");
  ASSERT_TRUE(run.wait_for("document.querySelectorAll('.recovery-word').length === 24"));
  run.snapshot("webkit-recovery-card");
  EXPECT_EQ(run.js(click_button("I've saved my recovery key")), "1");
  ASSERT_TRUE(run.wait_for("document.querySelector('.layout') && !document.querySelector('.screen')"));

  run.js("document.querySelector('.lock-btn').click(); return 0;");
  ASSERT_TRUE(run.wait_for("document.querySelector('.screen .tabs')"));
  EXPECT_TRUE(run.wait_for("document.querySelector('input[aria-label=\"Vault Path\"]').value === '" + vault + "'"));
  run.js(type_into("Password", "webkit password"));
  run.js("document.querySelector('.primary-btn').click(); return 0;");
  EXPECT_TRUE(run.wait_for("document.querySelector('.layout') && !document.querySelector('.screen')"));
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST(WebUi, GermanAndLightChosenInSettingsHoldAtTheNextRun) {
  ASSERT_TRUE(init_display(nullptr, nullptr)) << "no display: run under xvfb-run -a";
  vault_core::testing::TempDir data("qb-webui");
  ::setenv("XDG_CONFIG_HOME", (data.path() / "config").c_str(), 1);
  const std::string vault = (data.path() / "vault").string();
  {
    WindowRun run(data.path());
    ASSERT_TRUE(run.wait_for("document.querySelector('.onboarding')"));
    run.js("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); return 0;");
    ASSERT_TRUE(run.wait_for("document.querySelector('.screen .tabs')"));
    EXPECT_EQ(run.js(click_button("Create New")), "1");
    ASSERT_TRUE(run.wait_for("document.querySelector('input[aria-label=\"Confirm Password\"]')"));
    run.js(type_into("Vault Path", vault));
    run.js(type_into("Password", "webkit password"));
    run.js(type_into("Confirm Password", "webkit password"));
    EXPECT_EQ(run.js(click_button("Create Vault")), "1");
    ASSERT_TRUE(run.wait_for("document.querySelectorAll('.recovery-word').length === 24"));
    EXPECT_EQ(run.js(click_button("I've saved my recovery key")), "1");
    ASSERT_TRUE(run.wait_for("document.querySelector('.layout')"));

    // Index 5 is the sixth sidebar entry, and index 4 below is the fifth settings section. These
    // positions follow the page's order, so an entry added ahead of either shifts its number.
    run.js("document.querySelectorAll('.sidebar .nav-item')[5].click(); return 0;");
    ASSERT_TRUE(run.wait_for("document.querySelector('.settings-nav')"));
    run.js("document.querySelectorAll('.settings-nav .nav-item')[4].click(); return 0;");
    ASSERT_TRUE(run.wait_for("document.querySelector('.settings-view select')"));
    run.js("const s = document.querySelector('.settings-view select'); s.value = 'de';"
           "s.dispatchEvent(new Event('change', {bubbles: true})); return 0;");
    EXPECT_TRUE(run.wait_for("document.querySelector('.settings-nav .title').textContent.trim() === 'Tresor'"));
    EXPECT_EQ(run.js(click_button("Hell")), "1");
    EXPECT_TRUE(run.wait_for("document.documentElement.getAttribute('data-theme') === 'light'"));
    run.snapshot("webkit-settings-preferences-de-light");
    ASSERT_TRUE(run.storage_on_disk());
  }
  WindowRun second(data.path());
  ASSERT_TRUE(second.wait_for("document.querySelector('.screen .tabs')"));
  // The second run touches no setting: the light theme and the German tab label can only come from
  // what the first run left in the data and config directories, which both outlive its window.
  EXPECT_EQ(second.js("return document.documentElement.getAttribute('data-theme');"), "\"light\"");
  EXPECT_EQ(second.js("return document.querySelector('.screen .tab').textContent.trim();"), "\"Entsperren\"");
  ::unsetenv("XDG_CONFIG_HOME");
}

// Sets a field found by its selector, as typing does.
std::string type_at(const std::string& selector, const std::string& value) {
  return "const el = document.querySelector('" + selector + "'); el.value = '" + value +
         "'; el.dispatchEvent(new Event('input', {bubbles: true})); return 0;";
}

// Returns an empty string when nothing owns the clipboard or xclip cannot run, since its error
// output is dropped. A poll for some text therefore goes on in either case until its limit passes.
std::string x_clipboard() {
  std::string out;
  if (FILE* p = ::popen("xclip -selection clipboard -o 2>/dev/null", "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
  }
  return out;
}

TEST(WebUi, AddAnEntrySearchItCopyItsPasswordLock) {
  ASSERT_TRUE(init_display(nullptr, nullptr)) << "no display: run under xvfb-run -a";
  vault_core::testing::TempDir data("qb-webui");
  ::setenv("XDG_CONFIG_HOME", (data.path() / "config").c_str(), 1);
  WindowRun run(data.path());
  run.js("localStorage.setItem('quillborn.onboarding.welcome_seen_v1', '1'); return 0;");
  const std::string vault = (data.path() / "vault").string();
  // The vault is created through the page's own IPC instead of the form. The open session lives in
  // slot_, outside the page, so after the reload the page finds it open and shows the main view.
  run.js("await invoke('create_vault', {path: '" + vault + "', password: 'webkit password'}); location.reload(); return 0;");
  ASSERT_TRUE(run.wait_for("document.querySelector('.layout')"));
  // The probe gives "ok" or the error's message. Just the message about an unavailable command
  // skips the test; another error lets it go on and fail at the steps that need entries. The
  // variable is unset first because GTEST_SKIP returns at once.
  const std::string probe =
      run.js("try { await invoke('list_entries'); return 'ok'; } catch (e) { return String(e.message ?? e); }");
  if (probe.find("command not available yet") != std::string::npos) {
    ::unsetenv("XDG_CONFIG_HOME");
    GTEST_SKIP() << "the entry commands are not built yet: " << probe;
  }

  EXPECT_EQ(run.js(click_button("+ New")), "1");
  ASSERT_TRUE(run.wait_for("document.querySelector('#f-title')"));
  run.js(type_at("#f-title", "WebKit Mail"));
  run.js(type_at("#f-password", "wk-secret-42"));
  EXPECT_EQ(run.js(click_button("Create")), "1");
  ASSERT_TRUE(run.wait_for("document.querySelector('.empty-pane-title')"));

  run.js(type_at(".search-input", "webkit"));
  ASSERT_TRUE(run.wait_for("document.querySelectorAll('.entry-card').length === 1"));
  EXPECT_EQ(run.js("return document.querySelector('.entry-title').textContent;"), "\"WebKit Mail\"");
  run.js("document.querySelector('.entry-card').click(); return 0;");
  ASSERT_TRUE(run.wait_for("document.querySelector('.detail-view .rows')"));
  EXPECT_EQ(run.js(click_button("⎘ Copy")), "1");
  // The copy may reach the X clipboard some time after the click. The step is 100 ms instead of
  // the default 5 because each check starts an xclip process.
  EXPECT_TRUE(wait_until([] { return x_clipboard() == "wk-secret-42"; }, vault_core::testing::kPatience, 100ms))
      << x_clipboard();

  run.js("document.querySelector('.lock-btn').click(); return 0;");
  EXPECT_TRUE(run.wait_for("document.querySelector('.screen .tabs')"));
  ::unsetenv("XDG_CONFIG_HOME");
}

// Matches by part of the text, unlike click_button, so an item that shows more than its label is
// found as well. The first match in document order wins, also among the settings sections, which
// share the nav-item class.
std::string click_nav(const std::string& text) {
  return "for (const n of document.querySelectorAll('.nav-item')) if (n.textContent.includes(\"" + text +
         "\")) { n.click(); return 1; } return 0;";
}

TEST(WebUi, DeleteAnEntryFindItInTheTrashRecoverIt) {
  ASSERT_TRUE(init_display(nullptr, nullptr)) << "no display: run under xvfb-run -a";
  vault_core::testing::TempDir data("qb-webui");
  ::setenv("XDG_CONFIG_HOME", (data.path() / "config").c_str(), 1);
  WindowRun run(data.path());
  run.js("localStorage.setItem('quillborn.onboarding.welcome_seen_v1', '1'); return 0;");
  const std::string vault = (data.path() / "vault").string();
  run.js("await invoke('create_vault', {path: '" + vault + "', password: 'webkit password'});"
         "await invoke('create_entry', {entry: {title: 'Binned Mail', username: 'bin@example.org', password: 'pw'}});"
         "location.reload(); return 0;");
  ASSERT_TRUE(run.wait_for("document.querySelectorAll('.entry-card').length === 1"));

  run.js("document.querySelector('.entry-card').click(); return 0;");
  ASSERT_TRUE(run.wait_for("document.querySelector('.detail-view .btn-danger')"));
  run.js("document.querySelector('.btn-danger').click(); return 0;");
  // Deletion takes two clicks on the same button: the first turns its text into a request to
  // confirm, the second deletes. Without this wait the second click could come before the page has
  // changed its state.
  ASSERT_TRUE(run.wait_for("document.querySelector('.btn-danger').textContent.includes('Confirm')"));
  run.js("document.querySelector('.btn-danger').click(); return 0;");
  ASSERT_TRUE(run.wait_for("document.querySelector('.empty-pane-title') && !document.querySelector('.entry-card')"));

  EXPECT_EQ(run.js(click_nav("Deleted")), "1");
  ASSERT_TRUE(run.wait_for("document.querySelectorAll('.trash-table tbody tr').length === 1"));
  EXPECT_EQ(run.js("return document.querySelector('.trash-table .title').textContent;"), "\"Binned Mail\"");
  EXPECT_EQ(run.js("return document.querySelector('.trash-table tbody td:nth-child(4)').textContent;"), "\"Phase-1\"");
  run.snapshot("webkit-trash");
  run.js("document.querySelector('.trash-table .recover-btn').click(); return 0;");
  ASSERT_TRUE(run.wait_for("document.querySelector('.trash-view .empty')"));

  EXPECT_EQ(run.js(click_nav("Passwords")), "1");
  EXPECT_TRUE(run.wait_for("[...document.querySelectorAll('.entry-card .entry-title')].some((t) => t.textContent === 'Binned Mail')"));
  ::unsetenv("XDG_CONFIG_HOME");
}

// The pairing card's QR code is a module loaded on first use and a data: image: both must pass
// the window's scheme and content security policy.
TEST(WebUi, ARelayPairingStartShowsTheQrAndTheCodes) {
  ASSERT_TRUE(init_display(nullptr, nullptr)) << "no display: run under xvfb-run -a";
  vault_core::testing::TempDir data("qb-webui");
  ::setenv("XDG_CONFIG_HOME", (data.path() / "config").c_str(), 1);
  // Declared before the window, so the relay is still there when the window and its commands are
  // destroyed.
  vault_core::testing::TestRelay relay;
  WindowRun run(data.path());
  run.js("localStorage.setItem('quillborn.onboarding.welcome_seen_v1', '1'); return 0;");
  const std::string vault = (data.path() / "vault").string();
  run.js("await invoke('create_vault', {path: '" + vault + "', password: 'webkit password'});"
         "await invoke('save_relay_url', {url: '" + relay.url() + "'}); location.reload(); return 0;");
  ASSERT_TRUE(run.wait_for("document.querySelector('.layout')"));
  EXPECT_EQ(run.js(click_nav("Settings")), "1");
  ASSERT_TRUE(run.wait_for("document.querySelector('.settings-nav')"));
  run.js("document.querySelectorAll('.settings-nav .nav-item')[2].click(); return 0;");
  ASSERT_TRUE(run.wait_for("document.querySelector('.pairing-card')"));
  EXPECT_EQ(run.js(click_button("Relay")), "1");
  ASSERT_TRUE(run.wait_for("document.querySelector('.pairing-relay-row')"));
  EXPECT_EQ(run.js(click_button("Start Pairing Session")), "1");
  // Before the image exists, ?. gives undefined and the wait goes on. An image that fails to load
  // can be complete with a natural width of 0, so the width of 320 is what shows that the picture
  // was decoded.
  ASSERT_TRUE(run.wait_for("document.querySelector('.pairing-qr-img')?.complete && "
                           "document.querySelector('.pairing-qr-img').naturalWidth === 320"));
  EXPECT_EQ(run.js("return document.querySelector('.pairing-qr-img').src.startsWith('data:image/png;base64,');"), "true");
  // A relay code is 36 characters of hex digits and dashes, the length of a written UUID, then a
  // colon and a base64url part.
  EXPECT_EQ(run.js("return /^[0-9a-f-]{36}:[A-Za-z0-9_-]+$/.test(document.querySelector('.pairing-session-code').textContent);"),
            "true");
  EXPECT_EQ(run.js("return /^[0-9]{8}$/.test(document.querySelector('.pairing-pin').textContent);"), "true");
  EXPECT_EQ(run.js("return document.querySelector('.pairing-card .error') === null;"), "true");
  run.js("document.querySelector('.pairing-panel').scrollIntoView(); return 0;");
  run.snapshot("webkit-pairing-relay");
  ::unsetenv("XDG_CONFIG_HOME");
}

// A P2P start opens the host's pairing listener, so it runs only inside the loopback-only network
// namespace of its own ctest entry (ui.webkit.p2p), where the host offers 127.0.0.1.
TEST(WebUi, AP2pPairingStartShowsTheQrAndTheCodes) {
  const char* netns = std::getenv("QB_NETNS");
  // The check comes before the display and the directory are touched: without QB_NETNS=1 the test
  // skips and opens no listener.
  if (netns == nullptr || std::string(netns) != "1") GTEST_SKIP() << "runs inside a network namespace of its own";
  ASSERT_TRUE(init_display(nullptr, nullptr)) << "no display: run under xvfb-run -a";
  vault_core::testing::TempDir data("qb-webui");
  ::setenv("XDG_CONFIG_HOME", (data.path() / "config").c_str(), 1);
  WindowRun run(data.path());
  run.js("localStorage.setItem('quillborn.onboarding.welcome_seen_v1', '1'); return 0;");
  const std::string vault = (data.path() / "vault").string();
  run.js("await invoke('create_vault', {path: '" + vault + "', password: 'webkit password'}); location.reload(); return 0;");
  ASSERT_TRUE(run.wait_for("document.querySelector('.layout')"));
  EXPECT_EQ(run.js(click_nav("Settings")), "1");
  ASSERT_TRUE(run.wait_for("document.querySelector('.settings-nav')"));
  run.js("document.querySelectorAll('.settings-nav .nav-item')[2].click(); return 0;");
  ASSERT_TRUE(run.wait_for("document.querySelector('.pairing-card')"));
  // P2P is the first choice: no relay row.
  EXPECT_EQ(run.js("return document.querySelector('.pairing-card .seg-opt.active').textContent;"), "\"P2P (host must stay online)\"");
  EXPECT_EQ(run.js(click_button("Start Pairing Session")), "1");
  ASSERT_TRUE(run.wait_for("document.querySelector('.pairing-qr-img')?.complete && "
                           "document.querySelector('.pairing-qr-img').naturalWidth === 320"));
  EXPECT_EQ(run.js("return document.querySelector('.pairing-qr-img').src.startsWith('data:image/png;base64,');"), "true");
  // The P2P code is one base64url run of at least 40 characters. The colon of a relay code is
  // outside this set, so a code of the relay kind fails here.
  EXPECT_EQ(run.js("return /^[A-Za-z0-9_-]{40,}$/.test(document.querySelector('.pairing-session-code').textContent);"), "true");
  EXPECT_EQ(run.js("return /^[0-9]{8}$/.test(document.querySelector('.pairing-pin').textContent);"), "true");
  EXPECT_EQ(run.js("return document.querySelector('.pairing-code-item .pairing-code-label').textContent;"), "\"Session code:\"");
  EXPECT_EQ(run.js("return document.querySelector('.pairing-status-row').textContent;"), "\"Waiting for new device to join session.\"");
  EXPECT_EQ(run.js("return document.querySelector('.pairing-card .error') === null;"), "true");
  run.js("document.querySelector('.pairing-panel').scrollIntoView(); return 0;");
  run.snapshot("webkit-pairing-p2p");
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace vault_desktop::shell
