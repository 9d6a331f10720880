/*
 * Keeps the geometry of windows in one JSON object, keyed by window label. Loading picks one entry
 * and checks the type of each value before using it, so odd content leads to defaults or to
 * nothing rather than to an exception. Saving reads the whole object, replaces one entry and
 * writes everything back. Without an app data folder, loading gives nothing and saving does
 * nothing.
 */
#include "core/shell/window_state.hpp"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace vantor {
namespace {

constexpr const char* kFileName = ".window-state.json";

nlohmann::json read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return nlohmann::json::object();
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, malformed text parses to a discarded value, which is not an object and so
  // ends as the empty one below.
  auto parsed = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  return parsed.is_object() ? parsed : nlohmann::json::object();
}

}  // namespace

std::optional<SavedGeometry> WindowStateStore::load(const std::string& label) {
  auto folder = folders_.app_data_folder();
  if (!folder)
    return std::nullopt;
  auto all = read_all(*folder / kFileName);
  auto it = all.find(label);
  if (it == all.end() || !it->is_object())
    return std::nullopt;
  const auto& entry = *it;
  auto number = [&](const char* key) -> std::optional<int> {
    auto found = entry.find(key);
    // The type is tested first because get<int> throws on a string or a null. A fractional number
    // such as 800.5 also counts as absent.
    if (found == entry.end() || !found->is_number_integer())
      return std::nullopt;
    return found->get<int>();
  };
  auto flag = [&](const char* key, bool fallback) {
    auto found = entry.find(key);
    return found != entry.end() && found->is_boolean() ? found->get<bool>() : fallback;
  };
  SavedGeometry geometry;
  auto width = number("width");
  auto height = number("height");
  // Width and height are the two required values; without a positive pair the entry is dropped,
  // whatever else it holds.
  if (!width || !height || *width <= 0 || *height <= 0)
    return std::nullopt;
  geometry.width = *width;
  geometry.height = *height;
  geometry.x = number("x");
  geometry.y = number("y");
  geometry.maximized = flag("maximized", false);
  geometry.visible = flag("visible", true);
  geometry.decorations = flag("decorations", true);
  geometry.fullscreen = flag("fullscreen", false);
  return geometry;
}

void WindowStateStore::save(const std::string& label, const SavedGeometry& geometry) {
  auto folder = folders_.app_data_folder();
  if (!folder)
    return;
  std::error_code ignored;
  std::filesystem::create_directories(*folder, ignored);
  auto file = *folder / kFileName;
  // Reading the current file first keeps the entries of the other labels.
  auto all = read_all(file);
  nlohmann::json entry = {{"width", geometry.width},
                          {"height", geometry.height},
                          {"maximized", geometry.maximized},
                          {"visible", geometry.visible},
                          {"decorations", geometry.decorations},
                          {"fullscreen", geometry.fullscreen}};
  // A position is stored as a pair or not at all, and the entry is built anew, so an old position
  // does not linger.
  if (geometry.x && geometry.y) {
    entry["x"] = *geometry.x;
    entry["y"] = *geometry.y;
  }
  all[label] = entry;
  // Written whole through a temporary name, so a crash never leaves half a file.
  auto temporary = file;
  temporary += ".tmp";
  {
    // The inner scope closes the stream, and so hands over its buffered text, before the rename
    // below. Either early return leaves the previous file in place.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out)
      return;
    out << all.dump();
    if (!out)
      return;
  }
  std::filesystem::rename(temporary, file, ignored);
}

}  // namespace vantor
