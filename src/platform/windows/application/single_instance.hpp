#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/result.hpp"

namespace vantor {

// One launch of the program: its arguments (the program path first) and the folder it was
// started in, as UTF-8 text.
struct ForwardedLaunch {
  std::vector<std::string> arguments;
  std::string working_directory;
};

// This process's own launch: its command line as Windows splits it, and its current folder.
ForwardedLaunch this_launch();

// One running instance of the program per Windows user. The first launch owns the named
// mutex `Local\<name>.<user SID>` and listens on the message-mode pipe
// `\\.\pipe\<name>.<user SID>`; a later launch finds the mutex owned, sends its arguments
// and working directory through the pipe as one message, waits for the receipt and ends.
//
// Both objects are the user's own: their security grants the user alone, the pipe is made
// with FILE_FLAG_FIRST_PIPE_INSTANCE (nobody can have made it before us and wait there for
// our launches), refuses clients on other machines, and a later launch checks that the pipe
// it reached is owned by its own user before it sends anything. Whatever else arrives on
// the pipe (too long, not the launch format, a client that sends nothing) is dropped
// without an answer and never reaches the handler.
//
// The mutex is owned, not merely created: when the first instance ends, however it ends,
// the next launch finds it abandoned and becomes the first.
//
// Threads: construct, start and destroy on the main thread (the mutex belongs to the thread
// that took it, and the main thread lives as long as the program); forward from the main
// thread of a later launch. The handler runs on the listener thread of this object, one
// launch at a time; it must not block (the program posts the launch to its UI thread).
class SingleInstance {
 public:
  using LaunchHandler = std::function<void(ForwardedLaunch)>;

  // Messages longer than this are not launches: a command line has at most 32,767 UTF-16
  // units, which the message's JSON escapes take to at most six bytes each.
  static constexpr std::size_t kMaxMessage = 512 * 1024;

  // `name` is the program's identity; tests give their own so as not to meet a real one.
  explicit SingleInstance(std::wstring name = L"kr.vantor.office");
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Claims the user's instance. True: this process is the first, and from now on each
  // later launch reaches `on_launch`. False: another process is the first; forward() this
  // launch to it.
  Result<bool> start(LaunchHandler on_launch);

  // Sends a launch to the first instance and waits for its receipt. While the first one
  // is still starting, waits for its pipe. Fails with `kNoInstance` when the first instance
  // has ended meanwhile (start() again: this process may now be the first).
  Result<void> forward(const ForwardedLaunch& launch);
  static constexpr const char* kNoInstance = "no running instance";

 private:
  void listen();
  void serve_client();

  std::wstring mutex_name_;
  std::wstring pipe_name_;
  std::wstring user_sid_;
  HANDLE mutex_ = nullptr;
  bool owner_ = false;
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  HANDLE stop_ = nullptr;
  HANDLE io_event_ = nullptr;
  LaunchHandler on_launch_;
  std::thread listener_;
};

// A launch: true when this process is the first instance and runs the program, false when
// it handed its launch to the running instance (and ends with status 0).
Result<bool> claim_or_forward(SingleInstance& instance, const ForwardedLaunch& launch,
                              SingleInstance::LaunchHandler on_launch);

// The pipe's message, as the running instance reads it: nothing for anything that is not
// a launch. Exposed for tests.
std::string encode_launch(const ForwardedLaunch& launch);
std::optional<ForwardedLaunch> decode_launch(std::string_view message);

}  // namespace vantor
