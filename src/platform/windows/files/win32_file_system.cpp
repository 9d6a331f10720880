#include "platform/windows/files/win32_file_system.hpp"

#include <windows.h>

#include <aclapi.h>

#include <algorithm>
#include <iterator>
#include <new>
#include <utility>
#include <vector>

#include "platform/windows/files/win32_path.hpp"
#include "platform/windows/system/win32_error.hpp"

namespace vantor {
namespace {

// One ReadFile or WriteFile moves at most this much (they count in 32 bits).
constexpr DWORD kChunk = DWORD{1} << 26;
// Windows' own limit on a path, in UTF-16 units.
constexpr std::size_t kLongestPath = 32767;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

class UniqueHandle {
 public:
  explicit UniqueHandle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
  ~UniqueHandle() {
    if (*this)
      CloseHandle(handle_);
  }
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  HANDLE get() const { return handle_; }
  HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }
  explicit operator bool() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }

 private:
  HANDLE handle_;
};

// Opens an existing file or folder for `access`, following links, without locking anybody
// out of it.
std::expected<UniqueHandle, std::error_code> open_existing(const std::filesystem::path& path,
                                                           DWORD access, DWORD flags = 0) {
  auto native = win32_path(path);
  if (!native)
    return std::unexpected(native.error());
  UniqueHandle handle(CreateFileW(native->c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr));
  if (!handle)
    return std::unexpected(last_win32_error());
  return handle;
}

// A document's bytes in one heap block, filled once and then only read. Not zeroed first:
// every byte is written by the read that fills it.
class HeapBytes final : public Bytes {
 public:
  HeapBytes(std::unique_ptr<std::byte[]> data, std::uint64_t size)
      : data_(std::move(data)), size_(size) {}
  std::uint64_t size() const override { return size_; }
  std::span<const std::byte> view() const override {
    return {data_.get(), static_cast<std::size_t>(size_)};
  }

 private:
  std::unique_ptr<std::byte[]> data_;
  std::uint64_t size_;
};

std::error_code set_read_only(HANDLE file, bool read_only) {
  FILE_BASIC_INFO info{};
  if (!GetFileInformationByHandleEx(file, FileBasicInfo, &info, sizeof info))
    return last_win32_error();
  DWORD attributes = info.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL);
  attributes = read_only ? attributes | FILE_ATTRIBUTE_READONLY
                         : attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  if (attributes == info.FileAttributes)
    return {};
  // Zero would mean "leave the attributes as they are"; a file with none is NORMAL.
  info.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
  if (!SetFileInformationByHandle(file, FileBasicInfo, &info, sizeof info))
    return last_win32_error();
  return {};
}

// Threads: the one that created the file; not shared.
class Win32OutputFile final : public OutputFile {
 public:
  explicit Win32OutputFile(HANDLE handle) : handle_(handle) {}

  // Through the handle, which keeps its write access: a file made read-only here still
  // takes the bytes that follow.
  std::error_code set_permissions(const FilePermissions& permissions) override {
    return set_read_only(handle_.get(), (permissions.mode & FILE_ATTRIBUTE_READONLY) != 0);
  }

  std::error_code write_all(const Bytes& bytes) override {
    std::span<const std::byte> left = bytes.view();
    while (!left.empty()) {
      const auto chunk = static_cast<DWORD>(std::min<std::size_t>(left.size(), kChunk));
      DWORD written = 0;
      if (!WriteFile(handle_.get(), left.data(), chunk, &written, nullptr))
        return last_win32_error();
      // A write that stored nothing without an error would loop forever.
      if (written == 0)
        return std::make_error_code(std::errc::io_error);
      left = left.subspan(written);
    }
    return {};
  }

  std::error_code sync() override {
    if (!FlushFileBuffers(handle_.get()))
      return last_win32_error();
    return {};
  }

  std::error_code close() override {
    if (!CloseHandle(handle_.release()))
      return last_win32_error();
    return {};
  }

 private:
  UniqueHandle handle_;
};

// The current user's own SID, from the process token.
std::expected<std::vector<std::byte>, std::error_code> current_user_sid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw))
    return std::unexpected(last_win32_error());
  UniqueHandle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<std::byte> buffer(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
    return std::unexpected(last_win32_error());
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  std::vector<std::byte> sid(GetLengthSid(user->User.Sid));
  if (!CopySid(static_cast<DWORD>(sid.size()), sid.data(), user->User.Sid))
    return std::unexpected(last_win32_error());
  return sid;
}

std::expected<std::unique_ptr<OutputFile>, std::error_code> create_exclusive(
    const std::filesystem::path& path, SECURITY_ATTRIBUTES* security) {
  auto native = win32_path(path);
  if (!native)
    return std::unexpected(native.error());
  // Others may read it and may delete its name (so a failed save can remove it while it is
  // still open here), never write it.
  UniqueHandle handle(CreateFileW(native->c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_DELETE, security, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle)
    return std::unexpected(last_win32_error());
  return std::make_unique<Win32OutputFile>(handle.release());
}

DWORD attributes_of(const std::wstring& native) {
  return GetFileAttributesW(native.c_str());
}

// A replacing save's new content is private while it is written; a rename keeps a file's own
// access list, so without this step a document shared with others in its folder would
// become its owner's alone after a save. The target's list (and whether it inherits from
// its folder) is given to the new content just before the rename. When it cannot be read or
// given, the new content stays private: the safe side, and the save itself goes on.
void carry_access_list(const std::wstring& target, const std::wstring& replacement) {
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(target.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &list, nullptr, &descriptor) != ERROR_SUCCESS) {
    return;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (list && GetSecurityDescriptorControl(descriptor, &control, &revision)) {
    const SECURITY_INFORMATION inheritance = (control & SE_DACL_PROTECTED) != 0
                                                 ? PROTECTED_DACL_SECURITY_INFORMATION
                                                 : UNPROTECTED_DACL_SECURITY_INFORMATION;
    // Wine keeps access as Unix mode bits, and setting a list there rewrites the read-only
    // attribute too: the attributes the new content had are put back afterwards.
    const DWORD attributes = GetFileAttributesW(replacement.c_str());
    SetNamedSecurityInfoW(const_cast<LPWSTR>(replacement.c_str()), SE_FILE_OBJECT,
                          DACL_SECURITY_INFORMATION | inheritance, nullptr, nullptr, list, nullptr);
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        GetFileAttributesW(replacement.c_str()) != attributes) {
      SetFileAttributesW(replacement.c_str(), attributes);
    }
  }
  LocalFree(descriptor);
}

std::uint64_t size_of(const BY_HANDLE_FILE_INFORMATION& info) {
  return (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
}

// The file's bytes from its start, as many as `size` or up to where it ends now.
std::expected<SharedBytes, std::error_code> read_whole(HANDLE file, std::uint64_t size) {
  if (size > SIZE_MAX)
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  std::unique_ptr<std::byte[]> data(new (std::nothrow) std::byte[std::max<std::uint64_t>(size, 1)]);
  if (!data)
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  std::uint64_t done = 0;
  while (done < size) {
    const auto chunk = static_cast<DWORD>(std::min<std::uint64_t>(size - done, kChunk));
    DWORD got = 0;
    if (!ReadFile(file, data.get() + done, chunk, &got, nullptr))
      return std::unexpected(last_win32_error());
    if (got == 0)
      break;  // the file ended early
    done += got;
  }
  return std::make_shared<HeapBytes>(std::move(data), done);
}

// Opens an existing file or folder and keeps it where it is while the handle lives: others
// may read and write it, but not rename or delete it. Without `follow`, a link or other
// reparse point is opened itself rather than what it points at.
std::expected<UniqueHandle, std::error_code> open_held(const std::filesystem::path& path,
                                                       DWORD access, bool follow) {
  auto native = win32_path(path);
  if (!native)
    return std::unexpected(native.error());
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  UniqueHandle handle(CreateFileW(native->c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, flags, nullptr));
  if (!handle)
    return std::unexpected(last_win32_error());
  return handle;
}

}  // namespace

std::expected<std::filesystem::path, std::error_code> Win32FileSystem::canonical(
    const std::filesystem::path& path) {
  auto native = win32_path(path);
  if (!native)
    return std::unexpected(native.error());
  auto handle = open_existing(path, FILE_READ_ATTRIBUTES);
  if (!handle)
    return std::unexpected(handle.error());
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetFinalPathNameByHandleW(handle->get(), name.data(), static_cast<DWORD>(name.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) {
      if (GetLastError() != ERROR_MORE_DATA)
        return std::unexpected(last_win32_error());
      // Windows answers a short buffer with the size it needs. Wine fails with
      // ERROR_MORE_DATA instead, whatever the buffer, for any name past MAX_PATH: the
      // buffer grows once to the longest path there is, and after that the file (which
      // exists) is named by its full path, with "." and ".." resolved but links kept.
      if (name.size() > kLongestPath)
        return std::filesystem::path(std::move(*native));
      name.resize(kLongestPath + 1);
      continue;
    }
    if (length < name.size()) {
      name.resize(length);
      break;
    }
    name.resize(length);  // the size it needs, terminator included
  }
  return std::filesystem::path(std::move(name));
}

std::expected<FileStatus, std::error_code> Win32FileSystem::status(
    const std::filesystem::path& path) {
  auto handle = open_existing(path, FILE_READ_ATTRIBUTES);
  if (!handle)
    return std::unexpected(handle.error());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle->get(), &info))
    return std::unexpected(last_win32_error());
  FileStatus status;
  const bool disk = GetFileType(handle->get()) == FILE_TYPE_DISK;
  status.directory = disk && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  status.regular = disk && !status.directory;
  status.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  // The attribute is how a Windows user marks a document read-only. On a folder it means
  // something else (Explorer's customisation) and keeps nobody from writing in it.
  const bool read_only = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  status.writable = status.directory || !read_only;
  status.permissions.mode = read_only && !status.directory ? FILE_ATTRIBUTE_READONLY : 0;
  return status;
}

std::expected<SharedBytes, std::error_code> Win32FileSystem::read_all(
    const std::filesystem::path& path) {
  auto handle = open_existing(path, GENERIC_READ, FILE_FLAG_SEQUENTIAL_SCAN);
  if (!handle)
    return std::unexpected(handle.error());
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(handle->get()) != FILE_TYPE_DISK ||
      !GetFileInformationByHandle(handle->get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    // Not a regular file, as on Linux.
    return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  }
  return read_whole(handle->get(), size_of(info));
}

std::expected<SharedBytes, std::error_code> Win32FileSystem::read_beneath(
    const std::filesystem::path& folder, const std::filesystem::path& relative,
    std::uint64_t max_size) {
  if (relative.empty() || relative.has_root_name() || relative.has_root_directory())
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  for (const auto& component : relative) {
    if (component.empty() || component == "." || component == "..")
      return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  // Streams, device names and names Windows would alter are refused before anything opens.
  if (auto checked = win32_path(folder / relative); !checked)
    return std::unexpected(checked.error());

  // The anchor as named, links in its own path followed. Every handle on the way is held
  // without delete sharing until the read is done: nobody can rename a folder of the path,
  // or put a link in its place, between its check and the read.
  auto anchor = canonical(folder);
  if (!anchor)
    return std::unexpected(anchor.error());
  std::vector<UniqueHandle> held;
  auto opened = open_held(*anchor, FILE_READ_ATTRIBUTES, /*follow=*/true);
  if (!opened)
    return std::unexpected(opened.error());
  held.push_back(std::move(*opened));

  std::filesystem::path walked = *anchor;
  std::size_t left = static_cast<std::size_t>(std::distance(relative.begin(), relative.end()));
  for (const auto& component : relative) {
    walked /= component;
    const bool last = --left == 0;
    auto handle = open_held(walked, last ? GENERIC_READ : FILE_READ_ATTRIBUTES, /*follow=*/false);
    if (!handle)
      return std::unexpected(handle.error());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle->get(), &info))
      return std::unexpected(last_win32_error());
    // Symbolic links, junctions and every other reparse point count as links.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
      return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
    const bool directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (!last) {
      if (!directory)
        return std::unexpected(std::make_error_code(std::errc::not_a_directory));
      held.push_back(std::move(*handle));
      continue;
    }
    if (directory || GetFileType(handle->get()) != FILE_TYPE_DISK)
      return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    if (size_of(info) > max_size)
      return std::unexpected(std::make_error_code(std::errc::file_too_large));
    return read_whole(handle->get(), size_of(info));
  }
  return std::unexpected(std::make_error_code(std::errc::invalid_argument));
}

std::expected<std::unique_ptr<OutputFile>, std::error_code> Win32FileSystem::create_new(
    const std::filesystem::path& path) {
  return create_exclusive(path, nullptr);  // the folder's inherited access
}

std::expected<std::unique_ptr<OutputFile>, std::error_code> Win32FileSystem::create_private(
    const std::filesystem::path& path) {
  // A protected DACL with one entry: the current user may do everything, nobody else
  // anything, and nothing is inherited from the folder.
  auto sid = current_user_sid();
  if (!sid)
    return std::unexpected(sid.error());
  const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + sid->size();
  std::vector<std::byte> acl_buffer(acl_size);
  auto* acl = reinterpret_cast<ACL*>(acl_buffer.data());
  SECURITY_DESCRIPTOR descriptor{};
  if (!InitializeAcl(acl, acl_size, ACL_REVISION) ||
      !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid->data()) ||
      !InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) ||
      !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return std::unexpected(last_win32_error());
  }
  SECURITY_ATTRIBUTES security{sizeof security, &descriptor, FALSE};
  return create_exclusive(path, &security);
}

// MoveFileExW, not ReplaceFileW. A rename within one volume is a single change of the folder
// entry: afterwards the name holds either the old file or the new one, and when it fails
// the target is untouched. ReplaceFileW works in several steps and documents failures
// (ERROR_UNABLE_TO_MOVE_REPLACEMENT and _2) after which the target no longer exists under
// its name. Without MOVEFILE_COPY_ALLOWED a rename across volumes fails instead of turning
// into a copy, and MOVEFILE_WRITE_THROUGH returns only once the rename is on the disk.
//
// Windows refuses to replace a file with the read-only attribute, which POSIX renames
// ignore. A save of such a document (through save-as; the page's plain save refuses it
// first) would then fail on Windows only, so the attribute is lifted for the rename and put
// back when the rename fails; the new content has it already when the document had it.
std::error_code Win32FileSystem::rename_replace(const std::filesystem::path& from,
                                                const std::filesystem::path& to) {
  auto source = win32_path(from);
  if (!source)
    return source.error();
  auto target = win32_path(to);
  if (!target)
    return target.error();
  carry_access_list(*target, *source);
  constexpr DWORD kFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
  if (MoveFileExW(source->c_str(), target->c_str(), kFlags))
    return {};
  const std::error_code error = last_win32_error();
  const DWORD attributes = attributes_of(*target);
  if (error != std::errc::permission_denied || attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_READONLY) == 0 || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return error;
  }
  const DWORD writable = attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  if (!SetFileAttributesW(target->c_str(), writable == 0 ? FILE_ATTRIBUTE_NORMAL : writable))
    return error;
  if (MoveFileExW(source->c_str(), target->c_str(), kFlags))
    return {};
  const std::error_code second = last_win32_error();
  SetFileAttributesW(target->c_str(), attributes);
  return second;
}

// Windows has no flush for a folder's entries: NTFS logs the rename in its journal, and the
// rename itself asked to be written through, so once it returned it survives a power cut.
// Only whether the folder is there is reported, as the POSIX flush would.
std::error_code Win32FileSystem::sync_folder(const std::filesystem::path& folder) {
  auto native = win32_path(folder);
  if (!native)
    return native.error();
  const DWORD attributes = attributes_of(*native);
  if (attributes == INVALID_FILE_ATTRIBUTES)
    return last_win32_error();
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return std::make_error_code(std::errc::not_a_directory);
  return {};
}

// Removes the name as POSIX unlink does: the read-only attribute does not protect a file
// from removal there, so here it is lifted first (and put back when removal fails anyway).
std::error_code Win32FileSystem::remove(const std::filesystem::path& path) {
  auto native = win32_path(path);
  if (!native)
    return native.error();
  if (DeleteFileW(native->c_str()))
    return {};
  const std::error_code error = last_win32_error();
  const DWORD attributes = attributes_of(*native);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0 ||
      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return error;
  }
  const DWORD writable = attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  if (!SetFileAttributesW(native->c_str(), writable == 0 ? FILE_ATTRIBUTE_NORMAL : writable))
    return error;
  if (DeleteFileW(native->c_str()))
    return {};
  const std::error_code second = last_win32_error();
  SetFileAttributesW(native->c_str(), attributes);
  return second;
}

}  // namespace vantor
