/*
 * Carries out the shell's desktop services with GTK: file dialogs, clipboard text and opening
 * URLs. A clipboard write also starts a timer holding a digest of the text, and when it fires
 * clear_if_unchanged compares that digest with what the clipboard holds then. The calls belong on
 * the thread that runs the GTK main loop, which also has to keep running for the timer to fire.
 */
#include <gtk/gtk.h>

#include <array>
#include <cstring>
#include <memory>
#include <span>

#include "core/crypto/blake3.hpp"
#include "desktop/shell/window.hpp"

namespace vault_desktop::shell {

namespace {

constexpr guint kClipboardClearSeconds = 30;

using Digest = std::array<std::uint8_t, vault_core::crypto::blake3::kOutLen>;

Digest digest_of(const char* text, std::size_t size) {
  return vault_core::crypto::blake3::hash(std::span(reinterpret_cast<const std::uint8_t*>(text), size));
}

// Clears only what this copy put there: a text copied since, here or elsewhere, stays. The pending
// clear keeps a digest of the copied text, never the text.
gboolean clear_if_unchanged(gpointer data) {
  // The timer source owns the digest; free_digest releases it once the source is removed, so it is
  // not deleted here.
  const auto* copied = static_cast<const Digest*>(data);
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gchar* now = gtk_clipboard_wait_for_text(cb);
  if (now == nullptr) return G_SOURCE_REMOVE;
  const bool unchanged = digest_of(now, std::strlen(now)) == *copied;
  // The fetched copy is zeroed before its memory goes back to the allocator. It has to come after
  // the digest, which reads the same bytes.
  std::memset(now, 0, std::strlen(now));
  g_free(now);
  if (unchanged) {
    gtk_clipboard_set_text(cb, "", 0);
    gtk_clipboard_store(cb);
  }
  return G_SOURCE_REMOVE;
}

void free_digest(gpointer data) { delete static_cast<Digest*>(data); }

class GtkServices final : public Services {
 public:
  std::vector<std::string> choose(const FileDialog& d) override {
    // save wins over directory when both are set.
    const GtkFileChooserAction action = d.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : d.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                      : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(d.title.empty() ? nullptr : d.title.c_str(), nullptr, action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, d.multiple ? TRUE : FALSE);
    if (d.save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!d.default_path.empty()) {
      if (d.save) {
        // default_path has two meanings: the suggested file name when saving, the starting folder
        // otherwise.
        gtk_file_chooser_set_current_name(chooser, d.default_path.c_str());
      } else {
        gtk_file_chooser_set_current_folder(chooser, d.default_path.c_str());
      }
    }
    std::vector<std::string> out;
    // Blocks in a nested main loop until the dialog closes, so other events are still handled
    // meanwhile. Any response but accept leaves the result empty.
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      GSList* files = gtk_file_chooser_get_filenames(chooser);
      // The caller owns both the names and the list: each name is freed after its copy, the nodes
      // together afterwards.
      for (GSList* f = files; f != nullptr; f = f->next) {
        out.emplace_back(static_cast<char*>(f->data));
        g_free(f->data);
      }
      g_slist_free(files);
    }
    g_object_unref(dialog);
    return out;
  }

  std::optional<std::string> read_clipboard_text() override {
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (text == nullptr) return std::nullopt;
    std::string out(text);
    g_free(text);
    return out;
  }

  void write_clipboard_text(const std::string& text) override {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(cb, text.c_str(), static_cast<gint>(text.size()));
    gtk_clipboard_store(cb);
    // The page copies recovery keys and pairing codes this way: cleared after 30 s unless replaced.
    auto digest = std::make_unique<Digest>(digest_of(text.data(), text.size()));
    // Each write starts its own timer. With A copied at 0 s and B at 10 s, the timer at 30 s finds
    // B and leaves it, and the one at 40 s clears it.
    g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, kClipboardClearSeconds, clear_if_unchanged, digest.release(),
                               free_digest);
  }

  bool open_url(const std::string& url) override {
    GError* err = nullptr;
    const gboolean ok = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err);
    if (err != nullptr) g_error_free(err);
    return ok != FALSE;
  }
};

}  // namespace

// Built on the first call and kept until the program ends; callers borrow it and must not delete
// it.
Services& gtk_services() {
  static GtkServices services;
  return services;
}

}  // namespace vault_desktop::shell
