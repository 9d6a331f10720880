#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/documents/document_paths.hpp"
#include "core/documents/saving.hpp"
#include "core/text/path_text.hpp"
#include "fake_ports.hpp"
#include "platform_services.hpp"

#if defined(_WIN32)
// windows.h first: the other Windows headers need its types.
#include <windows.h>

#include <aclapi.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vantor::testing {
namespace {

void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string text_of(const Bytes& bytes) {
  const auto view = bytes.view();
  return {reinterpret_cast<const char*>(view.data()), view.size()};
}

// What a folder holds, by name: a save must leave nothing else behind.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(path_text(entry.path().filename()));
  std::ranges::sort(names);
  return names;
}

// Marks a file read-only the way its user would: the read-only attribute on Windows, no
// write permission for anybody on POSIX.
void make_read_only(const std::filesystem::path& path) {
  std::filesystem::permissions(path,
                               std::filesystem::perms::owner_write |
                                   std::filesystem::perms::group_write |
                                   std::filesystem::perms::others_write,
                               std::filesystem::perm_options::remove);
}

class FileSystemContract : public ::testing::Test {
 protected:
  TempDir dir;
  PlatformFileSystem files;
  PlatformTextCase text_case;
  CountingRandom random;
};

TEST_F(FileSystemContract, StatusTellsFilesFoldersAndMissingPathsApart) {
  write_file(dir / "a.docx", "12345");
  auto file = files.status(dir / "a.docx");
  ASSERT_TRUE(file.has_value()) << file.error().message();
  EXPECT_TRUE(file->regular);
  EXPECT_FALSE(file->directory);
  EXPECT_EQ(file->size, 5U);
  EXPECT_TRUE(file->writable);

  auto folder = files.status(dir.path());
  ASSERT_TRUE(folder.has_value());
  EXPECT_TRUE(folder->directory);
  EXPECT_FALSE(folder->regular);

  for (const auto& missing : {dir / "missing.docx", dir / "missing" / "a.docx"}) {
    auto status = files.status(missing);
    ASSERT_FALSE(status.has_value()) << path_text(missing);
    EXPECT_EQ(status.error(), std::errc::no_such_file_or_directory) << path_text(missing);
  }

  make_read_only(dir / "a.docx");
  auto read_only = files.status(dir / "a.docx");
  ASSERT_TRUE(read_only.has_value());
  EXPECT_FALSE(read_only->writable);
}

TEST_F(FileSystemContract, ReadAllReadsRegularFilesWholeAndRefusesTheRest) {
  write_file(dir / "empty.docx", "");
  std::string large(3 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < large.size(); ++i)
    large[i] = static_cast<char>(i * 7 + i / 4096);
  write_file(dir / "large.docx", large);

  auto empty = files.read_all(dir / "empty.docx");
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_EQ((*empty)->size(), 0U);
  auto read = files.read_all(dir / "large.docx");
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ((*read)->size(), large.size());
  EXPECT_TRUE(text_of(**read) == large);

  auto missing = files.read_all(dir / "missing.docx");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  std::filesystem::create_directory(dir / "folder.docx");
  EXPECT_FALSE(files.read_all(dir / "folder.docx").has_value());
}

// The user's other program keeps the document open for writing: reading it must neither
// fail nor keep it from writing, and what was read stays as it was read.
TEST_F(FileSystemContract, ReadAllTakesASnapshotWithoutLockingOutAWriter) {
  std::ofstream writer(dir / "open.docx", std::ios::binary);
  writer << "first";
  writer.flush();
  auto read = files.read_all(dir / "open.docx");
  ASSERT_TRUE(read.has_value()) << read.error().message();
  writer << " and more";
  writer.flush();
  ASSERT_TRUE(writer.good());
  EXPECT_EQ(text_of(**read), "first");
  writer.close();
  EXPECT_EQ(read_file(dir / "open.docx"), "first and more");
  // Nor is it held afterwards: it can be replaced and removed.
  write_file(dir / "new.docx", "new");
  EXPECT_FALSE(files.rename_replace(dir / "new.docx", dir / "open.docx"));
  EXPECT_FALSE(files.remove(dir / "open.docx"));
}

// Reading beneath a folder: what a relative path may name, and how each refusal reads. Links
// are the platform's own matter (POSIX links in the Linux file system's tests); everything
// else answers alike.
TEST_F(FileSystemContract, ReadBeneathReadsOnlyRegularFilesInsideTheFolder) {
  const auto folder = dir.path() / "export";
  std::filesystem::create_directories(folder / "blobs" / "sub");
  write_file(folder / "blobs" / "a.bin", "draft");
  write_file(folder / "blobs" / "big.bin", std::string(11, 'x'));
  write_file(dir.path() / "secret.bin", "secret");

  auto read = files.read_beneath(folder, std::filesystem::path("blobs") / "a.bin", 10);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(text_of(**read), "draft");

  struct Case {
    std::filesystem::path relative;
    std::errc error;
  };
  for (const Case& c : {
         Case{"", std::errc::invalid_argument},
             Case{std::filesystem::path("blobs") / ".." / ".." / "secret.bin",
                  std::errc::invalid_argument},
             Case{std::filesystem::path("blobs") / "." / "a.bin", std::errc::invalid_argument},
             Case{dir.path() / "secret.bin", std::errc::invalid_argument},
             Case{std::filesystem::path("blobs") / "missing.bin",
                  std::errc::no_such_file_or_directory},
             Case{std::filesystem::path("gone") / "a.bin", std::errc::no_such_file_or_directory},
             Case{std::filesystem::path("blobs") / "a.bin" / "x.bin", std::errc::not_a_directory},
             Case{std::filesystem::path("blobs") / "sub", std::errc::is_a_directory},
             Case{std::filesystem::path("blobs") / "big.bin", std::errc::file_too_large},
#if defined(_WIN32)
             // A stream, a device and a name Windows would shorten name no file in the folder.
             Case{std::filesystem::path("blobs") / "a.bin:hidden", std::errc::invalid_argument},
             Case{std::filesystem::path("blobs") / "CON", std::errc::invalid_argument},
             Case{std::filesystem::path("blobs") / "a.bin.", std::errc::invalid_argument},
#endif
       }) {
    auto refused = files.read_beneath(folder, c.relative, 10);
    ASSERT_FALSE(refused.has_value()) << path_text(c.relative);
    EXPECT_TRUE(refused.error() == c.error)
        << path_text(c.relative) << ": " << refused.error().message();
  }
}

TEST_F(FileSystemContract, CreateNewNeverTouchesAnExistingFile) {
  write_file(dir / "a.docx", "mine");
  auto again = files.create_new(dir / "a.docx");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), std::errc::file_exists);
  EXPECT_EQ(read_file(dir / "a.docx"), "mine");

  auto created = files.create_new(dir / "b.docx");
  ASSERT_TRUE(created.has_value()) << created.error().message();
  EXPECT_FALSE((*created)->write_all(*make_bytes("fresh")));
  EXPECT_FALSE((*created)->sync());
  EXPECT_FALSE((*created)->close());
  EXPECT_EQ(read_file(dir / "b.docx"), "fresh");
  auto status = files.status(dir / "b.docx");
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->writable);

  auto in_missing_folder = files.create_new(dir / "missing" / "c.docx");
  ASSERT_FALSE(in_missing_folder.has_value());
  EXPECT_EQ(in_missing_folder.error(), std::errc::no_such_file_or_directory);
}

#if defined(_WIN32)
// Who a file's DACL lets in, and with which rights; denials are kept with no rights.
struct Grant {
  std::vector<std::byte> sid;
  ACCESS_MASK rights = 0;
};

std::vector<Grant> grants_of(const std::filesystem::path& path) {
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::vector<Grant> grants;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &acl, nullptr, &descriptor) != ERROR_SUCCESS) {
    ADD_FAILURE() << "no security information";
    return grants;
  }
  if (acl == nullptr)
    grants.push_back({{}, GENERIC_ALL});  // no DACL at all: everybody may do everything
  for (DWORD i = 0; acl != nullptr && i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(acl, i, &ace) || static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE)
      continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    auto* sid = reinterpret_cast<PSID>(&allowed->SidStart);
    const auto* bytes = static_cast<const std::byte*>(sid);
    grants.push_back({{bytes, bytes + GetLengthSid(sid)}, allowed->Mask});
  }
  LocalFree(descriptor);
  return grants;
}

std::vector<std::byte> local_system() {
  std::vector<std::byte> sid(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(sid.size());
  CreateWellKnownSid(WinLocalSystemSid, nullptr, sid.data(), &size);
  sid.resize(size);
  return sid;
}

std::vector<std::byte> current_user() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  std::vector<std::byte> buffer(512);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size);
  CloseHandle(token);
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  const auto* bytes = static_cast<const std::byte*>(sid);
  return {bytes, bytes + GetLengthSid(sid)};
}
#endif

TEST_F(FileSystemContract, CreatePrivateMakesAFileOnlyItsOwnerMayUse) {
  auto created = files.create_private(dir / "secret.docx");
  ASSERT_TRUE(created.has_value()) << created.error().message();
  EXPECT_FALSE((*created)->write_all(*make_bytes("only mine")));
  EXPECT_FALSE((*created)->close());
  EXPECT_EQ(read_file(dir / "secret.docx"), "only mine");
#if defined(_WIN32)
  // The user may use it; nobody else but the operating system itself (which Wine lets into
  // every file) gets any right.
  bool owner_may = false;
  for (const Grant& grant : grants_of(dir / "secret.docx")) {
    if (grant.sid == current_user()) {
      owner_may = (grant.rights & FILE_GENERIC_WRITE) == FILE_GENERIC_WRITE;
    } else if (grant.sid != local_system()) {
      EXPECT_EQ(grant.rights, 0U) << "a right for somebody else";
    }
  }
  EXPECT_TRUE(owner_may);
#else
  struct stat info {};
  ASSERT_EQ(::stat((dir / "secret.docx").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);
#endif
  EXPECT_EQ(files.create_private(dir / "secret.docx").error(), std::errc::file_exists);
}

TEST_F(FileSystemContract, RenameReplaceSwapsTheTargetInOneStep) {
  write_file(dir / "new.tmp", "new");
  write_file(dir / "a.docx", "old");
  EXPECT_FALSE(files.rename_replace(dir / "new.tmp", dir / "a.docx"));
  EXPECT_EQ(read_file(dir / "a.docx"), "new");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.docx"});

  // A missing source changes nothing.
  EXPECT_EQ(files.rename_replace(dir / "gone.tmp", dir / "a.docx"),
            std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_file(dir / "a.docx"), "new");
  EXPECT_FALSE(files.sync_folder(dir.path()));
}

// A document its user marked read-only and then chose again in the save dialog: it gets the
// new content and stays read-only, with nothing left beside it. (The page's plain save
// refuses such a target first, with "EACCES", because it is not writable.)
TEST_F(FileSystemContract, AReplacingSaveOfAReadOnlyDocumentKeepsItReadOnly) {
  const auto target = dir.path() / path_from_text("보고서.docx");
  write_file(target, "old");
  make_read_only(target);
  auto before = files.status(target);
  ASSERT_TRUE(before.has_value());
  ASSERT_FALSE(before->writable);

  ASSERT_FALSE(write_atomically(files, random, target, *make_bytes("new")));
  EXPECT_EQ(read_file(target), "new");
  auto after = files.status(target);
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->writable);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"보고서.docx"});
  // And it can still be removed, as any file in a folder its user may write.
  EXPECT_FALSE(files.remove(target));
  EXPECT_FALSE(std::filesystem::exists(target));
}

// Bytes whose writing fails halfway, as a page that dies while its buffer is written does.
class FailingBytes final : public Bytes {
 public:
  std::uint64_t size() const override { return 8; }
  std::span<const std::byte> view() const override { return {}; }
  std::error_code write_into(OutputFile& out) const override {
    if (auto error = out.write_all(*make_bytes("half")))
      return error;
    return std::make_error_code(std::errc::io_error);
  }
};

// The platform's files, with one step of a save failing after the real work was done, as
// a disk that reports the failure late would.
class LateFailure final : public FileSystem {
 public:
  enum class Step { sync, close, rename };
  LateFailure(FileSystem& real, Step failing) : real_(real), failing_(failing) {}

  std::expected<FileStatus, std::error_code> status(const std::filesystem::path& path) override {
    return real_.status(path);
  }
  std::expected<SharedBytes, std::error_code> read_all(const std::filesystem::path& path) override {
    return real_.read_all(path);
  }
  std::expected<std::unique_ptr<OutputFile>, std::error_code> create_new(
      const std::filesystem::path& path) override {
    return wrap(real_.create_new(path));
  }
  std::expected<std::unique_ptr<OutputFile>, std::error_code> create_private(
      const std::filesystem::path& path) override {
    return wrap(real_.create_private(path));
  }
  std::expected<std::unique_ptr<OutputFile>, std::error_code> create_unnamed(
      const std::filesystem::path& folder, bool owner_only) override {
    return wrap(real_.create_unnamed(folder, owner_only));
  }
  std::error_code rename_replace(const std::filesystem::path& from,
                                 const std::filesystem::path& to) override {
    return failing_ == Step::rename ? std::make_error_code(std::errc::no_space_on_device)
                                    : real_.rename_replace(from, to);
  }
  std::error_code sync_folder(const std::filesystem::path& folder) override {
    return real_.sync_folder(folder);
  }
  std::error_code remove(const std::filesystem::path& path) override { return real_.remove(path); }

 private:
  class Output final : public OutputFile {
   public:
    Output(std::unique_ptr<OutputFile> real, Step failing)
        : real_(std::move(real)), failing_(failing) {}
    std::error_code set_permissions(const FilePermissions& permissions) override {
      return real_->set_permissions(permissions);
    }
    std::error_code write_all(const Bytes& bytes) override { return real_->write_all(bytes); }
    std::error_code sync() override { return late(Step::sync, real_->sync()); }
    std::error_code close() override { return late(Step::close, real_->close()); }
    int native_handle() const override { return real_->native_handle(); }
    std::error_code name_as(const std::filesystem::path& path) override {
      return real_->name_as(path);
    }

   private:
    std::error_code late(Step step, std::error_code real) {
      return failing_ == step ? std::make_error_code(std::errc::io_error) : real;
    }
    std::unique_ptr<OutputFile> real_;
    Step failing_;
  };

  std::expected<std::unique_ptr<OutputFile>, std::error_code> wrap(
      std::expected<std::unique_ptr<OutputFile>, std::error_code> file) {
    if (!file)
      return file;
    return std::make_unique<Output>(std::move(*file), failing_);
  }

  FileSystem& real_;
  Step failing_;
};

TEST_F(FileSystemContract, ASaveThatFailsOnTheDiskKeepsTheOriginal) {
  const auto target = dir / "a.docx";
  write_file(target, "original");
  // The bytes never arrive whole.
  EXPECT_TRUE(write_atomically(files, random, target, FailingBytes{}));
  EXPECT_EQ(read_file(target), "original");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.docx"});

  for (const auto step :
       {LateFailure::Step::sync, LateFailure::Step::close, LateFailure::Step::rename}) {
    LateFailure failing(files, step);
    const std::error_code error = write_atomically(failing, random, target, *make_bytes("new"));
    EXPECT_TRUE(error) << static_cast<int>(step);
    EXPECT_EQ(reason_for(error), "write-failed");
    EXPECT_EQ(read_file(target), "original") << static_cast<int>(step);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.docx"}) << static_cast<int>(step);
  }
}

TEST_F(FileSystemContract, CanonicalPathsAndKeysNameTheFileNotTheSpelling) {
  std::filesystem::create_directory(dir / "sub");
  write_file(dir / "Report.docx", "r");
  const std::string key = path_key(files, text_case, dir / "Report.docx");
  EXPECT_EQ(path_key(files, text_case, dir / "sub" / ".." / "." / "Report.docx"), key);
  auto canonical = files.canonical(dir / "sub" / ".." / "Report.docx");
  ASSERT_TRUE(canonical.has_value()) << canonical.error().message();
  EXPECT_EQ(path_text(canonical->filename()), "Report.docx");
  EXPECT_EQ(files.canonical(dir / "missing.docx").error(), std::errc::no_such_file_or_directory);

  std::error_code link_error;
  std::filesystem::create_symlink(dir / "Report.docx", dir / "link.docx", link_error);
  // Windows lets only some users make links; POSIX lets everybody.
  if (!link_error) {
    EXPECT_EQ(path_key(files, text_case, dir / "link.docx"), key);
  } else {
#if !defined(_WIN32)
    ADD_FAILURE() << link_error.message();
#endif
  }

  // Windows names ignore letter case, POSIX names do not: there "REPORT.DOCX" is another file.
  const std::string other_case = path_key(files, text_case, dir / "REPORT.DOCX");
  if (files.names_ignore_case()) {
    EXPECT_EQ(other_case, key);
  } else {
    EXPECT_NE(other_case, key);
    write_file(dir / "REPORT.DOCX", "R");
    EXPECT_EQ(read_file(dir / "Report.docx"), "r");
  }
#if defined(_WIN32)
  EXPECT_TRUE(files.names_ignore_case());
  // The extended-length spelling of the same file has the same key.
  auto extended = std::filesystem::path(
      L"\\\\?\\" + canonical->native().substr(canonical->native().starts_with(L"\\\\?\\") ? 4 : 0));
  EXPECT_EQ(path_key(files, text_case, extended), key);
  EXPECT_FALSE(path_key(files, text_case, extended).starts_with("\\\\?\\"));
#else
  EXPECT_FALSE(files.names_ignore_case());
#endif
}

#if defined(_WIN32)
// Names Windows would give another meaning: a device, a stream of another file, a name with
// its trailing dots or spaces silently dropped (so another file). Every operation refuses
// them plainly, and the folder, with the document they resemble, stays as it was.
TEST_F(FileSystemContract, NamesWindowsWouldMisreadAreRefusedAndLoseNothing) {
  write_file(dir / "a.docx", "keep");
  for (const wchar_t* name :
       {L"CON", L"nul.docx", L"Com1.docx", L"lpt9.hwp", L"aux .docx", L"CONOUT$", L"a.docx.",
        L"a.docx ", L"a.docx. .", L"a.docx:evil", L"a.docx::$DATA", L"a?.docx", L"a*.docx"}) {
    const std::string shown = path_text(name);
    for (const auto& path :
         {dir.path() / name, std::filesystem::path(L"\\\\?\\") += dir.path() / name}) {
      EXPECT_EQ(files.status(path).error(), std::errc::invalid_argument) << shown;
      EXPECT_EQ(files.read_all(path).error(), std::errc::invalid_argument) << shown;
      EXPECT_EQ(files.create_new(path).error(), std::errc::invalid_argument) << shown;
      EXPECT_EQ(files.canonical(path).error(), std::errc::invalid_argument) << shown;
      EXPECT_EQ(write_atomically(files, random, path, *make_bytes("lost?")),
                std::errc::invalid_argument)
          << shown;
    }
    EXPECT_EQ(files.rename_replace(dir / "a.docx", dir.path() / name), std::errc::invalid_argument)
        << shown;
    EXPECT_EQ(read_file(dir / "a.docx"), "keep") << shown;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.docx"}) << shown;
  }
  // The device namespace is no place for documents.
  EXPECT_EQ(files.status(L"\\\\.\\C:\\").error(), std::errc::invalid_argument);
  EXPECT_EQ(files.create_new(L"\\\\.\\pipe\\vantor-test").error(), std::errc::invalid_argument);
}

// A share that is not there answers like a missing file, in both spellings of UNC.
TEST_F(FileSystemContract, AMissingShareIsAnsweredLikeAMissingFile) {
  for (const wchar_t* path : {L"\\\\no-such-server.invalid\\share\\a.docx",
                              L"\\\\?\\UNC\\no-such-server.invalid\\share\\a.docx"}) {
    EXPECT_FALSE(files.status(path).has_value());
    EXPECT_FALSE(files.read_all(path).has_value());
    EXPECT_TRUE(write_atomically(files, random, path, *make_bytes("x")));
  }
}

// Makes every folder of `path` through the extended-length form, which has no MAX_PATH.
void make_long_folders(const std::filesystem::path& path) {
  std::wstring built;
  for (const auto& part : path) {
    built = built.empty() ? part.native() : (std::filesystem::path(built) / part).native();
    if (built.size() > 3)
      CreateDirectoryW((L"\\\\?\\" + built).c_str(), nullptr);
  }
}

// names_in for a folder past MAX_PATH, which the standard library cannot list here.
std::vector<std::string> long_names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW((L"\\\\?\\" + folder.native() + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE)
    return names;
  do {
    const std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..")
      names.push_back(path_text(found.cFileName));
  } while (FindNextFileW(search, &found));
  FindClose(search);
  std::ranges::sort(names);
  return names;
}

// Past MAX_PATH the files work as anywhere else; at Windows' own limit of 32,767 units
// they are refused with an error, never cut or crashed on.
TEST_F(FileSystemContract, LongPathsWorkPastMaxPathAndAreRefusedPastTheirLimit) {
  std::filesystem::path folder = dir.path();
  for (int i = 0; i < 6; ++i)
    folder /= std::wstring(100, static_cast<wchar_t>(L'a' + i));
  make_long_folders(folder);
  const auto target = folder / L"긴 경로.docx";
  ASSERT_GT(target.native().size(), 600U);
  ASSERT_FALSE(write_atomically(files, random, target, *make_bytes("far")));
  ASSERT_FALSE(write_atomically(files, random, target, *make_bytes("farther")));
  auto read = files.read_all(target);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(text_of(**read), "farther");
  auto status = files.status(target);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->size, 7U);
  auto canonical = files.canonical(target);
  ASSERT_TRUE(canonical.has_value()) << canonical.error().message();
  EXPECT_TRUE(canonical->native().starts_with(L"\\\\?\\"));
  EXPECT_EQ(path_key(files, text_case, target),
            text_case.lower(path_text(canonical->native().substr(4))));
  EXPECT_EQ(long_names_in(folder), std::vector<std::string>{"긴 경로.docx"});

  std::wstring longest = dir.path().native();
  while (longest.size() + 201 < 32767)
    longest += L"\\" + std::wstring(200, L'x');
  longest += L"\\" + std::wstring(32767 - longest.size() - 1, L'x');
  ASSERT_EQ(longest.size(), 32767U);
  EXPECT_FALSE(files.status(longest).has_value());
  EXPECT_FALSE(files.read_all(longest).has_value());
  EXPECT_TRUE(write_atomically(files, random, longest, *make_bytes("x")));
  EXPECT_EQ(files.create_new(longest + L".docx").error(), std::errc::filename_too_long);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{std::string(100, 'a')});
}
#endif

}  // namespace
}  // namespace vantor::testing
