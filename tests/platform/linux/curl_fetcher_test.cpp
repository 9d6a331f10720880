// The download client on a real socket: a package is held once, at its size, whether or
// not the server announced its length.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/network/curl_fetcher.hpp"

namespace vantor::linux_edition {
namespace {

std::byte pattern_at(std::uint64_t i) {
  return static_cast<std::byte>((i * 7 + i / 4099) % 251);
}

// A TCP listener on 127.0.0.1 with the port the system chose.
int listen_on_loopback(std::uint16_t& port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("cannot listen");
  port = ntohs(address.sin_port);
  return listener;
}

// An https server with a certificate for 127.0.0.1 made for the test: every request gets
// the answer `answer` gives for its path, then the connection closes.
class TlsServer {
 public:
  TlsServer(const std::filesystem::path& folder,
            std::function<std::string(const std::string& path)> answer)
      : answer_(std::move(answer)), listener_(listen_on_loopback(port_)) {
    certificate_ = folder / "certificate.pem";
    const auto key = folder / "key.pem";
    const std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
        key.string() + "' -out '" + certificate_.string() + "' >/dev/null 2>&1";
    context_ = SSL_CTX_new(TLS_server_method());
    if (std::system(command.c_str()) != 0 || context_ == nullptr ||
        SSL_CTX_use_certificate_file(context_, certificate_.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(context_, key.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("cannot make the test's certificate");
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsServer() {
    ::shutdown(listener_, SHUT_RDWR);  // ends the accept
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(context_);
  }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  const std::filesystem::path& certificate() const { return certificate_; }

 private:
  void serve() {
    for (;;) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0)
        return;
      SSL* tls = SSL_new(context_);
      SSL_set_fd(tls, client);
      if (SSL_accept(tls) == 1) {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          const int n = SSL_read(tls, buffer, sizeof buffer);
          if (n <= 0)
            break;
          request.append(buffer, static_cast<std::size_t>(n));
        }
        const auto start = request.find(' ') + 1;
        const std::string reply = answer_(request.substr(start, request.find(' ', start) - start));
        SSL_write(tls, reply.data(), static_cast<int>(reply.size()));
        SSL_shutdown(tls);
      }
      SSL_free(tls);
      ::close(client);
    }
  }

  std::function<std::string(const std::string&)> answer_;
  std::uint16_t port_ = 0;
  int listener_;
  std::filesystem::path certificate_;
  SSL_CTX* context_ = nullptr;
  std::thread thread_;
};

// Answers one GET with `size` pattern bytes, announcing the length or not (then the end of
// the body is the end of the connection).
class OneShotServer {
 public:
  OneShotServer(std::uint64_t size, bool announce) : listener_(listen_on_loopback(port_)) {
    thread_ = std::thread([this, size, announce] { serve(size, announce); });
  }
  ~OneShotServer() {
    ::shutdown(listener_, SHUT_RDWR);  // ends an accept nobody answered
    thread_.join();
    ::close(listener_);
  }
  bool asked() const { return asked_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/package"; }

 private:
  void serve(std::uint64_t size, bool announce) {
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0)
      return;
    asked_ = true;
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0)
        break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
    if (announce)
      head += "Content-Length: " + std::to_string(size) + "\r\n";
    head += "\r\n";
    send_all(client, head.data(), head.size());
    std::vector<std::byte> piece(64 * 1024);
    for (std::uint64_t sent = 0; sent < size;) {
      const std::size_t count = std::min<std::uint64_t>(piece.size(), size - sent);
      for (std::size_t i = 0; i < count; ++i)
        piece[i] = pattern_at(sent + i);
      if (!send_all(client, piece.data(), count))
        break;
      sent += count;
    }
    ::close(client);
  }
  static bool send_all(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
      const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
      if (n <= 0)
        return false;
      bytes += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  std::uint16_t port_ = 0;
  int listener_;
  std::atomic<bool> asked_{false};
  std::thread thread_;
};

// A line of /proc/self/status in kiB.
std::uint64_t status_kib(const std::string& name) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(name + ":"))
      return std::stoull(line.substr(name.size() + 1));
  }
  return 0;
}

// A vector growing towards a package's size holds half as much again at its peak, while it
// moves the bytes into a bigger buffer. The bytes must be held once: the process's peak,
// with every byte of the answer in memory at the end, stays near the package's size.
TEST(CurlFetcher, APackageIsHeldOnceWhetherOrNotItsLengthWasAnnounced) {
  constexpr std::uint64_t kSize = 96u << 20;
  for (const bool announce : {true, false}) {
    OneShotServer server(kSize, announce);
    // The peak starts again from what the process holds now.
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::uint64_t before = status_kib("VmRSS");

    CurlFetcher fetcher;
    HttpFetch request;
    request.url = server.url();
    request.max_bytes = std::uint64_t{1} << 30;
    std::uint64_t reported = 0;
    const auto answer =
        fetcher.fetch(request, [&](std::uint64_t length, std::optional<std::uint64_t> declared) {
          reported += length;
          EXPECT_EQ(declared, announce ? std::optional(kSize) : std::nullopt);
        });
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    ASSERT_EQ(answer->status, 200);
    const auto bytes = answer->body->view();  // every byte in memory now
    ASSERT_EQ(bytes.size(), kSize);
    EXPECT_EQ(reported, kSize);
    bool same = true;
    for (std::uint64_t i = 0; i < kSize && same; i += 4093)
      same = bytes[i] == pattern_at(i);
    EXPECT_TRUE(same && bytes.back() == pattern_at(kSize - 1));

    const std::uint64_t peak = status_kib("VmHWM");
    const std::uint64_t size_kib = kSize >> 10;
    EXPECT_LT(peak - before, size_kib + size_kib / 8 + 8 * 1024)
        << (announce ? "announced" : "not announced") << ": peak " << peak << " kiB, before "
        << before << " kiB";
  }
}

TEST(CurlFetcher, AnAnswerOverTheCapFails) {
  for (const bool announce : {true, false}) {
    OneShotServer server(8192, announce);
    CurlFetcher fetcher;
    HttpFetch request;
    request.url = server.url();
    request.max_bytes = 4096;
    const auto answer = fetcher.fetch(request, nullptr);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message, "the answer is longer than 4096 bytes");
  }
}

// The release service is asked over https so that nobody on the way can answer in its
// name: a redirect must not take the request to plain http, where anybody could.
TEST(CurlFetcher, HttpsFollowsRedirectsOnlyToHttps) {
  char pattern[] = "/tmp/vantor-tls-XXXXXX";
  const std::filesystem::path folder = ::mkdtemp(pattern);
  OneShotServer plain(3, true);
  {
    std::string plain_url = plain.url();
    TlsServer tls(folder, [&](const std::string& path) -> std::string {
      if (path == "/final")
        return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      const std::string to = path == "/down" ? plain_url : "/final";
      return "HTTP/1.1 302 Found\r\nLocation: " + to +
             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    });
    CurlFetcher fetcher(tls.certificate().string());
    HttpFetch request;
    request.max_bytes = 1024;

    request.url = tls.url("/across");  // https to https: followed
    const auto followed = fetcher.fetch(request, nullptr);
    ASSERT_TRUE(followed.has_value()) << followed.error().message;
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(followed->body->size(), 2u);

    request.url = tls.url("/down");  // https to http: refused
    const auto downgraded = fetcher.fetch(request, nullptr);
    EXPECT_FALSE(downgraded.has_value() && downgraded->status == 200);
  }
  EXPECT_FALSE(plain.asked());
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace vantor::linux_edition
