#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/ports/environment.hpp"

namespace vantor {

// Unpadded base64url (the URL-safe alphabet, no "=").
std::string base64url_encode(std::string_view bytes);
// Strict: a character outside the alphabet, an impossible length or leftover bits that
// are not zero give nothing. The caller removes any padding first.
std::optional<std::string> base64url_decode(std::string_view text);

std::array<std::uint8_t, 32> sha256(std::string_view bytes);

// `count` bytes from the system's secure random generator, as unpadded base64url.
std::string random_text(SecureRandom& random, std::size_t count);

}  // namespace vantor
