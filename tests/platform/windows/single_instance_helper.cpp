// A launch of a program that uses SingleInstance, for the tests' two real processes:
//   serve <name> <ready event> <record file> <count>
//       becomes the first instance (exit 3 if it cannot), sets the named event once it
//       listens, appends each forwarded launch to the record file as one line of the pipe's
//       own encoding, and ends with 0 after <count> launches.
//   launch <name> [arguments...]
//       a launch of the program: ends with 0 when it forwarded itself to the first
//       instance, 10 when it became the first, 1 on failure.
#include <windows.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "platform/windows/application/single_instance.hpp"
#include "platform/windows/system/wide_text.hpp"

using namespace vantor;

namespace {

int serve(const std::wstring& name, const std::wstring& ready, const std::wstring& record,
          int count) {
  std::mutex mutex;
  std::condition_variable changed;
  int received = 0;
  SingleInstance instance(name);
  auto first = instance.start([&](ForwardedLaunch launch) {
    std::ofstream out(std::filesystem::path(record), std::ios::app | std::ios::binary);
    out << encode_launch(launch) << '\n';
    out.close();
    const std::lock_guard lock(mutex);
    ++received;
    changed.notify_all();
  });
  if (!first || !*first) {
    std::fprintf(stderr, "serve: %s\n", first ? "not the first" : first.error().message.c_str());
    return 3;
  }
  const HANDLE event = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, ready.c_str());
  if (event == nullptr || !::SetEvent(event))
    return 4;
  ::CloseHandle(event);
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return received >= count; });
  return 0;
}

int launch(const std::wstring& name) {
  SingleInstance instance(name);
  auto first = claim_or_forward(instance, this_launch(), [](ForwardedLaunch) {});
  if (!first) {
    std::fprintf(stderr, "launch: %s\n", first.error().message.c_str());
    return 1;
  }
  return *first ? 10 : 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"serve" && argc == 6)
    return serve(argv[2], argv[3], argv[4], std::stoi(argv[5]));
  if (mode == L"launch" && argc >= 3)
    return launch(argv[2]);
  std::fprintf(stderr, "usage: serve NAME EVENT RECORD COUNT | launch NAME [ARGS...]\n");
  return 2;
}
