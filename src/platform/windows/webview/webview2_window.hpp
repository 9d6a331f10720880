#pragma once

#include <windows.h>

#include <WebView2.h>

#include <memory>
#include <string>

#include "platform/windows/webview/com_object.hpp"
#include "platform/windows/webview/file_drop.hpp"
#include "platform/windows/webview/top_level_window.hpp"
#include "platform/windows/webview/webview2_host.hpp"

namespace vantor::windows_edition {

// One window of the host: its frame and its web view. UI thread only.
struct WebView2Host::Window {
  WindowLabel label;
  // What it was built with (the start page among it): a web view made anew, its browser
  // having ended, gets the same.
  WindowSettings settings;
  std::unique_ptr<TopLevelWindow> frame;
  ComRef<ICoreWebView2Controller> controller;
  ComRef<ICoreWebView2> view;
  FileDropTarget* drop = nullptr;  // held by OLE's registration
  bool building = false;           // its web view is being made
  bool reported = false;           // the shell knows it: its events go there
  bool destroyed = false;          // WM_DESTROY came; it goes at WM_NCDESTROY
  bool showing_error = false;      // the page was given up; the window shows a text instead
  // The page replaced by a new document since the last completed navigation.
  bool committed = false;
  // Navigations cancelled here whose completion (a failure) is still to come.
  int cancelled_navigations = 0;
  // The browser process behind the web view ended: the view is closed for good.
  bool browser_ended = false;
  // Which of the host's environments made the web view.
  unsigned environment_generation = 0;
};

// A download waiting for the user's answer. UI thread only.
struct WebView2Host::PendingDownload {
  ComRef<ICoreWebView2DownloadStartingEventArgs> args;
  ComRef<ICoreWebView2Deferral> deferral;
};

// The controller as every window has it: the given bounds, visible, following the monitor's
// scale, and no drops of its own (files go to the window's drop target).
void configure_controller(ICoreWebView2Controller* controller, RECT bounds);

// No developer tools, status bar or host objects; web messages and the page's own dialogs on.
void configure_settings(ICoreWebView2* view);

}  // namespace vantor::windows_edition
