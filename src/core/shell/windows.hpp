#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ports/ports.hpp"
#include "core/result.hpp"
#include "core/shell/shell.hpp"

namespace vantor {

// The page scripts every window gets at document start, already prepared (the bridge's
// store placeholder replaced).
struct PageScripts {
  std::string compatibility;  // every frame
  std::string bridge;         // main frame
  std::string import;         // main frame: the hand-over from the previous edition
};

// "반토르 오피스", or "<first 200 characters of name> - 반토르 오피스".
std::string window_title(std::string_view document_name);

// True when a navigation to `url` stays inside the app: the app origin exactly, or the
// schemes "blob" and "about".
bool navigation_allowed(std::string_view url);

// The file name a download dialog proposes: the final component of the suggested
// destination, or "document" when it has none.
std::string download_file_name(std::string_view suggested_destination);

// Window map operations.
//
// Threads: any, unless noted. Holds the window-map lock only for reading or updating
// records, never while calling the host.
class Windows {
 public:
  Windows(Shell& shell, Ports ports, PageScripts scripts);

  // Labels the window, records it, and has the host build it (waiting from a worker).
  Result<WindowLabel> create_window();
  bool exists(const WindowLabel& label);
  void bring_to_front(const WindowLabel& label);
  // An empty name gives the plain title.
  void set_title(const WindowLabel& label, std::string_view document_name);
  // Caller holds the window-map lock.
  bool is_free(const WindowRecord& record) const;
  bool mark_is_fresh(const WindowRecord& record) const;
  std::vector<WindowLabel> sorted_labels();
  std::optional<WindowLabel> active_window();

  // The page reports what it shows. UI thread; sender already checked.
  void doc_state(const WindowLabel& label, bool has_document, std::string_view name,
                 std::optional<std::string> token);

  // Window events.
  void on_focus_gained(const WindowLabel& label);
  // The record of a destroyed window, removed from the map; nothing when there was none.
  std::optional<WindowRecord> take_record(const WindowLabel& label);
  // Clears the last-focused label when it names this window.
  void forget_focus(const WindowLabel& label);

  const PageScripts& scripts() const { return scripts_; }

 private:
  Shell& shell_;
  Ports ports_;
  PageScripts scripts_;
};

}  // namespace vantor
