// A body written by another process into a pipe the shell moves into the save's file: what
// the shell accepts from the writer and what it refuses, and that the writer never gets the file.

#include "platform/linux/webview/remote_body.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/linux/files/posix_file_system.hpp"

namespace vantor {
namespace {

// What the web process does with the pipe and the channel it is handed.
struct Writer {
  std::string bytes;                    // written into the pipe, then the pipe is closed
  std::optional<std::uint64_t> report;  // the count sent; none: the channel is closed unreported
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string read_to_end(int fd) {
  std::string text;
  char piece[256];
  ssize_t n = 0;
  while ((n = ::recv(fd, piece, sizeof piece, 0)) > 0)
    text.append(piece, static_cast<std::size_t>(n));
  return text;
}

class RemoteBodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = std::filesystem::temp_directory_path() /
             ("remote-body-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  // Runs a save of `announced` bytes whose writer behaves as `writer` says, on a thread as
  // the web process would; the shell's answer is read back on the channel.
  // `out` is the save's file; by default a new one made as a save makes it.
  std::error_code save(std::uint64_t announced, Writer writer, std::string* answer = nullptr,
                       OutputFile* out = nullptr) {
    auto channel = std::make_shared<BodyChannel>();
    std::thread web_process;
    RemoteBody body(announced, channel, [&](int pipe, int end) {
      struct stat info {};
      EXPECT_EQ(::fstat(pipe, &info), 0);
      handed_mode = info.st_mode;
      handed_flags = ::fcntl(pipe, F_GETFL);
      web_process = std::thread([pipe, end, writer, answer] {
        std::size_t done = 0;
        while (done < writer.bytes.size()) {
          const ssize_t n = ::write(pipe, writer.bytes.data() + done, writer.bytes.size() - done);
          ASSERT_GT(n, 0);
          done += static_cast<std::size_t>(n);
        }
        ::close(pipe);
        if (writer.report) {
          const std::uint64_t count = *writer.report;
          EXPECT_EQ(::send(end, &count, sizeof count, MSG_NOSIGNAL), 8);
          if (answer != nullptr)
            *answer = read_to_end(end);
        }
        ::close(end);
      });
      return true;
    });
    std::unique_ptr<OutputFile> made;
    if (out == nullptr) {
      auto created = files.create_new(folder / "file");
      EXPECT_TRUE(created.has_value());
      made = std::move(*created);
      out = made.get();
    }
    const std::error_code error = body.write_into(*out);
    EXPECT_TRUE(channel->in_use());
    channel->send_answer('j', R"({"ok":true})");
    web_process.join();
    return error;
  }

  PosixFileSystem files;
  std::filesystem::path folder;
  mode_t handed_mode = 0;  // of the descriptor the writer was handed
  int handed_flags = -1;
};

// Bytes that differ piece to piece, so a piece moved twice or skipped shows.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
  return bytes;
}

TEST_F(RemoteBodyTest, WholeBodyIsAcceptedAndTheAnswerTakesTheChannel) {
  // Larger than the pipe, several splices long, not a whole number of pieces.
  for (const std::string& bytes : {std::string("hello"), pattern((std::size_t{3} << 20) + 7)}) {
    SCOPED_TRACE(bytes.size());
    std::filesystem::remove(folder / "file");
    std::string answer;
    EXPECT_FALSE(save(bytes.size(), {bytes, bytes.size()}, &answer));
    EXPECT_TRUE(read_file(folder / "file") == bytes);
    EXPECT_EQ(answer, R"(j{"ok":true})");
  }
}

// The web process parses untrusted documents: it must never hold a descriptor through which it
// could later write into or chmod the user's document.
TEST_F(RemoteBodyTest, WriterIsHandedAWriteOnlyPipeNeverTheFile) {
  EXPECT_FALSE(save(5, {"hello", 5}));
  EXPECT_TRUE(S_ISFIFO(handed_mode)) << std::oct << handed_mode;
  EXPECT_EQ(handed_flags & O_ACCMODE, O_WRONLY);
}

// A file that refuses splice (opened for appending) still gets every byte, through a buffer.
TEST_F(RemoteBodyTest, FileThatRefusesSpliceIsWrittenThroughABuffer) {
  class Appending final : public OutputFile {
   public:
    explicit Appending(const std::filesystem::path& path)
        : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600)) {}
    ~Appending() override { ::close(fd_); }
    int native_handle() const override { return fd_; }
    std::error_code set_permissions(const FilePermissions&) override { return {}; }
    std::error_code write_all(const Bytes&) override { return {}; }
    std::error_code sync() override { return {}; }
    std::error_code close() override { return {}; }

   private:
    int fd_;
  };
  const std::string bytes = pattern((std::size_t{2} << 20) + 3);
  Appending out(folder / "file");
  ASSERT_GE(out.native_handle(), 0);
  EXPECT_FALSE(save(bytes.size(), {bytes, bytes.size()}, nullptr, &out));
  EXPECT_TRUE(read_file(folder / "file") == bytes);
}

TEST_F(RemoteBodyTest, WriterThatMissesTheAnnouncedSizeFailsTheWrite) {
  struct Case {
    const char* what;
    Writer writer;
  };
  for (const Case& c :
       {Case{"short write", {"hel", 5}}, Case{"short write, short report", {"hel", 3}},
        Case{"long write", {"hello, world", 5}}, Case{"long report", {"hello", 12}},
        Case{"nothing written", {"", 5}},
        Case{"writer gone before reporting", {"hello", std::nullopt}}}) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(folder / "file");
    EXPECT_EQ(save(5, c.writer), std::errc::io_error);
  }
}

TEST_F(RemoteBodyTest, FileWithoutAHandleIsRefusedWithoutBotheringTheWriter) {
  class NoHandle final : public OutputFile {
   public:
    std::error_code set_permissions(const FilePermissions&) override { return {}; }
    std::error_code write_all(const Bytes&) override { return {}; }
    std::error_code sync() override { return {}; }
    std::error_code close() override { return {}; }
  } out;
  auto channel = std::make_shared<BodyChannel>();
  bool handed = false;
  RemoteBody body(5, channel, [&](int pipe, int end) {
    handed = true;
    ::close(pipe);
    ::close(end);
    return true;
  });
  EXPECT_EQ(body.write_into(out), std::errc::io_error);
  EXPECT_FALSE(handed);
  EXPECT_FALSE(channel->in_use());
}

}  // namespace
}  // namespace vantor
