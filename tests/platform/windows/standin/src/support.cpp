#include "support.hpp"

#include <cstring>
#include <memory>
#include <mutex>

#include "com.hpp"
#include "standin/not_implemented.hpp"

namespace vantor::standin {
namespace {

// Messages from WM_APP up are left to applications, so this cannot clash with a system message.
constexpr UINT kRunTask = WM_APP + 1;
constexpr wchar_t kQueueClass[] = L"VantorStandInQueue";

LRESULT CALLBACK queue_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kRunTask) {
    // Takes ownership before the call, so the task is freed even if it throws.
    std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(lparam));
    (*task)();
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

std::mutex reporter_mutex;
std::function<void(const std::string&, const std::string&)> reporter;

}  // namespace

UiQueue::UiQueue() {
  // The static initializer registers the class once per process, even when queues are made on
  // several threads; later queues reuse it.
  static const ATOM registered = [] {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = queue_procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = kQueueClass;
    return RegisterClassW(&window_class);
  }();
  (void)registered;
  // A message-only window belongs to the thread that creates it, which is why tasks run there, and
  // only while that thread pumps messages.
  window_ = CreateWindowExW(0, kQueueClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
}

UiQueue::~UiQueue() {
  // Tasks still queued are dropped with the window (their memory with them is a test's leak).
  if (window_)
    DestroyWindow(window_);
}

// The message owns the task only once PostMessageW succeeds; otherwise it is deleted here and
// never runs.
void UiQueue::post(std::function<void()> task) const {
  auto* pointer = new std::function<void()>(std::move(task));
  if (!window_ || !PostMessageW(window_, kRunTask, 0, reinterpret_cast<LPARAM>(pointer)))
    delete pointer;
}

Sha256::Sha256() {
  BCryptOpenAlgorithmProvider(&algorithm_, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  BCryptCreateHash(algorithm_, &hash_, nullptr, 0, nullptr, 0, 0);
}

// The hash goes before the provider it was created from.
Sha256::~Sha256() {
  if (hash_)
    BCryptDestroyHash(hash_);
  if (algorithm_)
    BCryptCloseAlgorithmProvider(algorithm_, 0);
}

void Sha256::add(const void* data, std::size_t size) {
  BCryptHashData(hash_, static_cast<PUCHAR>(const_cast<void*>(data)), static_cast<ULONG>(size), 0);
}

// Finishing uses up the hash object, so call this once and add nothing after it. A byte 0xA7
// becomes "a7", high half first.
std::string Sha256::hex() {
  unsigned char digest[32];
  BCryptFinishHash(hash_, digest, sizeof digest, 0);
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : digest) {
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

std::string sha256_hex(std::string_view data) {
  Sha256 hash;
  hash.add(data.data(), data.size());
  return hash.hex();
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64_encode(std::string_view data) {
  std::string out;
  std::size_t at = 0;
  // Three bytes become four 6-bit indexes: "Man" is 0x4D616E, which splits into 19, 22, 5 and 46,
  // giving "TWFu".
  for (; at + 2 < data.size(); at += 3) {
    const unsigned value = (static_cast<unsigned char>(data[at]) << 16) |
                           (static_cast<unsigned char>(data[at + 1]) << 8) |
                           static_cast<unsigned char>(data[at + 2]);
    for (int shift = 18; shift >= 0; shift -= 6)
      out += kAlphabet[(value >> shift) & 63];
  }
  const std::size_t left = data.size() - at;
  // One or two bytes remain; the missing ones count as zero bits and are marked with '='. "M"
  // gives "TQ==" and "Ma" gives "TWE=".
  if (left) {
    unsigned value = static_cast<unsigned char>(data[at]) << 16;
    if (left == 2)
      value |= static_cast<unsigned char>(data[at + 1]) << 8;
    out += kAlphabet[(value >> 18) & 63];
    out += kAlphabet[(value >> 12) & 63];
    out += left == 2 ? kAlphabet[(value >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Padding is optional: "TQ" and "TQ==" both decode to "M", and the leftover bits are dropped.
// Spaces and line breaks are refused like any other character outside the alphabet.
bool base64_decode(std::string_view text, std::string& out) {
  out.clear();
  unsigned value = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=')
      break;
    const char* found = std::char_traits<char>::find(kAlphabet, 64, c);
    if (!found) {
      out.clear();
      return false;
    }
    // Old bits shift out at the top of `value`; only the lowest `bits` of it are still waiting to
    // be written.
    value = (value << 6) | static_cast<unsigned>(found - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  return true;
}

std::wstring wide(const std::string& text) {
  // MultiByteToWideChar treats a length of 0 as an error, so empty text returns early.
  if (text.empty())
    return {};
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::string utf8(const wchar_t* text) {
  if (!text || !*text)
    return {};
  // A length of -1 makes the size include the terminator, which the resize below removes: L"é"
  // gives 3, then 2 bytes.
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(size) - 1);
  return out;
}

// The receiver frees the copy with CoTaskMemFree, as read_response() does. The extra character is
// the terminator.
HRESULT task_string(const std::wstring& text, LPWSTR* out) {
  if (!out)
    return E_POINTER;
  const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (!*out)
    return E_OUTOFMEMORY;
  std::memcpy(*out, text.c_str(), bytes);
  return S_OK;
}

HRESULT not_implemented(const char* method) {
  report_missing("notImplemented", method);
  return E_NOTIMPL;
}

void set_not_implemented_reporter(
    std::function<void(const std::string& kind, const std::string& name)> report) {
  std::lock_guard lock(reporter_mutex);
  reporter = std::move(report);
}

void report_missing(const std::string& kind, const std::string& name) {
  // The callback is copied under the lock and called outside it, so it may itself set a new
  // reporter without deadlocking.
  std::function<void(const std::string&, const std::string&)> report;
  {
    std::lock_guard lock(reporter_mutex);
    report = reporter;
  }
  if (report)
    report(kind, name);
}

}  // namespace vantor::standin
