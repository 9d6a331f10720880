// Shows one of the shell's file dialogs as the program does: a top-level window whose UI
// thread runs its message loop, and the dialog asked for from a worker thread on that
// window's behalf. Prints each chosen path as "path <UTF-8 path>", or "none", then
// "owner-enabled <0|1>" once the dialog has closed.
//
// While it runs, a timer on the UI thread writes into the window's title how often it has
// fired and whether the window is enabled ("vantor probe owner 12 disabled"), so a test can
// watch from outside that the loop keeps running and the owner is disabled meanwhile.
//
//   open | open-multiple                         the document picker (one or several)
//   save TITLE FOLDER NAME EXTENSION              save as; EXTENSION "" for no filter
//   download NAME                                 the download destination prompt
//   on-ui-thread                                  save as, wrongly asked for on the UI thread
//   owner-gone                                    open, for a window that no longer exists
#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/dialogs/file_dialogs.hpp"
#include "platform/windows/system/wide_text.hpp"

namespace {

using vantor::windows_edition::Win32Dialogs;

constexpr UINT kAnswered = WM_APP + 1;
constexpr UINT_PTR kTickTimer = 1;

std::vector<std::string> arguments;
std::optional<std::vector<std::string>> answer;
int ticks = 0;

void print_answer(HWND window) {
  if (!answer) {
    std::printf("none\n");
  } else {
    for (const auto& path : *answer)
      std::printf("path %s\n", path.c_str());
  }
  std::printf("owner-enabled %d\n", IsWindowEnabled(window) ? 1 : 0);
  std::fflush(stdout);
}

LRESULT CALLBACK owner_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_TIMER: {
      ++ticks;
      const std::wstring title = L"vantor probe owner " + std::to_wstring(ticks) +
                                 (IsWindowEnabled(window) ? L" enabled" : L" disabled");
      SetWindowTextW(window, title.c_str());
      return 0;
    }
    case kAnswered:
      print_answer(window);
      DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

std::optional<std::vector<std::string>> one(std::optional<std::string> path) {
  if (!path)
    return std::nullopt;
  return std::vector<std::string>{std::move(*path)};
}

vantor::FileFilter documents() {
  return {"문서", {"hwp", "hwpx", "docx", "odt", "xlsx", "pdf", "pptx"}};
}

// Runs on a worker thread, as the core's commands do.
std::optional<std::vector<std::string>> ask(HWND owner) {
  const std::string& kind = arguments.at(1);
  Win32Dialogs dialogs([owner](const vantor::WindowLabel& label) -> HWND {
    return label == "main" ? owner : nullptr;
  });
  if (kind == "open" || kind == "open-multiple")
    return dialogs.choose_files_to_open({"main", kind == "open-multiple", documents()});
  if (kind == "owner-gone")
    return dialogs.choose_files_to_open({"w7", false, documents()});
  if (kind == "save") {
    vantor::SaveDialogOptions options{"main", arguments.at(2), arguments.at(3), arguments.at(4),
                                      std::nullopt};
    const std::string& extension = arguments.at(5);
    if (!extension.empty()) {
      std::string upper;
      for (char c : extension)
        upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      options.filter = vantor::FileFilter{upper, {extension}};
    }
    return one(dialogs.choose_file_to_save(options));
  }
  if (kind == "download")
    return one(vantor::windows_edition::choose_download_path(owner, arguments.at(2)));
  return std::nullopt;
}

}  // namespace

int main() {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr || count < 2)
    return 2;
  for (int index = 0; index < count; ++index)
    arguments.push_back(vantor::utf8_from_wide(wide[index]));
  LocalFree(wide);

  // The UI thread of the program is a single-threaded apartment too.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = owner_procedure;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"VantorProbeOwner";
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  RegisterClassW(&window_class);
  HWND owner =
      CreateWindowExW(0, window_class.lpszClassName, L"vantor probe owner", WS_OVERLAPPEDWINDOW,
                      100, 100, 640, 480, nullptr, nullptr, window_class.hInstance, nullptr);
  if (owner == nullptr)
    return 3;
  ShowWindow(owner, SW_SHOW);
  SetTimer(owner, kTickTimer, 100, nullptr);

  std::thread worker;
  if (arguments[1] == "on-ui-thread") {
    arguments = {arguments[0], "save", "다른 이름으로 저장", "", "문서.docx", "docx"};
    answer = ask(owner);
    PostMessageW(owner, kAnswered, 0, 0);
  } else {
    worker = std::thread([owner] {
      answer = ask(owner);
      PostMessageW(owner, kAnswered, 0, 0);
    });
  }

  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  if (worker.joinable())
    worker.join();
  CoUninitialize();
  return 0;
}
