#pragma once

// A shell with one set of fake ports and real files in a temporary folder: what the
// opener, the pickers and the saves need to run without a display.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_identity.hpp"
#include "core/bridge/commands.hpp"
#include "core/bridge/messages.hpp"
#include "core/documents/opener.hpp"
#include "core/shell/shell.hpp"
#include "core/shell/windows.hpp"
#include "core/text/path_text.hpp"
#include "core_world.hpp"

namespace vantor::testing {

inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in)
    return {};
  std::string content(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  return content;
}

inline std::string text_of(const Bytes& bytes) {
  auto view = bytes.view();
  return {reinterpret_cast<const char*>(view.data()), view.size()};
}

// Names in a folder, for checking that no temporary file was left behind.
inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(path_text(entry.path().filename()));
  }
  std::ranges::sort(names);
  return names;
}

// Says a large size without holding the bytes, for the size limit of saves.
class HugeBytes final : public Bytes {
 public:
  explicit HugeBytes(std::uint64_t size) : size_(size) {}
  std::uint64_t size() const override { return size_; }
  std::span<const std::byte> view() const override {
    ADD_FAILURE() << "a body above the limit must never be read";
    return {};
  }

 private:
  std::uint64_t size_;
};

// Bytes that another process writes into the save's file, as a page's body does: `written`
// goes in, then the writer reports `outcome` (an error stands for a writer that died or gave up).
class WrittenElsewhere final : public Bytes {
 public:
  WrittenElsewhere(std::uint64_t size, std::string written, std::error_code outcome = {})
      : size_(size), written_(std::move(written)), outcome_(outcome) {}
  std::uint64_t size() const override { return size_; }
  std::span<const std::byte> view() const override {
    ADD_FAILURE() << "bytes in another process are only written into a file";
    return {};
  }
  std::error_code write_into(OutputFile& out) const override {
    ++writes;
    if (auto error = out.write_all(*make_bytes(written_)))
      return error;
    return outcome_;
  }
  mutable int writes = 0;

 private:
  std::uint64_t size_;
  std::string written_;
  std::error_code outcome_;
};

class DocumentWorld : public ::testing::Test, protected CoreWorld {
 protected:
  TempDir dir;

  // A window whose page has loaded (so messages reach it at once) unless told otherwise.
  WindowLabel open_window(bool page_loaded = true) {
    auto label = windows.create_window();
    EXPECT_TRUE(label.has_value());
    if (page_loaded)
      record(*label).ready = true;
    return *label;
  }

  // Only while no other thread touches the window map.
  WindowRecord& record(const WindowLabel& label) { return shell.windows.at(label); }

  std::string document(const std::string& name, std::string_view content = "content") {
    const auto path = dir / name;
    write_file(path, content);
    return path_text(path);
  }

  // A file of that size whose bytes take no disk space.
  std::string sparse_file(const std::string& name, std::uint64_t size) {
    const auto path = dir / name;
    write_file(path, "");
    std::filesystem::resize_file(path, size);
    return path_text(path);
  }

  // The page of `label` reports that it shows the file behind `token`.
  void page_shows(const WindowLabel& label, const std::string& token) {
    record(label).has_document = true;
    record(label).document_token = token;
  }

  std::vector<std::uint64_t> pending_ids_of(const WindowLabel& label) {
    std::vector<std::uint64_t> ids;
    for (const auto& [id, pending] : shell.pending_opens) {
      if (pending.label == label)
        ids.push_back(id);
    }
    return ids;
  }

  std::string pending_name(std::uint64_t id) { return shell.pending_opens.at(id).name; }

  CommandCall call(std::string name, const WindowLabel& label) {
    CommandCall call;
    call.name = std::move(name);
    call.label = label;
    call.frame_url = std::string(kStartUrl);
    return call;
  }

  CommandCall save_call(std::string name, const WindowLabel& label, SharedBytes body,
                        std::map<std::string, std::string> headers) {
    CommandCall c = call(std::move(name), label);
    c.raw_body = std::move(body);
    c.headers = std::move(headers);
    return c;
  }

  nlohmann::json json_of(CommandAnswer answer) {
    EXPECT_TRUE(std::holds_alternative<nlohmann::json>(answer));
    if (auto* json = std::get_if<nlohmann::json>(&answer))
      return *json;
    return nullptr;
  }

  // Turns a page in `label` into one of another origin.
  void navigate_away(const WindowLabel& label) {
    host.window(label)->url = "https://elsewhere.example/index.html";
  }
};

}  // namespace vantor::testing
