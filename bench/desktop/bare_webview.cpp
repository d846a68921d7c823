// The baseline of desktop_bench: the least a GTK 3 window with a WebKitGTK 4.1 view does to show
// one static page from a custom URI scheme, in a window of the program's size. Closing the
// window ends it with status 0.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "desktop/shell/app_config.hpp"

namespace {

// Same background as the program's page, so one pixel test times both first frames.
constexpr char kPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>bare</title></head>"
    "<body style=\"margin:0;height:100vh;display:grid;place-items:center;background:#0f0f12;color:#e6e8ee;"
    "font-family:system-ui,sans-serif\"><h1>bare webview</h1></body></html>";

void serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr);
  webkit_uri_scheme_request_finish(request, stream, sizeof kPage - 1, "text/html");
  g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) return 101;
  webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), "bare", serve, nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare webview");
  gtk_window_set_default_size(GTK_WINDOW(window), vault_desktop::shell::kWindowWidth,
                              vault_desktop::shell::kWindowHeight);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
