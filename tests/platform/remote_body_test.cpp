// A body written by another process straight into the save's file: what the shell accepts
// from the writer and what it refuses.

#include "platform/linux/remote_body.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "platform/linux/posix_file_system.hpp"

namespace vantor {
namespace {

// What the web process does with the file and the channel it is handed.
struct Writer {
  std::string bytes;              // written into the file from offset 0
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
  std::error_code save(std::uint64_t announced, Writer writer, std::string* answer = nullptr) {
    auto channel = std::make_shared<BodyChannel>();
    std::thread web_process;
    RemoteBody body(announced, channel, [&](int file, int end) {
      web_process = std::thread([file, end, writer, answer] {
        if (!writer.bytes.empty()) {
          EXPECT_EQ(::pwrite(file, writer.bytes.data(), writer.bytes.size(), 0),
                    static_cast<ssize_t>(writer.bytes.size()));
        }
        ::close(file);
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
    auto out = files.create_new(folder / "file");
    EXPECT_TRUE(out.has_value());
    const std::error_code error = body.write_into(**out);
    EXPECT_TRUE(channel->in_use());
    channel->send_answer('j', R"({"ok":true})");
    web_process.join();
    return error;
  }

  PosixFileSystem files;
  std::filesystem::path folder;
};

TEST_F(RemoteBodyTest, WholeBodyIsAcceptedAndTheAnswerTakesTheChannel) {
  std::string answer;
  EXPECT_FALSE(save(5, {"hello", 5}, &answer));
  EXPECT_EQ(read_file(folder / "file"), "hello");
  EXPECT_EQ(answer, R"(j{"ok":true})");
}

TEST_F(RemoteBodyTest, WriterThatMissesTheAnnouncedSizeFailsTheWrite) {
  struct Case {
    const char* what;
    Writer writer;
  };
  for (const Case& c : {Case{"short write", {"hel", 5}},
                        Case{"short write, short report", {"hel", 3}},
                        Case{"long write", {"hello, world", 5}},
                        Case{"long report", {"hello", 12}},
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
  RemoteBody body(5, channel, [&](int file, int end) {
    handed = true;
    ::close(file);
    ::close(end);
    return true;
  });
  EXPECT_EQ(body.write_into(out), std::errc::io_error);
  EXPECT_FALSE(handed);
  EXPECT_FALSE(channel->in_use());
}

}  // namespace
}  // namespace vantor
