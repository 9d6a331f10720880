#pragma once

#include <expected>
#include <string>
#include <system_error>

namespace vantor {

// A failure that crosses a component boundary: a human-readable text, plus the
// operating-system error when there is one (so callers can map it to a reason word).
struct Error {
  std::string message;
  std::error_code code;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message, std::error_code code = {}) {
  return std::unexpected<Error>(Error{std::move(message), code});
}

}  // namespace vantor
