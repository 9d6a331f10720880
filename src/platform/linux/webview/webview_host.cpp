/*
 * Opens GTK windows that each hold one WebKit view, all sharing one web context and one settings
 * object, and links them to the shell. Requests name a window by label and run on the UI thread,
 * either waited for or queued; GTK and WebKit signals come back through static handlers that
 * report to the shell's callbacks. windows_ maps labels to window records and belongs to the UI
 * thread, while live_ repeats the labels under a mutex for other threads. A record is made in
 * build_on_ui and freed in on_destroy. An ordinary close passes through on_delete, which may ask
 * the page; end_session destroys the windows directly.
 */
#include "platform/linux/webview/webview_host.hpp"

#include <unistd.h>

#include <string>
#include <vector>

#include "core/app_identity.hpp"
#include "core/shell/windows.hpp"
#include "platform/linux/files/xdg_folders.hpp"
#include "platform/linux/webview/file_drop.hpp"
#include "platform/linux/webview/ipc_channel.hpp"
#include "platform/linux/webview/ipc_protocol.hpp"
#include "platform/linux/webview/web_view_teardown.hpp"

namespace vantor::linux_edition {

// The record behind one window, handed to the signal handlers as their data pointer. It is
// allocated in build_on_ui and deleted at the end of on_destroy, so code that runs later must keep
// the label and look the record up again, not hold the pointer.
struct GtkWebViewHost::Window {
  GtkWebViewHost* host;
  WindowLabel label;
  GtkWindow* window;
  WebKitWebView* view;
  // Kept for recovery: after a web process ends, this address is loaded again, not the one the
  // page had moved on to.
  std::string start_url;
  // Set once the view is taken out of the window for an error text; the window then owns
  // a reference to it until it is destroyed.
  bool view_detached = false;
};

namespace {

// Follows the link to the running binary, so the result does not depend on the working directory:
// /opt/app/bin/program gives /opt/app/bin. If the link cannot be read, the current folder stands
// in.
std::filesystem::path executable_folder() {
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path(".") : exe.parent_path();
}

// An empty result means there is no base folder; the constructor turns it into a null property,
// which leaves the choice of folder to WebKit. With base /home/u/.local/share and tail "webview",
// the result is that base, then kAppId, then webview.
std::string folder_text(const std::optional<std::filesystem::path>& base, const char* tail) {
  if (!base)
    return {};
  return (*base / std::string(kAppId) / tail).string();
}

}  // namespace

GtkWebViewHost::GtkWebViewHost(GtkApplication* application, UiDispatcher& ui, Folders& folders)
    : application_(application), ui_(ui), window_state_(folders) {
  // Page storage (IndexedDB, localStorage) lives in the user's data folder so it
  // survives restarts; the HTTP cache goes to the cache folder.
  std::string data = folder_text(xdg_base("XDG_DATA_HOME", ".local/share"), "webview");
  // The empty tail adds no folder of its own; the path ends at the kAppId folder with a trailing
  // slash.
  std::string cache = folder_text(xdg_base("XDG_CACHE_HOME", ".cache"), "");
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", data.empty() ? nullptr : data.c_str(), "base-cache-directory",
      cache.empty() ? nullptr : cache.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(data_manager);
  // The context holds its own reference to the data manager, so the one from its creation is
  // dropped.
  g_object_unref(data_manager);

  // The web process parses untrusted documents: keep it sandboxed. The extension
  // folder must be visible inside the sandbox or the extension is silently not loaded.
  extension_folder_ = executable_folder() / "web-extensions";
  // WebKit takes sandbox settings only until the first web process starts, so both calls must stay
  // ahead of any view's creation. The TRUE for the added path makes it read-only inside the
  // sandbox.
  webkit_web_context_set_sandbox_enabled(context_, TRUE);
  webkit_web_context_add_path_to_sandbox(context_, extension_folder_.c_str(), TRUE);
  g_signal_connect(context_, "initialize-web-extensions", G_CALLBACK(on_initialize_extensions),
                   this);
  g_signal_connect(context_, "download-started", G_CALLBACK(on_download_started), this);
  // Favours low memory use over caching.
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  settings_ = webkit_settings_new();
  // Blocks windows a script opens without a user action; those that follow a click are turned away
  // by on_decide_policy and on_create.
  webkit_settings_set_javascript_can_open_windows_automatically(settings_, FALSE);
  webkit_settings_set_enable_developer_extras(settings_, FALSE);
}

GtkWebViewHost::~GtkWebViewHost() {
  if (settings_ != nullptr)
    g_object_unref(settings_);
  if (context_ != nullptr)
    g_object_unref(context_);
}

// WebKit emits this signal when it is about to start a web process, the last moment at which the
// extension folder and its start data can be set. The arguments given to g_variant_new must match
// kExtensionInitFormat: at present one C string, the app origin.
void GtkWebViewHost::on_initialize_extensions(WebKitWebContext* context, gpointer data) {
  auto* self = static_cast<GtkWebViewHost*>(data);
  webkit_web_context_set_web_extensions_directory(context, self->extension_folder_.c_str());
  const std::string origin(kAppOrigin);
  webkit_web_context_set_web_extensions_initialization_user_data(
      context, g_variant_new(ipc::kExtensionInitFormat, origin.c_str()));
}

// Waits for the UI thread's result, which is why the lambda may capture the caller's settings by
// reference.
Result<void> GtkWebViewHost::build_window(const WindowSettings& settings) {
  return ui_.run_and_wait([&] { return build_on_ui(settings); });
}

// The order matters: scripts go in before the view exists, handlers are connected and the label
// registered before the load starts, and the window is shown last. That way no event of the first
// load finds a handler or the label missing.
Result<void> GtkWebViewHost::build_on_ui(const WindowSettings& settings) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  for (const auto& script : settings.scripts) {
    // The two null lists put no limit on addresses, so the script runs on whatever page is loaded,
    // before that page's own scripts.
    WebKitUserScript* user_script = webkit_user_script_new(
        script.source.c_str(),
        script.frames == InjectedScript::Frames::all ? WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES
                                                     : WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    // The content manager keeps its own reference to the script.
    webkit_user_script_unref(user_script);
  }
  // Built with g_object_new because the context and the content manager can be given to a view
  // only at construction.
  GtkWidget* view_widget =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                              content, "settings", settings_, nullptr));
  g_object_unref(content);
  if (view_widget == nullptr)
    return fail("the web view could not be created");

  GtkWidget* window_widget = gtk_application_window_new(application_);
  // No return between here and the end of the function fails, so the record reaches on_destroy,
  // which frees it.
  auto* window = new Window{this, settings.label, GTK_WINDOW(window_widget),
                            WEBKIT_WEB_VIEW(view_widget), settings.url};
  gtk_window_set_title(window->window, settings.title.c_str());
  gtk_window_set_default_size(window->window, settings.inner_size.width,
                              settings.inner_size.height);
  // Only the minimum size is marked as set in the mask; GTK ignores the other, zeroed fields.
  GdkGeometry hints{};
  hints.min_width = settings.min_inner_size.width;
  hints.min_height = settings.min_inner_size.height;
  gtk_window_set_geometry_hints(window->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (settings.position)
    gtk_window_move(window->window, settings.position->x, settings.position->y);

  // Geometry saved for this label in an earlier run wins over the defaults.
  bool maximize = false;
  if (auto saved = window_state_.load(settings.label)) {
    gtk_window_set_default_size(window->window, saved->width, saved->height);
    // A position counts only when both coordinates were saved. save_geometry stores none outside
    // X11, and the position from the settings then stands.
    if (saved->x && saved->y)
      gtk_window_move(window->window, *saved->x, *saved->y);
    maximize = saved->maximized;
  }

  // The window takes over the view's floating reference and from here on keeps it alive.
  gtk_container_add(GTK_CONTAINER(window_widget), view_widget);
  g_signal_connect(view_widget, "load-changed", G_CALLBACK(on_load_changed), window);
  g_signal_connect(view_widget, "decide-policy", G_CALLBACK(on_decide_policy), window);
  g_signal_connect(view_widget, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   window);
  g_signal_connect(view_widget, "create", G_CALLBACK(on_create), window);
  g_signal_connect(view_widget, "user-message-received", G_CALLBACK(on_user_message), window);
  g_signal_connect(window_widget, "focus-in-event", G_CALLBACK(on_focus_in), window);
  g_signal_connect(window_widget, "delete-event", G_CALLBACK(on_delete), window);
  g_signal_connect(window_widget, "destroy", G_CALLBACK(on_destroy), window);
  // The decision that report returns is dropped here, since only a close request can be prevented.
  take_file_drops(view_widget,
                  [window](const WindowEvent& event) { window->host->report(window, event); });

  windows_[settings.label] = window;
  {
    // The lock covers the insertion alone. Callbacks set off by the load may call window_exists,
    // which takes the same non-recursive mutex.
    std::lock_guard lock(live_mutex_);
    live_.insert(settings.label);
  }
  webkit_web_view_load_uri(window->view, settings.url.c_str());
  if (maximize)
    gtk_window_maximize(window->window);
  gtk_widget_show_all(window_widget);
  gtk_window_present(window->window);
  return {};
}

// UI thread only. Gives null for an unknown or closed label. The pointer is good only until the
// window is destroyed, so queued tasks call this when they run, not when they are posted.
GtkWebViewHost::Window* GtkWebViewHost::find(const WindowLabel& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

GtkWindow* GtkWebViewHost::toplevel(const WindowLabel& label) {
  Window* window = find(label);
  return window != nullptr ? window->window : nullptr;
}

// Reads live_, not windows_, so it needs no trip to the UI thread. The window may close right
// after the answer, which is why evaluate_script and print look it up again inside their queued
// tasks.
bool GtkWebViewHost::window_exists(const WindowLabel& label) {
  std::lock_guard lock(live_mutex_);
  return live_.contains(label);
}

bool GtkWebViewHost::is_focused(const WindowLabel& label) {
  return ui_.run_and_wait([&] {
    Window* window = find(label);
    return window != nullptr && gtk_window_is_active(window->window);
  });
}

// Empty when the window is gone. A window not yet realised has no GdkWindow; it then yields only
// the scale factor and the maximised state, with the other fields at their defaults.
std::optional<WindowPlacement> GtkWebViewHost::placement(const WindowLabel& label) {
  return ui_.run_and_wait([&]() -> std::optional<WindowPlacement> {
    Window* window = find(label);
    if (window == nullptr)
      return std::nullopt;
    WindowPlacement placement;
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window->window));
    placement.scale_factor = scale;
    placement.maximized = gtk_window_is_maximized(window->window);
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window->window));
    if (gdk_window == nullptr)
      return placement;
    placement.fullscreen = (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    // GTK 3 speaks logical pixels; the shell's placement rule speaks physical ones.
    int x = 0;
    int y = 0;
    gtk_window_get_position(window->window, &x, &y);
    // For example, a window at logical 100, 50 with scale 2 is reported at 200, 100.
    placement.outer_position = Point{x * scale, y * scale};
    int width = 0;
    int height = 0;
    gtk_window_get_size(window->window, &width, &height);
    // Physical pixels in spite of the type's name: 800 by 600 at scale 2 becomes 1600 by 1200.
    placement.inner_size = LogicalSize{width * scale, height * scale};
    GdkDisplay* display = gdk_window_get_display(gdk_window);
    // The rectangle is the whole monitor, panels included, and keeps its default when GDK finds no
    // monitor.
    if (GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gdk_window)) {
      GdkRectangle area;
      gdk_monitor_get_geometry(monitor, &area);
      placement.monitor =
          Rect{area.x * scale, area.y * scale, area.width * scale, area.height * scale};
    }
    return placement;
  });
}

void GtkWebViewHost::unminimize(const WindowLabel& label) {
  ui_.run_and_wait([&] {
    if (Window* window = find(label))
      gtk_window_deiconify(window->window);
  });
}

void GtkWebViewHost::show(const WindowLabel& label) {
  ui_.run_and_wait([&] {
    if (Window* window = find(label))
      gtk_widget_show(GTK_WIDGET(window->window));
  });
}

// Unlike show, presenting also raises the window and asks for the keyboard focus.
void GtkWebViewHost::focus(const WindowLabel& label) {
  ui_.run_and_wait([&] {
    if (Window* window = find(label))
      gtk_window_present(window->window);
  });
}

void GtkWebViewHost::set_title(const WindowLabel& label, const std::string& title) {
  ui_.run_and_wait([&] {
    if (Window* window = find(label))
      gtk_window_set_title(window->window, title.c_str());
  });
}

// True means the script was queued, not that it ran: the window can close before the task does,
// and the script is then dropped. Label and script are copied into the task because the caller
// does not wait.
bool GtkWebViewHost::evaluate_script(const WindowLabel& label, const std::string& script) {
  if (!window_exists(label))
    return false;
  // Queued, never waited for: pushes from one thread keep their order in the queue.
  ui_.post([this, label, script] {
    if (Window* window = find(label)) {
      // The length is passed, so the script need not end at a null character. Without a callback,
      // neither its result nor an error comes back.
      webkit_web_view_evaluate_javascript(window->view, script.c_str(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  });
  return true;
}

std::optional<std::string> GtkWebViewHost::current_url(const WindowLabel& label) {
  return ui_.run_and_wait([&]() -> std::optional<std::string> {
    Window* window = find(label);
    if (window == nullptr)
      return std::nullopt;
    const char* uri = webkit_web_view_get_uri(window->view);
    if (uri == nullptr)
      return std::nullopt;
    // Copied because the text belongs to the view and can change with the next navigation.
    return std::string(uri);
  });
}

// Asks for a close as the title bar button would, so on_delete runs and the page can still refuse.
// The window may be open when this returns.
void GtkWebViewHost::close_window(const WindowLabel& label) {
  ui_.post([this, label] {
    if (Window* window = find(label))
      gtk_window_close(window->window);
  });
}

// Success means only that the dialog was queued; a cancelled or failed print is not reported.
Result<void> GtkWebViewHost::print(const WindowLabel& label) {
  if (!window_exists(label))
    return fail("the window is gone");
  ui_.post([this, label] {
    Window* window = find(label);
    if (window == nullptr)
      return;
    WebKitPrintOperation* operation = webkit_print_operation_new(window->view);
    // Runs its own main loop until the dialog is answered. The window can go away meanwhile, so
    // the record is not touched afterwards.
    webkit_print_operation_run_dialog(operation, window->window);
    g_object_unref(operation);
  });
  return {};
}

// Makes the label unknown to both lookups but leaves the record itself alive: on_destroy still
// needs it for its report and deletes it last.
void GtkWebViewHost::forget(Window* window) {
  windows_.erase(window->label);
  std::lock_guard lock(live_mutex_);
  live_.erase(window->label);
}

// WebKit also sends the finished event after a failed load, so page_loaded says that loading
// ended, not that it succeeded.
void GtkWebViewHost::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* window = static_cast<Window*>(data);
  const HostEvents& events = window->host->events_;
  if (event == WEBKIT_LOAD_COMMITTED && events.page_committed)
    events.page_committed(window->label);
  if (event == WEBKIT_LOAD_FINISHED && events.page_loaded)
    events.page_loaded(window->label);
}

void GtkWebViewHost::on_web_process_terminated(WebKitWebView*,
                                               WebKitWebProcessTerminationReason reason,
                                               gpointer data) {
  auto* window = static_cast<Window*>(data);
  GtkWebViewHost* host = window->host;
  // Our own termination (none today) and the end of the session need no recovery.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || host->ending_ || !host->events_.page_ended)
    return;
  const PageEndAction action = host->events_.page_ended(window->label);
  // Acted on from the main loop rather than inside WebKit's own notification.
  const WindowLabel label = window->label;
  // The task carries the label, not the record, since the window may be destroyed before it runs.
  // The ending flag is tested again for the same reason: the session may have begun to end in
  // between.
  host->ui_.post([host, label, action] {
    Window* current = host->find(label);
    if (current == nullptr || host->ending_)
      return;
    if (action == PageEndAction::reload) {
      // Loading an address makes WebKit start a new web process for the view.
      webkit_web_view_load_uri(current->view, current->start_url.c_str());
    } else if (action == PageEndAction::show_error) {
      host->show_page_error(current);
    }
  });
}

// A one-way change: once the text is shown, later calls do nothing. The record's view pointer
// stays valid, so calls that reach for the view by label still work.
void GtkWebViewHost::show_page_error(Window* window) {
  if (window->view_detached)
    return;
  // A plain text of the window itself: no page, so no web process that could die again.
  GtkWidget* view = GTK_WIDGET(window->view);
  // Taken before the removal, which drops the window's reference and would otherwise destroy the
  // view. The removal in turn must precede adding the text, as a GTK window holds a single child.
  g_object_ref(view);
  gtk_container_remove(GTK_CONTAINER(window->window), view);
  window->view_detached = true;
  GtkWidget* text = gtk_label_new(std::string(kPageFailedText).c_str());
  gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
  gtk_label_set_justify(GTK_LABEL(text), GTK_JUSTIFY_CENTER);
  gtk_label_set_selectable(GTK_LABEL(text), TRUE);
  gtk_widget_set_margin_start(text, 48);
  gtk_widget_set_margin_end(text, 48);
  gtk_container_add(GTK_CONTAINER(window->window), text);
  // The window's show_all ran long before this label existed, so it has to be shown by itself.
  gtk_widget_show(text);
}

// Returning TRUE tells WebKit the decision has been made here. New windows are refused,
// navigations go ahead only if navigation_allowed accepts the address, and a missing address is
// refused. Other kinds, such as response decisions, return FALSE and get WebKit's default.
gboolean GtkWebViewHost::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
    return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  if (uri != nullptr && navigation_allowed(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

GtkWidget* GtkWebViewHost::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // window.open and target=_blank open nothing
}

// The label comes from the host's own record of the view, not from the message. FALSE tells WebKit
// that nobody handled the message.
gboolean GtkWebViewHost::on_user_message(WebKitWebView*, WebKitUserMessage* message,
                                         gpointer data) {
  auto* window = static_cast<Window*>(data);
  GtkWebViewHost* host = window->host;
  if (!host->events_.command)
    return FALSE;
  return handle_user_message(message, window->label, host->events_.command, host->ui_) ? TRUE
                                                                                       : FALSE;
}

// Without a callback the answer is proceed, so windows can still be closed.
CloseDecision GtkWebViewHost::report(Window* window, const WindowEvent& event) {
  if (!events_.window_event)
    return CloseDecision::proceed;
  return events_.window_event(window->label, event);
}

gboolean GtkWebViewHost::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  window->host->report(window, WindowEvent{WindowEvent::Kind::focus_gained, {}});
  // GTK's own handler must still run: it keeps the active state that is_focused reads.
  return FALSE;
}

// TRUE stops the close, FALSE lets GTK go on to destroy the window.
gboolean GtkWebViewHost::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  GtkWebViewHost* host = window->host;
  // The page may hold unsaved work: it is asked first, and the window is closed again
  // once it agrees. An ending session asks no page.
  if (!host->ending_ && host->report(window, WindowEvent{WindowEvent::Kind::close_requested, {}}) ==
                            CloseDecision::prevent) {
    return TRUE;
  }
  // Saved while the window still has its GdkWindow. end_session never comes through here and saves
  // for itself.
  host->save_geometry(window);
  return FALSE;  // let it close
}

// Sizes and positions are stored in GTK's logical pixels, as build_on_ui hands them back unscaled,
// unlike those from placement.
void GtkWebViewHost::save_geometry(Window* window) {
  // Remember where the window was, for the next window with this label.
  SavedGeometry geometry;
  gtk_window_get_size(window->window, &geometry.width, &geometry.height);
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window->window));
  GdkDisplay* display = gdk_window != nullptr ? gdk_window_get_display(gdk_window) : nullptr;
  // Wayland reports no positions; keep size and maximised state there.
  if (display != nullptr && g_str_has_prefix(G_OBJECT_TYPE_NAME(display), "GdkX11")) {
    int x = 0;
    int y = 0;
    gtk_window_get_position(window->window, &x, &y);
    geometry.x = x;
    geometry.y = y;
  }
  geometry.maximized = gtk_window_is_maximized(window->window);
  geometry.visible = gtk_widget_get_visible(GTK_WIDGET(window->window));
  geometry.decorations = gtk_window_get_decorated(window->window);
  geometry.fullscreen = gdk_window != nullptr &&
                        (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  // A window last saved at 800 by 600 and closed while maximised at 1920 by 1080 is stored as 800
  // by 600 with the maximised flag set. With nothing saved before, the maximised size is what gets
  // stored.
  if (geometry.maximized || geometry.fullscreen) {
    // Keep the size the window returns to, not the maximised one.
    if (auto previous = window_state_.load(window->label)) {
      geometry.width = previous->width;
      geometry.height = previous->height;
      geometry.x = previous->x;
      geometry.y = previous->y;
    }
  }
  window_state_.save(window->label, geometry);
}

void GtkWebViewHost::end_session() {
  // Set before anything is closed, so that on_delete asks no page and a web process ending now
  // triggers no recovery.
  ending_ = true;
  // A modal dialog (a message box, a file or print dialog) holds a grab that swallows
  // close requests to every other window, and a dialog running its own loop keeps the
  // program alive: answer them all as if the user had dismissed them.
  GList* toplevels = gtk_window_list_toplevels();
  // The list only borrows its windows. The references keep each entry valid for the type check
  // below even if an earlier response destroyed it.
  for (GList* item = toplevels; item != nullptr; item = item->next)
    g_object_ref(item->data);  // a response may destroy the dialog meanwhile
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    if (GTK_IS_DIALOG(item->data))
      gtk_dialog_response(GTK_DIALOG(item->data), GTK_RESPONSE_DELETE_EVENT);
  }
  g_list_free_full(toplevels, g_object_unref);

  // Destroyed directly rather than sent a close request, which a grab left behind by a
  // dialog outside our reach would still swallow.
  std::vector<Window*> open;
  // Copied first because each destruction runs on_destroy, which erases from windows_ and would
  // break a loop over the map.
  for (auto& [label, window] : windows_)
    open.push_back(window);
  for (Window* window : open) {
    // Destroying sends no delete-event, so on_delete will not save the geometry. After the next
    // call the record is freed.
    save_geometry(window);
    gtk_widget_destroy(GTK_WIDGET(window->window));
  }
}

// The order counts. Handlers connected to this signal run before GTK destroys the children, so the
// view is still whole when its internal children are released. The label is forgotten before the
// report, so a callback that asks finds the window gone. The record goes last, as each step reads
// it.
void GtkWebViewHost::on_destroy(GtkWidget*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  GtkWebViewHost* host = window->host;
  release_internal_children(window->view);
  host->forget(window);
  host->report(window, WindowEvent{WindowEvent::Kind::destroyed, {}});
  // A view swapped for the error text is no longer the window's child, so GTK does not destroy it
  // along with the window. The unref gives back the reference taken in show_page_error.
  if (window->view_detached) {
    gtk_widget_destroy(GTK_WIDGET(window->view));
    g_object_unref(window->view);
  }
  delete window;
}

void GtkWebViewHost::on_download_started(WebKitWebContext*, WebKitDownload* download,
                                         gpointer data) {
  // Connected as soon as the download starts, ahead of WebKit's question where to save it.
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), data);
}

// Asks the user where to save and either sets that destination or cancels the download; TRUE tells
// WebKit the matter is settled.
gboolean GtkWebViewHost::on_decide_destination(WebKitDownload* download, gchar* suggested,
                                               gpointer data) {
  auto* host = static_cast<GtkWebViewHost*>(data);
  GtkWindow* owner = nullptr;
  if (WebKitWebView* view = webkit_download_get_web_view(download)) {
    // For a view outside any window, GTK returns the topmost widget it finds, possibly the view
    // itself, hence the type check. The dialog then opens without an owner.
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    if (GTK_IS_WINDOW(top))
      owner = GTK_WINDOW(top);
  }
  (void)host;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(nullptr, owner, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  // The download may overwrite (WebKit refuses otherwise), so the dialog asks first.
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
  const std::string name = download_file_name(suggested != nullptr ? suggested : "");
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), name.c_str());
  // Waits in a nested main loop, so other windows and queued UI tasks carry on while the dialog is
  // open.
  const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
  if (response == GTK_RESPONSE_ACCEPT) {
    gchar* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog));
    webkit_download_set_allow_overwrite(download, TRUE);
    // Both sides speak URIs here, so the chooser's answer is passed on without conversion to a
    // path.
    webkit_download_set_destination(download, uri);
    g_free(uri);
  } else {
    webkit_download_cancel(download);
  }
  g_object_unref(dialog);
  return TRUE;
}

}  // namespace vantor::linux_edition
