// What installer_test.sh cannot do from outside Windows:
//   race <setup.exe>
//       runs the setup program twice at once: the first waits (on a handle it inherits)
//       until the second has run; prints both exit statuses; ends with 0 when the first
//       installed (0) and the second was refused (2).
//   update <setup.exe> <installed program>
//       this process is the running program: the updater hands it the setup program and
//       the program ends; the setup program, once this process has ended, installs and
//       starts the new version.
//   wait <text>...
//       waits until no process whose image path holds one of the texts (any case) runs.
#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/windows/updates/nsis_installer.hpp"

using namespace vantor;

namespace {

constexpr int kRefused = 2;

HANDLE run(const std::wstring& program, const std::wstring& arguments, HANDLE inherited) {
  std::wstring line = quote_argument(program) + L" " + arguments;
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  SIZE_T size = 0;
  std::vector<unsigned char> storage;
  DWORD flags = 0;
  if (inherited != nullptr) {
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage.resize(size);
    startup.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    ::InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &size);
    ::UpdateProcThreadAttribute(startup.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                &inherited, sizeof(inherited), nullptr, nullptr);
    flags = EXTENDED_STARTUPINFO_PRESENT;
  }
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, inherited != nullptr, flags,
                        nullptr, nullptr, &startup.StartupInfo, &process)) {
    std::fprintf(stderr, "cannot start the setup program: %lu\n", ::GetLastError());
    std::exit(1);
  }
  ::CloseHandle(process.hThread);
  return process.hProcess;
}

DWORD wait_for(HANDLE process) {
  ::WaitForSingleObject(process, INFINITE);
  DWORD status = 0;
  ::GetExitCodeProcess(process, &status);
  ::CloseHandle(process);
  return status;
}

int race(const std::wstring& setup) {
  SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
  const HANDLE go = ::CreateEventW(&inheritable, TRUE, FALSE, nullptr);
  const HANDLE first =
      run(setup, L"/S /WAITHANDLE=" + std::to_wstring(reinterpret_cast<std::uintptr_t>(go)), go);
  // The first setup takes its mutex before it waits; the second starts once it holds it.
  for (;;) {
    const HANDLE mutex = ::OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\kr.vantor.office.setup");
    if (mutex != nullptr) {
      ::CloseHandle(mutex);
      break;
    }
    if (::WaitForSingleObject(first, 20) == WAIT_OBJECT_0) {
      std::fprintf(stderr, "the first setup ended before it took its mutex\n");
      return 1;
    }
  }
  const DWORD second_status = wait_for(run(setup, L"/S", nullptr));
  ::SetEvent(go);
  const DWORD first_status = wait_for(first);
  std::printf("first=%lu second=%lu\n", first_status, second_status);
  return first_status == 0 && second_status == kRefused ? 0 : 1;
}

int update(const std::wstring& setup, const std::wstring& program) {
  std::ifstream in(std::filesystem::path(setup), std::ios::binary);
  const std::vector<char> text((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::byte> bytes(text.size());
  std::transform(text.begin(), text.end(), bytes.begin(), [](char c) { return std::byte(c); });
  bool ended = false;
  NsisInstaller installer(program, [&] { ended = true; });
  const auto installed = installer.install("0.4.7", VectorBytes(std::move(bytes)));
  if (!installed) {
    std::fprintf(stderr, "install failed: %s\n", installed.error().message.c_str());
    return 1;
  }
  installer.restart();
  return ended ? 0 : 1;
}

std::wstring lower(std::wstring text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
  return text;
}

int wait(const std::vector<std::wstring>& texts) {
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE)
    return 1;
  std::vector<HANDLE> running;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == ::GetCurrentProcessId())
      continue;
    const HANDLE process =
        ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
    if (process == nullptr)
      continue;
    wchar_t image[MAX_PATH * 2];
    DWORD length = MAX_PATH * 2;
    std::wstring name = ::QueryFullProcessImageNameW(process, 0, image, &length)
                            ? std::wstring(image, length)
                            : std::wstring(entry.szExeFile);
    name = lower(name);
    const bool wanted = std::any_of(texts.begin(), texts.end(), [&](const std::wstring& text) {
      return name.find(lower(text)) != std::wstring::npos;
    });
    if (wanted)
      running.push_back(process);
    else
      ::CloseHandle(process);
  }
  ::CloseHandle(snapshot);
  for (HANDLE process : running)
    wait_for(process);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"race" && argc == 3)
    return race(argv[2]);
  if (mode == L"update" && argc == 4)
    return update(argv[2], argv[3]);
  if (mode == L"wait" && argc >= 3)
    return wait(std::vector<std::wstring>(argv + 2, argv + argc));
  std::fprintf(stderr, "usage: race SETUP | update SETUP PROGRAM | wait TEXT...\n");
  return 2;
}
