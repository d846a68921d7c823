// Test-only host of the web UI: serves the embedded bundle on 127.0.0.1 with its content security
// policy and answers POST /ipc through the window's own dispatcher and shell commands, over the
// real session slot. Never installed; the shipped program opens no port.
//
//   ui_test_host            prints "port N" once listening; ends when standard input closes
//
// As the program's start-up does, it also serves the browser bridge on its socket
// ($XDG_RUNTIME_DIR/quillborn.sock) over the same session slot, and removes the socket at the end.
//
// Control calls, for the tests only (JSON bodies):
//   GET  /control/ipc-log          every IPC call so far: [{cmd, args, background}]
//   POST /control/ipc-log/clear
//   POST /control/dialog           [answer, ...], each a list of paths ([] = cancelled), queued
//   GET  /control/opened           URLs handed to the opener
//   POST /control/clock            {"wall_ms": n} and/or {"advance_ms": n}
//   POST /control/kdf              {"m_cost": KiB, "t_cost": n, "p_cost": n} for the Argon2 cost of the
//                                  vaults and backups the commands create, or null for the full cost;
//                                  the host starts with a small cost (8 KiB, 1 pass, 1 lane)
//   POST /control/clipboard        {"clear_ms": n}: how long a copy stays on the X clipboard (30 s)
//   POST /control/breach           {"base_url": "http://127.0.0.1:N"}: the breach range service the
//                                  security check asks instead of the public one
//   POST /control/agent            {"name": text}: an agent of the open vault, its name sealed as
//                                  agents' names are; answers {"agent_id"}
//   POST /control/agent-audit      {"agent_id", "action", "entry_id" (or null), "result", "at_ms": [n, ...]}:
//                                  one chained audit row per time, as an agent's access writes it
//   POST /control/hold             {"cmd": name}: that command's answers wait, once made, until
//   POST /control/release          {"cmd": name} (at most five minutes), so that a test sees the
//                                  page while the call is outstanding however fast it ran
#include <httplib.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/agent/audit_log.hpp"
#include "core/agent/identity.hpp"
#include "core/clock.hpp"
#include "core/codec/text.hpp"
#include "core/crypto/cipher.hpp"
#include "core/crypto/kdf_params.hpp"
#include "core/tools/clipboard.hpp"
#include "desktop/bridge/server.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/runtime.hpp"
#include "desktop/session.hpp"
#include "desktop/shared_state.hpp"
#include "desktop/shell/bundle.hpp"
#include "desktop/shell/capability.hpp"
#include "desktop/shell/services.hpp"

const vault_desktop::shell::Bundle& quillborn_bundle();

namespace {

using nlohmann::json;
using vault_desktop::commands::Reply;

// What the X clipboard holds now; empty when nothing owns it.
std::string x_clipboard_text() {
  std::string out;
  FILE* p = popen("xclip -selection clipboard -o 2>/dev/null", "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

// Dialog answers come from the test's queue; an empty queue is a cancelled dialog.
class HostServices final : public vault_desktop::shell::Services {
 public:
  std::vector<std::string> choose(const vault_desktop::shell::FileDialog&) override {
    std::lock_guard<std::mutex> g(mutex_);
    if (answers_.empty()) return {};
    auto a = answers_.front();
    answers_.pop_front();
    return a;
  }
  std::optional<std::string> read_clipboard_text() override {
    std::lock_guard<std::mutex> g(mutex_);
    return clipboard_;
  }
  // Onto the display's real clipboard (xclip under Xvfb), cleared after the delay unless something
  // else was copied meanwhile, as the window does.
  void write_clipboard_text(const std::string& text) override {
    std::lock_guard<std::mutex> g(mutex_);
    clipboard_ = text;
    (void)vault_core::clipboard::copy_and_clear_with(
        text, std::chrono::milliseconds(clear_ms_), vault_core::clipboard::copy_to_clipboard,
        [copied = text]() -> vault_core::TextStatus {
          if (x_clipboard_text() != copied) return {};
          return vault_core::clipboard::clear_clipboard();
        });
  }
  void set_clear_ms(std::int64_t ms) {
    std::lock_guard<std::mutex> g(mutex_);
    clear_ms_ = ms;
  }
  bool open_url(const std::string& url) override {
    std::lock_guard<std::mutex> g(mutex_);
    opened_.push_back(url);
    return true;
  }

  void queue(std::vector<std::string> answer) {
    std::lock_guard<std::mutex> g(mutex_);
    answers_.push_back(std::move(answer));
  }
  json opened() {
    std::lock_guard<std::mutex> g(mutex_);
    return opened_;
  }

 private:
  std::mutex mutex_;
  std::deque<std::vector<std::string>> answers_;
  std::optional<std::string> clipboard_;
  std::vector<std::string> opened_;
  std::int64_t clear_ms_ = 30'000;
};

// Whether every interface this process sees is a loopback one, as in a namespace of the test's
// own with lo alone: then the daemon's mDNS cannot reach the machine's networks.
bool only_loopback_interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool only = true;
  for (ifaddrs* i = list; i; i = i->ifa_next)
    if (!(i->ifa_flags & IFF_LOOPBACK)) only = false;
  freeifaddrs(list);
  return only;
}

std::string reply_text(const Reply& r) {
  nlohmann::ordered_json j;
  j["ok"] = r.ok;
  j[r.ok ? "value" : "error"] = r.body;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

int main() {
  // Fixed clocks: screenshots and idle limits do not depend on when the test runs.
  vault_core::ManualClock clock;
  vault_desktop::SessionSlot slot(clock);
  vault_desktop::SyncGate gate;
  vault_desktop::P2pManager p2p;
  HostServices services;
  // Small Argon2 costs unless a test asks for the full one; the program itself has no such control.
  vault_core::crypto::KdfParams kdf{8, 1, 1};
  vault_desktop::SharedState shared{slot, gate, p2p, &services, &kdf};
  // Most UI tests run on the machine's own network: their daemons send nothing. A test that runs
  // the host in a loopback-only namespace of its own (QB_NETNS=1) gets real discovery there.
  const char* netns = std::getenv("QB_NETNS");
  shared.test_p2p_quiet = !(netns != nullptr && std::string(netns) == "1" && only_loopback_interfaces());
  vault_desktop::TaskPool pool;
  vault_desktop::commands::Dispatcher dispatcher(shared, pool);
  vault_desktop::commands::native_messaging::start_ipc_server(slot);
  const auto& bundle = quillborn_bundle();
  const std::string csp = vault_desktop::shell::content_security_policy(bundle);

  std::mutex log_mutex;
  json log = json::array();
  std::mutex hold_mutex;
  std::condition_variable hold_changed;
  std::set<std::string> held;

  httplib::Server server;
  // The window's scheme handler answers uncompressed, and so does this host: cpp-httplib would
  // Brotli-encode every answer the browser offers "br" for, and the browser's figures would then
  // measure the encoder (3 s for a 10k-entry list) instead of the page. The server owns the
  // request it passes here as const; dropping the offer before routing is what turns encoding off.
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.Get(R"(/(?!control/).*)", [&](const httplib::Request& req, httplib::Response& res) {
    const auto* asset = vault_desktop::shell::find_asset(bundle, req.path);
    auto body = asset != nullptr ? vault_desktop::shell::decompress(*asset) : std::nullopt;
    if (!body) {
      res.status = 404;
      return;
    }
    if (asset->mime == "text/html") res.set_header("Content-Security-Policy", csp);
    res.set_header("Cache-Control", "no-store");
    res.set_content(*body, std::string(asset->mime));
  });

  server.Post("/ipc", [&](const httplib::Request& req, httplib::Response& res) {
    const json msg = json::parse(req.body, nullptr, false);
    if (!msg.is_object() || !msg.value("cmd", json()).is_string()) {
      res.status = 400;
      return;
    }
    const std::string cmd = msg["cmd"];
    const std::string args = msg.value("args", json("{}")).is_string() ? msg["args"].get<std::string>() : "{}";
    const bool background = msg.value("background", false) == true;
    {
      std::lock_guard<std::mutex> g(log_mutex);
      log.push_back({{"cmd", cmd}, {"args", args}, {"background", background}});
    }
    if (cmd.starts_with(vault_desktop::shell::kPluginPrefix)) {
      res.set_content(reply_text(vault_desktop::shell::run_shell_command(cmd, args, services)), "application/json");
      return;
    }
    auto done = std::make_shared<std::promise<Reply>>();
    auto answer = done->get_future();
    if (!dispatcher.dispatch_command({cmd, args, background}, [done](Reply r) { done->set_value(std::move(r)); })) {
      res.set_content(reply_text(Reply::error("unknown command: " + cmd)), "application/json");
      return;
    }
    if (answer.wait_for(std::chrono::minutes(5)) != std::future_status::ready) {
      res.status = 504;
      return;
    }
    {
      std::unique_lock<std::mutex> g(hold_mutex);
      hold_changed.wait_for(g, std::chrono::minutes(5), [&] { return held.count(cmd) == 0; });
    }
    res.set_content(reply_text(answer.get()), "application/json");
  });

  for (const bool hold : {true, false}) {
    server.Post(hold ? "/control/hold" : "/control/release", [&, hold](const httplib::Request& req, httplib::Response& res) {
      const json c = json::parse(req.body, nullptr, false);
      if (!c.is_object() || !c.value("cmd", json()).is_string()) {
        res.status = 400;
        return;
      }
      {
        std::lock_guard<std::mutex> g(hold_mutex);
        if (hold) held.insert(c["cmd"].get<std::string>());
        else held.erase(c["cmd"].get<std::string>());
      }
      hold_changed.notify_all();
      res.set_content("null", "application/json");
    });
  }
  server.Get("/control/ipc-log", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> g(log_mutex);
    res.set_content(log.dump(), "application/json");
  });
  server.Post("/control/ipc-log/clear", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> g(log_mutex);
    log = json::array();
    res.set_content("null", "application/json");
  });
  server.Post("/control/dialog", [&](const httplib::Request& req, httplib::Response& res) {
    const json answers = json::parse(req.body, nullptr, false);
    if (!answers.is_array()) {
      res.status = 400;
      return;
    }
    for (const json& a : answers) services.queue(a.is_array() ? a.get<std::vector<std::string>>() : std::vector<std::string>{});
    res.set_content("null", "application/json");
  });
  server.Get("/control/opened", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(services.opened().dump(), "application/json");
  });
  // Set between commands: the clock is read by commands without a lock.
  server.Post("/control/clock", [&](const httplib::Request& req, httplib::Response& res) {
    const json c = json::parse(req.body, nullptr, false);
    if (!c.is_object()) {
      res.status = 400;
      return;
    }
    if (c.contains("wall_ms")) clock.set_wall_ms(c["wall_ms"].get<std::uint64_t>());
    if (c.contains("advance_ms")) clock.advance(std::chrono::milliseconds(c["advance_ms"].get<std::int64_t>()));
    res.set_content(json{{"wall_ms", clock.wall_ms()}}.dump(), "application/json");
  });

  server.Post("/control/kdf", [&](const httplib::Request& req, httplib::Response& res) {
    const json c = json::parse(req.body, nullptr, false);
    if (c.is_null()) {
      shared.test_kdf = nullptr;
    } else if (c.is_object()) {
      kdf = {c.value("m_cost", 8u), c.value("t_cost", 1u), c.value("p_cost", 1u)};
      shared.test_kdf = &kdf;
    } else {
      res.status = 400;
      return;
    }
    res.set_content("null", "application/json");
  });
  server.Post("/control/clipboard", [&](const httplib::Request& req, httplib::Response& res) {
    const json c = json::parse(req.body, nullptr, false);
    if (!c.is_object() || !c.value("clear_ms", json()).is_number_integer()) {
      res.status = 400;
      return;
    }
    services.set_clear_ms(c["clear_ms"].get<std::int64_t>());
    res.set_content("null", "application/json");
  });

  std::string breach_url;
  server.Post("/control/breach", [&](const httplib::Request& req, httplib::Response& res) {
    const json c = json::parse(req.body, nullptr, false);
    if (!c.is_object() || !c.value("base_url", json()).is_string()) {
      res.status = 400;
      return;
    }
    breach_url = c["base_url"].get<std::string>();
    shared.test_breach_base_url = &breach_url;
    res.set_content("null", "application/json");
  });

  // Agents and their audit rows exist only once an agent process has written them; these two stand
  // in for that process on the open vault's own connection, under the slot.
  auto with_vault = [&](httplib::Response& res, auto&& body) {
    auto holding = slot.lock();
    if (!holding.ok() || !holding.value().session()) {
      res.status = 409;
      return;
    }
    json out = body(holding.value().session()->vault);
    if (out.is_null()) {
      res.status = 500;
      return;
    }
    res.set_content(out.dump(), "application/json");
  };
  server.Post("/control/agent", [&](const httplib::Request& req, httplib::Response& res) {
    const json c = json::parse(req.body, nullptr, false);
    if (!c.is_object() || !c.value("name", json()).is_string()) {
      res.status = 400;
      return;
    }
    with_vault(res, [&](vault_core::Vault& vault) -> json {
      namespace identity = vault_core::agent::identity;
      const auto id = vault_core::codec::Uuid::new_v4();
      const std::string name = c["name"];
      const vault_core::platform::Key32 key = vault.vault_key();
      auto sealed = vault_core::crypto::cipher::encrypt(key, vault_core::codec::bytes_of(name),
                                                        identity::agent_name_associated_data(id));
      if (!sealed.ok()) return nullptr;
      auto ins = vault.db().prepare(
          "INSERT INTO agents (agent_id, name_enc, agent_type, policy_id, created_by, created_at) "
          "VALUES (?1, ?2, 'mcp', ?3, ?4, ?5)");
      if (!ins.ok()) return nullptr;
      auto& s = ins.value();
      if (!s.bind_text(1, id.to_string()).ok() || !s.bind_blob(2, *sealed).ok() ||
          !s.bind_text(3, vault_core::codec::Uuid::new_v4().to_string()).ok() ||
          !s.bind_text(4, vault_core::codec::Uuid::new_v4().to_string()).ok() ||
          !s.bind_i64(5, static_cast<std::int64_t>(clock.wall_ms())).ok() || !s.execute().ok())
        return nullptr;
      // Read back as the filter will: the name must open under the vault key.
      auto found = identity::get_agent_by_name(vault.db(), key.bytes(), name);
      if (!found.ok() || !*found || (*found)->agent_id != id) return nullptr;
      return json{{"agent_id", id.to_string()}};
    });
  });
  server.Post("/control/agent-audit", [&](const httplib::Request& req, httplib::Response& res) {
    const json c = json::parse(req.body, nullptr, false);
    auto agent = c.is_object() && c.value("agent_id", json()).is_string()
                           ? vault_core::codec::Uuid::parse(c["agent_id"].get<std::string>())
                           : std::nullopt;
    std::optional<vault_core::codec::Uuid> entry;
    if (c.is_object() && c.value("entry_id", json()).is_string()) {
      entry = vault_core::codec::Uuid::parse(c["entry_id"].get<std::string>());
      if (!entry) agent.reset();
    }
    if (!agent || !c.value("action", json()).is_string() || !c.value("result", json()).is_string() ||
        !c.value("at_ms", json()).is_array()) {
      res.status = 400;
      return;
    }
    with_vault(res, [&](vault_core::Vault& vault) -> json {
      const auto session_id = vault_core::codec::Uuid::new_v4();
      const std::string action = c["action"], result = c["result"];
      json ids = json::array();
      for (const json& at : c["at_ms"]) {
        if (!at.is_number_unsigned()) return nullptr;
        const vault_core::ManualClock when(at.get<std::uint64_t>());
        auto r = vault_core::agent::audit_log::record_access_with_source(
            vault.db(), *agent, session_id, action, entry, std::nullopt, "ui test", std::nullopt, std::nullopt,
            result, "pid 1 (test-agent)", std::nullopt, when);
        if (!r.ok()) return nullptr;
        ids.push_back(r->id.to_string());
      }
      return json{{"ids", ids}};
    });
  });

  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fputs("ui_test_host: cannot listen on 127.0.0.1\n", stderr);
    return 1;
  }
  std::thread serving([&] { server.listen_after_bind(); });
  std::printf("port %d\n", port);
  std::fflush(stdout);
  // The test owns the host's life through its standard input.
  for (std::string line; std::getline(std::cin, line);) {
  }
  server.stop();
  serving.join();
  vault_desktop::commands::native_messaging::remove_ipc_socket();
  return 0;
}
