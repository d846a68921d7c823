#pragma once
// The main window: a GTK 3 window holding one WebKitGTK view that shows the embedded bundle
// (namespace vault_desktop::shell). No GTK type crosses this header.
//
// The bundle is served on its own secure, CORS-enabled scheme with the content security policy.
// IPC is answered only while the view shows a bundle page; navigation off the scheme is refused
// in every frame, and links meant for a new window (or clicked with Ctrl or Shift) go to the
// system's URL handler. Everything here runs on the GTK main thread; asynchronous command
// answers are posted back to it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/commands/dispatch.hpp"
#include "desktop/outcome.hpp"
#include "desktop/shell/bundle.hpp"
#include "desktop/shell/services.hpp"

namespace vault_desktop::shell {

// Opens the display; false when there is none.
bool init_display(int* argc, char*** argv);

// Dialogs, clipboard and URL opener of the GTK desktop.
Services& gtk_services();

// The window icon's pixels as the window gets them: kWindowIconSize squared, 8-bit RGBA, rows
// from the top, decoded from the embedded icons/32x32.png; empty when that does not decode.
std::vector<std::uint8_t> window_icon_rgba();

struct WindowOptions {
  const Bundle* bundle = nullptr;
  std::filesystem::path data_dir;  // the view's local storage and caches
  commands::Dispatcher* dispatcher = nullptr;
  Services* services = nullptr;
  bool quit_on_close = true;  // closing the window ends run()
};

class MainWindow {
 public:
  explicit MainWindow(const WindowOptions& options);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Shows the window with the bundle's start page.
  void show();
  // Runs the GTK loop until the window is closed.
  void run();
  // Runs `task` once on the GTK loop, when it is idle after the window's first frame was drawn:
  // for work that must not delay the first screen.
  void after_first_frame(std::function<void()> task);

  // For tests and the benchmark. Each runs the GTK loop until its result or the timeout.
  // Runs an async function body in the page; the JSON of its value, or the rejection's message.
  Outcome<std::string> run_js(std::string_view body, std::chrono::milliseconds timeout);
  bool wait_loaded(std::chrono::milliseconds timeout);
  // Loads one page from elsewhere, past the navigation rule.
  void load_foreign(const std::string& uri);
  // IPC messages refused because the view did not show a bundle page.
  std::size_t refused_messages() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vault_desktop::shell
