/*
 * Turns the command line into one of three runs: a registration switch that does its work and
 * exits, the native messaging proxy, or the desktop window. run_main hardens the process first and
 * then tests for the short runs, which return before it starts the IPC server or opens a display.
 * For the window it starts that server on the session slot, builds the dispatcher over the shared
 * state, checks the bundle on a second thread and opens the display. Once the loop ends it removes
 * the IPC socket.
 */
#include "desktop/startup.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/platform.hpp"
#include "desktop/bridge/native_host.hpp"
#include "desktop/bridge/server.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/shell/window.hpp"

namespace vault_desktop {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// Compares whole arguments, so "--install-native-host=1" does not count as
// "--install-native-host".
bool has_arg(int argc, char** argv, std::string_view want) {
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == want) return true;
  }
  return false;
}

// The application context: what the window is built from, fixed once before the loop starts.
struct AppContext {
  const shell::Bundle* bundle = nullptr;
  std::string csp;
  bool ok = false;
};

// Writes the context without a lock: run_main reads it after pthread_join, and the context must
// outlive the thread.
void* build_context(void* arg) {
  auto* ctx = static_cast<AppContext*>(arg);
  ctx->csp = shell::content_security_policy(*ctx->bundle);
  ctx->ok = shell::find_asset(*ctx->bundle, "/index.html") != nullptr;
  return nullptr;
}

// Local storage and caches of the view: the user's data directory.
std::filesystem::path data_dir() {
  // A relative or empty XDG_DATA_HOME is ignored and HOME decides: with HOME=/home/u the result is
  // /home/u/.local/share/quillborn. An empty HOME counts as unset.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && std::filesystem::path(xdg).is_absolute()) return std::filesystem::path(xdg) / "quillborn";
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::filesystem::path(home) / ".local" / "share" / "quillborn";
  return std::filesystem::temp_directory_path() / "quillborn";
}

}  // namespace

int run_main(int argc, char** argv, const shell::Bundle& bundle) {
  vault_core::platform::harden_process();

  if (has_arg(argc, argv, "--install-native-host")) {
    auto r = native_host_install::ensure_native_host_registration();
    if (!r.ok()) {
      std::fprintf(stderr, "native host install failed: %s\n", r.error().c_str());
      return 1;
    }
    std::fputs("native host registration updated\n", stdout);
    return 0;
  }
  if (has_arg(argc, argv, "--uninstall-native-host")) {
    auto r = native_host_install::uninstall_native_host_registration();
    if (!r.ok()) {
      std::fprintf(stderr, "native host uninstall failed: %s\n", r.error().c_str());
      return 1;
    }
    std::fputs("native host registration removed\n", stdout);
    return 0;
  }
  if (native_host_install::should_run_native_host_proxy(argc, argv)) {
    commands::native_messaging::run_native_messaging_proxy();
    return 0;
  }
  // Declaration order matters: locals are destroyed in reverse, so the window goes before the
  // dispatcher, the dispatcher before the pool, and the slot last.
  SessionSlot slot;
  commands::native_messaging::start_ipc_server(slot);
  SyncGate gate;
  P2pManager p2p;
  SharedState shared{slot, gate, p2p, &shell::gtk_services()};
  TaskPool pool;
  commands::Dispatcher dispatcher(shared, pool);

  AppContext context;
  context.bundle = &bundle;
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kContextStack) != 0 ||
      pthread_create(&thread, &attr, &build_context, &context) != 0) {
    std::fputs("error: could not start the thread that creates the application context\n", stderr);
    return 101;
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!context.ok) {
    std::fputs("error: creating the generated application context failed: the bundle has no index.html\n", stderr);
    return 101;
  }

  // Takes argc and argv by address and may change them, so the switches are read before this call.
  if (!shell::init_display(&argc, &argv)) {
    std::fputs("error: failed to build the application: cannot open display\n", stderr);
    return 101;
  }
  shell::MainWindow window({&bundle, data_dir(), &dispatcher, &shell::gtk_services(), true});
  // The browser helper is refreshed once the first screen is up, so it never delays it.
  window.after_first_frame([] {
    if (auto r = native_host_install::ensure_native_host_registration(); !r.ok()) {
      std::fprintf(stderr, "[Quillborn] native host registration skipped: %s\n", r.error().c_str());
    }
  });
  window.show();
  window.run();
  commands::native_messaging::remove_ipc_socket();
  return 0;
}

}  // namespace vault_desktop
