// A small X drag source, as a file manager offers a file: a window at the top left of the screen
// whose whole area starts a drag of one URI (text/uri-list). Prints "ready X Y" (the root position
// of its middle) once it is on screen, "sent" each time a drop target takes the data, and "end"
// when the drag is over; quits after that, or after 30 s.
//   tarnwick_drag_source URI
#include <gtk/gtk.h>

#include <cstdio>

namespace {

const char* g_uri = nullptr;

void send_data(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  const gchar* uris[] = {g_uri, nullptr};
  gtk_selection_data_set_uris(data, const_cast<gchar**>(uris));
  std::printf("sent\n");
  std::fflush(stdout);
}

void drag_end(GtkWidget*, GdkDragContext*, gpointer) {
  std::printf("end\n");
  std::fflush(stdout);
  g_timeout_add(200, [](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
}

gboolean report_ready(gpointer data) {
  GtkWidget* area = GTK_WIDGET(data);
  GdkWindow* gdk = gtk_widget_get_window(area);
  if (!gdk) return G_SOURCE_CONTINUE;
  int x = 0, y = 0;
  gdk_window_get_origin(gdk, &x, &y);
  std::printf("ready %d %d\n", x + gtk_widget_get_allocated_width(area) / 2,
              y + gtk_widget_get_allocated_height(area) / 2);
  std::fflush(stdout);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s URI\n", argv[0]);
    return 2;
  }
  g_uri = argv[1];
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 160, 160);
  gtk_window_move(GTK_WINDOW(window), 20, 20);
  GtkWidget* area = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), area);
  gtk_drag_source_set(area, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
  gtk_drag_source_add_uri_targets(area);
  g_signal_connect(area, "drag-data-get", G_CALLBACK(send_data), nullptr);
  g_signal_connect(area, "drag-end", G_CALLBACK(drag_end), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  // Once the window manager has placed it.
  g_timeout_add(500, report_ready, area);
  g_timeout_add_seconds(30, [](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_main();
  return 0;
}
