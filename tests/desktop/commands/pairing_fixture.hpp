#pragma once
// One simulated device for the pairing tests: its own session slot, task pool, dispatcher and so
// its own pairing tables, driven through the dispatcher as the window would.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/crdt/vv.hpp"
#include "core/vault/vault.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/commands/pairing.hpp"
#include "tests/desktop/commands/vault_commands_fixture.hpp"

namespace vault_desktop::commands {

// Each host confirm that ends a pairing's wait (completed, refused, failed) wakes the joiners'
// bundle pauses, so that a joiner waits as long as its host needs and no longer: a loaded
// machine makes the host slower, never the joiner's sixty polls too short.
class HostConfirms {
 public:
  static HostConfirms& instance() {
    static HostConfirms c;
    return c;
  }
  void ended() {
    {
      std::lock_guard g(mu_);
      ++ended_;
    }
    cv_.notify_all();
  }
  std::uint64_t count() {
    std::lock_guard g(mu_);
    return ended_;
  }
  // Returns once more confirms than `seen` have ended, or after `limit`; the count then.
  std::uint64_t wait_past(std::uint64_t seen, std::chrono::milliseconds limit) {
    std::unique_lock g(mu_);
    cv_.wait_for(g, limit, [&] { return ended_ != seen; });
    return ended_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t ended_ = 0;
};

// One simulated device: its own session slot, pool, dispatcher and so its own pairing tables.
// Each pause between bundle polls is counted and lasts until a host confirm has ended since this
// device's command began or its last pause, at most `bundle_pause`: sixty of them give a host
// two minutes, and a confirm that ended just before a pause still ends it at once.
struct Device {
  explicit Device(std::chrono::milliseconds bundle_pause = std::chrono::seconds(2)) { pause_for_host(bundle_pause); }
  // (Again) makes each bundle pause wait for a host confirm's end, at most `bundle_pause`.
  void pause_for_host(std::chrono::milliseconds bundle_pause = std::chrono::seconds(2)) {
    dispatcher.pairing().sleep = [this, bundle_pause](std::chrono::milliseconds) {
      ++bundle_pauses;
      confirms_seen = HostConfirms::instance().wait_past(confirms_seen, bundle_pause);
    };
  }
  Reply call(std::string_view name, const nlohmann::ordered_json& args = nlohmann::ordered_json::object()) {
    confirms_seen = HostConfirms::instance().count();
    auto promise = std::make_shared<std::promise<Reply>>();
    auto answer = promise->get_future();
    const std::string text = args.dump();
    EXPECT_TRUE(dispatcher.dispatch_command({name, text, false}, [promise](Reply r) { promise->set_value(r); }));
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready) << name;
    Reply r = answer.get();
    if (name == "confirm_pairing_session" &&
        !(r.ok && r.body.is_object() && r.body.value("status", "") == "waiting_join_confirmation"))
      HostConfirms::instance().ended();
    return r;
  }
  // Confirms until the joining side's confirmation is there (or a minute passed); the last answer.
  nlohmann::ordered_json confirm_until_done(const nlohmann::ordered_json& args) {
    nlohmann::ordered_json r;
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    do {
      r = ok("confirm_pairing_session", args);
      if (r["status"] != "waiting_join_confirmation") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < end);
    return r;
  }
  nlohmann::ordered_json ok(std::string_view name,
                            const nlohmann::ordered_json& args = nlohmann::ordered_json::object()) {
    Reply r = call(name, args);
    EXPECT_TRUE(r.ok) << name << ": " << r.body.dump();
    return r.body;
  }
  std::string error(std::string_view name, const nlohmann::ordered_json& args = nlohmann::ordered_json::object()) {
    Reply r = call(name, args);
    EXPECT_FALSE(r.ok) << name << " answered " << r.body.dump();
    return r.body.is_string() ? r.body.get<std::string>() : r.body.dump();
  }
  // The host-side state a failed pairing must leave as it was: device rows, own seq, snapshot rows.
  std::tuple<std::size_t, std::uint64_t, std::int64_t> footprint() {
    auto h = slot.lock();
    vault_core::Vault& v = h.value().session()->vault;
    auto vv = v.version_vector();
    auto s = v.db().prepare("SELECT COUNT(*) FROM snapshots");
    std::int64_t snaps = -1;
    if (s.ok() && s->step().ok()) snaps = s->column_i64(0).value();
    return {v.list_devices()->size(), vv->entries.at(v.device_id()), snaps};
  }
  std::vector<vault_core::DeviceInfo> devices() {
    auto h = slot.lock();
    auto list = h.value().session()->vault.list_devices();
    return list.ok() ? *list : std::vector<vault_core::DeviceInfo>{};
  }

  std::atomic<int> bundle_pauses{0};
  std::atomic<std::uint64_t> confirms_seen{0};
  vault_core::ManualClock clock;
  SessionSlot slot{clock};
  SyncGate gate;
  P2pManager p2p;
  SharedState shared{slot, gate, p2p, nullptr, &testing::kSmallKdf};
  TaskPool pool{2};
  Dispatcher dispatcher{shared, pool};
};

}  // namespace vault_desktop::commands
