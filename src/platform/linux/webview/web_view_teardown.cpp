#include "platform/linux/webview/web_view_teardown.hpp"

#include <vector>

namespace vantor::linux_edition {

void release_internal_children(WebKitWebView* view) {
  std::vector<GtkWidget*> hidden;
  // forall, unlike foreach, also visits the children a container keeps for itself.
  gtk_container_forall(
      GTK_CONTAINER(view),
      [](GtkWidget* child, gpointer data) {
        if (GTK_IS_TEXT_VIEW(child))
          static_cast<std::vector<GtkWidget*>*>(data)->push_back(child);
      },
      &hidden);
  for (GtkWidget* child : hidden)
    gtk_container_remove(GTK_CONTAINER(view), child);
}

}  // namespace vantor::linux_edition
