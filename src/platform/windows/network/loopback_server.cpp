#include "platform/windows/network/loopback_server.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

namespace vantor {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxConnections = 16;
// A browser sends its whole request at once; a client that needs longer is not one.
constexpr auto kRequestLimit = std::chrono::seconds(10);
constexpr std::size_t kMaxHeadBytes = 32 * 1024;
// After an answer, how long the client may take to read it and hang up before the
// connection is simply closed.
constexpr auto kLingerLimit = std::chrono::seconds(2);
// How long closing waits for answers still on their way to the browser, so the user sees
// the result page rather than a broken connection.
constexpr auto kFlushLimit = std::chrono::seconds(2);

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

bool equal_nocase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

std::string build_answer(int status, const std::vector<HttpHeader>& headers,
                         std::string_view body) {
  if (status < 100 || status > 999)
    status = 500;
  std::string text = "HTTP/1.1 " + std::to_string(status) + " ";
  text += reason_phrase(status);
  text += "\r\n";
  for (const auto& [name, value] : headers) {
    // Framing is this server's: the owner's own length or connection header would lie.
    if (!is_token(name) ||
        value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos ||
        equal_nocase(name, "Content-Length") || equal_nocase(name, "Connection") ||
        equal_nocase(name, "Transfer-Encoding"))
      continue;
    text += name + ": " + value + "\r\n";
  }
  text += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  text += body;
  return text;
}

// An answer of the listener's own, for requests the owner never sees.
std::string refusal(int status, std::vector<HttpHeader> headers = {}) {
  headers.push_back({"Cache-Control", "no-store"});
  return build_answer(status, headers, "");
}

struct Head {
  std::string method;
  std::string target;
};

// Judges a complete request head: the request for the owner, or the listener's answer.
std::variant<Head, std::string> judge(std::string_view head) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    const auto end = head.find('\n');
    std::string_view line = head.substr(0, end);
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    lines.push_back(line);
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
  }
  // A client may send an empty line or two before its request line.
  std::size_t first = 0;
  while (first < lines.size() && lines[first].empty())
    ++first;
  if (first == lines.size())
    return refusal(400);

  const std::string_view request_line = lines[first];
  const auto space1 = request_line.find(' ');
  const auto space2 =
      space1 == std::string_view::npos ? space1 : request_line.find(' ', space1 + 1);
  if (space2 == std::string_view::npos ||
      request_line.find(' ', space2 + 1) != std::string_view::npos)
    return refusal(400);
  const std::string_view method = request_line.substr(0, space1);
  const std::string_view target = request_line.substr(space1 + 1, space2 - space1 - 1);
  const std::string_view version = request_line.substr(space2 + 1);
  if (!is_token(method) || !target.starts_with('/') ||
      !std::all_of(target.begin(), target.end(), [](char c) { return c > 0x20 && c < 0x7f; }))
    return refusal(400);
  if (!version.starts_with("HTTP/"))
    return refusal(400);
  if (version != "HTTP/1.1" && version != "HTTP/1.0")
    return refusal(505);

  bool host = false;
  bool body = false;
  for (std::size_t i = first + 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.empty())
      break;
    const auto colon = line.find(':');
    // A name, then its value; a folded line (leading white space) is refused, as HTTP/1.1
    // lets a server do.
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon)))
      return refusal(400);
    const std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
      value.remove_suffix(1);
    host = host || equal_nocase(name, "Host");
    if (equal_nocase(name, "Transfer-Encoding") ||
        (equal_nocase(name, "Content-Length") && value != "0"))
      body = true;
  }
  if (version == "HTTP/1.1" && !host)
    return refusal(400);
  if (method != "GET")
    return refusal(405, {{"Allow", "GET"}});
  if (body)
    return refusal(400);  // a redirect carries everything in its address
  return Head{std::string(method), std::string(target)};
}

// Where the end of a request head is, just past its empty line.
std::optional<std::size_t> head_end(std::string_view received) {
  std::size_t line_start = 0;
  bool request_line_seen = false;
  for (std::size_t i = 0; i < received.size(); ++i) {
    if (received[i] != '\n')
      continue;
    std::string_view line = received.substr(line_start, i - line_start);
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    line_start = i + 1;
    if (!line.empty())
      request_line_seen = true;
    else if (request_line_seen)
      return i + 1;
  }
  return std::nullopt;
}

// One client connection, owned by the serving thread.
struct Connection {
  enum class State {
    reading,    // its request head is on its way
    delivered,  // the owner has the request and will answer it
    sending,    // the answer is on its way out
    lingering,  // answered; waiting for the client to hang up
  };

  std::uint64_t id = 0;
  SOCKET socket = INVALID_SOCKET;
  WSAEVENT event = WSA_INVALID_EVENT;
  State state = State::reading;
  Clock::time_point accepted;
  Clock::time_point deadline;
  std::string received;
  std::string outgoing;
  std::size_t sent = 0;
  bool peer_gone = false;
  bool closed = false;

  ~Connection() {
    if (socket != INVALID_SOCKET)
      closesocket(socket);
    if (event != WSA_INVALID_EVENT)
      WSACloseEvent(event);
  }
};

class WinsockReceiver final : public LoopbackReceiver {
 public:
  WinsockReceiver() { started_ = WSAStartup(MAKEWORD(2, 2), &wsa_) == 0; }

  ~WinsockReceiver() override {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    if (wake_ != WSA_INVALID_EVENT)
      WSASetEvent(wake_);
    if (thread_.joinable())
      thread_.join();
    if (listener_ != INVALID_SOCKET)
      closesocket(listener_);
    if (listener_event_ != WSA_INVALID_EVENT)
      WSACloseEvent(listener_event_);
    if (wake_ != WSA_INVALID_EVENT)
      WSACloseEvent(wake_);
    if (started_)
      WSACleanup();
  }

  bool start() {
    if (!started_)
      return false;
    // Not inherited by any program the shell starts (the browser among them).
    listener_ = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                           WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (listener_ == INVALID_SOCKET)
      listener_ = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (listener_ == INVALID_SOCKET)
      return false;
    SetHandleInformation(reinterpret_cast<HANDLE>(listener_), HANDLE_FLAG_INHERIT, 0);
    // No other program may bind the same port over this one and read the redirect.
    BOOL exclusive = TRUE;
    setsockopt(listener_, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, SOMAXCONN) != 0)
      return false;
    int length = sizeof address;
    if (getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return false;
    port_ = ntohs(address.sin_port);

    wake_ = WSACreateEvent();
    listener_event_ = WSACreateEvent();
    if (wake_ == WSA_INVALID_EVENT || listener_event_ == WSA_INVALID_EVENT ||
        WSAEventSelect(listener_, listener_event_, FD_ACCEPT) != 0)
      return false;
    thread_ = std::thread([this] { serve(); });
    return port_ != 0;
  }

  std::uint16_t port() const override { return port_; }

  LoopbackWait next_request(std::chrono::milliseconds limit) override {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return !queue_.empty() || failed_; }))
      return {};
    if (queue_.empty())
      return {LoopbackWait::Kind::failed, {}};
    auto [id, request] = std::move(queue_.front());
    queue_.pop_front();
    current_ = id;
    return {LoopbackWait::Kind::request, std::move(request)};
  }

  void answer(const LoopbackAnswer& answer) override {
    {
      std::lock_guard lock(mutex_);
      if (!current_)
        return;
      answers_.emplace_back(*current_, build_answer(answer.status, answer.headers, answer.body));
      current_.reset();
    }
    WSASetEvent(wake_);
  }

 private:
  // The serving thread: accepts, reads, judges, and sends what the owner answered.
  void serve() {
    std::optional<Clock::time_point> flush_deadline;
    for (;;) {
      WSAResetEvent(wake_);  // before looking, so that no wake-up is lost
      std::vector<std::pair<std::uint64_t, std::string>> answers;
      bool closing = false;
      {
        std::lock_guard lock(mutex_);
        answers.swap(answers_);
        closing = closing_;
      }
      for (auto& [id, text] : answers)
        send_answer(id, std::move(text));
      if (closing && !flush_deadline) {
        // The port closes now; requests the owner will never answer get 503.
        closesocket(listener_);
        listener_ = INVALID_SOCKET;
        flush_deadline = Clock::now() + kFlushLimit;
        for (auto& connection : connections_) {
          if (connection->state == Connection::State::delivered)
            begin_sending(*connection, refusal(503));
          else if (connection->state == Connection::State::reading)
            connection->closed = true;
        }
      }
      drop_closed();
      if (flush_deadline && (connections_.empty() || Clock::now() >= *flush_deadline))
        return;

      std::vector<WSAEVENT> events{wake_};
      if (listener_ != INVALID_SOCKET)
        events.push_back(listener_event_);
      std::optional<Clock::time_point> next = flush_deadline;
      for (const auto& connection : connections_) {
        events.push_back(connection->event);
        if (connection->state != Connection::State::delivered)
          next = next ? std::min(*next, connection->deadline) : connection->deadline;
      }
      DWORD wait = WSA_INFINITE;
      if (next) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now()).count();
        wait = static_cast<DWORD>(std::clamp<long long>(left + 1, 0, 60'000));
      }
      if (WSAWaitForMultipleEvents(static_cast<DWORD>(events.size()), events.data(), FALSE, wait,
                                   FALSE) == WSA_WAIT_FAILED) {
        fail_all();
        return;
      }

      if (listener_ != INVALID_SOCKET) {
        WSANETWORKEVENTS happened{};
        if (WSAEnumNetworkEvents(listener_, listener_event_, &happened) == 0 &&
            (happened.lNetworkEvents & FD_ACCEPT))
          accept_all();
      }
      const auto now = Clock::now();
      for (auto& connection : connections_) {
        WSANETWORKEVENTS happened{};
        if (WSAEnumNetworkEvents(connection->socket, connection->event, &happened) != 0)
          connection->closed = true;
        if (!connection->closed && (happened.lNetworkEvents & (FD_READ | FD_CLOSE)))
          receive(*connection);
        if (!connection->closed && (happened.lNetworkEvents & FD_WRITE))
          send_more(*connection);
        // A deadline ends whatever is not the owner's to answer: a slow head, an answer the
        // client does not read, a client that does not hang up.
        if (connection->state != Connection::State::delivered && now >= connection->deadline)
          connection->closed = true;
      }
      drop_closed();
    }
  }

  void accept_all() {
    for (;;) {
      SOCKET socket = accept(listener_, nullptr, nullptr);
      if (socket == INVALID_SOCKET)
        return;  // WSAEWOULDBLOCK: none left
      SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
      auto connection = std::make_unique<Connection>();
      connection->socket = socket;
      connection->id = ++last_id_;
      connection->accepted = Clock::now();
      connection->deadline = connection->accepted + kRequestLimit;
      connection->event = WSACreateEvent();
      if (connection->event == WSA_INVALID_EVENT ||
          WSAEventSelect(socket, connection->event, FD_READ | FD_WRITE | FD_CLOSE) != 0)
        continue;
      if (live_connections() >= kMaxConnections && !make_room())
        continue;  // every slot holds a request the owner has or an answer on its way
      connections_.push_back(std::move(connection));
      receive(*connections_.back());  // what came before the events were chosen
    }
  }

  std::size_t live_connections() const {
    return static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(),
                                                  [](const auto& c) { return !c->closed; }));
  }

  // Drops the oldest connection that is still sending its head or lingers after its answer.
  bool make_room() {
    Connection* oldest = nullptr;
    for (auto& connection : connections_) {
      const bool idle = connection->state == Connection::State::reading ||
                        connection->state == Connection::State::lingering;
      if (!connection->closed && idle &&
          (oldest == nullptr || connection->accepted < oldest->accepted))
        oldest = connection.get();
    }
    if (oldest == nullptr)
      return false;
    oldest->closed = true;
    return true;
  }

  void receive(Connection& connection) {
    char buffer[4096];
    for (;;) {
      const int count = recv(connection.socket, buffer, sizeof buffer, 0);
      if (count == 0 || (count < 0 && WSAGetLastError() != WSAEWOULDBLOCK)) {
        connection.peer_gone = true;
        // A delivered request stays until the owner answers it; nothing else is left to do.
        if (connection.state != Connection::State::delivered)
          connection.closed = true;
        return;
      }
      if (count < 0)
        return;
      if (connection.state != Connection::State::reading)
        continue;  // whatever follows a request is not read
      connection.received.append(buffer, static_cast<std::size_t>(count));
      const auto end = head_end(connection.received);
      if (!end && connection.received.size() <= kMaxHeadBytes)
        continue;
      if (!end || *end > kMaxHeadBytes) {
        const bool line_done =
            connection.received.find('\n') < std::min(connection.received.size(), kMaxHeadBytes);
        begin_sending(connection, refusal(line_done ? 431 : 414));
        continue;
      }
      auto judged = judge(std::string_view(connection.received).substr(0, *end));
      connection.received.clear();
      if (auto* refused = std::get_if<std::string>(&judged)) {
        begin_sending(connection, std::move(*refused));
        continue;
      }
      connection.state = Connection::State::delivered;
      {
        std::lock_guard lock(mutex_);
        auto& head = std::get<Head>(judged);
        queue_.emplace_back(connection.id,
                            LoopbackRequest{std::move(head.method), std::move(head.target)});
      }
      changed_.notify_all();
    }
  }

  void send_answer(std::uint64_t id, std::string text) {
    for (auto& connection : connections_) {
      if (connection->id == id && connection->state == Connection::State::delivered) {
        if (connection->peer_gone)
          connection->closed = true;
        else
          begin_sending(*connection, std::move(text));
        return;
      }
    }
  }

  void begin_sending(Connection& connection, std::string text) {
    connection.state = Connection::State::sending;
    connection.outgoing = std::move(text);
    connection.sent = 0;
    connection.deadline = Clock::now() + kRequestLimit;
    send_more(connection);
  }

  void send_more(Connection& connection) {
    if (connection.state != Connection::State::sending)
      return;
    while (connection.sent < connection.outgoing.size()) {
      const int count = send(connection.socket, connection.outgoing.data() + connection.sent,
                             static_cast<int>(std::min<std::size_t>(
                                 connection.outgoing.size() - connection.sent, 1 << 20)),
                             0);
      if (count < 0) {
        if (WSAGetLastError() != WSAEWOULDBLOCK)
          connection.closed = true;
        return;  // FD_WRITE says when to go on
      }
      connection.sent += static_cast<std::size_t>(count);
    }
    // All sent: tell the client so, and let it read in peace before the socket closes
    // (closing with unread bytes would reset the connection under the answer).
    shutdown(connection.socket, SD_SEND);
    connection.state = Connection::State::lingering;
    connection.deadline = Clock::now() + kLingerLimit;
    if (connection.peer_gone)
      connection.closed = true;
  }

  void drop_closed() {
    std::erase_if(connections_, [](const auto& connection) { return connection->closed; });
  }

  void fail_all() {
    {
      std::lock_guard lock(mutex_);
      failed_ = true;
    }
    changed_.notify_all();
  }

  WSADATA wsa_{};
  bool started_ = false;
  SOCKET listener_ = INVALID_SOCKET;
  WSAEVENT listener_event_ = WSA_INVALID_EVENT;
  WSAEVENT wake_ = WSA_INVALID_EVENT;
  std::uint16_t port_ = 0;
  std::thread thread_;
  // The serving thread's own.
  std::list<std::unique_ptr<Connection>> connections_;
  std::uint64_t last_id_ = 0;

  // Shared with the owner.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<std::uint64_t, LoopbackRequest>> queue_;
  std::optional<std::uint64_t> current_;
  std::vector<std::pair<std::uint64_t, std::string>> answers_;
  bool closing_ = false;
  bool failed_ = false;
};

}  // namespace

Result<std::unique_ptr<LoopbackReceiver>> WinsockLoopback::bind() {
  auto receiver = std::make_unique<WinsockReceiver>();
  if (!receiver->start())
    return fail("cannot listen on 127.0.0.1");
  return receiver;
}

}  // namespace vantor
