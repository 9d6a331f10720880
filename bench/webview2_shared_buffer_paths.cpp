/*
 * Drives a hidden web view through both directions of a shared-buffer transfer, so the transport
 * benchmark can time them. The constructor turns two asynchronous creations into blocking ones by
 * pumping messages, and leaves the environment and web view in the state that both transfers use.
 * Each transfer creates its own buffer, posts it, then looks up the page's side by post number, so
 * the count must stay in step with the posts made. Any failure ends the process, so callers get no
 * error to handle.
 */
#include "webview2_shared_buffer_paths.hpp"

#include <WebView2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/windows/webview/com_object.hpp"
#include "standin/runtime.hpp"

namespace vantor::bench {
namespace {

using windows_edition::ComRef;
using windows_edition::make_handler;

// Also keeps each request within the DWORD count that ReadFile and WriteFile take, while the
// totals are 64-bit.
constexpr DWORD kFilePiece = 1 << 20;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "failed: %s\n", what);
  std::exit(1);
}

// Only negative codes count as failures, so S_FALSE passes. Exiting rather than throwing also
// means no exception leaves the completed handlers that call this.
void check(HRESULT result, const char* what) {
  if (FAILED(result)) {
    std::fprintf(stderr, "failed: %s (0x%08lx)\n", what, static_cast<unsigned long>(result));
    std::exit(1);
  }
}

}  // namespace

struct SharedBufferPaths::State {
  // Declared first, so destroyed last, after every interface reference obtained through it.
  standin::Runtime runtime{nullptr};
  HWND window = nullptr;
  ComRef<ICoreWebView2Environment12> environment;
  ComRef<ICoreWebView2Controller> controller;
  ComRef<ICoreWebView2_17> web_view;
  int posts = 0;  // the stand-in numbers a view's posts from 1
};

SharedBufferPaths::SharedBufferPaths() : state_(std::make_unique<State>()) {
  State& state = *state_;
  state.window = CreateWindowExW(0, L"STATIC", L"shared buffer bench", WS_OVERLAPPEDWINDOW, 0, 0,
                                 400, 300, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (!state.window)
    fail("a window for the web view");
  ComRef<ICoreWebView2Environment> environment;
  // The handler captures locals by reference. That holds because the constructor stays in
  // pump_until until the handler has run, and a timeout exits the process.
  auto made_environment = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
      [&](HRESULT result, ICoreWebView2Environment* created) {
        // The result is checked before the pointer is used, since a failed creation need not
        // supply an object.
        check(result, "the environment");
        environment = ComRef<ICoreWebView2Environment>::share(created);
        return S_OK;
      });
  check(state.runtime.create_environment(nullptr, made_environment.get()), "the environment");
  if (!standin::Runtime::pump_until([&] { return static_cast<bool>(environment); },
                                    std::chrono::seconds(20)))
    fail("the environment in time");
  // The query comes back empty when the runtime lacks this interface version, which is tested
  // separately from creation itself.
  state.environment = environment.query<ICoreWebView2Environment12>(IID_ICoreWebView2Environment12);
  if (!state.environment)
    fail("ICoreWebView2Environment12");
  auto made_controller = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
      [&](HRESULT result, ICoreWebView2Controller* created) {
        check(result, "the controller");
        state.controller = ComRef<ICoreWebView2Controller>::share(created);
        return S_OK;
      });
  check(state.environment->CreateCoreWebView2Controller(state.window, made_controller.get()),
        "the controller");
  if (!standin::Runtime::pump_until([&] { return static_cast<bool>(state.controller); },
                                    std::chrono::seconds(20)))
    fail("the controller in time");
  ComRef<ICoreWebView2> core;
  check(state.controller->get_CoreWebView2(core.put()), "the web view");
  state.web_view = core.query<ICoreWebView2_17>(IID_ICoreWebView2_17);
  if (!state.web_view)
    fail("ICoreWebView2_17");
}

// The controller is closed while its parent window still exists, and the references are dropped
// before that window is destroyed.
SharedBufferPaths::~SharedBufferPaths() {
  state_->controller->Close();
  state_->web_view.reset();
  state_->controller.reset();
  state_->environment.reset();
  DestroyWindow(state_->window);
}

std::unique_ptr<std::uint8_t[]> SharedBufferPaths::host_to_page(const std::filesystem::path& from,
                                                                std::uint64_t size) {
  State& state = *state_;
  ComRef<ICoreWebView2SharedBuffer> buffer;
  check(state.environment->CreateSharedBuffer(size, buffer.put()), "CreateSharedBuffer");
  BYTE* data = nullptr;
  check(buffer->get_Buffer(&data), "get_Buffer");
  HANDLE in = CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (in == INVALID_HANDLE_VALUE)
    fail("open the source");
  for (std::uint64_t done = 0; done < size;) {
    DWORD got = 0;
    // The minimum is taken in 64 bits before narrowing. A size of 2.5 MiB gives requests of 1 MiB,
    // 1 MiB and 0.5 MiB.
    const auto count = static_cast<DWORD>(std::min<std::uint64_t>(kFilePiece, size - done));
    // Zero bytes means the file is shorter than the given size; without that test the loop would
    // never advance. A short read is fine, as the next one continues from done.
    if (!ReadFile(in, data + done, count, &got, nullptr) || got == 0)
      fail("read the source into the buffer");
    done += got;
  }
  CloseHandle(in);
  check(state.web_view->PostSharedBufferToScript(
            buffer.get(), COREWEBVIEW2_SHARED_BUFFER_ACCESS_READ_ONLY, LR"({"kind":"open"})"),
        "PostSharedBufferToScript");
  // Counted once per successful post, in both directions: a first host_to_page takes 1 and a
  // following page_to_host takes 2.
  const int post = ++state.posts;
  // The page holds its own view from here on: the host's is no longer needed.
  check(buffer->Close(), "Close");

  const standin::PageBuffer page = state.runtime.page_buffer(1, post);
  if (!page.data || page.size != size)
    fail("the page's buffer");
  // Plain new leaves the bytes uninitialised, where make_unique would zero them first and add a
  // pass over the memory to the timing.
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[size]);
  std::memcpy(copy.get(), page.data, size);
  state.runtime.release_page_buffer(1, post);
  return copy;
}

void SharedBufferPaths::page_to_host(std::span<const std::byte> page_bytes,
                                     const std::filesystem::path& to) {
  State& state = *state_;
  const std::uint64_t size = page_bytes.size();
  ComRef<ICoreWebView2SharedBuffer> buffer;
  check(state.environment->CreateSharedBuffer(size, buffer.put()), "CreateSharedBuffer");
  check(state.web_view->PostSharedBufferToScript(
            buffer.get(), COREWEBVIEW2_SHARED_BUFFER_ACCESS_READ_WRITE, LR"({"kind":"save"})"),
        "PostSharedBufferToScript");
  const int post = ++state.posts;
  const standin::PageBuffer page = state.runtime.page_buffer(1, post);
  if (!page.data || !page.writable || page.size != size)
    fail("the page's buffer");
  // Fills the page's view, not the host's; the bytes reach the host because both views map the
  // same memory.
  std::memcpy(page.data, page_bytes.data(), size);
  state.runtime.release_page_buffer(1, post);

  BYTE* data = nullptr;
  check(buffer->get_Buffer(&data), "get_Buffer");
  // CREATE_NEW refuses an existing file, so an earlier target goes first. The result is ignored
  // because the target may not exist, and a file that remains makes the create fail.
  DeleteFileW(to.c_str());
  HANDLE out = CreateFileW(to.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
  if (out == INVALID_HANDLE_VALUE)
    fail("create the target");
  for (std::uint64_t done = 0; done < size;) {
    DWORD written = 0;
    const auto count = static_cast<DWORD>(std::min<std::uint64_t>(kFilePiece, size - done));
    if (!WriteFile(out, data + done, count, &written, nullptr) || written != count)
      fail("write the target");
    done += written;
  }
  CloseHandle(out);
  // Closed only after the last write, because data points into this buffer's mapping.
  check(buffer->Close(), "Close");
}

}  // namespace vantor::bench
