#include <gtk/gtk.h>

#include "desktop/shell/window.hpp"

namespace vault_desktop::shell {

namespace {

constexpr guint kClipboardClearSeconds = 30;

gboolean clear_clipboard(gpointer) {
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(cb, "", 0);
  gtk_clipboard_store(cb);
  return G_SOURCE_REMOVE;
}

class GtkServices final : public Services {
 public:
  std::vector<std::string> choose(const FileDialog& d) override {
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
        gtk_file_chooser_set_current_name(chooser, d.default_path.c_str());
      } else {
        gtk_file_chooser_set_current_folder(chooser, d.default_path.c_str());
      }
    }
    std::vector<std::string> out;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      GSList* files = gtk_file_chooser_get_filenames(chooser);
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
    // The page copies recovery keys this way: cleared after 30 s, as a copied password is.
    g_timeout_add_seconds(kClipboardClearSeconds, clear_clipboard, nullptr);
  }

  bool open_url(const std::string& url) override {
    GError* err = nullptr;
    const gboolean ok = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err);
    if (err != nullptr) g_error_free(err);
    return ok != FALSE;
  }
};

}  // namespace

Services& gtk_services() {
  static GtkServices services;
  return services;
}

}  // namespace vault_desktop::shell
