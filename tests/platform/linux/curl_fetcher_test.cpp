// The download client on a real socket: a package is held once, at its size, whether or
// not the server announced its length.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/network/curl_fetcher.hpp"

namespace vantor::linux_edition {
namespace {

std::byte pattern_at(std::uint64_t i) {
  return static_cast<std::byte>((i * 7 + i / 4099) % 251);
}

// Answers one GET with `size` pattern bytes, announcing the length or not (then the end of
// the body is the end of the connection).
class OneShotServer {
 public:
  OneShotServer(std::uint64_t size, bool announce) : listener_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, size, announce] { serve(size, announce); });
  }
  ~OneShotServer() {
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/package"; }

 private:
  void serve(std::uint64_t size, bool announce) {
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0)
      return;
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

  int listener_;
  std::uint16_t port_ = 0;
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

}  // namespace
}  // namespace vantor::linux_edition
