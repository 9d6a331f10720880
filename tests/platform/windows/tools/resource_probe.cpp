// Prints what Windows itself reads from a program's resources, one "name=value" per line:
// the version resource's fields, the number of images in its first icon group, and its
// manifest's text. The startup test compares them with what the program must carry.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/windows/system/wide_text.hpp"

namespace {

void print(const char* name, const std::string& value) {
  std::printf("%s=%s\n", name, value.c_str());
}

// Prints nothing when the program has no readable version resource, so a missing line is the only
// sign of failure.
void print_version(const wchar_t* program) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(program, &ignored);
  std::vector<unsigned char> block(size);
  if (size == 0 || !GetFileVersionInfoW(program, 0, size, block.data()))
    return;
  // VerQueryValueW hands back pointers into block rather than copies, so block has to outlive each
  // use of fixed and value.
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length)) {
    // Each DWORD packs two 16-bit parts, high word first: an MS value of 0x00010002 prints as
    // "1.2". Four parts of at most 65535 need 24 bytes with dots and terminator, so 64 is ample.
    char text[64];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u",
                  static_cast<unsigned>(HIWORD(fixed->dwFileVersionMS)),
                  static_cast<unsigned>(LOWORD(fixed->dwFileVersionMS)),
                  static_cast<unsigned>(HIWORD(fixed->dwFileVersionLS)),
                  static_cast<unsigned>(LOWORD(fixed->dwFileVersionLS)));
    print("FixedFileVersion", text);
    std::snprintf(text, sizeof text, "%u.%u.%u.%u",
                  static_cast<unsigned>(HIWORD(fixed->dwProductVersionMS)),
                  static_cast<unsigned>(LOWORD(fixed->dwProductVersionMS)),
                  static_cast<unsigned>(HIWORD(fixed->dwProductVersionLS)),
                  static_cast<unsigned>(LOWORD(fixed->dwProductVersionLS)));
    print("FixedProductVersion", text);
  }
  for (const wchar_t* field :
       {L"CompanyName", L"FileDescription", L"FileVersion", L"ProductName", L"ProductVersion"}) {
    wchar_t* value = nullptr;
    // Only the string table keyed 040904B0 is searched; a field stored solely under another key
    // prints no line.
    const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + field;
    if (VerQueryValueW(block.data(), path.c_str(), reinterpret_cast<void**>(&value), &length))
      print(vantor::utf8_from_wide(field).c_str(), vantor::utf8_from_wide(value));
  }
}

// An icon group resource: a header of three WORDs (the last is the image count).
BOOL CALLBACK first_icon_group(HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR) {
  HRSRC found = FindResourceW(module, name, type);
  const auto* header = static_cast<const WORD*>(LockResource(LoadResource(module, found)));
  if (header)
    print("IconImages", std::to_string(header[2]));
  // FALSE ends the enumeration, so only the first group is reported.
  return FALSE;
}

void print_resources(const wchar_t* program) {
  // Mapped as data, the program's resources can be read without running any of its code.
  HMODULE module =
      LoadLibraryExW(program, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (!module)
    return;
  EnumResourceNamesW(module, RT_GROUP_ICON, first_icon_group, 0);
  if (HRSRC manifest = FindResourceW(module, MAKEINTRESOURCEW(1), RT_MANIFEST)) {
    const auto* text = static_cast<const char*>(LockResource(LoadResource(module, manifest)));
    // Resource data need not end in a zero byte, so the length comes from SizeofResource.
    std::string body(text, SizeofResource(module, manifest));
    // Keeps the manifest on one output line; a CR LF pair becomes two spaces.
    for (char& c : body) {
      if (c == '\n' || c == '\r')
        c = ' ';
    }
    print("Manifest", body);
  }
  FreeLibrary(module);
}

}  // namespace

int main() {
  int count = 0;
  LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  // The count includes the probe's own name, so exactly one argument, the program's path, is
  // accepted.
  if (!arguments || count != 2)
    return 2;
  print_version(arguments[1]);
  print_resources(arguments[1]);
  std::fflush(stdout);
  return 0;
}
