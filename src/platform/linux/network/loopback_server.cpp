#include "platform/linux/network/loopback_server.hpp"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace vantor::linux_edition {

namespace {

// Room for the connections being ended while new ones arrive: the receiver's own slots
// decide who may stay, long before the library would refuse anyone.
constexpr unsigned kLibraryConnectionLimit = 64;
constexpr unsigned kIdleSeconds = 10;
// How long closing waits for answers still on their way to the browser, so the user sees
// the result page rather than a broken connection.
constexpr auto kFlushLimit = std::chrono::seconds(2);

// One request from its first line to its answer; owned by the connection.
struct Exchange {
  std::string target;
  std::string method;
  bool headers_seen = false;
  bool sending = false;  // answered; the server is writing the answer out
  std::optional<LoopbackAnswer> answer;
};

// One connection from its accept until the library closes it. Until its request is
// complete and handed to the owner, it holds one of the receiver's slots, and only until
// its deadline.
struct Connection {
  int fd = -1;  // the library's socket; valid until the library reports the close
  std::chrono::steady_clock::time_point accepted;
  bool handed_over = false;
  bool cut = false;  // shut down by the receiver; the library closes it soon
};

class MicrohttpdReceiver final : public LoopbackReceiver {
 public:
  explicit MicrohttpdReceiver(LoopbackLimits limits) : limits_(limits) {}

  ~MicrohttpdReceiver() override {
    {
      std::unique_lock lock(mutex_);
      closing_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, kFlushLimit, [&] { return sending_ == 0; });
    }
    if (reaper_.joinable())
      reaper_.join();
    // Joins every connection thread; each one has been woken above.
    if (daemon_ != nullptr)
      MHD_stop_daemon(daemon_);
  }

  bool start() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    daemon_ = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL, 0, nullptr,
        nullptr, &MicrohttpdReceiver::on_request, this, MHD_OPTION_SOCK_ADDR, &address,
        MHD_OPTION_CONNECTION_LIMIT, kLibraryConnectionLimit, MHD_OPTION_CONNECTION_TIMEOUT,
        kIdleSeconds, MHD_OPTION_URI_LOG_CALLBACK, &MicrohttpdReceiver::on_request_line, this,
        MHD_OPTION_NOTIFY_COMPLETED, &MicrohttpdReceiver::on_completed, this,
        MHD_OPTION_NOTIFY_CONNECTION, &MicrohttpdReceiver::on_connection, this, MHD_OPTION_END);
    if (daemon_ == nullptr)
      return false;
    reaper_ = std::thread([this] { reap(); });
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    port_ = info != nullptr ? info->port : 0;
    return port_ != 0;
  }

  std::uint16_t port() const override { return port_; }

  LoopbackWait next_request(std::chrono::milliseconds limit) override {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return !queue_.empty(); }))
      return {};
    current_ = queue_.front();
    queue_.pop_front();
    return {LoopbackWait::Kind::request, {current_->method, current_->target}};
  }

  void answer(const LoopbackAnswer& answer) override {
    {
      std::lock_guard lock(mutex_);
      if (current_ == nullptr)
        return;
      current_->answer = answer;
      // Counted from here, so that closing right after this call still lets it go out.
      current_->sending = true;
      ++sending_;
      current_ = nullptr;
    }
    changed_.notify_all();
  }

 private:
  // The request target exactly as the client sent it, before the server decodes it.
  static void* on_request_line(void*, const char* uri, MHD_Connection*) {
    auto* exchange = new Exchange;
    exchange->target = uri != nullptr ? uri : "";
    return exchange;
  }

  static void on_completed(void* self, MHD_Connection*, void** context,
                           MHD_RequestTerminationCode) {
    auto* exchange = static_cast<Exchange*>(*context);
    *context = nullptr;
    if (exchange != nullptr && exchange->sending)
      static_cast<MicrohttpdReceiver*>(self)->sent();
    delete exchange;
  }

  // Every connection is known from its accept to its close. A new one that finds every
  // slot taken by a request still arriving takes the oldest one's place: sixteen clients
  // that send a byte now and then must not keep the browser's redirect out.
  static void on_connection(void* self, MHD_Connection* connection, void**,
                            MHD_ConnectionNotificationCode code) {
    auto& receiver = *static_cast<MicrohttpdReceiver*>(self);
    std::lock_guard lock(receiver.mutex_);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      receiver.connections_.erase(connection);
      return;
    }
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    Connection record;
    record.fd = info != nullptr ? info->connect_fd : -1;
    record.accepted = std::chrono::steady_clock::now();
    receiver.connections_[connection] = record;
    for (;;) {
      Connection* oldest = nullptr;
      unsigned arriving = 0;
      for (auto& [key, other] : receiver.connections_) {
        if (other.handed_over || other.cut)
          continue;
        ++arriving;
        if (key != connection && (oldest == nullptr || other.accepted < oldest->accepted))
          oldest = &other;
      }
      if (arriving <= receiver.limits_.slots || oldest == nullptr)
        break;
      cut(*oldest);
    }
    receiver.changed_.notify_all();  // the reaper's next deadline may be this one's
  }

  // Ends a connection whose request is late or whose slot is wanted. Its thread sees the
  // end of the stream and the library closes it; the socket stays the library's until it
  // reports the close, which takes the same lock, so the descriptor is still this one's.
  static void cut(Connection& connection) {
    connection.cut = true;
    if (connection.fd >= 0)
      ::shutdown(connection.fd, SHUT_RDWR);
  }

  // Gives every connection an absolute deadline for its request, however busily it
  // trickles: the library's idle limit never ends a client that sends a byte now and then.
  void reap() {
    std::unique_lock lock(mutex_);
    while (!closing_) {
      const auto now = std::chrono::steady_clock::now();
      std::optional<std::chrono::steady_clock::time_point> next;
      for (auto& [key, connection] : connections_) {
        if (connection.handed_over || connection.cut)
          continue;
        const auto deadline = connection.accepted + limits_.request_deadline;
        if (deadline <= now)
          cut(connection);
        else if (!next || deadline < *next)
          next = deadline;
      }
      if (next)
        changed_.wait_until(lock, *next);
      else
        changed_.wait(lock);
    }
  }

  void sent() {
    {
      std::lock_guard lock(mutex_);
      --sending_;
    }
    changed_.notify_all();
  }

  static MHD_Result on_request(void* self, MHD_Connection* connection, const char*,
                               const char* method, const char*, const char*, size_t* upload_size,
                               void** context) {
    auto* exchange = static_cast<Exchange*>(*context);
    if (exchange == nullptr)
      return MHD_NO;
    if (!exchange->headers_seen) {
      exchange->headers_seen = true;
      exchange->method = method != nullptr ? method : "";
      return MHD_YES;
    }
    if (*upload_size != 0) {
      *upload_size = 0;  // a body means nothing here
      return MHD_YES;
    }
    // A browser follows a redirect with GET; anything else is not one and stays here.
    const LoopbackAnswer answer =
        exchange->method == "GET"
            ? static_cast<MicrohttpdReceiver*>(self)->hand_over(connection, *exchange)
            : LoopbackAnswer{405, {{"Allow", "GET"}, {"Cache-Control", "no-store"}}, {}};
    MHD_Response* response = MHD_create_response_from_buffer(
        answer.body.size(), const_cast<char*>(answer.body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr)
      return MHD_NO;
    for (const auto& header : answer.headers)
      MHD_add_response_header(response, header.name.c_str(), header.value.c_str());
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result queued = MHD_queue_response(connection, answer.status, response);
    MHD_destroy_response(response);
    return queued;
  }

  // On the connection's thread: waits until the owner has answered this request.
  LoopbackAnswer hand_over(MHD_Connection* connection, Exchange& exchange) {
    std::unique_lock lock(mutex_);
    if (closing_)
      return {503, {}, {}};
    // Complete: from now on the owner's answer, not a deadline, ends this connection.
    if (const auto it = connections_.find(connection); it != connections_.end())
      it->second.handed_over = true;
    queue_.push_back(&exchange);
    changed_.notify_all();
    changed_.wait(lock, [&] { return exchange.answer.has_value() || closing_; });
    if (!exchange.answer) {
      std::erase(queue_, &exchange);
      if (current_ == &exchange)
        current_ = nullptr;
      return {503, {}, {}};
    }
    return *exchange.answer;
  }

  const LoopbackLimits limits_;
  MHD_Daemon* daemon_ = nullptr;
  std::uint16_t port_ = 0;
  std::thread reaper_;
  std::map<MHD_Connection*, Connection> connections_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Exchange*> queue_;
  Exchange* current_ = nullptr;
  int sending_ = 0;
  bool closing_ = false;
};

}  // namespace

Result<std::unique_ptr<LoopbackReceiver>> MicrohttpdLoopback::bind() {
  auto receiver = std::make_unique<MicrohttpdReceiver>(limits_);
  if (!receiver->start())
    return fail("cannot listen on 127.0.0.1");
  return receiver;
}

}  // namespace vantor::linux_edition
