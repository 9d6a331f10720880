#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vantor {

// Checks `message` against a signature in the minisign format with a public key in the
// same format: the signature's key id must be the key's, the signature must verify
// (prehashed with BLAKE2b-512, or over the message itself for legacy signatures), and so
// must the global signature over the signature and its trusted comment.
//
// `public_key` is base64 of the two-line public key text; `signature` is the four-line
// signature text, as it stands or in base64. Failures name what did not match.
//
// Threads: any; pure.
Result<void> verify_minisign(std::span<const std::byte> message, std::string_view public_key,
                             std::string_view signature);

// Standard base64 (with padding, no white space); nothing for anything else.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace vantor
