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
// signature text, as it stands or in base64. Gives the trusted comment (without its
// "trusted comment: " prefix), which the key has signed as well; failures name what did
// not match.
//
// Threads: any; pure.
Result<std::string> verify_minisign(std::span<const std::byte> message, std::string_view public_key,
                                    std::string_view signature);

// The value of the field "version:" of a trusted comment whose fields are separated by
// tabs, as minisign writes its own ("timestamp:1700000000\tfile:p.tar.gz\tversion:0.5.0");
// a comment of that one field alone counts too. Nothing when no field names a version, or
// when more than one does (a signer never means two versions at once).
//
// Threads: any; pure.
std::optional<std::string> signed_version(std::string_view trusted_comment);

// Standard base64 (with padding, no white space); nothing for anything else.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace vantor
