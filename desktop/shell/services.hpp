#pragma once
// What the shell's plugin commands need of the desktop: file dialogs, clipboard text, the system
// URL handler (namespace vault_desktop::shell). The window provides the GTK one; tests replace it.
#include <optional>
#include <string>
#include <vector>

namespace vault_desktop::shell {

struct FileDialog {
  bool save = false;
  bool directory = false;
  bool multiple = false;
  std::string title;
  std::string default_path;
};

class Services {
 public:
  virtual ~Services() = default;
  // The chosen paths; empty when the person cancelled.
  virtual std::vector<std::string> choose(const FileDialog& dialog) = 0;
  virtual std::optional<std::string> read_clipboard_text() = 0;
  virtual void write_clipboard_text(const std::string& text) = 0;
  // Hands the URL to the desktop's default handler; false when none took it.
  virtual bool open_url(const std::string& url) = 0;
};

}  // namespace vault_desktop::shell
