#include "platform/windows/files/known_folders.hpp"

// windows.h first: the other Windows headers need its types.
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <string>

#include "core/app_identity.hpp"
#include "core/text/path_text.hpp"

namespace vantor {
namespace {

std::optional<std::filesystem::path> known_folder(const KNOWNFOLDERID& id) {
  PWSTR text = nullptr;
  const HRESULT result = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &text);
  std::optional<std::filesystem::path> folder;
  if (SUCCEEDED(result) && text != nullptr && text[0] != L'\0')
    folder = std::filesystem::path(text);
  CoTaskMemFree(text);  // also on failure, as the documentation asks; null is fine
  return folder;
}

std::filesystem::path app_id_folder() {
  return path_from_text(kAppId);
}

}  // namespace

// GetModuleFileNameW cuts the name to the buffer without failing; a cut name fills the
// buffer exactly, so the buffer grows until the name fits (an installation may sit deeper
// than MAX_PATH).
std::optional<std::filesystem::path> KnownFolders::resource_folder() {
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    if (length == 0)
      return std::nullopt;
    if (length < name.size()) {
      name.resize(length);
      break;
    }
    if (name.size() >= 32768)
      return std::nullopt;
    name.resize(name.size() * 2);
  }
  return std::filesystem::path(std::move(name)).parent_path();
}

std::optional<std::filesystem::path> KnownFolders::app_data_folder() {
  auto roaming = known_folder(FOLDERID_RoamingAppData);
  if (!roaming)
    return std::nullopt;
  return *roaming / app_id_folder();
}

std::optional<std::filesystem::path> KnownFolders::log_folder() {
  auto local = known_folder(FOLDERID_LocalAppData);
  if (!local)
    return std::nullopt;
  return *local / app_id_folder() / L"logs";
}

std::optional<std::filesystem::path> webview_data_folder() {
  auto local = known_folder(FOLDERID_LocalAppData);
  if (!local)
    return std::nullopt;
  return *local / app_id_folder() / L"webview";
}

std::optional<std::filesystem::path> KnownFolders::documents_folder() {
  return known_folder(FOLDERID_Documents);
}

std::optional<std::filesystem::path> KnownFolders::roaming_folder() {
  return known_folder(FOLDERID_RoamingAppData);
}

}  // namespace vantor
