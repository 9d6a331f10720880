#include "platform/windows/network/winhttp_transfer.hpp"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string_view>
#include <system_error>

#include "platform/windows/system/wide_text.hpp"

namespace vantor {

namespace {

using Clock = std::chrono::steady_clock;

// One read's worth: big enough that a fast download is a few thousand steps a second at
// most, small enough that progress keeps moving.
constexpr DWORD kPieceBytes = 64 * 1024;
constexpr DWORD kMaxRedirects = 5;

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size())
    return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(text[i]) != ascii_lower(prefix[i]))
      return false;
  }
  return true;
}

bool equal_ascii_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && starts_with_ascii_nocase(a, b);
}

// A header travels on a line of its own: a line break or NUL inside would start another.
bool header_is_sound(std::string_view name, std::string_view value) {
  const auto clean = [](std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
  };
  return !name.empty() && name.find(':') == std::string_view::npos && clean(name) && clean(value);
}

std::string describe_certificate(DWORD flags) {
  std::string text = "the server's certificate was refused";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA)
    text += ": issued by an authority this system does not trust";
  else if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID)
    text += ": it names another host";
  else if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID)
    text += ": it has expired or is not yet valid";
  else if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED)
    text += ": it was revoked";
  else if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED)
    text += ": its revocation could not be checked";
  return text;
}

std::string describe(DWORD error, DWORD secure_flags) {
  switch (error) {
    case ERROR_WINHTTP_TIMEOUT:
      return "timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "could not resolve the host name";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "could not connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection broke off";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return describe_certificate(secure_flags);
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      // Wine reports a refused certificate this way too.
      return "the secure connection could not be set up";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "the server's answer is not HTTP";
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return "a redirect could not be followed";
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
      return "the answer's head is too long";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
    case ERROR_WINHTTP_INVALID_URL:
      return "not an http or https address";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "the exchange was cancelled";
    default:
      return "WinHTTP error " + std::to_string(error);
  }
}

Error error_of(DWORD error, DWORD secure_flags = 0) {
  return Error{describe(error, secure_flags),
               std::error_code(static_cast<int>(error), std::system_category())};
}

// WinHTTP takes its own time-outs in whole milliseconds, where 0 means "never".
int timeout_ms(std::chrono::milliseconds limit) {
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
      limit.count(), 1, std::numeric_limits<int>::max()));
}

}  // namespace

// What WinHTTP's threads and the caller share. The transfer holds one reference; the
// request handle holds another until WinHTTP reports it closed, so that a step the caller
// gave up on still finishes into live memory.
struct WinHttpTransfer::Exchange {
  HINTERNET session = nullptr;
  HINTERNET connection = nullptr;
  HINTERNET request = nullptr;
  std::string body;  // WinHTTP reads it while the request is sent
  std::vector<std::byte> piece = std::vector<std::byte>(kPieceBytes);
  std::optional<Clock::time_point> deadline;
  std::optional<std::chrono::milliseconds> stall_limit;

  std::mutex mutex;
  std::condition_variable changed;
  bool step_done = false;
  DWORD step_error = 0;
  DWORD step_bytes = 0;
  DWORD secure_flags = 0;

  // On WinHTTP's threads, or inside the call that began a step.
  static void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info,
                                 DWORD length) {
    auto* keeper = reinterpret_cast<std::shared_ptr<Exchange>*>(context);
    if (keeper == nullptr)
      return;
    if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
      delete keeper;  // the last word about this request
      return;
    }
    Exchange& exchange = **keeper;
    std::lock_guard lock(exchange.mutex);
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
        // The reason comes first; the failing step's error follows.
        exchange.secure_flags = info != nullptr ? *static_cast<const DWORD*>(info) : 0;
        return;
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        exchange.step_bytes = 0;
        break;
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        exchange.step_bytes = info != nullptr ? *static_cast<const DWORD*>(info) : 0;
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        exchange.step_bytes = length;
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        exchange.step_error =
            info != nullptr ? static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError : 0;
        if (exchange.step_error == 0)
          exchange.step_error = ERROR_WINHTTP_INTERNAL_ERROR;
        break;
      default:
        return;
    }
    exchange.step_done = true;
    exchange.changed.notify_all();
  }

  // Begins one asynchronous step and waits for its end, at most until the deadline and at
  // most the stall limit; the step's byte count (what is available, or what was read).
  template <typename Begin>
  Result<DWORD> step(Begin begin) {
    {
      std::lock_guard lock(mutex);
      step_done = false;
      step_error = 0;
      step_bytes = 0;
    }
    if (!begin())
      return std::unexpected(error_of(GetLastError()));

    std::unique_lock lock(mutex);
    const auto now = Clock::now();
    std::optional<Clock::time_point> until = deadline;
    bool stall_first = false;
    if (stall_limit && (!until || now + *stall_limit < *until)) {
      until = now + *stall_limit;
      stall_first = true;
    }
    const auto finished = [&] { return step_done; };
    if (!until)
      changed.wait(lock, finished);
    else if (!changed.wait_until(lock, *until, finished))
      return fail(stall_first ? "timed out: the server sent nothing for " +
                                    std::to_string(stall_limit->count()) + " ms"
                              : "timed out: the exchange took longer than its limit",
                  std::error_code(ERROR_WINHTTP_TIMEOUT, std::system_category()));
    if (step_error != 0)
      return std::unexpected(error_of(step_error, secure_flags));
    return step_bytes;
  }
};

WinHttpTransfer::WinHttpTransfer(WinHttpTransfer&&) noexcept = default;
WinHttpTransfer& WinHttpTransfer::operator=(WinHttpTransfer&&) noexcept = default;

WinHttpTransfer::~WinHttpTransfer() {
  if (!exchange_)
    return;
  // Closing the request cancels a step still under way; WinHTTP then reports the handle
  // closed and lets go of its reference.
  if (exchange_->request != nullptr)
    WinHttpCloseHandle(exchange_->request);
  if (exchange_->connection != nullptr)
    WinHttpCloseHandle(exchange_->connection);
  if (exchange_->session != nullptr)
    WinHttpCloseHandle(exchange_->session);
}

Result<WinHttpTransfer> WinHttpTransfer::open(const WinHttpRequest& request) {
  if (!starts_with_ascii_nocase(request.url, "http://") &&
      !starts_with_ascii_nocase(request.url, "https://"))
    return fail("not an http or https address");
  std::string agent = request.user_agent;
  std::wstring header_lines;
  bool has_accept = false;
  for (const auto& [name, value] : request.headers) {
    if (!header_is_sound(name, value))
      return fail("a request header is malformed");
    if (equal_ascii_nocase(name, "User-Agent")) {
      agent = value;  // WinHTTP sends the session's agent; one given here replaces it
      continue;
    }
    has_accept = has_accept || equal_ascii_nocase(name, "Accept");
    header_lines += wide_from_utf8(name + ": " + value + "\r\n");
  }
  if (!has_accept)
    header_lines += L"Accept: */*\r\n";  // what every other client sends when told nothing

  const std::wstring url = wide_from_utf8(request.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts))
    return std::unexpected(error_of(GetLastError()));
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
    return fail("not an http or https address");
  const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
  target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (const auto hash = target.find(L'#'); hash != std::wstring::npos)
    target.resize(hash);  // a fragment is the browser's, never sent
  if (target.empty())
    target = L"/";
  if (host.empty())
    return fail("the address names no host");

  WinHttpTransfer transfer;
  transfer.exchange_ = std::make_shared<Exchange>();
  Exchange& exchange = *transfer.exchange_;
  exchange.body = request.body.value_or(std::string());
  exchange.stall_limit = request.stall_limit;
  if (request.limit)
    exchange.deadline = Clock::now() + *request.limit;

  // The user's proxy settings where the system has them (Windows 8.1 and later), else
  // WinHTTP's own.
  const std::wstring agent_text = wide_from_utf8(agent);
  exchange.session =
      WinHttpOpen(agent_text.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                  WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  if (exchange.session == nullptr)
    exchange.session =
        WinHttpOpen(agent_text.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                    WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  if (exchange.session == nullptr)
    return std::unexpected(error_of(GetLastError()));

  // WinHTTP's own time-outs only keep its threads from waiting for ever on a step this
  // transfer already gave up; the limits themselves are the steps' waits.
  std::optional<std::chrono::milliseconds> bound = request.limit;
  if (request.stall_limit && (!bound || *request.stall_limit < *bound))
    bound = request.stall_limit;
  if (bound) {
    const int ms = timeout_ms(*bound);
    WinHttpSetTimeouts(exchange.session, ms, ms, ms, ms);
  }

  exchange.connection = WinHttpConnect(exchange.session, host.c_str(), parts.nPort, 0);
  if (exchange.connection == nullptr)
    return std::unexpected(error_of(GetLastError()));
  const std::wstring method = wide_from_utf8(request.method);
  exchange.request = WinHttpOpenRequest(exchange.connection, method.c_str(), target.c_str(),
                                        nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                        secure ? WINHTTP_FLAG_SECURE : 0);
  if (exchange.request == nullptr)
    return std::unexpected(error_of(GetLastError()));

  HINTERNET handle = exchange.request;
  if (!request.follow_redirects) {
    // Sign-in must see a provider's redirect as its answer, never follow it.
    DWORD feature = WINHTTP_DISABLE_REDIRECTS;
    if (!WinHttpSetOption(handle, WINHTTP_OPTION_DISABLE_FEATURE, &feature, sizeof feature))
      return std::unexpected(error_of(GetLastError()));
  } else {
    // Best effort: a system without the option keeps its own limit of ten.
    DWORD redirects = kMaxRedirects;
    WinHttpSetOption(handle, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects,
                     sizeof redirects);
  }
  // Nothing of one exchange is remembered for the next, and the user's Windows logon is
  // never offered to a server that asks for it.
  DWORD no_cookies = WINHTTP_DISABLE_COOKIES;
  WinHttpSetOption(handle, WINHTTP_OPTION_DISABLE_FEATURE, &no_cookies, sizeof no_cookies);
  DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
  WinHttpSetOption(handle, WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);
  if (request.decompress) {
    // Without it WinHTTP asks for no encoding and the body comes as it is.
    DWORD decompression = WINHTTP_DECOMPRESSION_FLAG_ALL;
    WinHttpSetOption(handle, WINHTTP_OPTION_DECOMPRESSION, &decompression, sizeof decompression);
  }

  if (!header_lines.empty() &&
      !WinHttpAddRequestHeaders(handle, header_lines.c_str(),
                                static_cast<DWORD>(header_lines.size()),
                                WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
    return std::unexpected(error_of(GetLastError()));

  // From here WinHTTP owns a reference, given back when it reports the handle closed.
  auto* keeper = new std::shared_ptr<Exchange>(transfer.exchange_);
  const auto context = reinterpret_cast<DWORD_PTR>(keeper);
  if (!WinHttpSetOption(handle, WINHTTP_OPTION_CONTEXT_VALUE, const_cast<DWORD_PTR*>(&context),
                        sizeof context) ||
      WinHttpSetStatusCallback(handle, &Exchange::on_status,
                               WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS |
                                   WINHTTP_CALLBACK_FLAG_SECURE_FAILURE |
                                   WINHTTP_CALLBACK_FLAG_HANDLES,
                               0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    const DWORD error = GetLastError();
    delete keeper;  // no callback was installed, so none will give it back
    return std::unexpected(error_of(error));
  }

  const auto sent = exchange.step([&] {
    const auto length = static_cast<DWORD>(exchange.body.size());
    return WinHttpSendRequest(handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                              length == 0 ? WINHTTP_NO_REQUEST_DATA : exchange.body.data(), length,
                              length, context);
  });
  if (!sent)
    return std::unexpected(sent.error());
  const auto head = exchange.step([&] { return WinHttpReceiveResponse(handle, nullptr); });
  if (!head)
    return std::unexpected(head.error());

  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    return std::unexpected(error_of(GetLastError()));
  transfer.status_ = static_cast<int>(status);

  wchar_t text[64];
  size = sizeof text;
  const bool encoded =
      WinHttpQueryHeaders(handle, WINHTTP_QUERY_CONTENT_ENCODING, WINHTTP_HEADER_NAME_BY_INDEX,
                          text, &size, WINHTTP_NO_HEADER_INDEX) &&
      std::wstring_view(text, size / sizeof(wchar_t)) != L"identity";
  size = sizeof text;
  if (!encoded && status != 204 && status != 304 &&
      WinHttpQueryHeaders(handle, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, text,
                          &size, WINHTTP_NO_HEADER_INDEX)) {
    std::uint64_t length = 0;
    const std::wstring_view digits(text, size / sizeof(wchar_t));
    bool valid = !digits.empty() && digits.size() <= 19;
    for (const wchar_t c : digits) {
      valid = valid && c >= L'0' && c <= L'9';
      length = length * 10 + static_cast<std::uint64_t>(c - L'0');
    }
    if (valid)
      transfer.declared_ = length;
  }
  return transfer;
}

Result<std::span<const std::byte>> WinHttpTransfer::read_some() {
  if (ended_)
    return std::span<const std::byte>();
  Exchange& exchange = *exchange_;
  HINTERNET handle = exchange.request;
  const auto available = exchange.step([&] { return WinHttpQueryDataAvailable(handle, nullptr); });
  if (!available)
    return std::unexpected(available.error());
  DWORD count = 0;
  if (*available > 0) {
    const DWORD wanted = std::min<DWORD>(*available, kPieceBytes);
    const auto read = exchange.step(
        [&] { return WinHttpReadData(handle, exchange.piece.data(), wanted, nullptr); });
    if (!read)
      return std::unexpected(read.error());
    count = *read;
  }
  if (count == 0) {
    ended_ = true;
    if (declared_ && received_ < *declared_)
      return fail("the answer ended before its declared length");
    return std::span<const std::byte>();
  }
  received_ += count;
  return std::span<const std::byte>(exchange.piece.data(), count);
}

}  // namespace vantor
