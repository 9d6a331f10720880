#pragma once

// Plumbing of the stand-in: a queue onto the runtime's thread, digests and base64.

#include <windows.h>

#include <bcrypt.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vantor::standin {

// Runs tasks on the thread that made the queue, from its message loop, in the order posted.
// post() may be called from any thread; tasks posted after the queue is gone are dropped.
class UiQueue {
 public:
  UiQueue();
  ~UiQueue();
  UiQueue(const UiQueue&) = delete;
  UiQueue& operator=(const UiQueue&) = delete;
  void post(std::function<void()> task) const;

 private:
  HWND window_ = nullptr;
};

// Incremental SHA-256 (CNG), for bodies read piece by piece.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void add(const void* data, std::size_t size);
  std::string hex();  // ends the digest

 private:
  BCRYPT_ALG_HANDLE algorithm_ = nullptr;
  BCRYPT_HASH_HANDLE hash_ = nullptr;
};

std::string sha256_hex(std::string_view data);
std::string base64_encode(std::string_view data);
// Empty and false on text that is not base64.
bool base64_decode(std::string_view text, std::string& out);

}  // namespace vantor::standin
