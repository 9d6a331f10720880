#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

namespace vantor {

class OutputFile;

// Immutable document bytes. The platform may keep them outside the heap (for example
// in a sealed memory file that can be handed to another process without copying);
// the core only asks for the size and, rarely, a contiguous view.
class Bytes {
 public:
  virtual ~Bytes() = default;
  virtual std::uint64_t size() const = 0;
  // A view of all bytes; may map them on first use. Valid while the object lives.
  virtual std::span<const std::byte> view() const = 0;
  // Platform-specific and opaque to the core: a handle the platform can copy the bytes
  // from without mapping them (on Linux a file descriptor, owned by this object), or -1
  // when there is none.
  virtual int native_handle() const { return -1; }
  // Puts every byte into `out`, a file just created and still empty. By default through
  // out.write_all; bytes that live in another process (a page's buffer) are written there,
  // straight into the file, and view() may then be empty: this is the only way to use them.
  virtual std::error_code write_into(OutputFile& out) const;
};

using SharedBytes = std::shared_ptr<const Bytes>;

// Bytes held in an ordinary heap vector; used by tests and for small payloads.
class VectorBytes final : public Bytes {
 public:
  explicit VectorBytes(std::vector<std::byte> data) : data_(std::move(data)) {}
  std::uint64_t size() const override { return data_.size(); }
  std::span<const std::byte> view() const override { return data_; }

 private:
  std::vector<std::byte> data_;
};

inline SharedBytes make_bytes(std::vector<std::byte> data) {
  return std::make_shared<VectorBytes>(std::move(data));
}

inline SharedBytes make_bytes(std::string_view text) {
  std::vector<std::byte> data(text.size());
  for (std::size_t i = 0; i < text.size(); ++i)
    data[i] = static_cast<std::byte>(text[i]);
  return make_bytes(std::move(data));
}

}  // namespace vantor
