/*
 * Saves real files through write_atomically and checks what stays on disk after a success, a
 * failed step or a kill. FaultyFileSystem stands between the save and the platform file system: it
 * forwards calls, notes the order of steps in one list and replaces the result of a chosen step
 * with an I/O error. The fixture gives its tests a new folder with one old document, and its
 * counting random source makes the temporary name predictable. The kill tests fork a child that
 * saves while the parent kills it, reaps it and then reads the folder.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <random>
#include <thread>

#include "core/documents/saving.hpp"
#include "document_world.hpp"

namespace vantor::testing {
namespace {

using namespace std::chrono_literals;

// Fails one step of a save with an I/O error (after doing the real work, as a disk that
// reports the failure late would) and records the order of the steps. Files without a
// name are offered when `unnamed`, as a platform that has them would.
class FaultyFileSystem final : public FileSystem {
 public:
  // The value none matches no step, so the wrapper then only records. The value name can take
  // effect only with unnamed files, since a file created under a name never goes through name_as.
  enum class Step { none, create, permissions, write, sync, name, close, rename };

  FaultyFileSystem(FileSystem& real, Step failing, bool unnamed = true)
      : real_(real), failing_(failing), unnamed_(unnamed) {}

  std::expected<FileStatus, std::error_code> status(const std::filesystem::path& path) override {
    return real_.status(path);
  }
  std::expected<SharedBytes, std::error_code> read_all(const std::filesystem::path& path) override {
    return real_.read_all(path);
  }
  std::expected<std::unique_ptr<OutputFile>, std::error_code> create_new(
      const std::filesystem::path& path) override {
    // The step is recorded before the failure check, so a failing creation still shows up in the
    // list.
    steps.push_back("create " + path.filename().native());
    // Unlike permissions, write, sync and close, a failing creation returns before the real call,
    // so no file exists that the save would have to remove.
    if (failing_ == Step::create)
      return std::unexpected(io_error());
    return wrap(real_.create_new(path));
  }
  std::expected<std::unique_ptr<OutputFile>, std::error_code> create_private(
      const std::filesystem::path& path) override {
    steps.push_back("create private " + path.filename().native());
    if (failing_ == Step::create)
      return std::unexpected(io_error());
    return wrap(real_.create_private(path));
  }
  std::expected<std::unique_ptr<OutputFile>, std::error_code> create_unnamed(
      const std::filesystem::path& folder, bool owner_only) override {
    // The refusal is returned before anything is recorded, so on a platform without unnamed files
    // the list starts with the named creation that follows.
    if (!unnamed_)
      return std::unexpected(std::make_error_code(std::errc::not_supported));
    steps.push_back(std::string("create unnamed") + (owner_only ? " private" : ""));
    if (failing_ == Step::create)
      return std::unexpected(io_error());
    return wrap(real_.create_unnamed(folder, owner_only));
  }
  std::error_code rename_replace(const std::filesystem::path& from,
                                 const std::filesystem::path& to) override {
    steps.push_back("rename");
    // The real rename is not made here: the target keeps its old bytes and the temporary file
    // still has its name, which the save has to remove.
    if (failing_ == Step::rename)
      return io_error();
    return real_.rename_replace(from, to);
  }
  std::error_code sync_folder(const std::filesystem::path& folder) override {
    steps.push_back("sync folder " + folder.filename().native());
    return real_.sync_folder(folder);
  }
  std::error_code remove(const std::filesystem::path& path) override {
    steps.push_back("remove");
    return real_.remove(path);
  }

  static std::error_code io_error() { return std::make_error_code(std::errc::io_error); }

  std::vector<std::string> steps;
  // The permission bits of the file being written, as they were when its bytes went in.
  std::optional<mode_t> mode_at_write;

 private:
  // Passes a real creation error through unchanged. A created file is wrapped in an Output that
  // refers back to this object, so the file must not outlive it.
  std::expected<std::unique_ptr<OutputFile>, std::error_code> wrap(
      std::expected<std::unique_ptr<OutputFile>, std::error_code> file) {
    if (!file)
      return file;
    return std::make_unique<Output>(*this, std::move(*file));
  }

  class Output final : public OutputFile {
   public:
    Output(FaultyFileSystem& owner, std::unique_ptr<OutputFile> real)
        : owner_(owner), real_(std::move(real)) {}
    std::error_code set_permissions(const FilePermissions& permissions) override {
      // The real call is an argument, so it has finished before step() records the name and
      // decides whether to replace its result.
      return step("permissions", Step::permissions, real_->set_permissions(permissions));
    }
    std::error_code write_all(const Bytes& bytes) override {
      // Asks the open handle rather than a path, because an unnamed file has no path to ask about.
      // The mask 0777 drops the file type and leaves the permission bits.
      struct stat info {};
      if (::fstat(real_->native_handle(), &info) == 0)
        owner_.mode_at_write = info.st_mode & 0777;
      return step("write", Step::write, real_->write_all(bytes));
    }
    std::error_code sync() override { return step("sync", Step::sync, real_->sync()); }
    int native_handle() const override { return real_->native_handle(); }
    std::error_code name_as(const std::filesystem::path& path) override {
      // A name that cannot be made is not made: nothing to undo.
      owner_.steps.push_back("name " + path.filename().native());
      return owner_.failing_ == Step::name ? io_error() : real_->name_as(path);
    }
    std::error_code close() override { return step("close", Step::close, real_->close()); }

   private:
    std::error_code step(const char* name, Step which, std::error_code real) {
      owner_.steps.push_back(name);
      // The injected error hides the real result; for the other steps a genuine failure still
      // reaches the save.
      return owner_.failing_ == which ? io_error() : real;
    }
    FaultyFileSystem& owner_;
    std::unique_ptr<OutputFile> real_;
  };

  FileSystem& real_;
  Step failing_;
  bool unnamed_;
};

// Starts its tests with a folder that holds just b.docx with the text "old", so a listing with
// anything more shows a file the save left behind.
class AtomicSaveTest : public ::testing::Test {
 protected:
  void SetUp() override { write_file(target, "old"); }

  // Must be declared before target, whose initializer uses it: members are initialized in the
  // order of their declaration.
  TempDir dir;
  PlatformFileSystem files;
  CountingRandom random;
  std::filesystem::path target = dir / "b.docx";
};

// The file is named only once its bytes are flushed, where the file system allows; else it
// carries its hidden temporary name from the start.
TEST_F(AtomicSaveTest, WritesThroughAFlushedTemporaryFileAndFlushesTheFolder) {
  const std::string folder = "sync folder " + dir.path().filename().native();
  struct Case {
    bool unnamed;
    std::vector<std::string> steps;
  };
  // The cases differ in how the file is created and in the extra naming step, which has to come
  // after the sync and before the rename.
  for (const Case& c : {Case{true,
                             {"create unnamed private", "permissions", "write", "sync",
                              "name .b.docx.00010203.tmp", "close", "rename", folder}},
                        Case{false,
                             {"create private .b.docx.00010203.tmp", "permissions", "write", "sync",
                              "close", "rename", folder}}}) {
    SCOPED_TRACE(c.unnamed);
    // A new source for each case starts the count again, so both cases can expect the same
    // temporary name.
    CountingRandom counting;
    FaultyFileSystem recording(files, FaultyFileSystem::Step::none, c.unnamed);
    // An error code without an error converts to false, so EXPECT_FALSE here asserts that the save
    // succeeded.
    EXPECT_FALSE(write_atomically(recording, counting, target, *make_bytes("new")));

    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(recording.steps, c.steps);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"b.docx"});
  }
}

// Bytes written by another process arrive between the permissions and the flush, in a
// file that is already as private as the target.
TEST_F(AtomicSaveTest, BytesWrittenElsewhereGoBetweenThePermissionsAndTheFlush) {
  ::chmod(target.c_str(), 0600);
  FaultyFileSystem recording(files, FaultyFileSystem::Step::none);
  // A body that offers no bytes through view(): a save that took them from there instead of
  // calling write_into would leave an empty target.
  class Recorded final : public Bytes {
   public:
    Recorded(FaultyFileSystem& owner, std::filesystem::path folder)
        : owner_(owner), folder_(std::move(folder)) {}
    std::uint64_t size() const override { return 3; }
    std::span<const std::byte> view() const override { return {}; }
    std::error_code write_into(OutputFile& out) const override {
      owner_.steps.push_back("written elsewhere");
      for (const auto& name : names_in(folder_)) {
        struct stat info {};
        if (name.ends_with(".tmp") && ::stat((folder_ / name).c_str(), &info) == 0)
          owner_.mode_at_write = info.st_mode & 0777;
      }
      // Writes through the recording wrapper, which is why "write" follows "written elsewhere" in
      // the expected steps.
      return out.write_all(*make_bytes("new"));
    }

   private:
    FaultyFileSystem& owner_;
    std::filesystem::path folder_;
  } body(recording, dir.path());

  EXPECT_FALSE(write_atomically(recording, random, target, body));

  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(recording.mode_at_write, 0600u);
  EXPECT_EQ(recording.steps,
            (std::vector<std::string>{"create unnamed private", "permissions", "written elsewhere",
                                      "write", "sync", "name .b.docx.00010203.tmp", "close",
                                      "rename", "sync folder " + dir.path().filename().native()}));
}

TEST_F(AtomicSaveTest, FailedStepLeavesTheOldFileAndNoTemporaryFile) {
  using Step = FaultyFileSystem::Step;
  for (bool unnamed : {true, false}) {
    for (Step failing : {Step::create, Step::permissions, Step::write, Step::sync, Step::name,
                         Step::close, Step::rename}) {
      // A named file has no naming step, so nothing would fail and the save would succeed. That
      // leaves 2 * 7 - 1 = 13 combinations.
      if (failing == Step::name && !unnamed)
        continue;
      SCOPED_TRACE(::testing::Message()
                   << static_cast<int>(failing) << (unnamed ? " unnamed" : ""));
      FaultyFileSystem faulty(files, failing, unnamed);

      // The save has to hand back the error of the failed step itself, not one from its own
      // cleaning up.
      EXPECT_EQ(write_atomically(faulty, random, target, *make_bytes("new")),
                FaultyFileSystem::io_error());

      // This also lets the next round reuse the target without writing it again.
      EXPECT_EQ(read_file(target), "old");
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"b.docx"});
    }
  }
}

TEST_F(AtomicSaveTest, TemporaryNameTakenBySomeoneElseIsLeftAlone) {
  // Takes the very name that the counting source is going to produce for the save.
  write_file(dir / ".b.docx.00010203.tmp", "not ours");

  EXPECT_EQ(write_atomically(files, random, target, *make_bytes("new")), std::errc::file_exists);

  EXPECT_EQ(read_file(target), "old");
  // Cleaning up after a failure must not remove a file that the save did not create.
  EXPECT_EQ(read_file(dir / ".b.docx.00010203.tmp"), "not ours");
}

// A private document in a shared folder must not be readable, not even as the temporary
// file of a save that takes a while.
TEST_F(AtomicSaveTest, TemporaryFileHasTheTargetsPermissionsBeforeItsFirstByte) {
  // Fixes the mask so that the case without a target is predictable: 0666 without 022 is 0644. The
  // destructor restores the old mask even when an ASSERT leaves the test early.
  struct Umask {
    mode_t old = ::umask(022);
    ~Umask() { ::umask(old); }
  } umask;
  struct Case {
    std::optional<mode_t> target;  // none: the target does not exist yet
    mode_t expected;
  };
  // 0664 shows that the bits are set explicitly: a creation under mask 022 could give at most
  // 0644. 0444 shows that a read-only target can be replaced, as a rename needs rights on the
  // folder, not on the file.
  for (const Case& c : {Case{0600, 0600}, Case{0640, 0640}, Case{0444, 0444}, Case{0664, 0664},
                        Case{std::nullopt, 0644}}) {
    SCOPED_TRACE(c.target ? *c.target : 0);
    // The file left by the 0444 case could not be opened for writing by an ordinary user, and the
    // last case needs the target to be absent.
    std::filesystem::remove(target);
    if (c.target) {
      write_file(target, "old");
      ::chmod(target.c_str(), *c.target);
    }
    FaultyFileSystem watching(files, FaultyFileSystem::Step::none);

    ASSERT_FALSE(write_atomically(watching, random, target, *make_bytes("new")));

    EXPECT_EQ(watching.mode_at_write, c.expected) << std::oct << *watching.mode_at_write;
    struct stat info {};
    ::stat(target.c_str(), &info);
    // Checked again by path, as the first check saw the file before it took the target's name.
    EXPECT_EQ(info.st_mode & 0777, c.expected) << std::oct << (info.st_mode & 0777);
    EXPECT_EQ(read_file(target), "new");
  }
}

// A group the user belongs to other than the one new files get.
std::optional<gid_t> another_group_of_mine() {
  if (::geteuid() == 0)
    return ::getegid() + 4321;  // the superuser may give a file any group
  // With a size of 0 getgroups only reports how many groups there are. A failure gives -1, which
  // max turns into an empty list.
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
  const int count = ::getgroups(static_cast<int>(groups.size()), groups.data());
  for (int i = 0; i < count; ++i) {
    if (groups[static_cast<std::size_t>(i)] != ::getegid())
      return groups[static_cast<std::size_t>(i)];
  }
  return std::nullopt;
}

TEST_F(AtomicSaveTest, SavedFileKeepsTheTargetsGroup) {
  const auto group = another_group_of_mine();
  if (!group)
    GTEST_SKIP() << "the user belongs to one group only";
  // The owner -1 leaves the owner as it is and changes the group alone.
  ASSERT_EQ(::chown(target.c_str(), static_cast<uid_t>(-1), *group), 0);
  ::chmod(target.c_str(), 0660);

  ASSERT_FALSE(write_atomically(files, random, target, *make_bytes("new")));

  struct stat info {};
  ::stat(target.c_str(), &info);
  EXPECT_EQ(info.st_gid, *group);
  EXPECT_EQ(info.st_mode & 0777, 0660u);
}

TEST_F(AtomicSaveTest, NameNearTheLengthLimitCanStillBeSaved) {
  std::string name;
  // Each syllable takes three bytes in UTF-8 and ".docx" takes five. The last round starts at 246
  // bytes, since 246 + 8 = 254 still fits, and ends at 249, so the full name has 254 bytes. A
  // temporary name in the usual form would add 14 more, 268 in all, beyond the limit of 255, so
  // the save cannot simply extend the target's name.
  while (name.size() + 3 + 5 <= 255)
    name += "가";
  const auto long_target = dir / (name + ".docx");
  ASSERT_GT(long_target.filename().native().size(), 250u);

  EXPECT_FALSE(write_atomically(files, random, long_target, *make_bytes("long")));
  EXPECT_EQ(read_file(long_target), "long");
}

// A rename cannot put a file in the place of a folder, so the save must fail, keep the folder's
// contents and leave no temporary file beside it.
TEST_F(AtomicSaveTest, FolderInTheTargetsPlaceStaysWhole) {
  const auto folder = dir / "folder.docx";
  std::filesystem::create_directory(folder);
  write_file(folder / "inside", "kept");

  const auto error = write_atomically(files, random, folder, *make_bytes("new"));

  EXPECT_TRUE(error);
  EXPECT_EQ(reason_for(error), "write-failed");
  EXPECT_EQ(read_file(folder / "inside"), "kept");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"b.docx", "folder.docx"}));
}

TEST_F(AtomicSaveTest, ReadOnlyFolderRefusesTheSaveAndKeepsTheFile) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "the superuser writes into read-only folders; the fault cannot be made";
  }
  // Read and search rights still let the folder be listed and its files opened, but no file can be
  // created in it.
  std::filesystem::permissions(
      dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  const auto error = write_atomically(files, random, target, *make_bytes("new"));
  // Given back before the checks, so that the folder can be emptied when the test ends, whatever
  // the checks find.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);

  EXPECT_EQ(reason_for(error), "EACCES");
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"b.docx"});
}

TEST_F(AtomicSaveTest, FullDiskKeepsTheOldFileAndNoTemporaryFile) {
  const auto small_disk = dir / "disk";
  std::filesystem::create_directory(small_disk);
  if (::mount("tmpfs", small_disk.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "a 1 MiB file system needs the right to mount one: " << std::strerror(errno);
  }
  // Runs before the fixture removes its folder, which could not be deleted while a file system is
  // mounted inside it. MNT_DETACH detaches the mount even if it is still in use.
  struct Unmount {
    std::filesystem::path where;
    ~Unmount() { ::umount2(where.c_str(), MNT_DETACH); }
  } unmount{small_disk};

  const auto on_disk = small_disk / "report.docx";
  const std::string old_content(100 * 1024, 'o');
  write_file(on_disk, old_content);

  // 2 MiB cannot fit on a disk of 1 MiB, whereas the old 100 KiB did, so the space runs out during
  // the save and not before it.
  const auto error =
      write_atomically(files, random, on_disk, *make_bytes(std::string(2 * 1024 * 1024, 'n')));

  EXPECT_EQ(error, std::errc::no_space_on_device);
  EXPECT_EQ(reason_for(error), "write-failed");
  // Compared inside EXPECT_TRUE so that a mismatch does not print 100 KiB of text.
  EXPECT_TRUE(read_file(on_disk) == old_content);
  EXPECT_EQ(names_in(small_disk), std::vector<std::string>{"report.docx"});
}

// A save killed while its bytes go in leaves nothing behind where the file gets its name
// only once they are flushed; a file named from the start stays as a hidden leftover.
TEST_F(AtomicSaveTest, SaveKilledWhileWritingLeavesNoFileWhereTheFileIsNamedLast) {
  struct Case {
    bool unnamed;
    std::vector<std::string> left;
  };
  for (const Case& c : {Case{true, {"b.docx"}}, Case{false, {".b.docx.00010203.tmp", "b.docx"}}}) {
    SCOPED_TRACE(c.unnamed);
    // The child reports through this pipe that half of the bytes are written; a kill without that
    // signal could strike before the file exists.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t saver = ::fork();
    ASSERT_GE(saver, 0);
    if (saver == 0) {
      // Half of the bytes, then a page that never sends the rest.
      class Stalling final : public Bytes {
       public:
        explicit Stalling(int ready) : ready_(ready) {}
        std::uint64_t size() const override { return 8; }
        std::span<const std::byte> view() const override { return {}; }
        std::error_code write_into(OutputFile& out) const override {
          out.write_all(*make_bytes("half"));
          (void)!::write(ready_, "x", 1);
          // Never returns to the save, so the sync and the naming are not reached and SIGKILL ends
          // the child in the middle of writing.
          for (;;)
            ::pause();
        }

       private:
        int ready_;
      } stalling(ready[1]);
      // Lives in the child's copy of memory, so its recorded steps never reach the parent. The
      // child's use of the random source does not advance the parent's either, which gives both
      // cases the same temporary name.
      FaultyFileSystem platform(files, FaultyFileSystem::Step::none, c.unnamed);
      write_atomically(platform, random, target, stalling);
      ::_exit(1);
    }
    ::close(ready[1]);
    char byte = 0;
    // Blocks until the byte arrives. The parent has closed its own writing end, so a child that
    // ends early makes this return 0 instead of waiting forever.
    EXPECT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::kill(saver, SIGKILL);
    ::waitpid(saver, nullptr, 0);

    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(names_in(dir.path()), c.left);
    // After the unnamed case there is no such file, and remove then just returns false.
    std::filesystem::remove(dir / ".b.docx.00010203.tmp");
  }
}

// Secure enough for temporary names, and different in every process (unlike a counter,
// which would hand each child the name its killed predecessor left behind).
class DeviceRandom final : public SecureRandom {
 public:
  void fill(std::span<std::byte> out) override {
    // Draws one device value per byte and keeps its lowest eight bits.
    for (auto& b : out)
      b = static_cast<std::byte>(device_());
  }

 private:
  std::random_device device_;
};

// Kills a process that saves without pause at 40 varying moments, and after each kill accepts
// nothing but one of the two complete contents.
TEST(AtomicSaveKillTest, KilledSaverLeavesTheTargetWhollyOldOrWhollyNew) {
  TempDir dir;
  const auto target = dir / "big.docx";
  // 8 MiB, large enough that writing takes a noticeable part of the time in which a kill can
  // strike.
  constexpr std::size_t kSize = 8 << 20;
  std::string first(kSize, '\0');
  std::string second(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) {
    // Lowercase a to w against uppercase A to S: the two texts differ at every position, so a
    // mixture of them equals neither.
    first[i] = static_cast<char>('a' + i % 23);
    second[i] = static_cast<char>('A' + i % 19);
  }
  const SharedBytes first_bytes = make_bytes(first);
  const SharedBytes second_bytes = make_bytes(second);
  write_file(target, first);

  // The fixed seed repeats the same delays in each run, though the point a save has reached by
  // then still depends on the machine.
  std::mt19937 delays(20240611);
  std::uniform_int_distribution<int> delay_ms(0, 80);
  int saw_first = 0;
  int saw_second = 0;
  for (int round = 0; round < 40; ++round) {
    const pid_t saver = ::fork();
    ASSERT_GE(saver, 0);
    if (saver == 0) {
      PlatformFileSystem files;
      DeviceRandom random;
      // Has no end, so the child never gets back into the test's own code. It starts with the
      // second content and then alternates, so the target keeps changing.
      for (unsigned i = 0;; ++i) {
        write_atomically(files, random, target, i % 2 == 0 ? *second_bytes : *first_bytes);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(delays)));
    ::kill(saver, SIGKILL);
    int status = 0;
    // Once the child is reaped it can change nothing more, so the content read next is final.
    ASSERT_EQ(::waitpid(saver, &status, 0), saver);

    const std::string content = read_file(target);
    const bool is_first = content == first;
    const bool is_second = content == second;
    // Prints the size instead of the content; a size below 8 MiB points to a cut-off file.
    ASSERT_TRUE(is_first || is_second) << "round " << round << ": " << content.size() << " bytes";
    saw_first += is_first;
    saw_second += is_second;

    // Leftovers of killed savers are not the target's business; they only fill the disk.
    for (const auto& name : names_in(dir.path())) {
      if (name.ends_with(".tmp"))
        std::filesystem::remove(dir / name);
    }
  }
  // Recorded but not checked, since timing decides how often each content is found.
  RecordProperty("rounds_ending_first", saw_first);
  RecordProperty("rounds_ending_second", saw_second);
}

}  // namespace
}  // namespace vantor::testing
