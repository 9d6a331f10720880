// The Windows updater's own steps. The whole update (a real setup program waiting for the
// program to end) runs in installer_test.sh.
#include "platform/windows/updates/nsis_installer.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "core/update/signed_updater.hpp"
#include "platform/windows/system/user_security.hpp"

namespace vantor {
namespace {

namespace fs = std::filesystem;

// Reads as char, since file streams work in char, then copies into std::byte; binary mode keeps CR
// LF pairs intact. A file that cannot be opened gives an empty vector instead of an error, so a
// caller that relies on content has to check the size.
std::vector<std::byte> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> text((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::byte> bytes(text.size());
  std::memcpy(bytes.data(), text.data(), text.size());
  return bytes;
}

std::vector<std::byte> bytes_of(std::string_view text) {
  std::vector<std::byte> bytes(text.size());
  std::memcpy(bytes.data(), text.data(), text.size());
  return bytes;
}

// A 64-bit GUI program of the system's own, as a setup program is.
std::vector<std::byte> gui_program() {
  // The call returns the length without the terminating null, which is what the wstring
  // constructor needs. A 32-bit build of this test would be redirected to the 32-bit system folder
  // and read a program of the wrong kind.
  wchar_t folder[MAX_PATH];
  const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH);
  return read_bytes(fs::path(std::wstring(folder, length)) / L"notepad.exe");
}

// Gives each test a folder named after the process and the test, so parallel runs do not meet.
// NsisInstallerTest builds its own folders inside this one and relies on this TearDown to remove
// them.
class PrivateFolder : public testing::Test {
 protected:
  void SetUp() override {
    const auto* test = testing::UnitTest::GetInstance()->current_test_info();
    folder_ = fs::temp_directory_path() /
              ("vantor-updates-" + std::to_string(::GetCurrentProcessId()) + "-" + test->name());
    // Process IDs are reused, so a folder left by an earlier run could carry the same name; the
    // tests count on starting empty.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override {
    // The overload with an error code does not throw for a failed removal, such as a file still
    // held open, so cleaning up cannot fail a test that passed.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  bool empty() const { return fs::is_empty(folder_); }
  fs::path folder_;
};

using PrivateFileTest = PrivateFolder;

TEST_F(PrivateFileTest, IsCreatedNewAndOnlyItsUserMayOpenIt) {
  auto path = private_setup_path(folder_);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->parent_path(), folder_);
  EXPECT_TRUE(path->filename().native().starts_with(L"vantor-office-setup-"));
  EXPECT_EQ(path->extension(), L".exe");
  // Nothing has been written at the first path yet, so the second name must differ by itself and
  // not because an existing file was stepped over.
  EXPECT_NE(*path, private_setup_path(folder_).value());

  const auto bytes = bytes_of("setup program bytes");
  ASSERT_TRUE(write_private_file(*path, bytes).has_value());
  EXPECT_EQ(read_bytes(*path), bytes);

  // owner and dacl will point into the block that descriptor receives. Only descriptor is freed,
  // and not before the last comparison.
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoW(path->c_str(), SE_FILE_OBJECT,
                                    OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                    nullptr, &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  PSID user = nullptr;
  ASSERT_TRUE(::ConvertStringSidToSidW(current_user_sid().value().c_str(), &user));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(::GetSecurityDescriptorControl(descriptor, &control, &revision));
  EXPECT_TRUE(::EqualSid(owner, user));
  // A null DACL grants everyone full access and has no entries to walk, so it is ruled out before
  // AceCount is read.
  ASSERT_NE(dacl, nullptr);
  // Nobody but the user: a file made without this security also lets Everyone read it.
  // Wine keeps no DACL of its own for a file, it shows the Unix mode bits, always with an
  // entry for SYSTEM and never as protected; Windows keeps the one entry it was given.
  PSID system = nullptr;
  ASSERT_TRUE(::ConvertStringSidToSidW(L"SY", &system));
  const bool wine =
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  if (!wine) {
    EXPECT_TRUE(control & SE_DACL_PROTECTED) << "inherits the folder's entries";
    EXPECT_EQ(dacl->AceCount, 1);
  }
  for (WORD index = 0; index < dacl->AceCount; ++index) {
    void* ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, index, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // Only entries that plainly allow access are compared with the user; a deny entry, for
    // instance, gives nobody anything.
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE)
      continue;
    // The SID is stored inside the entry, beginning at SidStart, so the address of that field is
    // the SID itself. It belongs to the descriptor and is not freed separately.
    PSID grantee = &allowed->SidStart;
    EXPECT_TRUE(::EqualSid(grantee, user) || (wine && ::EqualSid(grantee, system)))
        << "access for another than the user, entry " << index;
  }
  ::LocalFree(system);
  ::LocalFree(user);
  ::LocalFree(descriptor);
}

TEST_F(PrivateFileTest, NeverWritesThroughAFileThatIsAlreadyThere) {
  const fs::path path = folder_ / L"vantor-office-setup-placed.exe";
  // The temporary stream closes at the end of this statement, so the content is on file and no
  // handle of this test is open when the write is tried.
  std::ofstream(path, std::ios::binary) << "placed by someone else";
  const auto written = write_private_file(path, bytes_of("setup"));
  ASSERT_FALSE(written.has_value());
  // This code means that creation itself was refused because the name was taken. Together with the
  // unchanged content below it rules out opening, truncating or replacing the placed file.
  EXPECT_EQ(written.error().code.value(), ERROR_FILE_EXISTS);
  EXPECT_EQ(read_bytes(path), bytes_of("placed by someone else"));
}

// Offsets into a PE image, for the variations below.
std::size_t pe_offset(const std::vector<std::byte>& image) {
  // Copied out with memcpy because a byte buffer promises no alignment for a LONG. The image must
  // hold at least a whole DOS header, as nothing is checked here.
  LONG at = 0;
  std::memcpy(&at, image.data() + offsetof(IMAGE_DOS_HEADER, e_lfanew), sizeof(at));
  return static_cast<std::size_t>(at);
}

TEST(SetupProgramCheck, AcceptsOnlyA64BitGuiProgram) {
  const auto program = gui_program();
  // An unreadable program would arrive as an empty vector, and pe_offset below would then read
  // outside it.
  ASSERT_GT(program.size(), 1024u);
  EXPECT_TRUE(check_setup_program(program).has_value());

  const std::size_t pe = pe_offset(program);
  // The signature takes 4 bytes and the file header 20, and the optional header follows. With the
  // signature at 0xF8, file is 0xFC and optional is 0x110.
  const std::size_t file = pe + 4;
  const std::size_t optional = file + sizeof(IMAGE_FILE_HEADER);
  // Returns a copy of the accepted program with a single WORD overwritten. As the rest stays
  // valid, a refusal can be put down to that one field.
  const auto with = [&](std::size_t offset, WORD value) {
    auto changed = program;
    std::memcpy(changed.data() + offset, &value, sizeof(value));
    return changed;
  };
  // The real flags are kept so that the DLL case adds one bit to them instead of replacing the
  // whole set.
  WORD characteristics = 0;
  std::memcpy(&characteristics,
              program.data() + file + offsetof(IMAGE_FILE_HEADER, Characteristics),
              sizeof(characteristics));
  // The cuts stop at different depths: 64 bytes are exactly a DOS header, so the PE offset can be
  // read but what it points to is gone; pe + 8 keeps the signature and 4 of the file header's 20
  // bytes.
  const struct {
    const char* what;
    std::vector<std::byte> bytes;
  } refused[] = {
      {"nothing", {}},
      {"text", bytes_of("#!/bin/sh\necho not a program\n")},
      {"only a DOS header", std::vector<std::byte>(program.begin(), program.begin() + 64)},
      {"cut inside its headers", std::vector<std::byte>(program.begin(), program.begin() + pe + 8)},
      {"no PE signature", with(pe, 0x4141)},
      {"a 32-bit x86 program",
       with(file + offsetof(IMAGE_FILE_HEADER, Machine), IMAGE_FILE_MACHINE_I386)},
      {"an ARM64 program", with(file + offsetof(IMAGE_FILE_HEADER, Machine), 0xAA64)},
      {"a DLL",
       with(file + offsetof(IMAGE_FILE_HEADER, Characteristics), characteristics | IMAGE_FILE_DLL)},
      {"a console program",
       with(optional + offsetof(IMAGE_OPTIONAL_HEADER64, Subsystem), IMAGE_SUBSYSTEM_WINDOWS_CUI)},
      {"a header that points past the end", with(offsetof(IMAGE_DOS_HEADER, e_lfanew), 0xFFF0)},
  };
  for (const auto& [what, bytes] : refused)
    EXPECT_FALSE(check_setup_program(bytes).has_value()) << what;
}

class NsisInstallerTest : public PrivateFolder {
 protected:
  // The base must run first: it sets folder_, from which both paths here are made.
  void SetUp() override {
    PrivateFolder::SetUp();
    installation_ = folder_ / L"VantorOffice";
    temporary_ = folder_ / L"temp";
    fs::create_directories(installation_);
    fs::create_directories(temporary_);
  }
  // An installation is recognised here by uninstall.exe beside the program; vantor-office.exe
  // itself is not created. The callback counts instead of ending the process, and it holds this,
  // so the installer must not outlive the fixture.
  NsisInstaller installer(bool installed) {
    if (installed)
      std::ofstream(installation_ / L"uninstall.exe") << "uninstaller";
    return NsisInstaller(
        installation_ / L"vantor-office.exe", [this] { ++ended_; }, temporary_);
  }
  fs::path installation_;
  fs::path temporary_;
  int ended_ = 0;
};

TEST_F(NsisInstallerTest, RefusesAPackageThatIsNotASetupProgram) {
  // Installed, so that the refusal can only come from the package; the next test turns this around
  // with a valid program and no uninstaller.
  auto nsis = installer(true);
  const auto result = nsis.install("0.4.8", VectorBytes(bytes_of("PK\x03\x04 a zip archive")));
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().message.find("not a Windows program"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(temporary_)) << "wrote a package it refused";
}

TEST_F(NsisInstallerTest, AProgramOutsideAnInstallationDoesNotUpdateItself) {
  auto nsis = installer(false);
  const auto result = nsis.install("0.4.8", VectorBytes(gui_program()));
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().message.find("does not update itself"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(temporary_));
}

TEST_F(NsisInstallerTest, RestartEndsTheProgram) {
  auto nsis = installer(true);
  nsis.restart();
  EXPECT_EQ(ended_, 1);
}

// CommandLineToArgvW reads the first word by simpler rules, without backslash escapes, so callers
// put a program name in front. The strings are copied out because the array and its texts are one
// block, released by a single LocalFree.
std::vector<std::wstring> split(const std::wstring& line) {
  int count = 0;
  LPWSTR* parts = ::CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::wstring> arguments(parts, parts + count);
  ::LocalFree(parts);
  return arguments;
}

TEST(CommandLine, EveryArgumentReadsBackUnchanged) {
  for (const std::wstring argument : {
           // An empty argument has to be written as a pair of quotes, or it would vanish and shift
           // next into its place.
           L"",
           L"plain",
           L"with space",
           L"tab\there",
           L"quote\"inside",
           L"\"",
           L"trailing\\",
           L"trailing space\\",
           L"C:\\Program Files\\",
           L"\\\\server\\share\\a b\\",
           L"many\\\\\"quotes\\\"",
           L"\\\"",
           L"문서 폴더\\보고서.hwp",
       }) {
    const auto arguments = split(L"program.exe " + quote_argument(argument) + L" next");
    ASSERT_EQ(arguments.size(), 3u) << quote_argument(argument);
    EXPECT_EQ(arguments[1], argument);
    EXPECT_EQ(arguments[2], L"next");
  }
}

TEST(CommandLine, TheSetupProgramGetsQuietModeTheHandleAndTheFolderLast) {
  const fs::path setup = L"C:\\Users\\A B\\AppData\\Local\\Temp\\vantor-office-setup-1f.exe";
  const fs::path folder = L"C:\\Users\\A B\\AppData\\Local\\Programs\\VantorOffice";
  const auto line = setup_command_line(setup, 0x1234, folder);
  ASSERT_TRUE(line.has_value());
  const auto arguments = split(*line);
  // Not an exact count: the unquoted folder holds a space, so this parser splits it in two and
  // gives 6 arguments.
  ASSERT_GE(arguments.size(), 5u);
  EXPECT_EQ(arguments[0], setup.native());
  EXPECT_EQ(arguments[1], L"/S");
  // The handle is passed in decimal: 0x1234 is 4660.
  EXPECT_EQ(arguments[2], L"/WAITHANDLE=4660");
  EXPECT_EQ(arguments[3], L"/RESTART");
  // NSIS reads /D= up to the end of the line, spaces and all, without quotes.
  EXPECT_TRUE(line->ends_with(L" /D=" + folder.native())) << *line;

  for (const fs::path& refused : {
           fs::path(L"Programs\\VantorOffice"),
           fs::path(L"C:\\Users\\A\"B\\VantorOffice"),
           fs::path(L"C:\\Users\\A\nB\\VantorOffice"),
           fs::path(L"\\\\?\\C:\\Users\\A\\VantorOffice"),
       }) {
    EXPECT_FALSE(setup_command_line(setup, 0x1234, refused).has_value()) << refused;
  }
}

TEST(ReleaseTarget, TheServiceHearsWindowsX8664Nsis) {
  const auto target = windows_release_target("0.4.7");
  // The bundle type is written with percent-encoded braces, %7B%7B for {{, so both spellings of a
  // placeholder have to be replaced.
  EXPECT_EQ(substitute_placeholders(
                "https://r.example/{{target}}/{{arch}}/%7B%7Bbundle_type%7D%7D/{{current_version}}",
                target),
            "https://r.example/windows/x86_64/nsis/0.4.7");
  // The entry for this platform must win over the top-level url and signature, and the Linux entry
  // must not be taken.
  const auto release = parse_release_description(
      R"({"version":"0.5.0","url":"https://top","signature":"top",
          "platforms":{"linux-x86_64":{"url":"https://l","signature":"l"},
                       "windows-x86_64":{"url":"https://w/setup.exe","signature":"w"}}})",
      target);
  // Both layers are checked, because the lines below dereference the result and then the optional
  // inside it.
  ASSERT_TRUE(release.has_value() && release->has_value());
  EXPECT_EQ((*release)->url, "https://w/setup.exe");
  EXPECT_EQ((*release)->signature, "w");
}

}  // namespace
}  // namespace vantor
