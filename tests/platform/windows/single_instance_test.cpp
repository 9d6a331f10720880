// The single instance between real processes: single_instance_helper.exe is the program,
// started as a first instance ("serve") and as later launches ("launch").
#include "platform/windows/application/single_instance.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/text/path_text.hpp"
#include "platform/windows/system/user_security.hpp"
#include "platform/windows/system/wide_text.hpp"

namespace vantor {
namespace {

namespace fs = std::filesystem;

// The helper is looked for beside the test program, whatever the current folder is, so both must
// be built into the same place.
fs::path helper_path() {
  wchar_t self[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return fs::path(std::wstring(self, length)).parent_path() / L"vantor-single-instance-helper.exe";
}

// Owns the handle and closes it once; a copy would close it again, so it is passed by reference.
// Closing does not end the process, so a test that leaves early may leave one running.
struct Process {
  HANDLE handle = nullptr;
  ~Process() {
    if (handle != nullptr)
      ::CloseHandle(handle);
  }
  // Has no time limit. The handle stays open, so the status can be asked for again.
  DWORD wait() const {
    ::WaitForSingleObject(handle, INFINITE);
    DWORD status = 0;
    ::GetExitCodeProcess(handle, &status);
    return status;
  }
};

// Fills in a reference because ASSERT_ macros need a function returning void. A failure returns
// from here only: the caller goes on with a null handle.
void start(Process& process, const std::vector<std::wstring>& arguments,
           const fs::path& folder = {}) {
  // CreateProcessW may write into the command line, so it is built in a string of its own and
  // passed through data().
  std::wstring line = L"\"" + helper_path().native() + L"\"";
  for (const auto& argument : arguments) {
    // The arguments below hold no quote or backslash before a quote: plain quoting does.
    line += L" \"" + argument + L"\"";
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(::CreateProcessW(helper_path().c_str(), line.data(), nullptr, nullptr, FALSE, 0,
                               nullptr, folder.empty() ? nullptr : folder.c_str(), &startup, &info))
      << ::GetLastError();
  ::CloseHandle(info.hThread);
  process.handle = info.hProcess;
}

// One name built from process and test gives the instance, the event and the folder their names.
// Each helper gets it as an argument, which is how separate processes find each other.
class SingleInstanceTest : public testing::Test {
 protected:
  void SetUp() override {
    const auto* test = testing::UnitTest::GetInstance()->current_test_info();
    // Names of this test run alone: never the program's own, nor another test's.
    name_ = L"kr.vantor.office.test." + std::to_wstring(::GetCurrentProcessId()) + L"." +
            wide_from_utf8(test->name());
    folder_ = fs::temp_directory_path() / (name_ + L".d");
    fs::create_directories(folder_);
    record_ = folder_ / L"record.txt";
    ready_name_ = name_ + L".ready";
    // Created before any helper starts, as serve opens the event by name and fails if it is
    // missing. Manual reset keeps it set once the helper has listened.
    ready_ = ::CreateEventW(nullptr, TRUE, FALSE, ready_name_.c_str());
    ASSERT_NE(ready_, nullptr);
  }
  void TearDown() override {
    ::CloseHandle(ready_);
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // Starts the first instance and waits until it listens.
  void serve(Process& first, int count) {
    start(first, {L"serve", name_, ready_name_, record_.native(), std::to_wstring(count)});
    // Waiting for the process as well keeps a helper that fails early from hanging the test: its
    // exit gives index 1, while the event gives index 0, which is WAIT_OBJECT_0.
    const HANDLE waits[] = {ready_, first.handle};
    ASSERT_EQ(::WaitForMultipleObjects(2, waits, FALSE, INFINITE), WAIT_OBJECT_0)
        << "the first instance ended before it listened";
  }

  // Call it after the first instance has ended: the helper writes each launch before counting it,
  // so by then the record is complete. A line that does not decode fails the test and is left out.
  std::vector<ForwardedLaunch> received() const {
    std::ifstream in(record_, std::ios::binary);
    std::vector<ForwardedLaunch> launches;
    for (std::string line; std::getline(in, line);) {
      auto launch = decode_launch(line);
      EXPECT_TRUE(launch.has_value()) << line;
      if (launch)
        launches.push_back(std::move(*launch));
    }
    return launches;
  }

  // Has to match the name SingleInstance gives its pipe, including the user's SID, since the
  // garbage test connects without going through that class.
  std::wstring pipe_name() const {
    return L"\\\\.\\pipe\\" + name_ + L"." + current_user_sid().value();
  }

  std::wstring name_;
  std::wstring ready_name_;
  fs::path folder_;
  fs::path record_;
  HANDLE ready_ = nullptr;
};

TEST_F(SingleInstanceTest, SecondLaunchForwardsItsArgumentsAndFolderAndEnds) {
  Process first;
  serve(first, 1);
  // Relative names count from the second launch's folder: one with Korean and a space.
  const fs::path launch_folder = folder_ / L"문서 폴더";
  // A process cannot be started in a folder that does not exist.
  fs::create_directories(launch_folder);
  Process second;
  start(second, {L"launch", name_, L"보고서.hwpx", L"-x", L"C:\\docs\\a b.docx", L"é.pdf"},
        launch_folder);
  // 0 means forwarded; 10 would mean that it found no first instance and became one itself.
  EXPECT_EQ(second.wait(), 0u);
  EXPECT_EQ(first.wait(), 0u);

  const auto launches = received();
  ASSERT_EQ(launches.size(), 1u);
  const auto& launch = launches[0];
  // The program, launch, the instance name and the four arguments given here: 7 in all.
  ASSERT_EQ(launch.arguments.size(), 7u);
  // Compares the files and not their spelling, as the same path may be written in short or long
  // form.
  EXPECT_TRUE(fs::equivalent(path_from_text(launch.arguments[0]), helper_path()));
  EXPECT_EQ(launch.arguments[1], "launch");
  EXPECT_EQ(launch.arguments[3], "보고서.hwpx");
  EXPECT_EQ(launch.arguments[4], "-x");
  EXPECT_EQ(launch.arguments[5], "C:\\docs\\a b.docx");
  EXPECT_EQ(launch.arguments[6], "é.pdf");
  EXPECT_TRUE(fs::equivalent(path_from_text(launch.working_directory), launch_folder))
      << launch.working_directory;
  // equivalent would also accept another spelling of the folder; this checks that the Korean text
  // itself came through as UTF-8.
  EXPECT_NE(launch.working_directory.find("문서 폴더"), std::string::npos);
}

TEST_F(SingleInstanceTest, LaunchWithoutARunningInstanceBecomesTheFirst) {
  // Each one finds none: the one before has ended and its mutex went with it.
  for (int round = 0; round < 2; ++round) {
    Process launch;
    start(launch, {L"launch", name_, L"a.docx"});
    // Waiting here ends this launch before the next round starts, so round 1 cannot find round 0
    // still running.
    EXPECT_EQ(launch.wait(), 10u) << "round " << round;
  }
}

// Whatever a stranger sends is dropped without a receipt, and the first instance goes on
// taking real launches.
TEST_F(SingleInstanceTest, GarbageOnThePipeIsIgnored) {
  Process first;
  // The helper ends after one launch. Were a bad message counted, it would be gone before the real
  // launch came.
  serve(first, 1);

  // One byte over the limit, the smallest message that is too long.
  const std::string too_long(SingleInstance::kMaxMessage + 1, 'x');
  // The byte 0xFF occurs nowhere in valid UTF-8, so only the encoding is wrong here; the JSON
  // around it is well formed.
  const std::string not_utf8 = "{\"arguments\":[\"a\xff\"],\"workingDirectory\":\"C:\\\\\"}";
  const std::string messages[] = {
      "",
      "garbage",
      "{}",
      "[\"a.docx\"]",
      "{\"arguments\":[],\"workingDirectory\":\"C:\\\\\"}",
      "{\"arguments\":[1],\"workingDirectory\":\"C:\\\\\"}",
      "{\"arguments\":\"a.docx\",\"workingDirectory\":\"C:\\\\\"}",
      "{\"arguments\":[\"a\"],\"workingDirectory\":7}",
      not_utf8,
      too_long,
  };
  for (const auto& message : messages) {
    SCOPED_TRACE(message.substr(0, 60));
    HANDLE pipe = INVALID_HANDLE_VALUE;
    while ((pipe = ::CreateFileW(pipe_name().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, 0, nullptr)) == INVALID_HANDLE_VALUE) {
      // Busy means that the pipe exists but is taken by another client, so trying again makes
      // sense. Another error, such as no pipe at all, would repeat forever if the loop did not
      // stop.
      ASSERT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
      ::WaitNamedPipeW(pipe_name().c_str(), NMPWAIT_WAIT_FOREVER);
    }
    // A client handle starts in byte mode, whatever the pipe's type.
    DWORD mode = PIPE_READMODE_MESSAGE;
    ASSERT_TRUE(::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr));
    // The empty one connects, sends nothing and goes.
    if (!message.empty()) {
      // The result of the write is not checked, as the other side may drop the connection during a
      // message that is too long. What counts is the read below, which must fail or bring no byte.
      DWORD written = 0;
      ::WriteFile(pipe, message.data(), static_cast<DWORD>(message.size()), &written, nullptr);
      char receipt = 0;
      DWORD read = 0;
      EXPECT_FALSE(::ReadFile(pipe, &receipt, 1, &read, nullptr) && read == 1)
          << "a receipt for garbage";
    }
    ::CloseHandle(pipe);
  }

  Process second;
  start(second, {L"launch", name_, L"real.docx"});
  EXPECT_EQ(second.wait(), 0u);
  EXPECT_EQ(first.wait(), 0u);
  const auto launches = received();
  // Exactly one record shows that none of the messages above reached the launch callback.
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].arguments.back(), "real.docx");
}

TEST(LaunchMessage, RoundTripsAndRefusesWhatIsNotALaunch) {
  // Quotes, a final backslash, an empty argument and Korean text are where escaping or encoding
  // would first go wrong.
  const ForwardedLaunch launch{{"C:\\p\\vantor-office.exe", "보고서.hwp", "\"q\"\\", ""},
                               "C:\\Users\\정\\문서"};
  const auto back = decode_launch(encode_launch(launch));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->arguments, launch.arguments);
  EXPECT_EQ(back->working_directory, launch.working_directory);

  // A message is refused as a whole, not repaired: an unknown key, a missing folder, a null among
  // the arguments and text after the closing brace.
  for (const char* message : {
           "{\"arguments\":[\"a\"],\"workingDirectory\":\"C:\\\\\",\"extra\":1}",
           "{\"arguments\":[\"a\"]}",
           "{\"arguments\":[\"a\",null],\"workingDirectory\":\"\"}",
           "{\"arguments\":[\"a\"],\"workingDirectory\":\"\"} trailing",
       }) {
    EXPECT_FALSE(decode_launch(message).has_value()) << message;
  }
}

}  // namespace
}  // namespace vantor
