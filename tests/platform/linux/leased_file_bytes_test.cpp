// A large document read through the file system is kept under a lease rather than copied:
// whatever another program does to the file afterwards, the bytes handed on stay the file as
// it was when it was read, and that program is held only while they are being handed on.

#include "platform/linux/files/leased_file_bytes.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "platform/linux/files/posix_file_system.hpp"

namespace vantor {
namespace {

using namespace std::chrono_literals;

// Well under the kernel's 45 s break time: a writer released by us, not by the kernel.
constexpr auto kReleasedSoon = 15s;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string text_of(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Reads the pipe to its end.
std::string drain(int fd) {
  std::string text;
  std::string piece(1 << 16, '\0');
  ssize_t n = 0;
  while ((n = ::read(fd, piece.data(), piece.size())) > 0)
    text.append(piece.data(), static_cast<std::size_t>(n));
  return text;
}

// 3 MiB that differ from place to place, so a piece out of order or out of date shows.
std::string document() {
  std::string bytes(3 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  return bytes;
}

class LeasedFileBytesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = std::filesystem::temp_directory_path() /
             ("leased-bytes-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder);
    path = folder / "report.docx";
    write_file(path, original);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  // Reads the document and streams it into a new pipe, as the shell does for a page that
  // asks for it; `reader` gets the pipe's read end.
  void start_stream(int& reader) {
    auto read = files.read_all(path);
    ASSERT_TRUE(read.has_value());
    auto leased = std::dynamic_pointer_cast<const LeasedFileBytes>(*read);
    ASSERT_NE(leased, nullptr);
    read->reset();
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    stream_in_background(std::move(leased), ends[1], 'k');
    reader = ends[0];
  }

  std::filesystem::path folder;
  std::filesystem::path path;
  const std::string original = document();
  PosixFileSystem files;
};

struct Change {
  const char* name;
  std::function<void(const std::filesystem::path&)> apply;
};

// Another program changing the document after it was read, each way the kernel holds back.
const Change kChanges[] = {
    {"overwritten in place",
     [](const std::filesystem::path& path) {
       const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
       ASSERT_GE(fd, 0);
       ASSERT_EQ(::pwrite(fd, "changed", 7, 4096), 7);
       ::close(fd);
     }},
    {"opened with O_TRUNC", [](const std::filesystem::path& path) { write_file(path, "short"); }},
    {"truncated by name",
     [](const std::filesystem::path& path) { ASSERT_EQ(::truncate(path.c_str(), 10), 0); }},
};

TEST_F(LeasedFileBytesTest,
       AChangeAfterTheReadIsHeldUntilTheBytesAreCopiedAndLeavesThemAsTheyWere) {
  for (const Change& change : kChanges) {
    SCOPED_TRACE(change.name);
    write_file(path, original);
    // Read on a thread that is gone when the change comes, as a worker's may be.
    auto bytes = std::async(std::launch::async, [&] { return files.read_all(path); }).get();
    ASSERT_TRUE(bytes.has_value());
    ASSERT_NE(dynamic_cast<const LeasedFileBytes*>(bytes->get()), nullptr)
        << "a large file is leased, not copied";
    // On a thread of its own, as another program would be: the kernel holds it in open or
    // truncate until the lease is let go, which a copy made on our side does.
    auto changed = std::async(std::launch::async, [&] { change.apply(path); });
    ASSERT_EQ(changed.wait_for(kReleasedSoon), std::future_status::ready);
    changed.get();
    EXPECT_NE(read_file(path), original);
    EXPECT_EQ((*bytes)->size(), original.size());
    EXPECT_EQ(text_of((*bytes)->view()), original);
    EXPECT_GE((*bytes)->native_handle(), 0) << "the copy can be handed on as it is";
  }
}

TEST_F(LeasedFileBytesTest, AChangeWhileTheBytesAreStreamedWaitsUntilTheStreamIsDone) {
  int reader = -1;
  ASSERT_NO_FATAL_FAILURE(start_stream(reader));
  // The stream is under way (the pipe is full and waits for us) when the change comes.
  char first[4096];
  ASSERT_EQ(::read(reader, first, sizeof first), static_cast<ssize_t>(sizeof first));
  auto changed = std::async(std::launch::async, [&] { kChanges[0].apply(path); });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(changed.wait_for(0s), std::future_status::timeout) << "the writer went ahead";
  const std::string rest = drain(reader);
  ::close(reader);
  EXPECT_EQ(std::string(first, sizeof first) + rest, original + 'k');
  // The stream's end let go of the file, so the writer goes on.
  ASSERT_EQ(changed.wait_for(kReleasedSoon), std::future_status::ready);
  EXPECT_EQ(read_file(path).substr(4096, 7), "changed");
}

// The file's pages go into the pipe by reference; a writer let in while some were still in
// the pipe would change what the reader gets, under the mark that says it was the file.
TEST_F(LeasedFileBytesTest, AWriterLetInAtTheStreamsEndChangesNothingTheReaderStillGets) {
  int reader = -1;
  ASSERT_NO_FATAL_FAILURE(start_stream(reader));
  const int capacity = ::fcntl(reader, F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  // Read all but half a pipe-full: the stream can then put in its last bytes and its mark,
  // end, and let the writer in, while that half is still in the pipe.
  std::string got(original.size() - static_cast<std::size_t>(capacity) / 2, '\0');
  std::size_t have = 0;
  while (have < got.size()) {
    const ssize_t n = ::read(reader, got.data() + have, got.size() - have);
    ASSERT_GT(n, 0);
    have += static_cast<std::size_t>(n);
  }
  auto changed = std::async(std::launch::async, [&] {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string over(static_cast<std::size_t>(capacity), 'X');
    const auto at = static_cast<off_t>(original.size() - over.size());
    ASSERT_EQ(::pwrite(fd, over.data(), over.size(), at), static_cast<ssize_t>(over.size()));
    ::close(fd);
  });
  ASSERT_EQ(changed.wait_for(kReleasedSoon), std::future_status::ready);
  changed.get();
  got += drain(reader);
  ::close(reader);
  EXPECT_EQ(got, original + 'k');
}

TEST_F(LeasedFileBytesTest, AStreamNobodyReadsHoldsUpTheWriterOfItsOwnFileOnly) {
  const std::filesystem::path other = folder / "other.docx";
  write_file(other, original);
  auto other_bytes = files.read_all(other);
  ASSERT_TRUE(other_bytes.has_value());
  int reader = -1;
  ASSERT_NO_FATAL_FAILURE(start_stream(reader));
  // A page that stops reading after its first byte: the stream is under way, and a change
  // before it had begun would rightly have been copied and let through at once.
  char first = 0;
  ASSERT_EQ(::read(reader, &first, 1), 1);
  auto changed = std::async(std::launch::async, [&] { kChanges[1].apply(path); });
  std::this_thread::sleep_for(200ms);
  auto other_changed = std::async(std::launch::async, [&] { kChanges[1].apply(other); });
  ASSERT_EQ(other_changed.wait_for(kReleasedSoon), std::future_status::ready);
  EXPECT_EQ(text_of((*other_bytes)->view()), original);
  EXPECT_EQ(changed.wait_for(0s), std::future_status::timeout) << "the writer went ahead";
  ::close(reader);  // the page goes away; its stream ends and lets go
  ASSERT_EQ(changed.wait_for(kReleasedSoon), std::future_status::ready);
  EXPECT_EQ(read_file(path), "short");
}

TEST_F(LeasedFileBytesTest, AFileSomebodyIsWritingIsCopiedAtOnce) {
  const int writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  auto bytes = files.read_all(path);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(dynamic_cast<const LeasedFileBytes*>(bytes->get()), nullptr);
  ASSERT_EQ(::pwrite(writer, "changed", 7, 0), 7);
  ::close(writer);
  EXPECT_EQ(text_of((*bytes)->view()), original);
}

TEST_F(LeasedFileBytesTest, AReaderThatGoesAwayEndsTheStreamAndLetsTheFileGo) {
  int reader = -1;
  ASSERT_NO_FATAL_FAILURE(start_stream(reader));
  ::close(reader);  // the page went away before reading
  auto changed = std::async(std::launch::async, [&] { kChanges[1].apply(path); });
  ASSERT_EQ(changed.wait_for(kReleasedSoon), std::future_status::ready);
  EXPECT_EQ(read_file(path), "short");
}

}  // namespace
}  // namespace vantor
