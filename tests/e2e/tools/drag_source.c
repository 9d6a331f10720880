/* A stand-in for the file manager: a window that offers the files named on its command
 * line as a text/uri-list drag to other applications, so tests can drop real files onto
 * the program with a real drag-and-drop exchange (driven by xdotool). */
#include <gtk/gtk.h>

static gchar** uris;

static void on_drag_data_get(GtkWidget* widget, GdkDragContext* context, GtkSelectionData* data,
                             guint info, guint time, gpointer user_data) {
  (void)widget, (void)context, (void)info, (void)time, (void)user_data;
  gtk_selection_data_set_uris(data, uris);
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  uris = g_new0(gchar*, argc);
  for (int i = 1; i < argc; i++)
    uris[i - 1] = g_filename_to_uri(argv[i], NULL, NULL);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag-source");
  gtk_window_set_default_size(GTK_WINDOW(window), 120, 120);
  GtkWidget* area = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), area);
  static const GtkTargetEntry targets[] = {{(gchar*)"text/uri-list", GTK_TARGET_OTHER_APP, 0}};
  gtk_drag_source_set(area, GDK_BUTTON1_MASK, targets, 1, GDK_ACTION_COPY);
  g_signal_connect(area, "drag-data-get", G_CALLBACK(on_drag_data_get), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
