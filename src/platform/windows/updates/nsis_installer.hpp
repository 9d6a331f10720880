#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/ports/http_fetcher.hpp"
#include "core/update/signed_updater.hpp"

namespace vantor {

// What this edition tells the release service: Windows, x86-64, an NSIS setup program.
ReleaseTarget windows_release_target(std::string current_version);

// Updates an installation that the setup program made (vantor-office-<v>-setup.exe): the
// package is that setup program, signed. A running program cannot replace its own files, so
// install() writes the verified package to a private file of the user's temporary folder
// and starts it in quiet mode, told to wait for this process (by a handle it inherits, which
// cannot come to name another process) and to start the new version once installed; then
// restart() ends the program the way the end of a session does, and the setup program takes
// over. Leftover setup programs of earlier updates are swept at the next install.
//
// Threads: install on any but the UI thread; restart from any thread.
class NsisInstaller final : public PackageInstaller {
 public:
  // `program` is the running program; `end_program` ends this process as the end of a
  // session does (its pages have already agreed to close). `temporary_folder` defaults to
  // the user's own (GetTempPathW).
  NsisInstaller(std::filesystem::path program, std::function<void()> end_program,
                std::filesystem::path temporary_folder = {});

  Result<void> install(const std::string& version, const Bytes& package) override;
  void restart() override;

 private:
  std::filesystem::path program_;
  std::function<void()> end_program_;
  std::filesystem::path temporary_folder_;
};

// The parts of an install, exposed for tests.

// Accepts only what a setup program for this edition is: a 64-bit (x86-64) Windows GUI
// executable image, not a DLL.
Result<void> check_setup_program(std::span<const std::byte> bytes);

// A fresh name for a setup program in `folder`: vantor-office-setup-<32 hex>.exe.
Result<std::filesystem::path> private_setup_path(const std::filesystem::path& folder);

// Creates `path`, which must not exist yet, readable and writable by the current user
// alone (its security inherits nothing from the folder), and writes and flushes `bytes`.
// Nothing is left behind on failure.
Result<void> write_private_file(const std::filesystem::path& path,
                                std::span<const std::byte> bytes);

// One argument quoted so that CommandLineToArgvW and the C runtime read it back unchanged.
std::wstring quote_argument(std::wstring_view argument);

// The setup program's command line: "<setup>" /S /WAITHANDLE=<handle> /RESTART /D=<folder>.
// NSIS takes /D= last and unquoted, up to the end of the line: a folder that is not an
// absolute path or holds a quote or a control character is refused.
Result<std::wstring> setup_command_line(const std::filesystem::path& setup,
                                        std::uintptr_t wait_handle,
                                        const std::filesystem::path& folder);

}  // namespace vantor
