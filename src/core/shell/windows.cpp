/*
 * Creates windows, picks the active one and keeps the shared window map in step with what the
 * pages and the host report. Creating a window reserves a label in the map, gathers settings,
 * places the window relative to the active one and then asks the host to build it. Later reports
 * from the page update the record, which decides the title and whether the window is free to take
 * a document. Window labels and records sit behind one mutex and the last-focused label behind
 * another; no method here holds both at once.
 */
#include "core/shell/windows.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include "core/app_identity.hpp"
#include "core/shell/url_origin.hpp"
#include "core/text/utf8.hpp"

namespace vantor {

namespace {

constexpr std::size_t kTitleNameScalars = 200;
constexpr std::string_view kMainLabel = "main";

int to_logical(double physical, double scale) {
  return static_cast<int>(std::lround(physical / scale));
}

// The placement a new window takes from the window the user is looking at: 30 logical
// pixels down and right of it, or 20 from its monitor's corner when that would run off
// the monitor. Nothing when the reference cannot be measured or fills its screen.
void apply_cascade(const WindowPlacement& reference, WindowSettings& settings) {
  if (reference.maximized || reference.fullscreen)
    return;
  if (!reference.outer_position || !reference.inner_size || !reference.scale_factor)
    return;
  const double scale = *reference.scale_factor;
  // Written as a negation so that NaN is turned away along with zero and negative scales, before
  // anything is divided by it.
  if (!(scale > 0))
    return;

  // Everything stays in physical pixels until the last two lines. At scale 2, a window at x = 100
  // moves to 100 + 30 * 2 = 160, which becomes 80 logical.
  const double width = reference.inner_size->width;
  const double height = reference.inner_size->height;
  double x = reference.outer_position->x + 30 * scale;
  double y = reference.outer_position->y + 30 * scale;
  // Without a known monitor the offset position stands unchecked. Running off either edge resets
  // both coordinates, so the new window starts again at the corner instead of sliding along the
  // edge.
  if (const auto& monitor = reference.monitor) {
    const bool past_right = x + width > monitor->x + monitor->width;
    const bool past_bottom = y + height > monitor->y + monitor->height;
    if (past_right || past_bottom) {
      x = monitor->x + 20 * scale;
      y = monitor->y + 20 * scale;
    }
  }
  settings.inner_size = {to_logical(width, scale), to_logical(height, scale)};
  settings.position = Point{to_logical(x, scale), to_logical(y, scale)};
}

}  // namespace

std::string window_title(std::string_view document_name) {
  if (document_name.empty())
    return std::string(kPlainWindowTitle);
  // The limit counts scalar values, not bytes, so a long name is never cut inside a character, and
  // ill-formed bytes in it come out as U+FFFD.
  std::string title = utf8_prefix(document_name, kTitleNameScalars);
  title += " - ";
  title += kPlainWindowTitle;
  return title;
}

bool navigation_allowed(std::string_view url) {
  if (has_app_origin(url))
    return true;
  // These schemes are matched without looking at a host: "about:blank" parses to the scheme
  // "about" with no authority.
  const auto head = parse_url_head(url);
  return head && (head->scheme == "blob" || head->scheme == "about");
}

std::string download_file_name(std::string_view suggested_destination) {
  // Destinations may come in either separator style; a name cannot hold either.
  const std::size_t last_separator = suggested_destination.find_last_of("/\\");
  const std::string_view name = last_separator == std::string_view::npos
                                    ? suggested_destination
                                    : suggested_destination.substr(last_separator + 1);
  if (name.empty() || name == "." || name == "..")
    return "document";
  return std::string(name);
}

Windows::Windows(Shell& shell, Ports ports, PageScripts scripts)
    : shell_(shell), ports_(ports), scripts_(std::move(scripts)) {}

Result<WindowLabel> Windows::create_window() {
  // Asked before the new label enters the map; otherwise the fallback to "main" could name the
  // very window being created.
  const std::optional<WindowLabel> reference = active_window();

  WindowLabel label;
  {
    // The lookup and the insertion share one lock, so two threads cannot both take "main".
    std::lock_guard lock(shell_.window_map_mutex);
    if (!shell_.windows.contains(std::string(kMainLabel))) {
      label = kMainLabel;
    } else {
      // fetch_add returns the value before the increment: with the counter at 4, the label is "w5"
      // and the counter moves to 5.
      label = "w" + std::to_string(shell_.next_window_number.fetch_add(1) + 1);
    }
    // The record must exist before the host builds the window, because doc_state drops reports for
    // labels that are not in the map.
    shell_.windows.insert_or_assign(label, WindowRecord{});
  }

  WindowSettings settings;
  settings.label = label;
  settings.title = kPlainWindowTitle;
  settings.url = kStartUrl;
  settings.scripts.push_back({scripts_.compatibility, InjectedScript::Frames::all});
  settings.scripts.push_back({scripts_.bridge, InjectedScript::Frames::main_only});
  if (!scripts_.import.empty()) {
    settings.scripts.push_back({scripts_.import, InjectedScript::Frames::main_only});
  }
  if (reference) {
    // When the host cannot place the reference window, the settings keep their default size and
    // position.
    if (const auto placement = ports_.host.placement(*reference)) {
      apply_cascade(*placement, settings);
    }
  }

  if (auto built = ports_.host.build_window(settings); !built) {
    // Takes back the reservation made above, so a failed "main" can be tried again under the same
    // label. A number that was drawn is not returned.
    std::lock_guard lock(shell_.window_map_mutex);
    shell_.windows.erase(label);
    return std::unexpected(built.error());
  }
  return label;
}

bool Windows::exists(const WindowLabel& label) {
  return ports_.host.window_exists(label);
}

void Windows::bring_to_front(const WindowLabel& label) {
  if (!exists(label))
    return;
  // Focus comes last because a minimized or hidden window generally cannot take it.
  ports_.host.unminimize(label);
  ports_.host.show(label);
  ports_.host.focus(label);
}

void Windows::set_title(const WindowLabel& label, std::string_view document_name) {
  if (!exists(label))
    return;
  ports_.host.set_title(label, window_title(document_name));
}

// An expired mark counts as absent although it stays in the record. The steady clock keeps changes
// to the wall clock from stretching or cutting the time.
bool Windows::mark_is_fresh(const WindowRecord& record) const {
  return record.recent_open &&
         ports_.clock.steady_now() - record.recent_open->time < kRecentOpenFreshFor;
}

// A fresh mark means a document is on its way, so the window counts as taken before its page
// reports one. A window whose page failed is not offered either.
bool Windows::is_free(const WindowRecord& record) const {
  return !record.has_document && !mark_is_fresh(record) && !record.page_failed;
}

// Returns copies, so callers can question the host about each label after the lock is released. A
// window may be gone by then.
std::vector<WindowLabel> Windows::sorted_labels() {
  std::lock_guard lock(shell_.window_map_mutex);
  std::vector<WindowLabel> labels;
  labels.reserve(shell_.windows.size());
  // The map already orders its keys byte by byte.
  for (const auto& [label, record] : shell_.windows)
    labels.push_back(label);
  return labels;
}

std::optional<WindowLabel> Windows::active_window() {
  const std::vector<WindowLabel> labels = sorted_labels();
  for (const auto& label : labels) {
    // The host's live answer goes ahead of the remembered label, which serves when none of the
    // app's windows has the focus.
    if (ports_.host.window_exists(label) && ports_.host.is_focused(label))
      return label;
  }
  std::optional<WindowLabel> last_focused;
  {
    std::lock_guard lock(shell_.last_focused_mutex);
    last_focused = shell_.last_focused;
  }
  // The remembered label counts only while it is still in the map. The binary search relies on the
  // byte order that sorted_labels keeps.
  if (last_focused && std::ranges::binary_search(labels, *last_focused))
    return last_focused;
  if (labels.empty())
    return std::nullopt;
  if (std::ranges::binary_search(labels, std::string(kMainLabel)))
    return std::string(kMainLabel);
  return labels.front();
}

void Windows::doc_state(const WindowLabel& label, bool has_document, std::string_view name,
                        std::optional<std::string> token) {
  // The title decisions are made under the lock but carried out after it, since set_title calls
  // the host.
  bool set_document_title = false;
  bool set_plain_title = false;
  {
    std::lock_guard lock(shell_.window_map_mutex);
    const auto it = shell_.windows.find(label);
    if (it == shell_.windows.end())
      return;
    WindowRecord& record = it->second;
    record.has_document = has_document;
    // A malformed token is dropped, but the rest of the report still counts.
    if (token && !is_document_token(*token))
      token.reset();
    record.document_token = token;
    if (has_document) {
      // The mark is cleared only by the document it was set for. A report about an earlier
      // document, or one without a token, leaves it in place until it expires.
      if (record.recent_open && token && record.recent_open->token == *token) {
        record.recent_open.reset();
      }
      set_document_title = true;
    } else {
      // While a document is on its way into the window, its page reporting "nothing
      // yet" must not wipe the title the opener already set.
      set_plain_title = !mark_is_fresh(record);
    }
  }
  if (set_document_title)
    set_title(label, name);
  if (set_plain_title)
    set_title(label, "");
}

void Windows::on_focus_gained(const WindowLabel& label) {
  std::lock_guard lock(shell_.last_focused_mutex);
  shell_.last_focused = label;
}

std::optional<WindowRecord> Windows::take_record(const WindowLabel& label) {
  std::lock_guard lock(shell_.window_map_mutex);
  // Extracting removes and hands over the record in one step under the lock, so of two calls for
  // the same label only the first gets it.
  auto node = shell_.windows.extract(label);
  if (node.empty())
    return std::nullopt;
  return std::move(node.mapped());
}

void Windows::forget_focus(const WindowLabel& label) {
  std::lock_guard lock(shell_.last_focused_mutex);
  // Another window may have gained the focus before this one is forgotten, and its label must then
  // stay.
  if (shell_.last_focused == label)
    shell_.last_focused.reset();
}

}  // namespace vantor
