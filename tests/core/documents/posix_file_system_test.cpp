/*
 * Runs PosixFileSystem against real files on Linux. Reads are checked for being sealed snapshots
 * in memory, for refusing folders and pipes, and, beneath a given folder, for following no link.
 * Writes are checked for content, for never replacing an existing file and for the rights the new
 * file ends up with. Two tests fork, because a seccomp filter or a dropped user id cannot be
 * undone in the process that runs the remaining tests; their children report by exit status, and
 * one also through a pipe.
 */
#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "document_world.hpp"

namespace vantor::testing {
namespace {

// The first three seals fix the size and the content, and F_SEAL_SEAL stops the set from being
// changed. The test compares for equality, so a missing seal fails.
constexpr int kAllSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;

// Fills the text with values from 0 to 250 that repeat every 251 bytes; seed 1 starts 1, 32, 63.
// As 251 does not divide block sizes such as 4096, a block that is shifted, repeated or swapped
// shows up as a difference.
std::string pattern(std::size_t size, int seed) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    text[i] = static_cast<char>((i * 31 + seed) % 251);
  return text;
}

class PosixFileSystemTest : public ::testing::Test {
 protected:
  TempDir dir;
  PosixFileSystem files;
};

TEST_F(PosixFileSystemTest, ReadIsASealedSnapshot) {
  const auto path = dir / "a.docx";
  const std::string content = pattern(3 << 20, 1);
  write_file(path, content);

  auto bytes = files.read_all(path);
  ASSERT_TRUE(bytes.has_value());
  // Rewrites the source while the bytes are still held; they must keep the earlier 3 MiB.
  write_file(path, "changed afterwards");

  EXPECT_EQ((*bytes)->size(), content.size());
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of text.
  EXPECT_TRUE(text_of(**bytes) == content);
  const int fd = (*bytes)->native_handle();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::fcntl(fd, F_GET_SEALS), kAllSeals);
  EXPECT_EQ(::pwrite(fd, "x", 1, 0), -1) << "nobody may change the bytes the page will get";
}

TEST_F(PosixFileSystemTest, SparseFileIsReadWithoutFillingItsHoles) {
  const auto path = dir / "sparse.docx";
  constexpr std::uint64_t kSize = 512ULL << 20;
  {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    std::fputs("head", file);
    // Seeking past the end and writing there leaves a hole. Starting 4 bytes before kSize makes
    // the file end exactly at kSize after "tail".
    std::fseek(file, static_cast<long>(kSize - 4), SEEK_SET);
    std::fputs("tail", file);
    std::fclose(file);
  }

  auto bytes = files.read_all(path);
  ASSERT_TRUE(bytes.has_value());
  ASSERT_EQ((*bytes)->size(), kSize);
  struct stat info {};
  ::fstat((*bytes)->native_handle(), &info);
  // st_blocks counts units of 512 bytes. The copy may take up less than 16 MiB although its size
  // is 512 MiB, which is possible only if the holes are not written out.
  EXPECT_LT(info.st_blocks * 512, 16 << 20) << "the holes stayed holes";

  const auto view = (*bytes)->view();
  // Does no range check, so offset plus length must stay within the view.
  const auto at = [&](std::uint64_t offset, std::size_t length) {
    return std::string(reinterpret_cast<const char*>(view.data()) + offset, length);
  };
  EXPECT_EQ(at(0, 4), "head");
  EXPECT_EQ(at(kSize - 4, 4), "tail");
  EXPECT_EQ(at(kSize / 2, 8), std::string(8, '\0'));
}

TEST_F(PosixFileSystemTest, EmptyFileReadsAsNoBytes) {
  write_file(dir / "empty.pdf", "");
  auto bytes = files.read_all(dir / "empty.pdf");
  // An empty file is a successful read with no bytes; a failed read has no value at all.
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ((*bytes)->size(), 0u);
  EXPECT_TRUE((*bytes)->view().empty());
}

TEST_F(PosixFileSystemTest, FolderCannotBeRead) {
  // POSIX lets a folder be opened for reading, so a successful open alone does not prove that
  // there is a file to read.
  EXPECT_FALSE(files.read_all(dir.path()).has_value());
  EXPECT_FALSE(files.read_all(dir / "missing").has_value());
}

TEST_F(PosixFileSystemTest, PipeIsRefusedWithoutWaitingForAWriter) {
  // Nobody ever writes to it: a blocking open would never return.
  ASSERT_EQ(::mkfifo((dir / "pipe.docx").c_str(), 0600), 0);
  EXPECT_FALSE(files.read_all(dir / "pipe.docx").has_value());
}

// An export folder someone else may change: every way to make a read beneath it reach
// another file, or hold the reader.
class ReadBeneath : public PosixFileSystemTest {
 protected:
  void SetUp() override {
    // folder.bin is a directory under a file's name, so only its type can give it away.
    std::filesystem::create_directories(dir / "export" / "blobs" / "folder.bin");
    std::filesystem::create_directories(dir / "elsewhere");
    write_file(dir / "export" / "blobs" / "good.bin", "good");
    write_file(dir / "export" / "blobs" / "big.bin", "12345");
    write_file(dir / "export" / "inside.bin", "inside");
    write_file(dir / "secret.bin", "secret");
    write_file(dir / "elsewhere" / "good.bin", "elsewhere");
    std::filesystem::create_symlink(dir / "secret.bin", dir / "export" / "blobs" / "out.bin");
    // This link stays inside the export folder and leads to a readable file, yet it is refused as
    // well: the rule is about links as such, not about where they lead.
    std::filesystem::create_symlink("good.bin", dir / "export" / "blobs" / "alias.bin");
    std::filesystem::create_symlink("missing.bin", dir / "export" / "blobs" / "dangling.bin");
    std::filesystem::create_symlink(dir / "elsewhere", dir / "export" / "linked");
    // Links also stand in for folders, so the parts in the middle of a path are tested and not
    // just the last one.
    std::filesystem::create_symlink("blobs", dir / "export" / "alias");
    ::mkfifo((dir / "export" / "blobs" / "pipe.bin").c_str(), 0600);
  }

  // Each case as "bytes:<text>" or the error's name.
  std::vector<std::string> outcomes() {
    const std::pair<const char*, std::errc> errors[] = {
        {"link", std::errc::too_many_symbolic_link_levels},
        {"missing", std::errc::no_such_file_or_directory},
        {"not a folder", std::errc::not_a_directory},
        {"not a file", std::errc::is_a_directory},
        {"too large", std::errc::file_too_large},
        {"not a plain name", std::errc::invalid_argument},
    };
    std::vector<std::string> found;
    for (const char* relative : kRelatives) {
      // The limit is 4 bytes: "good" fits exactly, while "12345" in big.bin is one byte too long.
      const auto read = files.read_beneath(dir / "export", relative, 4);
      // An error that is not in the table keeps its system message, so a mismatch names what
      // really happened.
      std::string outcome = read ? "bytes:" + text_of(**read) : read.error().message();
      for (const auto& [name, error] : errors) {
        if (!read && read.error() == error)
          outcome = name;
      }
      found.push_back(outcome);
    }
    return found;
  }

  // Matched by position with the list below, so a case added here needs its outcome at the same
  // place there.
  static constexpr const char* kRelatives[] = {
      "blobs/good.bin",     "blobs/alias.bin",  "blobs/out.bin",
      "blobs/dangling.bin", "linked/good.bin",  "alias/good.bin",
      "blobs/absent.bin",   "blobs/good.bin/x", "blobs/folder.bin",
      "blobs/pipe.bin",     "blobs/big.bin",    "blobs/../inside.bin",
      "/etc/passwd",        "blobs/./good.bin", "",
  };
  // A pipe is reported like a folder, as not a file. Paths with "." or ".." are refused even where
  // they would end inside the export folder, as blobs/../inside.bin does.
  const std::vector<std::string> expected{
      "bytes:good",
      "link",
      "link",
      "link",
      "link",
      "link",
      "missing",
      "not a folder",
      "not a file",
      "not a file",
      "too large",
      "not a plain name",
      "not a plain name",
      "not a plain name",
      "not a plain name",
  };
};

TEST_F(ReadBeneath, FollowsNoLinkAndReadsOnlyRegularFilesUpToTheLimit) {
  EXPECT_EQ(outcomes(), expected);
}

// Kernels before 5.6 lack openat2, and some sandboxes refuse it: the walk that takes its
// place must refuse exactly the same. A child process whose openat2 fails with ENOSYS
// (a seccomp filter) runs the same cases.
TEST_F(ReadBeneath, TheWalkForKernelsWithoutOpenat2RefusesTheSame) {
  // Expectations that fail in a forked child do not reach the parent's results, so the child sends
  // its outcomes as text and the parent compares them.
  int channel[2];
  ASSERT_EQ(::pipe(channel), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(channel[0]);
    // Loads the system call number and compares it with openat2. On a match the next instruction
    // returns ENOSYS; otherwise one instruction is skipped and the call is allowed.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // no_new_privs has to come first, since the kernel lets an unprivileged process install a
    // filter only with it set. The child leaves through _exit, which runs no destructors, so the
    // fixture's folder is left to the parent.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      ::_exit(2);
    std::string report;
    for (const auto& outcome : outcomes())
      report += outcome + "\n";
    const bool written =
        ::write(channel[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
    ::_exit(written ? 0 : 3);
  }
  ::close(channel[1]);
  std::string report;
  char buffer[4096];
  // Ends when read returns 0, which needs every write end closed. That is why the parent closes
  // its own copy before reading.
  for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;)
    report.append(buffer, static_cast<std::size_t>(n));
  ::close(channel[0]);
  // The child is waited for only after the pipe is drained, so it cannot be stuck writing while
  // the parent waits.
  int status = 0;
  ::waitpid(child, &status, 0);
  // Status 2 means the filter could not be installed, 3 that the report was not written in full.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not run the cases";
  std::string expected_report;
  for (const auto& outcome : expected)
    expected_report += outcome + "\n";
  EXPECT_EQ(report, expected_report);
}

TEST_F(PosixFileSystemTest, WritesMemoryFileAndHeapBytesAlike) {
  const std::string content = pattern(5 << 20, 2);
  write_file(dir / "source", content);
  auto from_file = files.read_all(dir / "source");
  ASSERT_TRUE(from_file.has_value());
  // The temporary bytes live only until the end of this statement, so the copy must not refer back
  // to them.
  auto copied = memfd_bytes_copy((*make_bytes(content)).view());
  ASSERT_TRUE(copied.has_value());

  struct Case {
    const char* name;
    SharedBytes bytes;
  };
  // The same content from three sources: a file read into memory, a memory copy and the heap. Each
  // has its own file name because create_new refuses one that exists.
  for (const Case& c : {Case{"memfd-from-file", *from_file}, Case{"memfd-copy", *copied},
                        Case{"heap", make_bytes(content)}}) {
    auto out = files.create_new(dir / c.name);
    ASSERT_TRUE(out.has_value()) << c.name;
    EXPECT_FALSE((*out)->write_all(*c.bytes)) << c.name;
    // The second write has to land after the first. A write that left the file position unchanged
    // would put "+end" over the beginning.
    EXPECT_FALSE((*out)->write_all(*make_bytes("+end"))) << c.name;
    EXPECT_FALSE((*out)->sync()) << c.name;
    EXPECT_FALSE((*out)->close()) << c.name;
    EXPECT_TRUE(read_file(dir / c.name) == content + "+end") << c.name;
  }
}

TEST_F(PosixFileSystemTest, CreatingNewRefusesAnExistingFile) {
  write_file(dir / "there", "kept");
  auto out = files.create_new(dir / "there");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), std::errc::file_exists);
  EXPECT_EQ(read_file(dir / "there"), "kept");
}

TEST_F(PosixFileSystemTest, WritableFollowsThePermissionBitsEvenForTheSuperuser) {
  const auto path = dir / "a.docx";
  write_file(path, "x");
  struct Case {
    mode_t mode;
    bool writable;
  };
  for (const Case& c : {Case{0644, true}, Case{0600, true}, Case{0200, true}, Case{0444, false},
                        Case{0400, false}}) {
    ::chmod(path.c_str(), c.mode);
    // The superuser may write even to a 0444 file, so trying the access would give a different
    // answer there. Going by the mode bits gives the same result for whoever runs the test.
    auto status = files.status(path);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->writable, c.writable) << std::oct << c.mode;
    EXPECT_TRUE(status->regular);
  }
  auto folder = files.status(dir.path());
  ASSERT_TRUE(folder.has_value());
  EXPECT_TRUE(folder->directory);
  EXPECT_FALSE(folder->regular);
}

TEST_F(PosixFileSystemTest, PrivateFileIsCreatedForItsOwnerOnly) {
  // Clears the process-wide umask, which could otherwise strip the extra bits and hide a mode that
  // is too wide. The destructor restores it even when an ASSERT leaves the test early.
  struct Umask {
    mode_t old = ::umask(0);
    ~Umask() { ::umask(old); }
  } umask;
  auto out = files.create_private(dir / "private");
  ASSERT_TRUE(out.has_value());
  struct stat info {};
  ::stat((dir / "private").c_str(), &info);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A group the saving user may not give the file: its own group takes everybody's rights
// instead of the document group's, so nobody reads what they could not read before.
TEST_F(PosixFileSystemTest, GroupThatCannotBeGivenTakesEverybodysRights) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs the superuser to act as a user outside the document's group";
  constexpr uid_t kNobody = 65534;
  ::chmod(dir.path().c_str(), 0777);
  // The child gives up its rights for good, so this cannot be done in the test process. The folder
  // was opened to everyone above because the child creates files in it as another user.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The user id goes last: once it is dropped, the process may no longer change its groups.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
      ::_exit(10);
    struct Case {
      mode_t mode;
      mode_t expected;
    };
    int failures = 0;
    int index = 0;
    // The group digit is replaced by the last one: 0664 becomes 0644 and 0640 becomes 0600. In
    // 0606 the group digit rises to 6, because members of the new group already had those rights
    // as everybody else.
    for (const Case& c : {Case{0660, 0600}, Case{0664, 0644}, Case{0640, 0600}, Case{0606, 0666}}) {
      const auto path = dir / ("grouped" + std::to_string(index++));
      auto out = files.create_private(path);
      // Being unable to give the group is not an error: set_permissions must still succeed and
      // fall back to narrower rights.
      if (!out || (*out)->set_permissions({c.mode, /*group=*/0})) {
        ::_exit(11);
      }
      struct stat info {};
      ::stat(path.c_str(), &info);
      // Adds one for each case with a wrong mode or group. With four cases the status stays at 4
      // or below and cannot be mistaken for 10 or 11.
      failures += (info.st_mode & 0777) != c.expected || info.st_gid != kNobody;
    }
    ::_exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "cases with the wrong mode or group (10, 11: set-up failed)";
}

}  // namespace
}  // namespace vantor::testing
