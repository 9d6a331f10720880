#pragma once

// One fixture for the transport's tests: a site folder on disk, the site scheme and the
// bridge channel wired as the host wires them, a UI queue the test pumps, and the calls the
// channel dispatched and the messages it posted, by window.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/bridge/command_call.hpp"
#include "core/serve/site_server.hpp"
#include "core/serve/worker_pool.hpp"
#include "platform/windows/system/secure_random.hpp"
#include "platform/windows/system/wide_text.hpp"
#include "platform/windows/webview/bridge_channel.hpp"
#include "platform/windows/webview/site_scheme.hpp"
#include "webview2_doubles.hpp"

namespace vantor::windows_edition::testing {

inline constexpr char kPageUrl[] = "https://vantor.localhost/index.html";

inline std::filesystem::path fresh_folder() {
  static std::atomic<int> counter{0};
  const auto folder = std::filesystem::temp_directory_path() /
                      ("vantor-transport-" + std::to_string(GetCurrentProcessId()) + "-" +
                       std::to_string(++counter));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder / "site");
  return folder;
}

struct Served {
  int status = 0;
  std::wstring reason;
  std::vector<std::string> header_lines;
  std::string body;
  ComPtr<FakeResponse> response;

  std::optional<std::string> header(std::string_view name) const {
    const std::string prefix = std::string(name) + ": ";
    for (const auto& line : header_lines) {
      if (line.starts_with(prefix))
        return line.substr(prefix.size());
    }
    return std::nullopt;
  }
};

class TransportWorld : public ::testing::Test {
 protected:
  struct Dispatched {
    CommandCall call;
    Responder respond;
  };

  TransportWorld() {
    if (!establish_site_root(root, folder))
      ADD_FAILURE() << "no site root";
    open_window("w1");
    open_window("w2");
  }
  ~TransportWorld() override {
    ui.drain();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  void write_site_file(const std::string& relative, const std::string& bytes) {
    const auto path = folder / "site" / std::filesystem::path(relative);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  void open_window(const WindowLabel& label) {
    channel.attach(label, [this, label](const std::wstring& json) {
      posted[label].push_back(nlohmann::json::parse(utf8_from_wide(json)));
    });
  }

  // The page of `label` posts one web message.
  void send(const WindowLabel& label, const std::string& json,
            const std::string& source = kPageUrl) {
    auto args = make_double<FakeMessageArgs>(wide_from_utf8(source), wide_from_utf8(json));
    channel.receive(label, args.Get());
  }

  // The web view of `label` asks for `uri`; waits until the scheme has answered. A request
  // the scheme leaves alone comes back with status 0.
  Served request(const WindowLabel& label, const std::string& method, const std::string& uri,
                 HeaderList headers = {}, ComPtr<IStream> content = nullptr) {
    auto request = make_double<FakeRequest>(wide_from_utf8(uri), wide_from_utf8(method),
                                            std::move(headers), std::move(content));
    auto args = make_double<FakeResourceArgs>(request);
    scheme.handle(label, args.Get());
    Served served;
    if (!args->deferral)
      return served;
    EXPECT_TRUE(ui.run_until([&] { return args->deferral->completions.load() > 0; }))
        << method << " " << uri;
    EXPECT_EQ(args->deferral->completions.load(), 1);
    if (!args->response)
      return served;
    served.response = args->response;
    served.status = args->response->status;
    served.reason = args->response->reason;
    const std::string lines = utf8_from_wide(args->response->headers);
    for (std::size_t start = 0; start < lines.size();) {
      const std::size_t end = std::min(lines.find("\r\n", start), lines.size());
      served.header_lines.push_back(lines.substr(start, end - start));
      start = end + 2;
    }
    served.body = read_stream(args->response->content.Get());
    return served;
  }

  // Waits for the next message posted to `label`'s page.
  nlohmann::json next_posted(const WindowLabel& label) {
    const std::size_t seen = taken[label];
    EXPECT_TRUE(ui.run_until([&] { return posted[label].size() > seen; })) << "no message";
    if (posted[label].size() <= seen)
      return nullptr;
    ++taken[label];
    return posted[label][seen];
  }

  std::filesystem::path folder = fresh_folder();
  SiteRoot root;
  UiQueue ui;
  WorkerPool workers{2};
  SystemRandom random;
  std::vector<Dispatched> calls;
  std::map<WindowLabel, std::vector<nlohmann::json>> posted;
  std::map<WindowLabel, std::size_t> taken;
  BridgeChannel channel{workers, ui.poster(), random, [this](CommandCall call, Responder respond) {
                          calls.push_back({std::move(call), std::move(respond)});
                        }};
  SiteScheme scheme{fake_response_factory(), root, workers, ui.poster(), channel};
};

}  // namespace vantor::windows_edition::testing
