// A GTK 3 text view receiving typed text as a desktop editor does, for the typing tests.
// Arguments: the window title and the milliseconds it spends on each key press (a busy
// editor). It writes "W <window id>" once shown, then "T <its text in hex>" after every
// change and "P <the input method's composition in hex>" after every change of that, and
// empties itself on the line "clear" read from standard input.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace {

int busy_ms = 0;

void print_hex(const char* tag, const char* chars) {
  std::string line = tag;
  for (const char* p = chars; *p; ++p) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(*p));
    line += hex;
  }
  std::puts(line.c_str());
  std::fflush(stdout);
}

void print_text(GtkTextBuffer* buffer) {
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  char* chars = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
  print_hex("T ", chars);
  g_free(chars);
}

// The composition the input method shows in the view, as the person sees it.
void print_composition(GtkTextView*, const gchar* preedit, gpointer) { print_hex("P ", preedit ? preedit : ""); }

gboolean busy(GtkWidget*, GdkEventKey*, gpointer) {
  if (busy_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(busy_ms));
  return FALSE;
}

gboolean command(GIOChannel* channel, GIOCondition, gpointer buffer) {
  gchar* line = nullptr;
  if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  if (g_str_has_prefix(line, "clear")) gtk_text_buffer_set_text(GTK_TEXT_BUFFER(buffer), "", -1);
  g_free(line);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 3) return 2;
  busy_ms = std::atoi(argv[2]);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), argv[1]);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 200);
  GtkWidget* view = gtk_text_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
  g_signal_connect(view, "key-press-event", G_CALLBACK(busy), nullptr);
  g_signal_connect(buffer, "changed", G_CALLBACK(print_text), nullptr);
  g_signal_connect(view, "preedit-changed", G_CALLBACK(print_composition), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), command, buffer);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);
  std::printf("W %lu\n", static_cast<unsigned long>(gdk_x11_window_get_xid(gtk_widget_get_window(window))));
  std::fflush(stdout);
  gtk_main();
  return 0;
}
