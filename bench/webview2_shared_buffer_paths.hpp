#pragma once

// The shared-buffer ways between host and page (ICoreWebView2Environment12::CreateSharedBuffer,
// ICoreWebView2_17::PostSharedBufferToScript), run against the stand-in runtime's web view; the
// page's side is the stand-in's view of the posted mapping, used as a script's ArrayBuffer is.

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

namespace vantor::bench {

class SharedBufferPaths {
 public:
  // A stand-in runtime with one web view in a hidden window. Thread: an STA with a message
  // loop (this one pumps while it waits); every call below on the same thread.
  SharedBufferPaths();
  ~SharedBufferPaths();
  SharedBufferPaths(const SharedBufferPaths&) = delete;
  SharedBufferPaths& operator=(const SharedBufferPaths&) = delete;

  // Host -> page: a buffer of the file's size filled from it, posted read-only and closed by the
  // host; the page copies it into a fresh buffer of its own (returned), then releases it.
  std::unique_ptr<std::uint8_t[]> host_to_page(const std::filesystem::path& from,
                                               std::uint64_t size);
  // Page -> host: a buffer of the page's size posted read-write; the page writes its bytes in
  // and releases it, the host writes the mapping into a new file `to` and closes the buffer.
  void page_to_host(std::span<const std::byte> page_bytes, const std::filesystem::path& to);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vantor::bench
