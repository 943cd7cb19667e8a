// The floor of the client's start-up: a bare WebKitGTK window of the client's size
// showing a small page from a custom scheme, with a persistent profile in the XDG
// directories like the client's. Nothing else: no tray, no shortcut, no bridge.
//   bench_startup_floor [--accel=never|on-demand|always] [--pulse]
// --pulse adds a line that pulses as the client's sign-in form does while it prepares.
// WEBKIT_DISABLE_DMABUF_RENDERER and the other WebKit variables work as for any program.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>floor</title>
<style>body{margin:0;font:15px sans-serif;background:#f6f7f9;color:#1c1f24}
main{display:flex;height:100vh;align-items:center;justify-content:center;flex-direction:column}
h1{font-size:22px;margin:0 0 8px}</style></head>
<body><main><h1>Floor</h1><p>A bare web view window with a small page.</p>%s</main></body></html>
)";
constexpr const char* kPulse =
    R"(<style>@keyframes pulse{50%{opacity:.5}}</style>)"
    R"(<p style="font-size:12px;color:#6f6a66;animation:pulse 2s cubic-bezier(.4,0,.6,1) 3">Preparing...</p>)";
std::string page;

// The client's start-up marks in the same form, so the benchmark reads both alike.
void mark(const char* step) {
  if (!g_getenv("FLOOR_MARKS")) return;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  std::fprintf(stderr, "[floor] startup: %s: (monotonic %.3f ms)\n", step, double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6);
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  static bool first = true;
  if (first) mark("first page file asked for");
  first = false;
  GInputStream* stream = g_memory_input_stream_new_from_data(page.data(), static_cast<gssize>(page.size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(page.size()), "text/html");
  g_object_unref(stream);
}

std::string xdg(const char* var, const char* fallback) {
  const char* v = g_getenv(var);
  if (v && *v) return std::string(v) + "/floor";
  return std::string(g_get_home_dir()) + fallback + "/floor";
}

}  // namespace

int main(int argc, char** argv) {
  mark("main");
  WebKitHardwareAccelerationPolicy policy = WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND;
  bool policy_given = false, pulse = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--pulse") pulse = true;
    else if (a == "--accel=never") policy = WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, policy_given = true;
    else if (a == "--accel=always") policy = WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS, policy_given = true;
    else if (a == "--accel=on-demand") policy = WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND, policy_given = true;
  }
  page = kPage;
  page.replace(page.find("%s"), 2, pulse ? kPulse : "");
  gtk_init(&argc, &argv);
  mark("GTK ready");
  const std::string data = xdg("XDG_DATA_HOME", "/.local/share"), cache = xdg("XDG_CACHE_HOME", "/.cache");
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_register_uri_scheme(context, "floor", serve, nullptr, nullptr);
  mark("web context built");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 960, 600);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  // Only when asked: the bare window keeps WebKit's own default.
  if (policy_given) webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), policy);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "floor://localhost/index.html");
  gtk_widget_show_all(window);
  mark("window shown, page load started");
  gtk_main();
  g_object_unref(context);
  return 0;
}
