// Stands in for the program inside the installer the tests build: a GUI program that, when
// VANTOR_STAND_IN_LOG names a file, appends its command line to it and ends. The tests see
// from it that the setup program started the installed version.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  wchar_t log[MAX_PATH];
  const DWORD length = ::GetEnvironmentVariableW(L"VANTOR_STAND_IN_LOG", log, MAX_PATH);
  if (length == 0 || length >= MAX_PATH)
    return 0;
  const HANDLE file = ::CreateFileW(log, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return 1;
  // UTF-8, one line per start, for the test script to read.
  char line[4096];
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, ::GetCommandLineW(), -1, line,
                                         sizeof(line) - 1, nullptr, nullptr);
  if (size > 0) {
    line[size - 1] = '\n';
    DWORD written = 0;
    ::WriteFile(file, line, static_cast<DWORD>(size), &written, nullptr);
  }
  ::CloseHandle(file);
  return 0;
}
