#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "core/app/page_recovery.hpp"
#include "core/app/system_events.hpp"
#include "core/bridge/command_call.hpp"
#include "core/ports/environment.hpp"
#include "core/ports/web_view_host.hpp"
#include "core/shell/window_state.hpp"
#include "platform/linux/application/ui_dispatcher.hpp"

namespace vantor::linux_edition {

// What the host reports to the shell. Every callback runs on the UI thread.
struct HostEvents {
  // A new main document replaced the window's page, before any of its scripts ran.
  std::function<void(const WindowLabel&)> page_committed;
  std::function<void(const WindowLabel&)> page_loaded;
  // Prevent keeps a window open whose close was requested; other events ignore it.
  std::function<CloseDecision(const WindowLabel&, const WindowEvent&)> window_event;
  std::function<void(CommandCall, Responder)> command;
  // The web process of the window's page ended without being asked to.
  std::function<PageEndAction(const WindowLabel&)> page_ended;
};

// Top-level GTK windows, each with one WebKit web view, sharing one web context.
//
// Threads: constructed on the UI thread after GTK is initialised. The WebViewHost
// methods may be called from any thread (they forward to the UI thread); the GTK
// signal handlers run on the UI thread.
class GtkWebViewHost final : public WebViewHost {
 public:
  GtkWebViewHost(GtkApplication* application, UiDispatcher& ui, Folders& folders);
  ~GtkWebViewHost() override;

  void set_events(HostEvents events) { events_ = std::move(events); }
  WebKitWebContext* context() const { return context_; }

  void post_to_ui(std::function<void()> task) override { ui_.post(std::move(task)); }
  bool on_ui_thread() const override { return ui_.on_ui_thread(); }
  Result<void> build_window(const WindowSettings& settings) override;
  bool window_exists(const WindowLabel& label) override;
  bool is_focused(const WindowLabel& label) override;
  std::optional<WindowPlacement> placement(const WindowLabel& label) override;
  void unminimize(const WindowLabel& label) override;
  void show(const WindowLabel& label) override;
  void focus(const WindowLabel& label) override;
  void set_title(const WindowLabel& label, const std::string& title) override;
  bool evaluate_script(const WindowLabel& label, const std::string& script) override;
  std::optional<std::string> current_url(const WindowLabel& label) override;
  void close_window(const WindowLabel& label) override;
  Result<void> print(const WindowLabel& label) override;

  // UI thread: the toplevel of a label, for dialogs that need an owner.
  GtkWindow* toplevel(const WindowLabel& label);

  // UI thread: the session is ending (a signal, a logout). Every window closes now,
  // asking no page, with its geometry kept; dialogs that would hold the program open
  // are dismissed first.
  void end_session();

  struct Window;

 private:
  Result<void> build_on_ui(const WindowSettings& settings);
  Window* find(const WindowLabel& label);                          // UI thread
  void forget(Window* window);                                     // UI thread, on destroy
  void save_geometry(Window* window);                              // UI thread
  CloseDecision report(Window* window, const WindowEvent& event);  // UI thread

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                        gpointer);
  void show_page_error(Window* window);  // UI thread
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static gboolean on_user_message(WebKitWebView*, WebKitUserMessage*, gpointer);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer);
  static void on_destroy(GtkWidget*, gpointer);
  static void on_download_started(WebKitWebContext*, WebKitDownload*, gpointer);
  static gboolean on_decide_destination(WebKitDownload*, gchar*, gpointer);
  static void on_initialize_extensions(WebKitWebContext*, gpointer);

  GtkApplication* application_;
  UiDispatcher& ui_;
  WindowStateStore window_state_;
  WebKitWebContext* context_ = nullptr;
  WebKitSettings* settings_ = nullptr;
  std::filesystem::path extension_folder_;
  HostEvents events_;
  std::map<WindowLabel, Window*> windows_;  // UI thread only
  bool ending_ = false;                     // UI thread only

  // Labels with a live window, readable from any thread without a trip to the UI.
  mutable std::mutex live_mutex_;
  std::set<WindowLabel> live_;
};

}  // namespace vantor::linux_edition
