#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/ports/environment.hpp"

namespace vantor {

struct SavedGeometry {
  int width = 0;
  int height = 0;
  std::optional<int> x;  // absent where the display server gives no positions (Wayland)
  std::optional<int> y;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool fullscreen = false;
};

// Window geometry by label in `.window-state.json` in the app data folder: saved when a
// window closes, applied when a window with the same label is built again. A missing or
// broken file counts as empty; write failures are ignored.
// Both editions keep the same file. Threads: UI thread.
class WindowStateStore {
 public:
  explicit WindowStateStore(Folders& folders) : folders_(folders) {}
  std::optional<SavedGeometry> load(const std::string& label);
  void save(const std::string& label, const SavedGeometry& geometry);

 private:
  Folders& folders_;
};

}  // namespace vantor
