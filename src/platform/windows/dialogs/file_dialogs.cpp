#include "platform/windows/dialogs/file_dialogs.hpp"

#include <objbase.h>
#include <shobjidl.h>
#include <wrl/client.h>

#include <system_error>
#include <thread>
#include <utility>

#include "platform/windows/dialogs/message_box.hpp"
#include "platform/windows/system/wide_text.hpp"

namespace vantor::windows_edition {
namespace {

using Microsoft::WRL::ComPtr;

// One entry of the dialog's type list: "문서 (*.hwp;*.docx)" with "*.hwp;*.docx". Windows
// compares the patterns without regard to case, so *.docx also shows REPORT.DOCX.
struct TypeEntry {
  std::wstring label;
  std::wstring patterns;
};

TypeEntry type_entry(const FileFilter& filter) {
  std::wstring patterns;
  for (const auto& extension : filter.extensions) {
    if (!patterns.empty())
      patterns += L';';
    patterns += L"*." + wide_from_utf8(extension);
  }
  return {wide_from_utf8(filter.name) + L" (" + patterns + L")", patterns};
}

struct SaveRequest {
  HWND owner = nullptr;
  std::wstring title;         // empty: the system's own
  std::wstring start_folder;  // empty: the system's choice
  std::wstring file_name;
  std::optional<TypeEntry> type;
  std::wstring default_extension;  // without the dot; empty: none
};

std::optional<std::string> file_system_path(IShellItem* item) {
  PWSTR path = nullptr;
  if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) || path == nullptr)
    return std::nullopt;
  std::string text = utf8_from_wide(path);
  CoTaskMemFree(path);
  return text;
}

// Shows the dialog on its own thread, a single-threaded apartment as the shell's dialogs
// require, and waits for it there. The calling thread may belong to a pool whose apartment
// is someone else's business, and the UI thread must go on running its loop: the dialog
// sends messages to its owner (disabling and enabling it, activation), which that loop
// answers.
template <typename Answer, typename Show>
std::optional<Answer> on_dialog_thread(HWND owner, Show show) {
  // Owned by a window of this very thread, the dialog would wait for this thread's loop,
  // which the join below stops.
  if (owner != nullptr && GetWindowThreadProcessId(owner, nullptr) == GetCurrentThreadId())
    return std::nullopt;
  std::optional<Answer> answer;
  try {
    std::thread dialog_thread([&] {
      const HRESULT com =
          CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
      if (FAILED(com))
        return;
      answer = show();
      CoUninitialize();
    });
    dialog_thread.join();
  } catch (const std::system_error&) {
    return std::nullopt;  // no thread for it: as if it could not be shown
  }
  return answer;
}

// Adds options to the dialog's own defaults rather than replacing them.
bool add_options(IFileDialog* dialog, FILEOPENDIALOGOPTIONS wanted) {
  FILEOPENDIALOGOPTIONS options = 0;
  if (FAILED(dialog->GetOptions(&options)))
    return false;
  return SUCCEEDED(dialog->SetOptions(options | wanted));
}

bool set_type(IFileDialog* dialog, const TypeEntry& type) {
  const COMDLG_FILTERSPEC filter{type.label.c_str(), type.patterns.c_str()};
  return SUCCEEDED(dialog->SetFileTypes(1, &filter)) && SUCCEEDED(dialog->SetFileTypeIndex(1));
}

// Cancel and every failure give nothing: the caller cannot tell them apart and need not.
std::optional<std::vector<std::string>> show_open(HWND owner, bool multiple,
                                                  const std::optional<TypeEntry>& type) {
  ComPtr<IFileOpenDialog> dialog;
  if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                              IID_PPV_ARGS(&dialog))))
    return std::nullopt;
  // Only files with a path: a document is read through the file system, never through a
  // shell namespace item (a phone, a library) without one.
  FILEOPENDIALOGOPTIONS wanted = FOS_FORCEFILESYSTEM | FOS_FILEMUSTEXIST;
  if (multiple)
    wanted |= FOS_ALLOWMULTISELECT;
  if (!add_options(dialog.Get(), wanted))
    return std::nullopt;
  if (type && !set_type(dialog.Get(), *type))
    return std::nullopt;
  if (FAILED(dialog->Show(owner)))
    return std::nullopt;

  ComPtr<IShellItemArray> results;
  DWORD count = 0;
  if (FAILED(dialog->GetResults(&results)) || FAILED(results->GetCount(&count)))
    return std::nullopt;
  std::vector<std::string> paths;
  for (DWORD index = 0; index < count; ++index) {
    ComPtr<IShellItem> item;
    if (FAILED(results->GetItemAt(index, &item)))
      continue;
    if (auto path = file_system_path(item.Get()))
      paths.push_back(std::move(*path));
  }
  if (paths.empty())
    return std::nullopt;
  return paths;
}

std::optional<std::string> show_save(const SaveRequest& request) {
  ComPtr<IFileSaveDialog> dialog;
  if (FAILED(CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER,
                              IID_PPV_ARGS(&dialog))))
    return std::nullopt;
  // The dialog asks before it replaces a file: the page has no other chance to.
  if (!add_options(dialog.Get(), FOS_FORCEFILESYSTEM | FOS_OVERWRITEPROMPT))
    return std::nullopt;
  if (!request.title.empty() && FAILED(dialog->SetTitle(request.title.c_str())))
    return std::nullopt;
  if (!request.start_folder.empty()) {
    // A folder that is gone or unreachable is no reason to fail: the dialog then opens
    // where the system would.
    ComPtr<IShellItem> folder;
    if (SUCCEEDED(SHCreateItemFromParsingName(request.start_folder.c_str(), nullptr,
                                              IID_PPV_ARGS(&folder))))
      dialog->SetFolder(folder.Get());
  }
  if (!request.file_name.empty() && FAILED(dialog->SetFileName(request.file_name.c_str())))
    return std::nullopt;
  if (request.type && !set_type(dialog.Get(), *request.type))
    return std::nullopt;
  // A name typed without its extension still gets the document's own.
  if (!request.default_extension.empty())
    dialog->SetDefaultExtension(request.default_extension.c_str());
  if (FAILED(dialog->Show(request.owner)))
    return std::nullopt;

  ComPtr<IShellItem> item;
  if (FAILED(dialog->GetResult(&item)))
    return std::nullopt;
  return file_system_path(item.Get());
}

// The extension of a file name, without the dot; empty when it has none (".profile" is a
// name, not an extension).
std::wstring extension_of(const std::wstring& name) {
  const auto dot = name.find_last_of(L'.');
  if (dot == std::wstring::npos || dot == 0 || dot + 1 == name.size())
    return {};
  return name.substr(dot + 1);
}

}  // namespace

Win32Dialogs::Win32Dialogs(std::function<HWND(const WindowLabel&)> owner_of)
    : owner_of_(std::move(owner_of)) {}

std::optional<std::vector<std::string>> Win32Dialogs::choose_files_to_open(
    const OpenDialogOptions& options) {
  // The page that asked is gone with its window: nobody waits for the answer.
  HWND owner = owner_of_(options.owner);
  if (owner == nullptr)
    return std::nullopt;
  std::optional<TypeEntry> type;
  if (options.filter)
    type = type_entry(*options.filter);
  return on_dialog_thread<std::vector<std::string>>(
      owner, [&] { return show_open(owner, options.multiple, type); });
}

std::optional<std::string> Win32Dialogs::choose_file_to_save(const SaveDialogOptions& options) {
  HWND owner = owner_of_(options.owner);
  if (owner == nullptr)
    return std::nullopt;
  SaveRequest request;
  request.owner = owner;
  request.title = wide_from_utf8(options.title);
  request.start_folder = wide_from_utf8(options.start_folder);
  request.file_name = wide_from_utf8(options.file_name);
  if (options.filter) {
    request.type = type_entry(*options.filter);
    if (!options.filter->extensions.empty())
      request.default_extension = wide_from_utf8(options.filter->extensions.front());
  }
  return on_dialog_thread<std::string>(owner, [&] { return show_save(request); });
}

void Win32Dialogs::show_warning(const std::string& caption, const std::string& text) {
  show_warning_box(caption, text);
}

std::optional<std::string> choose_download_path(HWND owner, const std::string& proposed_name) {
  SaveRequest request;
  request.owner = owner;
  request.file_name = wide_from_utf8(proposed_name);
  request.default_extension = extension_of(request.file_name);
  return on_dialog_thread<std::string>(owner, [&] { return show_save(request); });
}

}  // namespace vantor::windows_edition
