#include "platform/windows/application/single_instance.hpp"

#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "platform/windows/system/unique_handle.hpp"
#include "platform/windows/system/user_security.hpp"
#include "platform/windows/system/wide_text.hpp"

namespace vantor {
namespace {

using Clock = std::chrono::steady_clock;

// How long one client may take to send its launch and read the receipt: a launch of ours
// does both at once, so only a stranger that connects and stalls ever meets it.
constexpr DWORD kClientLimitMs = 2000;
// How long a later launch waits for a first instance that holds the mutex but is not
// listening yet (it is between taking the mutex and making its pipe).
constexpr auto kFirstStartLimit = std::chrono::seconds(10);
constexpr char kReceipt = 'R';

std::error_code last_error() {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

// Waits for an overlapped operation on `pipe`, or for `stop`, or for the limit. False when
// the operation did not complete: it is then cancelled and finished before returning, so
// the OVERLAPPED can be used again.
bool finish(HANDLE pipe, OVERLAPPED& overlapped, HANDLE stop, DWORD limit_ms, DWORD& transferred,
            DWORD& error) {
  const HANDLE waits[] = {overlapped.hEvent, stop};
  const DWORD woken = ::WaitForMultipleObjects(stop != nullptr ? 2 : 1, waits, FALSE, limit_ms);
  if (woken != WAIT_OBJECT_0)
    ::CancelIoEx(pipe, &overlapped);
  const BOOL done = ::GetOverlappedResult(pipe, &overlapped, &transferred, TRUE);
  error = done ? ERROR_SUCCESS : ::GetLastError();
  return woken == WAIT_OBJECT_0 && error != ERROR_OPERATION_ABORTED;
}

// True when the pipe we reached was made by our own user: a pipe of another user's making
// under our name must not learn which documents we open.
bool owned_by(HANDLE pipe, const std::wstring& sid_text) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  PSID ours = nullptr;
  bool same = false;
  if (::ConvertStringSidToSidW(sid_text.c_str(), &ours)) {
    same = owner != nullptr && ::EqualSid(owner, ours);
    ::LocalFree(ours);
  }
  ::LocalFree(descriptor);
  return same;
}

}  // namespace

ForwardedLaunch this_launch() {
  ForwardedLaunch launch;
  int count = 0;
  if (LPWSTR* arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count)) {
    for (int i = 0; i < count; ++i)
      launch.arguments.push_back(utf8_from_wide(arguments[i]));
    ::LocalFree(arguments);
  }
  const DWORD length = ::GetCurrentDirectoryW(0, nullptr);
  if (length > 0) {
    std::wstring folder(length, L'\0');
    const DWORD written = ::GetCurrentDirectoryW(length, folder.data());
    folder.resize(written < length ? written : 0);
    launch.working_directory = utf8_from_wide(folder);
  }
  return launch;
}

std::string encode_launch(const ForwardedLaunch& launch) {
  const nlohmann::json message = {{"arguments", launch.arguments},
                                  {"workingDirectory", launch.working_directory}};
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<ForwardedLaunch> decode_launch(std::string_view message) {
  if (message.size() > SingleInstance::kMaxMessage)
    return std::nullopt;
  // Not JSON, or text that is not UTF-8, parses as discarded.
  const auto json = nlohmann::json::parse(message, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object() || json.size() != 2)
    return std::nullopt;
  const auto arguments = json.find("arguments");
  const auto folder = json.find("workingDirectory");
  if (arguments == json.end() || !arguments->is_array() || arguments->empty() ||
      folder == json.end() || !folder->is_string()) {
    return std::nullopt;
  }
  ForwardedLaunch launch;
  for (const auto& argument : *arguments) {
    if (!argument.is_string())
      return std::nullopt;
    launch.arguments.push_back(argument.get<std::string>());
  }
  launch.working_directory = folder->get<std::string>();
  return launch;
}

SingleInstance::SingleInstance(std::wstring name) {
  auto sid = current_user_sid();
  // Without a SID (a token that cannot be read) the objects are still the session's own.
  user_sid_ = sid ? *sid : L"unknown";
  mutex_name_ = L"Local\\" + name + L"." + user_sid_;
  pipe_name_ = L"\\\\.\\pipe\\" + name + L"." + user_sid_;
}

SingleInstance::~SingleInstance() {
  if (listener_.joinable()) {
    ::SetEvent(stop_);
    listener_.join();
  }
  for (HANDLE handle : {pipe_, stop_, io_event_})
    HandleCloser{}(handle);
  if (mutex_ != nullptr) {
    if (owner_)
      ::ReleaseMutex(mutex_);
    ::CloseHandle(mutex_);
  }
}

Result<bool> SingleInstance::start(LaunchHandler on_launch) {
  if (owner_)
    return true;
  if (mutex_ == nullptr) {
    auto security = OwnerOnlySecurity::create();
    if (!security)
      return std::unexpected(security.error());
    mutex_ = ::CreateMutexW(security->attributes(), FALSE, mutex_name_.c_str());
    if (mutex_ == nullptr)
      return fail("cannot create the single-instance mutex", last_error());
  }
  const DWORD taken = ::WaitForSingleObject(mutex_, 0);
  if (taken == WAIT_TIMEOUT)
    return false;
  if (taken != WAIT_OBJECT_0 && taken != WAIT_ABANDONED)
    return fail("cannot take the single-instance mutex", last_error());
  owner_ = true;

  auto security = OwnerOnlySecurity::create();
  if (!security)
    return std::unexpected(security.error());
  // One pipe instance, served one client at a time: a second instance cannot be made by
  // anyone while ours exists.
  pipe_ = ::CreateNamedPipeW(
      pipe_name_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 64,
      static_cast<DWORD>(kMaxMessage), 0, security->attributes());
  if (pipe_ == INVALID_HANDLE_VALUE)
    return fail("cannot create the single-instance pipe", last_error());
  stop_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  io_event_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stop_ == nullptr || io_event_ == nullptr)
    return fail("cannot create the single-instance events", last_error());
  on_launch_ = std::move(on_launch);
  listener_ = std::thread([this] { listen(); });
  return true;
}

void SingleInstance::listen() {
  for (;;) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = io_event_;
    ::ResetEvent(io_event_);
    bool connected = ::ConnectNamedPipe(pipe_, &overlapped) != 0;
    DWORD error = connected ? ERROR_SUCCESS : ::GetLastError();
    if (error == ERROR_PIPE_CONNECTED) {
      connected = true;
    } else if (error == ERROR_IO_PENDING) {
      DWORD transferred = 0;
      connected =
          finish(pipe_, overlapped, stop_, INFINITE, transferred, error) && error == ERROR_SUCCESS;
    }
    if (::WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0)
      return;
    if (connected)
      serve_client();
    ::DisconnectNamedPipe(pipe_);
  }
}

void SingleInstance::serve_client() {
  // One byte more than a launch may have: a longer message is seen as too long here, not
  // cut to a valid-looking prefix.
  std::string message(kMaxMessage + 1, '\0');
  OVERLAPPED overlapped{};
  overlapped.hEvent = io_event_;
  ::ResetEvent(io_event_);
  DWORD transferred = 0;
  DWORD error = ERROR_SUCCESS;
  if (!::ReadFile(pipe_, message.data(), static_cast<DWORD>(message.size()), nullptr,
                  &overlapped)) {
    error = ::GetLastError();
    if (error != ERROR_IO_PENDING)
      return;
  }
  if (!finish(pipe_, overlapped, stop_, kClientLimitMs, transferred, error) ||
      error != ERROR_SUCCESS || transferred > kMaxMessage) {
    return;  // ERROR_MORE_DATA: the rest goes with the disconnection
  }
  message.resize(transferred);
  auto launch = decode_launch(message);
  if (!launch)
    return;

  overlapped = {};
  overlapped.hEvent = io_event_;
  ::ResetEvent(io_event_);
  const char receipt = kReceipt;
  if (!::WriteFile(pipe_, &receipt, 1, nullptr, &overlapped) &&
      ::GetLastError() != ERROR_IO_PENDING)
    return;
  if (!finish(pipe_, overlapped, stop_, kClientLimitMs, transferred, error) ||
      error != ERROR_SUCCESS) {
    return;
  }
  on_launch_(std::move(*launch));
  // Disconnecting throws away what the client has not read yet: wait for it to close its
  // end (the read then fails with ERROR_BROKEN_PIPE) or for the limit.
  overlapped = {};
  overlapped.hEvent = io_event_;
  ::ResetEvent(io_event_);
  char rest = 0;
  if (!::ReadFile(pipe_, &rest, 1, nullptr, &overlapped) && ::GetLastError() == ERROR_IO_PENDING)
    finish(pipe_, overlapped, stop_, kClientLimitMs, transferred, error);
}

Result<void> SingleInstance::forward(const ForwardedLaunch& launch) {
  const std::string message = encode_launch(launch);
  if (message.size() > kMaxMessage)
    return fail("the launch is too long to forward");
  const auto deadline = Clock::now() + kFirstStartLimit;
  UniqueHandle pipe;
  for (;;) {
    // Identification only: the first instance may learn who we are, not act as us.
    pipe.reset(::CreateFileW(pipe_name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                             nullptr));
    if (pipe.get() != INVALID_HANDLE_VALUE)
      break;
    const DWORD error = ::GetLastError();
    if (Clock::now() >= deadline)
      return fail("the running instance does not answer",
                  {static_cast<int>(error), std::system_category()});
    if (error == ERROR_PIPE_BUSY) {
      ::WaitNamedPipeW(pipe_name_.c_str(), kClientLimitMs);
      continue;
    }
    if (error != ERROR_FILE_NOT_FOUND)
      return fail("cannot reach the running instance",
                  {static_cast<int>(error), std::system_category()});
    // No pipe: the first instance is still starting, or it has ended.
    if (mutex_ != nullptr) {
      const DWORD taken = ::WaitForSingleObject(mutex_, 0);
      if (taken == WAIT_OBJECT_0 || taken == WAIT_ABANDONED) {
        ::ReleaseMutex(mutex_);
        return fail(kNoInstance);
      }
    }
    ::Sleep(50);
  }
  if (!owned_by(pipe.get(), user_sid_))
    return fail("the single-instance pipe belongs to another user");
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!::SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr))
    return fail("cannot read the running instance's receipt", last_error());
  // The running instance may then bring its window to the front.
  ULONG server = 0;
  if (::GetNamedPipeServerProcessId(pipe.get(), &server))
    ::AllowSetForegroundWindow(server);

  DWORD written = 0;
  if (!::WriteFile(pipe.get(), message.data(), static_cast<DWORD>(message.size()), &written,
                   nullptr) ||
      written != message.size()) {
    return fail("cannot forward the launch", last_error());
  }
  char receipt = 0;
  DWORD read = 0;
  if (!::ReadFile(pipe.get(), &receipt, 1, &read, nullptr) || read != 1 || receipt != kReceipt)
    return fail("the running instance did not take the launch", last_error());
  return {};
}

Result<bool> claim_or_forward(SingleInstance& instance, const ForwardedLaunch& launch,
                              SingleInstance::LaunchHandler on_launch) {
  // Each round either claims the instance, delivers the launch, or sees the first instance
  // end between the two; three rounds cover a first instance that ends while we look.
  Error last{"the running instance does not answer", {}};
  for (int round = 0; round < 3; ++round) {
    auto first = instance.start(on_launch);
    if (!first || *first)
      return first;
    auto forwarded = instance.forward(launch);
    if (forwarded)
      return false;
    last = forwarded.error();
    if (last.message != SingleInstance::kNoInstance)
      break;
  }
  return std::unexpected(last);
}

}  // namespace vantor
