// A GTK 4 text view receiving typed text, for the typing tests; the same arguments and
// output as the GTK 3 receiver: the window title and the milliseconds it spends on each
// key press, "W <window id>" once shown, "T <its text in hex>" after every change, and
// "clear" on standard input empties it. "blink" makes the view drop the focus for 7 ms and
// take it back, every 49 ms, as GTK does when the X focus moves between its windows,
// "unfocus" makes it drop the focus until "steady", and "steady" ends either; each is
// answered "B". It runs on X11 (GDK_BACKEND=x11).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>

namespace {

int busy_ms = 0;
GMainLoop* loop = nullptr;
GtkWidget* window = nullptr;
GtkWidget* view = nullptr;
guint blinking = 0;

// Out for one tick of 7 ms in every seven.
gboolean blink(gpointer) {
  static unsigned tick = 0;
  if (++tick % 7 == 0) gtk_window_set_focus(GTK_WINDOW(window), nullptr);
  else if (!gtk_widget_has_focus(view)) gtk_widget_grab_focus(view);
  return G_SOURCE_CONTINUE;
}

void print_text(GtkTextBuffer* buffer) {
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  char* chars = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
  std::string line = "T ";
  for (const char* p = chars; *p; ++p) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(*p));
    line += hex;
  }
  g_free(chars);
  std::puts(line.c_str());
  std::fflush(stdout);
}

// Before the view (and its input method) sees the press.
gboolean busy(GtkEventControllerKey*, guint, guint, GdkModifierType, gpointer) {
  if (busy_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(busy_ms));
  return FALSE;
}

gboolean command(GIOChannel* channel, GIOCondition, gpointer buffer) {
  gchar* line = nullptr;
  if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
  }
  if (g_str_has_prefix(line, "clear")) gtk_text_buffer_set_text(GTK_TEXT_BUFFER(buffer), "", -1);
  if (g_str_has_prefix(line, "blink") && !blinking) blinking = g_timeout_add(7, blink, nullptr);
  if (g_str_has_prefix(line, "unfocus")) gtk_window_set_focus(GTK_WINDOW(window), nullptr);
  if (g_str_has_prefix(line, "steady")) {
    if (blinking) g_source_remove(blinking);
    blinking = 0;
    gtk_widget_grab_focus(view);
  }
  if (g_str_has_prefix(line, "blink") || g_str_has_prefix(line, "steady") || g_str_has_prefix(line, "unfocus")) {
    std::puts("B");
    std::fflush(stdout);
  }
  g_free(line);
  return G_SOURCE_CONTINUE;
}

gboolean closed(GtkWindow*, gpointer) {
  g_main_loop_quit(loop);
  return FALSE;
}

void shown(GtkWidget* window, gpointer) {
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  std::printf("W %lu\n", static_cast<unsigned long>(gdk_x11_surface_get_xid(surface)));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  gtk_init();
  busy_ms = std::atoi(argv[2]);
  loop = g_main_loop_new(nullptr, FALSE);
  window = gtk_window_new();
  gtk_window_set_title(GTK_WINDOW(window), argv[1]);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 200);
  view = gtk_text_view_new();
  gtk_window_set_child(GTK_WINDOW(window), view);
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
  GtkEventController* keys = gtk_event_controller_key_new();
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
  g_signal_connect(keys, "key-pressed", G_CALLBACK(busy), nullptr);
  gtk_widget_add_controller(view, keys);
  g_signal_connect(buffer, "changed", G_CALLBACK(print_text), nullptr);
  g_signal_connect(window, "close-request", G_CALLBACK(closed), nullptr);
  g_signal_connect(window, "map", G_CALLBACK(shown), nullptr);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), command, buffer);
  gtk_window_present(GTK_WINDOW(window));
  gtk_widget_grab_focus(view);
  g_main_loop_run(loop);
  return 0;
}
