#include <utility>
#include <vector>

#include "platform/windows/webview/webview2_host.hpp"
#include "platform/windows/webview/webview2_window.hpp"

namespace vantor::windows_edition {

// When WebView2's browser process ends, every web view of its environment is closed with it
// and that environment makes no new ones. Each window then gets a new web view in the same
// frame from a new environment (made once, for the first window that needs it), with the
// same scripts and attachments, on its start page; the shell restores the page's document as
// after any page that ended.
void WebView2Host::rebuild_web_view(const WindowLabel& label) {
  Window* window = find(label);
  // A window showing the error text has given its page up already.
  if (window == nullptr || ending_ || window->showing_error)
    return;
  if (window->environment_generation != environment_generation_) {
    replace_web_view(*window);  // another window already brought the new environment
    return;
  }
  if (renewing_environment_) {
    awaiting_environment_.push_back(label);
    return;
  }
  // Made in a nested message loop, where other windows may close or ask for it too.
  renewing_environment_ = true;
  Result<ComRef<ICoreWebView2Environment>> renewed = fail("no way to make a new environment");
  if (environment_source_)
    renewed = environment_source_();
  renewing_environment_ = false;
  if (renewed) {
    environment_ = std::move(*renewed);
    ++environment_generation_;
  }
  std::vector<WindowLabel> waiting = std::move(awaiting_environment_);
  awaiting_environment_.clear();
  waiting.insert(waiting.begin(), label);
  for (const auto& each : waiting) {
    Window* current = find(each);
    if (current == nullptr || ending_)
      continue;
    if (renewed) {
      replace_web_view(*current);
    } else {
      show_page_error(*current);
    }
  }
}

void WebView2Host::replace_web_view(Window& window) {
  // The closed web view's subscriptions and tickets go with it.
  drop_web_view(window);
  window.browser_ended = false;
  window.committed = false;
  window.cancelled_navigations = 0;

  const WindowLabel label = window.label;
  window.building = true;
  const auto made = create_web_view(window, window.settings);
  window.building = false;
  if (window.frame->alive()) {
    if (!made)
      show_page_error(window);
    return;
  }
  // Closed while the new web view was being made: its release waited for this.
  forget(label, &window);
}

}  // namespace vantor::windows_edition
