#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/ports/http_client.hpp"
#include "core/result.hpp"

namespace vantor {

struct LoopbackRequest {
  std::string method;
  std::string target;  // path and query, as received
};

struct LoopbackAnswer {
  int status = 200;
  std::vector<HttpHeader> headers;
  std::string body;
};

struct LoopbackWait {
  enum class Kind { request, nothing, failed };
  Kind kind = Kind::nothing;
  LoopbackRequest request;  // when kind is request
};

// A one-time HTTP listener on 127.0.0.1 with a port the system chose. Malformed,
// oversized or slow requests are the listener's own business; the owner sees complete
// requests one at a time, in arrival order, and answers each before asking for the next.
// Destroying it closes the port.
//
// Threads: one owner thread calls next_request and answer; the listener accepts on its own.
class LoopbackReceiver {
 public:
  virtual ~LoopbackReceiver() = default;
  virtual std::uint16_t port() const = 0;
  // Waits up to `limit` for the next request.
  virtual LoopbackWait next_request(std::chrono::milliseconds limit) = 0;
  // Answers the request that next_request delivered last.
  virtual void answer(const LoopbackAnswer& answer) = 0;
};

class LoopbackListener {
 public:
  virtual ~LoopbackListener() = default;
  // Binds "127.0.0.1:0".
  virtual Result<std::unique_ptr<LoopbackReceiver>> bind() = 0;
};

}  // namespace vantor
