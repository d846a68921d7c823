// The window built from desktop/shell with a test bundle, on the display of xvfb-run: invoke()
// through the real IPC, the real dispatcher and table, and a foreign page that gets nothing.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/commands/dispatch.hpp"
#include "desktop/shell/window.hpp"
#include "support/temp_dir.hpp"

const vault_desktop::shell::Bundle& test_bundle();

namespace vault_desktop::shell {
namespace {

using namespace std::chrono_literals;

// Serves one fixed page on 127.0.0.1 to every connection, until destroyed.
class LoopbackPage {
 public:
  explicit LoopbackPage(std::string html) : html_(std::move(html)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (int served = 0; served < 50 && !stop_; ++served) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        (void)::recv(c, buf, sizeof buf, 0);
        const std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                                 std::to_string(html_.size()) + "\r\n\r\n" + html_;
        (void)::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~LoopbackPage() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  std::string html_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class NoServices final : public Services {
 public:
  std::vector<std::string> choose(const FileDialog&) override { return {}; }
  std::optional<std::string> read_clipboard_text() override {
    if (throw_on_read) throw std::runtime_error("clipboard gone");
    return std::nullopt;
  }
  void write_clipboard_text(const std::string&) override {}
  bool open_url(const std::string& url) override {
    opened.push_back(url);
    return true;
  }
  std::vector<std::string> opened;
  bool throw_on_read = false;
};

class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(init_display(nullptr, nullptr)) << "no display: run under xvfb-run -a"; }

  WindowTest() : window_({&test_bundle(), data_.path(), &dispatcher_, &services_, false}) {
    window_.show();
    EXPECT_TRUE(window_.wait_loaded(20s));
  }
  std::string js(std::string_view body) {
    auto r = window_.run_js(body, 90s);
    return r.ok() ? r.value() : "error: " + r.error();
  }
  // What a call settles with: {"resolved": value} or {"rejected": reason}.
  std::string settle(std::string_view call) {
    // JSON.stringify keeps the members in the order the page received them.
    const std::string text = js("try { return JSON.stringify({resolved: await " + std::string(call) +
                                "}); } catch (e) { return JSON.stringify({rejected: e}); }");
    return text.size() >= 2 ? nlohmann::json::parse(text).get<std::string>() : text;
  }

  vault_core::testing::TempDir data_{"qb-webview"};
  SessionSlot slot_;
  SyncGate gate_;
  P2pManager p2p_;
  SharedState shared_{slot_, gate_, p2p_, nullptr};
  TaskPool pool_{2};
  commands::Dispatcher dispatcher_{shared_, pool_};
  NoServices services_;
  MainWindow window_;
};

TEST_F(WindowTest, InvokeReachesTheDispatcherAndTheShell) {
  EXPECT_EQ(js("return window.probeLoaded === true && typeof window.invoke;"), "\"function\"");
  EXPECT_EQ(settle("invoke('get_settings')"), R"({"resolved":{"relay_url":"","lock_timeout_secs":300}})");
  EXPECT_EQ(settle("invoke('join_vault_via_relay', {path:'p', relayUrl:'r', sessionCode:'c', pin:'1', "
                   "password:'w'})"),
            R"({"rejected":"join_vault_via_relay is deprecated; use prepare_join_vault_via_relay + )"
            R"(complete_join_vault_via_relay with SAS confirmation"})");
  EXPECT_EQ(settle("invoke('sync_now', {relayUrl: 'https://relay.example'})"),
            R"({"rejected":{"message":"Vault is locked","error_code":"SYNC_FAILED",)"
            R"("error_category":"sync_runtime","join_required":false}})");
  EXPECT_EQ(settle("invoke('lock ')"), R"({"rejected":"unknown command: lock "})");
  EXPECT_EQ(settle("invoke('plugin:fs|read_file', {path: '/etc/passwd'})"),
            R"({"rejected":"Command plugin:fs|read_file not allowed by ACL"})");
  EXPECT_EQ(settle("invoke('plugin:app|version')"), R"({"resolved":"1.1.9"})");
  EXPECT_EQ(settle("invoke('list_recent', {limit: 2.5}, {background: true})"),
            R"({"rejected":"invalid args `limit` for command `list_recent`: invalid type: floating point `2.5`, )"
            R"(expected usize"})");
}

// A shell command and a dispatched one that throw are answered with the error, and the page's next
// calls are answered as usual.
TEST_F(WindowTest, ACommandThatThrowsIsAnsweredAndTheWindowGoesOn) {
  services_.throw_on_read = true;
  EXPECT_EQ(settle("invoke('plugin:clipboard-manager|read_text')"), R"({"rejected":"command failed: clipboard gone"})");
  services_.throw_on_read = false;
  EXPECT_EQ(settle("invoke('plugin:clipboard-manager|read_text')"), R"({"rejected":"clipboard holds no text"})");
  dispatcher_.set_fault_hook([](std::string_view name) {
    if (name == "is_unlocked" || name == "unlock") throw std::runtime_error("boom");
  });
  EXPECT_EQ(settle("invoke('is_unlocked')"), R"({"rejected":"command failed: boom"})");
  EXPECT_EQ(settle("invoke('unlock', {path: 'p', password: 'w'})"), R"({"rejected":"task join error: boom"})");
  EXPECT_EQ(settle("invoke('get_settings')"), R"({"resolved":{"relay_url":"","lock_timeout_secs":300}})");
}

TEST_F(WindowTest, PagesAreServedWithThePolicyAndItsScriptHashes) {
  EXPECT_EQ(js("const r = await fetch('/index.html'); return r.status + ' ' + r.headers.get('content-type');"),
            "\"200 text/html\"");
  const std::string csp = js("return (await fetch('/')).headers.get('content-security-policy');");
  EXPECT_TRUE(csp.starts_with("\"default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
                              "script-src 'self' 'sha256-"))
      << csp;
  EXPECT_EQ(csp.find("nonce"), std::string::npos);
  EXPECT_EQ(js("return (await fetch('/probe.js')).headers.get('content-security-policy');"), "null");
  // A script from another origin is refused by the policy.
  EXPECT_EQ(js("return await new Promise((ok) => { const s = document.createElement('script'); "
               "s.src = 'http://127.0.0.1:9/x.js'; s.onerror = () => ok('refused'); s.onload = () => ok('ran'); "
               "document.head.appendChild(s); setTimeout(() => ok('timeout'), 30000); });"),
            "\"refused\"");
}

TEST_F(WindowTest, NavigationOffTheSchemeIsRefusedAndLinksGoToTheOpener) {
  LoopbackPage page("<html><body>foreign</body></html>");
  js("location.href = '" + page.url() + "'; return 0;");
  js("const a = document.createElement('a'); a.href = 'https://example.org/x'; a.target = '_blank'; "
     "document.body.appendChild(a); a.click(); return 0;");
  js("const f = document.createElement('iframe'); f.src = '" + page.url() + "'; document.body.appendChild(f); "
     "await new Promise((ok) => setTimeout(ok, 500)); return 0;");
  // The opener is told from the main loop, which each script runs.
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (services_.opened.empty() && std::chrono::steady_clock::now() < end)
    js("await new Promise((ok) => setTimeout(ok, 50)); return 0;");
  EXPECT_EQ(js("return location.protocol;"), "\"quillborn-ui:\"");
  ASSERT_EQ(services_.opened.size(), 1u);
  EXPECT_EQ(services_.opened[0], "https://example.org/x");
}

TEST_F(WindowTest, AForeignPageThatPostsToTheHandlerRunsNothing) {
  LoopbackPage page(
      "<html><head><title>foreign</title></head><body><script>"
      "window.webkit.messageHandlers.quillborn.postMessage({cmd: 'remember_vault_path_access', "
      "args: '{\"path\":\"/x\"}'}).then((r) => { document.title = 'answered ' + r; }, "
      "(e) => { document.title = 'refused'; });"
      "</script></body></html>");
  window_.load_foreign(page.url());
  ASSERT_TRUE(window_.wait_loaded(20s));
  EXPECT_EQ(js("return typeof window.invoke + ' ' + typeof window.__QUILLBORN__;"), "\"undefined undefined\"");
  EXPECT_EQ(js("for (let i = 0; i < 1200 && document.title === 'foreign'; ++i) "
               "await new Promise((ok) => setTimeout(ok, 50)); return document.title;"),
            "\"refused\"");
  EXPECT_EQ(window_.refused_messages(), 1u);
}

// Work put off until the first frame waits while the window is not shown, then runs once each.
TEST_F(WindowTest, TasksAfterTheFirstFrameWaitForTheWindowToBeDrawn) {
  vault_core::testing::TempDir data("qb-webview");
  MainWindow later({&test_bundle(), data.path(), &dispatcher_, &services_, false});
  std::vector<int> ran;
  later.after_first_frame([&] { ran.push_back(1); });
  later.after_first_frame([&] { ran.push_back(2); });
  EXPECT_EQ(js("await new Promise((ok) => setTimeout(ok, 200)); return 0;"), "0");  // the loop runs meanwhile
  EXPECT_TRUE(ran.empty());
  later.show();
  ASSERT_TRUE(later.wait_loaded(20s));
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (ran.size() < 2 && std::chrono::steady_clock::now() < end)
    js("await new Promise((ok) => setTimeout(ok, 50)); return 0;");
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_EQ(js("await new Promise((ok) => setTimeout(ok, 200)); return 0;"), "0");
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));  // not again with later frames
}

// The desktop's clipboard, as the page's copies use it: each copy's clear comes after the real
// 30 s and empties the clipboard only while it still holds that copy's text. The page's timer
// runs the GTK loop meanwhile.
TEST_F(WindowTest, AClipboardClearLeavesALaterCopyAndClearsItsOwnText) {
  Services& desktop = gtk_services();
  auto wait_ms = [&](int ms) {
    auto r = window_.run_js("await new Promise((ok) => setTimeout(ok, " + std::to_string(ms) + ")); return 0;", 60s);
    ASSERT_TRUE(r.ok()) << r.error();
  };
  desktop.write_clipboard_text("first copy");
  wait_ms(5000);
  const auto second = std::chrono::steady_clock::now();
  desktop.write_clipboard_text("second copy");
  ASSERT_EQ(desktop.read_clipboard_text(), "second copy");
  // The first clear, due 25 s from here, finds another text and leaves it; the second, due at
  // 30 s, empties the clipboard. A loaded machine only makes either later, so an emptying sooner
  // than 28 s (a second of timer grouping either way) is the first clear's.
  const auto end = second + 120s;
  std::optional<std::string> left = desktop.read_clipboard_text();
  while (left && !left->empty() && std::chrono::steady_clock::now() < end) {
    wait_ms(100);
    left = desktop.read_clipboard_text();
  }
  EXPECT_TRUE(!left || left->empty()) << *left;
  EXPECT_GE(std::chrono::steady_clock::now() - second, 28s);
}

}  // namespace
}  // namespace vault_desktop::shell
