/*
 * Runs a GTK window whose WebKit view shows the bundle's pages and answers their calls. The
 * constructor wires it up: serve feeds the custom scheme from the bundle, on_message passes each
 * call to answer, and on_decide_policy keeps navigation inside the bundle. answer runs "plugin:"
 * commands at once and gives the rest to the dispatcher, whose reply is posted back to the main
 * loop. The callbacks hold the address of the shared Impl, so it must outlive the view.
 * init_display comes first, then the constructor, show and run.
 */
#include "desktop/shell/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "desktop/shell/app_config.hpp"
#include "desktop/shell/capability.hpp"
#include "desktop/shell/invoke_js.hpp"

namespace vault_core::embedded {
std::string_view window_icon_png();
}  // namespace vault_core::embedded

namespace vault_desktop::shell {

namespace {

bool is_bundle_uri(const char* uri) {
  return uri != nullptr && std::string_view(uri).starts_with(std::string(kOrigin) + "/");
}

// Never throws: it runs inside responders, which may be called from a pool thread.
// Takes the reply: a 10k-entry list is not copied on its way out.
std::string reply_text(commands::Reply&& r) noexcept {
  try {
    nlohmann::ordered_json j;
    j["ok"] = r.ok;
    j[r.ok ? "value" : "error"] = std::move(r.body);
    // Bytes that are not valid UTF-8 are replaced instead of making dump throw. A successful reply
    // with a null body comes out as {"ok":true,"value":null}.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (...) {
    return R"({"ok":false,"error":"command failed: the answer could not be written"})";
  }
}

// One pending IPC answer; may be finished from any thread (posted to the main loop).
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::string text;
  // Gives up one reference to each, so whoever fills the struct must pass references of its own,
  // as the ref calls at the places of creation do.
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  void finish() {
    // The C string ends at the first zero byte; the JSON text holds none, since dump escapes
    // control characters.
    JSCValue* v = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  }
};

// Takes ownership of the PendingReply: it must have been released from any smart pointer by the
// time the loop runs this, or be released without being touched again.
gboolean finish_on_main(gpointer data) {
  auto* p = static_cast<PendingReply*>(data);
  p->finish();
  delete p;
  return G_SOURCE_REMOVE;
}

// The embedded icon as a pixbuf with alpha, or null when it does not decode to the icon's size.
GdkPixbuf* decode_icon() {
  const std::string_view png = vault_core::embedded::window_icon_png();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  GdkPixbuf* out = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader);
    // window_icon_rgba copies a fixed number of rows and bytes, so another size or sample depth
    // must be turned away here.
    if (pb != nullptr && gdk_pixbuf_get_width(pb) == kWindowIconSize && gdk_pixbuf_get_height(pb) == kWindowIconSize &&
        gdk_pixbuf_get_bits_per_sample(pb) == 8)
      out = gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);  // a copy, with alpha whatever the file had
  } else {
    // A loader has to be closed before its last reference goes, also when the write failed.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return out;
}

}  // namespace

// What the callbacks share. It sits on the heap behind impl_, so the address given to GTK and
// WebKit stays the same. The window owns the view once it is added; context and content are
// references held here and dropped in the destructor.
struct MainWindow::Impl {
  WindowOptions options;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::size_t refused = 0;
  // Lets one navigation leave the bundle; on_decide_policy clears it with the next navigation it
  // admits, even one to a bundle page.
  bool allow_foreign_once = false;
  bool loaded = false;
  // True only while gtk_main runs for this window, so that on_destroy does not quit a loop that
  // was never started.
  bool running = false;
  std::vector<std::function<void()>> after_frame;  // waiting for the first draw
  gulong draw_handler = 0;

  // The first frame is drawn: each waiting task goes to the loop's idle time, owned by its source
  // so it outlives the window if need be.
  static gboolean on_first_draw(GtkWidget* widget, cairo_t*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // Disconnecting first makes this run once. With draw_handler back at 0, a later
    // after_first_frame connects again and waits for the next draw.
    g_signal_handler_disconnect(widget, impl->draw_handler);
    impl->draw_handler = 0;
    for (auto& task : impl->after_frame) {
      g_idle_add_full(
          G_PRIORITY_LOW,
          [](gpointer t) -> gboolean {
            (*static_cast<std::function<void()>*>(t))();
            return G_SOURCE_REMOVE;
          },
          new std::function<void()>(std::move(task)), [](gpointer t) { delete static_cast<std::function<void()>*>(t); });
    }
    impl->after_frame.clear();
    // FALSE lets the draw signal go on to other handlers.
    return FALSE;
  }

  static void serve(WebKitURISchemeRequest* request, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    const Asset* asset = find_asset(*impl->options.bundle, webkit_uri_scheme_request_get_path(request));
    // An unknown path and data that does not decompress end the same way, as a not found error.
    std::optional<std::string> body = asset != nullptr ? decompress(*asset) : std::nullopt;
    if (!body) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    const gsize size = body->size();
    // g_bytes_new copies the body, so the stream may be read after this function has returned and
    // body is gone.
    GBytes* bytes = g_bytes_new(body->data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    const std::string mime(asset->mime);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    // The policy goes only with entries whose type is exactly "text/html"; a type with a charset
    // added would be served without it.
    if (asset->mime == "text/html") {
      soup_message_headers_append(headers, "Content-Security-Policy",
                                  content_security_policy(*impl->options.bundle).c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self) {
    // An exception must not unwind into WebKit: answer the call with it and keep the window.
    bool handed_over = false;
    try {
      static_cast<Impl*>(self)->answer(value, reply, handed_over);
    } catch (const std::exception& e) {
      fail_message(value, reply, handed_over, e.what());
    } catch (...) {
      fail_message(value, reply, handed_over, "unknown exception");
    }
    // TRUE tells WebKit that the reply is taken care of, now or later.
    return TRUE;
  }

  static void fail_message(JSCValue* value, WebKitScriptMessageReply* reply, bool handed_over,
                           const char* what) noexcept {
    try {
      const std::string text = std::string("command failed: ") + what;
      // Once the dispatcher holds the reply, it answers; a second answer would be refused.
      if (handed_over) {
        std::fputs(("[Quillborn] IPC " + text + "\n").c_str(), stderr);
        return;
      }
      std::string answer = reply_text(commands::Reply::error(text));
      PendingReply now{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))),
                       std::move(answer)};
      now.finish();
    } catch (...) {
      // Reached when even building the error text failed, so it uses a literal and allocates
      // nothing of its own.
      webkit_script_message_reply_return_error_message(reply, "command failed");
    }
  }

  void answer(JSCValue* value, WebKitScriptMessageReply* reply, bool& handed_over) {
    // WebKit delivers messages from every frame and every page: answer only the bundle's.
    if (!is_bundle_uri(webkit_web_view_get_uri(view))) {
      // Counted for refused_messages. The page sees a rejected promise here, while a failed
      // command resolves with "ok":false.
      ++refused;
      webkit_script_message_reply_return_error_message(reply, "IPC is not available on this page");
      return;
    }
    // A property that is missing or not a string reads as empty. An empty args then becomes "{}",
    // so commands get JSON to parse in either case.
    auto text_property = [&](const char* name) {
      std::string out;
      JSCValue* v = jsc_value_object_get_property(value, name);
      if (jsc_value_is_string(v)) {
        char* s = jsc_value_to_string(v);
        out = s;
        g_free(s);
      }
      g_object_unref(v);
      return out;
    };
    const std::string cmd = text_property("cmd");
    std::string args = text_property("args");
    if (args.empty()) args = "{}";
    JSCValue* bg = jsc_value_object_get_property(value, "background");
    // Only a real boolean true counts; a string or number in its place means false.
    const bool background = jsc_value_is_boolean(bg) && jsc_value_to_boolean(bg);
    g_object_unref(bg);

    if (cmd.starts_with(kPluginPrefix)) {
      // Runs on the main thread and answers before returning. A file dialog therefore holds this
      // call open in its nested loop, during which further messages can arrive.
      std::string text = reply_text(run_shell_command(cmd, args, *options.services));
      PendingReply now{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))),
                       std::move(text)};
      now.finish();
      return;
    }
    std::unique_ptr<PendingReply> pending(new PendingReply{
        webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))), {}});
    // Set before the call, not after it, so that an exception thrown by the dispatcher already
    // counts as handed over.
    handed_over = true;
    const bool handled = options.dispatcher->dispatch_command(
        {cmd, args, background}, [pending = pending.get()](commands::Reply r) {
          pending->text = reply_text(std::move(r));
          // Called on the main thread, this may run finish_on_main at once and delete the pending
          // reply before dispatch_command returns. After a handled command the object must
          // therefore not be read again.
          g_main_context_invoke(nullptr, finish_on_main, pending);
        });
    if (!handled) {
      // The dispatcher did not take the command, so the reply is still owned here and is answered
      // on the spot.
      pending->text = reply_text(commands::Reply::error("unknown command: " + cmd));
      pending->finish();
      return;  // the unique pointer releases it
    }
    (void)pending.release();  // finish_on_main deletes it
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // Leaves other decisions, such as those on responses, to WebKit's default.
      return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (is_bundle_uri(uri) || impl->allow_foreign_once)) {
      impl->allow_foreign_once = false;
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // Links that leave the program open in the system's handler, never in the view.
    const guint mods = webkit_navigation_action_get_modifiers(action);
    // Button 0 means no mouse button, as when a link is followed from the keyboard; 1 is the
    // primary one.
    const bool primary = webkit_navigation_action_get_mouse_button(action) <= 1;
    const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    const bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    if (link && primary && !(mods & (GDK_META_MASK | GDK_MOD1_MASK)) &&
        (new_window || (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK))) && uri != nullptr &&
        url_in_opener_scope(uri)) {
      impl->options.services->open_url(uri);
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    // WebKit reports finished after a failed load too, so loaded means that loading ended, not
    // that the page is there.
    if (event == WEBKIT_LOAD_FINISHED) static_cast<Impl*>(self)->loaded = true;
  }

  static void on_destroy(GtkWidget*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // GTK is destroying the widget; the null keeps the destructor, run and after_first_frame from
    // using it.
    impl->window = nullptr;
    if (impl->running) gtk_main_quit();
  }
};

// Returns false when no display can be opened, where gtk_init would end the program. GTK takes the
// arguments it knows out of argv.
bool init_display(int* argc, char*** argv) { return gtk_init_check(argc, argv) != FALSE; }

MainWindow::MainWindow(const WindowOptions& options) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.options = options;
  if (m.options.services == nullptr) m.options.services = &gtk_services();

  const std::string data = (options.data_dir / "data").string();
  const std::string cache = (options.data_dir / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  m.context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  const std::string scheme(kScheme);
  // Registered before the view exists, so that the first load already finds its handler.
  webkit_web_context_register_uri_scheme(m.context, scheme.c_str(), &Impl::serve, &m, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(m.context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  m.content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(m.content, "quillborn", nullptr);
  // The detail after the colons must be the name registered above, or messages never reach
  // on_message.
  g_signal_connect(m.content, "script-message-with-reply-received::quillborn", G_CALLBACK(&Impl::on_message), &m);
  // Injected at document start, the script is in place before the page's own scripts run, and only
  // in the top frame.
  WebKitUserScript* script = webkit_user_script_new(kInvokeJs, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(m.content, script);
  webkit_user_script_unref(script);

  // Context and content manager can be set only at construction, hence g_object_new with
  // properties.
  m.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m.context, "user-content-manager", m.content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(m.view);
#ifdef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The page is a few cards of text: drawn on the CPU it paints its first screen sooner, where GL
  // first compiles its shaders (on a software renderer, for every new home) and keeps its buffers.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(m.view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), &m);
  g_signal_connect(m.view, "load-changed", G_CALLBACK(&Impl::on_load_changed), &m);

  m.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(m.window), std::string(kProductName).c_str());
  gtk_window_set_default_size(GTK_WINDOW(m.window), kWindowWidth, kWindowHeight);
  GdkGeometry hints{};
  hints.min_width = kWindowMinWidth;
  hints.min_height = kWindowMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(m.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(m.window), GTK_WIN_POS_CENTER);
  // A missing icon is not an error: the window then keeps the default one. The window takes its
  // own reference, so this one is dropped.
  if (GdkPixbuf* icon = decode_icon(); icon != nullptr) {
    gtk_window_set_icon(GTK_WINDOW(m.window), icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(m.window), GTK_WIDGET(m.view));
  g_signal_connect(m.window, "destroy", G_CALLBACK(&Impl::on_destroy), &m);
}

MainWindow::~MainWindow() {
  Impl& m = *impl_;
  if (m.window != nullptr) {
    // Cleared first because gtk_widget_destroy calls on_destroy at once, and there is no loop of
    // this window left to quit.
    m.running = false;
    gtk_widget_destroy(m.window);
    // Let the display see the window go before the caller moves on.
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    gdk_display_flush(gdk_display_get_default());
  }
  // Released after the window, and also when the person had already closed it and the block above
  // was skipped.
  g_object_unref(m.content);
  g_object_unref(m.context);
}

void MainWindow::show() {
  webkit_web_view_load_uri(impl_->view, std::string(kStartPage).c_str());
  gtk_widget_show_all(impl_->window);
}

void MainWindow::after_first_frame(std::function<void()> task) {
  Impl& m = *impl_;
  if (m.window == nullptr) return;
  m.after_frame.push_back(std::move(task));
  // One handler serves all waiting tasks. Connected after the default one, it runs when the
  // window's content has been drawn. If the first frame is already past, the task waits for the
  // next draw.
  if (m.draw_handler == 0) m.draw_handler = g_signal_connect_after(m.window, "draw", G_CALLBACK(&Impl::on_first_draw), &m);
}

void MainWindow::run() {
  // gtk_main would not return by itself if the window is already gone or closing it is not meant
  // to quit.
  if (impl_->window == nullptr || !impl_->options.quit_on_close) return;
  impl_->running = true;
  gtk_main();
  impl_->running = false;
}

namespace {

// Iterates the default main context until `done` or the timeout.
template <class Done>
bool iterate_until(Done done, std::chrono::milliseconds timeout) {
  bool timed_out = false;
  // The timer also wakes the blocking iteration below, which could otherwise sleep past the
  // timeout when no event comes.
  const guint source = g_timeout_add(static_cast<guint>(timeout.count()), [](gpointer flag) -> gboolean {
    *static_cast<bool*>(flag) = true;
    return G_SOURCE_REMOVE;
  }, &timed_out);
  while (!done() && !timed_out) g_main_context_iteration(nullptr, TRUE);
  // The source points at a local flag, so it must be removed unless it has fired and removed
  // itself.
  if (!timed_out) g_source_remove(source);
  // Asked again, so a condition met in the same turn as the timeout counts as success.
  return done();
}

struct JsResult {
  bool done = false;
  Outcome<std::string> value = Failure{"no result"};
};

}  // namespace

// Runs body as the body of an async function and waits for its result as JSON text: "return 1 + 1"
// gives "2", and a body that returns nothing gives "undefined". A script exception comes back as a
// Failure with its message.
Outcome<std::string> MainWindow::run_js(std::string_view body, std::chrono::milliseconds timeout) {
  JsResult result;
  const std::string code(body);
  GCancellable* cancel = g_cancellable_new();
  webkit_web_view_call_async_javascript_function(
      impl_->view, code.c_str(), static_cast<gssize>(code.size()), nullptr, nullptr, nullptr, cancel,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* r = static_cast<JsResult*>(data);
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (v == nullptr) {
          r->value = Failure{err != nullptr ? err->message : "unknown failure"};
          if (err != nullptr) g_error_free(err);
        } else {
          char* json = jsc_value_to_json(v, 0);
          r->value = std::string(json != nullptr ? json : "undefined");
          g_free(json);
          g_object_unref(v);
        }
        r->done = true;
      },
      &result);
  // The callback refers to `result`: after a timeout, cancel and still wait for it.
  if (!iterate_until([&] { return result.done; }, timeout)) {
    // The cancelled call still reaches its callback, normally with an error that becomes the
    // Failure returned. Leaving earlier would let it write to a result that no longer exists.
    g_cancellable_cancel(cancel);
    while (!result.done) g_main_context_iteration(nullptr, TRUE);
  }
  g_object_unref(cancel);
  return std::move(result.value);
}

bool MainWindow::wait_loaded(std::chrono::milliseconds timeout) {
  return iterate_until([&] { return impl_->loaded; }, timeout);
}

void MainWindow::load_foreign(const std::string& uri) {
  // Set before the load starts, since on_decide_policy would otherwise refuse the address. loaded
  // is reset so that wait_loaded waits for this page and not the last one.
  impl_->allow_foreign_once = true;
  impl_->loaded = false;
  webkit_web_view_load_uri(impl_->view, uri.c_str());
}

std::size_t MainWindow::refused_messages() const { return impl_->refused; }

std::vector<std::uint8_t> window_icon_rgba() {
  GdkPixbuf* pb = decode_icon();
  if (pb == nullptr) return {};
  const int stride = gdk_pixbuf_get_rowstride(pb);
  const guchar* px = gdk_pixbuf_get_pixels(pb);
  std::vector<std::uint8_t> out(std::size_t{kWindowIconSize} * kWindowIconSize * 4);
  // Copied row by row because the pixbuf may pad its rows: row y starts at y * stride there, but
  // at y * kWindowIconSize * 4 in the packed result.
  for (int y = 0; y < kWindowIconSize; ++y)
    std::memcpy(out.data() + std::size_t(y) * kWindowIconSize * 4, px + std::size_t(y) * stride, kWindowIconSize * 4);
  g_object_unref(pb);
  return out;
}

}  // namespace vault_desktop::shell
