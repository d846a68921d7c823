#pragma once
// What the command benches share: percentiles and timers for their samples, and the dispatcher
// over a session slot with cheap KDF costs, whose clock never advances so the session stays open
// for the whole run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/runtime.hpp"
#include "desktop/session.hpp"
#include "desktop/shared_state.hpp"
#include "tests/support/temp_dir.hpp"

namespace vault_desktop::bench {

inline constexpr vault_core::crypto::KdfParams kCheapKdf{8, 1, 1};

inline double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

template <class Unit, class F>
double elapsed(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, Unit>(std::chrono::steady_clock::now() - t0).count();
}
template <class F>
double micros(F&& f) {
  return elapsed<std::micro>(f);
}
template <class F>
double millis(F&& f) {
  return elapsed<std::milli>(f);
}

// The dispatcher in a directory of its own, which also holds the configuration (XDG_CONFIG_HOME).
struct CommandBench {
  explicit CommandBench(const std::string& dir_prefix) : tmp(dir_prefix) {
    ::setenv("XDG_CONFIG_HOME", (tmp.path() / "config").c_str(), 1);
  }
  // The reply as the shell sends it, the serialised JSON text; a failure is also told on stderr.
  std::string run(std::string_view name, const nlohmann::json& args) {
    std::promise<std::string> out;
    auto answer = out.get_future();
    const std::string text = args.dump();
    dispatcher.dispatch_command({name, text, false}, [&](commands::Reply r) {
      if (!r.ok) std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(name.size()), name.data(), r.body.dump().c_str());
      out.set_value(r.body.dump());
    });
    return answer.get();  // the opening commands answer from the pool
  }
  // A new vault in tmp/v, left open.
  void create_vault() {
    run("create_vault", nlohmann::json{{"path", (tmp.path() / "v").string()}, {"password", "bench password"}});
  }
  VaultSession& session() {
    auto h = slot.lock();
    return *h.value().session();
  }

  vault_core::testing::TempDir tmp;
  vault_core::ManualClock clock;
  SessionSlot slot{clock};
  SyncGate gate;
  P2pManager p2p;
  SharedState shared{slot, gate, p2p, nullptr, &kCheapKdf};
  TaskPool pool{1};
  commands::Dispatcher dispatcher{shared, pool};
};

}  // namespace vault_desktop::bench
