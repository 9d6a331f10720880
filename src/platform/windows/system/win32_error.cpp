/*
 * Sorts Windows error codes into the portable std::errc conditions, several codes to one
 * condition, and passes the rest through under their own number. The switch is the whole table: a
 * code added to a group compares equal to that condition from then on and no longer shows its
 * Windows number.
 */
#include "platform/windows/system/win32_error.hpp"

#include <windows.h>

namespace vantor {

std::error_code error_from_win32(unsigned long code) {
  auto generic = [](std::errc value) { return std::make_error_code(value); };
  switch (code) {
    // An empty error_code tests as false, so a zero code reads as no error.
    case ERROR_SUCCESS:
      return {};
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_NOT_FOUND:
      return generic(std::errc::no_such_file_or_directory);
    // A file another program holds open without sharing refuses us the same way a
    // permission does: the user must close it or choose another file.
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_CANNOT_MAKE:
    case ERROR_PRIVILEGE_NOT_HELD:
      return generic(std::errc::permission_denied);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return generic(std::errc::file_exists);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return generic(std::errc::no_space_on_device);
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY:
    case ERROR_INVALID_PARAMETER:
      return generic(std::errc::invalid_argument);
    case ERROR_FILENAME_EXCED_RANGE:
      return generic(std::errc::filename_too_long);
    case ERROR_NOT_SAME_DEVICE:
      return generic(std::errc::cross_device_link);
    case ERROR_DIR_NOT_EMPTY:
      return generic(std::errc::directory_not_empty);
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return generic(std::errc::not_enough_memory);
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
      return generic(std::errc::not_supported);
    case ERROR_OPERATION_ABORTED:
      return generic(std::errc::operation_canceled);
    case ERROR_CRC:
    case ERROR_IO_DEVICE:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
      return generic(std::errc::io_error);
    default:
      // ERROR_CANCELLED, for one, has no case above and comes back as 1223 in the system category.
      return {static_cast<int>(code), std::system_category()};
  }
}

// To be called straight after the failing call, since a Windows call in between may replace the
// thread's code.
std::error_code last_win32_error() {
  return error_from_win32(GetLastError());
}

}  // namespace vantor
