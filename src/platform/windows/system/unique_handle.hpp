#pragma once

#include <windows.h>

#include <memory>

namespace vantor {

// A kernel handle closed with its owner. Windows answers failure with null from some calls
// and INVALID_HANDLE_VALUE from others; neither is closed. Threads: as the handle allows.
struct HandleCloser {
  void operator()(HANDLE handle) const {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
      ::CloseHandle(handle);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

}  // namespace vantor
