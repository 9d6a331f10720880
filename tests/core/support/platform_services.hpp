#pragma once

// The real file system and letter case of the platform the tests were built for: the core's
// tests read and write real files, on Linux and under Wine alike.

#if defined(_WIN32)
#include "platform/windows/files/win32_file_system.hpp"
#include "platform/windows/system/win32_text_case.hpp"
#else
#include "platform/linux/files/posix_file_system.hpp"
#include "platform/linux/system/icu_text_case.hpp"
#endif

namespace vantor::testing {

#if defined(_WIN32)
using PlatformFileSystem = Win32FileSystem;
using PlatformTextCase = Win32TextCase;
#else
using PlatformFileSystem = PosixFileSystem;
using PlatformTextCase = IcuTextCase;
#endif

}  // namespace vantor::testing
