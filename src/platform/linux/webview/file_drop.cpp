#include "platform/linux/webview/file_drop.hpp"

#include <string>
#include <utility>
#include <vector>

namespace vantor::linux_edition {
namespace {

constexpr const char* kUriList = "text/uri-list";

struct DropState {
  std::function<void(const WindowEvent&)> report;
  bool inside = false;    // a foreign file drag is over the view
  bool dropping = false;  // its data has been asked for
  guint leave_source = 0;
};

void report(DropState& state, WindowEvent::Kind kind, std::vector<std::string> paths = {}) {
  state.report(WindowEvent{kind, std::move(paths)});
}

// Files from another application: no source widget in this process, and a URI list on
// offer. A drag that started in this web view has the view as its source.
bool is_foreign_file_drag(GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context) != nullptr)
    return false;
  const GdkAtom uri_list = gdk_atom_intern_static_string(kUriList);
  for (GList* item = gdk_drag_context_list_targets(context); item != nullptr; item = item->next) {
    if (GDK_POINTER_TO_ATOM(item->data) == uri_list)
      return true;
  }
  return false;
}

void cancel_pending_leave(DropState& state) {
  if (state.leave_source != 0) {
    g_source_remove(state.leave_source);
    state.leave_source = 0;
  }
}

gboolean on_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto& state = *static_cast<DropState*>(data);
  if (!state.inside && !is_foreign_file_drag(context))
    return FALSE;  // the web view's own drag and drop
  cancel_pending_leave(state);
  if (!state.inside) {
    state.inside = true;
    report(state, WindowEvent::Kind::files_entered);
  } else {
    report(state, WindowEvent::Kind::files_over);
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

// GTK sends "leave" just before "drop" as well; the drag counts as gone only when no
// drop follows in the same turn of the main loop.
gboolean on_leave_settled(gpointer data) {
  auto& state = *static_cast<DropState*>(data);
  state.leave_source = 0;
  if (state.inside && !state.dropping) {
    state.inside = false;
    report(state, WindowEvent::Kind::files_left);
  }
  return G_SOURCE_REMOVE;
}

void on_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
  auto& state = *static_cast<DropState*>(data);
  if (!state.inside)
    return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  cancel_pending_leave(state);
  state.leave_source = g_idle_add(on_leave_settled, &state);
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                 gpointer data) {
  auto& state = *static_cast<DropState*>(data);
  if (!state.inside)
    return FALSE;
  cancel_pending_leave(state);
  state.dropping = true;
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(kUriList), time);
  return TRUE;
}

void on_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                      GtkSelectionData* selection, guint, guint time, gpointer data) {
  auto& state = *static_cast<DropState*>(data);
  if (!state.dropping)
    return;  // data the web view asked for itself
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  state.dropping = false;
  state.inside = false;

  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(selection)) {
    for (gchar** uri = uris; *uri != nullptr; ++uri) {
      if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
        paths.emplace_back(path);
        g_free(path);
      } else {
        // Not a local file (a web address, say): passed on as it is, so the opener
        // reports it as a document it could not open instead of dropping it silently.
        paths.emplace_back(*uri);
      }
    }
    g_strfreev(uris);
  }
  gtk_drag_finish(context, TRUE, FALSE, time);
  report(state, WindowEvent::Kind::files_dropped, std::move(paths));
}

void free_state(gpointer data, GClosure*) {
  auto* state = static_cast<DropState*>(data);
  cancel_pending_leave(*state);
  delete state;
}

}  // namespace

void take_file_drops(GtkWidget* view, std::function<void(const WindowEvent&)> report) {
  auto* state = new DropState{std::move(report)};
  // Connected before the web view's own class handlers run, so a foreign file drag
  // stops here and the rest goes on to WebKit. The last connection owns the state.
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), state);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), state);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), state);
  g_signal_connect_data(view, "drag-data-received", G_CALLBACK(on_data_received), state, free_state,
                        static_cast<GConnectFlags>(0));
}

}  // namespace vantor::linux_edition
