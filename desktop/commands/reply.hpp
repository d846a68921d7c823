#pragma once
// A command's answer: a JSON value that resolves the UI's call, or one that rejects it (a text,
// or for the relay sync commands a SyncError object) (namespace vault_desktop::commands).
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace vault_desktop::commands {

struct Reply {
  bool ok = true;
  nlohmann::ordered_json body;  // the value, or the error

  static Reply value(nlohmann::ordered_json v) { return Reply{true, std::move(v)}; }
  static Reply error(std::string_view text) { return Reply{false, std::string(text)}; }
};

// The system's own words for a file failure, without the core's "io error: " prefix.
inline std::string file_failure_text(const vault_core::VaultError& e) {
  std::string m = e.message();
  constexpr std::string_view kIo = "io error: ";
  if (m.starts_with(kIo)) m.erase(0, kIo.size());
  return m;
}

// The blocking part of an asynchronous command: a body that throws fails the command with
// "task join error: {}", as a failed task does.
template <class F>
Reply run_task(F&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return Reply::error(std::string("task join error: ") + e.what());
  } catch (...) {
    return Reply::error("task join error: task failed");
  }
}

// The relay sync commands' failure record. The JSON form leaves "signer_id" out when there is none.
struct SyncError {
  std::string message;
  std::string error_code;
  std::string error_category;
  bool join_required = false;
  std::optional<std::string> signer_id;

  // A failure the sync commands detect themselves.
  static SyncError generic(std::string message) {
    return SyncError{std::move(message), "SYNC_FAILED", "sync_runtime", false, std::nullopt};
  }
  nlohmann::ordered_json to_json() const {
    nlohmann::ordered_json j;
    j["message"] = message;
    j["error_code"] = error_code;
    j["error_category"] = error_category;
    j["join_required"] = join_required;
    if (signer_id) j["signer_id"] = *signer_id;
    return j;
  }
};

}  // namespace vault_desktop::commands
