#pragma once
// Real vaults on disk behind the real dispatcher: small Argon2 costs, one ManualClock for the slot
// and the vaults, and a private configuration directory.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/commands/dispatch.hpp"
#include "support/scoped_config_home.hpp"
#include "support/temp_dir.hpp"

namespace vault_desktop::commands::testing {

inline constexpr vault_core::crypto::KdfParams kSmallKdf{8, 1, 1};

class VaultCommandsTest : public ::testing::Test {
 protected:
  // The answer of one call through the dispatcher.
  Reply call(std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto answer = promise->get_future();
    const std::string text = args.dump();
    EXPECT_TRUE(dispatcher_.dispatch_command({name, text, false}, [promise](Reply r) { promise->set_value(std::move(r)); }))
        << name;
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready) << name;
    return answer.get();
  }
  // The rejection text of a call that must fail.
  std::string error(std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
    Reply r = call(name, args);
    EXPECT_FALSE(r.ok) << name << " answered " << r.body.dump();
    return r.body.is_string() ? r.body.get<std::string>() : r.body.dump();
  }
  // The JSON text of a call that must succeed.
  std::string ok(std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
    Reply r = call(name, args);
    EXPECT_TRUE(r.ok) << name << " failed: " << r.body.dump();
    return r.body.dump();
  }
  nlohmann::ordered_json create(const std::string& path, const std::string& password = "password1") {
    Reply r = call("create_vault", {{"path", path}, {"password", password}});
    EXPECT_TRUE(r.ok) << r.body.dump();
    return r.body;
  }
  bool unlocked() { return call("is_unlocked").body == true; }
  std::string path(const std::string& name) const { return (tmp_ / name).string(); }

  vault_core::testing::TempDir tmp_{"qb-cmd"};
  vault_core::ManualClock clock_;
  SessionSlot slot_{clock_};
  SyncGate gate_;
  P2pManager p2p_;
  SharedState shared_{slot_, gate_, p2p_, nullptr, &kSmallKdf};
  TaskPool pool_{2};
  Dispatcher dispatcher_{shared_, pool_};
  vault_core::testing::ScopedConfigHome config_home_{tmp_ / "config"};
};

}  // namespace vault_desktop::commands::testing
