/*
 * Installs an update by writing the package to a private file in the temporary folder and starting
 * it as a silent setup program that waits for this process to end. install() runs the steps in
 * order: it checks the installation and the package before touching the disk, sweeps older setup
 * files, writes the new one, then starts it with an inheritable handle to this process. Until the
 * setup program has started, a failure after the write deletes the file again. restart() then runs
 * the callback meant to end the program.
 */
#include "platform/windows/updates/nsis_installer.hpp"

#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "core/text/path_text.hpp"
#include "platform/windows/system/unique_handle.hpp"
#include "platform/windows/system/user_security.hpp"

namespace vantor {
namespace fs = std::filesystem;

namespace {

// The sweep finds files by this prefix and private_setup_path names them with it, so both must
// keep using the same one.
constexpr std::wstring_view kSetupPrefix = L"vantor-office-setup-";
// An installation the setup program made has its uninstaller beside the program; a
// program run from anywhere else (a build folder, a copied folder) does not update itself.
constexpr std::wstring_view kUninstaller = L"uninstall.exe";

std::error_code last_error() {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

// Copies a T out of the bytes, which need not be aligned for it. The size is compared by
// subtraction because offset + sizeof(T) could wrap: with 64 bytes and offset 62, 2 remain and a
// DWORD is refused.
template <class T>
bool read_at(std::span<const std::byte> bytes, std::size_t offset, T& value) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T))
    return false;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return true;
}

fs::path user_temporary_folder() {
  wchar_t buffer[MAX_PATH + 1];
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, buffer);
  // When the buffer is too small the call returns the size it needs, so a length above MAX_PATH
  // means nothing usable was written. The empty path tells install() there is no folder.
  if (length == 0 || length > MAX_PATH)
    return {};
  return fs::path(std::wstring(buffer, length));
}

// Setup programs of earlier updates: each one ran from its own file, which it could not
// delete while it ran. One still running (or any file in use) stays.
void sweep_setup_programs(const fs::path& folder) {
  const std::wstring pattern = (folder / (std::wstring(kSetupPrefix) + L"*.exe")).native();
  WIN32_FIND_DATAW found;
  const HANDLE search = ::FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE)
    return;
  do {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
      ::DeleteFileW((folder / found.cFileName).c_str());
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
}

// Starts `command_line` with `inherited` as the only handle the child inherits. The setup
// program must outlive this process: it leaves a job that would end it with us, where the
// job allows it.
Result<void> start_setup(const fs::path& setup, std::wstring command_line, HANDLE inherited) {
  // The first call only reports how many bytes the list needs; its failure is expected. The
  // storage is declared before list_owner so that it is still there when the list is deleted.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size))
    return fail("cannot prepare the setup program's start", last_error());
  const std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>,
                        decltype(&::DeleteProcThreadAttributeList)>
      list_owner(attributes, &::DeleteProcThreadAttributeList);
  // The list keeps the address of inherited, not its value, so the variable must stay alive until
  // the process is created. Inheritance has to be on for the call as well; the list only narrows
  // it to this one handle.
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &inherited,
                                   sizeof(inherited), nullptr, nullptr)) {
    return fail("cannot prepare the setup program's start", last_error());
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION process{};
  const fs::path folder = setup.parent_path();
  const DWORD base_flags = EXTENDED_STARTUPINFO_PRESENT;
  // The application name is given: the program is never looked up through the command line.
  BOOL started = ::CreateProcessW(setup.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                  base_flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, folder.c_str(),
                                  &startup.StartupInfo, &process);
  // Windows answers access denied when the job forbids leaving it. The second try drops only that
  // flag, and the setup program then stays in our job.
  if (!started && ::GetLastError() == ERROR_ACCESS_DENIED) {
    started = ::CreateProcessW(setup.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                               base_flags, nullptr, folder.c_str(), &startup.StartupInfo, &process);
  }
  if (!started)
    return fail("cannot start the setup program", last_error());
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  // Success means the process was started, not that the installation worked. Closing our two
  // handles does not end it.
  return {};
}

}  // namespace

ReleaseTarget windows_release_target(std::string current_version) {
  return ReleaseTarget{std::move(current_version), "windows", "x86_64", "nsis"};
}

// Follows the headers to the optional header and judges the kind of program from them alone. With
// e_lfanew at 128 the signature is read at 128, the file header at 132, the optional header's
// magic at 152 and the subsystem at 220.
Result<void> check_setup_program(std::span<const std::byte> bytes) {
  IMAGE_DOS_HEADER dos{};
  if (!read_at(bytes, 0, dos) || dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew < 0)
    return fail("the package is not a Windows program");
  // A negative offset was refused above; cast to size_t it would become a huge one.
  const auto at = static_cast<std::size_t>(dos.e_lfanew);
  DWORD signature = 0;
  IMAGE_FILE_HEADER file{};
  WORD magic = 0;
  if (!read_at(bytes, at, signature) || signature != IMAGE_NT_SIGNATURE ||
      !read_at(bytes, at + sizeof(signature), file)) {
    return fail("the package is not a Windows program");
  }
  const std::size_t optional_at = at + sizeof(signature) + sizeof(file);
  if (file.Machine != IMAGE_FILE_MACHINE_AMD64 || !read_at(bytes, optional_at, magic) ||
      magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    return fail("the package is not a 64-bit x86 Windows program");
  }
  IMAGE_OPTIONAL_HEADER64 optional{};
  // The header must declare itself long enough to hold the subsystem, and the bytes must really be
  // there. Only this field of optional is filled in.
  if (file.SizeOfOptionalHeader < offsetof(IMAGE_OPTIONAL_HEADER64, Subsystem) + sizeof(WORD) ||
      !read_at(bytes, optional_at + offsetof(IMAGE_OPTIONAL_HEADER64, Subsystem),
               optional.Subsystem)) {
    return fail("the package is not a Windows program");
  }
  if ((file.Characteristics & IMAGE_FILE_EXECUTABLE_IMAGE) == 0 ||
      (file.Characteristics & IMAGE_FILE_DLL) != 0 ||
      optional.Subsystem != IMAGE_SUBSYSTEM_WINDOWS_GUI) {
    return fail("the package is not a setup program");
  }
  return {};
}

// Sixteen random bytes become 32 hex digits, so the name cannot be foretold and a clash is
// practically impossible. It also fits the sweep's pattern, which lets a later update delete the
// file.
Result<fs::path> private_setup_path(const fs::path& folder) {
  unsigned char random[16];
  if (!BCRYPT_SUCCESS(
          ::BCryptGenRandom(nullptr, random, sizeof(random), BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    return fail("cannot name the setup program's file");
  }
  std::wstring name(kSetupPrefix);
  constexpr wchar_t kDigits[] = L"0123456789abcdef";
  for (unsigned char byte : random) {
    // High half first: 0xA7 gives "a7".
    name += kDigits[byte >> 4];
    name += kDigits[byte & 0xF];
  }
  return folder / (name + L".exe");
}

// On success the file is complete, flushed and closed. It has to be closed before it is started,
// since it was opened without sharing.
Result<void> write_private_file(const fs::path& path, std::span<const std::byte> bytes) {
  auto security = OwnerOnlySecurity::create();
  if (!security)
    return std::unexpected(security.error());
  // CREATE_NEW: never a file someone placed under this name beforehand; no sharing while
  // it is written.
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, security->attributes(),
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE)
    return fail("cannot create " + path_text(path), last_error());
  // The error is taken first because closing and deleting may replace it, and the file is closed
  // before the delete because the open handle shares nothing.
  const auto abandon = [&](std::string what) {
    const auto error = last_error();
    file.reset();
    ::DeleteFileW(path.c_str());
    return fail(what + " " + path_text(path), error);
  };
  while (!bytes.empty()) {
    // WriteFile counts in 32 bits, so a larger package goes in pieces of at most 1 GiB.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file.get(), bytes.data(), chunk, &written, nullptr) || written == 0)
      return abandon("cannot write");
    // A short write is no failure; the next pass goes on from the first unwritten byte.
    bytes = bytes.subspan(written);
  }
  if (!::FlushFileBuffers(file.get()))
    return abandon("cannot flush");
  if (!::CloseHandle(file.release())) {
    ::DeleteFileW(path.c_str());
    return fail("cannot close " + path_text(path), last_error());
  }
  return {};
}

std::wstring quote_argument(std::wstring_view argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos)
    return std::wstring(argument);
  std::wstring quoted = L"\"";
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < argument.size() && argument[i] == L'\\') {
      ++backslashes;
      ++i;
    }
    if (i == argument.size()) {
      // Before the closing quote every backslash is doubled, so none escapes it.
      quoted.append(backslashes * 2, L'\\');
      break;
    }
    if (argument[i] == L'"') {
      // Doubled backslashes stand for themselves and the extra one escapes the quote: one
      // backslash before a quote becomes three.
      quoted.append(backslashes * 2 + 1, L'\\');
      quoted += L'"';
    } else {
      quoted.append(backslashes, L'\\');
      quoted += argument[i];
    }
  }
  quoted += L'"';
  return quoted;
}

// NSIS takes /D= only as the last parameter and unquoted, even with spaces, so the folder goes in
// raw and nothing may follow it. The result looks like C:\T\s.exe /S /WAITHANDLE=312 /RESTART
// /D=C:\Program Files\X.
Result<std::wstring> setup_command_line(const fs::path& setup, std::uintptr_t wait_handle,
                                        const fs::path& folder) {
  const std::wstring& target = folder.native();
  if (!folder.is_absolute() || target.starts_with(L"\\\\?\\"))
    return fail("the installation folder is not a plain absolute path: " + path_text(folder));
  for (wchar_t unit : target) {
    if (unit == L'"' || unit < 0x20)
      return fail("the installation folder cannot be given to the setup program: " +
                  path_text(folder));
  }
  return quote_argument(setup.native()) + L" /S /WAITHANDLE=" + std::to_wstring(wait_handle) +
         L" /RESTART /D=" + target;
}

NsisInstaller::NsisInstaller(fs::path program, std::function<void()> end_program,
                             fs::path temporary_folder)
    : program_(std::move(program)),
      end_program_(std::move(end_program)),
      temporary_folder_(std::move(temporary_folder)) {}

Result<void> NsisInstaller::install(const std::string&, const Bytes& package) {
  const fs::path folder = program_.parent_path();
  std::error_code error;
  // With the error argument a failed look-up gives false instead of throwing, and counts as no
  // uninstaller.
  if (!fs::is_regular_file(folder / kUninstaller, error))
    return fail("this installation does not update itself (no uninstall.exe beside the program)");
  if (auto checked = check_setup_program(package.view()); !checked)
    return checked;
  const fs::path temporary =
      temporary_folder_.empty() ? user_temporary_folder() : temporary_folder_;
  if (temporary.empty())
    return fail("the user has no temporary folder");

  // Swept before the new file exists, as its name would match too.
  sweep_setup_programs(temporary);
  auto setup = private_setup_path(temporary);
  if (!setup)
    return std::unexpected(setup.error());
  if (auto written = write_private_file(*setup, package.view()); !written)
    return written;
  // From here on the setup file is on disk, so each failure goes through this to remove it.
  const auto abandon = [&](Error failure) {
    ::DeleteFileW(setup->c_str());
    return std::unexpected(std::move(failure));
  };

  // The setup program waits on this: our own process, as a handle it inherits.
  HANDLE self = nullptr;
  // GetCurrentProcess gives a pseudo handle that would mean the child itself once used there. The
  // duplicate is a real handle, inheritable and good only for waiting.
  if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentProcess(), ::GetCurrentProcess(), &self,
                         SYNCHRONIZE, TRUE, 0)) {
    return abandon(Error{"cannot hand this process to the setup program", last_error()});
  }
  // Closes our copy on return; the child has its own. An inherited handle keeps its value, so the
  // number on the command line holds in the child.
  const UniqueHandle self_owner(self);
  auto command_line = setup_command_line(*setup, reinterpret_cast<std::uintptr_t>(self), folder);
  if (!command_line)
    return abandon(command_line.error());
  if (auto started = start_setup(*setup, std::move(*command_line), self); !started)
    return abandon(started.error());
  return {};
}

// The setup program started by install() waits until this process is gone, so the callback has to
// lead to its end.
void NsisInstaller::restart() {
  end_program_();
}

}  // namespace vantor
