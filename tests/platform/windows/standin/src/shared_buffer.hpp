#pragma once

// Shared buffers: memory of a pagefile-backed file mapping that the host fills or reads through
// get_Buffer/OpenStream and posts to the page, where a script sees it as an ArrayBuffer. The
// page's side here is a view of its own onto the same mapping, so it outlives the host's Close()
// as the script's ArrayBuffer does until chrome.webview.releaseBuffer.

#include <cstdint>

#include "com.hpp"

namespace vantor::standin {

// What a closed buffer answers, as WebView2's.
inline constexpr HRESULT kBufferClosed = static_cast<HRESULT>(0x80000013L);  // RO_E_CLOSED

class SharedBuffer : public ComObject<ICoreWebView2SharedBufferStub> {
 public:
  // A new zero-filled buffer of `size` bytes; E_INVALIDARG for 0, E_OUTOFMEMORY when the
  // system cannot back it.
  static HRESULT create(std::uint64_t size, Ref<SharedBuffer>& out);

  HRESULT STDMETHODCALLTYPE get_Size(UINT64* value) override;
  HRESULT STDMETHODCALLTYPE get_Buffer(BYTE** value) override;
  HRESULT STDMETHODCALLTYPE OpenStream(IStream** value) override;
  HRESULT STDMETHODCALLTYPE get_FileMappingHandle(HANDLE* value) override;
  HRESULT STDMETHODCALLTYPE Close() override;

  // Null once closed. Streams hold the lock shared while they copy, Close() exclusive.
  std::uint8_t* lock_data();
  void unlock_data();
  std::uint64_t size() const { return size_; }
  // A duplicate of the mapping for another view of it; nullptr once closed.
  HANDLE duplicate_mapping();

 private:
  SharedBuffer() = default;
  ~SharedBuffer() override;

  SRWLOCK lock_ = SRWLOCK_INIT;
  HANDLE mapping_ = nullptr;
  std::uint8_t* data_ = nullptr;
  std::uint64_t size_ = 0;
};

// The page's ArrayBuffer over a posted buffer: its own mapped view, read-only when the buffer
// was posted read-only (a write then faults, as a script's write is refused).
class PageView {
 public:
  PageView(HANDLE mapping, std::uint64_t size, bool writable);
  ~PageView();
  PageView(const PageView&) = delete;
  PageView& operator=(const PageView&) = delete;
  std::uint8_t* data() const { return data_; }
  std::uint64_t size() const { return size_; }
  bool writable() const { return writable_; }

 private:
  HANDLE mapping_;
  std::uint8_t* data_ = nullptr;
  std::uint64_t size_;
  bool writable_;
};

}  // namespace vantor::standin
