// What a closed window's web view leaves behind, on a real display with the real WebKitGTK.
#include <gtest/gtest.h>

#include "platform/linux/webview/web_view_teardown.hpp"

namespace vantor::linux_edition {
namespace {

GtkWidget* hidden_text_view(WebKitWebView* view) {
  GtkWidget* found = nullptr;
  gtk_container_forall(
      GTK_CONTAINER(view),
      [](GtkWidget* child, gpointer data) {
        if (GTK_IS_TEXT_VIEW(child))
          *static_cast<GtkWidget**>(data) = child;
      },
      &found);
  return found;
}

void settle() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

class WebViewTeardownTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }
};

// The text view WebKit keeps inside every web view goes with the window once released;
// the view itself is destroyed as before, and the window with it.
TEST_F(WebViewTeardownTest, AClosedWindowKeepsNothingOfItsWebView) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  settle();
  GtkWidget* text_view = hidden_text_view(WEBKIT_WEB_VIEW(view));
  if (text_view == nullptr) {
    gtk_widget_destroy(window);
    GTEST_SKIP() << "this WebKitGTK keeps no hidden text view in its web views";
  }
  g_object_add_weak_pointer(G_OBJECT(text_view), reinterpret_cast<gpointer*>(&text_view));
  g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&view));

  release_internal_children(WEBKIT_WEB_VIEW(view));
  gtk_widget_destroy(window);
  settle();

  EXPECT_EQ(text_view, nullptr);
  EXPECT_EQ(view, nullptr);
  if (text_view != nullptr)
    g_object_remove_weak_pointer(G_OBJECT(text_view), reinterpret_cast<gpointer*>(&text_view));
  if (view != nullptr)
    g_object_remove_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&view));
}

}  // namespace
}  // namespace vantor::linux_edition
