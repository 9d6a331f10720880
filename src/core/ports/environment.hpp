#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>

namespace vantor {

// Per-user and installation folders. Resolved on every call, never cached, so tests
// and users may move them between calls.
class Folders {
 public:
  virtual ~Folders() = default;
  // The folder that holds the executable (with site/ and extra/ beside it).
  virtual std::optional<std::filesystem::path> resource_folder() = 0;
  virtual std::optional<std::filesystem::path> app_data_folder() = 0;
  virtual std::optional<std::filesystem::path> log_folder() = 0;
  virtual std::optional<std::filesystem::path> documents_folder() = 0;
  // The user's roaming application data, shared with the vendor's other programs (the
  // previous edition left its export there).
  virtual std::optional<std::filesystem::path> roaming_folder() = 0;
};

// The operating system's cryptographically secure random generator.
class SecureRandom {
 public:
  virtual ~SecureRandom() = default;
  virtual void fill(std::span<std::byte> out) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point steady_now() = 0;
  virtual std::chrono::system_clock::time_point system_now() = 0;
};

// The real clock; both sources are standard and portable.
class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() override {
    return std::chrono::steady_clock::now();
  }
  std::chrono::system_clock::time_point system_now() override {
    return std::chrono::system_clock::now();
  }
};

}  // namespace vantor
