#include "platform/linux/network/loopback_server.hpp"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

namespace vantor::linux_edition {

namespace {

constexpr unsigned kMaxConnections = 16;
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

class MicrohttpdReceiver final : public LoopbackReceiver {
 public:
  ~MicrohttpdReceiver() override {
    {
      std::unique_lock lock(mutex_);
      closing_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, kFlushLimit, [&] { return sending_ == 0; });
    }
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
        MHD_OPTION_CONNECTION_LIMIT, kMaxConnections, MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
        MHD_OPTION_URI_LOG_CALLBACK, &MicrohttpdReceiver::on_request_line, this,
        MHD_OPTION_NOTIFY_COMPLETED, &MicrohttpdReceiver::on_completed, this, MHD_OPTION_END);
    if (daemon_ == nullptr)
      return false;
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
            ? static_cast<MicrohttpdReceiver*>(self)->hand_over(*exchange)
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
  LoopbackAnswer hand_over(Exchange& exchange) {
    std::unique_lock lock(mutex_);
    if (closing_)
      return {503, {}, {}};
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

  MHD_Daemon* daemon_ = nullptr;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Exchange*> queue_;
  Exchange* current_ = nullptr;
  int sending_ = 0;
  bool closing_ = false;
};

}  // namespace

Result<std::unique_ptr<LoopbackReceiver>> MicrohttpdLoopback::bind() {
  auto receiver = std::make_unique<MicrohttpdReceiver>();
  if (!receiver->start())
    return fail("cannot listen on 127.0.0.1");
  return receiver;
}

}  // namespace vantor::linux_edition
