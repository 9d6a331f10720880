// The web view's side of a window: how its controller and settings are set up, and what the
// host does with its page's events (navigation rule, new windows, page loads, ended web
// processes, downloads).
#include <utility>

#include "core/app_identity.hpp"
#include "core/shell/windows.hpp"
#include "platform/windows/system/wide_text.hpp"
#include "platform/windows/webview/webview2_environment.hpp"
#include "platform/windows/webview/webview2_window.hpp"

namespace vantor::windows_edition {
namespace {

std::string take_text(LPWSTR text) {
  if (text == nullptr)
    return {};
  std::string utf8 = utf8_from_wide(text);
  ::CoTaskMemFree(text);
  return utf8;
}

}  // namespace

void configure_controller(ICoreWebView2Controller* controller, RECT bounds) {
  controller->put_Bounds(bounds);
  controller->put_IsVisible(TRUE);
  auto self = ComRef<ICoreWebView2Controller>::share(controller);
  if (auto scaled = self.query<ICoreWebView2Controller3>(IID_ICoreWebView2Controller3))
    scaled->put_ShouldDetectMonitorScaleChanges(TRUE);
  // Files dropped from Explorer go to the window's drop target and on to the shell, never
  // to the page.
  if (auto drops = self.query<ICoreWebView2Controller4>(IID_ICoreWebView2Controller4))
    drops->put_AllowExternalDrop(FALSE);
}

void configure_settings(ICoreWebView2* view) {
  ComRef<ICoreWebView2Settings> settings;
  if (FAILED(view->get_Settings(settings.put())) || !settings)
    return;
  settings->put_AreDevToolsEnabled(FALSE);
  settings->put_IsStatusBarEnabled(FALSE);
  settings->put_AreHostObjectsAllowed(FALSE);
  settings->put_IsWebMessageEnabled(TRUE);
  settings->put_AreDefaultScriptDialogsEnabled(TRUE);
}

void WebView2Host::watch_page(Window& window) {
  ICoreWebView2* view = window.view.get();
  const WindowLabel label = window.label;
  EventRegistrationToken token{};

  auto starting = make_handler<ICoreWebView2NavigationStartingEventHandler>(
      IID_ICoreWebView2NavigationStartingEventHandler,
      [this, label](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        LPWSTR uri = nullptr;
        args->get_Uri(&uri);
        const std::string target = take_text(uri);
        if (!navigation_allowed(target)) {
          // Another host stays where it is, and nothing opens elsewhere.
          args->put_Cancel(TRUE);
          if (Window* current = find(label))
            ++current->cancelled_navigations;
        }
        return S_OK;
      });
  view->add_NavigationStarting(starting.get(), &token);

  // Frames inside the page follow the same rule (the editor's own frames stay on the app
  // origin); a frame that is refused changes nothing about the page's load.
  auto frame_starting = make_handler<ICoreWebView2NavigationStartingEventHandler>(
      IID_ICoreWebView2NavigationStartingEventHandler,
      [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        LPWSTR uri = nullptr;
        args->get_Uri(&uri);
        if (!navigation_allowed(take_text(uri)))
          args->put_Cancel(TRUE);
        return S_OK;
      });
  view->add_FrameNavigationStarting(frame_starting.get(), &token);

  auto loading = make_handler<ICoreWebView2ContentLoadingEventHandler>(
      IID_ICoreWebView2ContentLoadingEventHandler,
      [this, label](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) {
        Window* current = find(label);
        if (current == nullptr)
          return S_OK;
        current->committed = true;
        // What the old page held (its byte tickets) is void before the new one can ask.
        if (attachments_.page_changed)
          attachments_.page_changed(label);
        if (current->reported && events_.page_committed)
          events_.page_committed(label);
        return S_OK;
      });
  view->add_ContentLoading(loading.get(), &token);

  auto completed = make_handler<ICoreWebView2NavigationCompletedEventHandler>(
      IID_ICoreWebView2NavigationCompletedEventHandler,
      [this, label](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
        Window* current = find(label);
        if (current == nullptr)
          return S_OK;
        BOOL success = FALSE;
        args->get_IsSuccess(&success);
        // A navigation cancelled by the rule above completes as a failure without having
        // replaced the page: the page that stays is not loaded again.
        if (!success && current->cancelled_navigations > 0) {
          --current->cancelled_navigations;
          return S_OK;
        }
        if (!current->committed)
          return S_OK;
        current->committed = false;
        if (current->reported && events_.page_loaded)
          events_.page_loaded(label);
        return S_OK;
      });
  view->add_NavigationCompleted(completed.get(), &token);

  auto new_window = make_handler<ICoreWebView2NewWindowRequestedEventHandler>(
      IID_ICoreWebView2NewWindowRequestedEventHandler,
      [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
        // window.open and target=_blank open nothing.
        args->put_Handled(TRUE);
        return S_OK;
      });
  view->add_NewWindowRequested(new_window.get(), &token);

  auto failed = make_handler<ICoreWebView2ProcessFailedEventHandler>(
      IID_ICoreWebView2ProcessFailedEventHandler,
      [this, label](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
        COREWEBVIEW2_PROCESS_FAILED_KIND kind =
            COREWEBVIEW2_PROCESS_FAILED_KIND_UTILITY_PROCESS_EXITED;
        args->get_ProcessFailedKind(&kind);
        on_page_ended(label, kind);
        return S_OK;
      });
  view->add_ProcessFailed(failed.get(), &token);

  if (auto downloads = window.view.query<ICoreWebView2_4>(IID_ICoreWebView2_4)) {
    auto starting_download = make_handler<ICoreWebView2DownloadStartingEventHandler>(
        IID_ICoreWebView2DownloadStartingEventHandler,
        [this, label](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
          on_download(label, args);
          return S_OK;
        });
    downloads->add_DownloadStarting(starting_download.get(), &token);
  }
}

void WebView2Host::on_page_ended(const WindowLabel& label, COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  // Only the end of the page's own process (or of the whole browser, which takes the page
  // with it) costs the page; a frame's, the GPU's or a helper's the runtime handles itself,
  // and a page that stopped answering may still come back.
  if (kind != COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED &&
      kind != COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED)
    return;
  Window* window = find(label);
  if (window == nullptr || !window->reported || ending_ || !events_.page_ended)
    return;
  if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED)
    window->browser_ended = true;
  const PageEndAction action = events_.page_ended(label);
  // Acted on from the message loop rather than inside the runtime's own notification.
  ui_.post([this, label, action] {
    Window* current = find(label);
    if (current == nullptr || ending_)
      return;
    if (action == PageEndAction::reload && current->browser_ended) {
      rebuild_web_view(label);
    } else if (action == PageEndAction::reload && current->view) {
      current->committed = false;
      if (SUCCEEDED(current->view->Navigate(wide_from_utf8(current->settings.url).c_str())))
        return;
      show_page_error(*current);  // a web view that cannot even navigate is gone for good
    } else if (action == PageEndAction::show_error) {
      show_page_error(*current);
    }
  });
}

void WebView2Host::show_page_error(Window& window) {
  if (window.showing_error)
    return;
  // A plain text of the window itself: no page, so no web process that could end again.
  window.showing_error = true;
  if (window.controller)
    window.controller->put_IsVisible(FALSE);
  window.frame->show_text(std::string(kPageFailedText));
}

void WebView2Host::on_download(const WindowLabel& label,
                               ICoreWebView2DownloadStartingEventArgs* args) {
  Window* window = find(label);
  if (window == nullptr)
    return;
  auto pending = std::make_unique<PendingDownload>();
  pending->args = ComRef<ICoreWebView2DownloadStartingEventArgs>::share(args);
  // The runtime's own download bar and prompt stay away: the save dialog is the question.
  args->put_Handled(TRUE);
  if (!choose_download_path_ || FAILED(args->GetDeferral(pending->deferral.put()))) {
    args->put_Cancel(TRUE);
    return;
  }
  LPWSTR suggested = nullptr;
  args->get_ResultFilePath(&suggested);
  const std::string proposed = download_file_name(take_text(suggested));
  const std::uint64_t id = next_download_++;
  downloads_[id] = std::move(pending);
  // The question waits for the user off the UI thread; the arguments stay here.
  const HWND owner = window->frame->handle();
  background_([this, id, owner, proposed, choose = choose_download_path_] {
    std::optional<std::string> path = choose(owner, proposed);
    ui_.post([this, id, path] { finish_download(id, path); });
  });
}

void WebView2Host::finish_download(std::uint64_t id, const std::optional<std::string>& path) {
  auto it = downloads_.find(id);
  if (it == downloads_.end())
    return;
  std::unique_ptr<PendingDownload> pending = std::move(it->second);
  downloads_.erase(it);
  if (path) {
    pending->args->put_ResultFilePath(wide_from_utf8(*path).c_str());
  } else {
    pending->args->put_Cancel(TRUE);
  }
  pending->deferral->Complete();
}

}  // namespace vantor::windows_edition
