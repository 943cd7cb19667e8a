#include "platform/webview_shell.hpp"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/handle.hpp"
#include "platform/json_record.hpp"
#include "platform/library_env.hpp"
#include "platform/log.hpp"
#include "platform/main_thread.hpp"
#include "platform/startup_trace.hpp"
#include "platform/vanished_windows.hpp"

namespace mirovane::platform {
namespace {
const log::Logger shell_log{"mirovane_client_lib"};

constexpr const char* kHandlerName = "mirovane";

// Defined before any page script runs, in the top frame of app://localhost pages only.
constexpr const char* kBridgeScript = R"JS((() => {
  if (window.__NATIVE_BRIDGE__) return;
  const channel = window.webkit.messageHandlers.mirovane;
  const callbacks = new Map();
  const subscriptions = new Map();
  let nextId = 1;
  const toCallbackId = (fn, once) => {
    const id = nextId;
    nextId = (nextId + 1) >>> 0 || 1;
    callbacks.set(id, { fn, once: !!once });
    return id;
  };
  const invoke = (cmd, args, options) => {
    let message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return channel.postMessage(message).then((text) => {
      const answer = JSON.parse(text);
      if (!answer.ok) throw answer.error;
      if (cmd === "listen_event" && args && typeof answer.value === "number") {
        subscriptions.set(answer.value, args.handler);
      }
      return answer.value;
    });
  };
  const unregisterCallback = (id) => {
    callbacks.delete(id);
  };
  const unregisterListener = (event, eventId) => {
    const callbackId = subscriptions.get(eventId);
    subscriptions.delete(eventId);
    if (callbackId !== undefined) callbacks.delete(callbackId);
  };
  const deliver = (event, payloadText, targets) => {
    for (const [eventId, callbackId] of targets) {
      if (subscriptions.get(eventId) !== callbackId) continue;
      const entry = callbacks.get(callbackId);
      if (!entry) continue;
      if (entry.once) callbacks.delete(callbackId);
      try {
        entry.fn({ event, id: eventId, payload: JSON.parse(payloadText) });
      } catch (e) {
        console.error(e);
      }
    }
  };
  const fixed = (name, value) =>
    Object.defineProperty(window, name, { value: Object.freeze(value), writable: false, configurable: false });
  fixed("__NATIVE_BRIDGE__", { invoke, toCallbackId, unregisterCallback });
  fixed("__EVENT_BRIDGE__", { unregisterListener });
  Object.defineProperty(window, "__NATIVE_DELIVER__", { value: deliver, writable: false, configurable: false });
})();)JS";

// Whether WebKit's DMABUF renderer runs: only where the user set the variable to "0";
// WebKit reads any other value as off, and the shell sets one where the user set none.
bool dmabuf_renderer_on() { return g_strcmp0(g_getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "0") == 0; }

// The render node a machine with one GPU draws on: the lowest-numbered /dev/dri/renderD*.
// The kernel numbers render nodes from 128 to 191, so the lowest number is the lowest name.
// Where there is none, the first one's name, which no device then has.
std::string first_render_node() {
  std::string first;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec)) {
    std::string path = it->path().string();
    if (it->path().filename().string().rfind("renderD", 0) == 0 && (first.empty() || path < first))
      first = std::move(path);
  }
  return first.empty() ? "/dev/dri/renderD128" : first;
}

}  // namespace

struct CallReply::State {
  std::function<void(bool, std::string)> deliver;
  std::atomic<bool> answered{false};
};

namespace {

// WebKit's reply object and the script context of the message it answers, released on
// the main thread. A reply released without an answer rejects the page's promise.
//
// The answer is made in the message's own context, kept until then: WebKit made the
// message's value there, on the main thread, and reads replies made there. Answers made in
// a context of our own, a second JavaScript virtual machine beside WebKit's, ended the
// process after a few minutes of calls and events with an abort in WebKit's allocator.
struct PageReply {
  PageReply(WebKitScriptMessageReply* r, JSCValue* message)
      : reply(webkit_script_message_reply_ref(r)),
        context(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))) {}
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  ~PageReply() {
    auto* r = reply;
    auto* c = context;
    on_main([r, c] {
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }
};

CallReply page_reply(WebKitScriptMessageReply* reply, JSCValue* message) {
  auto refs = std::make_shared<PageReply>(reply, message);
  return CallReply::to_function([refs](bool ok, std::string value) {
    std::string envelope = ok ? "{\"ok\":true,\"value\":" + value + "}" : "{\"ok\":false,\"error\":" + value + "}";
    on_main([refs, envelope = std::move(envelope)] {
      GRef<JSCValue> v(jsc_value_new_string(refs->context, envelope.c_str()));
      webkit_script_message_reply_return_value(refs->reply, v.get());
    });
  });
}

}  // namespace

CallReply CallReply::to_function(std::function<void(bool, std::string)> deliver) {
  auto st = std::make_shared<State>();
  st->deliver = std::move(deliver);
  return CallReply(std::move(st));
}

void CallReply::resolve(std::string json_value) const {
  if (!state_->answered.exchange(true)) state_->deliver(true, std::move(json_value));
}
void CallReply::reject(std::string json_value) const {
  if (!state_->answered.exchange(true)) state_->deliver(false, std::move(json_value));
}
void CallReply::reject_text(std::string_view text) const { reject(json::dump(json::Json(std::string(text)))); }

struct WebViewShell::Impl {
  ShellConfig config;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GRef<WebKitWebContext> context;
  GRef<WebKitUserContentManager> content;
  std::vector<gulong> content_signals;
  std::string origin_prefix;
  // Start-up marks still to write, in the order they normally come.
  bool first_file_due = true, first_call_due = true, web_process_due = true;

  static void on_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    if (uri.rfind(self->origin_prefix, 0) != 0) {
      GErrorRef err(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host"));
      webkit_uri_scheme_request_finish_error(request, err.get());
      return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (std::exchange(self->first_file_due, false)) startup_mark("first page file asked for");
    SchemeResponse r = self->config.serve(path && *path ? path : "/");
    GBytesRef bytes(g_bytes_new(r.body.data(), r.body.size()));
    GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    GRef<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(r.body.size())));
    webkit_uri_scheme_response_set_status(response.get(), r.status, nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), r.media_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", r.media_type.c_str());
    for (auto& [k, v] : r.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (std::exchange(self->first_call_due, false)) startup_mark("first page call (the page script runs)");
    CallReply answer = page_reply(reply, message);

    CallOrigin origin;
    origin.window_label = self->label;
    const char* uri = self->view ? webkit_web_view_get_uri(self->view) : nullptr;
    origin.page_uri = uri ? uri : "";
    origin.local_origin = origin.page_uri.rfind(self->origin_prefix, 0) == 0;

    if (!jsc_value_is_string(message)) {
      answer.reject_text("invalid call");
      return TRUE;
    }
    GChars text(jsc_value_to_string(message));
    auto parsed = json::parse(text ? text.get() : "");
    if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
      answer.reject_text("invalid call");
      return TRUE;
    }
    std::string name = (*parsed)["cmd"].get<std::string>();
    json::Json args = parsed->contains("args") ? (*parsed)["args"] : json::Json::object();
    if (self->config.on_call) self->config.on_call(origin, std::move(name), json::dump(args), answer);
    else answer.reject_text("no command handler");
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      WebKitURIRequest* req = webkit_navigation_action_get_request(action);
      const char* uri = webkit_uri_request_get_uri(req);
      if (!uri || std::string_view(uri).rfind(self->origin_prefix, 0) != 0) {
        shell_log.warn("Refused navigation away from the application page");
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (event == WEBKIT_LOAD_COMMITTED) startup_mark("page load committed");
    if (event == WEBKIT_LOAD_FINISHED) startup_mark("page load finished");
    if (event == WEBKIT_LOAD_COMMITTED && self->config.on_page_reset) self->config.on_page_reset();
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    return self->config.on_close_request && self->config.on_close_request() ? TRUE : FALSE;
  }

  // The window can go without us: a window manager's forced close or `xdotool
  // windowclose` destroys its X window, and GTK then destroys the widgets, the view with
  // them. From here on the shell has no window until the next create_window.
  static void on_destroy(GtkWidget* widget, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (widget != self->window) return;
    g_signal_handlers_disconnect_by_data(widget, self);
    if (self->view) g_signal_handlers_disconnect_by_data(self->view, self);
    self->window = nullptr;
    self->view = nullptr;
    shell_log.warn("The window {} was destroyed from outside", self->label);
  }

  ~Impl() {
    for (auto id : content_signals) g_signal_handler_disconnect(content.get(), id);
    if (window) {
      g_signal_handlers_disconnect_by_data(window, this);
      if (view) g_signal_handlers_disconnect_by_data(view, this);
      gtk_widget_destroy(window);
    }
  }
};

WebViewShell::WebViewShell(ShellConfig config) : impl_(std::make_unique<Impl>()) {
  // One small page in one window: painting it on the CPU starts sooner and keeps the web
  // process smaller than the DMABUF renderer does (bench_startup), with or without a GPU.
  // A value the user set is kept. These settings are this process's and its web
  // processes' alone: the programs it starts for the user never see them.
  set_library_default("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  // Such a web process paints its page into shared memory, yet launching it makes this
  // process open an EGL display only to learn which render node to name to it: loading
  // Mesa and LLVM for that took about 130 ms of this process's first 4 s (bench_startup), a
  // quarter of its CPU. Name the node ourselves, as WebKit would on a machine with one GPU.
  // Left to WebKit where the user turned the DMABUF renderer back on, or named a node.
  if (!dmabuf_renderer_on()) set_library_default("WEBKIT_WEB_RENDER_DEVICE_FILE", first_render_node());
  // WebKit's memory-pressure handling wakes a program that sits idle in the tray: this
  // process reads the system's and the cgroup's memory files every 5 s to warn its web
  // processes (about 3 ms each time), and a web process parses /proc/self/smaps every 30 s
  // (about 16 ms). The variable turns off both, as WebKitGTK 2.50 reads it in each process,
  // so neither process here reacts to memory pressure: the web process keeps its caches,
  // small for one local page. Idle from 30 s after start, the tree's threads then use
  // about 2 ms a minute instead of 73. A value the user set is kept.
  set_library_default("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1");
  impl_->config = std::move(config);
  impl_->origin_prefix = "app://" + impl_->config.scheme_host + "/";
  GRef<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
      "base-data-directory", impl_->config.data_dir.empty() ? nullptr : impl_->config.data_dir.c_str(),
      "base-cache-directory", impl_->config.cache_dir.empty() ? nullptr : impl_->config.cache_dir.c_str(), nullptr));
  impl_->context.reset(
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data.get(), nullptr)));
  webkit_web_context_register_uri_scheme(impl_->context.get(), "app", &Impl::on_scheme, impl_.get(), nullptr);
  g_signal_connect(impl_->context.get(), "initialize-web-extensions",
                   G_CALLBACK(+[](WebKitWebContext*, gpointer data) {
                     if (std::exchange(static_cast<Impl*>(data)->web_process_due, false))
                       startup_mark("web process launching");
                   }),
                   impl_.get());

  impl_->content.reset(webkit_user_content_manager_new());
  const char* allow[] = {"app://localhost/*", nullptr};
  std::string allow_pattern = "app://" + impl_->config.scheme_host + "/*";
  allow[0] = allow_pattern.c_str();
  WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(impl_->content.get(), script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(impl_->content.get(), kHandlerName,
                                                                         nullptr);
  impl_->content_signals.push_back(g_signal_connect(impl_->content.get(),
                                                    "script-message-with-reply-received::mirovane",
                                                    G_CALLBACK(&Impl::on_message), impl_.get()));
}

WebViewShell::~WebViewShell() = default;

Result<void> WebViewShell::create_window(const WindowSpec& spec) {
  if (impl_->window) return fail("window {} exists already", spec.label);
  impl_->label = spec.label;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
  GdkGeometry hints{};
  hints.min_width = spec.min_width;
  hints.min_height = spec.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window), spec.resizable);
  if (spec.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  if (spec.icon_rgba.size() == static_cast<std::size_t>(spec.icon_size * spec.icon_size * 4)) {
    auto* copy = new std::vector<std::uint8_t>(spec.icon_rgba);
    GRef<GdkPixbuf> icon(gdk_pixbuf_new_from_data(
        copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, spec.icon_size, spec.icon_size, spec.icon_size * 4,
        [](guchar*, gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, copy));
    gtk_window_set_icon(GTK_WINDOW(window), icon.get());
  }

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context.get(),
                                            "user-content-manager", impl_->content.get(), nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // No accelerated compositing either: the page's few short transitions paint well without it,
  // and its first frame comes sooner without the compositor's set-up (bench_startup).
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (g_getenv("MIROVANE_WEBVIEW_CONSOLE")) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

  g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), impl_.get());
  g_signal_connect(view, "create", G_CALLBACK(&Impl::on_create), impl_.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_load_changed), impl_.get());
  g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::on_delete), impl_.get());
  g_signal_connect(window, "destroy", G_CALLBACK(&Impl::on_destroy), impl_.get());
  g_signal_connect(window, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                     GdkWindow* w = gtk_widget_get_window(widget);
                     if (w && GDK_IS_X11_WINDOW(w)) count_as_own_window(gdk_x11_window_get_xid(w));
                   }),
                   nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  impl_->window = window;
  impl_->view = view;

  std::string url = impl_->origin_prefix + spec.page;
  webkit_web_view_load_uri(view, url.c_str());
  gtk_widget_show_all(window);
  startup_mark("window shown, page load started");
  return {};
}

bool WebViewShell::has_window(std::string_view label) const { return impl_->window && impl_->label == label; }

void WebViewShell::show() {
  if (impl_->window) gtk_widget_show(impl_->window);
}
void WebViewShell::hide() {
  if (!impl_->window) return;
  gtk_widget_hide(impl_->window);
  // On the server now, not at the main loop's next turn: a caller may hold the loop.
  gdk_display_flush(gtk_widget_get_display(impl_->window));
}
void WebViewShell::present(const std::string& startup_id) {
  if (!impl_->window) return;
  // A launcher's id carries the time of the user's click, by which the window manager
  // lets the window come to the front, and ends the launcher's busy cursor.
  if (!startup_id.empty()) gtk_window_set_startup_id(GTK_WINDOW(impl_->window), startup_id.c_str());
  // Also forgets a minimised showing asked before: the window maps in the normal state.
  gtk_window_deiconify(GTK_WINDOW(impl_->window));
  gtk_widget_show(impl_->window);
  gtk_window_present(GTK_WINDOW(impl_->window));
}
void WebViewShell::minimize() {
  if (!impl_->window) return;
  gtk_window_iconify(GTK_WINDOW(impl_->window));
  gdk_display_flush(gtk_widget_get_display(impl_->window));
}
void WebViewShell::show_minimized() {
  if (!impl_->window || gtk_widget_get_visible(impl_->window)) return;
  // Iconified before it maps, the window maps in the iconic state (its WM_HINTS say so).
  gtk_window_iconify(GTK_WINDOW(impl_->window));
  gtk_widget_show(impl_->window);
  gdk_display_flush(gtk_widget_get_display(impl_->window));
}
bool WebViewShell::visible() const { return impl_->window && gtk_widget_get_visible(impl_->window); }
bool WebViewShell::on_screen() const {
  if (!visible()) return false;
  GdkWindow* w = gtk_widget_get_window(impl_->window);
  return w && !(gdk_window_get_state(w) & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN));
}

std::string WebViewShell::current_uri() const {
  const char* uri = impl_->view ? webkit_web_view_get_uri(impl_->view) : nullptr;
  return uri ? uri : "";
}

void WebViewShell::deliver_event(const std::string& name, const std::string& payload_json,
                                 const std::vector<std::pair<std::uint32_t, std::uint32_t>>& targets) {
  if (!impl_->view || targets.empty()) return;
  json::Json t = json::Json::array();
  for (auto& [event_id, callback_id] : targets) t.push_back({event_id, callback_id});
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "name", "s", name.c_str());
  g_variant_dict_insert(&args, "payload", "s", payload_json.c_str());
  g_variant_dict_insert(&args, "targets", "s", json::dump(t).c_str());
  // The arguments are only lent to WebKit: sunk here, dropped when the call has them.
  GVariantRef arguments(g_variant_ref_sink(g_variant_dict_end(&args)));
  webkit_web_view_call_async_javascript_function(
      impl_->view, "if (window.__NATIVE_DELIVER__) window.__NATIVE_DELIVER__(name, payload, JSON.parse(targets));",
      -1, arguments.get(), nullptr, nullptr, nullptr, nullptr, nullptr);
}

namespace {

using Done = std::function<void(Result<std::string>)>;

// The callback of an asynchronous WebKit call travels as its user data, and comes back
// to the finish callback, which owns it from then on.
gpointer hand_over(Done done) { return new Done(std::move(done)); }
std::unique_ptr<Done> take_back(gpointer data) { return std::unique_ptr<Done>(static_cast<Done*>(data)); }

}  // namespace

void WebViewShell::evaluate(const std::string& function_body, Done done) {
  if (!impl_->view) return done(fail("no window"));
  webkit_web_view_call_async_javascript_function(
      impl_->view, function_body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto fn = take_back(data);
        GError* raw = nullptr;
        GRef<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &raw));
        GErrorRef err(raw);
        if (!value) return (*fn)(fail(error_text(err.get(), "script failed")));
        std::string out = "null";
        if (!jsc_value_is_undefined(value.get())) {
          GChars text(jsc_value_to_json(value.get(), 0));
          if (text) out = text.get();
        }
        (*fn)(out);
      },
      hand_over(std::move(done)));
}

void WebViewShell::snapshot_png(Done done) {
  if (!impl_->view) return done(fail("no window"));
  webkit_web_view_get_snapshot(
      impl_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto fn = take_back(data);
        GError* raw = nullptr;
        Owned<cairo_surface_t, cairo_surface_destroy> surface(
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &raw));
        GErrorRef err(raw);
        if (!surface) return (*fn)(fail(error_text(err.get(), "snapshot failed")));
        std::string png;
        cairo_surface_write_to_png_stream(
            surface.get(),
            [](void* closure, const unsigned char* bytes, unsigned int length) -> cairo_status_t {
              static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(bytes), length);
              return CAIRO_STATUS_SUCCESS;
            },
            &png);
        (*fn)(std::move(png));
      },
      hand_over(std::move(done)));
}

Result<void> init_gtk() {
  // Shortcut listening and typing use Xlib from threads of their own.
  XInitThreads();
  // Nothing in this process draws with OpenGL (the web view paints on the CPU), yet GDK's
  // display set-up asks GLX for every visual's details: about an eighth of the main
  // thread's start-up instructions (bench_startup --callgrind). GDK reads the variable
  // once, while it opens the display; it is put back at once so that WebKit's own
  // processes do not inherit it. A value the user set is kept, and so is GL where the
  // user turned the DMABUF renderer back on: this process draws that renderer's frames with it.
  if (!dmabuf_renderer_on()) set_library_default("GDK_GL", "disable");
  const bool opened = gtk_init_check(nullptr, nullptr);
  drop_library_default("GDK_GL");
  if (!opened) return fail("cannot open the display");
  pass_over_errors_of_vanished_windows();
  return {};
}

void run_main_loop() { gtk_main(); }
void quit_main_loop() {
  on_main([] { gtk_main_quit(); });
}

}  // namespace mirovane::platform
