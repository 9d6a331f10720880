#pragma once

// The stand-in WebView2 runtime: the SDK's objects without a browser, for tests of the host.
// It plays the page (web messages, requests through the host's scheme filters, navigations,
// new windows, downloads, crashes) and reports what the host did as events.
//
// Thread: a Runtime and every object it makes belong to the thread that constructed it, which
// must run a Win32 message loop (or call pump_until): completion handlers and events reach the
// host from that thread's message queue, as WebView2 does it. Response bodies are read on a
// thread of their own.

#include <windows.h>

#include <WebView2.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantor::standin {

// The version the stand-in reports, newer than any minimum the host asks for.
inline constexpr wchar_t kBrowserVersion[] = L"130.0.2849.80";
// Response bodies up to this size are reported whole (base64); larger ones by size and SHA-256.
inline constexpr std::uint64_t kReportedBodyLimit = 64 * 1024;

using Json = nlohmann::json;
// Events out: {"event": <name>, ...}. Called on the runtime's thread, in the order things happened.
using EventSink = std::function<void(const Json& event)>;
using Reply = std::function<void(const Json& reply)>;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct FetchRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;  // no Origin given: the page's origin is sent for methods other than GET/HEAD
  std::string body;    // raw bytes
  std::wstring body_file;  // or the body read from this file (big bodies)
};

struct FetchResult {
  bool answered = false;  // the host set a response
  int status = 0;
  std::string reason;
  HeaderList headers;
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hex of the whole body
  std::string body;    // the whole body when size <= kReportedBodyLimit, else empty
  std::string error;   // why nothing was answered or the body could not be read
};

// A shared buffer the host posted to a page (PostSharedBufferToScript), as the page's script
// holds it: a view of its own onto the buffer's mapping, which stays valid after the host closes
// the buffer, until the page releases it or its document goes.
struct PageBuffer {
  std::uint8_t* data = nullptr;  // nullptr: no such post (or released)
  std::uint64_t size = 0;
  bool writable = false;  // posted read-write; writing a read-only one faults
  Json additional_data;   // null when none was given
};

class Runtime {
 public:
  explicit Runtime(EventSink sink);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // CreateCoreWebView2EnvironmentWithOptions without the loader: the handler is called later from
  // this thread's message queue with the environment.
  HRESULT create_environment(PCWSTR user_data_folder,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

  // Views (controllers with their web views) are numbered from 1 in creation order.
  int view_count() const;
  ICoreWebView2Controller* controller(int view) const;

  // The page's side. `done` is called once, on this thread.
  void post_web_message(int view, const Json& message, Reply done);
  void fetch(int view, FetchRequest request, std::function<void(FetchResult)> done);
  void navigate_from_page(int view, const std::string& url, Reply done);
  // Posts of `view` are numbered from 1 in order (the "post" of its sharedBufferPosted event).
  PageBuffer page_buffer(int view, int post) const;
  // chrome.webview.releaseBuffer; false when there was no such post.
  bool release_page_buffer(int view, int post);
  // Every operation of the control channel, same names and fields:
  // {"op":"postMessage"|"fetch"|"navigate"|"newWindow"|"download"|"processFailed"|
  //  "closeWindow"|"endSession"|"focus"|"state"|"readSharedBuffer"|"writeSharedBuffer"|
  //  "releaseSharedBuffer", "view":n, ...}. The reply carries "ok" or "error".
  void perform(const Json& op, Reply done);

  // Runs this thread's messages until done() holds or the time is up; false on time-out.
  static bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

Json fetch_result_json(const FetchResult& result);

}  // namespace vantor::standin
