#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace vantor {

using WindowLabel = std::string;

struct LogicalSize {
  int width = 0;
  int height = 0;
};

struct Point {
  int x = 0;
  int y = 0;
};

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct InjectedScript {
  enum class Frames { all, main_only };
  std::string source;
  Frames frames = Frames::main_only;
};

// Everything the host needs to build one window. Injected scripts run at document
// start in the order given.
struct WindowSettings {
  WindowLabel label;
  std::string title;
  std::string url;
  LogicalSize inner_size{1440, 900};
  LogicalSize min_inner_size{900, 600};
  std::optional<Point> position;  // logical pixels; host default when absent
  std::vector<InjectedScript> scripts;
};

// What the host can tell about a window's placement, in physical pixels. Any piece the
// host cannot report is absent.
struct WindowPlacement {
  bool maximized = false;
  bool fullscreen = false;
  std::optional<Point> outer_position;
  std::optional<LogicalSize> inner_size;  // physical pixels despite the type's name
  std::optional<double> scale_factor;
  std::optional<Rect> monitor;
};

// The windowing and web view layer.
//
// Threads: every method may be called from any thread. Methods that must touch the
// toolkit run on the UI thread: when called there they run directly; when called from
// another thread the host forwards the call and, where a result is returned, waits for
// it. Callers must therefore never hold a lock of theirs while calling in.
class WebViewHost {
 public:
  virtual ~WebViewHost() = default;

  // Queues a task for the UI thread; never blocks, never runs the task inline.
  virtual void post_to_ui(std::function<void()> task) = 0;
  virtual bool on_ui_thread() const = 0;

  virtual Result<void> build_window(const WindowSettings& settings) = 0;
  // True when the window exists and still has its web view.
  virtual bool window_exists(const WindowLabel& label) = 0;
  virtual bool is_focused(const WindowLabel& label) = 0;
  virtual std::optional<WindowPlacement> placement(const WindowLabel& label) = 0;
  virtual void unminimize(const WindowLabel& label) = 0;
  virtual void show(const WindowLabel& label) = 0;
  virtual void focus(const WindowLabel& label) = 0;
  virtual void set_title(const WindowLabel& label, const std::string& title) = 0;
  // Starts evaluating a script in the window's main frame without waiting for its
  // result. Returns false when the window is gone or the evaluation cannot start.
  // Evaluations requested by one thread run in the order requested.
  virtual bool evaluate_script(const WindowLabel& label, const std::string& script) = 0;
  // The web view's current URL, asked on the UI thread.
  virtual std::optional<std::string> current_url(const WindowLabel& label) = 0;
  // Asks the window to close; the request goes through the close-requested handling.
  virtual void close_window(const WindowLabel& label) = 0;
  // Queues the web view's print dialog on the UI thread and returns at once.
  virtual Result<void> print(const WindowLabel& label) = 0;
};

}  // namespace vantor
