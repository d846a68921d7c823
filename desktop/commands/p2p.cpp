#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "desktop/commands/handlers.hpp"
#include "desktop/p2p_daemon.hpp"

namespace vault_desktop::commands {

namespace {

// A start waits this long at most for a daemon that is still starting or winding down, which
// takes about one tick.
constexpr std::chrono::milliseconds kPreviousDaemonWait{10'000};

// Each vault step of the daemon runs as a job on the blocking pool; the daemon waits for it.
BlockingRunner pool_runner(TaskPool& blocking) {
  return [&blocking](const std::function<void()>& step) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    blocking.post([&step, done] {
      try {
        step();
      } catch (...) {
        done->set_exception(std::current_exception());
        return;
      }
      done->set_value();
    });
    finished.get();
  };
}

}  // namespace

Reply start_p2p_sync(CommandCall& call) {
  const auto port = static_cast<std::uint16_t>(std::get<std::uint64_t>(call.args[0]));
  std::optional<std::string> peer;
  if (const auto* text = std::get_if<std::string>(&call.args[1])) peer = *text;
  // args[2], the relay, is accepted and ignored.
  P2pManager& manager = call.shared.p2p;
  if (!manager.begin_start(kPreviousDaemonWait)) return Reply::error("P2P daemon is already running");
  manager.update([](P2pStatus& s) {
    s.connected_peers.clear();
    s.listen_addrs.clear();
    s.local_peer_id.clear();
    s.nat_status.clear();
    s.sync_count = 0;
  });
  P2pDaemonInputs inputs;
  inputs.port = port;
  inputs.peer = std::move(peer);
  {
    auto holding = call.shared.state.lock();
    if (!holding.ok()) {
      manager.mark_ended();
      return Reply::error("lock: " + holding.error());
    }
    auto& session = holding.value().session();
    if (!session) {
      manager.mark_ended();
      return Reply::error(kVaultLocked);
    }
    inputs.vault_id = session->vault.header().vault_id;
    inputs.device_id = session->vault.device_id();
    // The device's own signing key, so that the peer id names this device.
    inputs.identity_seed = session->vault.signing_key().seed();
  }
  if (call.runtime == nullptr || call.blocking == nullptr) {
    manager.mark_ended();
    return Reply::error("P2P daemon error: no runtime");
  }
  SessionSlot& slot = call.shared.state;
  TaskPool& blocking = *call.blocking;
  SwarmFactory make_swarm;
  if (call.shared.test_p2p_quiet)
    make_swarm = [](const vault_core::crypto::keys::SigningKeyPair& id) {
      vault_core::net::MdnsConfig mdns;
      mdns.interfaces = [] { return std::vector<vault_core::net::Ipv4Interface>(); };
      return build_p2p_swarm(id, std::move(mdns));
    };
  call.runtime->post([inputs = std::move(inputs), &slot, &manager, &blocking, make_swarm = std::move(make_swarm)] {
    run_p2p_daemon_task(inputs, slot, manager, vault_core::system_clock(), pool_runner(blocking), make_swarm);
  });
  return Reply::value(nullptr);
}

Reply stop_p2p_sync(CommandCall& call) {
  P2pManager& manager = call.shared.p2p;
  manager.stop_flag() = true;
  manager.mark_stopping();
  manager.update([](P2pStatus& s) {
    s.running = false;
    s.connected_peers.clear();
  });
  return Reply::value(nullptr);
}

Reply get_p2p_status(CommandCall& call) {
  return Reply::value(nlohmann::ordered_json::parse(p2p_status_json(call.shared.p2p.status())));
}

}  // namespace vault_desktop::commands
